// The products editor: Products.ini made through the dialogs against bytes built here, the
// offered product list with UserProducts.ini, the checks of Save, the refusal while the engine
// runs, and a copy of the real engine serving the products the dialog wrote.
#include "ConnectionsTestSupport.h"
#include "InterfaceTestSupport.h"
#include "WidgetFinder.h"
#include "common/Scrambler.h"
#include "common/SecuritySettings.h"
#include "common/TextHelpers.h"
#include "interface/ConnectionApplicationPage.h"
#include "interface/ConnectionWidgets.h"
#include "interface/ProductsDialog.h"
#include "interface/SharedState.h"
#include "interface/core/ProductsFile.h"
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

#include <sys/stat.h>

#include <functional>
#include <memory>

using namespace tess;
using tess::test::FreePort;
using namespace tess::ui;
using tess::test::AnswerBox;
using tess::test::FindAs;
using tess::test::WhenModal;

namespace
{

const QByteArray kBom("\xFF\xFE", 2);

QByteArray File16(const QString& text) { return kBom + test::Utf16Le(text); }

// One product section: header and the 11 keys with the given values.
QString ProductText(int number, const QStringList& values)
{
    static const char* const keys[] = {"Code",
                                       "Path",
                                       "Allow_Access_Other_Paths",
                                       "Application1",
                                       "Timeout_Application1",
                                       "Parallel_Application1",
                                       "Ignore_Exit_Code_Application1",
                                       "Application2",
                                       "Timeout_Application2",
                                       "Parallel_Application2",
                                       "Ignore_Exit_Code_Application2"};
    QString text = QStringLiteral("[Product_%1]\r\n").arg(number);
    for (int i = 0; i < 11; ++i)
        text += QString::fromLatin1(keys[i]) + QLatin1Char('=') + values.value(i) + QStringLiteral("\r\n");
    return text;
}

// Sections joined as the writer joins them: one empty line before every later section.
QString Sections(const QStringList& sections) { return sections.join(QStringLiteral("\r\n")); }

QStringList Plain(const QString& code, const QString& path)
{
    return {code, path, "0", "", "", "", "", "", "", "", ""};
}

void Click(QWidget* root, const QString& name) { FindAs<QPushButton>(root, name)->click(); }

// Picks the offered line that starts with `code` + blank or "(" and the path, then Save.
void FillAndSave(CProductPropertiesDialog* d, const QString& code, const QString& path)
{
    auto* box = FindAs<QComboBox>(d, QStringLiteral("Product"));
    for (int i = 0; i < box->count(); ++i) {
        const QString line = box->itemText(i);
        if (line.startsWith(code) && (line.mid(code.size(), 1) == QStringLiteral(" ") ||
                                      line.mid(code.size(), 1) == QStringLiteral("("))) {
            box->setCurrentIndex(i);
            break;
        }
    }
    FindAs<QLineEdit>(d, QStringLiteral("Synchro Path"))->setText(path);
    Click(d, QStringLiteral("Save"));
}


constexpr char kPassword[] = "products-pw";

} // namespace

class ProductsTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_root;
    int m_case = 0;
    std::unique_ptr<CDadosCarregados> m_holder;
    test::EngineCopy m_engine;

    QString Bin() const { return m_root.path() + QStringLiteral("/bin%1").arg(m_case); }
    QString ProductsPath() const { return Bin() + QStringLiteral("/Products.ini"); }

    void Prepare()
    {
        m_holder.reset();
        ++m_case;
        QVERIFY(QDir().mkpath(Bin() + QStringLiteral("/c/a")));
        QVERIFY(test::WriteBytes(Bin() + QStringLiteral("/Configurations.ini"),
                                 QStringLiteral("[Drives]\r\nC=%1/c\r\n").arg(Bin()).toUtf8()));
        m_holder = std::make_unique<CDadosCarregados>(Bin().toStdU16String());
    }

    // New with the given code and path (answering the NV40 question with `answer` if asked).
    void AddProduct(CProductsDialog& dialog, const QString& code, const QString& path)
    {
        WhenModal<CProductPropertiesDialog>([&](CProductPropertiesDialog* d) { FillAndSave(d, code, path); });
        Click(&dialog, QStringLiteral("New"));
    }

  private slots:
    void cleanup()
    {
        m_engine.Stop();
        m_holder.reset();
    }

    // Products made with New equal the bytes built here; a new file is 0660; deleting the third
    // of five renumbers; deleting the last leaves a file holding only the mark.
    void bytesOfNewAndDelete()
    {
        Prepare();
        CProductsDialog dialog(*m_holder, false);
        const QStringList codes{"NV41", "NL41", "VT24", "NV42", "VT30"};
        for (int i = 0; i < 5; ++i)
            AddProduct(dialog, codes[i], QStringLiteral("C:\\p%1\\").arg(i));
        QStringList sections;
        for (int i = 0; i < 5; ++i)
            sections << ProductText(i + 1, Plain(codes[i], QStringLiteral("C:\\p%1\\").arg(i)));
        QCOMPARE(test::ReadBytes(ProductsPath()), File16(Sections(sections)));
        struct stat info{};
        QCOMPARE(::stat(ProductsPath().toLocal8Bit().constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0660));
        QVERIFY(!QFile::exists(Bin() + QStringLiteral("/Products_Temp.ini")));

        dialog.List()->selectRow(2);
        AnswerBox(QMessageBox::Yes);
        Click(&dialog, QStringLiteral("Delete"));
        sections.clear();
        int n = 1;
        for (int i : {0, 1, 3, 4})
            sections << ProductText(n++, Plain(codes[i], QStringLiteral("C:\\p%1\\").arg(i)));
        QCOMPARE(test::ReadBytes(ProductsPath()), File16(Sections(sections)));

        // No keeps the row.
        dialog.List()->selectRow(0);
        AnswerBox(QMessageBox::No);
        Click(&dialog, QStringLiteral("Delete"));
        QCOMPARE(dialog.List()->model()->rowCount(), 4);
        for (int left = 4; left > 0; --left) {
            dialog.List()->selectRow(0);
            AnswerBox(QMessageBox::Yes);
            Click(&dialog, QStringLiteral("Delete"));
        }
        QCOMPARE(test::ReadBytes(ProductsPath()), kBom);
    }

    // A hand-written 8-bit file: unknown keys stay with their product, a missing key is written
    // empty, sections after the end and other sections are kept above n + 1, the mode stays.
    // Allow_Access_Other_Paths: "2" and "1" survive a Modify, a missing one becomes "0", and a
    // product that is not modified keeps its text.
    void preservesWhatItDoesNotShow()
    {
        Prepare();
        QVERIFY(test::WriteBytes(ProductsPath(),
                                 "[Product_1]\r\nCode=NV41\r\nPath=C:\\a\\\r\nAllow_Access_Other_Paths=2\r\n"
                                 "Extra=keep\r\n"
                                 "[Product_2]\r\nCode=VT\r\nPath=C:\\a\\\r\n"
                                 "[Product_3]\r\nCode=NL41\r\nPath=C:\\a\\\r\nAllow_Access_Other_Paths=1\r\n"
                                 "[Product_5]\r\nCode=VT50\r\nPath=C:\\late\\\r\n"
                                 "[Other]\r\nName=x\r\n"));
        QVERIFY(::chmod(ProductsPath().toLocal8Bit().constData(), 0600) == 0);
        CProductsDialog dialog(*m_holder, false);
        QCOMPARE(dialog.List()->model()->rowCount(), 3);
        for (int row : {0, 2}) {
            dialog.List()->selectRow(row);
            WhenModal<CProductPropertiesDialog>([](CProductPropertiesDialog* d) {
                QVERIFY(!FindAs<QCheckBox>(d, QStringLiteral("Allow access to other paths"))->isVisible());
                Click(d, QStringLiteral("Save"));
            });
            Click(&dialog, QStringLiteral("Modify"));
        }
        QStringList first = Plain("NV41", "C:\\a\\");
        first[2] = "2";
        QStringList third = Plain("NL41", "C:\\a\\");
        third[2] = "1";
        QStringList second = Plain("VT", "C:\\a\\");
        second[2] = "";
        const QString expected = Sections({ProductText(1, first) + "Extra=keep\r\n", ProductText(2, second),
                                           ProductText(3, third), "[Product_5]\r\nCode=VT50\r\nPath=C:\\late\\\r\n",
                                           "[Other]\r\nName=x\r\n"});
        QCOMPARE(test::ReadBytes(ProductsPath()), File16(expected));
        struct stat info{};
        QCOMPARE(::stat(ProductsPath().toLocal8Bit().constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0600));

        // Modify of the product without the key writes "0"; a new product lands on 4 and the
        // kept Product_5 moves above it.
        dialog.List()->selectRow(1);
        WhenModal<CProductPropertiesDialog>([](CProductPropertiesDialog* d) { Click(d, QStringLiteral("Save")); });
        Click(&dialog, QStringLiteral("Modify"));
        AddProduct(dialog, QStringLiteral("NV42"), QStringLiteral("C:\\a\\"));
        AddProduct(dialog, QStringLiteral("NV43"), QStringLiteral("C:\\a\\"));
        second[2] = "0";
        const QByteArray bytes = test::ReadBytes(ProductsPath());
        QVERIFY(bytes.contains(test::Utf16Le(ProductText(2, second))));
        QVERIFY(bytes.contains(test::Utf16Le(ProductText(5, Plain("NV43", "C:\\a\\")))));
        QVERIFY(bytes.contains(test::Utf16Le(QStringLiteral("[Product_7]\r\nCode=VT50\r\n"))));
        QCOMPARE(tess::LoadProductsFile(ProductsPath().toStdU16String()).Items.size(), size_t(5));
    }

    // The offered list: 27 built-in entries, then UserProducts.ini up to its gap, duplicates
    // offered twice, padding by code length; the stored code preselected (the last match).
    void offeredList_data()
    {
        QTest::addColumn<bool>("utf16");
        QTest::newRow("UTF-16") << true;
        QTest::newRow("8-bit") << false;
    }
    void offeredList()
    {
        QFETCH(bool, utf16);
        Prepare();
        const QString user = QStringLiteral("[Product_1]\r\nCode=ZX\r\nDescription=Two letters\r\n"
                                            "[Product_2]\r\nCode=NV41\r\nDescription=Mine\r\n"
                                            "[Product_3]\r\nCode=ABCDE\r\nDescription=Five\r\n"
                                            "[Product_4]\r\nCode=LONGER7\r\n"
                                            "[Product_6]\r\nCode=GAP\r\nDescription=never\r\n");
        QVERIFY(test::WriteBytes(Bin() + QStringLiteral("/UserProducts.ini"), utf16 ? File16(user) : user.toLatin1()));
        QVERIFY(test::WriteBytes(ProductsPath(), "[Product_1]\r\nCode=NV41\r\nPath=C:\\a\\\r\n"
                                                 "[Product_2]\r\nCode=nv41\r\nPath=C:\\a\\\r\n"));
        CProductsDialog dialog(*m_holder, false);
        QStringList lines;
        int selected = -2;
        dialog.List()->selectRow(0);
        WhenModal<CProductPropertiesDialog>([&](CProductPropertiesDialog* d) {
            auto* box = FindAs<QComboBox>(d, QStringLiteral("Product"));
            QVERIFY(!box->isEditable());
            for (int i = 0; i < box->count(); ++i)
                lines << box->itemText(i);
            selected = box->currentIndex();
            Click(d, QStringLiteral("Cancel"));
        });
        Click(&dialog, QStringLiteral("Modify"));
        QCOMPARE(lines.size(), 31);
        QCOMPARE(lines[0], QStringLiteral("NV      (NVX all versions)"));
        QCOMPARE(lines[5], QStringLiteral("NV41  (NVX version 4.1.x)"));
        QCOMPARE(lines[26], QStringLiteral("VT60  (Vendrel Client version 6.0)"));
        QCOMPARE(lines.mid(27), (QStringList{"ZX      (Two letters)", "NV41  (Mine)", "ABCDE(Five)", "LONGER7()"}));
        QCOMPARE(selected, 28);

        // A code in other letter case is not offered: no line, and Save asks for a product.
        dialog.List()->selectRow(1);
        QStringList messages;
        WhenModal<CProductPropertiesDialog>([&](CProductPropertiesDialog* d) {
            selected = FindAs<QComboBox>(d, QStringLiteral("Product"))->currentIndex();
            AnswerBox(QMessageBox::Ok, &messages);
            Click(d, QStringLiteral("Save"));
            Click(d, QStringLiteral("Cancel"));
        });
        Click(&dialog, QStringLiteral("Modify"));
        QCOMPARE(selected, -1);
        QCOMPARE(messages, QStringList{"You must select a product!"});
    }

    // Save's checks: each refusal keeps the dialog open and the file unchanged.
    void saveChecks_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("application2");
        QTest::addColumn<int>("answer"); // to the question, when one comes
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("saved");
        QTest::newRow("no product") << "" << "C:\\a\\" << "" << 0 << "You must select a product!" << false;
        QTest::newRow("no path") << "NV41" << "   " << "" << 0 << "You must select a product path!" << false;
        QTest::newRow("NV40 without tool, No")
            << "NV40" << "C:\\a\\" << "" << int(QMessageBox::No)
            << "Application 2 should execute Haskwell.exe!\r\nDo you want to continue?" << false;
        QTest::newRow("NV40 without tool, Yes")
            << "NV40" << "C:\\a\\" << "" << int(QMessageBox::Yes)
            << "Application 2 should execute Haskwell.exe!\r\nDo you want to continue?" << true;
        QTest::newRow("NV40 with tool") << "NV40" << "C:\\a\\" << "c:\\tools\\haskWELL.exe P2" << 0 << "" << true;
        QTest::newRow("NL41 never asks") << "NL41" << "C:\\a\\" << "" << 0 << "" << true;
        QTest::newRow("unmapped drive") << "NV41" << "D:\\a\\" << "" << 0 << "The engine cannot use this path: " << false;
        QTest::newRow("UNC path") << "NV41" << "\\\\server\\share" << "" << 0 << "The engine cannot use this path: "
                                  << false;
        QTest::newRow("line break") << "NV41" << "C:\\a\r\nx" << "" << 0 << "The path holds a character" << false;
        QTest::newRow("backspace") << "NV41" << QStringLiteral("C:\\a") + QChar(8) << "" << 0
                                   << "The path holds a character" << false;
        QTest::newRow("POSIX folder") << "NV41" << "/srv/products" << "" << 0 << "" << true;
    }
    void saveChecks()
    {
        QFETCH(QString, code);
        QFETCH(QString, path);
        QFETCH(QString, application2);
        QFETCH(int, answer);
        QFETCH(QString, message);
        QFETCH(bool, saved);
        Prepare();
        QVERIFY(test::WriteBytes(ProductsPath(), "[Product_1]\r\nCode=NV41\r\nPath=C:\\a\\\r\nApplication2=" +
                                                     application2.toLatin1() + "\r\n"));
        const QByteArray before = test::ReadBytes(ProductsPath());
        CProductsDialog dialog(*m_holder, false);
        dialog.List()->selectRow(0);
        QStringList messages;
        bool stayedOpen = false;
        WhenModal<CProductPropertiesDialog>([&](CProductPropertiesDialog* d) {
            auto* box = FindAs<QComboBox>(d, QStringLiteral("Product"));
            box->setCurrentIndex(-1);
            if (!code.isEmpty()) {
                FillAndSave(d, code, path);
            } else {
                FindAs<QLineEdit>(d, QStringLiteral("Synchro Path"))->setText(path);
                AnswerBox(QMessageBox::Ok, &messages);
                Click(d, QStringLiteral("Save"));
            }
            stayedOpen = d->isVisible();
            if (stayedOpen)
                Click(d, QStringLiteral("Cancel"));
        });
        // A message or question comes before Save returns; answer it through its buttons.
        if (!code.isEmpty() && !message.isEmpty())
            AnswerBox(answer != 0 ? QMessageBox::StandardButton(answer) : QMessageBox::Ok, &messages);
        Click(&dialog, QStringLiteral("Modify"));
        if (message.isEmpty())
            QVERIFY2(messages.isEmpty(), qPrintable(messages.join(QLatin1Char('|'))));
        else
            QVERIFY2(messages.size() == 1 && messages[0].startsWith(message), qPrintable(messages.join('|')));
        QCOMPARE(stayedOpen, !saved);
        if (!saved) {
            QCOMPARE(test::ReadBytes(ProductsPath()), before);
        } else {
            const SectionListFile file = tess::LoadProductsFile(ProductsPath().toStdU16String());
            QCOMPARE(Q(file.Items[0].Values[PkCode]), code);
            QCOMPARE(Q(file.Items[0].Values[PkPath]), path.trimmed());
        }
    }

    // The real engine: products made in the dialog (NV41 and a code from UserProducts.ini, each
    // with its own folder) are served from the next identification on; while it runs every
    // change is refused and the file keeps its bytes.
    void realEngine()
    {
        Prepare();
        QVERIFY(QDir().mkpath(Bin() + QStringLiteral("/c/nv")));
        QVERIFY(QDir().mkpath(Bin() + QStringLiteral("/user")));
        QVERIFY(QDir().mkpath(m_root.path() + QStringLiteral("/work")));
        QVERIFY(test::EngineCopy::Install(Bin()));
        const int port = FreePort();
        QVERIFY(test::WriteBytes(
            Bin() + QStringLiteral("/Connections.ini"),
            QByteArray::fromStdString("[Connection_1]\r\nDescription=Served\r\nActive=1\r\nType=3\r\nPort=" +
                                      std::to_string(port) + "\r\nPassword=" +
                                      ToUtf8(Scramble(Widen(kPassword), kDefaultConnectionKey)) +
                                      "\r\nEncrypted=0\r\nPermissions=0\r\n")));
        QVERIFY(test::WriteBytes(Bin() + QStringLiteral("/UserProducts.ini"),
                                 "[Product_1]\r\nCode=ZQ77\r\nDescription=Scanner\r\n"));
        {
            CProductsDialog dialog(*m_holder, false);
            AddProduct(dialog, QStringLiteral("NV41"), QStringLiteral("C:\\nv\\"));
            AddProduct(dialog, QStringLiteral("ZQ77"), Bin() + QStringLiteral("/user"));
            QCOMPARE(dialog.List()->model()->rowCount(), 2);
        }
        QVERIFY(m_engine.Start(Bin(), m_root.path() + QStringLiteral("/work")));
        QVERIFY2(m_engine.WaitAccepting(port), "the engine does not listen");

        struct Case
        {
            const char* Code;
            int Terminal;
            QString Folder;
            bool Backup;
        };
        for (const Case& c : {Case{"NV41", 12, Bin() + QStringLiteral("/c/nv/TR0012"), true},
                              Case{"ZQ77", 34, Bin() + QStringLiteral("/user/TR0034"), false}}) {
            int terminal = test::ConnectTo(port);
            QVERIFY(terminal >= 0);
            test::ClientFrame frame;
            QVERIFY(test::WriteAll(terminal, test::Frame("01", test::Separated("2", c.Code, c.Terminal,
                                                                              test::Proof(kPassword)))));
            QVERIFY(test::ReadClientFrame(terminal, frame, tess::test::kHangCeilingMs));
            QCOMPARE(QString::fromStdString(frame.Code), QStringLiteral("02"));
            QCOMPARE(QString::fromStdString(frame.Payload), QStringLiteral("OK"));
            // The folders are made right after the identification, before the session reads
            // its request; once the engine has closed the link they are all there.
            QVERIFY(test::WriteAll(terminal, test::Frame("98", "")));
            test::ReadAvailable(terminal, tess::test::kHangCeilingMs);
            ::close(terminal);
            for (const char* sub : {"ToPDA", "ToPC"})
                QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo(c.Folder + QLatin1Char('/') + QLatin1String(sub)).isDir(), sub, 30000);
            QCOMPARE(QFileInfo(c.Folder + QStringLiteral("/ToPDA_BO")).isDir(), c.Backup);
            QCOMPARE(QFileInfo(c.Folder + QStringLiteral("/ToPC_BO")).isDir(), c.Backup);
        }

        // While it runs: every change is refused with the same text.
        const QByteArray before = test::ReadBytes(ProductsPath());
        CProductsDialog dialog(*m_holder, true);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.List()->model()->rowCount(), 2);
        dialog.List()->selectRow(0);
        QStringList messages;
        for (const char* button : {"New", "Modify", "Delete"}) {
            AnswerBox(QMessageBox::Ok, &messages);
            Click(&dialog, QString::fromLatin1(button));
        }
        AnswerBox(QMessageBox::Ok, &messages);
        QWidget* viewport = dialog.List()->viewport();
        const QRect cell = dialog.List()->visualRect(dialog.List()->model()->index(0, 1));
        QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, cell.center());
        QTest::mouseDClick(viewport, Qt::LeftButton, Qt::NoModifier, cell.center());
        QTRY_COMPARE_WITH_TIMEOUT(messages.size(), 4, 30000);
        for (const QString& text : messages)
            QCOMPARE(text, QStringLiteral("Tessaline is running!\r\nYou need to stop it to change the configurations!"));
        QCOMPARE(test::ReadBytes(ProductsPath()), before);
    }
};

QTEST_MAIN(ProductsTest)
#include "test_interface_products.moc"
