// The main window and the engine's service, through the stand-in systemctl that really starts a
// copy of the engine, and a stand-in pkexec (no polkit agent here) for the elevated helper.
#include "InterfaceTestSupport.h"
#include "WidgetFinder.h"
#include "interface/EngineControl.h"
#include "interface/MainWindow.h"
#include "interface/SharedState.h"
#include "platform/ServiceControl.h"
#include "tests/support/ServiceTestSupport.h"

#include <QAbstractButton>
#include <QLabel>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <sys/stat.h>

using namespace tess;
using namespace tess::ui;

class MainWindowServiceTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::StandInSystemd> m_systemd;
    std::unique_ptr<test::EngineFolder> m_folder;
    std::unique_ptr<CDadosCarregados> m_shared;
    std::unique_ptr<CTessalineInterfaceDlg> m_window;
    QTemporaryDir m_tools;
    QStringList m_messages;
    std::deque<QMessageBox::StandardButton> m_answers;
    std::string m_pathWithStandIns;

    QString PkexecLog() const { return m_tools.path() + QStringLiteral("/pkexec.log"); }

    QString StateText() const { return test::FindAs<QLabel>(m_window.get(), QStringLiteral("Engine state"))->text(); }
    QAbstractButton* Button(const char* caption) const
    {
        return test::FindAs<QAbstractButton>(m_window.get(), QString::fromLatin1(caption));
    }
    QStringList ShownButtons() const
    {
        QStringList shown;
        for (const char* caption : {"Start as Service", "Start as Desktop App.", "Stop"})
            if (Button(caption)->isVisible())
                shown << QString::fromLatin1(caption);
        return shown;
    }

    void NewWindow()
    {
        m_window.reset();
        m_window = std::make_unique<CTessalineInterfaceDlg>(*m_shared);
        m_window->SetMessageSink([this](const QString& text) { m_messages << text; });
        m_window->SetQuestionSink([this](const QString&, QMessageBox::StandardButtons) {
            if (m_answers.empty())
                return QMessageBox::Cancel;
            const QMessageBox::StandardButton answer = m_answers.front();
            m_answers.pop_front();
            return answer;
        });
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }

    // The first lines the install step writes into a unit of this program folder.
    std::string Marked(const std::string& key) const
    {
        return std::string(kUnitMarker) + key + "\n" + kUnitFolderMarker +
               std::filesystem::canonical(m_folder->Path()).string() + "\n";
    }

    void InstallMonitor(const std::string& execStart = "/bin/sleep 300")
    {
        m_systemd->Install("Tessaline_Test_Monitor.service",
                           Marked("Tessaline_Test_Monitor") + "[Service]\nType=exec\nExecStart=" + execStart + "\n");
    }

    // Lines of the stand-in's call log that start or stop a unit.
    QStringList UnitCalls() const
    {
        QStringList calls;
        for (const QString& line : QString::fromStdString(m_systemd->Calls()).split(QLatin1Char('\n')))
            if (line.contains(QStringLiteral(" start ")) || line.contains(QStringLiteral(" stop ")))
                calls << line.section(QLatin1Char(' '), -2);
        return calls;
    }

  private slots:
    void initTestCase()
    {
        QVERIFY(m_tools.isValid());
        // pkexec: logs its arguments; with TESS_PKEXEC_EXIT set it fails as pkexec does, else it
        // does what the helper would do as root: the same systemctl call without the refusal.
        QVERIFY(test::WriteBytes(m_tools.path() + QStringLiteral("/pkexec"),
                                 "#!/bin/sh\n"
                                 "echo \"$@\" >> \"$TESS_PKEXEC_LOG\"\n"
                                 "if [ -n \"$TESS_PKEXEC_EXIT\" ]; then\n"
                                 "  echo 'Error executing command as another user: Not authorized' >&2\n"
                                 "  echo 'This incident has been reported.' >&2\n"
                                 "  exit \"$TESS_PKEXEC_EXIT\"\n"
                                 "fi\n"
                                 "case \"$2\" in\n"
                                 "  START_SERVICE) verb=start ;;\n"
                                 "  STOP_SERVICE) verb=stop ;;\n"
                                 "  *) echo \"unknown verb $2\" >&2; exit 2 ;;\n"
                                 "esac\n"
                                 "TESS_SYSTEMD_DENY= exec systemctl --no-ask-password $verb Tessaline_Test.service\n"));
        QVERIFY(QFile::setPermissions(m_tools.path() + QStringLiteral("/pkexec"),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        QVERIFY(QDir().mkpath(m_tools.path() + QStringLiteral("/broken")));
        QVERIFY(test::WriteBytes(m_tools.path() + QStringLiteral("/broken/systemctl"),
                                 "#!/bin/sh\necho 'Failed to get properties: Access denied' >&2\nexit 4\n"));
        QVERIFY(QFile::setPermissions(m_tools.path() + QStringLiteral("/broken/systemctl"),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        ::setenv("TESS_PKEXEC_LOG", PkexecLog().toLocal8Bit().constData(), 1);
    }

    void init()
    {
        m_systemd = std::make_unique<test::StandInSystemd>();
        m_pathWithStandIns = m_tools.path().toStdString() + ":" + std::getenv("PATH");
        ::setenv("PATH", m_pathWithStandIns.c_str(), 1);
        m_folder = std::make_unique<test::EngineFolder>();
        m_folder->Write("Connections.ini", "[Connection_1]\r\nActive=1\r\nType=3\r\nPort=" +
                                               std::to_string(test::FreePort()) + "\r\n");
        m_folder->Write("Configurations.ini", "[Service]\r\nName=Tessaline Test\r\n");
        SetServiceControlBounds(ServiceControlBounds{test::kUntestedTimeOutMs, test::kUntestedTimeOutMs, 50});
        m_shared = std::make_unique<CDadosCarregados>(FromUtf8(m_folder->Path()));
        m_messages.clear();
        m_answers.clear();
        QFile::remove(PkexecLog());
        ::unsetenv("TESS_PKEXEC_EXIT");
    }

    void cleanup()
    {
        m_window.reset();
        m_shared.reset();
        m_systemd.reset(); // stops what the stand-in started and restores PATH
        m_folder.reset();
        SetServiceControlBounds(ServiceControlBounds{});
    }

    // Not installed: only the desktop start. Installed and stopped: both. Running: only Stop,
    // and the watch sees an outside stop.
    void statesAndWatch()
    {
        NewWindow();
        QTRY_COMPARE_WITH_TIMEOUT(StateText(), QStringLiteral("NOT RUNNING"), 30000);
        QCOMPARE(ShownButtons(), QStringList{QStringLiteral("Start as Desktop App.")});
        QCOMPARE(test::FindAs<QLabel>(m_window.get(), QStringLiteral("Caption"))->text(),
                 QStringLiteral("Tessaline Test"));

        m_systemd->InstallEngine("Tessaline_Test", m_folder->Path(), true);
        m_window->RefreshEngineState(true);
        QCOMPARE(ShownButtons(), (QStringList{"Start as Service", "Start as Desktop App."}));

        QTest::mouseClick(Button("Start as Service"), Qt::LeftButton);
        QCOMPARE(StateText(), QStringLiteral("RUNNING AS A WINDOWS SERVICE"));
        QCOMPARE(ShownButtons(), QStringList{QStringLiteral("Stop")});
        QCOMPARE(m_window->TrayIconId(), CTessalineInterfaceDlg::kTrayRunning);
        QVERIFY(m_window->WatchBusy());
        QVERIFY(m_systemd->MainPid("Tessaline_Test.service") > 0);

        uint32_t code = 0;
        std::u16string text;
        QVERIFY(StopServiceByName(u"Tessaline_Test", code, text));
        QTRY_COMPARE_WITH_TIMEOUT(StateText(), QStringLiteral("NOT RUNNING"), 30000);
        QCOMPARE(ShownButtons(), (QStringList{"Start as Service", "Start as Desktop App."}));
        QVERIFY2(m_messages.isEmpty(), qPrintable(m_messages.join(QLatin1Char('|'))));
    }

    // Stop: the monitor first, then the engine; without a monitor unit nothing is said about it.
    void stopStopsMonitorThenEngine_data()
    {
        QTest::addColumn<bool>("monitor");
        QTest::newRow("with monitor") << true;
        QTest::newRow("no monitor unit") << false;
    }
    void stopStopsMonitorThenEngine()
    {
        QFETCH(bool, monitor);
        m_systemd->InstallEngine("Tessaline_Test", m_folder->Path(), true);
        if (monitor)
        {
            InstallMonitor();
            m_folder->Write("Configurations.ini", "[Service]\r\nName=Tessaline Test\r\nActivateMonitor=1\r\n");
        }
        NewWindow();
        QTest::mouseClick(Button("Start as Service"), Qt::LeftButton);
        QCOMPARE(StateText(), QStringLiteral("RUNNING AS A WINDOWS SERVICE"));
        m_answers = {QMessageBox::Yes};
        QTest::mouseClick(Button("Stop"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(StateText(), QStringLiteral("NOT RUNNING"), 30000);
        const QStringList expected = monitor ? QStringList{"start Tessaline_Test.service",
                                                           "start Tessaline_Test_Monitor.service",
                                                           "stop Tessaline_Test_Monitor.service",
                                                           "stop Tessaline_Test.service"}
                                             : QStringList{"start Tessaline_Test.service", "stop Tessaline_Test.service"};
        QCOMPARE(UnitCalls(), expected);
        QVERIFY2(m_messages.isEmpty(), qPrintable(m_messages.join(QLatin1Char('|'))));
    }

    // The monitor restarts the engine while the operator answers the Stop question, so the
    // window shows NOT RUNNING for a moment: the Stop still stops the service once the monitor's
    // restart has made it (the monitor's stop lets the restart finish), and a service that
    // stays down is said to be down.
    void stopWhileTheMonitorRestartsTheEngine_data()
    {
        QTest::addColumn<bool>("restart");
        QTest::newRow("the monitor restarts it") << true;
        QTest::newRow("it stays down") << false;
    }
    void stopWhileTheMonitorRestartsTheEngine()
    {
        QFETCH(bool, restart);
        m_systemd->InstallEngine("Tessaline_Test", m_folder->Path(), true);
        if (restart)
        {
            // A monitor whose stop finishes the restart it has begun, as the real one does.
            const std::string script = m_folder->Path() + "/monitor.sh";
            test::WriteFile(script, "#!/bin/sh\ntrap 'kill $! 2>/dev/null; TESS_SYSTEMD_ROOT=\"" + m_systemd->Root() +
                                        "\" \"" + test::SourcePath("tests/support/systemd/systemctl") +
                                        "\" --no-ask-password start Tessaline_Test.service; exit 0' TERM\n"
                                        "sleep 300 &\nwait $!\n");
            QCOMPARE(::chmod(script.c_str(), 0755), 0);
            InstallMonitor("/bin/sh " + script);
            m_folder->Write("Configurations.ini", "[Service]\r\nName=Tessaline Test\r\nActivateMonitor=1\r\n");
        }
        NewWindow();
        QTest::mouseClick(Button("Start as Service"), Qt::LeftButton);
        QCOMPARE(StateText(), QStringLiteral("RUNNING AS A WINDOWS SERVICE"));
        bool shownDown = false;
        m_window->SetQuestionSink([&](const QString&, QMessageBox::StandardButtons) {
            // The monitor's restart has stopped the engine; the watch shows it down.
            uint32_t code = 0;
            std::u16string text;
            if (StopServiceByName(u"Tessaline_Test", code, text))
                shownDown = test::WaitFor(
                    [&] {
                        QCoreApplication::processEvents();
                        return StateText() == QStringLiteral("NOT RUNNING");
                    },
                    test::kHangCeilingMs);
            return QMessageBox::Yes;
        });
        const QStringList before = UnitCalls();
        QTest::mouseClick(Button("Stop"), Qt::LeftButton);
        QVERIFY(shownDown);
        QCOMPARE(GetServiceState(u"Tessaline_Test"), 1);
        if (restart)
        {
            QCOMPARE(GetServiceState(u"Tessaline_Test_Monitor"), 1);
            // The restart made the engine again before the window's stop of it.
            QCOMPARE(UnitCalls().mid(before.size()),
                     (QStringList{"stop Tessaline_Test.service", "stop Tessaline_Test_Monitor.service",
                                  "start Tessaline_Test.service", "stop Tessaline_Test.service"}));
            QVERIFY2(m_messages.isEmpty(), qPrintable(m_messages.join(QLatin1Char('|'))));
        }
        else
        {
            QCOMPARE(m_messages.size(), 1);
            QVERIFY2(m_messages[0].startsWith(QStringLiteral("Error stopping the service!\r\n")) &&
                         m_messages[0].endsWith(QStringLiteral("(1062)")),
                     qPrintable(m_messages[0]));
        }
        QTRY_COMPARE_WITH_TIMEOUT(StateText(), QStringLiteral("NOT RUNNING"), 30000);
    }

    // A refresh that comes while a start is under way (the first paint's, a menu's) must not take
    // the engine the service manager has not recorded yet for a desktop engine: the start's own
    // refresh settles the state. The stand-in records the process only at READY=1, so every
    // refresh in between sees "inactive" next to a running engine.
    void refreshDuringStartWaitsForTheStart()
    {
        m_systemd->InstallEngine("Tessaline_Test", m_folder->Path(), true);
        ::setenv("TESS_SYSTEMD_LATE_PID", "1", 1);
        NewWindow();
        QTRY_COMPARE_WITH_TIMEOUT(StateText(), QStringLiteral("NOT RUNNING"), 30000);
        bool refreshedBesideTheEngine = false;
        QTimer poll;
        poll.setInterval(10);
        connect(&poll, &QTimer::timeout, this, [&] {
            if (!refreshedBesideTheEngine && FindEngineProcess(FromUtf8(m_folder->Path())).Valid())
            {
                refreshedBesideTheEngine = true;
                m_window->RefreshEngineState(true);
            }
        });
        poll.start();
        QTest::mouseClick(Button("Start as Service"), Qt::LeftButton);
        poll.stop();
        QVERIFY(refreshedBesideTheEngine);
        QCOMPARE(StateText(), QStringLiteral("RUNNING AS A WINDOWS SERVICE"));
        QVERIFY(m_window->WatchBusy());

        m_answers = {QMessageBox::Yes};
        QTest::mouseClick(Button("Stop"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(StateText(), QStringLiteral("NOT RUNNING"), 30000);
        QCOMPARE(UnitCalls(), (QStringList{"start Tessaline_Test.service", "stop Tessaline_Test.service"}));
        QVERIFY2(m_messages.isEmpty(), qPrintable(m_messages.join(QLatin1Char('|'))));
    }

    // "ActivateMonitor" 1 starts the monitor even when the engine fails to start; 2 does not.
    void monitorFollowsActivateMonitor_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("started");
        QTest::newRow("1") << "1" << true;
        QTest::newRow("2") << "2" << false;
    }
    void monitorFollowsActivateMonitor()
    {
        QFETCH(QString, value);
        QFETCH(bool, started);
        m_systemd->Install("Tessaline_Test.service",
                           Marked("Tessaline_Test") + "[Service]\nType=notify\nExecStart=/bin/false\n");
        InstallMonitor();
        m_folder->Write("Configurations.ini",
                        "[Service]\r\nName=Tessaline Test\r\nActivateMonitor=" + value.toStdString() + "\r\n");
        NewWindow();
        QTest::mouseClick(Button("Start as Service"), Qt::LeftButton);
        QCOMPARE(m_messages.size(), 1);
        QVERIFY2(m_messages[0].startsWith(QStringLiteral("Error starting the service!\r\n")), qPrintable(m_messages[0]));
        QCOMPARE(UnitCalls().contains(QStringLiteral("start Tessaline_Test_Monitor.service")), started);
        QCOMPARE(m_systemd->MainPid("Tessaline_Test_Monitor.service") > 0, started);
    }

    // Access denied: the helper through pkexec does it, and the window picks up the new state.
    void accessDeniedRunsTheHelper()
    {
        m_systemd->InstallEngine("Tessaline_Test", m_folder->Path(), true);
        ::setenv("TESS_SYSTEMD_DENY", "1", 1);
        NewWindow();
        QTest::mouseClick(Button("Start as Service"), Qt::LeftButton);
        QCOMPARE(StateText(), QStringLiteral("RUNNING AS A WINDOWS SERVICE"));
        QVERIFY2(m_messages.isEmpty(), qPrintable(m_messages.join(QLatin1Char('|'))));
        const QString helper = QString::fromStdString(m_folder->Path()) + QStringLiteral("/TessalineServiceHelper");
        QCOMPARE(QString::fromUtf8(test::ReadBytes(PkexecLog())), helper + QStringLiteral(" START_SERVICE\n"));

        m_answers = {QMessageBox::Yes};
        QTest::mouseClick(Button("Stop"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(StateText(), QStringLiteral("NOT RUNNING"), 30000);
        QCOMPARE(QString::fromUtf8(test::ReadBytes(PkexecLog())),
                 helper + QStringLiteral(" START_SERVICE\n") + helper + QStringLiteral(" STOP_SERVICE\n"));
        QVERIFY2(m_messages.isEmpty(), qPrintable(m_messages.join(QLatin1Char('|'))));
    }

    // pkexec refused (126) or failed (127): the first error, with its code, and nothing started.
    void refusedElevationShowsTheFirstError_data()
    {
        QTest::addColumn<QString>("exitCode");
        QTest::newRow("126") << "126";
        QTest::newRow("127") << "127";
    }
    void refusedElevationShowsTheFirstError()
    {
        QFETCH(QString, exitCode);
        m_systemd->InstallEngine("Tessaline_Test", m_folder->Path(), true);
        ::setenv("TESS_SYSTEMD_DENY", "1", 1);
        ::setenv("TESS_PKEXEC_EXIT", exitCode.toLatin1().constData(), 1);
        NewWindow();
        QTest::mouseClick(Button("Start as Service"), Qt::LeftButton);
        QCOMPARE(m_messages.size(), 1);
        QVERIFY2(m_messages[0].startsWith(QStringLiteral("Error accessing service!\r\n")), qPrintable(m_messages[0]));
        QVERIFY2(m_messages[0].endsWith(QStringLiteral("(5)")), qPrintable(m_messages[0]));
        QCOMPARE(StateText(), QStringLiteral("NOT RUNNING"));
        QCOMPARE(m_systemd->MainPid("Tessaline_Test.service"), 0);
    }

    // The real program started with a start or stop verb (any case, as a prefix) runs it at once
    // as its own start or stop; refused, it shows the error and never offers the elevated helper.
    void commandLineVerbs_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<bool>("runningBefore");
        QTest::addColumn<bool>("denied");
        QTest::addColumn<QString>("call");
        QTest::addColumn<bool>("runningAfter");
        QTest::newRow("start, small letters") << "start_service" << false << false << "start" << true;
        QTest::newRow("start, prefix") << "START_SERVICEx" << false << false << "start" << true;
        QTest::newRow("stop, mixed case") << "Stop_Service" << true << false << "stop" << false;
        QTest::newRow("start refused") << "START_SERVICE" << false << true << "start" << false;
        QTest::newRow("stop refused") << "STOP_SERVICE" << true << true << "stop" << true;
    }
    void commandLineVerbs()
    {
        QFETCH(QString, argument);
        QFETCH(bool, runningBefore);
        QFETCH(bool, denied);
        QFETCH(QString, call);
        QFETCH(bool, runningAfter);
        m_folder->AddProgram("TessalineInterface");
        m_systemd->InstallEngine("Tessaline_Test", m_folder->Path(), true);
        if (runningBefore)
        {
            uint32_t code = 0;
            std::u16string text;
            QVERIFY(StartServiceByName(u"Tessaline_Test", code, text));
        }
        const QString expected = call + QStringLiteral(" Tessaline_Test.service");
        const int callsBefore = UnitCalls().count(expected);
        if (denied)
            ::setenv("TESS_SYSTEMD_DENY", "1", 1);
        QTemporaryDir runtime;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        QProcess program;
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.start(QString::fromStdString(m_folder->Path()) + QStringLiteral("/TessalineInterface"), {argument});
        QVERIFY(program.waitForStarted(30000));
        // Ended however the test leaves.
        const std::unique_ptr<QProcess, void (*)(QProcess*)> ender(&program, [](QProcess* p) {
            p->kill();
            p->waitForFinished(10000);
        });
        // The program starts at the pace of the machine's whole load before it calls.
        QTRY_VERIFY_WITH_TIMEOUT(UnitCalls().count(expected) > callsBefore, test::kOtherProcessCeilingMs);
        QTRY_COMPARE_WITH_TIMEOUT(m_systemd->MainPid("Tessaline_Test.service") > 0, runningAfter,
                                  test::kOtherProcessCeilingMs);
        if (denied)
        {
            // A re-launch would follow the refusal at once: give it time to show.
            QTest::qWait(2000);
            QVERIFY2(!QFile::exists(PkexecLog()), test::ReadBytes(PkexecLog()).constData());
            QCOMPARE(m_systemd->MainPid("Tessaline_Test.service") > 0, runningAfter);
        }
        QCOMPARE(UnitCalls().count(expected), callsBefore + 1);
    }

    // Only units the install step wrote are started or stopped: a [Service] Name a member of the
    // group wrote (dbus) reaches no start or stop, from the buttons' code or the command line's
    // verbs, and the refusal is said; the system's own unit of that name is left alone.
    void startAndStopOnlyOfOurUnits_data()
    {
        QTest::addColumn<QString>("verb");
        QTest::newRow("start") << "START_SERVICE";
        QTest::newRow("stop") << "STOP_SERVICE";
    }
    void startAndStopOnlyOfOurUnits()
    {
        QFETCH(QString, verb);
        m_systemd->Install("dbus.service", "[Service]\nType=exec\nExecStart=/bin/sleep 300\n");
        m_systemd->Install("dbus_Monitor.service", "[Service]\nType=exec\nExecStart=/bin/sleep 300\n");
        m_folder->Write("Configurations.ini", "[Service]\r\nName=dbus\r\nActivateMonitor=1\r\n");
        m_shared = std::make_unique<CDadosCarregados>(FromUtf8(m_folder->Path()));
        if (verb == QStringLiteral("STOP_SERVICE"))
        {
            // Running, so that the window offers the stop.
            uint32_t code = 0;
            std::u16string text;
            QVERIFY(StartServiceByName(u"dbus", code, text));
        }
        const QStringList before = UnitCalls();
        NewWindow();
        m_window->RefreshEngineState(true);
        m_window->DispatchCommandLine(verb);
        QCOMPARE(UnitCalls(), before);
        if (verb == QStringLiteral("START_SERVICE"))
            QVERIFY2(!m_messages.isEmpty(), "no word of the refusal");
        else // another program's unit is no service of ours: not shown as running, not stopped
            QVERIFY(m_systemd->MainPid("dbus.service") > 0);
        for (const QString& message : m_messages)
            QVERIFY2(message.startsWith(QStringLiteral("Error accessing service!\r\n")) &&
                         message.endsWith(QStringLiteral("(1060)")),
                     qPrintable(message));
        QVERIFY(!QFile::exists(PkexecLog()));
    }

    // A service manager that cannot be read is reported once until a query succeeds again.
    void serviceManagerErrorShownOnce()
    {
        m_systemd->InstallEngine("Tessaline_Test", m_folder->Path(), true);
        NewWindow();
        QTRY_COMPARE_WITH_TIMEOUT(StateText(), QStringLiteral("NOT RUNNING"), 30000);
        const std::string broken = m_tools.path().toStdString() + "/broken:" + m_pathWithStandIns;
        ::setenv("PATH", broken.c_str(), 1);
        for (int i = 0; i < 4; ++i)
        {
            m_window->RefreshEngineState(true);
            QTest::qWait(50);
        }
        QCOMPARE(m_messages.size(), 1);
        QVERIFY2(m_messages[0].endsWith(QStringLiteral("(5)")), qPrintable(m_messages[0]));
        // The shown state stays.
        QCOMPARE(StateText(), QStringLiteral("NOT RUNNING"));
        ::setenv("PATH", m_pathWithStandIns.c_str(), 1);
        m_window->RefreshEngineState(true);
        ::setenv("PATH", broken.c_str(), 1);
        m_window->RefreshEngineState(true);
        QTRY_COMPARE_WITH_TIMEOUT(m_messages.size(), 2, 30000);
        ::setenv("PATH", m_pathWithStandIns.c_str(), 1);
    }
};

QTEST_MAIN(MainWindowServiceTest)
#include "test_interface_mainwindow_service.moc"
