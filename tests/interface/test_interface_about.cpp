// The About box: versions and widths read from the programs in the program folder, the branding
// file OEM/OEM.ini, its logo, and the Help button's address.
#include "InterfaceTestSupport.h"
#include "WidgetFinder.h"
#include "interface/AboutDialog.h"
#include "interface/MainWindow.h"
#include "interface/PictureEx.h"
#include "interface/SharedState.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QUrl>

#include <functional>

using namespace tess::test;
using tess::ui::CAboutDialog;
using tess::ui::CDadosCarregados;
using tess::ui::CTessalineInterfaceDlg;

namespace
{

// Calls `step` every 5 ms until it returns true.
void WhenTrue(std::function<bool()> step)
{
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, step] {
        if (!step())
            return;
        timer->stop();
        timer->deleteLater();
    });
    timer->start();
}

} // namespace

class UrlCatcher : public QObject
{
    Q_OBJECT

  public:
    QList<QUrl> urls;

  public slots:
    void Open(const QUrl& url) { urls.append(url); }
};

class AboutTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    QString Folder() const { return m_dir.path(); }

    static QString Line(CAboutDialog& dialog, const char* name)
    {
        auto* label = FindAs<QLabel>(&dialog, QString::fromLatin1(name));
        return label != nullptr ? label->text() : QStringLiteral("<no control>");
    }

  private slots:
    void initTestCase()
    {
        // The folder holds the real engine, no interface program and a monitor program whose
        // machine field says AArch64.
        const QString engine = ProgramDir() + QStringLiteral("/TessalineEngine");
        QVERIFY(QFile::link(engine, m_dir.filePath(QStringLiteral("TessalineEngine"))));
        QByteArray bytes = ReadBytes(engine);
        QVERIFY(bytes.size() > 64);
        bytes[18] = '\xB7';
        bytes[19] = '\0';
        QVERIFY(WriteBytes(m_dir.filePath(QStringLiteral("TessalineMonitor")), bytes));
        QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("OEM"))));
    }

    void init()
    {
        QFile::remove(m_dir.filePath(QStringLiteral("OEM/OEM.ini")));
    }

    void versionLines()
    {
        CDadosCarregados shared(Folder().toStdU16String());
        CAboutDialog dialog(shared);
        QCOMPARE(dialog.CaptionLabel()->text(), QStringLiteral("About Tessaline"));
        QCOMPARE(Line(dialog, "Engine version"), QStringLiteral("Engine version: " TESS_VERSION " 64 bits"));
        QCOMPARE(Line(dialog, "Interface version"), QStringLiteral("Interface version:  "));
        QCOMPARE(Line(dialog, "Monitor version"), QStringLiteral("Monitor version: " TESS_VERSION " unknown bits (0xB7)"));
    }

    // The program folder of the build: the interface reads its own file there.
    void interfaceLineReadsTheInterfaceProgram()
    {
        CDadosCarregados shared(ProgramDir().toStdU16String());
        CAboutDialog dialog(shared);
        QCOMPARE(Line(dialog, "Interface version"), QStringLiteral("Interface version: " TESS_VERSION " 64 bits"));
    }

    void defaultsWithoutBranding()
    {
        CDadosCarregados shared(Folder().toStdU16String());
        CAboutDialog dialog(shared);
        QCOMPARE(Line(dialog, "Description"), QStringLiteral("Description: Tessaline"));
        QCOMPARE(Line(dialog, "Company"), QStringLiteral("Company: ") + tess::ui::kDefaultCompany);
        QCOMPARE(Line(dialog, "Webpage"), tess::ui::kDefaultWebpage);
        QVERIFY(!dialog.Logo().isNull()); // the built-in logo
    }

    void brandingWithOnlyWebpage()
    {
        QVERIFY(WriteBytes(m_dir.filePath(QStringLiteral("OEM/OEM.ini")), "[OEM]\r\nWebpage=https://example.test/\r\n"));
        CDadosCarregados shared(Folder().toStdU16String());
        CAboutDialog dialog(shared);
        QCOMPARE(Line(dialog, "Webpage"), QStringLiteral("https://example.test/"));
        QCOMPARE(Line(dialog, "Description"), QStringLiteral("Description: Tessaline"));
        QCOMPARE(Line(dialog, "Company"), QStringLiteral("Company: ") + tess::ui::kDefaultCompany);
    }

    void logoFromTheBrandingFolder()
    {
        QCOMPARE(Run(QStringLiteral("convert"),
                     {QStringLiteral("-size"), QStringLiteral("50x20"), QStringLiteral("xc:blue"),
                      m_dir.filePath(QStringLiteral("OEM/Logo.bmp"))}),
                 0);
        QVERIFY(WriteBytes(m_dir.filePath(QStringLiteral("OEM/OEM.ini")),
                           "[OEM]\r\nDescription=Branded\r\nCompany=Brand Co\r\nProductLogo=Logo.bmp\r\n"));
        CDadosCarregados shared(Folder().toStdU16String());
        CAboutDialog dialog(shared);
        QCOMPARE(Line(dialog, "Description"), QStringLiteral("Description: Branded"));
        QCOMPARE(Line(dialog, "Company"), QStringLiteral("Company: Brand Co"));
        QCOMPARE(dialog.Logo().size(), QSize(50, 20));
        QCOMPARE(dialog.Logo().pixel(10, 10) & 0xFFFFFF, QRgb(0x0000FF));
        auto* logo = FindAs<QLabel>(&dialog, QStringLiteral("Logo"));
        QVERIFY(logo != nullptr && !logo->pixmap().isNull());
        QCOMPARE(logo->size(), QSize(50, 20));
    }

    void logoByWindowsPathAndLogoThatCannotLoad()
    {
        const QString drive = m_dir.filePath(QStringLiteral("d"));
        QVERIFY(QDir().mkpath(drive + QStringLiteral("/Brand")));
        QCOMPARE(Run(QStringLiteral("convert"), {QStringLiteral("-size"), QStringLiteral("30x12"),
                                                 QStringLiteral("xc:red"), drive + QStringLiteral("/Brand/Logo.bmp")}),
                 0);
        QVERIFY(WriteBytes(m_dir.filePath(QStringLiteral("Configurations.ini")),
                           "[Drives]\r\nD=" + drive.toUtf8() + "\r\n"));
        QVERIFY(WriteBytes(m_dir.filePath(QStringLiteral("OEM/OEM.ini")), "[OEM]\r\nProductLogo=D:\\Brand\\Logo.bmp\r\n"));
        CDadosCarregados shared(Folder().toStdU16String());
        {
            CAboutDialog dialog(shared);
            QCOMPARE(dialog.Logo().size(), QSize(30, 12));
        }
        QVERIFY(WriteBytes(m_dir.filePath(QStringLiteral("OEM/OEM.ini")), "[OEM]\r\nProductLogo=Missing.bmp\r\n"));
        CAboutDialog dialog(shared);
        QVERIFY(dialog.Logo().isNull());
        auto* logo = FindAs<QLabel>(&dialog, QStringLiteral("Logo"));
        QVERIFY(logo != nullptr && logo->pixmap().isNull());
    }

    void helpOpensTheHelpPageAndExitCloses()
    {
        UrlCatcher catcher;
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "Open");
        CDadosCarregados shared(Folder().toStdU16String());
        CAboutDialog dialog(shared);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto* help = FindAs<QPushButton>(&dialog, QStringLiteral("Help"));
        QVERIFY(help != nullptr && help->isDefault());
        QTest::mouseClick(help, Qt::LeftButton);
        QCOMPARE(catcher.urls.size(), 1);
        QCOMPARE(catcher.urls.first(), QUrl(tess::ui::kHelpUrl));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QTest::mouseClick(FindAs<QPushButton>(&dialog, QStringLiteral("Exit")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 30000);
        QCOMPARE(dialog.result(), 0);
    }

    // The main window's menu button opens "About" and "Exit".
    void aboutAndExitFromTheMenu()
    {
        CDadosCarregados shared(ProgramDir().toStdU16String());
        CTessalineInterfaceDlg window(shared);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QWidget* menuButton = FindByName(&window, QStringLiteral("Menu"));
        QVERIFY(menuButton != nullptr);
        QStringList items;
        QString engineLine;
        // Each step runs once its window is up (polled): a fixed delay raced the menu's opening
        // and the dialog's on a busy machine, and a step that ran too early left the test hanging.
        const auto choose = [&items](const QString& text) {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (menu == nullptr || !menu->isVisible())
                return false;
            items.clear();
            for (QAction* action : menu->actions())
                items << (action->isSeparator() ? QStringLiteral("-") : action->text());
            for (QAction* action : menu->actions())
                if (action->text() == text)
                {
                    menu->setActiveAction(action);
                    QTest::keyClick(menu, Qt::Key_Return);
                }
            return true;
        };
        WhenTrue([&] { return choose(QStringLiteral("About")); });
        WhenTrue([&] {
            auto* about = qobject_cast<CAboutDialog*>(QApplication::activeModalWidget());
            if (about == nullptr || !about->isVisible())
                return false;
            engineLine = Line(*about, "Engine version");
            QTest::mouseClick(FindAs<QPushButton>(about, QStringLiteral("Exit")), Qt::LeftButton);
            return true;
        });
        const QPoint at = menuButton->geometry().center();
        QTest::mousePress(&window, Qt::LeftButton, Qt::NoModifier, at);
        QTest::mouseRelease(&window, Qt::LeftButton, Qt::NoModifier, at);
        QCOMPARE(items, (QStringList{"Connections", "Products", "Advanced Options", "View Log Database", "-", "About",
                                     "-", "Exit"}));
        QCOMPARE(engineLine, QStringLiteral("Engine version: " TESS_VERSION " 64 bits"));
        QVERIFY(window.isVisible());
        QVERIFY(window.WaitingAnimation()->IsAnimating());

        WhenTrue([&] { return choose(QStringLiteral("Exit")); });
        QTest::mousePress(&window, Qt::LeftButton, Qt::NoModifier, at);
        QTest::mouseRelease(&window, Qt::LeftButton, Qt::NoModifier, at);
        QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 30000);
    }
};

QTEST_MAIN(AboutTest)
#include "test_interface_about.moc"
