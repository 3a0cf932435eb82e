// Remote-controller windows against a copy of the real engine: terminals over loopback run
// "40" sessions; the windows show their screens, forward keys, mouse, texts, clipboards and
// files, capture screens and end sessions, all through the engine's exchange.
#include "InterfaceTestSupport.h"
#include "WidgetFinder.h"
#include "common/DateHelpers.h"
#include "common/TextHelpers.h"
#include "common/remote/RemoteControlEvents.h"
#include "common/sqlite/DataBase.h"
#include "interface/RemoteControllerDialogs.h"
#include "interface/RemoteControllerWindow.h"
#include "interface/SharedState.h"
#include "platform/NamedEvent.h"
#include "tests/engine/services/RemoteTerminalSupport.h"
#include "tests/support/EventNamespace.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <memory>
#include <thread>

using namespace tess;
using namespace tess::ui;

namespace
{

QString Q(const std::u16string& text) { return QString::fromStdU16String(text); }

// A JPEG of one colour made by cjpeg.
QByteArray Cjpeg(const QString& dir, int w, int h, QColor c)
{
    static int counter = 0;
    const QString ppm = dir + QStringLiteral("/in%1.ppm").arg(++counter);
    const QString jpg = dir + QStringLiteral("/out%1.jpg").arg(counter);
    QByteArray bytes = QStringLiteral("P6\n%1 %2\n255\n").arg(w).arg(h).toLatin1();
    for (int i = 0; i < w * h; ++i)
        bytes.append(char(c.red())).append(char(c.green())).append(char(c.blue()));
    if (!test::WriteBytes(ppm, bytes) ||
        test::Run(QStringLiteral("cjpeg"), {QStringLiteral("-quality"), QStringLiteral("95"), QStringLiteral("-outfile"),
                                            jpg, ppm}) != 0)
        return {};
    return test::ReadBytes(jpg);
}

bool Near(QColor a, QColor b, int tolerance = 16)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// What the window shows at a pixel of the terminal's screen.
QColor Shown(CRemoteControllerWindow* window, int x, int y)
{
    return window->View()->grab().toImage().pixelColor(x, y);
}

QByteArray RandomBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(random.bounded(256));
    return bytes;
}

struct Terminal
{
    int Fd = -1;
    std::u16string Id;
    ~Terminal()
    {
        if (Fd >= 0)
            ::close(Fd);
    }
};

} // namespace

class RemoteWindowTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_root;
    test::EngineCopy m_engine;
    int m_port = 0;
    std::unique_ptr<CDadosCarregados> m_state;
    QStringList m_messages;
    QStringList m_questions;
    bool m_answer = true;

    QString Bin() const { return m_root.path() + QStringLiteral("/bin"); }
    QString Temp() const { return Bin() + QStringLiteral("/RemoteControlTemp"); }
    QString Work(const QString& name) const { return m_root.path() + QStringLiteral("/work/") + name; }
    QString ScreenFile(const Terminal& t) const { return Temp() + QLatin1Char('/') + Q(t.Id) + QStringLiteral(".jpg"); }

    static void Write(const QString& path, const std::string& text)
    {
        QVERIFY(test::WriteBytes(path, QByteArray::fromStdString(text)));
    }

    // A terminal in a "40" session whose events the engine has made.
    bool Start(Terminal& t, int number, const std::string& size = "240,320")
    {
        t.Fd = test::Identified(m_port, number);
        if (t.Fd < 0 || !test::WriteAll(t.Fd, test::Frame("40", size)))
            return false;
        return test::WaitUntil(
            [&] {
                CDataBaseRecordset rs(m_state->StatusDatabase());
                if (!rs.Execute(u"Select SessionID From CurrentStatus Where IsRemoteControl=1 And Terminal=?",
                                {SqlValue(int64_t{number})}, false) ||
                    !rs.MoveNext())
                    return false;
                t.Id = rs.GetFieldValue(0);
                return NamedEventMode(RemoteServerEventName(t.Id)) != 0 &&
                       NamedEventMode(RemoteClientEventName(t.Id)) != 0;
            },
            tess::test::kHangCeilingMs);
    }

    bool End(Terminal& t)
    {
        test::ClientFrame f;
        const bool ok = test::WriteAll(t.Fd, test::Frame("98", "")) && test::ReadFrame(t.Fd, f, tess::test::kHangCeilingMs) && f.Code == "98";
        ::close(t.Fd);
        t.Fd = -1;
        return ok;
    }

    // The engine's next frames (keep-alives left out) as code + payload; "" when one is missing.
    static QString Frames(int fd, int count)
    {
        QStringList got;
        for (int i = 0; i < count; ++i) {
            test::ClientFrame f;
            if (!test::ReadFrame(fd, f, tess::test::kHangCeilingMs))
                return got.join(QLatin1Char('|')) + QStringLiteral("|<missing>");
            got << QString::fromUtf8(QByteArray::fromStdString(f.Code + f.Payload));
        }
        return got.join(QLatin1Char('|'));
    }

    CRemoteControllerWindow* Open(const Terminal& t)
    {
        OpenRemoteControllerWindow(*m_state, t.Id, nullptr);
        return FindRemoteControllerWindow(*m_state, t.Id);
    }

    template <typename Dialog>
    Dialog* DialogOf(CRemoteControllerWindow* window, const QString& action)
    {
        window->Action(action)->trigger();
        // Earlier dialogs of the same kind may wait for their deferred deletion, hidden.
        for (Dialog* dialog : window->findChildren<Dialog*>())
            if (dialog->isVisible())
                return dialog;
        return nullptr;
    }

    static void Fill(QWidget* dialog, const QString& name, const QString& value)
    {
        if (auto* edit = test::FindAs<QLineEdit>(dialog, name))
            edit->setText(value);
        else
            test::FindAs<QComboBox>(dialog, name)->setCurrentText(value);
    }

    static void Click(QWidget* dialog, const QString& button)
    {
        QTest::mouseClick(test::FindAs<QPushButton>(dialog, button), Qt::LeftButton);
    }

    // The terminal's side of a requested file: "35", the ZIP in "04" pieces, "05" (the
    // receiving display must show in between).
    void SendFromTerminal(CRemoteControllerWindow* window, const Terminal& t, const QString& dir,
                          const QByteArray& content)
    {
        QVERIFY(test::WriteBytes(dir + QStringLiteral("/y.bin"), content));
        QCOMPARE(test::Run(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("cd '%1' && rm -f pkg.zip "
                                                                                       "&& zip -q pkg.zip y.bin")
                                                                            .arg(dir)}),
                 0);
        const std::string zip = test::ReadBytes(dir + QStringLiteral("/pkg.zip")).toStdString();
        char header[16];
        std::snprintf(header, sizeof header, "%010zu", zip.size());
        QVERIFY(test::WriteAll(t.Fd, test::Frame("35", std::string("R") + header + "\\out\\y.bin")));
        QTRY_VERIFY_WITH_TIMEOUT(TransferShown(window, QStringLiteral("Receiving file ...")), 30000);
        std::string frames;
        int count = 0;
        for (size_t at = 0; at < zip.size(); at += 1000, ++count)
            frames += test::Frame("04", zip.substr(at, 1000));
        frames += test::Frame("05", std::to_string(count));
        QVERIFY(test::WriteAll(t.Fd, frames));
    }

    static bool TransferShown(CRemoteControllerWindow* window, const QString& text)
    {
        return test::FindAs<QProgressBar>(window, QStringLiteral("Progress"))->isVisible() &&
               test::FindAs<QLabel>(window, QStringLiteral("State"))->isVisible() &&
               test::FindAs<QLabel>(window, QStringLiteral("State"))->text() == text;
    }

    static bool TransferHidden(CRemoteControllerWindow* window)
    {
        return !test::FindAs<QProgressBar>(window, QStringLiteral("Progress"))->isVisible() &&
               !test::FindAs<QLabel>(window, QStringLiteral("State"))->isVisible();
    }

    QStringList StagingFolders() const
    {
        return QDir(Temp()).entryList({QStringLiteral("Operator_*")}, QDir::Dirs);
    }

    int64_t SessionRows(const std::u16string& id)
    {
        CDataBaseRecordset rs(m_state->StatusDatabase());
        if (!rs.Execute(u"Select Count(*) From RemoteControllerEvents Where SessionID=?", {SqlValue(id)}, false) ||
            !rs.MoveNext())
            return -1;
        return StringToInt(rs.GetFieldValue(0));
    }

    // Acts as the engine: one origin-1 row and the server event.
    void EngineEvent(const std::u16string& id, int32_t message, int32_t wParam = 0)
    {
        CControllerEventWriter(m_state->StatusDatabase(), id, EventOrigin::Engine).Write(message, wParam);
        CNamedEvent server;
        QVERIFY(server.Open(RemoteServerEventName(id), NamedEventReset::Manual));
        QVERIFY(server.Set());
    }

  private slots:
    void initTestCase()
    {
        tess::test::UseOwnEventNamespace();
        QVERIFY(m_root.isValid());
        QVERIFY(QDir().mkpath(Bin()));
        QVERIFY(QDir().mkpath(m_root.path() + QStringLiteral("/work")));
        QVERIFY(test::EngineCopy::Install(Bin()));
        m_port = test::FreePort();
        QVERIFY(m_port > 0);
        const std::string bin = Bin().toStdString();
        Write(Bin() + QStringLiteral("/Connections.ini"), test::ConnectionsIni({{m_port, "0"}}));
        Write(Bin() + QStringLiteral("/Products.ini"), "[Product_1]\r\nCode=NV41\r\nPath=" + bin + "\r\n");
        Write(Bin() + QStringLiteral("/Configurations.ini"), "[Log]\r\nLogToDatabase=0\r\nLogToFile=1\r\n");
        QVERIFY(m_engine.Start(Bin(), m_root.path() + QStringLiteral("/work")));
        QVERIFY2(m_engine.WaitAccepting(m_port), "the engine does not listen");
        m_state = std::make_unique<CDadosCarregados>(Bin().toStdU16String());
        SetRemoteControllerPrompts({[this](QWidget*, const QString& text) { m_messages << text; },
                                    [this](QWidget*, const QString& question) {
                                        m_questions << question;
                                        return m_answer;
                                    }});
    }

    void cleanupTestCase()
    {
        CloseRemoteControllerWindows(*m_state);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        m_state.reset();
        m_engine.Stop();
    }

    void init() { m_messages.clear(); }

    void screensShowAndResizeTheWindow()
    {
        Terminal t;
        QVERIFY(Start(t, 21));
        const QColor red(200, 30, 30), green(20, 200, 20), blue(30, 30, 220);
        QVERIFY(test::SendScreen(t.Fd, 1, 0, 0, 240, 320, Cjpeg(Work({}), 240, 320, red).toStdString()));
        // Written before the window opens: shown at once.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(ScreenFile(t)), 30000);
        CRemoteControllerWindow* window = Open(t);
        QVERIFY(window != nullptr);
        QVERIFY(!window->View()->Image().isNull());
        QVERIFY(Near(Shown(window, 5, 5), red));
        QVERIFY(Near(Shown(window, 234, 314), red));
        QVERIFY(!QFile::exists(ScreenFile(t)));

        // A changed rectangle.
        QVERIFY(test::SendScreen(t.Fd, 2, 10, 20, 48, 32, Cjpeg(Work({}), 48, 32, green).toStdString()));
        QTRY_VERIFY_WITH_TIMEOUT(Near(Shown(window, 20, 30), green), 30000);
        QVERIFY(Near(Shown(window, 5, 5), red));
        QVERIFY(Near(Shown(window, 62, 30), red));

        // A new whole-screen size: the window follows it.
        const QSize before = window->size();
        QCOMPARE(window->View()->size(), QSize(240, 320));
        QVERIFY(test::SendScreen(t.Fd, 1, 0, 0, 320, 200, Cjpeg(Work({}), 320, 200, blue).toStdString()));
        QTRY_COMPARE_WITH_TIMEOUT(window->View()->size(), QSize(320, 200), 30000);
        QCOMPARE(window->size(), before + QSize(80, -120));
        QVERIFY(Near(Shown(window, 315, 195), blue));

        // Files that are no screen keep the previous image.
        const qint64 shownKey = window->View()->Image().cacheKey();
        const QByteArray wide = Cjpeg(Work({}), kMaxScreenSide + 8, 8, green);
        QVERIFY(!wide.isEmpty());
        for (const QByteArray& bad : {QByteArray("GIF89a not a jpeg at all"), wide, QByteArray("\xFF\xD8\xFF", 3)}) {
            QVERIFY(test::WriteBytes(ScreenFile(t), bad));
            EngineEvent(t.Id, WM_RC_SCREEN_UPDATED);
            QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(ScreenFile(t)), 30000);
            QTest::qWait(50);
            QCOMPARE(window->View()->Image().cacheKey(), shownKey);
            QVERIFY(Near(Shown(window, 5, 5), blue));
        }
        window->close();
        QVERIFY(End(t));
    }

    void keysMouseAndClipboards()
    {
        Terminal t;
        QVERIFY(Start(t, 22));
        CRemoteControllerWindow* window = Open(t);
        QVERIFY(window != nullptr);
        QVERIFY(QTest::qWaitForWindowExposed(window));

        struct Key
        {
            const char* Name;
            Qt::Key Code;
            Qt::KeyboardModifiers Modifiers;
            QString Frames;
        };
        const QList<Key> keys{
            {"A", Qt::Key_A, Qt::NoModifier, QStringLiteral("440165|440265")},
            {"Enter", Qt::Key_Return, Qt::NoModifier, QStringLiteral("440113|440213")},
            {"Escape", Qt::Key_Escape, Qt::NoModifier, QStringLiteral("440127|440227")},
            {"Tab", Qt::Key_Tab, Qt::NoModifier, QStringLiteral("44019|44029")},
            {"F5", Qt::Key_F5, Qt::NoModifier, QStringLiteral("4401116|4402116")},
            {"keypad 5", Qt::Key_5, Qt::KeypadModifier, QStringLiteral("4401101|4402101")},
            {"Shift+1", Qt::Key_Exclam, Qt::ShiftModifier, QStringLiteral("440116|440149|440249|440216")},
        };
        for (const Key& key : keys) {
            QTest::keyClick(window, key.Code, key.Modifiers);
            QCOMPARE(Frames(t.Fd, int(key.Frames.count(QLatin1Char('|')) + 1)), key.Frames);
            QVERIFY2(window->isVisible(), key.Name);
        }
        // Auto-repeat: downs without ups.
        QKeyEvent repeat(QEvent::KeyPress, Qt::Key_B, Qt::NoModifier, QStringLiteral("b"), true);
        QKeyEvent repeatUp(QEvent::KeyRelease, Qt::Key_B, Qt::NoModifier, QStringLiteral("b"), true);
        QApplication::sendEvent(window, &repeat);
        QApplication::sendEvent(window, &repeatUp);
        QTest::keyRelease(window, Qt::Key_B);
        QCOMPARE(Frames(t.Fd, 2), QStringLiteral("440166|440266"));

        // Mouse: press, drag, release, in image pixels; right button; a double click is not carried.
        QWidget* view = window->View();
        auto mouse = [view](QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held) {
            QMouseEvent event(type, QPointF(at), QPointF(at), view->mapToGlobal(QPointF(at)), button, held,
                              Qt::NoModifier);
            QApplication::sendEvent(view, &event);
        };
        mouse(QEvent::MouseButtonPress, {10, 20}, Qt::LeftButton, Qt::LeftButton);
        mouse(QEvent::MouseMove, {30, 41}, Qt::NoButton, Qt::LeftButton);
        mouse(QEvent::MouseButtonRelease, {30, 41}, Qt::LeftButton, Qt::NoButton);
        mouse(QEvent::MouseButtonDblClick, {30, 41}, Qt::LeftButton, Qt::LeftButton);
        mouse(QEvent::MouseButtonPress, {239, 319}, Qt::RightButton, Qt::RightButton);
        mouse(QEvent::MouseButtonRelease, {239, 319}, Qt::RightButton, Qt::NoButton);
        QCOMPARE(Frames(t.Fd, 5), QStringLiteral("440510,20|440930,41|440630,41|4407239,319|4408239,319"));

        // Ctrl+V: the PC clipboard, exact, as "11" before the V key.
        const QString paste = QStringLiteral("it's 'quoted' \u00e9\u00fc");
        QApplication::clipboard()->setText(paste);
        QTest::keyClick(window, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(Frames(t.Fd, 5), QStringLiteral("440117|4411") + paste + QStringLiteral("|440186|440286|440217"));

        // A clipboard the window did not ask for stays off the PC clipboard.
        QVERIFY(test::WriteAll(t.Fd, test::Frame("45", "unasked")));
        QVERIFY(test::SendScreen(t.Fd, 1, 0, 0, 240, 320, Cjpeg(Work({}), 240, 320, Qt::yellow).toStdString()));
        QTRY_VERIFY_WITH_TIMEOUT(Near(Shown(window, 5, 5), Qt::yellow), 30000);
        QCOMPARE(QApplication::clipboard()->text(), paste);

        // Ctrl+C: the terminal's answer lands on the PC clipboard.
        QTest::keyClick(window, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(Frames(t.Fd, 5), QStringLiteral("440117|440167|4412|440267|440217"));
        const QString copied = QStringLiteral("copied 'text' \u00f1");
        QVERIFY(test::WriteAll(t.Fd, test::Frame("45", copied.toStdString())));
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::clipboard()->text(), copied, 30000);

        // Send Text: typed as it was given; an empty text sends nothing.
        auto* text = DialogOf<CRCSendTextDialog>(window, QStringLiteral("Send Text"));
        QVERIFY(text != nullptr);
        Click(text, QStringLiteral("Send"));
        text = DialogOf<CRCSendTextDialog>(window, QStringLiteral("Send Text"));
        QVERIFY(text != nullptr);
        QWidget* edit = test::FindByName(text, QStringLiteral("Text"));
        QTest::keyClicks(edit, QStringLiteral("h'i"));
        QTest::keyClick(edit, Qt::Key_Return);
        QTest::keyClicks(edit, QStringLiteral("x"));
        Click(text, QStringLiteral("Send"));
        // Lines end with CR LF, as a text field of the terminal takes them.
        QCOMPARE(Frames(t.Fd, 1), QStringLiteral("4403h'i\r\nx"));
        QVERIFY(window->isVisible());
        window->close();
        QVERIFY(End(t));
    }

    void filesBothWaysByteExact()
    {
        Terminal t;
        QVERIFY(Start(t, 23));
        CRemoteControllerWindow* window = Open(t);
        QVERIFY(window != nullptr);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const QString terminalDir = Work(QStringLiteral("terminal"));
        QVERIFY(QDir().mkpath(terminalDir));
        for (const qsizetype size : {qsizetype(0), qsizetype(5 * 1024 * 1024)}) {
            const QString tag = QString::number(size);
            const QByteArray content = RandomBytes(size, quint32(size + 1));
            // PC to terminal.
            const QString local = Work(QStringLiteral("send") + tag + QStringLiteral(".bin"));
            QVERIFY(test::WriteBytes(local, content));
            auto* send = DialogOf<CRCSendFileDialog>(window, QStringLiteral("Send File"));
            QVERIFY(send != nullptr);
            Fill(send, QStringLiteral("Local File"), local);
            Fill(send, QStringLiteral("Remote File"), QStringLiteral("\\in\\x") + tag + QStringLiteral(".bin"));
            Click(send, QStringLiteral("Send File"));
            QCOMPARE(Frames(t.Fd, 1), QStringLiteral("4413\\in\\x") + tag + QStringLiteral(".bin"));
            QCOMPARE(StagingFolders().size(), 1);
            QVERIFY(test::WriteAll(t.Fd, test::Frame("36", "")));
            test::ClientFrame f;
            QVERIFY(test::ReadFrame(t.Fd, f, tess::test::kHangCeilingMs));
            QCOMPARE(QByteArray::fromStdString(f.Code), QByteArray("03"));
            QCOMPARE(QByteArray::fromStdString(f.Payload.substr(11)), ("send" + tag + ".bin.ZIP").toUtf8());
            QTRY_VERIFY_WITH_TIMEOUT(TransferShown(window, QStringLiteral("Sending file ...")), 30000);
            std::string package;
            int pieces = 0;
            while (test::ReadFrame(t.Fd, f, tess::test::kHangCeilingMs) && f.Code == "04") {
                package += f.Payload;
                ++pieces;
            }
            QCOMPARE(QByteArray::fromStdString(f.Code + f.Payload), QByteArray::number(pieces).prepend("05"));
            QVERIFY(test::WriteAll(t.Fd, test::Frame("06", "OK")));
            QVERIFY(test::WriteBytes(terminalDir + QStringLiteral("/sent.zip"), QByteArray::fromStdString(package)));
            QByteArray unpacked;
            QCOMPARE(test::Run(QStringLiteral("sh"),
                               {QStringLiteral("-c"), QStringLiteral("cd '%1' && rm -f out && unzip -p sent.zip > out && "
                                                                     "cmp out '%2'")
                                                          .arg(terminalDir, local)},
                               &unpacked),
                     0);
            QTRY_VERIFY_WITH_TIMEOUT(TransferHidden(window), 30000);
            QTRY_VERIFY_WITH_TIMEOUT(StagingFolders().isEmpty(), 30000);

            // Terminal to PC, onto a new file and over an existing one the operator agreed to replace.
            for (const bool existing : {false, true}) {
                const QString target = Work(QStringLiteral("got") + tag + (existing ? QStringLiteral("b") : QString()));
                if (existing)
                    QVERIFY(test::WriteBytes(target, QByteArray("old contents")));
                m_questions.clear();
                auto* get = DialogOf<CRCGetFileDialog>(window, QStringLiteral("Get File"));
                QVERIFY(get != nullptr);
                Fill(get, QStringLiteral("Remote File"), QStringLiteral("\\out\\y.bin"));
                Fill(get, QStringLiteral("Local File"), target);
                Click(get, QStringLiteral("Get File"));
                QCOMPARE(m_questions.size(), existing ? 1 : 0);
                QCOMPARE(Frames(t.Fd, 1), QStringLiteral("4414\\out\\y.bin"));
                SendFromTerminal(window, t, terminalDir, content);
                QVERIFY(!QTest::currentTestFailed());
                QCOMPARE(Frames(t.Fd, 1), QStringLiteral("06OK"));
                QTRY_VERIFY_WITH_TIMEOUT(TransferHidden(window), 30000);
                QTRY_VERIFY_WITH_TIMEOUT(StagingFolders().isEmpty(), 30000);
                QCOMPARE(test::Run(QStringLiteral("cmp"), {terminalDir + QStringLiteral("/y.bin"), target}), 0);
            }
        }
        QVERIFY(m_messages.isEmpty());

        // A file that appears under the chosen name after the dialog is never replaced.
        const QString late = Work(QStringLiteral("late"));
        auto* get = DialogOf<CRCGetFileDialog>(window, QStringLiteral("Get File"));
        QVERIFY(get != nullptr);
        Fill(get, QStringLiteral("Remote File"), QStringLiteral("\\out\\y.bin"));
        Fill(get, QStringLiteral("Local File"), late);
        Click(get, QStringLiteral("Get File"));
        QCOMPARE(Frames(t.Fd, 1), QStringLiteral("4414\\out\\y.bin"));
        QVERIFY(test::WriteBytes(late, QByteArray("intruder")));
        SendFromTerminal(window, t, terminalDir, QByteArray("new"));
        QVERIFY(!QTest::currentTestFailed());
        QCOMPARE(Frames(t.Fd, 1), QStringLiteral("06OK"));
        QTRY_VERIFY_WITH_TIMEOUT(TransferHidden(window), 30000);
        QCOMPARE(test::ReadBytes(late), QByteArray("intruder"));
        QCOMPARE(m_messages.size(), 1);
        QVERIFY(m_messages[0].startsWith(QStringLiteral("The received file could not be stored as\r\n") + late));
        QTRY_VERIFY_WITH_TIMEOUT(StagingFolders().isEmpty(), 30000);
        window->close();
        QVERIFY(End(t));
    }

    void captureOnTerminal7()
    {
        Terminal t;
        QVERIFY(Start(t, 7));
        CRemoteControllerWindow* window = Open(t);
        QVERIFY(window != nullptr);
        const QString folder = Work(QStringLiteral("capture"));
        auto* dialog = DialogOf<CRCCaptureDialog>(window, QStringLiteral("Start"));
        QVERIFY(dialog != nullptr);
        QCOMPARE(test::FindAs<QLineEdit>(dialog, QStringLiteral("Folder"))->text(),
                 Bin() + QStringLiteral("/RemoteControlCapture"));
        Fill(dialog, QStringLiteral("Folder"), folder);
        Fill(dialog, QStringLiteral("Quality"), QStringLiteral("30"));
        Click(dialog, QStringLiteral("Start Capture"));
        QVERIFY(window->Capturing());
        QVERIFY(!window->Action(QStringLiteral("Start"))->isEnabled());
        QVERIFY(window->Action(QStringLiteral("Stop"))->isEnabled());

        const QList<QColor> colors{QColor(200, 30, 30), QColor(20, 200, 20), QColor(30, 30, 220)};
        for (const QColor& color : colors) {
            QVERIFY(test::SendScreen(t.Fd, 1, 0, 0, 240, 320, Cjpeg(Work({}), 240, 320, color).toStdString()));
            QTRY_VERIFY_WITH_TIMEOUT(Near(Shown(window, 100, 100), color), 30000);
        }
        const QStringList files = QDir(folder).entryList(QDir::Files, QDir::Name);
        QCOMPARE(files.size(), 3);
        const QRegularExpression name(QStringLiteral("^T0007_\\d{8}_\\d{9}(_\\d+)?\\.JPG$"));
        for (int i = 0; i < files.size(); ++i) {
            QVERIFY2(name.match(files[i]).hasMatch(), qPrintable(files[i]));
            QByteArray ppm;
            QCOMPARE(test::Run(QStringLiteral("djpeg"), {QStringLiteral("-pnm"), folder + QLatin1Char('/') + files[i]},
                               &ppm),
                     0);
            QVERIFY(ppm.startsWith("P6\n240 320\n255\n"));
            const qsizetype at = QByteArray("P6\n240 320\n255\n").size() + (100 * 240 + 100) * 3;
            QVERIFY(Near(QColor(uchar(ppm[at]), uchar(ppm[at + 1]), uchar(ppm[at + 2])), colors[i], 24));
        }
        // Saved at the chosen quality (ImageMagick's estimate from the quantisation tables).
        QByteArray estimated;
        QCOMPARE(test::Run(QStringLiteral("identify"),
                           {QStringLiteral("-format"), QStringLiteral("%Q"), folder + QLatin1Char('/') + files[0]},
                           &estimated),
                 0);
        QCOMPARE(estimated.trimmed(), QByteArray("30"));

        // Never over a file: two screens in the same (frozen) millisecond and a file already
        // there get numbered names.
        SetLocalClockSource([] { return LocalDateTime{2026, 12, 14, 9, 30, 15, 123}; });
        const QString taken = folder + QStringLiteral("/T0007_20261214_093015123");
        QVERIFY(test::WriteBytes(taken + QStringLiteral(".JPG"), QByteArray("keep")));
        for (const QColor& color : {QColor(Qt::red), QColor(Qt::green)}) {
            QVERIFY(test::SendScreen(t.Fd, 1, 0, 0, 240, 320, Cjpeg(Work({}), 240, 320, color).toStdString()));
            QTRY_VERIFY_WITH_TIMEOUT(Near(Shown(window, 100, 100), color), 30000);
        }
        SetLocalClockSource({});
        QCOMPARE(test::ReadBytes(taken + QStringLiteral(".JPG")), QByteArray("keep"));
        for (const QString& suffix : {QStringLiteral("_1.JPG"), QStringLiteral("_2.JPG")})
            QCOMPARE(test::Run(QStringLiteral("djpeg"), {QStringLiteral("-outfile"), QStringLiteral("/dev/null"),
                                                         taken + suffix}),
                     0);

        // The first failed save stops capturing and says so once.
        QVERIFY(QDir(folder).removeRecursively());
        for (int i = 0; i < 2; ++i) {
            const QColor color = i == 0 ? Qt::white : Qt::black;
            QVERIFY(test::SendScreen(t.Fd, 1, 0, 0, 240, 320, Cjpeg(Work({}), 240, 320, color).toStdString()));
            QTRY_VERIFY_WITH_TIMEOUT(Near(Shown(window, 100, 100), color), 30000);
        }
        QCOMPARE(m_messages.size(), 1);
        QVERIFY(m_messages[0].startsWith(QStringLiteral("Capture stopped")));
        QVERIFY(!window->Capturing());
        QVERIFY(window->Action(QStringLiteral("Start"))->isEnabled());
        QVERIFY(!QFileInfo::exists(folder));
        window->close();
        QVERIFY(End(t));
    }

    void openingReopeningTerminatingAndQuitting()
    {
        // Only the engine's ids open anything; a session without events opens no window.
        for (const std::u16string& id : {std::u16string(u"12a"), std::u16string(u"1' Or '1'='1"), std::u16string(),
                                         std::u16string(u"../1")}) {
            OpenRemoteControllerWindow(*m_state, id, nullptr);
            QVERIFY(m_state->RemoteControllers().empty());
        }
        QVERIFY(m_messages.isEmpty());
        OpenRemoteControllerWindow(*m_state, u"99999999999999999", nullptr);
        QVERIFY(m_state->RemoteControllers().empty());
        QCOMPARE(m_messages.size(), 1);
        QVERIFY(m_messages[0].startsWith(QStringLiteral("Error opening server event!\r\n")));

        // A session that is not in remote control: nothing opens, nothing is said.
        Terminal plain;
        plain.Fd = test::Identified(m_port, 33);
        QVERIFY(plain.Fd >= 0);
        QVERIFY(test::WaitUntil(
            [&] {
                CDataBaseRecordset rs(m_state->StatusDatabase());
                if (!rs.Execute(u"Select SessionID From CurrentStatus Where Terminal=33", false) || !rs.MoveNext())
                    return false;
                plain.Id = rs.GetFieldValue(0);
                return true;
            },
            tess::test::kHangCeilingMs));
        OpenRemoteControllerWindow(*m_state, plain.Id, nullptr);
        QVERIFY(m_state->RemoteControllers().empty());
        QCOMPARE(m_messages.size(), 1);

        Terminal first, second;
        QVERIFY(Start(first, 31));
        QVERIFY(Start(second, 32));
        QPointer<CRemoteControllerWindow> one = Open(first);
        QPointer<CRemoteControllerWindow> two = Open(second);
        QVERIFY(one && two && one != two);
        QCOMPARE(m_state->RemoteControllers().size(), size_t(2));
        // A second request raises the open window; a part of an id finds nothing.
        QCOMPARE(Open(first), one.data());
        QCOMPARE(m_state->RemoteControllers().size(), size_t(2));
        QVERIFY(FindRemoteControllerWindow(*m_state, first.Id.substr(0, first.Id.size() - 1)) == nullptr);
        int windows = 0;
        for (QWidget* widget : QApplication::topLevelWidgets())
            windows += qobject_cast<CRemoteControllerWindow*>(widget) != nullptr && widget->isVisible() ? 1 : 0;
        QCOMPARE(windows, 2);

        // Close Window: the session stays and can be opened again at once; what the engine writes
        // meanwhile is not handled later.
        one->Action(QStringLiteral("Close Window"))->trigger();
        QVERIFY(one && !one->isVisible() && !one->Listening());
        QVERIFY(FindRemoteControllerWindow(*m_state, first.Id) == nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(one.isNull(), 30000);
        QCOMPARE(m_state->RemoteControllers().size(), size_t(1));
        EngineEvent(first.Id, WM_RC_SEND_PROGRESS, 0);
        QVERIFY(test::SendScreen(first.Fd, 1, 0, 0, 240, 320, Cjpeg(Work({}), 240, 320, Qt::cyan).toStdString()));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(ScreenFile(first)), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(SessionRows(first.Id), int64_t(2), 30000); // the progress and the screen
        one = Open(first);
        QVERIFY(one);
        QVERIFY(Near(Shown(one, 5, 5), Qt::cyan));
        QCOMPARE(SessionRows(first.Id), int64_t(0));
        QTest::qWait(300);
        QVERIFY(TransferHidden(one));
        QVERIFY(test::SendScreen(first.Fd, 1, 0, 0, 240, 320, Cjpeg(Work({}), 240, 320, Qt::magenta).toStdString()));
        QTRY_VERIFY_WITH_TIMEOUT(Near(Shown(one, 5, 5), Qt::magenta), 30000);

        // Terminate Session: asked first; the terminal is told, the session's rows and events go.
        m_questions.clear();
        m_answer = false;
        one->Action(QStringLiteral("Terminate Session"))->trigger();
        QVERIFY(one && one->isVisible());
        m_answer = true;
        one->Action(QStringLiteral("Terminate Session"))->trigger();
        QCOMPARE(m_questions, QStringList(2, QStringLiteral("Terminate Remote Controller Session?")));
        QTRY_VERIFY_WITH_TIMEOUT(one.isNull(), 30000);
        QCOMPARE(Frames(first.Fd, 1), QStringLiteral("98"));
        // The terminal ends its side; the engine's remote-control session is over.
        ::close(first.Fd);
        first.Fd = -1;
        QTRY_VERIFY_WITH_TIMEOUT(NamedEventMode(RemoteServerEventName(first.Id)) == 0 &&
                                     NamedEventMode(RemoteClientEventName(first.Id)) == 0,
                                 30000);
        QTRY_COMPARE_WITH_TIMEOUT(SessionRows(first.Id), int64_t(0), 30000);

        // Quitting with windows open joins every listener.
        QPointer<CRemoteControllerWindow> three = Open(second);
        QCOMPARE(three.data(), two.data());
        QVERIFY(two->Listening());
        CloseRemoteControllerWindows(*m_state);
        QVERIFY(two && !two->Listening());
        QTRY_VERIFY_WITH_TIMEOUT(two.isNull(), 30000);
        QVERIFY(m_state->RemoteControllers().empty());
        QVERIFY(End(second));
    }
};

QTEST_MAIN(RemoteWindowTest)
#include "test_interface_remote.moc"
