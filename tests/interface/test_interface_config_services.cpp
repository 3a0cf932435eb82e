// Installing and removing the services from the advanced configuration and through
// TessalineServiceHelper: a stand-in systemctl first on PATH really starts a copy of the engine,
// a stand-in pkexec records its argv and grants, declines or fails the prompt.
#include "InterfaceTestSupport.h"
#include "WidgetFinder.h"
#include "common/Ini.h"
#include "common/TextHelpers.h"
#include "interface/AdvancedConfigDialog.h"
#include "interface/Elevation.h"
#include "interface/MainWindow.h"
#include "interface/SharedState.h"
#include "platform/ServiceControl.h"
#include "tests/support/ServiceTestSupport.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace tess;
using namespace tess::ui;

namespace
{

const QString kDenied = QStringLiteral("Error accessing windows service manager!\r\nAccess is denied.\r\n(5)");
// The programs a verb runs (the program itself, the helper, the engine and the monitor it
// starts) start at the pace of the machine's whole load: waits for them have the ceiling of
// other processes, not the one for a hang.
constexpr int kStart = tess::test::kOtherProcessCeilingMs;

// A program folder with copies of the engine, the monitor and the helper, its INI files, the
// stand-in systemctl and (optionally) the stand-in pkexec first on PATH.
struct Installation
{
    Installation()
    {
        SetServiceControlBounds(ServiceControlBounds{test::kUntestedTimeOutMs, test::kUntestedTimeOutMs, 50});
        folder.AddProgram("TessalineMonitor");
        folder.AddProgram("TessalineServiceHelper");
        port = test::FreePort();
        folder.Write("Connections.ini", "[Connection_1]\r\nActive=1\r\nType=3\r\nPort=" + std::to_string(port) +
                                            "\r\nTimeout=30\r\nTries=0\r\n");
        // Tests run as root; the units run as root only because the file says so.
        folder.Write("Configurations.ini", "[Service]\r\nName=Tess Line\r\nUser=root\r\nGroup=root\r\n");
        ::setenv("TESS_PKEXEC_LOG", (pkexecRoot.Path() + "/argv").c_str(), 1);
        ::unsetenv("TESS_PKEXEC_MODE");
    }
    ~Installation()
    {
        ::unsetenv("TESS_PKEXEC_LOG");
        ::unsetenv("TESS_PKEXEC_MODE");
        SetServiceControlBounds(ServiceControlBounds{});
    }
    void UsePkexecStandIn()
    {
        ::setenv("PATH", (test::SourcePath("tests/support/pkexec") + ":" + std::getenv("PATH")).c_str(), 1);
    }
    std::string Helper() const { return folder.Path() + "/TessalineServiceHelper"; }
    QStringList PkexecCalls() const
    {
        QStringList calls;
        for (const QString& line : QString::fromStdString(test::ReadFile(pkexecRoot.Path() + "/argv"))
                                       .split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            calls << line.split(QChar(0)).join(QLatin1Char('|'));
        return calls;
    }
    // The installed engine answers HELLO on its port (it is ready once systemctl start returns).
    bool EngineAnswers() const
    {
        return test::WaitFor([&] { return test::AnswersHello(port); }, test::kHangCeilingMs);
    }
    // What the started programs wrote to their standard error, for a failure message.
    QString EngineOutput() const
    {
        std::string text = "no answer on port " + std::to_string(port) + "; calls:\n" + systemd.Calls();
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(systemd.Root() + "/state", error))
            if (entry.path().extension() == ".log" && entry.path().filename() != "calls.log")
                text += entry.path().filename().string() + ":\n" + test::ReadFile(entry.path().string());
        return QString::fromStdString(text);
    }
    std::string Unit(const std::string& name) const { return systemd.Units() + "/" + name + ".service"; }
    bool HasUnit(const std::string& name) const { return std::filesystem::exists(Unit(name)); }
    std::string Setting(const char16_t* key)
    {
        CIni ini;
        ini.SetFileName(FromUtf8(folder.Path() + "/Configurations.ini"));
        return ToUtf8(ini.GetString(u"Service", key, u"<none>"));
    }
    // The helper run directly (as pkexec runs it): exit status and standard output.
    int RunHelper(const QStringList& arguments, QByteArray* output = nullptr)
    {
        QProcess helper;
        helper.start(QString::fromStdString(Helper()), arguments);
        if (!helper.waitForFinished(60000))
            return -1;
        if (output != nullptr)
            *output = helper.readAllStandardOutput();
        return helper.exitStatus() == QProcess::NormalExit ? helper.exitCode() : -1;
    }

    test::StandInSystemd systemd;
    test::EngineFolder folder;
    test::TempFolder pkexecRoot;
    int port = 0;
};

struct Dialog
{
    explicit Dialog(Installation& i, const QString& commandLine = {})
        : shared(FromUtf8(i.folder.Path())), dialog(shared, commandLine)
    {
        dialog.SetMessageSink([this](const QString& text) { messages << text; });
        dialog.show();
    }
    template <typename T> T* Find(const char* name) { return test::FindAs<T>(&dialog, QString::fromUtf8(name)); }
    void Click(const char* name) { QTest::mouseClick(Find<QAbstractButton>(name), Qt::LeftButton); }
    CDadosCarregados shared;
    CConfigurationDialog dialog;
    QStringList messages;
};

} // namespace

