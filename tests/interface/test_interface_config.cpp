// The advanced configuration dialog and Configurations.ini: defaults of a missing file, the ten
// keys in one rewrite, other sections and unknown keys kept byte for byte, bad input and a
// read-only folder writing nothing, and a copy of the real engine following what was saved.
#include "InterfaceTestSupport.h"
#include "WidgetFinder.h"
#include "common/Scrambler.h"
#include "common/SecuritySettings.h"
#include "common/TextHelpers.h"
#include "interface/AdvancedConfigDialog.h"
#include "interface/SharedState.h"
#include "tests/engine/host/ConnectionTestSupport.h"
#include "tests/engine/session/SessionTestSupport.h"
#include "tests/support/FreePort.h"
#include "tests/support/NoFileOverride.h"

#include <QCheckBox>
#include <QDate>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace tess;
using namespace tess::ui;

namespace
{

QString Name(const char* text) { return QString::fromUtf8(text); }

// UTF-16LE text with FF FE, as the dialog makes a new file.
QByteArray Utf16File(const QString& text)
{
    QByteArray bytes("\xFF\xFE", 2);
    for (QChar c : text)
    {
        bytes.append(static_cast<char>(c.unicode() & 0xFF));
        bytes.append(static_cast<char>(c.unicode() >> 8));
    }
    return bytes;
}

struct Dialog
{
    explicit Dialog(const QString& folder) : shared(folder.toStdU16String()), dialog(shared)
    {
        dialog.SetMessageSink([this](const QString& text) { messages << text; });
        dialog.show();
    }
    template <typename T> T* Find(const char* name) { return test::FindAs<T>(&dialog, Name(name)); }
    void Click(const char* name)
    {
        auto* button = Find<QAbstractButton>(name);
        QVERIFY2(button != nullptr, name);
        QTest::mouseClick(button, Qt::LeftButton);
    }
    CDadosCarregados shared;
    CConfigurationDialog dialog;
    QStringList messages;
};

constexpr char kPassword[] = "config-secret";

// Identification, a PING and "98": the payload of the engine's "98" answer, or "!" on failure.
std::string EndOfCommunication(int port)
{
    int fd = test::ConnectTo(port);
    if (fd < 0)
        return "!";
    test::ClientFrame f;
    bool ok = test::WriteAll(fd, test::Frame("01", test::Separated("2", "NV41", 3, test::Proof(kPassword))) +
                                     test::Frame("30", "PING") + test::Frame("98", "")) &&
              test::ReadClientFrame(fd, f, tess::test::kHangCeilingMs) && f.Payload == "OK" && test::ReadClientFrame(fd, f, tess::test::kHangCeilingMs) &&
              f.Code == "31" && test::ReadClientFrame(fd, f, tess::test::kHangCeilingMs) && f.Code == "98";
    ::close(fd);
    return ok ? f.Payload : "!";
}

} // namespace

class ConfigDialogTest : public QObject
{
    Q_OBJECT

