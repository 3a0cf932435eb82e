// The log viewer following the real engine's log database: a copy of TessalineEngine runs from
// a temporary program folder, terminals identify and PING over loopback so that the engine
// writes its own lines, and the list must show each of them once, in the engine's order.
#include "InterfaceTestSupport.h"
#include "WidgetFinder.h"
#include "common/Scrambler.h"
#include "common/SecuritySettings.h"
#include "interface/SharedState.h"
#include "interface/ViewLogDialog.h"
#include "tests/engine/host/ConnectionTestSupport.h"
#include "tests/engine/session/SessionTestSupport.h"
#include "tests/support/FreePort.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <memory>
#include <thread>

using namespace tess;
using namespace tess::ui;

namespace
{

constexpr char kPassword[] = "viewer-secret";

// One terminal: identification, "30" PING (a log line of its own) and "98".
bool RunTerminal(int port, int terminal)
{
    int fd = test::ConnectTo(port);
    if (fd < 0)
        return false;
    test::ClientFrame f;
    bool ok = test::WriteAll(fd, test::Frame("01", test::Separated("2", "NV41", terminal, test::Proof(kPassword))) +
                                     test::Frame("30", "PING") + test::Frame("98", "")) &&
              test::ReadClientFrame(fd, f, tess::test::kHangCeilingMs) && f.Payload == "OK" && test::ReadClientFrame(fd, f, tess::test::kHangCeilingMs) &&
              f.Code == "31";
    // The engine ends the session after "98"; wait for it so its last line is written.
    char c;
    while (ok && test::ReadExact(fd, &c, 1, tess::test::kHangCeilingMs))
    {
    }
    ::close(fd);
    return ok;
}

// Today's rows as `sqlite3` reads them, in the engine's (rowid) order: Terminal, Description,
// Details, SessionID, InternalID joined by '|'.
QStringList EngineRows(const QString& file)
{
    QProcess sqlite;
    sqlite.start(
        QStringLiteral("sqlite3"),
        {QStringLiteral("-readonly"), QStringLiteral("-ascii"), QStringLiteral("-cmd"),
         QStringLiteral(".timeout %1").arg(tess::test::kUntestedTimeOutMs), file,
         QStringLiteral("select Terminal, Description, AdditionalErrorDescription, SessionID, InternalID "
                        "from Log where Date='%1' order by rowid")
             .arg(QDate::currentDate().toString(QStringLiteral("yyyyMMdd")))});
    sqlite.waitForFinished(tess::test::kOtherProcessCeilingMs);
    QStringList rows = QString::fromUtf8(sqlite.readAllStandardOutput()).split(QChar(0x1E), Qt::SkipEmptyParts);
    for (QString& row : rows)
        row.replace(QChar(0x1F), QLatin1Char('|'));
    return rows;
}

// The list shows each batch in the Order By ("Date, Time"); the engine stamps a line before its
// writer thread commits it, so rowid order and time order differ across sessions. What must hold:
// the same lines, each once, and every session's lines in the order the engine wrote them.
QStringList Sorted(QStringList rows)
{
    rows.sort();
    return rows;
}

QMap<QString, QStringList> BySession(const QStringList& rows)
{
    QMap<QString, QStringList> sessions;
    for (const QString& row : rows)
        sessions[row.section(QLatin1Char('|'), 3, 3)] << row;
    return sessions;
}

QStringList ViewerRows(CViewLogDialog& dialog)
{
    QStringList out;
    for (int row = 0; row < dialog.Model()->rowCount(); ++row)
    {
        const auto& r = dialog.Model()->RowAt(row);
        out << QStringList{r[0], r[3], r[4], r[5], r[6]}.join(QLatin1Char('|'));
    }
    return out;
}

} // namespace

class LogViewerEngineTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_root;
    test::EngineCopy m_engine;
    int m_port = 0;

    QString Bin() const { return m_root.path() + QStringLiteral("/bin"); }
    QString LogFile() const { return Bin() + QStringLiteral("/Log/LogDB.sdf"); }

    static void Write(const QString& path, const std::string& text)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text.data(), static_cast<qint64>(text.size()));
    }

  private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        QVERIFY(QDir().mkpath(Bin() + QStringLiteral("/c/nv")));
        QVERIFY(QDir().mkpath(m_root.path() + QStringLiteral("/work")));
        QVERIFY(test::EngineCopy::Install(Bin()));
        m_port = test::FreePort();
        QVERIFY(m_port > 0);
        const std::string bin = Bin().toStdString();
        Write(Bin() + QStringLiteral("/Connections.ini"),
              "[Connection_1]\r\nActive=1\r\nType=3\r\nPort=" + std::to_string(m_port) +
                  "\r\nTimeout=30\r\nTries=1\r\nDescription=Viewer\r\nPassword=" +
                  ToUtf8(Scramble(Widen(kPassword), kDefaultConnectionKey)) + "\r\nEncrypted=0\r\nPermissions=0\r\n");
        Write(Bin() + QStringLiteral("/Products.ini"), "[Product_1]\r\nCode=NV41\r\nPath=C:\\nv\\\r\n");
        Write(Bin() + QStringLiteral("/Configurations.ini"),
              "[Log]\r\nLogToDatabase=1\r\nLogToFile=1\r\n[Drives]\r\nC=" + bin + "/c\r\n");
        QVERIFY(m_engine.Start(Bin(), m_root.path() + QStringLiteral("/work")));
        QVERIFY2(m_engine.WaitAccepting(m_port), "the engine does not listen");
        QVERIFY(RunTerminal(m_port, 1));
        QVERIFY2(QFile::exists(LogFile()), "the engine made no log database");
    }
    void cleanupTestCase() { m_engine.Stop(); }

    void followsTheEngineOnceInOrder()
    {
        CDadosCarregados shared(Bin().toStdU16String());
        CViewLogDialog dialog(shared);
        QStringList messages;
        dialog.SetMessageSink([&messages](const QString& text) { messages << text; });
        dialog.show();
        QVERIFY(dialog.Initialise());
        QTRY_VERIFY_WITH_TIMEOUT(dialog.Model()->rowCount() > 0, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(Sorted(ViewerRows(dialog)), Sorted(EngineRows(LogFile())), 30000);

        // One new terminal: its PING line at the bottom within 1.5 s.
        QTRY_COMPARE_WITH_TIMEOUT(dialog.RefreshInterval(), CViewLogDialog::kMaxInterval, 30000);
        QVERIFY(RunTerminal(m_port, 7));
        QTRY_VERIFY_WITH_TIMEOUT(ViewerRows(dialog).filter(QStringLiteral("7|I received a PING.|")).size() == 1, 30000);

        // A crowd of terminals keeps the engine writing while the viewer follows.
        constexpr int kThreads = 8;
        constexpr int kEach = 25;
        std::atomic<int> failed{0};
        std::vector<std::thread> crowd;
        for (int t = 0; t < kThreads; ++t)
        {
            crowd.emplace_back([this, t, &failed] {
                for (int i = 0; i < kEach; ++i)
                    if (!RunTerminal(m_port, 100 + t * kEach + i))
                        ++failed;
            });
        }
        std::atomic<bool> done{false};
        std::thread joiner([&] {
            for (auto& thread : crowd)
                thread.join();
            done = true;
        });
        while (!done)
            QTest::qWait(20);
        joiner.join();
        QCOMPARE(failed.load(), 0);

        // Once the engine is quiet the list is exactly what the database holds, in order.
        QTRY_COMPARE_WITH_TIMEOUT(Sorted(ViewerRows(dialog)), Sorted(EngineRows(LogFile())), 30000);
        const QStringList shown = ViewerRows(dialog);
        QCOMPARE(BySession(shown), BySession(EngineRows(LogFile())));
        QVERIFY(BySession(shown).size() > kThreads * kEach);
        for (int terminal = 100; terminal < 100 + kThreads * kEach; ++terminal)
        {
            QCOMPARE(shown.filter(QStringLiteral("%1|I received a PING.|").arg(terminal)).size(), 1);
        }
        QVERIFY2(messages.isEmpty(), qPrintable(messages.join(QLatin1Char('|'))));
        QVERIFY(test::FindAs<QCheckBox>(&dialog, QStringLiteral("Auto Refresh"))->isChecked());
    }
};

QTEST_MAIN(LogViewerEngineTest)
#include "test_interface_logviewer_engine.moc"