class ConfigServicesTest : public QObject
{
    Q_OBJECT

  private slots:
    // Install, a second install, the monitor ticked and removed with the engine.
    void installAndUninstallFromTheDialog()
    {
        Installation i;
        Dialog d(i);
        QVERIFY(d.Find<QPushButton>("Install Service")->isEnabled());
        d.Click("Install Service");
        QCOMPARE(d.messages, QStringList{QStringLiteral("Service installed!")});
        QVERIFY2(i.EngineAnswers(), qPrintable(i.EngineOutput()));
        QCOMPARE(d.Find<QLabel>("Service state")->text(), QStringLiteral("The service is installed"));
        QVERIFY(!d.Find<QPushButton>("Install Service")->isEnabled());
        QVERIFY(!d.Find<QLineEdit>("Service Name")->isEnabled());
        QVERIFY(d.Find<QPushButton>("Uninstall Service")->isEnabled());
        QVERIFY(d.Find<QCheckBox>("Activate Monitor")->isEnabled());
        // Install Service saved the settings first.
        QCOMPARE(i.Setting(u"MonitorInterval"), std::string("60"));

        d.messages.clear();
        d.dialog.InstallEngineService(true);
        QCOMPARE(d.messages, QStringList{QStringLiteral(
                                 "Error creating windows service!\r\nThe specified service already exists.\r\n(1073)")});

        // A bad field stops the monitor's install before anything runs; the box goes back.
        d.messages.clear();
        d.Find<QLineEdit>("Max Connections")->setText(QStringLiteral("1000000000"));
        const std::string callsBefore = i.systemd.Calls();
        d.Click("Activate Monitor");
        QCOMPARE(d.messages.size(), 1);
        QVERIFY(d.messages[0].startsWith(QStringLiteral("ODBC Max Connections:")));
        QVERIFY(!d.Find<QCheckBox>("Activate Monitor")->isChecked());
        QCOMPARE(i.systemd.Calls(), callsBefore);
        QVERIFY(!i.HasUnit("Tess_Line_Monitor"));
        d.Find<QLineEdit>("Max Connections")->setText(QStringLiteral("0"));

        d.messages.clear();
        d.Click("Activate Monitor");
        QCOMPARE(d.messages, QStringList{QStringLiteral("Service installed!")});
        QVERIFY(i.HasUnit("Tess_Line_Monitor"));
        QCOMPARE(i.Setting(u"ActivateMonitor"), std::string("1"));
        QVERIFY(d.Find<QLineEdit>("Monitor Interval (s)")->isEnabled());

        d.messages.clear();
        d.Click("Uninstall Service");
        QCOMPARE(d.messages, (QStringList{QStringLiteral("Service uninstalled!"), QStringLiteral("Service uninstalled!")}));
        QVERIFY(!i.HasUnit("Tess_Line"));
        QVERIFY(!i.HasUnit("Tess_Line_Monitor"));
        QCOMPARE(i.Setting(u"ActivateMonitor"), std::string("0"));
        QVERIFY(!d.Find<QCheckBox>("Activate Monitor")->isChecked());
        QCOMPARE(d.Find<QLabel>("Service state")->text(), QStringLiteral("The service is not installed"));
        QVERIFY(test::WaitFor([&] { return !test::AnswersHello(i.port); }, test::kHangCeilingMs));
        QVERIFY(i.PkexecCalls().isEmpty());
    }

    // Missing rights: the helper through pkexec with exactly its absolute path and the verb; the
    // helper (granted) installs; a declined or failed prompt, or no pkexec, gives the message.
    void accessDeniedRunsTheHelperThroughPkexec()
    {
        Installation i;
        i.UsePkexecStandIn();
        ::setenv("TESS_SYSTEMD_DENY", "1", 1);
        {
            Dialog d(i);
            d.Click("Install Service");
            QCOMPARE(i.PkexecCalls(), QStringList{QString::fromStdString(i.Helper()) + "|INSTALL_SERVICE"});
            QCOMPARE(d.messages, QStringList{QStringLiteral("Service installed!")});
            QVERIFY2(i.EngineAnswers(), qPrintable(i.EngineOutput()));
            QCOMPARE(d.Find<QLabel>("Service state")->text(), QStringLiteral("The service is installed"));

            // Declined and failed prompts: the access-denied message, the monitor box back to clear.
            for (const char* mode : {"decline", "fail"})
            {
                ::setenv("TESS_PKEXEC_MODE", mode, 1);
                d.messages.clear();
                d.Click("Activate Monitor");
                QCOMPARE(d.messages, QStringList{kDenied});
                QVERIFY(!i.HasUnit("Tess_Line_Monitor"));
                QVERIFY(!d.Find<QCheckBox>("Activate Monitor")->isChecked());
                QCOMPARE(i.Setting(u"ActivateMonitor"), std::string("0"));
            }
            QCOMPARE(i.PkexecCalls().size(), 3);
            QCOMPARE(i.PkexecCalls()[2], QString::fromStdString(i.Helper()) + "|INSTALL_MONITOR_SERVICE");
        }
        // No pkexec at all.
        const std::string path = std::getenv("PATH");
        ::setenv("PATH", test::SourcePath("tests/support/systemd").c_str(), 1);
        ElevationOutcome outcome = RunServiceHelperElevated(FromUtf8(i.folder.Path()), "STOP_SERVICE");
        ::setenv("PATH", path.c_str(), 1);
        QVERIFY(outcome.declined);
        QCOMPARE(QString::fromStdU16String(outcome.message), kDenied);
        QVERIFY(test::AnswersHello(i.port));
        ::unsetenv("TESS_SYSTEMD_DENY");
    }