  private slots:
    // No file: the interface's defaults; Save creates FF FE with the ten keys and nothing else.
    void missingFileShowsDefaultsAndSavesTheTenKeys()
    {
        QTemporaryDir folder;
        Dialog d(folder.path());
        QCOMPARE(d.Find<QLineEdit>("Service Name")->text(), QStringLiteral("Tessaline"));
        QCOMPARE(d.Find<QLineEdit>("Monitor Interval (s)")->text(), QStringLiteral("60"));
        QVERIFY(d.Find<QCheckBox>("Log to database")->isChecked());
        QVERIFY(!d.Find<QCheckBox>("Log to file")->isChecked());
        QVERIFY(d.Find<QCheckBox>("Send Date and Time")->isChecked());
        QVERIFY(!d.Find<QCheckBox>("ODBC Max Connections")->isChecked());
        QCOMPARE(d.Find<QLineEdit>("Max Connections")->text(), QStringLiteral("0"));
        QVERIFY(!d.Find<QLineEdit>("Max Connections")->isEnabled());
        QVERIFY(!d.Find<QCheckBox>("Activate Monitor")->isChecked());
        QCOMPARE(d.Find<QLabel>("Service state")->text(), QStringLiteral("The service is not installed"));
        QVERIFY(d.Find<QPushButton>("Install Service")->isEnabled());
        QVERIFY(!d.Find<QPushButton>("Uninstall Service")->isEnabled());
        QVERIFY(!d.Find<QCheckBox>("Activate Monitor")->isEnabled());

        d.Click("Save");
        QCOMPARE(d.dialog.result(), CConfigurationDialog::kSavedResult);
        QVERIFY2(d.messages.isEmpty(), qPrintable(d.messages.join('|')));
        QCOMPARE(test::ReadBytes(folder.path() + "/Configurations.ini"),
                 Utf16File(QStringLiteral("[Service]\r\nName=Tessaline\r\nActivateMonitor=0\r\nMonitorInterval=60\r\n"
                                          "\r\n[Log]\r\nLogToFile=0\r\nLogToDatabase=1\r\nLogKeepAlive=0\r\n"
                                          "NumberOfDays=0\r\n\r\n[Synchronization]\r\nSendDateTimeToNVX=1\r\n"
                                          "\r\n[Database]\r\nODBCMaxConnections=0\r\n"
                                          "\r\n[General]\r\nPrintOnPCRedirectFile=\r\n")));
    }

    // An 8-bit file stays 8-bit; every line the dialog does not own keeps its bytes.
    void eightBitFileKeepsEverythingElse()
    {
        QTemporaryDir folder;
        const QByteArray before = "[Service]\r\nName=Old Name\r\nMaintenanceMode=1\r\nUser=nobody\r\n"
                                  "[Security]\r\nRequestKey=abc\xE9xyz\r\n"
                                  "[Drives]\r\nC=/srv/c\r\nUnknownKey=  spaced \r\n"
                                  "[Database]\r\nODBCMaxConnections=5\r\nRefreshCursorAfterLongDataColumn=1\r\n"
                                  "[General]\r\nPrintOnPCDontSetupPaper=1\r\nPrintOnPCRedirectFile=old.prn\n"
                                  "[Other]\r\nodd line without equals\r\n";
        QVERIFY(test::WriteBytes(folder.path() + "/Configurations.ini", before));
        Dialog d(folder.path());
        QCOMPARE(d.Find<QLineEdit>("Service Name")->text(), QStringLiteral("Old Name"));
        QVERIFY(d.Find<QCheckBox>("ODBC Max Connections")->isChecked());
        QCOMPARE(d.Find<QLineEdit>("Max Connections")->text(), QStringLiteral("5"));
        QCOMPARE(d.Find<QLineEdit>("PrintOnPC Redirect File")->text(), QStringLiteral("old.prn"));

        d.Find<QLineEdit>("Service Name")->setText(QStringLiteral("Tess Line"));
        d.Click("ODBC Max Connections"); // cleared: the count becomes 0 and is written
        QCOMPARE(d.Find<QLineEdit>("Max Connections")->text(), QStringLiteral("0"));
        QVERIFY(!d.Find<QLineEdit>("Max Connections")->isEnabled());
        d.Click("Log to database"); // both log boxes clear: keep-alive and days disabled
        QVERIFY(!d.Find<QCheckBox>("Log Keep Alive")->isEnabled());
        QVERIFY(!d.Find<QLineEdit>("N\xC2\xBA of days")->isEnabled());
        d.Click("Save");
        QCOMPARE(d.dialog.result(), CConfigurationDialog::kSavedResult);

        const QByteArray after = test::ReadBytes(folder.path() + "/Configurations.ini");
        QCOMPARE(after,
                 QByteArray("[Service]\r\nName=Tess Line\r\nMaintenanceMode=1\r\nUser=nobody\r\nActivateMonitor=0\r\n"
                            "MonitorInterval=60\r\n"
                            "[Security]\r\nRequestKey=abc\xE9xyz\r\n"
                            "[Drives]\r\nC=/srv/c\r\nUnknownKey=  spaced \r\n"
                            "[Database]\r\nODBCMaxConnections=0\r\nRefreshCursorAfterLongDataColumn=1\r\n"
                            "[General]\r\nPrintOnPCDontSetupPaper=1\r\nPrintOnPCRedirectFile=old.prn\r\n"
                            "[Other]\r\nodd line without equals\r\n"
                            "\r\n[Log]\r\nLogToFile=0\r\nLogToDatabase=0\r\nLogKeepAlive=0\r\nNumberOfDays=0\r\n"
                            "\r\n[Synchronization]\r\nSendDateTimeToNVX=1\r\n"));
    }

