// The connections editor: Connections.ini as the dialogs write it (bytes built here from the
// file's key table), what a load keeps, the refusals of Save, the list pages, and the file's
// replacement (atomic, modes, failures).
#include "ConnectionsTestSupport.h"
#include "InterfaceTestSupport.h"
#include "WidgetFinder.h"
#include "common/Scrambler.h"
#include "common/TextHelpers.h"
#include "interface/ConnectionApplicationPage.h"
#include "interface/ConnectionPermissionPage.h"
#include "interface/ConnectionPropertiesDialog.h"
#include "interface/TlsConfigDialog.h"
#include "interface/ConnectionWidgets.h"
#include "interface/AdvancedConfigDialog.h"
#include "interface/ConnectionsDialog.h"
#include "interface/ProductsDialog.h"
#include "interface/SharedState.h"
#include "interface/core/ConfigurationLists.h"
#include "interface/core/ConnectionsFile.h"

#include <QAbstractItemModel>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <atomic>
#include <random>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace tess;
using namespace tess::ui;
using tess::test::AnswerBox;
using tess::test::FindAs;
using tess::test::FindByName;
using tess::test::WhenModal;

namespace
{

const QString kKey = QStringLiteral("Zy9xW8vU7tS6rQ5pO4nM3lK2jI1hG0fEdCbAzY9xW8vU7tS6rQ5pO4nM3lK2jI1hG0fEdCbA12345678");
const QByteArray kBom("\xFF\xFE", 2);
const QString kBs(QChar(0x08));

template <typename T>
T* In(QWidget* root, const QString& name)
{
    T* found = FindAs<T>(root, name);
    if (found == nullptr)
        qFatal("no control %s", qPrintable(name));
    return found;
}

void Click(QWidget* root, const QString& name) { In<QPushButton>(root, name)->click(); }

QString CellText(QTableView* view, int row, int column)
{
    return view->model()->index(row, column).data().toString();
}

// The properties dialog: fills the Properties page's boxes that `set` names.
void SetText(QWidget* root, const QString& name, const QString& text) { In<QLineEdit>(root, name)->setText(text); }

void AddPermission(QWidget* properties, int type, const QString& detail)
{
    WhenModal<CConnectionPermissionPropertiesDialog>([type, detail](CConnectionPermissionPropertiesDialog* d) {
        In<QComboBox>(d, QStringLiteral("Permission"))->setCurrentIndex(type);
        SetText(d, QStringLiteral("Browse Detail"), detail);
        SetText(d, QStringLiteral("Plain Detail"), detail);
        Click(d, QStringLiteral("Save"));
    });
    Click(FindByName(properties, QStringLiteral("Permissions")), QStringLiteral("New"));
}

void AddApplication(QWidget* properties, int list, const QString& application, const QString& parameters,
                    const QString& timeout, bool parallel, bool ignore, bool answerYes = false)
{
    WhenModal<CApplicationProperties>([=](CApplicationProperties* d) {
        SetText(d, QStringLiteral("Application"), application);
        SetText(d, QStringLiteral("Parameters"), parameters);
        SetText(d, QStringLiteral("Timeout"), timeout);
        In<QCheckBox>(d, QStringLiteral("Parallel"))->setChecked(parallel);
        In<QCheckBox>(d, QStringLiteral("Ignore Exit Code"))->setChecked(ignore);
        if (answerYes)
            AnswerBox(QMessageBox::Yes);
        Click(d, QStringLiteral("Save"));
    });
    Click(FindByName(properties, QStringLiteral("Application%1").arg(list)), QStringLiteral("New"));
}

ConnectionForm ValidForm()
{
    ConnectionForm f;
    f.Description = u"Valid";
    f.TypeIndex = 1;
    f.Port = u"9000";
    f.TimeoutTypeIndex = 0;
    f.Timeout = u"10";
    f.Tries = u"3";
    f.Timewait = u"0";
    return f;
}

} // namespace

class ConnectionsTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_root;
    int m_case = 0;

    QString Folder() const { return m_root.path() + QStringLiteral("/p%1").arg(m_case); }
    QString IniPath() const { return Folder() + QStringLiteral("/Connections.ini"); }

  private slots:
    void init()
    {
        ++m_case;
        QVERIFY(QDir().mkpath(Folder()));
        QVERIFY(test::WriteBytes(Folder() + QStringLiteral("/Configurations.ini"),
                                 QStringLiteral("[Security]\r\nConnectionKey=%1\r\n").arg(kKey).toLatin1()));
    }

    void refusalsInSaveOrder_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("timeoutType");
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("message");
        const QString number = QStringLiteral("must hold a whole number from 0 to 2147483647!");
        const QString unstorable = QStringLiteral("holds a character that cannot be stored");
        QTest::newRow("blank description") << "Description" << "   " << 1 << 0 << "Description"
                                           << "You must enter a description for the connection!";
        QTest::newRow("backspace in description") << "Description" << "a\bb" << 1 << 0 << "Description" << unstorable;
        QTest::newRow("line break in description") << "Description" << "a\nb" << 1 << 0 << "Description" << unstorable;
        QTest::newRow("empty TCP port") << "Port" << "" << 1 << 0 << "Port" << number;
        QTest::newRow("TCP port 0") << "Port" << "0" << 1 << 0 << "Port" << "TCP port from 1 to 65535";
        QTest::newRow("TCP port 65536") << "Port" << "65536" << 1 << 0 << "Port" << "TCP port from 1 to 65535";
        QTest::newRow("COM port 0") << "Port" << "0" << 0 << 0 << "Port" << "COM port number from 1 on";
        QTest::newRow("port beyond 32 bits") << "Port" << "4294967297" << 0 << 0 << "Port" << number;
        QTest::newRow("non-numeric timeout") << "Timeout" << "1x" << 1 << 0 << "Timeout" << number;
        QTest::newRow("timeout 0") << "Timeout" << "0" << 1 << 0 << "Timeout" << "The timeout can not be 0!";
        QTest::newRow("empty tries") << "Tries" << "" << 1 << 0 << "Tries" << number;
        QTest::newRow("tries 0") << "Tries" << "0" << 1 << 0 << "Tries" << "The Tries can not be 0!";
        QTest::newRow("timewait beyond 32 bits") << "Timewait" << "2147483648" << 1 << 0 << "Timewait" << number;
        QTest::newRow("empty timewait, client defined") << "Timewait" << "" << 1 << 1 << "Timewait" << number;
        // Accepted: client-defined time-outs are not looked at, Bluetooth keeps an empty port.
        QTest::newRow("client defined with zeros") << "Timeout" << "0" << 1 << 1 << "" << "";
        QTest::newRow("bluetooth without port") << "Port" << "" << 2 << 0 << "" << "";
        QTest::newRow("largest TCP port") << "Port" << "65535" << 1 << 0 << "" << "";
    }
    void refusalsInSaveOrder()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(int, type);
        QFETCH(int, timeoutType);
        QFETCH(QString, box);
        QFETCH(QString, message);
        ConnectionForm form = ValidForm();
        form.TypeIndex = type;
        form.TimeoutTypeIndex = timeoutType;
        std::u16string* target = field == "Description" ? &form.Description
                                 : field == "Port"      ? &form.Port
                                 : field == "Timeout"   ? &form.Timeout
                                 : field == "Tries"     ? &form.Tries
                                                        : &form.Timewait;
        *target = value.toStdU16String();
        if (field == "Timeout" && timeoutType == 1)
            form.Tries = u"0";
        // Later faults never hide an earlier one.
        if (field == "Description")
            form.Port = u"0";
        auto refusal = CheckConnectionForm(form);
        if (box.isEmpty()) {
            QVERIFY2(!refusal, refusal ? qPrintable(Q(refusal->Message)) : "");
            return;
        }
        QVERIFY(refusal.has_value());
        QCOMPARE(Q(refusal->Box), box);
        QVERIFY2(Q(refusal->Message).contains(message), qPrintable(Q(refusal->Message)));
    }

    void commandLinesSplitAndJoin_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("application");
        QTest::addColumn<QString>("parameters");
        QTest::addColumn<QString>("defaults");
        QTest::addColumn<QString>("joined");
        QTest::newRow("marker P1") << "app.exe -x P1 [TERMINAL]" << "app.exe" << "-x" << "P1 [TERMINAL]"
                                   << "app.exe -x P1 [TERMINAL]";
        QTest::newRow("P1 at the end is a parameter") << "app.exe P1" << "app.exe" << "P1" << "" << "app.exe P1";
        QTest::newRow("P2 looked for before [USER]") << "app.exe -a [USER] -b P2 [TERMINAL]" << "app.exe"
                                                     << "-a [USER] -b" << "P2 [TERMINAL]"
                                                     << "app.exe -a [USER] -b P2 [TERMINAL]";
        QTest::newRow("quoted program") << "\"C:\\Program Files\\App\\run.exe\" P1 [TERMINAL] [PRODUCT] [VERSION] [USER]"
                                        << "C:\\Program Files\\App\\run.exe" << ""
                                        << "P1 [TERMINAL] [PRODUCT] [VERSION] [USER]"
                                        << "\"C:\\Program Files\\App\\run.exe\" P1 [TERMINAL] [PRODUCT] [VERSION] [USER]";
        QTest::newRow("unclosed quote") << "\"C:\\a b.exe -x" << "\"C:\\a b.exe -x" << "" << ""
                                        << "\"\"C:\\a b.exe -x\"";
        QTest::newRow("new entry") << " P1 [TERMINAL] [PRODUCT] [VERSION] [USER]" << "" << ""
                                   << "P1 [TERMINAL] [PRODUCT] [VERSION] [USER]"
                                   << " P1 [TERMINAL] [PRODUCT] [VERSION] [USER]";
        QTest::newRow("no blank") << "tool.exe" << "tool.exe" << "" << "" << "tool.exe";
    }
    void commandLinesSplitAndJoin()
    {
        QFETCH(QString, line);
        QFETCH(QString, application);
        QFETCH(QString, parameters);
        QFETCH(QString, defaults);
        QFETCH(QString, joined);
        const CommandLineParts parts = SplitCommandLine(line.toStdU16String());
        QCOMPARE(Q(parts.Application), application);
        QCOMPARE(Q(parts.Parameters), parameters);
        QCOMPARE(Q(parts.DefaultParameters), defaults);
        QCOMPARE(Q(JoinCommandLine(parts)), joined);
    }

    // Loading stops at the first empty field; before it, a type the engine does not read shows
    // as stored and goes back unchanged.
    void listsStopAtTheFirstEmptyField()
    {
        const std::u16string types = u"0\x08x\x08" u"19\x08" u"04\x08\x08" u"2";
        const std::u16string details = u"\x08\x08\x08" u"C:\\Data\\*\x08\x08" u"Sales";
        auto rows = LoadPermissionList(types, details);
        QCOMPARE(rows.size(), size_t(4));
        QCOMPARE(Q(rows[0].DisplayName()), QStringLiteral("All"));
        QCOMPARE(Q(rows[1].DisplayName()), QStringLiteral("Not a permission type: [x]"));
        QCOMPARE(Q(rows[2].DisplayName()), QStringLiteral("Not a permission type: [19]"));
        QCOMPARE(Q(rows[3].DisplayName()), QStringLiteral("Receive Files (Send File To PC)"));
        QCOMPARE(Q(rows[3].Detail), QStringLiteral("C:\\Data\\*"));
        QVERIFY(CollectPermissionList(rows) ==
                std::make_pair(std::u16string(u"0\x08x\x08" u"19\x08" u"04"),
                               std::u16string(u"\x08\x08\x08" u"C:\\Data\\*")));
        QCOMPARE(LoadPermissionList(u"\x08" u"0", u"").size(), size_t(0));

        // The table of cases: the command-line text decides how many entries there are.
        const struct
        {
            ApplicationListTexts texts;
            QStringList commands;
        } cases[] = {
            {{u"a.exe\x08\x08" u"c.exe", u"300\x08\x08" u"5", u"1\x08\x08" u"0", u"0\x08" u"1"}, {"a.exe"}},
            {{u"\x08" u"b.exe", u"1\x08" u"2", u"", u""}, {}},
            {{u"a.exe\x08" u"b.exe\x08", u"", u"", u""}, {"a.exe", "b.exe"}},
            {{u"", u"300", u"1", u"1"}, {}},
        };
        for (const auto& c : cases) {
            QStringList commands;
            for (const auto& entry : LoadApplicationList(c.texts))
                commands << Q(entry.CommandLine);
            QCOMPARE(commands, c.commands);
        }
        CApplicationListPage stopped(1);
        stopped.Load(cases[0].texts);
        QCOMPARE(stopped.List()->model()->rowCount(), 1);
        QCOMPARE(CellText(stopped.List(), 0, 0), QStringLiteral("a.exe"));
        QCOMPARE(CellText(stopped.List(), 0, 1), QStringLiteral("300"));
        QCOMPARE(CellText(stopped.List(), 0, 2), QStringLiteral("Yes"));
        CConnectionPermissionsPage permissions;
        permissions.Load(types, details);
        QCOMPARE(permissions.List()->model()->rowCount(), 4);

        // The page: an unchanged list goes back as loaded, even with missing companion fields.
        const ApplicationListTexts apps{u"a.exe\x08" u"b.exe\x08" u"c.exe", u"300\x08\x08" u"5",
                                        u"1\x08\x08" u"0", u"0\x08" u"1"};
        CApplicationListPage page(1);
        page.Load(apps);
        QCOMPARE(page.List()->model()->rowCount(), 3);
        QCOMPARE(CellText(page.List(), 1, 1), QString());
        QCOMPARE(CellText(page.List(), 2, 3), QStringLiteral("No"));
        const ApplicationListTexts back = page.Collect();
        QVERIFY(back.Application == apps.Application && back.Timeout == apps.Timeout &&
                back.Parallel == apps.Parallel && back.IgnoreExitCode == apps.IgnoreExitCode);

        // Moves exchange whole rows; the ends do nothing.
        page.List()->selectRow(0);
        page.OnMoveUp();
        QCOMPARE(CellText(page.List(), 0, 0), QStringLiteral("a.exe"));
        page.OnMoveDown();
        QCOMPARE(CellText(page.List(), 1, 0), QStringLiteral("a.exe"));
        QCOMPARE(SelectedRow(page.List()), 1);
        QCOMPARE(In<QLabel>(&page, QStringLiteral("Selected Application"))->text(), QStringLiteral("a.exe"));
        page.OnMoveDown();
        page.OnMoveDown();
        QCOMPARE(CellText(page.List(), 2, 0), QStringLiteral("a.exe"));
        QCOMPARE(CellText(page.List(), 2, 2), QStringLiteral("Yes"));
        const ApplicationListTexts moved = page.Collect();
        QCOMPARE(Q(moved.Application), QStringLiteral("b.exe\bc.exe\ba.exe"));
        QCOMPARE(Q(moved.Timeout), QStringLiteral("\b5\b300"));
        QCOMPARE(Q(moved.Parallel), QStringLiteral("\b0\b1"));
        QCOMPARE(Q(moved.IgnoreExitCode), QStringLiteral("1\b\b0"));
    }

    // A double click anywhere in a list, below the last row too, opens the row that holds the
    // selection: the connections list, an application list and the permission list.
    void doubleClickBelowTheLastRowOpensTheSelection()
    {
        const auto doubleClickBelow = [](QTableView* view) {
            view->selectRow(1);
            const QPoint below(view->viewport()->width() / 2, view->viewport()->height() - 4);
            QVERIFY(!view->indexAt(below).isValid());
            QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, below);
        };
        QVERIFY(test::WriteBytes(IniPath(), "[Connection_1]\r\nActive=1\r\nType=3\r\nPort=9001\r\nDescription=First\r\n"
                                            "[Connection_2]\r\nActive=1\r\nType=3\r\nPort=9002\r\nDescription=Second\r\n"));
        CDadosCarregados holder(Folder().toStdU16String());
        CConnectionsDialog dialog(holder);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // After loading (a model reset): ID hidden, the seven others take the list's width.
        QVERIFY(dialog.List()->isColumnHidden(0));
        int together = 0;
        for (int column = 1; column < 8; ++column) {
            QVERIFY(!dialog.List()->isColumnHidden(column));
            together += dialog.List()->columnWidth(column);
        }
        const int client = dialog.List()->viewport()->width();
        QVERIFY2(together <= client && together > client - 10, qPrintable(QStringLiteral("%1 of %2").arg(together).arg(client)));
        QString opened;
        WhenModal<CConnectionPropertiesDialog>([&](CConnectionPropertiesDialog* d) {
            opened = In<QLineEdit>(d, QStringLiteral("Description"))->text();
            Click(d, QStringLiteral("Cancel"));
        });
        doubleClickBelow(dialog.List());
        QTRY_COMPARE_WITH_TIMEOUT(opened, QStringLiteral("Second"), 30000);
        dialog.done(0);

        CApplicationListPage applications(1);
        applications.resize(500, 400);
        applications.Load({u"a.exe\x08" u"b.exe", u"1\x08" u"2", u"0\x08" u"0", u"0\x08" u"0"});
        applications.show();
        QVERIFY(QTest::qWaitForWindowExposed(&applications));
        opened.clear();
        WhenModal<CApplicationProperties>([&](CApplicationProperties* d) {
            opened = Q(d->CommandLine);
            Click(d, QStringLiteral("Cancel"));
        });
        doubleClickBelow(applications.List());
        QTRY_COMPARE_WITH_TIMEOUT(opened, QStringLiteral("b.exe"), 30000);

        CConnectionPermissionsPage permissions;
        permissions.resize(500, 400);
        permissions.Load(u"0\x08" u"4", u"\x08" u"C:\\Data\\*");
        permissions.show();
        QVERIFY(QTest::qWaitForWindowExposed(&permissions));
        int type = -1;
        WhenModal<CConnectionPermissionPropertiesDialog>([&](CConnectionPermissionPropertiesDialog* d) {
            type = d->PermissionIndex;
            Click(d, QStringLiteral("Cancel"));
        });
        doubleClickBelow(permissions.List());
        QTRY_COMPARE_WITH_TIMEOUT(type, 4, 30000);
    }

    // Values the form does not show pass through a Modify; a server certificate password that
    // does not descramble keeps its stored text.
    void tlsValuesPassThrough()
    {
        ConnectionRecord record = NewConnectionRecord();
        auto& v = record.Values;
        v[CkEncrypted] = u"2";
        v[CkServerCertificateFile] = u"C:\\tls\\server.pem";
        v[CkServerCertificatePassword] = u"123";
        v[CkRequireClientCertificate] = u"1";
        v[CkClientCertificateCAListFile] = u"C:\\tls\\ca.pem";
        v[CkMinimumTLSVersion] = u"1.1";
        const std::u16string key = kKey.toStdU16String();
        ConnectionForm form = FormFromRecord(record, key);
        QVERIFY(form.ServerCertificatePasswordUnreadable);
        QCOMPARE(form.EncryptionIndex, 2);
        const ConnectionRecord before = record;
        RecordFromForm(form, record, key);
        QVERIFY(record.Values == before.Values);

        v[CkServerCertificatePassword] = Scramble(u"phrase", key);
        form = FormFromRecord(record, key);
        QCOMPARE(Q(form.ServerCertificatePassword), QStringLiteral("phrase"));
        // The engine runs any encryption value but 0 and 2 as the payload cipher.
        v[CkEncrypted] = u"7";
        QCOMPARE(FormFromRecord(record, key).EncryptionIndex, 1);
    }

    // New with its defaults, then a connection with every field, lists and passwords: the file
    // holds exactly the bytes of the key table.
    void dialogWritesTheKeyTable()
    {
        CDadosCarregados holder(Folder().toStdU16String());
        CConnectionsDialog dialog(holder);
        dialog.show();
        QStringList boxes;
        QString httpHint;

        WhenModal<CConnectionPropertiesDialog>([&](CConnectionPropertiesDialog* d) {
            // A new connection: TCP/IP, client defined, serial hidden, TLS button hidden.
            QCOMPARE(In<QComboBox>(d, QStringLiteral("Type"))->currentText(), QStringLiteral("TCP/IP"));
            QVERIFY(!In<QLineEdit>(d, QStringLiteral("Timeout"))->isEnabled());
            QVERIFY(!In<QLineEdit>(d, QStringLiteral("Tries"))->isEnabled());
            QVERIFY(In<QComboBox>(d, QStringLiteral("Baudrate"))->isHidden());
            QVERIFY(!In<QCheckBox>(d, QStringLiteral("TCP No Delay"))->isHidden());
            QVERIFY(In<QPushButton>(d, QStringLiteral("Configure TLS"))->isHidden());
            QCOMPARE(In<QLineEdit>(d, QStringLiteral("Port"))->text(), QStringLiteral("9000"));
            SetText(d, QStringLiteral("Description"), QStringLiteral("  Plain  "));
            AnswerBox(QMessageBox::Yes, &boxes); // no password
            AnswerBox(QMessageBox::Yes, &boxes); // no permission
            Click(d, QStringLiteral("Save"));
        });
        Click(&dialog, QStringLiteral("New"));
        QCOMPARE(boxes.size(), 2);
        QVERIFY(boxes[0].startsWith(QStringLiteral("Save connection without password?")));
        QVERIFY(boxes[1].startsWith(QStringLiteral("Save connection without any permission?")));
        const QString first = test::SectionText(1, test::NewValues(QStringLiteral("Plain"), 9000, QString()));
        QCOMPARE(test::ReadBytes(IniPath()), kBom + test::Utf16Le(first));

        const QString password = QString::fromUtf8("p\xC3\xA4ss\xE2\x82\xAC\xF0\x9F\x94\x91");
        WhenModal<CConnectionPropertiesDialog>([&](CConnectionPropertiesDialog* d) {
            SetText(d, QStringLiteral("Description"), QStringLiteral("Every Field"));
            In<QCheckBox>(d, QStringLiteral("Active"))->setChecked(false);
            In<QCheckBox>(d, QStringLiteral("TCP No Delay"))->setChecked(true);
            In<QComboBox>(d, QStringLiteral("Type"))->setCurrentIndex(0);
            QVERIFY(!In<QComboBox>(d, QStringLiteral("Baudrate"))->isHidden());
            QVERIFY(In<QCheckBox>(d, QStringLiteral("TCP No Delay"))->isHidden());
            SetText(d, QStringLiteral("Port"), QStringLiteral("03"));
            In<QComboBox>(d, QStringLiteral("Baudrate"))->setCurrentIndex(2);
            In<QComboBox>(d, QStringLiteral("Parity"))->setCurrentIndex(2);
            In<QComboBox>(d, QStringLiteral("Data Bits"))->setCurrentIndex(0);
            In<QComboBox>(d, QStringLiteral("Stop Bits"))->setCurrentIndex(1);
            In<QComboBox>(d, QStringLiteral("Compression Level"))->setCurrentIndex(9);
            In<QComboBox>(d, QStringLiteral("Timeout Type"))->setCurrentIndex(0);
            QVERIFY(In<QLineEdit>(d, QStringLiteral("Timeout"))->isEnabled());
            // The defaults menu: GPRS, then Default puts Timewait back to 0.
            QMenu* menu = d->DefaultsMenu();
            menu->actions()[2]->trigger();
            QCOMPARE(In<QLineEdit>(d, QStringLiteral("Timewait"))->text(), QStringLiteral("30"));
            menu->actions()[0]->trigger();
            QCOMPARE(In<QLineEdit>(d, QStringLiteral("Timewait"))->text(), QStringLiteral("0"));
            SetText(d, QStringLiteral("Timeout"), QStringLiteral("25"));
            SetText(d, QStringLiteral("Tries"), QStringLiteral("4"));
            SetText(d, QStringLiteral("Timewait"), QStringLiteral("7"));
            SetText(d, QStringLiteral("Password"), password);
            // TLS is only for TCP/IP.
            In<QComboBox>(d, QStringLiteral("Encryption"))->setCurrentIndex(2);
            QCOMPARE(In<QComboBox>(d, QStringLiteral("Encryption"))->currentIndex(), 1);

            AddApplication(d, 1, QStringLiteral("C:\\Program Files\\App\\run.exe"), QStringLiteral("-x"),
                           QStringLiteral("60"), true, false);
            AddApplication(d, 1, QStringLiteral("tool.exe"), QString(), QStringLiteral("300"), false, true);
            QWidget* page1 = FindByName(d, QStringLiteral("Application1"));
            In<QTableView>(page1, QStringLiteral("Applications"))->selectRow(1);
            Click(page1, QStringLiteral("Move Up"));
            AddApplication(d, 2, QStringLiteral("end.exe"), QString(), QStringLiteral("0"), false, false, true);

            AddPermission(d, 0, QStringLiteral("ignored"));
            AddPermission(d, 2, QStringLiteral("Sales"));
            // A folder type without its folder is refused, naming the detail.
            WhenModal<CConnectionPermissionPropertiesDialog>([&](CConnectionPermissionPropertiesDialog* p) {
                AnswerBox(QMessageBox::Ok, &boxes);
                Click(p, QStringLiteral("Save"));
                In<QComboBox>(p, QStringLiteral("Permission"))->setCurrentIndex(16);
                httpHint = In<QLabel>(p, QStringLiteral("Hint"))->text();
                In<QComboBox>(p, QStringLiteral("Permission"))->setCurrentIndex(4);
                QVERIFY(In<QLineEdit>(p, QStringLiteral("Plain Detail"))->isHidden());
                QVERIFY(!In<QLineEdit>(p, QStringLiteral("Browse Detail"))->isHidden());
                QCOMPARE(In<QLabel>(p, QStringLiteral("Details"))->text(), QStringLiteral("Authorized folder"));
                AnswerBox(QMessageBox::Ok, &boxes);
                Click(p, QStringLiteral("Save"));
                SetText(p, QStringLiteral("Browse Detail"), QStringLiteral("C:\\Data\\*"));
                Click(p, QStringLiteral("Save"));
            });
            Click(FindByName(d, QStringLiteral("Permissions")), QStringLiteral("New"));
            AddPermission(d, 6, QStringLiteral("C:\\bin\\x.exe"));
            Click(d, QStringLiteral("Save"));
        });
        Click(&dialog, QStringLiteral("New"));
        QCOMPARE(boxes.mid(2), (QStringList{QStringLiteral("Please select a permission!"),
                                            QStringLiteral("Please enter Authorized folder.")}));
        // An HTTP prefix says how a grant is bounded to a server.
        QVERIFY2(httpHint.contains(QStringLiteral("End a server with / to bound it")), qPrintable(httpHint));

        const QStringList every{
            "Every Field", "0", "1", "3", "0", "25", "4", "7", "1", "1", "9", "", "", "0", "", "1.2", "3", "2", "1", "2",
            test::ScrambledForm(password, kKey),
            "tool.exe P1 [TERMINAL] [PRODUCT] [VERSION] [USER]\b\"C:\\Program Files\\App\\run.exe\" -x P1 [TERMINAL] [PRODUCT] [VERSION] [USER]", "300\b60",
            "0\b1", "1\b0", "end.exe P2 [TERMINAL] [PRODUCT] [VERSION] [USER]", "0", "0", "0", "0\b2\b4\b6",
            "\bSales\bC:\\Data\\*\bC:\\bin\\x.exe"};
        const QByteArray expected =
            kBom + test::Utf16Le(first + QStringLiteral("\r\n") + test::SectionText(2, every));
        QCOMPARE(test::ReadBytes(IniPath()), expected);
        QCOMPARE(CellText(dialog.List(), 1, 1), QStringLiteral("No"));
        QCOMPARE(CellText(dialog.List(), 1, 3), QStringLiteral("Local COM Port"));
        QCOMPARE(CellText(dialog.List(), 0, 5), QStringLiteral("Auto"));

        // A new file: 0640 and the program folder's group.
        struct stat file{}, folder{};
        QCOMPARE(::stat(IniPath().toUtf8().constData(), &file), 0);
        QCOMPARE(::stat(Folder().toUtf8().constData(), &folder), 0);
        QCOMPARE(file.st_mode & 07777, mode_t(0640));
        QCOMPARE(file.st_gid, folder.st_gid);

        // Modify without an edit writes the same bytes; Cancel changes nothing.
        dialog.List()->selectRow(1);
        WhenModal<CConnectionPropertiesDialog>([&](CConnectionPropertiesDialog* d) {
            QCOMPARE(In<QLineEdit>(d, QStringLiteral("Password"))->text(), password);
            QCOMPARE(In<QComboBox>(d, QStringLiteral("Baudrate"))->currentText(), QStringLiteral("4800"));
            Click(d, QStringLiteral("Save"));
        });
        Click(&dialog, QStringLiteral("Modify"));
        QCOMPARE(test::ReadBytes(IniPath()), expected);
        WhenModal<CConnectionPropertiesDialog>([&](CConnectionPropertiesDialog* d) {
            SetText(d, QStringLiteral("Description"), QStringLiteral("Changed"));
            Click(d, QStringLiteral("Cancel"));
        });
        Click(&dialog, QStringLiteral("Modify"));
        QCOMPARE(test::ReadBytes(IniPath()), expected);

        // A replaced file keeps a narrower mode; a wider one is narrowed to 0640.
        QCOMPARE(::chmod(IniPath().toUtf8().constData(), 0600), 0);
        dialog.List()->selectRow(0);
        WhenModal<CConnectionPropertiesDialog>([&](CConnectionPropertiesDialog* d) {
            AnswerBox(QMessageBox::Yes);
            AnswerBox(QMessageBox::Yes);
            Click(d, QStringLiteral("Save"));
        });
        Click(&dialog, QStringLiteral("Modify"));
        QCOMPARE(::stat(IniPath().toUtf8().constData(), &file), 0);
        QCOMPARE(file.st_mode & 07777, mode_t(0600));
        QCOMPARE(::chmod(IniPath().toUtf8().constData(), 0666), 0);

        // Delete asks; No keeps the row; deleting the last leaves only the mark.
        AnswerBox(QMessageBox::No);
        Click(&dialog, QStringLiteral("Delete"));
        QCOMPARE(dialog.List()->model()->rowCount(), 2);
        AnswerBox(QMessageBox::Yes);
        Click(&dialog, QStringLiteral("Delete"));
        QCOMPARE(test::ReadBytes(IniPath()), kBom + test::Utf16Le(test::SectionText(1, every)));
        QCOMPARE(::stat(IniPath().toUtf8().constData(), &file), 0);
        QCOMPARE(file.st_mode & 07777, mode_t(0640));
        dialog.List()->selectRow(0);
        AnswerBox(QMessageBox::Yes);
        Click(&dialog, QStringLiteral("Delete"));
        QCOMPARE(test::ReadBytes(IniPath()), kBom);
        QCOMPARE(QDir(Folder()).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral("tmp")), QStringList());
    }

    // Unknown keys, another section, a section without Active (where the engine's list ends) and
    // a gap: kept, named at opening, never started.
    void keepsWhatItDoesNotShow()
    {
        const QString hand = QStringLiteral(
            "[Connection_1]\r\nDescription=Hand\r\nActive=2\r\nType=0\r\nPort=09001\r\nFlux=1\r\nSpecial=a b\r\n"
            "TimeoutType=01\r\nTimeout=99\r\nPassword=%1\r\nPermissions=14\r\nPermissions_Details=\r\n\r\n"
            "[Other]\r\nName=x\r\n\r\n"
            "[Connection_2]\r\nDescription=Ends\r\nPort=1\r\n\r\n"
            "[Connection_4]\r\nDescription=Far\r\nActive=1\r\n")
                                 .arg(test::ScrambledForm(QStringLiteral("pw"), kKey));
        QVERIFY(test::WriteBytes(IniPath(), kBom + test::Utf16Le(hand)));
        CDadosCarregados holder(Folder().toStdU16String());
        CConnectionsDialog dialog(holder);
        QStringList notices;
        AnswerBox(QMessageBox::Ok, &notices);
        dialog.show();
        QTRY_COMPARE_WITH_TIMEOUT(notices.size(), 1, 30000);
        QVERIFY(notices[0].endsWith(QStringLiteral("\r\n[Other]\r\n[Connection_3]\r\n[Connection_4]")));
        QCOMPARE(dialog.List()->model()->rowCount(), 1);
        QCOMPARE(CellText(dialog.List(), 0, 1), QStringLiteral("No"));
        QCOMPARE(CellText(dialog.List(), 0, 3), QStringLiteral("TCP/IP"));
        QCOMPARE(CellText(dialog.List(), 0, 5), QStringLiteral("Auto"));

        dialog.List()->selectRow(0);
        WhenModal<CConnectionPropertiesDialog>([&](CConnectionPropertiesDialog* d) {
            QCOMPARE(In<QLineEdit>(d, QStringLiteral("Port"))->text(), QStringLiteral("9001"));
            Click(d, QStringLiteral("Save"));
        });
        Click(&dialog, QStringLiteral("Modify"));
        const QStringList values{"Hand", "0", "3", "9001", "1", "10", "3", "0", "0", "0", "4", "", "", "0", "", "",
                                 "9", "0", "2", "1", test::ScrambledForm(QStringLiteral("pw"), kKey), "", "", "", "",
                                 "", "", "", "", "14", ""};
        const QString kept = QStringLiteral("\r\n[Other]\r\nName=x\r\n\r\n[Connection_3]\r\nDescription=Ends\r\nPort=1\r\n"
                                            "\r\n[Connection_4]\r\nDescription=Far\r\nActive=1\r\n");
        const QString one = test::SectionText(1, values) + QStringLiteral("Flux=1\r\nSpecial=a b\r\n");
        QCOMPARE(test::ReadBytes(IniPath()), kBom + test::Utf16Le(one + kept));

        // The list grows into the kept numbers: they move up, in order, above n + 1.
        WhenModal<CConnectionPropertiesDialog>([&](CConnectionPropertiesDialog* d) {
            SetText(d, QStringLiteral("Description"), QStringLiteral("Two"));
            SetText(d, QStringLiteral("Password"), QStringLiteral("pw2"));
            AnswerBox(QMessageBox::Yes);
            Click(d, QStringLiteral("Save"));
        });
        Click(&dialog, QStringLiteral("New"));
        const QString two = test::SectionText(
            2, test::NewValues(QStringLiteral("Two"), 9000, test::ScrambledForm(QStringLiteral("pw2"), kKey)));
        QCOMPARE(test::ReadBytes(IniPath()),
                 kBom + test::Utf16Le(one + QStringLiteral("\r\n") + two +
                                      QStringLiteral("\r\n[Other]\r\nName=x\r\n\r\n[Connection_4]\r\nDescription=Ends\r\n"
                                                     "Port=1\r\n\r\n[Connection_5]\r\nDescription=Far\r\nActive=1\r\n")));
    }

    // Each editor on a file it cannot read (too large, not text, a FIFO, a folder, a link a member
    // planted in the group's folder to a file only we may read): it says why with the engine's
    // "Unable to read" text when it opens and again at a change or a Save, shows nothing of a
    // linked file, and leaves the file as it was.
    void editorsNeverSaveOverAFileTheyCouldNotRead_data()
    {
        QTest::addColumn<QString>("editor");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        for (const char* editor : {"Connections.ini", "Products.ini", "Configurations.ini"}) {
            const QString name = QString::fromLatin1(editor);
            QTest::newRow(qPrintable(name + " too large")) << name << "large" << "File too large(27)";
            QTest::newRow(qPrintable(name + " random bytes")) << name << "random" << "not a text file";
            QTest::newRow(qPrintable(name + " FIFO")) << name << "fifo" << "not a regular file";
            QTest::newRow(qPrintable(name + " folder")) << name << "folder" << "Is a directory(21)";
            QTest::newRow(qPrintable(name + " planted link")) << name << "link"
                                                              << "Too many levels of symbolic links(40)";
        }
    }
    void editorsNeverSaveOverAFileTheyCouldNotRead()
    {
        QFETCH(QString, editor);
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        const QString path = Folder() + QStringLiteral("/") + editor;
        const std::string native = path.toStdString();
        const QByteArray listed = "[Connection_1]\r\nDescription=ROOTSECRET\r\nActive=1\r\nPort=9000\r\n\r\n"
                                  "[Connection_2]\r\nDescription=Second\r\nActive=1\r\nPort=9001\r\n\r\n"
                                  "[Product_1]\r\nCode=ROOTSECRET\r\nPath=C:\\x\\\r\n"
                                  "[Service]\r\nName=ROOTSECRET\r\n";
        QByteArray bytes;
        QFile::remove(path);
        if (kind == "large") {
            bytes = listed + ";" + QByteArray(5 * 1024 * 1024, 'c') + "\r\n";
        } else if (kind == "random") {
            std::mt19937 random(73);
            bytes.resize(50 * 1024);
            for (char& c : bytes)
                c = static_cast<char>(random() & 0xFF);
            bytes[0] = '[';
            bytes[100] = 0;
        } else if (kind == "fifo") {
            QCOMPARE(::mkfifo(native.c_str(), 0660), 0);
        } else if (kind == "folder") {
            QVERIFY(QDir().mkpath(path));
        } else {
            // A member's link in the folder the service's group writes, to a file only we read.
            const std::string secret = (m_root.path() + QStringLiteral("/secret%1.ini").arg(m_case)).toStdString();
            QVERIFY(test::WriteBytes(QString::fromStdString(secret), listed));
            QCOMPARE(::chmod(secret.c_str(), 0600), 0);
            QCOMPARE(::chmod(Folder().toUtf8().constData(), 02770), 0);
            QCOMPARE(::symlink(secret.c_str(), native.c_str()), 0);
            bytes = listed;
        }
        if (kind == "large" || kind == "random")
            QVERIFY(test::WriteBytes(path, bytes));
        struct stat before
        {
        };
        QCOMPARE(::lstat(native.c_str(), &before), 0);

        // Answers every box and opens no properties dialog without noting it.
        QStringList boxes;
        QStringList opened;
        QTimer answer;
        answer.setInterval(5);
        QObject::connect(&answer, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal == nullptr || !modal->isVisible())
                return;
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                boxes << box->text();
                (box->button(QMessageBox::Yes) != nullptr ? box->button(QMessageBox::Yes)
                                                          : box->button(QMessageBox::Ok))
                    ->click();
            } else if (auto* properties = qobject_cast<CConnectionPropertiesDialog*>(modal)) {
                opened << properties->accessibleName();
                SetText(properties, QStringLiteral("Description"), QStringLiteral("New"));
                SetText(properties, QStringLiteral("Password"), QStringLiteral("pw"));
                Click(properties, QStringLiteral("Save"));
            } else if (auto* product = qobject_cast<CProductPropertiesDialog*>(modal)) {
                opened << product->accessibleName();
                Click(product, QStringLiteral("Cancel"));
            }
        });
        answer.start();
        CDadosCarregados holder(Folder().toStdU16String());
        QStringList shown;
        if (editor == "Connections.ini") {
            CConnectionsDialog dialog(holder);
            dialog.SetRunningCheck([] { return false; });
            dialog.show();
            QTRY_COMPARE_WITH_TIMEOUT(boxes.size(), 1, 30000);
            for (int row = 0; row < dialog.List()->model()->rowCount(); ++row)
                shown << dialog.List()->model()->index(row, 2).data().toString();
            Click(&dialog, QStringLiteral("New"));
        } else if (editor == "Products.ini") {
            CProductsDialog dialog(holder, false);
            dialog.SetRunningCheck([] { return false; });
            dialog.show();
            QTRY_COMPARE_WITH_TIMEOUT(boxes.size(), 1, 30000);
            for (int row = 0; row < dialog.List()->model()->rowCount(); ++row)
                shown << dialog.List()->model()->index(row, 1).data().toString();
            Click(&dialog, QStringLiteral("New"));
        } else {
            CConfigurationDialog dialog(holder);
            dialog.SetMessageSink([&boxes](const QString& text) { boxes << text; });
            dialog.show();
            QTRY_COMPARE_WITH_TIMEOUT(boxes.size(), 1, 30000);
            shown << In<QLineEdit>(&dialog, QStringLiteral("Service Name"))->text();
            Click(&dialog, QStringLiteral("Save"));
        }
        answer.stop();
        const QString refusal = QStringLiteral("Unable to read ") + path + QStringLiteral(": ") + reason + QStringLiteral("!");
        QCOMPARE(boxes, QStringList({refusal, refusal}));
        QCOMPARE(opened, QStringList());
        QVERIFY2(!shown.join(QStringLiteral(",")).contains(QStringLiteral("ROOTSECRET")), qPrintable(shown.join(",")));
        struct stat after
        {
        };
        QCOMPARE(::lstat(native.c_str(), &after), 0);
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_mode, before.st_mode);
        if (!bytes.isEmpty())
            QCOMPARE(test::ReadBytes(path), bytes);
    }

    // A stored password the engine refuses is never cut and scrambled again.
    void unreadablePasswordIsAskedAgain()
    {
        const QString hand = QStringLiteral("[Connection_1]\r\nDescription=Cut\r\nActive=1\r\nPort=9000\r\nTimeoutType=1\r\nPassword=1234567\r\n"
                                            "Permissions=0\r\n");
        QVERIFY(test::WriteBytes(IniPath(), hand.toLatin1()));
        CDadosCarregados holder(Folder().toStdU16String());
        CConnectionsDialog dialog(holder);
        dialog.show();
        dialog.List()->selectRow(0);
        QStringList boxes;
        AnswerBox(QMessageBox::Ok, &boxes);
        WhenModal<CConnectionPropertiesDialog>([&](CConnectionPropertiesDialog* d) {
            QCOMPARE(In<QLineEdit>(d, QStringLiteral("Password"))->text(), QString());
            Click(d, QStringLiteral("Cancel"));
        });
        Click(&dialog, QStringLiteral("Modify"));
        QCOMPARE(boxes.size(), 1);
        QVERIFY(boxes[0].contains(QStringLiteral("Please enter the password again.")));
        QCOMPARE(test::ReadBytes(IniPath()), hand.toLatin1());

        AnswerBox(QMessageBox::Ok, &boxes);
        WhenModal<CConnectionPropertiesDialog>([&](CConnectionPropertiesDialog* d) {
            SetText(d, QStringLiteral("Password"), QStringLiteral("fresh"));
            Click(d, QStringLiteral("Save"));
        });
        Click(&dialog, QStringLiteral("Modify"));
        QCOMPARE(boxes.size(), 2);
        auto file = LoadConnectionsFile(IniPath().toStdU16String());
        QCOMPARE(Q(Descramble(file.Items[0].Values[CkPassword], kKey.toStdU16String()).Text), QStringLiteral("fresh"));
    }

    // Bluetooth keeps its empty port; TLS chosen on TCP/IP falls back to AES256 when the type
    // changes; the refusal names the box and keeps the dialog open.
    void typeRulesAndRefusalsInTheDialog()
    {
        CDadosCarregados holder(Folder().toStdU16String());
        CConnectionsDialog dialog(holder);
        dialog.show();
        QStringList boxes;
        WhenModal<CConnectionPropertiesDialog>([&](CConnectionPropertiesDialog* d) {
            SetText(d, QStringLiteral("Description"), QStringLiteral("Blue"));
            In<QComboBox>(d, QStringLiteral("Encryption"))->setCurrentIndex(2);
            QCOMPARE(In<QComboBox>(d, QStringLiteral("Encryption"))->currentIndex(), 2);
            // TLS on TCP/IP offers its dialog; cancelling it changes nothing.
            QVERIFY(!In<QPushButton>(d, QStringLiteral("Configure TLS"))->isHidden());
            const ConnectionForm before = d->Form;
            bool tlsOpened = false;
            WhenModal<CTLSConfigurationDialog>([&](CTLSConfigurationDialog* tls) {
                tlsOpened = true;
                Click(tls, QStringLiteral("Cancel"));
            });
            Click(d, QStringLiteral("Configure TLS"));
            QVERIFY(tlsOpened);
            QVERIFY(d->Form.ServerCertificateFile == before.ServerCertificateFile);
            QVERIFY(d->Form.MinimumTLSVersion == before.MinimumTLSVersion);
            In<QComboBox>(d, QStringLiteral("Timeout Type"))->setCurrentIndex(0);
            SetText(d, QStringLiteral("Timeout"), QString());
            AnswerBox(QMessageBox::Ok, &boxes);
            Click(d, QStringLiteral("Save"));
            QVERIFY(d->isVisible());
            SetText(d, QStringLiteral("Timeout"), QStringLiteral("5"));
            In<QComboBox>(d, QStringLiteral("Type"))->setCurrentIndex(2);
            QCOMPARE(In<QComboBox>(d, QStringLiteral("Encryption"))->currentIndex(), 1);
            QVERIFY(In<QPushButton>(d, QStringLiteral("Configure TLS"))->isHidden());
            QVERIFY(In<QLineEdit>(d, QStringLiteral("Port"))->isHidden());
            SetText(d, QStringLiteral("Password"), QStringLiteral("b"));
            AnswerBox(QMessageBox::No, &boxes);
            Click(d, QStringLiteral("Save"));
            QVERIFY(d->isVisible());
            AnswerBox(QMessageBox::Yes, &boxes);
            Click(d, QStringLiteral("Save"));
        });
        Click(&dialog, QStringLiteral("New"));
        QCOMPARE(boxes.size(), 3);
        QCOMPARE(boxes[0], QStringLiteral("The box \"Timeout\" must hold a whole number from 0 to 2147483647!"));
        auto file = LoadConnectionsFile(IniPath().toStdU16String());
        QCOMPARE(file.Items.size(), size_t(1));
        QCOMPARE(Q(file.Items[0].Values[CkType]), QStringLiteral("4"));
        QCOMPARE(Q(file.Items[0].Values[CkPort]), QString());
        QCOMPARE(Q(file.Items[0].Values[CkEncrypted]), QStringLiteral("1"));
        QCOMPARE(Q(file.Items[0].Values[CkTimeout]), QStringLiteral("5"));
    }

    // A save that fails says so, keeps the old file and keeps the change in the list, so the
    // next save writes it.
    void failedSaveKeepsFileAndList()
    {
        SectionListFile one;
        one.Items.push_back(NewConnectionRecord());
        one.Items[0].Values[CkDescription] = u"Kept";
        std::u16string error;
        QVERIFY(SaveConnectionsFile(IniPath().toStdU16String(), one, error));
        const QByteArray before = test::ReadBytes(IniPath());
        CDadosCarregados holder(Folder().toStdU16String());
        CConnectionsDialog dialog(holder);
        dialog.show();
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
        rlimit limited = old;
        limited.rlim_cur = static_cast<rlim_t>(before.size()) + 100;
        QStringList boxes;
        WhenModal<CConnectionPropertiesDialog>([&](CConnectionPropertiesDialog* d) {
            SetText(d, QStringLiteral("Description"), QStringLiteral("Too big"));
            SetText(d, QStringLiteral("Password"), QStringLiteral("x"));
            AnswerBox(QMessageBox::Yes);
            AnswerBox(QMessageBox::Ok, &boxes);
            QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
            Click(d, QStringLiteral("Save"));
        });
        Click(&dialog, QStringLiteral("New"));
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &old), 0);
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes[0].startsWith(QStringLiteral("Error saving configuration!\r\n")), qPrintable(boxes[0]));
        QCOMPARE(test::ReadBytes(IniPath()), before);
        QCOMPARE(dialog.List()->model()->rowCount(), 2);
        dialog.List()->selectRow(0);
        AnswerBox(QMessageBox::Yes);
        Click(&dialog, QStringLiteral("Delete"));
        auto file = LoadConnectionsFile(IniPath().toStdU16String());
        QCOMPARE(file.Items.size(), size_t(1));
        QCOMPARE(Q(file.Items[0].Values[CkDescription]), QStringLiteral("Too big"));
    }

    // Many saves under a reader: never missing, never partial; a save that cannot be written
    // keeps the old bytes and leaves no temporary file.
    void replacementIsAtomic()
    {
        const std::u16string path = IniPath().toStdU16String();
        SectionListFile small, large;
        small.Items.push_back(NewConnectionRecord());
        small.Items[0].Values[CkDescription] = u"small";
        for (int i = 0; i < 200; ++i) {
            large.Items.push_back(NewConnectionRecord());
            large.Items.back().Values[CkDescription] = u"large";
        }
        std::u16string error;
        QVERIFY(SaveConnectionsFile(path, small, error));
        const QByteArray smallBytes = test::ReadBytes(IniPath());
        QVERIFY(SaveConnectionsFile(path, large, error));
        const QByteArray largeBytes = test::ReadBytes(IniPath());
        QVERIFY(largeBytes.size() > 100000);

        std::atomic<bool> done{false};
        std::atomic<int> bad{0}, reads{0};
        std::thread reader([&] {
            while (!done) {
                const QByteArray now = test::ReadBytes(IniPath());
                if (now != smallBytes && now != largeBytes)
                    ++bad;
                ++reads;
            }
        });
        for (int i = 0; i <= 100; ++i)
            QVERIFY(SaveConnectionsFile(path, i % 2 ? large : small, error));
        done = true;
        reader.join();
        QCOMPARE(bad.load(), 0);
        QVERIFY(reads.load() > 10);

        // The file is small now; a limit below the large content makes the write fail.
        QCOMPARE(test::ReadBytes(IniPath()), smallBytes);
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
        rlimit limited = old;
        limited.rlim_cur = 4096;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        const bool saved = SaveConnectionsFile(path, large, error);
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &old), 0);
        QVERIFY(!saved);
        QVERIFY2(Q(error).contains(QStringLiteral("Connections.ini")), qPrintable(Q(error)));
        QCOMPARE(test::ReadBytes(IniPath()), smallBytes);
        QCOMPARE(QDir(Folder()).entryList(QDir::Files | QDir::Hidden),
                 (QStringList{QStringLiteral("Configurations.ini"), QStringLiteral("Connections.ini")}));
    }
};

QTEST_MAIN(ConnectionsTest)
#include "test_interface_connections.moc"