    // "TessalineInterface install_service..." runs at once, without offering elevation; a denied
    // verb shows the message and never calls pkexec.
    void commandLineVerbRunsAtOnce()
    {
        Installation i;
        i.UsePkexecStandIn();
        ::setenv("TESS_SYSTEMD_DENY", "1", 1);
        {
            Dialog d(i, QStringLiteral("install_service"));
            QTRY_COMPARE_WITH_TIMEOUT(d.messages, QStringList{kDenied}, kStart);
            QVERIFY(i.PkexecCalls().isEmpty());
            QVERIFY(!i.HasUnit("Tess_Line"));
        }
        ::unsetenv("TESS_SYSTEMD_DENY");
        {
            Dialog d(i, QStringLiteral("INSTALL_SERVICE and more words"));
            QCOMPARE(d.dialog.CommandLineVerb(), servicehelper::ServiceVerb::InstallService);
            QTRY_COMPARE_WITH_TIMEOUT(d.messages, QStringList{QStringLiteral("Service installed!")}, kStart);
            QCOMPARE(d.Find<QLabel>("Service state")->text(), QStringLiteral("The service is installed"));
        }
        {
            Dialog d(i, QStringLiteral("Uninstall_Service"));
            QTRY_COMPARE_WITH_TIMEOUT(d.messages, QStringList{QStringLiteral("Service uninstalled!")},
                                      kStart);
            QVERIFY(!i.HasUnit("Tess_Line"));
        }
        Dialog none(i, QStringLiteral("START_SERVICE"));
        QTest::qWait(200);
        QVERIFY(none.messages.isEmpty());
        QVERIFY(i.PkexecCalls().isEmpty());
    }

    // The program itself: "TessalineInterface iNsTaLl_SeRvIcE..." installs at once (the message box
    // that follows is left open; the program is ended).
    void programCommandLineInstalls()
    {
        Installation i;
        i.folder.AddProgram("TessalineInterface");
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        program.setProcessEnvironment(environment);
        program.start(QString::fromStdString(i.folder.Path() + "/TessalineInterface"),
                      {QStringLiteral("iNsTaLl_SeRvIcE"), QStringLiteral("now")});
        QVERIFY(program.waitForStarted(test::kHangCeilingMs));
        const bool installed =
            test::WaitFor([&] { return i.HasUnit("Tess_Line") && test::AnswersHello(i.port); }, kStart);
        program.kill();
        program.waitForFinished(10000);
        QVERIFY(installed);
        QVERIFY(i.PkexecCalls().isEmpty());
    }

    // The helper's six verbs: install both, stop (monitor first), start (engine first, monitor only
    // when ActivateMonitor is exactly "1"), uninstall both.
    void helperVerbsAndOrder()
    {
        Installation i;
        i.folder.Write("Configurations.ini",
                       "[Service]\r\nName=Tess Line\r\nUser=root\r\nGroup=root\r\nActivateMonitor=1\r\n");
        QByteArray out;
        QCOMPARE(i.RunHelper({"INSTALL_SERVICE"}, &out), 0);
        QCOMPARE(out, QByteArray("Service installed!\n"));
        QCOMPARE(i.RunHelper({"INSTALL_MONITOR_SERVICE"}, &out), 0);
        QVERIFY2(i.EngineAnswers(), qPrintable(i.EngineOutput()));
        QVERIFY(i.systemd.MainPid("Tess_Line_Monitor.service") > 0);

        size_t mark = i.systemd.Calls().size();
        QCOMPARE(i.RunHelper({"STOP_SERVICE"}, &out), 0);
        std::string calls = i.systemd.Calls().substr(mark);
        QVERIFY2(calls.find(" stop Tess_Line_Monitor.service") < calls.find(" stop Tess_Line.service"), calls.c_str());
        QCOMPARE(GetServiceState(u"Tess_Line"), 1);
        QCOMPARE(GetServiceState(u"Tess_Line_Monitor"), 1);

        mark = i.systemd.Calls().size();
        QCOMPARE(i.RunHelper({"START_SERVICE"}, &out), 0);
        calls = i.systemd.Calls().substr(mark);
        QVERIFY2(calls.find(" start Tess_Line.service") < calls.find(" start Tess_Line_Monitor.service"), calls.c_str());
        QVERIFY2(i.EngineAnswers(), qPrintable(i.EngineOutput()));

        // Anything but exactly "1" leaves the monitor alone.
        QCOMPARE(i.RunHelper({"STOP_SERVICE"}, &out), 0);
        i.folder.Write("Configurations.ini",
                       "[Service]\r\nName=Tess Line\r\nUser=root\r\nGroup=root\r\nActivateMonitor= 1x\r\n");
        QCOMPARE(i.RunHelper({"START_SERVICE"}, &out), 0);
        QCOMPARE(GetServiceState(u"Tess_Line"), 2);
        QCOMPARE(GetServiceState(u"Tess_Line_Monitor"), 1);

        i.folder.Write("Configurations.ini",
                       "[Service]\r\nName=Tess Line\r\nUser=root\r\nGroup=root\r\nActivateMonitor=1\r\n");
        QCOMPARE(i.RunHelper({"UNINSTALL_SERVICE"}, &out), 0);
        QCOMPARE(out, QByteArray("Service uninstalled!\n\nService uninstalled!\n"));
        QVERIFY(!i.HasUnit("Tess_Line"));
        QVERIFY(!i.HasUnit("Tess_Line_Monitor"));
        QVERIFY(test::WaitFor([&] { return !test::AnswersHello(i.port); }, test::kHangCeilingMs));
    }

