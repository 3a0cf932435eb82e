// The real operator's program on an X screen with a window manager and a tray (tests/interface/
// xsession.sh), driven from outside with xdotool as a person would: clicks and double-clicks on
// the editor's lists, a modal editor minimised with its own caption glyph, windows brought back
// from the tray or by a second start, and where message boxes open. Where a control lies is
// measured on the same windows made in this process (same fonts, same style); pictures of the
// screen go to the test's folder for a person to look at.
#include "InterfaceTestSupport.h"
#include "XWindows.h"
#include "WidgetFinder.h"
#include "interface/ConnectionPropertiesDialog.h"
#include "interface/ConnectionsDialog.h"
#include "interface/SharedState.h"
#include "interface/SkinArt.h"
#include "interface/SkinnedDialog.h"

#include <QHeaderView>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>

#include <optional>

using namespace tess;
using tess::test::FindByName;

// On an X screen Qt talks to the session bus through libdbus, which keeps a buffer of its own
// until the process ends; nothing of ours is let go here.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so\n";
}

namespace
{

using test::TrayIconOf;
using test::VisibleWindows;
using test::Xdotool;
using Window = test::XWindow;
using test::WaitWithEvents;

std::optional<Window> Named(qint64 pid, const QString& name, const QString& notId = {})
{
    for (const Window& window : VisibleWindows(pid))
        if (window.name == name && window.id != notId && window.geometry.width() > 64)
            return window;
    return std::nullopt;
}
// The main window: the only big window the program starts with, then known by its id.
std::optional<Window> MainWindowOf(qint64 pid, const QString& id = {})
{
    for (const Window& window : VisibleWindows(pid))
        if (id.isEmpty() ? window.geometry.width() >= 400 : window.id == id)
            return window;
    return std::nullopt;
}

void Click(QPoint at, int times = 1)
{
    QStringList arguments{QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                          QStringLiteral("click")};
    if (times > 1)
        arguments << QStringLiteral("--repeat") << QString::number(times) << QStringLiteral("--delay")
                  << QStringLiteral("80");
    arguments << QStringLiteral("1");
    Xdotool(arguments);
}
void Key(const QString& key) { Xdotool({QStringLiteral("key"), key}); }

// A click the tray or the program was not ready for is lost on a loaded machine: the icon is
// clicked again while `back` does not hold, never once it does (a second click hides again).
template <typename Back> bool ClickTrayIconUntil(qint64 pid, Back back)
{
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        std::optional<Window> icon;
        if (!WaitWithEvents([&] { return (icon = TrayIconOf(pid)).has_value(); }))
            return false;
        Click(icon->geometry.center());
        // A loaded program may take longer than a few seconds to come back, and a click made
        // again then hides it: each click waits as long as anything the program should do.
        if (WaitWithEvents(back, test::kHangCeilingMs))
            return true;
    }
    return false;
}

// The screen as a person sees it, kept in the test's folder.
void Picture(const QString& name)
{
    test::Run(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                         QDir::current().filePath(QStringLiteral("desktop-%1.png").arg(name))});
}

// The places of a list, relative to its window's top left.
struct ListPlaces
{
    QPoint firstRow;
    QPoint belowTheRows; // empty space under the last row (the lists hold one row here)
    QPoint modify;
};

ListPlaces Measure(QWidget* window, QTableView* list, QWidget* modify)
{
    const int row = list->verticalHeader()->defaultSectionSize();
    QWidget* viewport = list->viewport();
    return {viewport->mapTo(window, QPoint(viewport->width() / 4, row / 2)),
            viewport->mapTo(window, QPoint(viewport->width() / 4, std::max(row * 2, viewport->height() - 12))),
            modify->mapTo(window, modify->rect().center())};
}

// The caption's minimise glyph of a skinned window without a maximise glyph.
QPoint MinimiseGlyph(const QRect& window)
{
    return {window.left() + window.width() - 2 * ui::kGlyphWidth + ui::kGlyphWidth / 2, window.top() + 14};
}

} // namespace

class DesktopTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_root;
    QTemporaryDir m_runtime;
    QProcess m_interface;
    // Places measured on this process's own copies of the windows.
    ListPlaces m_connections;
    QPoint m_connectionsDelete;
    QString m_mainId;
    struct Page
    {
        QString tab;
        QPoint tabAt;
        ListPlaces places;
        QString editor;
    };
    QList<Page> m_pages;
    QPoint m_description;
    QPoint m_save;

    QString Bin() const { return QDir(m_root.path()).canonicalPath() + QStringLiteral("/bin"); }
    QString ConnectionsText() const
    {
        const QByteArray bytes = test::ReadBytes(Bin() + QStringLiteral("/Connections.ini"));
        return bytes.startsWith("\xFF\xFE") ? QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData() + 2),
                                                                 (bytes.size() - 2) / 2)
                                            : QString::fromLatin1(bytes);
    }
    bool InterfaceRuns() const { return m_interface.state() == QProcess::Running; }
    qint64 Pid() const { return m_interface.processId(); }

    // Reads the window again while it shows until its place passes the check; the last reading stays.
    template <typename Read, typename Check> static void WaitForPlace(std::optional<Window>& window, Read read, Check check)
    {
        WaitWithEvents([&] {
            if (std::optional<Window> now = read())
                window = now;
            return check(window->geometry);
        });
    }
    // Waits for the window and gives its place; nullopt when it never showed.
    std::optional<Window> Awaited(const QString& name)
    {
        std::optional<Window> found;
        WaitWithEvents([&] {
            found = Named(Pid(), name, m_mainId);
            return found.has_value() || !InterfaceRuns();
        });
        return found;
    }
    bool Gone(const QString& name)
    {
        return WaitWithEvents([&] { return !Named(Pid(), name, m_mainId).has_value(); });
    }
    // A short look for a window that must not show.
    bool StaysAway(const QString& name)
    {
        return !WaitWithEvents([&] { return Named(Pid(), name, m_mainId).has_value(); }, 1500);
    }

    void StartInterface()
    {
        m_interface.setProcessChannelMode(QProcess::ForwardedChannels);
        m_interface.start(Bin() + QStringLiteral("/TessalineInterface"), {});
        QVERIFY(m_interface.waitForStarted(test::kHangCeilingMs));
        // The program starts at the pace of the machine's whole load.
        QVERIFY2(WaitWithEvents([&] { return MainWindowOf(Pid()).has_value() || !InterfaceRuns(); },
                                test::kOtherProcessCeilingMs),
                 "the main window never showed");
        QVERIFY2(MainWindowOf(Pid()).has_value(), "the main window never showed");
        m_mainId = MainWindowOf(Pid())->id;
        QVERIFY2(WaitWithEvents([&] { return TrayIconOf(Pid()).has_value(); }), "no tray icon");
    }
    std::optional<Window> OpenConnections()
    {
        const std::optional<Window> main = MainWindowOf(Pid(), m_mainId);
        if (!main)
            return std::nullopt;
        // The menu glyph lies left of the minimise glyph. The keys go to the menu once it shows
        // (a new window of the program): sent before, a loaded program takes them elsewhere.
        QStringList before;
        for (const Window& window : VisibleWindows(Pid()))
            before.append(window.id);
        Click(MinimiseGlyph(main->geometry) - QPoint(ui::kGlyphWidth, 0));
        const bool menuShown = WaitWithEvents(
            [&]
            {
                for (const Window& window : VisibleWindows(Pid()))
                    if (!before.contains(window.id))
                        return true;
                return !InterfaceRuns();
            },
            test::kOtherProcessCeilingMs);
        if (!menuShown || !InterfaceRuns())
            return std::nullopt;
        Key(QStringLiteral("Down"));
        Key(QStringLiteral("Return"));
        return Awaited(QStringLiteral("Connections"));
    }

  private slots:
    void initTestCase()
    {
        QVERIFY2(!qgetenv("DISPLAY").isEmpty(), "run through tests/interface/xsession.sh");
        QVERIFY2(WaitWithEvents([] { return QSystemTrayIcon::isSystemTrayAvailable(); }), "no tray on the screen");
        QVERIFY(m_root.isValid() && m_runtime.isValid());
        QVERIFY(QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toUtf8());
        QVERIFY(QDir().mkpath(Bin()));
        QVERIFY(QFile::copy(test::ProgramDir() + QStringLiteral("/TessalineInterface"),
                            Bin() + QStringLiteral("/TessalineInterface")));
        QVERIFY(test::WriteBytes(Bin() + QStringLiteral("/Configurations.ini"), "[Drives]\r\nC=/tmp\r\n"));

        // The places of the controls, on this process's own copies of the windows.
        ui::CDadosCarregados state(Bin().toStdU16String());
        {
            ui::CConnectionsDialog connections(state);
            connections.show();
            QVERIFY(QTest::qWaitForWindowExposed(&connections, tess::test::kHangCeilingMs));
            m_connections = Measure(&connections, connections.List(), FindByName(&connections, QStringLiteral("Modify")));
            QWidget* remove = FindByName(&connections, QStringLiteral("Delete"));
            m_connectionsDelete = remove->mapTo(&connections, remove->rect().center());
        }
        {
            ui::CConnectionPropertiesDialog properties;
            properties.show();
            QVERIFY(QTest::qWaitForWindowExposed(&properties, tess::test::kHangCeilingMs));
            QWidget* description = FindByName(&properties, QStringLiteral("Description"));
            m_description = description->mapTo(&properties, description->rect().center());
            QWidget* save = nullptr;
            for (QWidget* child : properties.findChildren<QWidget*>())
                if (child->accessibleName() == QStringLiteral("Save") && child->parentWidget() == &properties)
                    save = child;
            QVERIFY(save != nullptr);
            m_save = save->mapTo(&properties, save->rect().center());
            auto* tabs = qobject_cast<QTabWidget*>(FindByName(&properties, QStringLiteral("Tabs")));
            QVERIFY(tabs != nullptr);
            const struct
            {
                const char* tab;
                const char* list;
                const char* editor;
            } pages[] = {{"Application1", "Applications", "Application Properties"},
                         {"Permissions", "Permission List", "Permission Properties"}};
            for (const auto& page : pages)
            {
                int index = -1;
                for (int i = 0; i < tabs->count(); ++i)
                    if (tabs->tabText(i) == QLatin1String(page.tab))
                        index = i;
                QVERIFY2(index >= 0, page.tab);
                tabs->setCurrentIndex(index);
                QTest::qWait(100);
                QWidget* shown = tabs->widget(index);
                auto* list = qobject_cast<QTableView*>(FindByName(shown, QLatin1String(page.list)));
                QVERIFY2(list != nullptr, page.list);
                QWidget* modify = FindByName(shown, QStringLiteral("Modify"));
                QVERIFY(modify != nullptr);
                m_pages.append({QLatin1String(page.tab),
                                tabs->tabBar()->mapTo(&properties, tabs->tabBar()->tabRect(index).center()),
                                Measure(&properties, list, modify), QLatin1String(page.editor)});
            }
        }
    }

    void init()
    {
        QVERIFY(test::WriteBytes(Bin() + QStringLiteral("/Connections.ini"),
                                 "[Connection_1]\r\nDescription=Counter\r\nActive=1\r\nType=3\r\nPort=9000\r\n"
                                 "Timeout=10\r\nTries=3\r\nApplication1=C:\\Apps\\Import.exe P1\r\n"
                                 "Timeout_Application1=300\r\nPermissions=0\r\nPermissions_Details=\r\n"));
    }

    void cleanup()
    {
        if (m_interface.state() != QProcess::NotRunning)
        {
            m_interface.terminate();
            if (!m_interface.waitForFinished(15000))
                m_interface.kill();
            m_interface.waitForFinished(5000);
        }
    }

    // A press on a list's empty space keeps its selection: Modify after such a click, and a
    // double-click below the last row, open the selected row. The connections list, then the
    // application and permission lists of the connection's editor.
    void listsKeepTheSelectionUnderARealMouse()
    {
        StartInterface();
        const std::optional<Window> connections = OpenConnections();
        QVERIFY2(connections, "Connections did not open");
        const QPoint at = connections->geometry.topLeft();
        const QString editor = QStringLiteral("Connection Properties");

        Click(at + m_connections.firstRow);
        Click(at + m_connections.belowTheRows);
        Click(at + m_connections.modify);
        QVERIFY2(Awaited(editor), "Modify after a click on empty space opened nothing");
        Key(QStringLiteral("Escape"));
        QVERIFY(Gone(editor));

        Click(at + m_connections.firstRow);
        Click(at + m_connections.belowTheRows, 2);
        const std::optional<Window> properties = Awaited(editor);
        QVERIFY2(properties, "a double-click below the last row opened nothing");
        Picture(QStringLiteral("double-click-below-the-rows"));

        for (const Page& page : std::as_const(m_pages))
        {
            const QPoint on = properties->geometry.topLeft();
            Click(on + page.tabAt);
            QTest::qWait(200);
            Click(on + page.places.firstRow);
            Click(on + page.places.belowTheRows);
            Click(on + page.places.modify);
            QVERIFY2(Awaited(page.editor), qPrintable(page.tab + QStringLiteral(": Modify opened nothing")));
            Key(QStringLiteral("Escape"));
            QVERIFY(Gone(page.editor));
            Click(on + page.places.firstRow);
            Click(on + page.places.belowTheRows, 2);
            QVERIFY2(Awaited(page.editor), qPrintable(page.tab + QStringLiteral(": the double-click opened nothing")));
            Key(QStringLiteral("Escape"));
            QVERIFY(Gone(page.editor));
        }
        // Without a selection the empty space opens nothing.
        Key(QStringLiteral("Escape"));
        QVERIFY(Gone(editor));
        Key(QStringLiteral("Escape"));
        QVERIFY(Gone(QStringLiteral("Connections")));
        const std::optional<Window> fresh = OpenConnections();
        QVERIFY(fresh);
        Click(fresh->geometry.topLeft() + m_connections.belowTheRows, 2);
        QVERIFY(StaysAway(editor));
    }

    // The connection's editor minimised with its own glyph over Connections: the tray brings
    // it back, with what was typed, and Save stores it.
    void minimisedEditorComesBackFromTheTray()
    {
        StartInterface();
        const std::optional<Window> connections = OpenConnections();
        QVERIFY2(connections, "Connections did not open");
        const QString editor = QStringLiteral("Connection Properties");
        Click(connections->geometry.topLeft() + m_connections.firstRow);
        Click(connections->geometry.topLeft() + m_connections.modify);
        std::optional<Window> properties = Awaited(editor);
        QVERIFY(properties);
        Click(properties->geometry.topLeft() + m_description);
        Key(QStringLiteral("ctrl+a"));
        Xdotool({QStringLiteral("type"), QStringLiteral("Edited counter")});

        Click(MinimiseGlyph(properties->geometry));
        QVERIFY2(Gone(editor), "the glyph did not minimise the editor");
        QTest::qWait(500);
        // A click the tray or the program was not ready for is made again.
        const bool back =
            ClickTrayIconUntil(Pid(), [&] { return Named(Pid(), editor, m_mainId).has_value(); });
        properties = back ? Awaited(editor) : std::nullopt;
        Picture(QStringLiteral("editor-back-from-the-tray"));
        QVERIFY2(properties, "the tray did not bring back the window that holds the input");
        Click(properties->geometry.topLeft() + m_save);
        // The connection has no password: Save asks first.
        QVERIFY(Awaited(QStringLiteral("Tessaline")));
        Key(QStringLiteral("y"));
        QVERIFY(Gone(editor));
        QVERIFY2(WaitWithEvents([&] { return ConnectionsText().contains(QStringLiteral("Description=Edited counter\r\n")); }),
                 qPrintable(ConnectionsText()));
        QVERIFY(InterfaceRuns());
    }

    // The main window comes back where it was, from the tray and when a second copy is started:
    // where the window manager first put it, and where the operator then dragged it. A message
    // box opens over the middle of its window.
    void windowsComeBackWhereTheyWere()
    {
        StartInterface();
        const QString id = m_mainId;
        std::optional<Window> main = MainWindowOf(Pid(), id);
        QVERIFY(main);
        const auto minimiseAndBringBack = [&](const QString& way) {
            const QPoint place = main->geometry.topLeft();
            Click(MinimiseGlyph(main->geometry));
            QVERIFY2(WaitWithEvents([&] { return !MainWindowOf(Pid(), id).has_value(); }), qPrintable(way));
            QTest::qWait(500);
            if (way.startsWith(QStringLiteral("tray")))
            {
                QVERIFY2(ClickTrayIconUntil(Pid(), [&] { return MainWindowOf(Pid(), id).has_value(); }),
                         qPrintable(way));
            }
            else
            {
                QCOMPARE(test::Run(Bin() + QStringLiteral("/TessalineInterface"), {}), 0);
            }
            QVERIFY2(WaitWithEvents([&] { return MainWindowOf(Pid(), id).has_value(); }), qPrintable(way));
            // Mapped first, then moved back: wait for the place (a loaded machine is slow to move).
            WaitForPlace(main, [&] { return MainWindowOf(Pid(), id); },
                         [&](const QRect& now) { return now.topLeft() == place; });
            QVERIFY(main);
            QVERIFY2(main->geometry.topLeft() == place, qPrintable(QStringLiteral("%1: back at %2,%3, left at %4,%5")
                                                                        .arg(way)
                                                                        .arg(main->geometry.x())
                                                                        .arg(main->geometry.y())
                                                                        .arg(place.x())
                                                                        .arg(place.y())));
        };
        QVERIFY(main->geometry.topLeft() != QPoint(0, 0));
        minimiseAndBringBack(QStringLiteral("tray"));
        if (QTest::currentTestFailed())
            return;
        minimiseAndBringBack(QStringLiteral("second copy"));
        if (QTest::currentTestFailed())
            return;
        Picture(QStringLiteral("back-where-it-was"));

        // Dragged by its caption to a place of the operator's choosing.
        const QPoint grip = main->geometry.topLeft() + QPoint(120, 12);
        Xdotool({QStringLiteral("mousemove"), QString::number(grip.x()), QString::number(grip.y()),
                 QStringLiteral("mousedown"), QStringLiteral("1")});
        for (int step = 1; step <= 10; ++step)
        {
            Xdotool({QStringLiteral("mousemove"), QString::number(grip.x() - 9 * step),
                     QString::number(grip.y() + 13 * step)});
            QTest::qWait(30);
        }
        Xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
        const QPoint before = main->geometry.topLeft();
        WaitForPlace(main, [&] { return MainWindowOf(Pid(), id); },
                     [&](const QRect& now) { return now.topLeft() != before; });
        QVERIFY(main);
        QVERIFY2(main->geometry.topLeft() != before, "the drag did not move the window");
        minimiseAndBringBack(QStringLiteral("tray after a drag"));
        if (QTest::currentTestFailed())
            return;

        // "Delete" asks over Connections.
        const std::optional<Window> connections = OpenConnections();
        QVERIFY(connections);
        Click(connections->geometry.topLeft() + m_connections.firstRow);
        Click(connections->geometry.topLeft() + m_connectionsDelete);
        std::optional<Window> box = Awaited(QStringLiteral("Tessaline"));
        QVERIFY2(box, "no question");
        // The box is moved over its window right after it shows: wait for the move, not the map.
        const auto over = [&](const QRect& now) {
            const QPoint off = now.center() - connections->geometry.center();
            return std::abs(off.x()) <= 40 && std::abs(off.y()) <= 40;
        };
        WaitForPlace(box, [&] { return Named(Pid(), QStringLiteral("Tessaline"), m_mainId); }, over);
        Picture(QStringLiteral("message-over-its-window"));
        QVERIFY2(over(box->geometry),
                 qPrintable(QStringLiteral("the box's middle %1,%2, its window's %3,%4")
                                .arg(box->geometry.center().x())
                                .arg(box->geometry.center().y())
                                .arg(connections->geometry.center().x())
                                .arg(connections->geometry.center().y())));
        Key(QStringLiteral("Escape"));
        QVERIFY(Gone(QStringLiteral("Tessaline")));
        QVERIFY(ConnectionsText().contains(QStringLiteral("Description=Counter")));
    }
};

QTEST_MAIN(DesktopTest)
#include "test_interface_desktop.moc"
