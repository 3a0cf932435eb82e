// The operator's windows on a small X screen (1024 x 768, tests/interface/xsession.sh), at the
// default font and at 144 DPI: every visible control of the main window, the editors, the advanced
// configuration and the remote-controller window lies inside its window and in the screen's
// available area (the editors when they open and after the longest row of each of their lists is
// selected), labels and list headings show their texts whole, no editor grows with the text of a
// selected row, and the engine is started and stopped from the main window by Tab and the mouse.
// The main window at its minimum size keeps its state line whole and clear of the engine buttons;
// its menu opens from real keys (F10, Shift+F10, the menu key, Space and Return on the gear) and
// Return on a session row opens what a double click opens; in the list editors Tab leaves the list
// for the buttons and Return on a row opens it. Places are checked against the window
// manager's work area in the screen's own pixels (144 DPI draws at a scale of 1.5).
#include "ConnectionsTestSupport.h"
#include "InterfaceTestSupport.h"
#include "XWindows.h"
#include "interface/AboutDialog.h"
#include "interface/ConnectionPropertiesDialog.h"
#include "interface/AdvancedConfigDialog.h"
#include "interface/ConnectionWidgets.h"
#include "interface/ConnectionsDialog.h"
#include "interface/EngineControl.h"
#include "interface/MainWindow.h"
#include "interface/ProductsDialog.h"
#include "interface/RemoteControllerDialogs.h"
#include "interface/RemoteControllerWindow.h"
#include "interface/ViewLogDialog.h"
#include "interface/SharedState.h"
#include "tests/support/FreePort.h"

