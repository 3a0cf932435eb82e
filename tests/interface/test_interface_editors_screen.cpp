// The configuration editors on a small X screen (1024 x 768, tests/interface/xsession.sh), at the
// default font and at 144 DPI: every button of every editor lies in the screen's available area
// when it opens and after the longest row of each of its lists is selected, and no editor grows
// with the text of a selected row.
#include "ConnectionsTestSupport.h"
#include "InterfaceTestSupport.h"
#include "XWindows.h"
#include "interface/ConnectionPropertiesDialog.h"
#include "interface/ConnectionsDialog.h"
#include "interface/ProductsDialog.h"
#include "interface/SharedState.h"

#include <QAbstractButton>
#include <QApplication>
#include <QScreen>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>

using namespace tess::ui;
using tess::test::WhenModal;

// On an X screen Qt talks to the session bus through libdbus, which keeps a buffer of its own
// until the process ends; nothing of ours is let go here.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so\n";
}

namespace
{

// A command line far wider than any screen.
QString LongText(const QString& start)
{
    QString text = start;
    while (text.size() < 600)
        text += QStringLiteral(" /option-%1=C:\\Some\\Rather\\Long\\Folder").arg(text.size());
    return text;
}

} // namespace

class EditorsScreenTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_root;
    std::unique_ptr<CDadosCarregados> m_holder;
    QStringList m_faults;

    QString Bin() const { return m_root.path() + QStringLiteral("/bin"); }

    // The window's place as the window system has it, once it is mapped and has its size.
    static QRect PlaceOnScreen(QWidget* dialog)
    {
        const qreal ratio = dialog->devicePixelRatioF();
        const QSize size = dialog->size() * ratio;
        QRect place;
        tess::test::WaitWithEvents([&] {
            for (const tess::test::XWindow& window : tess::test::VisibleWindows(QCoreApplication::applicationPid()))
                // Within a pixel or two: the window system rounds a fractional scale its own way.
                if (window.name == dialog->windowTitle() && std::abs(window.geometry.width() - size.width()) <= 2 &&
                    std::abs(window.geometry.height() - size.height()) <= 2) {
                    place = window.geometry;
                    return true;
                }
            return false;
        });
        return place;
    }

    // Every visible button of the window inside the screen's available area.
    void CheckButtons(QWidget* dialog, const QString& when)
    {
        const QRect place = PlaceOnScreen(dialog);
        if (place.isNull()) {
            m_faults << QStringLiteral("%1, %2: the window is not on the screen").arg(dialog->windowTitle(), when);
            return;
        }
        const qreal ratio = dialog->devicePixelRatioF();
        const QRect logical = dialog->screen()->availableGeometry();
        const QRect area(logical.topLeft() * ratio, logical.size() * ratio);
        for (QAbstractButton* button : dialog->findChildren<QAbstractButton*>()) {
            if (!button->isVisible() || button->window() != dialog)
                continue;
            const QRect rect(place.topLeft() + button->mapTo(dialog, QPoint(0, 0)) * ratio, button->size() * ratio);
            if (!area.contains(rect))
                m_faults << QStringLiteral("%1, %2: \"%3\" at %4,%5 %6x%7 outside %8,%9 %10x%11")
                                .arg(dialog->windowTitle(), when, button->accessibleName().isEmpty()
                                                                      ? button->text()
                                                                      : button->accessibleName())
                                .arg(rect.x())
                                .arg(rect.y())
                                .arg(rect.width())
                                .arg(rect.height())
                                .arg(area.x())
                                .arg(area.y())
                                .arg(area.width())
                                .arg(area.height());
        }
    }

    // Checks the window, then selects the longest row of each visible list and checks again.
    void CheckWithLongestRows(QWidget* dialog, const QString& page)
    {
        CheckButtons(dialog, page + QStringLiteral(" as opened"));
        const QSize opened = dialog->size();
        for (QTableView* list : dialog->findChildren<QTableView*>()) {
            if (!list->isVisible() || list->model()->rowCount() == 0)
                continue;
            int longest = 0;
            int longestLength = -1;
            for (int row = 0; row < list->model()->rowCount(); ++row) {
                int length = 0;
                for (int column = 0; column < list->model()->columnCount(); ++column)
                    length += list->model()->index(row, column).data().toString().size();
                if (length > longestLength) {
                    longestLength = length;
                    longest = row;
                }
            }
            list->selectRow(longest);
        }
        QTest::qWait(100);
        CheckButtons(dialog, page + QStringLiteral(" with the longest rows selected"));
        if (dialog->size() != opened)
            m_faults << QStringLiteral("%1, %2: grew from %3x%4 to %5x%6")
                            .arg(dialog->windowTitle(), page)
                            .arg(opened.width())
                            .arg(opened.height())
                            .arg(dialog->width())
                            .arg(dialog->height());
    }

    void CheckEveryTab(QWidget* dialog)
    {
        auto* tabs = dialog->findChild<QTabWidget*>();
        QVERIFY(tabs != nullptr);
        for (int tab = 0; tab < tabs->count(); ++tab) {
            tabs->setCurrentIndex(tab);
            CheckWithLongestRows(dialog, tabs->tabText(tab));
        }
    }

    static void Click(QWidget* dialog, const QString& name)
    {
        for (QAbstractButton* button : dialog->findChildren<QAbstractButton*>())
            if (button->accessibleName() == name && button->isVisible()) {
                button->click();
                return;
            }
        QFAIL(qPrintable(QStringLiteral("no button %1").arg(name)));
    }

    // The list editor, then the properties of its longest row, every tab.
    template <typename Properties, typename List> void CheckListAndProperties(List& list)
    {
        bool seen = false;
        WhenModal<List>([&](List* dialog) {
            CheckWithLongestRows(dialog, QStringLiteral("list"));
            WhenModal<Properties>([&](Properties* properties) {
                seen = true;
                CheckEveryTab(properties);
                Click(properties, QStringLiteral("Cancel"));
            });
            Click(dialog, QStringLiteral("Modify"));
            Click(dialog, QStringLiteral("Exit"));
        });
        list.exec();
        QVERIFY(seen);
        QVERIFY2(m_faults.isEmpty(), qPrintable(m_faults.join(QLatin1Char('\n'))));
    }

  private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        QVERIFY(QDir().mkpath(Bin()));
        const QString connections =
            QStringLiteral("[Connection_1]\r\nDescription=%1\r\nActive=1\r\nType=3\r\nPort=9001\r\nTimeout=10\r\n"
                           "Tries=3\r\nApplication1=short.exe\b%2\bmiddle.exe /x\r\nTimeout_Application1=300\b300\b300\r\n"
                           "Parallel_Application1=0\b0\b0\r\nIgnore_Exit_Code_Application1=0\b0\b0\r\n"
                           "Application2=%2\r\nTimeout_Application2=300\r\nParallel_Application2=0\r\n"
                           "Ignore_Exit_Code_Application2=0\r\nPermissions=4\b5\r\nPermissions_Details=C:\\\b%3\r\n")
                .arg(LongText(QStringLiteral("A connection")).left(200), LongText(QStringLiteral("C:\\Programs\\run.exe")),
                     LongText(QStringLiteral("C:\\Data")));
        QVERIFY(tess::test::WriteBytes(Bin() + QStringLiteral("/Connections.ini"), connections.toUtf8().prepend("\xEF\xBB\xBF")));
        const QString products =
            QStringLiteral("[Product_1]\r\nCode=NV41\r\nPath=%1\r\nApplication1=short.exe\b%2\r\n"
                           "Timeout_Application1=300\b300\r\nParallel_Application1=0\b0\r\n"
                           "Ignore_Exit_Code_Application1=0\b0\r\nApplication2=%2\r\nTimeout_Application2=300\r\n"
                           "Parallel_Application2=0\r\nIgnore_Exit_Code_Application2=0\r\n")
                .arg(LongText(QStringLiteral("/srv/data")).left(300), LongText(QStringLiteral("C:\\Programs\\run.exe")));
        QVERIFY(tess::test::WriteBytes(Bin() + QStringLiteral("/Products.ini"), products.toUtf8().prepend("\xEF\xBB\xBF")));
        QVERIFY(tess::test::WriteBytes(Bin() + QStringLiteral("/Configurations.ini"), QByteArray()));
        m_holder = std::make_unique<CDadosCarregados>(Bin().toStdU16String());
        QCOMPARE(tess::test::Xdotool({QStringLiteral("getdisplaygeometry")}), QStringLiteral("1024 768"));
    }

    void init() { m_faults.clear(); }

    void connectionsEditors()
    {
        CConnectionsDialog list(*m_holder);
        CheckListAndProperties<CConnectionPropertiesDialog>(list);
    }

    void productsEditors()
    {
        CProductsDialog list(*m_holder, false);
        CheckListAndProperties<CProductPropertiesDialog>(list);
    }
};

QTEST_MAIN(EditorsScreenTest)
#include "test_interface_editors_screen.moc"