    // Every bad field: a message naming it, nothing written, the dialog still open.
    void invalidInputsWriteNothing_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("named");
        QTest::newRow("empty interval") << "Monitor Interval (s)" << "" << "Monitor Interval (s)";
        QTest::newRow("interval too big") << "Monitor Interval (s)" << "1000000000" << "Monitor Interval (s)";
        QTest::newRow("days not a number") << QString::fromUtf8("N\xC2\xBA of days") << "-5" << QString::fromUtf8("N\xC2\xBA of days");
        QTest::newRow("connections too many") << "Max Connections" << "1000000000" << "ODBC Max Connections";
        QTest::newRow("connections empty") << "Max Connections" << " " << "ODBC Max Connections";
        QTest::newRow("name with slash") << "Service Name" << "Tess/Line" << "Service Name";
        QTest::newRow("name empty") << "Service Name" << "" << "Service Name";
        QTest::newRow("name with percent") << "Service Name" << "Tess%i" << "Service Name";
        QTest::newRow("name too long") << "Service Name" << QString(240, QLatin1Char('x')) << "Service Name";
        QTest::newRow("redirect with a line break") << "PrintOnPC Redirect File" << "a\nb" << "PrintOnPC Redirect File";
    }
    void invalidInputsWriteNothing()
    {
        QFETCH(QString, control);
        QFETCH(QString, value);
        QFETCH(QString, named);
        QTemporaryDir folder;
        const QByteArray before("[Service]\r\nName=Tessaline\r\n[Log]\r\nNumberOfDays=3\r\n");
        QVERIFY(test::WriteBytes(folder.path() + "/Configurations.ini", before));
        Dialog d(folder.path());
        // The pool box ticked, so its count is taken.
        if (control == QStringLiteral("Max Connections"))
            d.Click("ODBC Max Connections");
        test::FindAs<QLineEdit>(&d.dialog, control)->setText(value);
        d.Click("Save");
        QCOMPARE(d.messages.size(), 1);
        QVERIFY2(d.messages[0].startsWith(named + QStringLiteral(":")), qPrintable(d.messages[0]));
        QVERIFY(d.dialog.isVisible());
        QCOMPARE(test::ReadBytes(folder.path() + "/Configurations.ini"), before);
        // Install Service checks first as well: no unit, no file change.
        d.Click("Install Service");
        QCOMPARE(d.messages.size(), 2);
        QCOMPARE(test::ReadBytes(folder.path() + "/Configurations.ini"), before);
    }

    // A folder the program may not write: the message with the path and the reason, nothing changed,
    // still open.
    void readOnlyFolderWritesNothing()
    {
        QTemporaryDir folder;
        const QString path = folder.path() + "/Configurations.ini";
        const QByteArray before("[Service]\r\nName=Tessaline\r\n");
        QVERIFY(test::WriteBytes(path, before));
        Dialog d(folder.path());
        d.Find<QLineEdit>("Service Name")->setText(QStringLiteral("Changed"));
        QVERIFY(::chmod(folder.path().toUtf8().constData(), 0555) == 0);
        {
            test::NoFileOverride asUser;
            d.Click("Save");
        }
        QVERIFY(::chmod(folder.path().toUtf8().constData(), 0755) == 0);
        // The path and why.
        QCOMPARE(d.messages.size(), 1);
        QVERIFY2(d.messages[0].startsWith(QStringLiteral("Unable to write settings to ini file:\r\n") + path +
                                          QStringLiteral("\r\n")) &&
                     d.messages[0].contains(QStringLiteral("Permission denied (13)")),
                 qPrintable(d.messages[0]));
        QVERIFY(d.dialog.isVisible());
        QCOMPARE(test::ReadBytes(path), before);
        QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("Configurations.ini")});
    }

    // The real engine started on the saved folder: a daily text log, no log rows, and the date in
    // its "98" answer.
    void engineFollowsTheSavedSettings()
    {
        QTemporaryDir root;
        const QString bin = root.path() + "/bin";
        QVERIFY(QDir().mkpath(bin + "/c/nv"));
        QVERIFY(test::EngineCopy::Install(bin));
        const int port = test::FreePort();
        QVERIFY(port > 0);
        const std::string connections =
            "[Connection_1]\r\nActive=1\r\nType=3\r\nPort=" + std::to_string(port) +
            "\r\nTimeout=30\r\nTries=1\r\nDescription=Config\r\nPassword=" +
            ToUtf8(Scramble(Widen(kPassword), kDefaultConnectionKey)) + "\r\nEncrypted=0\r\nPermissions=0\r\n";
        QVERIFY(test::WriteBytes(bin + "/Connections.ini", QByteArray::fromStdString(connections)));
        QVERIFY(test::WriteBytes(bin + "/Products.ini", "[Product_1]\r\nCode=NV41\r\nPath=C:\\nv\\\r\n"));
        QVERIFY(test::WriteBytes(bin + "/Configurations.ini",
                                 QByteArray("[Drives]\r\nC=") + (bin + "/c").toUtf8() +
                                     "\r\n[Synchronization]\r\nSendDateTimeToNVX=0\r\n"));
        {
            Dialog d(bin);
            QVERIFY(!d.Find<QCheckBox>("Send Date and Time")->isChecked()); // the file's 0
            d.Click("Log to file");
            d.Click("Log to database");
            d.Click("Send Date and Time");
            d.Click("Save");
            QCOMPARE(d.dialog.result(), CConfigurationDialog::kSavedResult);
        }
        QProcess engine;
        QVERIFY(QDir().mkpath(root.path() + "/work"));
        engine.setWorkingDirectory(root.path() + "/work");
        engine.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        engine.start(bin + "/TessalineEngine", {});
        QVERIFY(engine.waitForStarted(test::kHangCeilingMs));
        std::string answer = "!";
        QElapsedTimer clock;
        clock.start();
        while ((answer = EndOfCommunication(port)) == "!" && clock.elapsed() < test::kHangCeilingMs)
            QTest::qWait(100);
        engine.terminate();
        QVERIFY(engine.waitForFinished(test::kHangCeilingMs));

        // The date and time: the year is in it.
        QVERIFY2(answer != "!", "no end-of-communication answer");
        QVERIFY2(answer.find(std::to_string(QDate::currentDate().year())) != std::string::npos, answer.c_str());
        const QString textLog = bin + "/Log/Log_" + QDate::currentDate().toString(QStringLiteral("yyyyMMdd")) + ".txt";
        QVERIFY2(QFile::exists(textLog), qPrintable(textLog));
        QVERIFY(test::ReadBytes(textLog).contains("PING"));
        QByteArray rows;
        if (QFile::exists(bin + "/Log/LogDB.sdf"))
        {
            QCOMPARE(test::Run(QStringLiteral("sqlite3"), {bin + "/Log/LogDB.sdf", QStringLiteral("select count(*) from Log")},
                               &rows),
                     0);
            QCOMPARE(rows.trimmed(), QByteArray("0"));
        }
    }
};

QTEST_MAIN(ConfigDialogTest)
#include "test_interface_config.moc"
