// The interface's shared state: folders, the remote-controller list under its lock and the
// per-thread status-database connections with their busy time-out.
#include "InterfaceTestSupport.h"
#include "common/sqlite/DataBase.h"
#include "interface/Clipboard.h"
#include "interface/SharedState.h"
#include "tests/support/HangCeiling.h"

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QMimeData>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <thread>
#include <vector>

using namespace tess;
using tess::ui::CDadosCarregados;

class StateTest : public QObject
{
    Q_OBJECT

  private slots:
    void folders_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("temp");
        QTest::addColumn<QString>("status");
        QTest::newRow("plain") << "/opt/tess" << "/opt/tess/RemoteControlTemp" << "/opt/tess/TessalineStatus.sdf";
        QTest::newRow("root") << "/" << "/RemoteControlTemp" << "/TessalineStatus.sdf";
    }
    void folders()
    {
        QFETCH(QString, folder);
        QFETCH(QString, temp);
        QFETCH(QString, status);
        CDadosCarregados shared(folder.toStdU16String());
        QCOMPARE(QString::fromStdU16String(shared.ProgramFolder()), folder);
        QCOMPARE(QString::fromStdU16String(shared.RemoteControlTempFolder()), temp);
        QCOMPARE(QString::fromStdU16String(shared.StatusDatabasePath()), status);
    }

    void remoteControllerList()
    {
        CDadosCarregados shared(u"/opt/tess");
        QVERIFY(shared.RegisterRemoteController(u"S1"));
        QVERIFY(!shared.RegisterRemoteController(u"S1")); // a second open finds the first
        QVERIFY(shared.RegisterRemoteController(u"S2"));
        QCOMPARE(shared.FindRemoteController(u"S1").value_or(u"?"), std::u16string(u"S1"));
        QVERIFY(shared.BindRemoteController(u"S1", u"window-7"));
        QCOMPARE(shared.FindRemoteController(u"S1").value_or(u"?"), std::u16string(u"window-7"));
        QVERIFY(shared.RemoveRemoteController(u"S1"));
        const auto entries = shared.RemoteControllers();
        QCOMPARE(entries.size(), size_t(1));
        QCOMPARE(entries[0].first, std::u16string(u"S2"));
        QVERIFY(!shared.FindRemoteController(u"S1").has_value());
        QVERIFY(!shared.RemoveRemoteController(u"S1"));
        QVERIFY(!shared.BindRemoteController(u"S9", u"w"));
    }

    void remoteControllerListFromManyThreads()
    {
        CDadosCarregados shared(u"/opt/tess");
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
        {
            threads.emplace_back([&shared, t] {
                for (int i = 0; i < 200; ++i)
                {
                    const std::u16string id = u"T" + std::u16string(1, char16_t(u'A' + t)) + u"-" +
                                              std::u16string(1, char16_t(u'0' + i % 10)) +
                                              std::u16string(1, char16_t(u'0' + i / 10 % 10)) +
                                              std::u16string(1, char16_t(u'0' + i / 100));
                    shared.RegisterRemoteController(id);
                    shared.BindRemoteController(id, id + u"w");
                    if (i % 2 == 0)
                        shared.RemoveRemoteController(id);
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        const auto entries = shared.RemoteControllers();
        QCOMPARE(entries.size(), size_t(8 * 100));
        for (const auto& [session, window] : entries)
            QCOMPARE(window, session + u"w");
    }

    // Each thread has its own connection; a writer's lock makes a statement wait about 1 s,
    // then fail, never hang.
    // Another program (the engine) writes the status database and ends; the window's connection
    // reads what it wrote, after a second connection of this process came and went, and after
    // the file was made anew under the same name.
    void statusDatabaseFollowsTheWriter_data()
    {
        QTest::addColumn<bool>("madeAnew");
        QTest::newRow("another connection came and went") << false;
        QTest::newRow("the file made anew") << true;
    }
    void statusDatabaseFollowsTheWriter()
    {
        QFETCH(bool, madeAnew);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("TessalineStatus.sdf"));
        const auto sqlite = [&](const QString& sql) {
            return test::Run(QStringLiteral("sqlite3"),
                             {QStringLiteral("-cmd"),
                              QStringLiteral(".timeout %1").arg(tess::test::kUntestedTimeOutMs), path, sql});
        };
        QCOMPARE(sqlite(QStringLiteral("pragma journal_mode=wal; create table T(V); insert into T values('first');")), 0);
        CDadosCarregados shared(dir.path().toStdU16String());
        const auto rows = [&] {
            CDataBaseRecordset rs(shared.StatusDatabase());
            if (!rs.Execute(u"Select V From T Order By rowid", false))
                return QStringList{QStringLiteral("error")};
            QStringList values;
            while (rs.MoveNext())
                values << QString::fromStdU16String(rs.GetFieldValue(0));
            return values;
        };
        QCOMPARE(rows(), QStringList{QStringLiteral("first")});
        std::thread([&] {
            shared.StatusDatabase();
            shared.ReleaseStatusDatabase();
        }).join();
        QStringList expected{QStringLiteral("first"), QStringLiteral("second")};
        if (madeAnew) {
            for (const char* suffix : {"", "-wal", "-shm"})
                QFile::remove(path + QString::fromLatin1(suffix));
            QCOMPARE(sqlite(QStringLiteral("pragma journal_mode=wal; create table T(V);")), 0);
            expected.removeFirst();
        }
        QCOMPARE(sqlite(QStringLiteral("insert into T values('second');")), 0);
        QCOMPARE(rows(), expected);
        QCOMPARE(sqlite(QStringLiteral("insert into T values('third');")), 0);
        QCOMPARE(rows(), expected << QStringLiteral("third"));
    }

    void statusDatabasePerThreadWithBusyTimeout()
    {
        QTemporaryDir dir;
        CDadosCarregados shared(dir.path().toStdU16String());
        CDataBaseConnection& mine = shared.StatusDatabase();
        QCOMPARE(&shared.StatusDatabase(), &mine);
        CDataBaseConnection* other = nullptr;
        std::thread([&] {
            other = &shared.StatusDatabase();
            shared.ReleaseStatusDatabase();
        }).join();
        QVERIFY(other != &mine);
        QVERIFY(QFile::exists(dir.filePath(QStringLiteral("TessalineStatus.sdf"))));

        CDataBaseRecordset create(mine);
        QVERIFY(create.Execute(u"Create Table CurrentStatus(SessionID VARCHAR(200))", false));
        CDataBaseConnection engine;
        QVERIFY(engine.Open(shared.StatusDatabasePath(), u"", false));
        CDataBaseRecordset hold(engine);
        QVERIFY(hold.Execute(u"Begin Exclusive Transaction", false));
        CDataBaseRecordset write(mine);
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!write.Execute(u"Insert Into CurrentStatus Values(?)", {std::u16string(u"S1")}, false));
        const qint64 waited = timer.elapsed();
        QVERIFY2(waited >= 900 && waited < tess::test::kHangCeilingMs, qPrintable(QString::number(waited)));
        QVERIFY(hold.Execute(u"Commit Transaction", false));
        QVERIFY(write.Execute(u"Insert Into CurrentStatus Values(?)", {std::u16string(u"S1")}, false));
    }

    void clipboardText()
    {
        const std::u16string text(u"line\0with NUL \u00E9", 15);
        ui::SetClipboardText(text);
        QCOMPARE(ui::GetClipboardText(), text);
        // A picture alone is no text.
        QImage picture(4, 4, QImage::Format_RGB32);
        picture.fill(Qt::red);
        QGuiApplication::clipboard()->setImage(picture);
        QCOMPARE(ui::GetClipboardText(), std::u16string());
    }
};

QTEST_MAIN(StateTest)
#include "test_interface_state.moc"
