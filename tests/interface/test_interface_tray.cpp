// The real operator's program on an X screen with a window manager and a tray (tests/interface/
// xsession.sh): minimising hides it in the tray, where it keeps working; a tray click brings it
// back. Driven from outside with xdotool, as an operator would, against a copy of the real engine.
#include "HeldTerminal.h"
#include "InterfaceTestSupport.h"
#include "XWindows.h"
#include "common/Scrambler.h"
#include "common/SecuritySettings.h"
#include "common/TextHelpers.h"
#include "tests/engine/host/ConnectionTestSupport.h"
#include "tests/engine/session/SessionTestSupport.h"

#include <QElapsedTimer>
#include <QImage>
#include <QProcessEnvironment>
#include <QSystemTrayIcon>
#include <QTemporaryDir>

#include <memory>

using namespace tess;

// On an X screen Qt talks to the session bus through libdbus, which keeps a buffer of its own
// until the process ends; nothing of ours is let go here.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so\n";
}

namespace
{

constexpr char kPassword[] = "tray-secret";
// Ceiling for anything the desktop or the engine should do: only catches a hang. The program,
// the engine and the tray are other processes that start and answer at the pace of the
// machine's whole load (the sanitizers, a busy two-core machine).
constexpr int kHang = tess::test::kOtherProcessCeilingMs;

// A terminal held connected with this test's password.
class Terminal : public test::HeldTerminal
{
  public:
    Terminal(int port, int number) : HeldTerminal(port, number, kPassword) {}
};

using test::TrayIconOf;
using test::VisibleWindows;
using test::Xdotool;
using Window = test::XWindow;

// The main window is the big one, the tray icon the small one the tray embedded.
std::optional<Window> MainWindowOf(qint64 pid)
{
    for (const Window& window : VisibleWindows(pid))
        if (window.geometry.width() >= 400)
            return window;
    return std::nullopt;
}

QImage Grab(const QString& windowId)
{
    QByteArray png;
    test::Run(QStringLiteral("import"), {QStringLiteral("-window"), windowId, QStringLiteral("png:-")}, &png);
    return QImage::fromData(png, "PNG");
}

// Whether the picture holds a pixel near the colour: the tray pictures differ by their disc.
bool Shows(const QImage& image, QColor colour)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
        {
            const QColor pixel = image.pixelColor(x, y);
            if (std::abs(pixel.red() - colour.red()) < 12 && std::abs(pixel.green() - colour.green()) < 12 &&
                std::abs(pixel.blue() - colour.blue()) < 12)
                return true;
        }
    return false;
}

const QColor kSessionsDisc(46, 160, 67);
const QColor kRunningDisc(36, 110, 200);

} // namespace

class TrayTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_root;
    QTemporaryDir m_runtime;
    int m_port = 0;
    QProcess m_engine;
    QProcess m_interface;

    QString Bin() const { return QDir(m_root.path()).canonicalPath() + QStringLiteral("/bin"); }
    QString Ini() const { return Bin() + QStringLiteral("/Configurations.ini"); }
    QString MaintenanceKey() const
    {
        const QString text = QString::fromUtf8(test::ReadBytes(Ini()));
        const int at = text.indexOf(QStringLiteral("MaintenanceMode="));
        return at < 0 ? QString() : text.mid(at + 16, 1);
    }
    void WriteIni(const char* extra)
    {
        QVERIFY(test::WriteBytes(Ini(), "[Drives]\r\nC=" + Bin().toUtf8() + "/c\r\n" + QByteArray(extra)));
    }
    bool InterfaceRuns() const { return m_interface.state() == QProcess::Running; }

    // The engine and the tray start slowly on a loaded machine: a longer ceiling than the others.
    template <typename Condition> static bool WaitFor(Condition condition, int ceilingMs = kHang)
    {
        return test::WaitWithEvents(condition, ceilingMs);
    }
    // WaitFor while the program runs: one that ended (it could not reach its screen) ends the wait.
    template <typename Condition> bool WaitWhileRunning(Condition condition)
    {
        return WaitFor([&] { return !InterfaceRuns() || condition(); }) && InterfaceRuns();
    }

  private slots:
    void initTestCase()
    {
        QVERIFY2(!qgetenv("DISPLAY").isEmpty(), "run through tests/interface/xsession.sh");
        // The tray's window shows a moment before it owns the tray selection, and the program
        // decides at its start whether it has a tray.
        QVERIFY2(WaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }), "no tray on the screen");
        QVERIFY(m_root.isValid() && m_runtime.isValid());
        QVERIFY(QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toUtf8());
        QVERIFY(QDir().mkpath(Bin() + QStringLiteral("/c/nv")));
        QVERIFY(test::EngineCopy::Install(Bin()));
        QVERIFY(QFile::copy(test::ProgramDir() + QStringLiteral("/TessalineInterface"),
                            Bin() + QStringLiteral("/TessalineInterface")));
        m_port = test::FreePort();
        QVERIFY(m_port > 0);
        QVERIFY(test::WriteBytes(
            Bin() + QStringLiteral("/Connections.ini"),
            QByteArray("[Connection_1]\r\nActive=1\r\nType=3\r\nPort=") + QByteArray::number(m_port) +
                "\r\nTimeout=" + QByteArray::number(tess::test::kUntestedTimeOutSeconds) +
                "\r\nTries=1\r\nDescription=Counter\r\nPassword=" +
                QByteArray::fromStdString(ToUtf8(Scramble(Widen(kPassword), kDefaultConnectionKey))) +
                "\r\nEncrypted=0\r\nPermissions=0\r\n"));
        QVERIFY(test::WriteBytes(Bin() + QStringLiteral("/Products.ini"), "[Product_1]\r\nCode=NV41\r\nPath=C:\\nv\\\r\n"));
    }

    void cleanup()
    {
        for (QProcess* process : {&m_interface, &m_engine})
            if (process->state() != QProcess::NotRunning)
            {
                process->terminate();
                if (!process->waitForFinished(15000))
                    process->kill();
                process->waitForFinished(5000);
            }
    }

    // Minimised by the window manager and by the caption's glyph, the program stays in the tray,
    // and a maintenance drain that ends while it is hidden still stops the engine.
    void minimiseKeepsTheProgramInTheTray()
    {
        WriteIni("");
        m_engine.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_engine.start(Bin() + QStringLiteral("/TessalineEngine"), {});
        QVERIFY(m_engine.waitForStarted(kHang));
        QVERIFY(WaitFor([this] { return test::Accepts(m_port) || m_engine.state() == QProcess::NotRunning; }));
        QVERIFY(test::Accepts(m_port));
        Terminal terminal(m_port, 1);
        QVERIFY2(terminal.Identified(), terminal.Answer.c_str());

        m_interface.setProcessChannelMode(QProcess::ForwardedChannels);
        m_interface.start(Bin() + QStringLiteral("/TessalineInterface"), {});
        QVERIFY(m_interface.waitForStarted(kHang));
        const qint64 pid = m_interface.processId();
        QVERIFY2(WaitWhileRunning([&] { return MainWindowOf(pid).has_value(); }), "the main window never showed");
        QVERIFY2(WaitWhileRunning([&] { return TrayIconOf(pid).has_value(); }), "no tray icon");
        // The session is listed: the tray shows the sessions picture.
        QVERIFY2(WaitWhileRunning([&] { return Shows(Grab(TrayIconOf(pid)->id), kSessionsDisc); }), "session not listed");

        // Drain: the engine refuses new terminals; the interface keeps the running picture.
        WriteIni("[Service]\r\nMaintenanceMode=1\r\n");
        QVERIFY(WaitWhileRunning([&] {
            const auto icon = TrayIconOf(pid);
            return icon && Shows(Grab(icon->id), kRunningDisc);
        }));

        const Window main = *MainWindowOf(pid);
        Xdotool({QStringLiteral("windowminimize"), main.id});
        QVERIFY2(WaitFor([&] { return !MainWindowOf(pid).has_value() || !InterfaceRuns(); }), "not minimised");
        // The fault ended the program about a second after the window hid: give it far longer.
        QTest::qWait(4000);
        QVERIFY2(InterfaceRuns(), "minimising ended the program");
        QVERIFY(TrayIconOf(pid).has_value());

        // A click on the tray icon brings the window back.
        const QRect icon = TrayIconOf(pid)->geometry;
        Xdotool({QStringLiteral("mousemove"), QString::number(icon.center().x()), QString::number(icon.center().y()),
                 QStringLiteral("click"), QStringLiteral("1")});
        QVERIFY2(WaitWhileRunning([&] { return MainWindowOf(pid).has_value(); }), "the tray click did not restore it");
        QCOMPARE(MainWindowOf(pid)->geometry.size(), main.geometry.size());

        // The caption's own minimise glyph (two glyphs from the right edge) does the same.
        const QRect shown = MainWindowOf(pid)->geometry;
        Xdotool({QStringLiteral("mousemove"), QString::number(shown.right() - 46 - 23),
                 QString::number(shown.top() + 16), QStringLiteral("click"), QStringLiteral("1")});
        QVERIFY2(WaitFor([&] { return !MainWindowOf(pid).has_value() || !InterfaceRuns(); }), "glyph did nothing");
        QTest::qWait(4000);
        QVERIFY2(InterfaceRuns(), "minimising ended the program");
        QCOMPARE(m_engine.state(), QProcess::Running);
        QCOMPARE(MaintenanceKey(), QStringLiteral("1"));

        // The last session ends while the window is hidden: the interface stops the engine and
        // leaves maintenance mode.
        terminal.End();
        QVERIFY2(WaitFor([this] { return m_engine.state() == QProcess::NotRunning; }), "engine not stopped");
        QCOMPARE(m_engine.exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_engine.exitCode(), 0);
        QVERIFY(WaitFor([this] { return MaintenanceKey() == QStringLiteral("0"); }));
        QVERIFY(InterfaceRuns());
        QVERIFY(TrayIconOf(pid).has_value());
    }

    // Started before any tray is on its screen (a panel that comes later in the session): the
    // icon shows once a tray appears.
    void trayThatComesLaterGetsTheIcon()
    {
        WriteIni("");
        // A screen of its own, without a tray; its children (the program, the tray, xdotool)
        // are sent there through DISPLAY.
        QProcess screen;
        // Its messages go to the test's log: a screen the program cannot reach may say why.
        // -noreset: the screen is not rebuilt when its first client (xdpyinfo below) leaves.
        screen.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        screen.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                              QStringLiteral("0"), QStringLiteral("1024x768x24"),
                                              QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                              QStringLiteral("-noreset")});
        QVERIFY(screen.waitForStarted(kHang));
        const std::unique_ptr<QProcess, void (*)(QProcess*)> screenEnder(&screen, [](QProcess* p) {
            p->terminate();
            if (!p->waitForFinished(15000))
                p->kill();
            p->waitForFinished(5000);
        });
        QVERIFY(WaitFor([&] { return screen.canReadLine() || screen.state() == QProcess::NotRunning; }));
        const QByteArray display = ":" + screen.readLine().trimmed();
        QVERIFY2(display.size() > 1, "Xvfb gave no display number");
        const QByteArray ownDisplay = qgetenv("DISPLAY");
        qputenv("DISPLAY", display);
        const std::unique_ptr<const QByteArray, void (*)(const QByteArray*)> displayBack(
            &ownDisplay, [](const QByteArray* value) { qputenv("DISPLAY", *value); });
        QVERIFY2(WaitFor([] { return test::Run(QStringLiteral("xdpyinfo"), {}) == 0; }), "the screen never answered");

        m_interface.setProcessChannelMode(QProcess::ForwardedChannels);
        m_interface.start(Bin() + QStringLiteral("/TessalineInterface"), {});
        QVERIFY(m_interface.waitForStarted(kHang));
        const qint64 pid = m_interface.processId();
        QVERIFY2(WaitWhileRunning([&] { return MainWindowOf(pid).has_value(); }), "the main window never showed");
        QVERIFY(!TrayIconOf(pid).has_value());

        QProcess tray;
        tray.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        tray.start(QStringLiteral("trayer"),
                   {QStringLiteral("--edge"), QStringLiteral("bottom"), QStringLiteral("--align"), QStringLiteral("right"),
                    QStringLiteral("--widthtype"), QStringLiteral("pixel"), QStringLiteral("--width"), QStringLiteral("160"),
                    QStringLiteral("--heighttype"), QStringLiteral("pixel"), QStringLiteral("--height"), QStringLiteral("32"),
                    QStringLiteral("--transparent"), QStringLiteral("false"), QStringLiteral("--tint"),
                    QStringLiteral("0xdddddd")});
        QVERIFY(tray.waitForStarted(kHang));
        const std::unique_ptr<QProcess, void (*)(QProcess*)> trayEnder(&tray, [](QProcess* p) {
            p->kill();
            p->waitForFinished(5000);
        });
        QVERIFY2(WaitFor([&] { return TrayIconOf(pid).has_value() || !InterfaceRuns(); }),
                 "the tray that came later never got the icon");
        QVERIFY(InterfaceRuns());
    }
};

QTEST_MAIN(TrayTest)
#include "test_interface_tray.moc"
