// The connections status window: rows written with sqlite3 into a status database made with
// the engine's own schema, then a copy of the real engine with an active, a disabled and a
// failing TLS connection.
#include "InterfaceTestSupport.h"
#include "WidgetFinder.h"
#include "common/Scrambler.h"
#include "common/SecuritySettings.h"
#include "common/TextHelpers.h"
#include "common/sqlite/Schema.h"
#include "interface/ConnectionsStatusDialog.h"
#include "interface/SharedState.h"
#include "tests/engine/host/ConnectionTestSupport.h"
#include "tests/engine/session/SessionTestSupport.h"
#include "tests/support/HangCeiling.h"
#include "tests/support/NoFileOverride.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <sys/stat.h>

using namespace tess;
using tess::test::FreePort;
using namespace tess::ui;

namespace
{

QString Sqlite(const QString& file, const QString& sql)
{
    QByteArray output;
    test::Run(QStringLiteral("sqlite3"),
              {QStringLiteral("-cmd"), QStringLiteral(".timeout %1").arg(tess::test::kUntestedTimeOutMs),
               file, sql},
              &output);
    return QString::fromUtf8(output).trimmed();
}

QString Cell(QTableView* list, int row, int column)
{
    return list->model()->index(row, column).data().toString();
}

QStringList RowTexts(QTableView* list, int row)
{
    QStringList texts;
    for (int c = 0; c < list->model()->columnCount(); ++c)
        texts << Cell(list, row, c);
    return texts;
}


// Three TCP connections described 1, 2, 3 (Bluetooth, Local and a section without Type are
// covered by the file test).
const char kThree[] = "[Connection_1]\r\nDescription=One\r\nType=3\r\nPort=4001\r\n"
                      "[Connection_2]\r\nDescription=Two\r\nType=3\r\nPort=4002\r\n"
                      "[Connection_3]\r\nDescription=Three\r\nType=3\r\nPort=4003\r\n";

} // namespace

class ConnectionsStatusTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_root;
    int m_case = 0;
    std::unique_ptr<CDadosCarregados> m_holder;
    test::EngineCopy m_engine;

    QString Bin() const { return m_root.path() + QStringLiteral("/bin%1").arg(m_case); }
    QString StatusFile() const { return Bin() + QStringLiteral("/TessalineStatus.sdf"); }

    // A fresh program folder with Connections.ini and, when asked, the engine's status tables.
    void Prepare(const QByteArray& connections, bool tables)
    {
        m_holder.reset();
        ++m_case;
        QVERIFY(QDir().mkpath(Bin()));
        QVERIFY(test::WriteBytes(Bin() + QStringLiteral("/Connections.ini"), connections));
        if (tables)
            QCOMPARE(Sqlite(StatusFile(), QString::fromStdU16String(CreateConnectionsStatusTable)), QString());
        m_holder = std::make_unique<CDadosCarregados>(Bin().toStdU16String());
    }

    void Row(int id, int state, const QString& text, int sessions)
    {
        QCOMPARE(Sqlite(StatusFile(), QStringLiteral("insert or replace into ConnectionsStatus(ConnectionID, "
                                                     "ConnectionStatus, Status, ActiveSessions) values(%1, %2, '%3', %4)")
                                          .arg(id)
                                          .arg(state)
                                          .arg(text)
                                          .arg(sessions)),
                 QString());
    }

  private slots:
    void cleanup()
    {
        m_engine.Stop();
        m_holder.reset();
    }

    // The list as the file defines it: stops at the first empty Description, Bluetooth has no
    // port, a missing Type is TCP/IP, a missing Port is "0".
    void listsTheFile()
    {
        Prepare("", false);
        // Connections.ini as the editor writes it: UTF-16 with a BOM.
        QByteArray utf16("\xFF\xFE", 2);
        for (QChar c : QStringLiteral("[Connection_1]\r\nDescription=Serial\r\nType=1\r\nPort=7\r\n"
                                      "[Connection_2]\r\nDescription=Blue\r\nType=4\r\nPort=9\r\n"
                                      "[Connection_3]\r\nDescription=Plain\r\n"
                                      "[Connection_4]\r\nDescription=\r\nPort=1\r\n"
                                      "[Connection_5]\r\nDescription=After the end\r\n")) {
            utf16.append(static_cast<char>(c.unicode() & 0xFF));
            utf16.append(static_cast<char>(c.unicode() >> 8));
        }
        QVERIFY(test::WriteBytes(Bin() + QStringLiteral("/Connections.ini"), utf16));
        CConnectionsStatusDialog dialog(*m_holder, false);
        QTableView* list = test::FindAs<QTableView>(&dialog, QStringLiteral("Connection List"));
        QVERIFY(list != nullptr);
        QCOMPARE(list->model()->rowCount(), 3);
        QCOMPARE(RowTexts(list, 0), (QStringList{"1", "Serial", "Local", "7", "", ""}));
        QCOMPARE(RowTexts(list, 1), (QStringList{"2", "Blue", "Bluetooth", "", "", ""}));
        QCOMPARE(RowTexts(list, 2), (QStringList{"3", "Plain", "TCP/IP", "0", "", ""}));
        QStringList headings;
        for (int c = 0; c < 6; ++c)
            headings << list->model()->headerData(c, Qt::Horizontal).toString();
        QCOMPARE(headings, (QStringList{"ID", "Description", "Type", "Port", "Status", "Active Sessions"}));
        QVERIFY(list->isColumnHidden(0));
    }

    // What each state shows, from rows the engine's schema holds.
    void statesAsShown_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("sessions");
        QTest::addColumn<bool>("settled");
        QTest::newRow("active") << 1 << "Text" << "3" << true;
        QTest::newRow("disabled") << 2 << "Text" << "" << true;
        QTest::newRow("pending") << 0 << "Pending: Text" << "" << false;
        QTest::newRow("error") << -1 << "Error: Text" << "" << false;
        QTest::newRow("terminated") << 3 << "Text" << "" << false;
        QTest::newRow("unknown") << 7 << "Unknown: Text" << "" << false;
    }
    void statesAsShown()
    {
        QFETCH(int, state);
        QFETCH(QString, status);
        QFETCH(QString, sessions);
        QFETCH(bool, settled);
        Prepare(kThree, true);
        Row(2, state, QStringLiteral("Text"), 3);
        CConnectionsStatusDialog dialog(*m_holder, false);
        // Rows 1 and 3 have no status row: only row 2 counts.
        QCOMPARE(dialog.RefreshStatus(), settled);
        QCOMPARE(Cell(dialog.List(), 1, 4), status);
        QCOMPARE(Cell(dialog.List(), 1, 5), sessions);
        QCOMPARE(Cell(dialog.List(), 0, 4), QString());
        Row(1, 1, QStringLiteral("Connection active"), 0);
        Row(3, 2, QStringLiteral("Connection disabled"), 0);
        QCOMPARE(dialog.RefreshStatus(), settled);
        QCOMPARE(RowTexts(dialog.List(), 0), (QStringList{"1", "One", "TCP/IP", "4001", "Connection active", "0"}));
        QCOMPARE(RowTexts(dialog.List(), 2), (QStringList{"3", "Three", "TCP/IP", "4003", "Connection disabled", ""}));
    }

    // After a start: closes only once every row that has a status row is 1 or 2; a missing
    // table, a pending, terminated or error row keep it open, a connection without a row does
    // not. A row that has gone keeps its texts.
    void closesOnlyWhenSettled()
    {
        Prepare(kThree, false);
        CConnectionsStatusDialog dialog(*m_holder, true);
        dialog.show();
        QTRY_VERIFY_WITH_TIMEOUT(dialog.PassCount() >= 2, 30000);
        QVERIFY2(dialog.isVisible(), "closed while the table is missing");

        // Table and rows in one transaction, so no pass sees the table without them.
        QCOMPARE(Sqlite(StatusFile(), QStringLiteral("begin; ") + QString::fromStdU16String(CreateConnectionsStatusTable) +
                                          QStringLiteral("; insert into ConnectionsStatus(ConnectionID, ConnectionStatus, "
                                                         "Status, ActiveSessions) values(1, 1, 'Connection active', 0), "
                                                         "(2, 2, 'Connection disabled', 0), (3, -1, 'Unable to open "
                                                         "port!', 0); commit;")),
                 QString());
        QTRY_COMPARE_WITH_TIMEOUT(Cell(dialog.List(), 2, 4), QStringLiteral("Error: Unable to open port!"), 30000);
        int passes = dialog.PassCount();
        QTRY_VERIFY_WITH_TIMEOUT(dialog.PassCount() >= passes + 2, 30000);
        QVERIFY2(dialog.isVisible(), "closed with an error row");

        for (int state : {0, 3}) {
            Row(3, state, QStringLiteral("Still"), 0);
            passes = dialog.PassCount();
            QTRY_VERIFY_WITH_TIMEOUT(dialog.PassCount() >= passes + 2, 30000);
            QVERIFY(dialog.isVisible());
        }
        // The table is recreated by the engine: the pass fails, nothing changes, it stays open.
        QCOMPARE(Sqlite(StatusFile(), QStringLiteral("drop table ConnectionsStatus")), QString());
        passes = dialog.PassCount();
        QTRY_VERIFY_WITH_TIMEOUT(dialog.PassCount() >= passes + 2, 30000);
        QVERIFY(dialog.isVisible());
        QCOMPARE(Cell(dialog.List(), 0, 4), QStringLiteral("Connection active"));
        // Recreated with rows for 1 and 2 only: the third, without a row, does not hold it open.
        QCOMPARE(Sqlite(StatusFile(), QStringLiteral("begin; ") + QString::fromStdU16String(CreateConnectionsStatusTable) +
                                          QStringLiteral("; insert into ConnectionsStatus(ConnectionID, ConnectionStatus, "
                                                         "Status, ActiveSessions) values(1, 1, 'Connection active', 2), "
                                                         "(2, 2, 'Connection disabled', 0); commit;")),
                 QString());
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 30000);
        QCOMPARE(Cell(dialog.List(), 0, 5), QStringLiteral("2"));
        QCOMPARE(Cell(dialog.List(), 2, 4), QStringLiteral("Still"));
        QCOMPARE(dialog.result(), 0);
    }

    // A connection the engine serves (Active=1, before the first section without Active) writes
    // its row from its own thread, later than the others: until it has one it keeps the window
    // that a start opened. Sections the engine does not serve never get a row and hold nothing.
    void servedConnectionHoldsItOpenUntilItsRowComes()
    {
        Prepare("[Connection_1]\r\nDescription=One\r\nActive=1\r\nType=3\r\nPort=4001\r\n"
                "[Connection_2]\r\nDescription=Two\r\nActive=0\r\nType=3\r\nPort=4002\r\n"
                "[Connection_3]\r\nDescription=Three\r\nActive=1\r\nType=3\r\nPort=4003\r\n"
                "[Connection_4]\r\nDescription=Four\r\nType=3\r\nPort=4004\r\n"
                "[Connection_5]\r\nDescription=Five\r\nActive=1\r\nType=3\r\nPort=4005\r\n",
                true);
        CConnectionsStatusDialog dialog(*m_holder, true);
        QCOMPARE(dialog.List()->model()->rowCount(), 5);
        dialog.show();
        Row(1, 1, QStringLiteral("Connection active"), 0);
        Row(2, 2, QStringLiteral("Connection disabled"), 0);
        QTRY_COMPARE_WITH_TIMEOUT(Cell(dialog.List(), 1, 4), QStringLiteral("Connection disabled"),
                                  tess::test::kHangCeilingMs);
        QVERIFY2(dialog.isVisible(), "closed before the third connection reported");
        const int passes = dialog.PassCount();
        QTRY_VERIFY_WITH_TIMEOUT(dialog.PassCount() >= passes + 2, tess::test::kHangCeilingMs);
        QVERIFY2(dialog.isVisible(), "closed before the third connection reported");

        Row(3, 1, QStringLiteral("Connection active"), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), tess::test::kHangCeilingMs);
        QCOMPARE(Cell(dialog.List(), 2, 4), QStringLiteral("Connection active"));
        QCOMPARE(Cell(dialog.List(), 3, 4), QString());
        QCOMPARE(Cell(dialog.List(), 4, 4), QString());
        QCOMPARE(dialog.result(), 0);
    }

    // The real engine loads connections up to the first section without "Active"; the window
    // lists that one too (it has a description), and with no status row it does not keep the
    // window that a start opened.
    void unloadedConnectionDoesNotHoldItOpen()
    {
        Prepare("", false);
        QVERIFY(QDir().mkpath(Bin() + QStringLiteral("/c/nv")));
        QVERIFY(QDir().mkpath(m_root.path() + QStringLiteral("/work")));
        QVERIFY(test::EngineCopy::Install(Bin()));
        const int port = FreePort();
        const std::string connections =
            "[Connection_1]\r\nDescription=Served\r\nActive=1\r\nType=3\r\nPort=" + std::to_string(port) +
            "\r\nPassword=" + ToUtf8(Scramble(u"status-pw", kDefaultConnectionKey)) +
            "\r\nEncrypted=0\r\nPermissions=0\r\n[Connection_2]\r\nDescription=Not loaded\r\nType=3\r\nPort=1\r\n";
        QVERIFY(test::WriteBytes(Bin() + QStringLiteral("/Connections.ini"), QByteArray::fromStdString(connections)));
        QVERIFY(test::WriteBytes(Bin() + QStringLiteral("/Configurations.ini"),
                                 QStringLiteral("[Drives]\r\nC=%1/c\r\n").arg(Bin()).toUtf8()));
        QVERIFY(m_engine.Start(Bin(), m_root.path() + QStringLiteral("/work")));
        QVERIFY(m_engine.WaitAccepting(port));
        QTRY_COMPARE_WITH_TIMEOUT(Sqlite(StatusFile(), QStringLiteral("select ConnectionStatus from ConnectionsStatus "
                                                                      "where ConnectionID=1")),
                                  QStringLiteral("1"), 30000);

        CConnectionsStatusDialog dialog(*m_holder, true);
        QCOMPARE(dialog.List()->model()->rowCount(), 2);
        dialog.show();
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 30000);
        QCOMPARE(Cell(dialog.List(), 0, 4), QStringLiteral("Connection active"));
        QCOMPARE(Cell(dialog.List(), 1, 4), QString());
        QCOMPARE(Sqlite(StatusFile(), QStringLiteral("select count(*) from ConnectionsStatus where ConnectionID=2")),
                 QStringLiteral("0"));
    }

    // An empty list has nothing to wait for; opened from the menu it never closes by itself.
    void emptyListAndMenuOpening()
    {
        Prepare("", true);
        {
            CConnectionsStatusDialog dialog(*m_holder, true);
            dialog.show();
            QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 30000);
        }
        Prepare(kThree, true);
        for (int id : {1, 2, 3})
            Row(id, 1, QStringLiteral("Connection active"), 0);
        CConnectionsStatusDialog dialog(*m_holder, false);
        dialog.show();
        QTRY_VERIFY_WITH_TIMEOUT(dialog.PassCount() >= 3, 30000);
        QVERIFY(dialog.isVisible());
        test::FindAs<QPushButton>(&dialog, QStringLiteral("Exit"))->click();
        QVERIFY(!dialog.isVisible());
    }

    // A changed text shows within a second; an unchanged pass rewrites nothing; the window
    // writes nothing to the database. A quote in a text comes through as it is.
    void followsChangesAndOnlyReads()
    {
        Prepare(kThree, true);
        for (int id : {1, 2, 3})
            Row(id, 1, QStringLiteral("Connection active"), 0);
        CConnectionsStatusDialog dialog(*m_holder, false);
        dialog.show();
        QTRY_COMPARE_WITH_TIMEOUT(Cell(dialog.List(), 2, 4), QStringLiteral("Connection active"), 30000);
        const QString dump = Sqlite(StatusFile(), QStringLiteral(".dump"));
        int changes = 0;
        connect(dialog.List()->model(), &QAbstractItemModel::dataChanged, this, [&changes] { ++changes; });
        const int passes = dialog.PassCount();
        QTRY_VERIFY_WITH_TIMEOUT(dialog.PassCount() >= passes + 2, 30000);
        QCOMPARE(changes, 0);
        QCOMPARE(Sqlite(StatusFile(), QStringLiteral(".dump")), dump);

        QElapsedTimer clock;
        clock.start();
        QCOMPARE(Sqlite(StatusFile(), QStringLiteral("update ConnectionsStatus set Status='It''s new', "
                                                     "ActiveSessions=4 where ConnectionID=2")),
                 QString());
        QTRY_COMPARE_WITH_TIMEOUT(Cell(dialog.List(), 1, 4), QStringLiteral("It's new"), tess::test::kHangCeilingMs);
        QVERIFY(clock.elapsed() < tess::test::kHangCeilingMs);
        QCOMPARE(Cell(dialog.List(), 1, 5), QStringLiteral("4"));
        QCOMPARE(changes, 1);
    }

    // A FIFO, a folder or a file this program may not read (mode 000) in place of the status
    // database or one of its side files: the window says once that the status database cannot
    // be read and which file is in the way, and never waits on the FIFO.
    void unreadableDatabaseIsSaid_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("kind");
        QTest::newRow("database FIFO") << QString() << QStringLiteral("fifo");
        QTest::newRow("database folder") << QString() << QStringLiteral("folder");
        QTest::newRow("journal FIFO") << QStringLiteral("-journal") << QStringLiteral("fifo");
        QTest::newRow("WAL folder") << QStringLiteral("-wal") << QStringLiteral("folder");
        QTest::newRow("shared memory FIFO") << QStringLiteral("-shm") << QStringLiteral("fifo");
        QTest::newRow("database mode 000") << QString() << QStringLiteral("mode 000");
    }
    void unreadableDatabaseIsSaid()
    {
        QFETCH(QString, suffix);
        QFETCH(QString, kind);
        Prepare(kThree, true);
        for (int id : {1, 2, 3})
            Row(id, 1, QStringLiteral("Connection active"), 0);
        const QString planted = StatusFile() + suffix;
        if (kind == QStringLiteral("mode 000"))
            QCOMPARE(::chmod(planted.toLocal8Bit().constData(), 0), 0);
        else
        {
            QFile::remove(planted);
            if (kind == QStringLiteral("fifo"))
                QCOMPARE(::mkfifo(planted.toLocal8Bit().constData(), 0600), 0);
            else
                QVERIFY(QDir().mkdir(planted));
        }
        // File modes hold for this thread, as for an operator who is not root.
        test::NoFileOverride asOperator;
        QStringList said;
        CConnectionsStatusDialog dialog(*m_holder, false);
        dialog.SetMessageSink([&](const QString& text) { said << text; });
        dialog.show();
        QTRY_VERIFY_WITH_TIMEOUT(dialog.PassCount() >= 3, tess::test::kHangCeilingMs);
        QCOMPARE(said.size(), 1);
        QVERIFY2(said[0].startsWith(QStringLiteral("The status database cannot be read!\r\nUnable to read ")), qPrintable(said[0]));
        QVERIFY2(said[0].contains(planted), qPrintable(said[0]));
        QCOMPARE(Cell(dialog.List(), 0, 4), QString());
    }

    // The real engine: active (0 sessions, then 1 while a raw client is held), disabled, and
    // TLS without its certificate.
    void realEngine()
    {
        Prepare("", false);
        QVERIFY(QDir().mkpath(Bin() + QStringLiteral("/c/nv")));
        QVERIFY(QDir().mkpath(m_root.path() + QStringLiteral("/work")));
        QVERIFY(test::EngineCopy::Install(Bin()));
        const int port = FreePort();
        const int disabledPort = FreePort();
        const int tlsPort = FreePort();
        const std::string password = "Password=" + ToUtf8(Scramble(u"status-pw", kDefaultConnectionKey)) + "\r\n";
        const std::string connections =
            "[Connection_1]\r\nDescription=Served\r\nActive=1\r\nType=3\r\nPort=" + std::to_string(port) + "\r\n" +
            password + "Encrypted=0\r\nPermissions=0\r\n" +
            // The unidentified connection the test holds is let go after twice this.
            "Timeout=" + std::to_string(tess::test::kUntestedTimeOutSeconds) + "\r\n" +
            "[Connection_2]\r\nDescription=Resting\r\nActive=0\r\nType=3\r\nPort=" + std::to_string(disabledPort) +
            "\r\n" + password + "Permissions=0\r\n" + "[Connection_3]\r\nDescription=Secure\r\nActive=1\r\nType=3\r\nPort=" +
            std::to_string(tlsPort) + "\r\n" + password +
            "Encrypted=2\r\nServerCertificateFile=C:\\missing.pem\r\nPermissions=0\r\n";
        QVERIFY(test::WriteBytes(Bin() + QStringLiteral("/Connections.ini"), QByteArray::fromStdString(connections)));
        QVERIFY(test::WriteBytes(Bin() + QStringLiteral("/Configurations.ini"),
                                 QStringLiteral("[Drives]\r\nC=%1/c\r\n").arg(Bin()).toUtf8()));
        QVERIFY(test::WriteBytes(Bin() + QStringLiteral("/Products.ini"),
                                 QByteArray("[Product_1]\r\nCode=NV41\r\nPath=C:\\nv\\\r\n")));
        QVERIFY(m_engine.Start(Bin(), m_root.path() + QStringLiteral("/work")));

        // Opened right after the start, closing when settled: the TLS error keeps it open.
        CConnectionsStatusDialog afterStart(*m_holder, true);
        afterStart.show();
        QTRY_VERIFY_WITH_TIMEOUT(Cell(afterStart.List(), 2, 4).startsWith(QStringLiteral("Error: ")), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(Cell(afterStart.List(), 0, 4), QStringLiteral("Connection active"), 30000);
        const int passes = afterStart.PassCount();
        QTRY_VERIFY_WITH_TIMEOUT(afterStart.PassCount() >= passes + 2, 30000);
        QVERIFY(afterStart.isVisible());
        afterStart.done(0);

        CConnectionsStatusDialog dialog(*m_holder, false);
        dialog.show();
        QTRY_COMPARE_WITH_TIMEOUT(RowTexts(dialog.List(), 0),
                                  (QStringList{"1", "Served", "TCP/IP", QString::number(port), "Connection active", "0"}),
                                  30000);
        QTRY_COMPARE_WITH_TIMEOUT(RowTexts(dialog.List(), 1),
                                  (QStringList{"2", "Resting", "TCP/IP", QString::number(disabledPort),
                                               "Connection disabled", ""}),
                                  30000);
        // The error is the connection's last state: the window shows the engine's own text.
        const QString engineText = Sqlite(StatusFile(), QStringLiteral("select Status from ConnectionsStatus where "
                                                                       "ConnectionID=3"));
        QVERIFY(!engineText.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(Cell(dialog.List(), 2, 4), QStringLiteral("Error: ") + engineText,
                                  tess::test::kHangCeilingMs);
        QCOMPARE(Cell(dialog.List(), 2, 5), QString());

        int held = test::ConnectTo(port);
        QVERIFY(held >= 0);
        QTRY_COMPARE_WITH_TIMEOUT(Cell(dialog.List(), 0, 5), QStringLiteral("1"), 30000);
        ::close(held);
        QTRY_COMPARE_WITH_TIMEOUT(Cell(dialog.List(), 0, 5), QStringLiteral("0"), 30000);
        QVERIFY(dialog.isVisible());
    }
};

QTEST_MAIN(ConnectionsStatusTest)
#include "test_interface_connections_status.moc"
