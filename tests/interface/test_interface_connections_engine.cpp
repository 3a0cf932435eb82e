// Connections.ini written by the connections editor and served by a copy of the real engine:
// the dialog's passwords and permissions hold at a terminal, inactive and kept sections are not
// started, and the engine's own first-run file survives a Modify.
#include "ConnectionsTestSupport.h"
#include "InterfaceTestSupport.h"
#include "WidgetFinder.h"
#include "common/PermissionTypes.h"
#include "common/TextHelpers.h"
#include "engine/host/DefaultConfiguration.h"
#include "interface/ConnectionPermissionPage.h"
#include "interface/ConnectionPropertiesDialog.h"
#include "interface/ConnectionWidgets.h"
#include "interface/ConnectionsDialog.h"
#include "interface/SharedState.h"
#include "tests/engine/host/ConnectionTestSupport.h"
#include "tests/engine/session/SessionTestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QApplication>
#include <QMessageBox>

using namespace tess;
using tess::test::FreePort;
using namespace tess::ui;
using tess::test::AnswerBox;
using tess::test::FindAs;
using tess::test::FindByName;
using tess::test::WhenModal;

namespace
{

const QString kKey = QStringLiteral("K9ey8Ke7yK6eyK5eyK4eyK3eyK2eyK1eyK0eyKaeyKbeyKceyKdeyKeeyKfeyKgeyKheyKieyKjeyKke");


struct Answer
{
    bool Identified = false;
    std::string Identification; // the payload of "02"
    std::string Code;           // the request's answer code, empty when none came
    std::string Payload;
};

// A terminal: identification with `password`, then one "30" request.
Answer Terminal(int port, const std::string& password, const std::string& request)
{
    Answer answer;
    int fd = test::ConnectTo(port);
    if (fd < 0)
        return answer;
    test::ClientFrame f;
    if (test::WriteAll(fd, test::Frame("01", test::Separated("2", "NV41", 7, test::Proof(password)))) &&
        test::ReadClientFrame(fd, f, tess::test::kHangCeilingMs)) {
        answer.Identification = f.Payload;
        answer.Identified = f.Code == "02" && f.Payload == "OK";
        if (answer.Identified && test::WriteAll(fd, test::Frame("30", request) + test::Frame("98", ""))) {
            while (test::ReadClientFrame(fd, f, tess::test::kHangCeilingMs)) {
                if (f.Code == "99" || f.Code == "96")
                    continue;
                answer.Code = f.Code;
                answer.Payload = f.Payload;
                break;
            }
        }
    }
    ::close(fd);
    return answer;
}

void Click(QWidget* root, const QString& name) { FindAs<QPushButton>(root, name)->click(); }

// While it lives, every message box is answered (Yes where it asks, else its first button) and
// its text kept.
class BoxAnswerer
{
  public:
    BoxAnswerer()
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr || !box->isVisible())
                return;
            Texts << box->text();
            QAbstractButton* button = box->button(QMessageBox::Yes);
            (button != nullptr ? button : box->buttons().first())->click();
        });
        m_timer.start();
    }
    QStringList Texts;

  private:
    QTimer m_timer;
};

} // namespace

class ConnectionsEngineTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_root;
    int m_case = 0;
    test::EngineCopy m_engine;

    QString Bin() const { return m_root.path() + QStringLiteral("/bin%1").arg(m_case); }

    void Prepare(bool withKey)
    {
        ++m_case;
        QVERIFY(QDir().mkpath(Bin() + QStringLiteral("/c/nv")));
        QVERIFY(QDir().mkpath(m_root.path() + QStringLiteral("/work")));
        QVERIFY(test::EngineCopy::Install(Bin()));
        QString config = QStringLiteral("[Drives]\r\nC=%1/c\r\n").arg(Bin());
        if (withKey)
            config += QStringLiteral("[Security]\r\nConnectionKey=%1\r\n").arg(kKey);
        QVERIFY(test::WriteBytes(Bin() + QStringLiteral("/Configurations.ini"), config.toUtf8()));
    }

    void StartEngine(int port)
    {
        QVERIFY(test::WriteBytes(Bin() + QStringLiteral("/Products.ini"),
                                 QByteArray("[Product_1]\r\nCode=NV41\r\nPath=C:\\nv\\\r\n")));
        QVERIFY(m_engine.Start(Bin(), m_root.path() + QStringLiteral("/work")));
        QVERIFY2(m_engine.WaitAccepting(port), "the engine does not listen");
    }

  private slots:
    void cleanup() { m_engine.Stop(); }

    void servesWhatTheDialogWrote()
    {
        Prepare(true);
        const int port = FreePort();
        const int inactivePort = FreePort();
        {
            CDadosCarregados holder(Bin().toStdU16String());
            CConnectionsDialog dialog(holder);
            dialog.show();
            WhenModal<CConnectionPropertiesDialog>([&](CConnectionPropertiesDialog* d) {
                FindAs<QLineEdit>(d, QStringLiteral("Description"))->setText(QStringLiteral("Served"));
                FindAs<QLineEdit>(d, QStringLiteral("Port"))->setText(QString::number(port));
                FindAs<QLineEdit>(d, QStringLiteral("Password"))->setText(QStringLiteral("Dialog-pw"));
                WhenModal<CConnectionPermissionPropertiesDialog>([](CConnectionPermissionPropertiesDialog* p) {
                    FindAs<QComboBox>(p, QStringLiteral("Permission"))->setCurrentIndex(14);
                    Click(p, QStringLiteral("Save"));
                });
                Click(FindByName(d, QStringLiteral("Permissions")), QStringLiteral("New"));
                Click(d, QStringLiteral("Save"));
            });
            Click(&dialog, QStringLiteral("New"));
            WhenModal<CConnectionPropertiesDialog>([&](CConnectionPropertiesDialog* d) {
                FindAs<QLineEdit>(d, QStringLiteral("Description"))->setText(QStringLiteral("Resting"));
                FindAs<QCheckBox>(d, QStringLiteral("Active"))->setChecked(false);
                FindAs<QLineEdit>(d, QStringLiteral("Port"))->setText(QString::number(inactivePort));
                FindAs<QLineEdit>(d, QStringLiteral("Password"))->setText(QStringLiteral("other"));
                AnswerBox(QMessageBox::Yes);
                Click(d, QStringLiteral("Save"));
            });
            Click(&dialog, QStringLiteral("New"));
            QCOMPARE(dialog.List()->model()->rowCount(), 2);
        }
        const QByteArray bytes = test::ReadBytes(Bin() + QStringLiteral("/Connections.ini"));
        QVERIFY(bytes.contains(test::Utf16Le(QStringLiteral("Password=") +
                                             test::ScrambledForm(QStringLiteral("Dialog-pw"), kKey))));

        StartEngine(port);
        Answer ping = Terminal(port, "Dialog-pw", "PING");
        QVERIFY2(ping.Identified, ping.Identification.c_str());
        QCOMPARE(QString::fromStdString(ping.Code), QStringLiteral("31"));
        QCOMPARE(QString::fromStdString(ping.Payload), QStringLiteral("PING REPLY"));
        Answer wrong = Terminal(port, "dialog-pw", "PING");
        QVERIFY(!wrong.Identified);
        Answer info = Terminal(port, "Dialog-pw", "GET SERVER INFO");
        QVERIFY(info.Identified);
        QVERIFY2(info.Code != "31", info.Payload.c_str());
        QVERIFY(test::ConnectTo(inactivePort) < 0);
        QTRY_COMPARE_WITH_TIMEOUT(
            QString::fromStdString(test::CommandOutput("sqlite3 '" + Bin().toStdString() +
                                                       "/TessalineStatus.sdf' 'select STATUS from ConnectionsStatus "
                                                       "where ConnectionID=2' 2>&1")),
            QStringLiteral("Connection disabled\n"), 30000);
    }

    // A hand-written list with an empty field: the editor shows the entries before it and saves
    // just those, and the engine grants just those ("30" with GET SERVER INFO, type 15 after the
    // gap, gets no answer), before and after the save.
    void permissionsAfterAnEmptyFieldAreNeitherShownNorGranted()
    {
        Prepare(true);
        const int port = FreePort();
        const QString path = Bin() + QStringLiteral("/Connections.ini");
        QVERIFY(test::WriteBytes(path, QStringLiteral("[Connection_1]\r\nDescription=Gap\r\nActive=1\r\nType=3\r\n"
                                                      "Port=%1\r\nTimeout=10\r\nTries=3\r\nPassword=%2\r\n"
                                                      "Permissions=14\b\b15\r\nPermissions_Details=\b\b\r\n")
                                           .arg(port)
                                           .arg(test::ScrambledForm(QStringLiteral("Gap-pw"), kKey))
                                           .toLatin1()));
        const auto serves = [&](const char* request) {
            Answer answer = Terminal(port, "Gap-pw", request);
            return answer.Identified ? answer.Code + answer.Payload : "not identified: " + answer.Identification;
        };
        StartEngine(port);
        QCOMPARE(QString::fromStdString(serves("PING")), QStringLiteral("31PING REPLY"));
        QCOMPARE(QString::fromStdString(serves("GET SERVER INFO")), QString());
        m_engine.Stop();
        {
            CDadosCarregados holder(Bin().toStdU16String());
            CConnectionsDialog dialog(holder);
            dialog.show();
            dialog.List()->selectRow(0);
            QStringList shown;
            WhenModal<CConnectionPropertiesDialog>([&](CConnectionPropertiesDialog* d) {
                const auto* page = FindAs<CConnectionPermissionsPage>(d, QStringLiteral("Permissions"));
                for (int row = 0; row < page->List()->model()->rowCount(); ++row)
                    shown << page->List()->model()->index(row, 0).data().toString();
                Click(d, QStringLiteral("Save"));
            });
            Click(&dialog, QStringLiteral("Modify"));
            QCOMPARE(shown, QStringList{Q(PermissionTypeNames[14])});
        }
        const QByteArray bytes = test::ReadBytes(path);
        const QString text = QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData() + 2),
                                                (bytes.size() - 2) / 2);
        QVERIFY2(text.contains(QStringLiteral("\r\nPermissions=14\r\nPermissions_Details=\r\n")), qPrintable(text));
        StartEngine(port);
        QCOMPARE(QString::fromStdString(serves("PING")), QStringLiteral("31PING REPLY"));
        QCOMPARE(QString::fromStdString(serves("GET SERVER INFO")), QString());
    }

    // Lines the engine reads in its own way: the editor shows the connection it serves and the
    // permission it grants (15, GET SERVER INFO, beside a plain 14), and the operator's removal
    // ends both.
    void editorShowsWhatTheEngineServes_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("deleteConnection");
        const QString head = QStringLiteral("[Connection_1]\r\nDescription=Odd\r\nActive=1\r\nType=3\r\nPort=%1\r\n"
                                            "Timeout=10\r\nTries=3\r\nPassword=%2\r\n");
        QTest::newRow("vertical tab before the value")
            << head + QStringLiteral("Permissions=\v15\b14\r\nPermissions_Details=\b\r\n") << false;
        QTest::newRow("form feed after the key")
            << head + QStringLiteral("Permissions\f=15\b14\r\nPermissions_Details=\b\r\n") << false;
        QTest::newRow("the section once more")
            << head + QStringLiteral("\r\n[Connection_1]\r\nPermissions=15\b14\r\nPermissions_Details=\b\r\n") << false;
        QTest::newRow("active without a description")
            << QStringLiteral("[Connection_1]\r\nActive=1\r\nType=3\r\nPort=%1\r\nTimeout=10\r\nTries=3\r\n"
                              "Password=%2\r\nPermissions=15\b14\r\nPermissions_Details=\b\r\n")
            << true;
    }

    void editorShowsWhatTheEngineServes()
    {
        QFETCH(QString, file);
        QFETCH(bool, deleteConnection);
        Prepare(true);
        const int port = FreePort();
        const int otherPort = FreePort();
        const QString path = Bin() + QStringLiteral("/Connections.ini");
        // A plain second connection, served all along.
        file += QStringLiteral("\r\n[Connection_2]\r\nDescription=Plain\r\nActive=1\r\nType=3\r\nPort=%3\r\n"
                               "Timeout=10\r\nTries=3\r\nPassword=%2\r\nPermissions=14\r\n");
        QVERIFY(test::WriteBytes(
            path,
            file.arg(port).arg(test::ScrambledForm(QStringLiteral("Odd-pw"), kKey)).arg(otherPort).toLatin1()));
        const auto granted = [&](const char* request) {
            Answer answer = Terminal(port, "Odd-pw", request);
            return answer.Identified && !answer.Code.empty();
        };
        StartEngine(otherPort);
        QVERIFY(m_engine.WaitAccepting(port));
        QVERIFY(granted("GET SERVER INFO"));
        QVERIFY(granted("PING"));
        m_engine.Stop();

        QStringList shown;
        int rows = -1;
        BoxAnswerer boxes;
        {
            CDadosCarregados holder(Bin().toStdU16String());
            CConnectionsDialog dialog(holder);
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            QTest::qWait(50); // a notice about sections left out would come now
            rows = dialog.List()->model()->rowCount();
            QCOMPARE(rows, 2);
            dialog.List()->selectRow(0);
            WhenModal<CConnectionPropertiesDialog>([&](CConnectionPropertiesDialog* d) {
                auto* page = FindAs<CConnectionPermissionsPage>(d, QStringLiteral("Permissions"));
                for (int row = 0; row < page->List()->model()->rowCount(); ++row)
                    shown << page->List()->model()->index(row, 0).data().toString();
                if (deleteConnection) {
                    Click(d, QStringLiteral("Cancel"));
                    return;
                }
                page->List()->selectRow(0);
                Click(page, QStringLiteral("Delete"));
                Click(d, QStringLiteral("Save"));
            });
            Click(&dialog, QStringLiteral("Modify"));
            QCOMPARE(shown, (QStringList{Q(PermissionTypeNames[15]), Q(PermissionTypeNames[14])}));
            if (deleteConnection)
                Click(&dialog, QStringLiteral("Delete"));
            QCOMPARE(dialog.List()->model()->rowCount(), deleteConnection ? 1 : 2);
        }
        QCOMPARE(boxes.Texts.join(QLatin1Char('|')), QStringLiteral("Do you want to delete this line?"));
        StartEngine(otherPort);
        if (deleteConnection) {
            QVERIFY(test::ConnectTo(port) < 0);
        } else {
            QVERIFY(m_engine.WaitAccepting(port));
            QVERIFY(!granted("GET SERVER INFO"));
            QVERIFY(granted("PING"));
        }
    }

    // The engine's first-run file with hand-written additions: a Modify fills in the absent
    // keys, keeps the rest, and the engine starts only the listed connection.
    void firstRunFileSurvivesModify()
    {
        Prepare(false);
        const int port = FreePort();
        const int keptPort = FreePort();
        DefaultConfigurationResult made = EnsureDefaultConfiguration(Bin().toStdU16String(), port);
        QVERIFY(made.WroteConnections);
        QFile::remove(Bin() + QStringLiteral("/Products.ini"));
        const QString path = Bin() + QStringLiteral("/Connections.ini");
        QByteArray firstRun = test::ReadBytes(path);
        QVERIFY(!firstRun.startsWith("\xFF\xFE"));
        const QByteArray added = QStringLiteral("Flux=1\r\nSpecial=keep me\r\n\r\n[Other]\r\nName=x\r\n\r\n"
                                                "[Connection_3]\r\nDescription=Gap\r\nActive=1\r\nType=3\r\nPort=%1\r\n"
                                                "Permissions=0\r\n")
                                     .arg(keptPort)
                                     .toLatin1();
        QVERIFY(test::WriteBytes(path, firstRun + added));
        {
            CDadosCarregados holder(Bin().toStdU16String());
            CConnectionsDialog dialog(holder);
            QStringList notices;
            AnswerBox(QMessageBox::Ok, &notices);
            dialog.show();
            QTRY_COMPARE_WITH_TIMEOUT(notices.size(), 1, 30000);
            QVERIFY(notices[0].endsWith(QStringLiteral("[Other]\r\n[Connection_3]")));
            dialog.List()->selectRow(0);
            WhenModal<CConnectionPropertiesDialog>([&](CConnectionPropertiesDialog* d) {
                QCOMPARE(FindAs<QLineEdit>(d, QStringLiteral("Password"))->text(), Q(made.Password));
                Click(d, QStringLiteral("Save"));
            });
            Click(&dialog, QStringLiteral("Modify"));
        }
        const QByteArray bytes = test::ReadBytes(path);
        QVERIFY(bytes.startsWith("\xFF\xFE"));
        const QString text = QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData() + 2),
                                                (bytes.size() - 2) / 2);
        for (const char* line : {"CompressionLevel=4\r\n", "BaudRate=9\r\n", "DataBits=2\r\n", "StopBits=1\r\n",
                                 "MinimumTLSVersion=\r\n", "Timeout=10\r\nTries=3\r\n",
                                 "Permissions=1\b7\b14\b15\r\nPermissions_Details=\b\b\b\r\n"
                                 "Flux=1\r\nSpecial=keep me\r\n\r\n[Other]\r\nName=x\r\n\r\n[Connection_3]\r\n"})
            QVERIFY2(text.contains(QString::fromLatin1(line)), line);

        StartEngine(port);
        Answer ping = Terminal(port, ToUtf8(made.Password), "PING");
        QVERIFY2(ping.Identified, ping.Identification.c_str());
        QCOMPARE(QString::fromStdString(ping.Payload), QStringLiteral("PING REPLY"));
        QVERIFY(test::ConnectTo(keptPort) < 0);
    }
};

QTEST_MAIN(ConnectionsEngineTest)
#include "test_interface_connections_engine.moc"