    // What the helper refuses: non-zero, no systemctl run, no file touched.
    void helperRefusals_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("configuration");
        const QByteArray good("[Service]\r\nName=Tessaline\r\nUser=root\r\nGroup=root\r\n");
        QTest::newRow("no argument") << QStringList{} << good;
        QTest::newRow("two arguments") << QStringList{"INSTALL_SERVICE", "INSTALL_SERVICE"} << good;
        QTest::newRow("unknown verb") << QStringList{"RESTART_SERVICE"} << good;
        QTest::newRow("verb with more") << QStringList{"INSTALL_SERVICEX"} << good;
        QTest::newRow("verb in lower case") << QStringList{"install_service"} << good;
        QTest::newRow("empty argument") << QStringList{""} << good;
        QTest::newRow("name with slash") << QStringList{"INSTALL_SERVICE"}
                                         << QByteArray("[Service]\r\nName=../../etc/x\r\nUser=root\r\n");
        QTest::newRow("name with percent") << QStringList{"START_SERVICE"} << QByteArray("[Service]\r\nName=Tess%n\r\n");
        QTest::newRow("name too long")
            << QStringList{"INSTALL_MONITOR_SERVICE"} << QByteArray("[Service]\r\nName=" + QByteArray(240, 'x') + "\r\n");
        QTest::newRow("foreign unit") << QStringList{"UNINSTALL_SERVICE"} << good;
        QTest::newRow("foreign monitor unit") << QStringList{"UNINSTALL_MONITOR_SERVICE"} << good;
        // [Service] Name may name any unit (ssh): start and stop act only on units the install
        // step wrote.
        QTest::newRow("start of a foreign unit") << QStringList{"START_SERVICE"} << good;
        QTest::newRow("stop of a foreign unit") << QStringList{"STOP_SERVICE"} << good;
        QTest::newRow("account on a verb without one") << QStringList{"START_SERVICE", "--user=root"} << good;
        QTest::newRow("user given twice")
            << QStringList{"INSTALL_SERVICE", "--user=root", "--user=root"} << good;
    }
    void helperRefusals()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, configuration);
        Installation i;
        i.folder.Write("Configurations.ini", configuration.toStdString());
        // Units of these names that the install step did not write.
        i.systemd.InstallEngine("Tessaline", i.folder.Path());
        i.systemd.Install("Tessaline_Monitor.service", "[Service]\nExecStart=/bin/true\n");
        const std::string engineUnit = test::ReadFile(i.Unit("Tessaline"));
        const std::string callsBefore = i.systemd.Calls();
        QByteArray out;
        const int status = i.RunHelper(arguments, &out);
        QVERIFY2(status != 0 && status != -1, qPrintable(QString::number(status)));
        QVERIFY(!out.isEmpty());
        QCOMPARE(i.systemd.Calls(), callsBefore);
        QCOMPARE(test::ReadFile(i.Unit("Tessaline")), engineUnit);
        QVERIFY(i.HasUnit("Tessaline_Monitor"));
        QCOMPARE(QDir(QString::fromStdString(i.systemd.Units())).entryList(QDir::Files | QDir::Hidden).size(), 2);
        QCOMPARE(test::ReadFile(i.folder.Path() + "/Configurations.ini"), configuration.toStdString());
    }

    // [Service] Name "Tessaline_Monitor" gives the units of installation "Tessaline"'s monitor,
    // whose unit and polkit rule carry our marker for that very key name: no verb stops, starts
    // or removes them, nor runs systemctl at all.
    void verbsNeverReachAnotherInstallationsMonitor_data()
    {
        QTest::addColumn<QString>("verb");
        for (const char* verb : {"UNINSTALL_SERVICE", "START_SERVICE", "STOP_SERVICE", "UNINSTALL_MONITOR_SERVICE",
                                 "INSTALL_SERVICE", "INSTALL_MONITOR_SERVICE"})
            QTest::newRow(verb) << QString::fromLatin1(verb);
    }
    void verbsNeverReachAnotherInstallationsMonitor()
    {
        QFETCH(QString, verb);
        Installation i;
        i.folder.Write("Configurations.ini",
                       "[Service]\r\nName=Tessaline_Monitor\r\nUser=root\r\nGroup=root\r\nActivateMonitor=1\r\n");
        const std::string unit = std::string(kUnitMarker) + "Tessaline_Monitor\n[Service]\nExecStart=/bin/true\n";
        const std::string rule = "// " + std::string(kUnitMarker) + "Tessaline\npolkit.addRule(function() {});\n";
        const std::string rulePath = i.systemd.Rules() + "/50-tessaline-Tessaline-monitor.rules";
        i.systemd.Install("Tessaline_Monitor.service", unit);
        test::WriteFile(rulePath, rule);
        const std::string callsBefore = i.systemd.Calls();
        QByteArray out;
        const int status = i.RunHelper({verb}, &out);
        QVERIFY2(status != 0 && status != -1, out.constData());
        QVERIFY2(out.contains("gives the unit of the monitor of \"Tessaline\""), out.constData());
        QCOMPARE(i.systemd.Calls(), callsBefore);
        QCOMPARE(test::ReadFile(i.Unit("Tessaline_Monitor")), unit);
        QCOMPARE(test::ReadFile(rulePath), rule);
    }

    // Another installation X, in its own folder, whose key name ours gives too: our name equal to
    // X's, both keeping the default name, or "A B" beside "A_B". X's engine and monitor run, and
    // X's monitor's polkit rule is there. Nothing of ours starts, stops, removes, replaces or
    // names them in a rule, and nothing shows them as ours.
    void nothingReachesAnotherInstallationOfTheSameKeyName_data()
    {
        QTest::addColumn<QByteArray>("ourName");   // the [Service] Name line, or none
        QTest::addColumn<QByteArray>("theirName");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("action");
        const struct
        {
            const char* row;
            const char* ours;
            const char* theirs;
            const char* key;
        } names[] = {
            {"same name", "Name=Tess Line\r\n", "Name=Tess Line\r\n", "Tess_Line"},
            {"default name", "", "", "Tessaline"},
            {"A B beside A_B", "Name=A B\r\n", "Name=A_B\r\n", "A_B"},
        };
        for (const auto& n : names)
            for (const char* action : {"INSTALL_SERVICE", "UNINSTALL_SERVICE", "INSTALL_MONITOR_SERVICE",
                                       "UNINSTALL_MONITOR_SERVICE", "START_SERVICE", "STOP_SERVICE", "main window stop",
                                       "drain stop", "advanced configuration", "monitor restart"})
                QTest::addRow("%s, %s", n.row, action) << QByteArray(n.ours) << QByteArray(n.theirs)
                                                       << QString::fromLatin1(n.key) << QString::fromLatin1(action);
    }
    void nothingReachesAnotherInstallationOfTheSameKeyName()
    {
        QFETCH(QByteArray, ourName);
        QFETCH(QByteArray, theirName);
        QFETCH(QString, key);
        QFETCH(QString, action);
        Installation i;
        const std::string engineUnit = key.toStdString();
        const std::string monitorUnit = engineUnit + "_Monitor";

        // X, installed and started through its own helper.
        test::EngineFolder x;
        x.AddProgram("TessalineMonitor");
        x.AddProgram("TessalineServiceHelper");
        const int xPort = test::FreePort();
        x.Write("Connections.ini", "[Connection_1]\r\nActive=1\r\nType=3\r\nPort=" + std::to_string(xPort) +
                                       "\r\nTimeout=30\r\nTries=0\r\n");
        x.Write("Configurations.ini", "[Service]\r\n" + theirName.toStdString() +
                                          "User=root\r\nGroup=root\r\nActivateMonitor=1\r\nMonitorInterval=3600\r\n");
        for (const char* verb : {"INSTALL_SERVICE", "INSTALL_MONITOR_SERVICE"})
        {
            QProcess helper;
            helper.start(QString::fromStdString(x.Path() + "/TessalineServiceHelper"), {QString::fromLatin1(verb)});
            QVERIFY(helper.waitForFinished(kStart));
            QVERIFY2(helper.exitCode() == 0, helper.readAllStandardOutput().constData());
        }
        QVERIFY(test::WaitFor([&] { return test::AnswersHello(xPort); }, test::kHangCeilingMs));
        const std::string xFolder = std::filesystem::canonical(x.Path()).string();
        // X's monitor under another account has this rule beside it.
        const std::string rulePath = i.systemd.Rules() + "/50-tessaline-" + engineUnit + "-monitor.rules";
        const std::string rule = "// " + std::string(kUnitMarker) + engineUnit + "\n// " + kUnitFolderMarker + xFolder +
                                 "\npolkit.addRule(function() {});\n";
        test::WriteFile(rulePath, rule);
        const std::string xEngineText = test::ReadFile(i.Unit(engineUnit));
        const std::string xMonitorText = test::ReadFile(i.Unit(monitorUnit));
        QVERIFY2(xEngineText.find(kUnitFolderMarker + xFolder + "\n") != std::string::npos, xEngineText.c_str());
        const pid_t xEngine = i.systemd.MainPid(engineUnit + ".service");
        const pid_t xMonitor = i.systemd.MainPid(monitorUnit + ".service");
        QVERIFY(xEngine > 0 && xMonitor > 0);

        i.folder.Write("Configurations.ini", "[Service]\r\n" + ourName.toStdString() +
                                                 "User=root\r\nGroup=root\r\nActivateMonitor=1\r\nMonitorInterval=1\r\n");
        const size_t mark = i.systemd.Calls().size();
        QStringList said;
        if (action == QStringLiteral("main window stop") || action == QStringLiteral("drain stop"))
        {
            if (action == QStringLiteral("drain stop"))
                i.folder.Write("Configurations.ini", "[Service]\r\n" + ourName.toStdString() +
                                                         "ActivateMonitor=1\r\nMaintenanceMode=1\r\n");
            CDadosCarregados shared(FromUtf8(i.folder.Path()));
            CTessalineInterfaceDlg window(shared);
            window.SetMessageSink([&](const QString& text) { said << text; });
            window.SetQuestionSink([](const QString&, QMessageBox::StandardButtons) { return QMessageBox::Yes; });
            window.show();
            window.RefreshEngineState(true);
            QVERIFY(!window.EngineRunsAsService());
            QVERIFY(!window.EngineServiceInstalled());
            if (action == QStringLiteral("drain stop"))
            {
                window.UpdateMaintenanceMode(false);
                QCOMPARE(i.Setting(u"MaintenanceMode"), std::string("0")); // the drain ended
            }
            else
                window.DispatchCommandLine(QStringLiteral("STOP_SERVICE"));
        }
        else if (action == QStringLiteral("advanced configuration"))
        {
            Dialog d(i);
            QCOMPARE(d.Find<QLabel>("Service state")->text(), QStringLiteral("The service is not installed"));
            QVERIFY(!d.Find<QPushButton>("Uninstall Service")->isEnabled());
            d.dialog.UninstallEngineService(false);
            QCOMPARE(d.messages.size(), 1);
            QVERIFY2(d.messages[0].contains(QString::fromStdString(xFolder)), qPrintable(d.messages[0]));
        }
        else if (action == QStringLiteral("monitor restart"))
        {
            // Our monitor finds our engine down (nothing listens on our port) and restarts [Service] Name.
            QProcess monitor;
            monitor.setWorkingDirectory(QStringLiteral("/"));
            monitor.start(QString::fromStdString(i.folder.Path() + "/TessalineMonitor"), {QStringLiteral("Service")});
            QVERIFY(monitor.waitForStarted(kStart));
            const std::string log = i.folder.Path() + "/TessalineMonitor_Log.txt";
            const bool restarted = test::WaitFor(
                [&] { return test::ReadFile(log).find("Tessaline service started!") != std::string::npos ||
                             test::ReadFile(log).find("Error starting Tessaline service!") != std::string::npos; },
                kStart);
            monitor.kill();
            monitor.waitForFinished(kStart);
            QVERIFY2(restarted, test::ReadFile(log).c_str());
            said << QString::fromStdString(test::ReadFile(log));
            QVERIFY2(said[0].contains(QString::fromStdString(xFolder)), qPrintable(said[0]));
        }
        else
        {
            QByteArray out;
            const int status = i.RunHelper({action}, &out);
            QVERIFY2(status != 0 && status != -1, out.constData());
            // Refused naming X's folder, or (the monitor's install as root from a file others may
            // change) because no engine's unit of this installation has that name.
            QVERIFY2(out.contains(QByteArray::fromStdString(xFolder)) ||
                         out.contains("names no engine's service that this program installed"),
                     out.constData());
        }

        // X untouched: no unit started, stopped, enabled or disabled; its files and processes as they were.
        const std::string calls = i.systemd.Calls().substr(mark);
        for (const char* verb : {" start ", " stop ", " enable ", " disable ", " restart "})
            QVERIFY2(calls.find(verb) == std::string::npos, calls.c_str());
        QCOMPARE(test::ReadFile(i.Unit(engineUnit)), xEngineText);
        QCOMPARE(test::ReadFile(i.Unit(monitorUnit)), xMonitorText);
        QCOMPARE(test::ReadFile(rulePath), rule);
        QCOMPARE(QDir(QString::fromStdString(i.systemd.Units())).entryList(QDir::Files | QDir::Hidden).size(), 2);
        QCOMPARE(QDir(QString::fromStdString(i.systemd.Rules())).entryList(QDir::Files | QDir::Hidden).size(), 1);
        QCOMPARE(i.systemd.MainPid(engineUnit + ".service"), xEngine);
        QCOMPARE(i.systemd.MainPid(monitorUnit + ".service"), xMonitor);
        QCOMPARE(::kill(xEngine, 0), 0);
        QCOMPARE(::kill(xMonitor, 0), 0);
        QVERIFY(test::AnswersHello(xPort));
    }

    // A Configurations.ini declaring far more than any INI file holds (a sparse one) is not read:
    // the helper keeps the default name, so it starts no unit that the file names.
    void oversizeConfigurationIsNotRead()
    {
        Installation i;
        const std::string configuration = "[Service]\r\nName=Tess Line\r\nUser=root\r\nGroup=root\r\n";
        QByteArray out;
        QCOMPARE(i.RunHelper({"INSTALL_SERVICE"}, &out), 0);
        QCOMPARE(i.RunHelper({"STOP_SERVICE"}, &out), 0);
        QCOMPARE(GetServiceState(u"Tess_Line"), 1);

        test::WriteSparseFile(i.folder.Path() + "/Configurations.ini", 256u << 20, "\r\n" + configuration);
        const size_t mark = i.systemd.Calls().size();
        const int status = i.RunHelper({"START_SERVICE"}, &out);
        QVERIFY2(status != 0 && status != -1, qPrintable(QString::number(status)));
        QVERIFY2(out.contains("Error accessing service!"), out.constData());
        const std::string calls = i.systemd.Calls().substr(mark);
        QVERIFY2(calls.find(" start ") == std::string::npos, calls.c_str());
        QCOMPARE(GetServiceState(u"Tess_Line"), 1);

        i.folder.Write("Configurations.ini", configuration);
        QCOMPARE(i.RunHelper({"UNINSTALL_SERVICE"}, &out), 0);
    }

    // The helper runs as root: an account other than the package's own, read from a
    // Configurations.ini that others than root may change (the service's group writes the data
    // folder), is refused; the administrator gives it on the helper's command line instead.
    void accountFromAFileOthersMayChange_data()
    {
        QTest::addColumn<QByteArray>("configuration");
        QTest::addColumn<bool>("groupWritableFolder");
        QTest::addColumn<bool>("acl"); // root's, shared with the group by setfacl
        QTest::newRow("user root, file") << QByteArray("[Service]\r\nName=Tessaline\r\nUser=root\r\n") << false << false;
        QTest::newRow("user root, folder") << QByteArray("[Service]\r\nName=Tessaline\r\nUser=root\r\n") << true << false;
        QTest::newRow("group disk") << QByteArray("[Service]\r\nName=Tessaline\r\nUser=tessaline\r\nGroup=disk\r\n")
                                    << false << false;
        QTest::newRow("user root, file, ACL") << QByteArray("[Service]\r\nName=Tessaline\r\nUser=root\r\n") << false
                                              << true;
        QTest::newRow("user root, folder, ACL") << QByteArray("[Service]\r\nName=Tessaline\r\nUser=root\r\n") << true
                                                << true;
    }
    void accountFromAFileOthersMayChange()
    {
        QFETCH(QByteArray, configuration);
        QFETCH(bool, groupWritableFolder);
        QFETCH(bool, acl);
        Installation i;
        i.folder.Write("Configurations.ini", configuration.toStdString());
        const std::string writable = groupWritableFolder ? i.folder.Path() : i.folder.Path() + "/Configurations.ini";
        struct stat st
        {
        };
        QCOMPARE(::stat(writable.c_str(), &st), 0);
        // A group other than root's own (gid 0, root alone).
        const struct group* others = ::getgrnam("nogroup");
        QVERIFY(others != nullptr);
        if (acl)
            QCOMPARE(test::RunCommand("setfacl -m g:nogroup:rwx '" + writable + "'"), 0);
        else
        {
            QCOMPARE(::chown(writable.c_str(), 0, others->gr_gid), 0);
            QCOMPARE(::chmod(writable.c_str(), (st.st_mode & 07777) | S_IWGRP), 0);
        }
        const std::string callsBefore = i.systemd.Calls();
        QByteArray out;
        QCOMPARE(i.RunHelper({"INSTALL_SERVICE"}, &out), 2);
        QVERIFY2(out.contains("are not the package's account \"tessaline\""), out.constData());
        QVERIFY2(out.contains("--user=NAME"), out.constData());
        QCOMPARE(i.systemd.Calls(), callsBefore);
        QVERIFY(!i.HasUnit("Tessaline"));

        // Root, even given by the administrator, serves on no folder whose files others may
        // change; another account given there is installed as given.
        QCOMPARE(i.RunHelper({"INSTALL_SERVICE", "--user=root", "--group=root"}, &out), 2);
        QVERIFY2(out.contains("is root, and others than root may change"), out.constData());
        QCOMPARE(i.systemd.Calls(), callsBefore);
        QVERIFY(!i.HasUnit("Tessaline"));
        // The stand-in service manager starts the engine as root, which then finds no account
        // to serve as: installed, not started.
        const int status = i.RunHelper({"INSTALL_SERVICE", "--user=nobody", "--group=nogroup"}, &out);
        QVERIFY2(status == 0 || status == 3, out.constData());
        const std::string unit = test::ReadFile(i.Unit("Tessaline"));
        QVERIFY2(unit.find("\nUser=nobody\nGroup=nogroup\n") != std::string::npos, unit.c_str());
        QCOMPARE(i.RunHelper({"UNINSTALL_SERVICE"}, &out), 0);
    }

    // Root's helper opens Configurations.ini once and checks and reads that one open file. The
    // installed layout: the helper in a folder only root writes, whose Configurations.ini links
    // into a folder the service's group writes. A member there swaps, over and over, a file of
    // its own naming root with a link to a file only root may change: no unit runs as root.
    void accountFromAFileSwappedWhileRead()
    {
        Installation i;
        test::TempFolder layout;
        const std::string program = layout.Path() + "/program";
        const std::string data = layout.Path() + "/data";
        const std::string rootOnly = layout.Path() + "/root";
        for (const std::string& folder : {program, rootOnly})
            QCOMPARE(::mkdir(folder.c_str(), 0755), 0);
        QCOMPARE(::mkdir(data.c_str(), 0770), 0);
        const struct group* others = ::getgrnam("nogroup");
        QVERIFY(others != nullptr);
        QCOMPARE(::chown(data.c_str(), 0, others->gr_gid), 0);
        QCOMPARE(::chmod(data.c_str(), 02770), 0);
        std::filesystem::copy_file(test::BuiltProgram("TessalineServiceHelper"), program + "/TessalineServiceHelper");
        const std::string rootsChoice = "[Service]\r\nName=Tessaline\r\nUser=root\r\nGroup=root\r\n";
        test::WriteFile(rootOnly + "/Configurations.ini", rootsChoice);
        QCOMPARE(::chmod((rootOnly + "/Configurations.ini").c_str(), 0644), 0);
        QCOMPARE(::symlink((data + "/Configurations.ini").c_str(), (program + "/Configurations.ini").c_str()), 0);
        const std::string planted = data + "/Configurations.ini";
        const std::string swap = data + "/swap";

        auto runs = [&](int count) {
            QByteArray out;
            for (int run = 0; run < count; ++run)
            {
                QProcess helper;
                helper.start(QString::fromStdString(program + "/TessalineServiceHelper"), {"INSTALL_SERVICE"});
                if (!helper.waitForFinished(kStart))
                    return std::string("the helper did not end");
                out = helper.readAllStandardOutput();
                if (!i.HasUnit("Tessaline"))
                    continue;
                const std::string unit = test::ReadFile(i.Unit("Tessaline"));
                if (unit.find("\nUser=root\n") != std::string::npos || unit.find("\nGroup=root\n") != std::string::npos)
                    return "run " + std::to_string(run) + " wrote:\n" + unit;
                std::filesystem::remove(i.Unit("Tessaline"));
            }
            return std::string();
        };

        // Each alone: the member's file is refused, the link in the group's folder not followed.
        test::WriteFile(planted, rootsChoice);
        QCOMPARE(::chmod(planted.c_str(), 0664), 0);
        std::string fault = runs(1);
        QVERIFY2(fault.empty(), fault.c_str());
        QCOMPARE(::rename(planted.c_str(), swap.c_str()), 0);
        QCOMPARE(::symlink((rootOnly + "/Configurations.ini").c_str(), planted.c_str()), 0);
        fault = runs(1);
        QVERIFY2(fault.empty(), fault.c_str());

        // Swapped while the helper reads and checks.
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            while (!stop.load())
                ::renameat2(AT_FDCWD, planted.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
        });
        fault = runs(30);
        stop = true;
        swapper.join();
        QVERIFY2(fault.empty(), fault.c_str());
        QCOMPARE(test::ReadFile(rootOnly + "/Configurations.ini"), rootsChoice);
    }

    // The monitor's unit and polkit rule name the engine's unit: from a Configurations.ini that
    // others than root may change, only one the install step wrote (never dbus.service).
    void monitorOnlyForOurEngine_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<bool>("othersMayChange");
        QTest::addColumn<int>("engineUnit"); // 0 none, 1 another program's, 2 ours
        QTest::addColumn<bool>("installed");
        QTest::newRow("another program's unit, file others may change") << QByteArray("dbus") << true << 1 << false;
        QTest::newRow("no unit, file others may change") << QByteArray("Tessaline") << true << 0 << false;
        QTest::newRow("our engine's unit, file others may change") << QByteArray("Tessaline") << true << 2 << true;
        QTest::newRow("another program's unit, root's choice") << QByteArray("dbus") << false << 1 << true;
    }
    void monitorOnlyForOurEngine()
    {
        QFETCH(QByteArray, name);
        QFETCH(bool, othersMayChange);
        QFETCH(int, engineUnit);
        QFETCH(bool, installed);
        Installation i;
        const std::string key = name.toStdString();
        const std::string configuration = i.folder.Path() + "/Configurations.ini";
        i.folder.Write("Configurations.ini", "[Service]\r\nName=" + key + "\r\n");
        // Group-writable for a group other than root's own (gid 0, root alone).
        const struct group* others = ::getgrnam("nogroup");
        QVERIFY(others != nullptr);
        QCOMPARE(::chown(configuration.c_str(), 0, othersMayChange ? others->gr_gid : 0), 0);
        QCOMPARE(::chmod(configuration.c_str(), othersMayChange ? 0664 : 0644), 0);
        if (engineUnit != 0)
            i.systemd.InstallEngine(key, i.folder.Path(), engineUnit == 2);
        const std::string rule = i.systemd.Rules() + "/50-tessaline-" + key + "-monitor.rules";
        QByteArray out;
        const int status = i.RunHelper({"INSTALL_MONITOR_SERVICE", "--user=nobody", "--group=nogroup"}, &out);
        QCOMPARE(i.HasUnit(key + "_Monitor"), installed);
        QCOMPARE(std::filesystem::exists(rule), installed);
        if (installed)
        {
            QCOMPARE(i.RunHelper({"UNINSTALL_MONITOR_SERVICE"}), 0);
            return;
        }
        QCOMPARE(status, 2);
        QVERIFY2(out.contains("names no engine's service that this program installed"), out.constData());
    }
};

QTEST_MAIN(ConfigServicesTest)
#include "test_interface_config_services.moc"