#include <QAbstractButton>
#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>
#include <QPainter>
#include <QScreen>
#include <QSignalSpy>
#include <QStyle>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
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
    // The main window's program folder: a copy of the engine it starts and stops.
    QTemporaryDir m_engineRoot;
    QString EngineBin() const { return QDir(m_engineRoot.path()).canonicalPath() + QStringLiteral("/bin"); }

    static QString StateText(QWidget* window)
    {
        for (QLabel* label : window->findChildren<QLabel*>())
            if (label->accessibleName() == QStringLiteral("Engine state"))
                return label->text();
        return QString();
    }

    static QAbstractButton* EngineButton(QWidget* window, const QString& name)
    {
        for (QAbstractButton* button : window->findChildren<QAbstractButton*>())
            if (button->accessibleName() == name)
                return button;
        return nullptr;
    }

    // Tab from wherever the input is, round the window, until it reaches the control.
    static bool TabTo(QWidget* window, QWidget* control)
    {
        window->activateWindow();
        if (!QTest::qWaitForWindowActive(window, tess::test::kHangCeilingMs))
            return false;
        for (int press = 0; press < 30 && QApplication::focusWidget() != control; ++press)
            QTest::keyClick(QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : window, Qt::Key_Tab);
        return QApplication::focusWidget() == control;
    }

    // A real click of the mouse in the middle of the control, where the window system has it.
    static void ClickOnScreen(QWidget* control)
    {
        QWidget* window = control->window();
        const QRect place = PlaceOnScreen(window);
        const QPoint centre =
            place.topLeft() + control->mapTo(window, control->rect().center()) * window->devicePixelRatioF();
        tess::test::Xdotool({QStringLiteral("mousemove"), QString::number(centre.x()), QString::number(centre.y()),
                             QStringLiteral("click"), QStringLiteral("1")});
    }

    // The window's place as the window system has it, once it is mapped and has its size.
    static QRect PlaceOnScreen(QWidget* window)
    {
        const qreal ratio = window->devicePixelRatioF();
        const QSize size = window->size() * ratio;
        const QString id = QString::number(window->winId());
        QRect place;
        tess::test::WaitWithEvents([&] {
            for (const tess::test::XWindow& shown : tess::test::VisibleWindows(QCoreApplication::applicationPid()))
                // Within a pixel or two: the window system rounds a fractional scale its own way.
                if (shown.id == id && std::abs(shown.geometry.width() - size.width()) <= 2 &&
                    std::abs(shown.geometry.height() - size.height()) <= 2) {
                    place = tess::test::AbsolutePlace(id);
                    return true;
                }
            return false;
        });
        return place;
    }

    static QString Name(QWidget* widget)
    {
        if (!widget->accessibleName().isEmpty())
            return widget->accessibleName();
        if (auto* button = qobject_cast<QAbstractButton*>(widget))
            return button->text();
        return QString::fromLatin1(widget->metaObject()->className());
    }

    static QString Rect(const QRect& rect)
    {
        return QStringLiteral("%1,%2 %3x%4").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
    }

    // Every visible control of the window inside it and inside the screen's available area; plain
    // labels and list headings with their texts whole.
    void CheckControls(QWidget* window, const QString& when)
    {
        const QString title = window->windowTitle().isEmpty() ? QStringLiteral("main window") : window->windowTitle();
        const QRect place = PlaceOnScreen(window);
        if (place.isNull()) {
            m_faults << QStringLiteral("%1, %2: the window is not on the screen").arg(title, when);
            return;
        }
        const qreal ratio = window->devicePixelRatioF();
        // In the screen's own pixels: at 144 DPI (a scale of 1.5) Qt's logical area, scaled back,
        // can be a pixel wider than the screen.
        const QRect area = tess::test::WorkArea();
        if (area.isEmpty()) {
            m_faults << QStringLiteral("%1, %2: no work area from the window manager").arg(title, when);
            return;
        }
        // The window manager's frame too, where there is one.
        const QRect frame(window->frameGeometry().topLeft() * ratio, window->frameGeometry().size() * ratio);
        if (!area.contains(place) || (!frame.isEmpty() && !area.contains(frame)))
            m_faults << QStringLiteral("%1, %2: the window at %3 (frame %4) outside %5")
                            .arg(title, when, Rect(place), Rect(frame), Rect(area));
        for (QWidget* control : window->findChildren<QWidget*>()) {
            if (!control->isVisibleTo(window) || control->window() != window || control->size().isEmpty())
                continue;
            if (!qobject_cast<QAbstractButton*>(control) && !qobject_cast<QLabel*>(control) &&
                !qobject_cast<QAbstractItemView*>(control) && !qobject_cast<QLineEdit*>(control) &&
                !qobject_cast<QMenuBar*>(control))
                continue;
            const QRect inWindow(control->mapTo(window, QPoint(0, 0)), control->size());
            const QRect onScreen(place.topLeft() + inWindow.topLeft() * ratio, inWindow.size() * ratio);
            if (!window->rect().contains(inWindow))
                m_faults << QStringLiteral("%1, %2: \"%3\" at %4 outside the window's %5")
                                .arg(title, when, Name(control), Rect(inWindow), Rect(window->rect()));
            else if (!area.contains(onScreen))
                m_faults << QStringLiteral("%1, %2: \"%3\" at %4 outside %5")
                                .arg(title, when, Name(control), Rect(onScreen), Rect(area));
            auto* label = qobject_cast<QLabel*>(control);
            // An eliding label shows what fits by design.
            if (label != nullptr && dynamic_cast<CElidedLabel*>(label) == nullptr && !label->wordWrap() &&
                !label->text().contains(QLatin1Char('\n')) && !Qt::mightBeRichText(label->text())) {
                const int needed = label->fontMetrics().horizontalAdvance(label->text());
                if (needed > label->contentsRect().width() - 2 * label->margin())
                    m_faults << QStringLiteral("%1, %2: \"%3\" cut: needs %4 px, has %5")
                                    .arg(title, when, label->text())
                                    .arg(needed)
                                    .arg(label->contentsRect().width());
            }
            if (auto* list = qobject_cast<QTableView*>(control))
                CheckHeadings(list, title + QStringLiteral(", ") + when);
        }
    }

    // Each heading in view whole in its column.
    void CheckHeadings(QTableView* list, const QString& where)
    {
        QHeaderView* header = list->horizontalHeader();
        if (header->isHidden() || list->model() == nullptr)
            return;
        const int margin = 2 * header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
        // With a row selected every heading is drawn in bold.
        QFont font = header->font();
        if (header->highlightSections() && list->selectionModel() != nullptr && list->selectionModel()->hasSelection())
            font.setBold(true);
        const QFontMetrics metrics(font);
        for (int column = 0; column < header->count(); ++column) {
            if (header->isSectionHidden(column) || header->sectionSize(column) == 0)
                continue;
            const QString text = list->model()->headerData(column, Qt::Horizontal).toString();
            const int start = header->sectionViewportPosition(column);
            const int size = header->sectionSize(column);
            const int needed = metrics.horizontalAdvance(text) + margin;
            // A list wider than its window scrolls sideways; a heading in view fits its column.
            if (start + size > 0 && start < header->viewport()->width() && needed > size)
                m_faults << QStringLiteral("%1: heading \"%2\" cut: needs %3 px, has %4")
                                .arg(where, text)
                                .arg(needed)
                                .arg(size);
        }
    }

    // The main window at its minimum size: every control as CheckControls has it, and the state
    // line's text whole inside it and clear of the engine buttons.
    void CheckAtMinimumSize(QWidget* window, const QString& when)
    {
        const QSize before = window->size();
        window->resize(window->minimumSize());
        tess::test::WaitWithEvents([&] { return window->size() == window->minimumSize(); });
        QTest::qWait(200);
        const QString at = when + QStringLiteral(" at the minimum size");
        CheckControls(window, at);
        for (QLabel* label : window->findChildren<QLabel*>()) {
            if (label->accessibleName() != QStringLiteral("Engine state") || !label->isVisible())
                continue;
            const QRect text = label->fontMetrics().boundingRect(label->contentsRect(), int(label->alignment()),
                                                                 label->text());
            if (!label->contentsRect().contains(text))
                m_faults << QStringLiteral("main window, %1: \"%2\" drawn at %3, cut to %4")
                                .arg(at, label->text(), Rect(text), Rect(label->contentsRect()));
            const QRect inWindow = text.translated(label->mapTo(window, QPoint(0, 0)));
            for (QAbstractButton* button : window->findChildren<QAbstractButton*>())
                if (button->isVisible() && button->geometry().intersects(inWindow))
                    m_faults << QStringLiteral("main window, %1: \"%2\" at %3 under \"%4\" at %5")
                                    .arg(at, label->text(), Rect(inWindow), button->accessibleName(),
                                         Rect(button->geometry()));
        }
        window->resize(before);
        tess::test::WaitWithEvents([&] { return window->size() == before; });
    }

    // Checks the window, then selects the longest row of each visible list and checks again.
    void CheckWithLongestRows(QWidget* dialog, const QString& page)
    {
        CheckControls(dialog, page + QStringLiteral(" as opened"));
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
        CheckControls(dialog, page + QStringLiteral(" with the longest rows selected"));
        // At a fractional scale the window system may take a pixel off; only growth is a fault.
        if (dialog->width() > opened.width() || dialog->height() > opened.height())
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

    // The list editor by real keys: Tab leaves the list for the buttons below it, and Return on a
    // row opens its properties as a double click does.
    template <typename Properties, typename List> void CheckListByKeys(List& list)
    {
        QString afterTab;
        bool opened = false;
        WhenModal<List>([&](List* dialog) {
            auto* view = dialog->template findChild<QTableView*>();
            if (view != nullptr && QTest::qWaitForWindowActive(dialog, tess::test::kHangCeilingMs)) {
                view->setFocus();
                SelectRow(view, 0);
                tess::test::Xdotool({QStringLiteral("key"), QStringLiteral("Tab")});
                tess::test::WaitWithEvents([&] { return QApplication::focusWidget() != view; });
                if (QApplication::focusWidget() != nullptr)
                    afterTab = QApplication::focusWidget()->accessibleName();
                view->setFocus();
                WhenModal<Properties>([&](Properties* properties) {
                    opened = true;
                    properties->done(0);
                });
                tess::test::Xdotool({QStringLiteral("key"), QStringLiteral("Return")});
                tess::test::WaitWithEvents([&] { return opened; });
            }
            dialog->done(0);
        });
        list.exec();
        QCOMPARE(afterTab, QStringLiteral("New"));
        QVERIFY2(opened, "Return on a row did not open its properties");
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

    // Stopped, then running: every control on the screen and in the window, and the engine
    // started with the mouse and stopped from the keyboard.
    void mainWindowStartsAndStops()
    {
        QVERIFY(m_engineRoot.isValid());
        QVERIFY(QDir().mkpath(EngineBin() + QStringLiteral("/c")));
        QVERIFY(tess::test::EngineCopy::Install(EngineBin()));
        const int port = tess::test::FreePort();
        QVERIFY(port > 0);
        QVERIFY(tess::test::WriteBytes(EngineBin() + QStringLiteral("/Connections.ini"),
                                       QStringLiteral("[Connection_1]\r\nActive=1\r\nType=3\r\nPort=%1\r\nTimeout=60\r\n"
                                                      "Tries=1\r\nDescription=Counter\r\nPermissions=0\r\n")
                                           .arg(port)
                                           .toUtf8()));
        QVERIFY(tess::test::WriteBytes(EngineBin() + QStringLiteral("/Products.ini"),
                                       "[Product_1]\r\nCode=NV41\r\nPath=C:\\nv\\\r\n"));
        QVERIFY(tess::test::WriteBytes(EngineBin() + QStringLiteral("/Configurations.ini"),
                                       (QStringLiteral("[Drives]\r\nC=") + EngineBin() + QStringLiteral("/c\r\n")).toUtf8()));
        CDadosCarregados state(EngineBin().toStdU16String());
        QStringList messages;
        {
            CTessalineInterfaceDlg window(state);
            window.SetMessageSink([&](const QString& text) { messages << text; });
            window.SetQuestionSink([](const QString&, QMessageBox::StandardButtons) { return QMessageBox::Yes; });
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window, tess::test::kHangCeilingMs));
            QVERIFY(tess::test::WaitWithEvents([&] { return StateText(&window) == QStringLiteral("NOT RUNNING"); }));
            QAbstractButton* start = EngineButton(&window, QStringLiteral("Start as Desktop App."));
            QVERIFY(start != nullptr && start->isVisible());
            CheckControls(&window, QStringLiteral("stopped"));
            CheckAtMinimumSize(&window, QStringLiteral("stopped"));
            QVERIFY2(m_faults.isEmpty(), qPrintable(m_faults.join(QLatin1Char('\n'))));

            // The menu by real keys: F10, Shift+F10 and the menu key anywhere in the window, Space and
            // Return on the gear, which Tab reaches. Each opens it with its first entry chosen.
            QWidget* gear = nullptr;
            for (QWidget* child : window.findChildren<QWidget*>())
                if (child->accessibleName() == QStringLiteral("Menu"))
                    gear = child;
            QVERIFY(gear != nullptr);
            const QStringList entries{QStringLiteral("Connections"), QStringLiteral("Products"),
                                      QStringLiteral("Advanced Options"), QStringLiteral("View Log Database"),
                                      QStringLiteral("About"), QStringLiteral("Exit")};
            struct Way
            {
                const char* keys;
                bool onGear;
            };
            for (const Way way : {Way{"F10", false}, Way{"shift+F10", false}, Way{"Menu", false}, Way{"space", true},
                                  Way{"Return", true}}) {
                const QString keys = QString::fromLatin1(way.keys);
                if (way.onGear)
                    QVERIFY2(TabTo(&window, gear), "Tab does not reach the menu button");
                else
                    QVERIFY(TabTo(&window, start));
                QStringList seen;
                QString chosen;
                QRect menuPlace;
                QTimer watch;
                watch.setInterval(20);
                QObject::connect(&watch, &QTimer::timeout, [&] {
                    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                    if (menu == nullptr || !menu->isVisible() || menu->activeAction() == nullptr)
                        return;
                    watch.stop();
                    for (QAction* action : menu->actions())
                        if (!action->isSeparator())
                            seen << action->text();
                    chosen = menu->activeAction()->text();
                    // Where the window system put it, in the screen's pixels.
                    menuPlace = tess::test::AbsolutePlace(QString::number(menu->winId()));
                    tess::test::Xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
                });
                watch.start();
                tess::test::Xdotool({QStringLiteral("key"), keys});
                const bool opened = tess::test::WaitWithEvents([&] { return !seen.isEmpty(); });
                watch.stop();
                QVERIFY2(opened, qPrintable(keys + QStringLiteral(" did not open the menu")));
                QCOMPARE(seen, entries);
                QCOMPARE(chosen, QStringLiteral("Connections"));
                const QRect area = tess::test::WorkArea();
                QVERIFY2(!menuPlace.isEmpty() && area.contains(menuPlace),
                         qPrintable(QStringLiteral("%1: the menu at %2 outside %3").arg(keys, Rect(menuPlace), Rect(area))));
                QVERIFY(tess::test::WaitWithEvents([] { return QApplication::activePopupWidget() == nullptr; }));
            }
            // An entry reached by the arrows and taken with Return: About, the fifth.
            bool about = false;
            WhenModal<CAboutDialog>([&](CAboutDialog* dialog) {
                about = true;
                dialog->done(0);
            });
            QVERIFY(TabTo(&window, start));
            QTimer steer;
            steer.setInterval(20);
            QObject::connect(&steer, &QTimer::timeout, [&] {
                auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                if (menu == nullptr || !menu->isVisible() || menu->activeAction() == nullptr)
                    return;
                steer.stop();
                tess::test::Xdotool({QStringLiteral("key"), QStringLiteral("Down"), QStringLiteral("Down"),
                                     QStringLiteral("Down"), QStringLiteral("Down"), QStringLiteral("Return")});
            });
            steer.start();
            tess::test::Xdotool({QStringLiteral("key"), QStringLiteral("F10")});
            QVERIFY2(tess::test::WaitWithEvents([&] { return about; }), "F10, Down and Return did not reach About");

            QVERIFY(TabTo(&window, start));
            ClickOnScreen(start);
            QVERIFY2(tess::test::WaitWithEvents([&] {
                         return StateText(&window) == QStringLiteral("RUNNING AS A DESKTOP APPLICATION");
                     }),
                     qPrintable(StateText(&window) + messages.join(QLatin1Char('\n'))));
            QVERIFY(FindEngineProcess(EngineBin().toStdU16String()).Valid());
            QAbstractButton* stop = EngineButton(&window, QStringLiteral("Stop"));
            QVERIFY(stop != nullptr && stop->isVisible());
            CheckControls(&window, QStringLiteral("running"));
            CheckAtMinimumSize(&window, QStringLiteral("running"));
            QVERIFY2(m_faults.isEmpty(), qPrintable(m_faults.join(QLatin1Char('\n'))));

            // A session in the list, selected: the list's headings whole, the state beside it.
            const QString status = EngineBin() + QStringLiteral("/TessalineStatus.sdf");
            const auto sqlite = [&status](const QString& sql) {
                QByteArray output;
                return tess::test::Run(QStringLiteral("sqlite3"),
                                       {QStringLiteral("-cmd"),
                                        QStringLiteral(".timeout %1").arg(tess::test::kUntestedTimeOutMs),
                                        status, sql},
                                       &output);
            };
            // In remote control, with no remote session behind it: opening it says why it cannot.
            QCOMPARE(sqlite(QStringLiteral("insert into CurrentStatus(SessionID, Terminal, Product, Description, Status, "
                                           "Progress, Speed, File, IsRemoteControl) values ('9000000001', 12, 'NV41', "
                                           "'Warehouse terminals', 'Receiving file', '45%', '118 KB/s', "
                                           "'C:\\nv\\orders.dat', 1)")),
                     0);
            QTableWidget* sessions = window.SessionList();
            QVERIFY(tess::test::WaitWithEvents([&] { return sessions->rowCount() == 1 && sessions->isVisible(); }));
            sessions->selectRow(0);
            QTest::qWait(100);
            CheckControls(&window, QStringLiteral("running, a session selected"));
            CheckAtMinimumSize(&window, QStringLiteral("running, a session selected"));
            QVERIFY2(m_faults.isEmpty(), qPrintable(m_faults.join(QLatin1Char('\n'))));

            // Return on the row, a real key, opens what a double click on it opens.
            QStringList opened;
            SetRemoteControllerPrompts({[&opened](QWidget*, const QString& text) { opened << text; }, {}});
            const QRect row = sessions->visualRect(sessions->model()->index(0, 1));
            const QPoint rowCentre =
                PlaceOnScreen(&window).topLeft() +
                sessions->viewport()->mapTo(&window, row.center()) * window.devicePixelRatioF();
            tess::test::Xdotool({QStringLiteral("mousemove"), QString::number(rowCentre.x()),
                                 QString::number(rowCentre.y()), QStringLiteral("click"), QStringLiteral("--repeat"),
                                 QStringLiteral("2"), QStringLiteral("--delay"), QStringLiteral("80"),
                                 QStringLiteral("1")});
            QVERIFY2(tess::test::WaitWithEvents([&] { return opened.size() == 1; }), "the double click opened nothing");
            QVERIFY2(opened[0].startsWith(QStringLiteral("Error opening server event!")), qPrintable(opened[0]));
            sessions->setFocus();
            QVERIFY(tess::test::WaitWithEvents([&] { return sessions->hasFocus(); }));
            tess::test::Xdotool({QStringLiteral("key"), QStringLiteral("Return")});
            QVERIFY2(tess::test::WaitWithEvents([&] { return opened.size() == 2; }), "Return on the row opened nothing");
            QCOMPARE(opened[1], opened[0]);
            SetRemoteControllerPrompts({});
            QCOMPARE(sqlite(QStringLiteral("delete from CurrentStatus where SessionID='9000000001'")), 0);
            QVERIFY(tess::test::WaitWithEvents([&] { return sessions->rowCount() == 0; }));

            QVERIFY(TabTo(&window, stop));
            QTest::keyClick(stop, Qt::Key_Space);
            QVERIFY(tess::test::WaitWithEvents([&] { return StateText(&window) == QStringLiteral("NOT RUNNING"); }));
            QVERIFY(!FindEngineProcess(EngineBin().toStdU16String()).Valid());
            window.done(0);
        }
        TerminateEngineProcess(EngineBin().toStdU16String(), 5000);
        QVERIFY2(m_faults.isEmpty(), qPrintable(m_faults.join(QLatin1Char('\n'))));
    }

    void advancedConfiguration()
    {
        CConfigurationDialog dialog(*m_holder);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog, tess::test::kHangCeilingMs));
        CheckControls(&dialog, QStringLiteral("as opened"));
        dialog.done(0);
        QVERIFY2(m_faults.isEmpty(), qPrintable(m_faults.join(QLatin1Char('\n'))));
    }

    // The log viewer cut to the screen: its headings whole, in bold with a row selected.
    void logViewer()
    {
        CViewLogDialog dialog(*m_holder);
        dialog.Model()->Reset({{QStringLiteral("12"), QStringLiteral("20261215"), QStringLiteral("22:01:33"),
                                QStringLiteral("New connection"), QString(), QStringLiteral("9000000001"),
                                QStringLiteral("1")}});
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog, tess::test::kHangCeilingMs));
        CheckWithLongestRows(&dialog, QStringLiteral("log"));
        dialog.done(0);
        QVERIFY2(m_faults.isEmpty(), qPrintable(m_faults.join(QLatin1Char('\n'))));
    }

    // A terminal screen taller than the screen's available area, and one that fits.
    void remoteControllerWindow()
    {
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        for (const QSize side : {QSize(480, area.height() + 200), QSize(320, 240)}) {
            auto* window = new CRemoteControllerWindow(*m_holder, u"00000001", 1, nullptr);
            window->setAttribute(Qt::WA_DeleteOnClose, false);
            QImage image(side, QImage::Format_RGB32);
            image.fill(Qt::white);
            QPainter(&image).fillRect(QRect(QPoint(side.width() / 2, side.height() / 2), QSize(10, 10)), Qt::black);
            window->ShowImage(image);
            window->show();
            QVERIFY(QTest::qWaitForWindowExposed(window, tess::test::kHangCeilingMs));
            QTest::qWait(200);
            const QString when = QStringLiteral("screen %1x%2").arg(side.width()).arg(side.height());
            CheckControls(window, when);
            QVERIFY(!window->View()->size().isEmpty());
            if (side.height() < area.height() / 2)
                QCOMPARE(window->View()->size(), side);
            // A point of the view is the same point of the terminal's screen, at any scale.
            const QPointF middle = window->View()->ImagePoint(QPointF(window->View()->width() / 2.0,
                                                                      window->View()->height() / 2.0));
            QVERIFY2(std::abs(middle.x() - side.width() / 2.0) <= 2 && std::abs(middle.y() - side.height() / 2.0) <= 2,
                     qPrintable(when));
            delete window;
        }
        QVERIFY2(m_faults.isEmpty(), qPrintable(m_faults.join(QLatin1Char('\n'))));
    }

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

    void listEditorsByKeys()
    {
        {
            CConnectionsDialog list(*m_holder);
            CheckListByKeys<CConnectionPropertiesDialog>(list);
        }
        CProductsDialog list(*m_holder, false);
        CheckListByKeys<CProductPropertiesDialog>(list);
    }
};

QTEST_MAIN(EditorsScreenTest)
#include "test_interface_editors_screen.moc"
