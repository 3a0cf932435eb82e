// Remote-control sessions against a real engine worker over loopback TCP. The test plays the
// terminal on the socket and the operator's program on the status database, the named events
// and the screen files, as the exchange between the two fixes them.
#include "common/Scrambler.h"
#include "common/TextHelpers.h"
#include "common/remote/RemoteControlEvents.h"
#include "engine/host/DadosCarregados.h"
#include "common/sqlite/DataBase.h"
#include "engine/host/EngineConnections.h"
#include "engine/host/TessalineWorker.h"
#include "engine/session/LoginCrypto.h"
#include "engine/session/RequestDispatch.h"
#include "platform/NamedEvent.h"
#include "tests/engine/host/ConnectionTestSupport.h"
#include "tests/engine/host/EngineProcessSupport.h"
#include "tests/engine/link/SerialTestSupport.h"
#include "tests/engine/session/InProcessEngineSupport.h"

#include "RemoteTerminalSupport.h"
#include "ScreenTestSupport.h"
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/inotify.h>
#include <sys/stat.h>

using namespace tess;
using namespace tess::test;
namespace fs = std::filesystem;

namespace
{

std::u16string U16(const std::string& s) { return FromUtf8(s); }

// The operator's program: its own connection to the status database, the session's two
// events, the screen file handover.
class TestOperator
{
public:
    TestOperator(const std::string& programFolder) : m_folder(programFolder)
    {
        m_db.Open(U16(programFolder + "/TessalineStatus.sdf"), u"", false);
        m_db.SetBusyTimeout(kUntestedTimeOutMs);
    }

    // The session that the engine marked as remote-controlled.
    bool FindSession(int timeoutMs = kHangCeilingMs)
    {
        return WaitUntil([&] {
            CDataBaseRecordset rs(m_db);
            if (!rs.Execute(u"Select SessionID From CurrentStatus Where IsRemoteControl=1", false) || !rs.MoveNext())
                return false;
            m_id = ToUtf8(rs.GetFieldValue(0));
            return m_server.Open(RemoteServerEventName(FromUtf8(m_id)), NamedEventReset::Manual) &&
                   m_client.Open(RemoteClientEventName(FromUtf8(m_id)), NamedEventReset::Automatic);
        }, timeoutMs);
    }

    const std::string& Id() const { return m_id; }

    bool Send(int message, int wParam, int lParam, const std::u16string& p1 = u"", const std::u16string& p2 = u"")
    {
        // EventSequence: the writer's millisecond count, kept strictly increasing.
        const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count() &
                            0x7FFFFFFF;
        m_sequence = std::max(m_sequence + 1, now);
        CDataBaseRecordset rs(m_db);
        const bool ok = rs.Execute(
            u"Insert Into RemoteControllerEvents(SessionID, EventOrigin, EventSequence, EventMessage, WParam, LParam, "
            u"EventParam1, EventParam2, EventParam3) Values(?, 2, ?, ?, ?, ?, ?, ?, '')",
            {SqlValue(U16(m_id)), SqlValue(m_sequence), SqlValue(int64_t{message}), SqlValue(int64_t{wParam}),
             SqlValue(int64_t{lParam}), SqlValue(p1), SqlValue(p2)},
            false);
        return ok && m_client.Set();
    }

    struct Row
    {
        int Message = 0;
        int WParam = 0;
        std::u16string Param1;
    };

    // Waits for the engine's events (server event, reset before the query) until one with
    // `message` arrives; returns the rows read up to it.
    std::vector<Row> WaitFor(int message, int timeoutMs = kHangCeilingMs)
    {
        std::vector<Row> seen;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        bool retry = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!retry && !m_server.WaitAndReset(200))
                continue;
            CDataBaseRecordset rs(m_db);
            const std::u16string id = U16(m_id);
            // A failed query is run again: the event it answers has been reset already.
            retry = !rs.Execute(u"Select EventSequence, EventMessage, WParam, EventParam1 From RemoteControllerEvents "
                                u"Where SessionID=? And EventOrigin=1 Order By EventSequence",
                                {SqlValue(id)}, false);
            if (retry) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            bool found = false;
            std::u16string last;
            while (rs.MoveNext()) {
                Row row{StringToInt(rs.GetFieldValue(1)), StringToInt(rs.GetFieldValue(2)), rs.GetFieldValue(3)};
                last = rs.GetFieldValue(0);
                found = found || row.Message == message;
                seen.push_back(row);
            }
            if (!last.empty()) {
                CDataBaseRecordset del(m_db);
                del.Execute(u"Delete From RemoteControllerEvents Where SessionID=? And EventOrigin=1 And EventSequence<=?",
                            {SqlValue(id), SqlValue(int64_t{StringToInt(last)})}, false);
            }
            if (found)
                return seen;
        }
        return seen;
    }

    // Takes the screen file over (rename to _<id>.jpg) and decodes it.
    bool TakeScreen(DecodedImage& image)
    {
        const std::string screen = m_folder + "/RemoteControlTemp/" + m_id + ".jpg";
        const std::string taken = m_folder + "/RemoteControlTemp/_" + m_id + ".jpg";
        std::filesystem::remove(taken);
        if (::rename(screen.c_str(), taken.c_str()) != 0)
            return false;
        const bool ok = DecodeWithDjpeg(taken, image);
        std::filesystem::remove(taken);
        return ok;
    }

    int64_t Rows()
    {
        CDataBaseRecordset rs(m_db);
        if (!rs.Execute(u"Select Count(*) From RemoteControllerEvents Where SessionID=?", {SqlValue(U16(m_id))}, false) ||
            !rs.MoveNext())
            return -1;
        return StringToInt(rs.GetFieldValue(0));
    }

    void CloseEvents()
    {
        m_server.Close();
        m_client.Close();
    }

private:
    std::string m_folder;
    CDataBaseConnection m_db;
    std::string m_id;
    CNamedEvent m_server;
    CNamedEvent m_client;
    int64_t m_sequence = 0;
};

// The session's two events are gone.
bool SessionGone(const std::string& id)
{
    return WaitUntil([&] {
        return NamedEventMode(RemoteServerEventName(FromUtf8(id))) == 0 &&
               NamedEventMode(RemoteClientEventName(FromUtf8(id))) == 0;
    }, kHangCeilingMs);
}

int32_t Position(int x, int y) { return static_cast<int32_t>((static_cast<uint32_t>(y & 0xFFFF) << 16) | (x & 0xFFFF)); }

class RemoteControl : public ::testing::Test, protected InProcessEngine
{
protected:
    void SetUp() override
    {
        // 1: everything; 2: synchronisation only; 3: everything with a 2 s time-out (the one
        // tested: the others are left idle while the operator acts, at any machine's pace).
        const std::string untested = "Timeout=" + std::to_string(kUntestedTimeOutSeconds) + "\r\nTries=1\r\n";
        ASSERT_TRUE(Start(kFileLogOnly,
                          {untested + "Permissions=0\r\n", untested + "Permissions=1\r\n",
                           "Timeout=2\r\nTries=1\r\nPermissions=0\r\n"},
                          "[Product_1]\r\nCode=NV41\r\nPath=" + prog + "\r\n"))
            << startError;
        baseThreads = ThreadCount();
    }

    void TearDown() override { Stop(); }

    // A terminal in a remote-control session and the operator attached to it.
    int StartSession(TestOperator& op, const std::string& size = "240,320")
    {
        int fd = tess::test::Identified(ports[0]);
        if (fd < 0 || !WriteAll(fd, Frame("40", size)) || !op.FindSession())
            return -1;
        return fd;
    }

    int baseThreads = 0;
};

} // namespace

TEST_F(RemoteControl, ScreenEventsAndEndOverARealSocket)
{
    TestOperator op(prog);
    int fd = StartSession(op);
    ASSERT_GE(fd, 0);
    const std::string id = op.Id();

    // Shared only with the operators' group.
    EXPECT_EQ(NamedEventMode(RemoteServerEventName(FromUtf8(id))), 0660u);
    EXPECT_EQ(NamedEventMode(RemoteClientEventName(FromUtf8(id))), 0660u);
    struct stat st{};
    ASSERT_EQ(::stat((prog + "/RemoteControlTemp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02770u);
    ASSERT_EQ(::stat((prog + "/TessalineStatus.sdf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u);

    const Rgb red{200, 30, 30}, green{20, 200, 20}, blue{30, 30, 220};
    struct Step
    {
        int Kind, X, Y, W, H;
        Rgb Color;
        std::vector<std::pair<std::pair<int, int>, Rgb>> Probes;
    } steps[] = {
        {1, 0, 0, 240, 320, red, {{{5, 5}, red}, {{234, 314}, red}}},
        {2, 10, 20, 48, 32, green, {{{12, 22}, green}, {{55, 49}, green}, {{5, 5}, red}, {{62, 22}, red}}},
        {2, 200, 300, 64, 64, blue, {{{205, 305}, blue}, {{239, 319}, blue}, {{195, 305}, red}, {{12, 22}, green}}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE("kind " + std::to_string(s.Kind) + " at " + std::to_string(s.X) + "," + std::to_string(s.Y));
        const std::string jpeg = SolidJpeg(folder, s.W, s.H, s.Color);
        ASSERT_TRUE(SendScreen(fd, s.Kind, s.X, s.Y, s.W, s.H, jpeg));
        const auto rows = op.WaitFor(1025);
        ASSERT_FALSE(rows.empty());
        DecodedImage image;
        ASSERT_TRUE(op.TakeScreen(image));
        ASSERT_EQ(image.Width, 240);
        ASSERT_EQ(image.Height, 320);
        for (const auto& [at, color] : s.Probes)
            EXPECT_TRUE(Near(image.At(at.first, at.second), color))
                << at.first << "," << at.second << " " << Describe(image.At(at.first, at.second));
    }

    // A screen whose trailer disagrees is dropped: no update, the next one still works.
    ASSERT_TRUE(WriteAll(fd, Frame("41", "1,0,0,240,320") + Frame("42", "abc") + Frame("43", "4")));

    // The operator's input, in order.
    ASSERT_TRUE(op.Send(256, 65, 0, u"0"));
    ASSERT_TRUE(op.Send(257, 65, 0));
    ASSERT_TRUE(op.Send(256, 86, 0, u"32768", u"it's 'clip' \u00e9"));
    ASSERT_TRUE(op.Send(256, 67, 0, u"32768"));
    ASSERT_TRUE(op.Send(512, 0, Position(5, 5)));   // no button held: nothing
    ASSERT_TRUE(op.Send(513, 1, Position(-3, 700)));
    ASSERT_TRUE(op.Send(512, 1, Position(10, 11)));
    ASSERT_TRUE(op.Send(514, 0, Position(10, 11)));
    ASSERT_TRUE(op.Send(517, 0, Position(1, 2)));   // release without a press: press first
    ASSERT_TRUE(op.Send(1026, 0, 0, u"h\u00e9llo"));
    ASSERT_TRUE(op.Send(515, 0, 0));                // not carried
    const std::vector<std::string> expected = {
        "0165", "0265", "11it's 'clip' \xc3\xa9", "0186", "0167", "12", "05-3,700", "0910,11",
        "0610,11", "071,2", "081,2", "03h\xe9llo"};
    for (const std::string& want : expected) {
        ClientFrame f;
        ASSERT_TRUE(ReadFrame(fd, f, kHangCeilingMs)) << want;
        EXPECT_EQ(f.Code, "44");
        EXPECT_EQ(f.Payload, want);
    }

    // The terminal's clipboard reaches the operator.
    ASSERT_TRUE(WriteAll(fd, Frame("45", "cl\xc3\xaep 'x'")));
    const auto clip = op.WaitFor(1032);
    ASSERT_FALSE(clip.empty());
    EXPECT_EQ(clip.back().Message, 1032);
    EXPECT_EQ(clip.back().Param1, u"cl\u00eep 'x'");

    // "98" ends it: answered, rows and events gone, then the session's own end frame.
    ASSERT_TRUE(WriteAll(fd, Frame("98", "")));
    ClientFrame f;
    ASSERT_TRUE(ReadFrame(fd, f, kHangCeilingMs));
    EXPECT_EQ(f.Code, "98");
    EXPECT_EQ(f.Payload, "");
    EXPECT_TRUE(SessionGone(id));
    EXPECT_EQ(op.Rows(), 0);
    ASSERT_TRUE(WriteAll(fd, Frame("98", "")));
    ASSERT_TRUE(ReadFrame(fd, f, kHangCeilingMs));
    EXPECT_EQ(f.Code, "98");
    EXPECT_TRUE(ReadAvailable(fd, 5000).empty());
    ::close(fd);
    const std::string log = Log();
    EXPECT_NE(log.find("Initial Size :240x320"), std::string::npos);
    EXPECT_NE(log.find("New Screen: 240x320"), std::string::npos);
    EXPECT_NE(log.find("Partial Screen: 48x32 (10,20)"), std::string::npos);
    EXPECT_NE(log.find("Invalid size receiving screen!"), std::string::npos);
}

TEST_F(RemoteControl, ThousandEventsInABurstArriveInOrder)
{
    TestOperator op(prog);
    int fd = StartSession(op);
    ASSERT_GE(fd, 0);
    constexpr int kEvents = 1000;
    std::thread writer([&] {
        for (int i = 0; i < kEvents; ++i)
            EXPECT_TRUE(op.Send(257, i, 0));
    });
    int next = 0;
    ClientFrame f;
    while (next < kEvents && ReadFrame(fd, f, kHangCeilingMs)) {
        ASSERT_EQ(f.Code, "44");
        ASSERT_EQ(f.Payload, "02" + std::to_string(next));
        ++next;
    }
    writer.join();
    EXPECT_EQ(next, kEvents);
    ASSERT_TRUE(WriteAll(fd, Frame("98", "")));
    ASSERT_TRUE(ReadFrame(fd, f, kHangCeilingMs));
    EXPECT_EQ(f.Code, "98");
    ::close(fd);
    EXPECT_TRUE(SessionGone(op.Id()));
}

TEST_F(RemoteControl, DroppedLinkAndOperatorTerminationEndAtOnce)
{
    for (const bool byOperator : {false, true}) {
        SCOPED_TRACE(byOperator ? "operator terminates" : "terminal drops the link");
        TestOperator op(prog);
        int fd = StartSession(op);
        ASSERT_GE(fd, 0);
        const std::string id = op.Id();
        ASSERT_TRUE(SendScreen(fd, 1, 0, 0, 64, 48, SolidJpeg(folder, 64, 48, {1, 2, 3})));
        ASSERT_FALSE(op.WaitFor(1025).empty());
        ASSERT_TRUE(op.Send(257, 1, 0)); // a row left pending for the end to remove
        ClientFrame f;
        ASSERT_TRUE(ReadFrame(fd, f, kHangCeilingMs));
        if (byOperator) {
            ASSERT_TRUE(op.Send(1031, 0, 0));
            ASSERT_TRUE(ReadFrame(fd, f, kHangCeilingMs));
            EXPECT_EQ(f.Code, "98");
        }
        const auto start = std::chrono::steady_clock::now();
        ::close(fd);
        EXPECT_TRUE(SessionGone(id));
        EXPECT_LT(std::chrono::steady_clock::now() - start, tess::test::kHangCeiling);
        EXPECT_EQ(op.Rows(), 0);
        // The session's thread and the pump are gone; its status row too.
        EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= baseThreads; }, 30000)) << ThreadCount();
        EXPECT_FALSE(std::filesystem::exists(prog + "/RemoteControlTemp/" + id + ".jpg"));
        op.CloseEvents();
    }
}

// The operator terminates while the engine waits for the terminal's next frame; the terminal
// answers the engine's "98" with its own, and that is answered "98".
TEST_F(RemoteControl, TerminalsEndAfterTheOperatorsTerminationIsAnswered)
{
    TestOperator op(prog);
    int fd = StartSession(op);
    ASSERT_GE(fd, 0);
    const std::string id = op.Id();
    ASSERT_TRUE(SendScreen(fd, 1, 0, 0, 64, 48, SolidJpeg(folder, 64, 48, {1, 2, 3})));
    ASSERT_FALSE(op.WaitFor(1025).empty());
    // A clipboard: once the operator has it, the engine is back at reading frames.
    ASSERT_TRUE(WriteAll(fd, Frame("45", "x")));
    ASSERT_FALSE(op.WaitFor(1032).empty());
    ASSERT_TRUE(op.Send(1031, 0, 0));
    ClientFrame f;
    ASSERT_TRUE(ReadFrame(fd, f, kHangCeilingMs));
    ASSERT_EQ(f.Code, "98");
    // As a terminal on a slow radio link: the engine has marked the termination by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(WriteAll(fd, Frame("98", "")));
    // The ceiling only catches a hang: without an answer the engine closes the link after its
    // own time-out.
    ASSERT_TRUE(ReadFrame(fd, f, 60000)) << "no answer to the terminal's 98";
    EXPECT_EQ(f.Code, "98");
    EXPECT_EQ(f.Payload, "");
    EXPECT_TRUE(SessionGone(id));
    EXPECT_EQ(op.Rows(), 0);
    ::close(fd);
}

TEST_F(RemoteControl, IdleSessionKeepsTheLinkAliveAtTheNegotiatedPace)
{
    // A 2 s time-out: a keep-alive every half second while nothing happens.
    int fd = tess::test::Identified(ports[2]);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, Frame("40", "64,48")));
    TestOperator op(prog);
    ASSERT_TRUE(op.FindSession()) << Log();
    // Three in a row, however late a loaded machine sends them, and never faster than the pace.
    int keepAlives = 0;
    const auto start = std::chrono::steady_clock::now();
    ClientFrame f;
    while (keepAlives < 3) {
        ASSERT_TRUE(ReadClientFrame(fd, f, kHangCeilingMs)) << keepAlives;
        EXPECT_EQ(f.Code, "96");
        ++keepAlives;
        // The terminal answers with its own, so the session's time-out (2 s x 1) does not end it.
        ASSERT_TRUE(WriteAll(fd, Frame("96", "")));
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2 * 450));
    ASSERT_TRUE(WriteAll(fd, Frame("98", "")));
    ASSERT_TRUE(ReadFrame(fd, f, kHangCeilingMs));
    EXPECT_EQ(f.Code, "98");
    ::close(fd);
}

TEST_F(RemoteControl, SilentTerminalEndsAfterTimeoutTimesTries)
{
    int fd = tess::test::Identified(ports[2]); // 2 s, 1 try
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, Frame("40", "64,48")));
    TestOperator op(prog);
    ASSERT_TRUE(op.FindSession());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(op.Send(257, 5, 0));
    EXPECT_TRUE(SessionGone(op.Id()));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GT(took, std::chrono::seconds(2));
    EXPECT_LT(took, tess::test::kHangCeiling);
    EXPECT_EQ(op.Rows(), 0);
    EXPECT_TRUE(WaitUntil([&] { return Log().find("Connection timeout!") != std::string::npos; }, 30000));
    ::close(fd);
}

TEST_F(RemoteControl, WithoutPermissionNothingIsAnswered)
{
    int fd = tess::test::Identified(ports[1]);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, Frame("40", "240,320")));
    EXPECT_TRUE(ReadAvailable(fd, 5000).empty());
    ::close(fd);
    EXPECT_TRUE(WaitUntil([&] { return Log().find("InternalID(1.258)") != std::string::npos; }, 30000));
    EXPECT_NE(Log().find("Initial Size :240x320"), std::string::npos);
}

// A remote-control session over a serial line: the session's thread reads the terminal's
// screens while the pump sends the operator's input, both through one port.
class RemoteControlSerial : public ::testing::Test, protected InProcessEngine
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.Ok());
        ASSERT_TRUE(Start(std::string(kFileLogOnly) + "[SerialPorts]\r\nCOM9=" + pty.SlavePath + "\r\n",
                          {"Type=1\r\nPort=9\r\nBaudRate=5\r\nTimeout=10\r\nTries=1\r\nPermissions=0\r\n"},
                          "[Product_1]\r\nCode=NV41\r\nPath=" + prog + "\r\n"))
            << startError;
    }

    void TearDown() override { Stop(); }

    // One screen as the terminal sends it: header, the JPEG in pieces, the trailer.
    static bool SendScreen(SerialTerminal& terminal, int kind, int x, int y, int w, int h, const std::string& jpeg)
    {
        bool ok = terminal.Send("41", ScreenHeader(kind, x, y, w, h));
        for (size_t at = 0; ok && at < jpeg.size(); at += 1000)
            ok = terminal.Send("42", jpeg.substr(at, 1000));
        return ok && terminal.Send("43", std::to_string(jpeg.size()));
    }

    PtyPair pty;
};

TEST_F(RemoteControlSerial, ScreensAndInputCrossOnOneLine)
{
    SerialTerminal terminal(pty.Master);
    TerminalFrame f;
    ASSERT_TRUE(terminal.Send("01", RemoteIdentification(7)));
    ASSERT_TRUE(terminal.Next(f));
    ASSERT_EQ(f.Code + f.Payload, "02OK") << Log();
    ASSERT_TRUE(terminal.Send("40", "240,320"));
    TestOperator op(prog);
    ASSERT_TRUE(op.FindSession()) << Log();
    const std::string id = op.Id();

    const Rgb red{200, 30, 30}, green{20, 200, 20};
    ASSERT_TRUE(SendScreen(terminal, 1, 0, 0, 240, 320, SolidJpeg(folder, 240, 320, red)));
    ASSERT_FALSE(op.WaitFor(1025).empty());
    DecodedImage image;
    ASSERT_TRUE(op.TakeScreen(image));
    EXPECT_TRUE(Near(image.At(5, 5), red));

    // The operator's input and the terminal's screens at the same moment.
    constexpr int kEvents = 100;
    const std::string patch = SolidJpeg(folder, 48, 32, green);
    std::thread input([&] {
        for (int i = 0; i < kEvents; ++i)
            EXPECT_TRUE(op.Send(257, i, 0));
    });
    std::thread screens([&] {
        for (int i = 0; i < 5; ++i)
            EXPECT_TRUE(SendScreen(terminal, 2, 10, 20, 48, 32, patch));
    });
    int next = 0;
    while (next < kEvents && terminal.Next(f)) {
        if (f.Code != "44" || f.Payload != "02" + std::to_string(next)) {
            ADD_FAILURE() << "event " << next << ": \"" << f.Code << "\" \"" << f.Payload << "\"";
            break;
        }
        ++next;
    }
    input.join();
    screens.join();
    EXPECT_EQ(next, kEvents);

    // The patches arrived whole.
    ASSERT_FALSE(op.WaitFor(1025).empty());
    ASSERT_TRUE(op.TakeScreen(image));
    EXPECT_TRUE(Near(image.At(12, 22), green)) << Describe(image.At(12, 22));
    EXPECT_TRUE(Near(image.At(5, 5), red)) << Describe(image.At(5, 5));
    EXPECT_EQ(terminal.Faults(), 0);

    // "98" ends remote control, then the session.
    ASSERT_TRUE(terminal.Send("98", ""));
    ASSERT_TRUE(terminal.Next(f));
    EXPECT_EQ(f.Code, "98");
    EXPECT_TRUE(SessionGone(id));
    EXPECT_EQ(op.Rows(), 0);
    ASSERT_TRUE(terminal.Send("98", ""));
    ASSERT_TRUE(terminal.Next(f));
    EXPECT_EQ(f.Code, "98");
    const std::string log = Log();
    EXPECT_NE(log.find("New Screen: 240x320"), std::string::npos);
    EXPECT_NE(log.find("Partial Screen: 48x32 (10,20)"), std::string::npos);
}

// The real engine binary, stopped with SIGTERM in the middle of a remote-control session.
class RemoteControlEngineStop : public EngineProcessFixture
{
};

TEST_F(RemoteControlEngineStop, SigtermEndsTheSessionCleanly)
{
    const int port = FreePort();
    WriteFile(bin() + "/Connections.ini", ConnectionsIni({{port, "0"}}));
    WriteFile(bin() + "/Products.ini", "[Product_1]\r\nCode=NV41\r\nPath=" + bin() + "\r\n");
    const pid_t pid = Start();
    ASSERT_TRUE(WaitReady());
    TestOperator op(bin());
    int fd = -1;
    ASSERT_TRUE(WaitUntil([&] { return (fd = Identified(port)) >= 0; }, kHangCeilingMs));
    ASSERT_TRUE(WriteAll(fd, Frame("40", "64,48")));
    ASSERT_TRUE(op.FindSession());
    const std::string id = op.Id();
    ASSERT_TRUE(SendScreen(fd, 1, 0, 0, 64, 48, SolidJpeg(root, 64, 48, {9, 9, 9})));
    ASSERT_FALSE(op.WaitFor(1025).empty());
    // What the engine process creates is shared with the operators' group and nobody else.
    struct stat st{};
    ASSERT_EQ(::stat((bin() + "/TessalineStatus.sdf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    ASSERT_EQ(::stat((bin() + "/RemoteControlTemp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02770u);
    ASSERT_EQ(::stat((bin() + "/RemoteControlTemp/" + id + ".jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(NamedEventMode(RemoteServerEventName(FromUtf8(id))), 0660u);
    EXPECT_EQ(NamedEventMode(RemoteClientEventName(FromUtf8(id))), 0660u);
    op.CloseEvents();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, tess::test::kHangCeiling), 0);
    // The session's waits end at the stop, not after its 10 s time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, tess::test::kHangCeiling);
    EXPECT_EQ(op.Rows(), 0);
    EXPECT_EQ(NamedEventMode(RemoteServerEventName(FromUtf8(id))), 0u);
    EXPECT_EQ(NamedEventMode(RemoteClientEventName(FromUtf8(id))), 0u);
    ::close(fd);
}

// Screens of the real engine binary under a 128 MiB screen budget: partial screens are held to
// the pixel bound of whole ones, and the screens of all sessions together to the budget; the
// engine's peak resident size stays within its idle size, the budget and some slack.
class RemoteControlMemory : public EngineProcessFixture
{
protected:
    // A black grey-scale JPEG made by cjpeg, streamed: nothing here holds its pixels.
    std::string BlackJpeg(int w, int h, const std::string& options = "")
    {
        const std::string path = root.Path() + "/black" + std::to_string(w) + "x" + std::to_string(h) + ".jpg";
        if (RunCommand("{ printf 'P5 " + std::to_string(w) + " " + std::to_string(h) + " 255\\n'; head -c " +
                       std::to_string(int64_t(w) * h) + " /dev/zero; } | cjpeg -grayscale " + options + " > '" + path +
                       "'") != 0)
            return {};
        return ReadFile(path);
    }
    size_t ScreenFiles()
    {
        size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(bin() + "/RemoteControlTemp"))
            n += entry.path().extension() == ".jpg" ? 1 : 0;
        return n;
    }
};

TEST_F(RemoteControlMemory, PartialScreensAndAllSessionsStayWithinTheirBounds)
{
    const int port = FreePort();
    WriteFile(bin() + "/Connections.ini", ConnectionsIni({{port, "0"}}));
    WriteFile(bin() + "/Products.ini", "[Product_1]\r\nCode=NV41\r\nPath=" + bin() + "\r\n");
    WriteFile(bin() + "/Configurations.ini",
              "[Log]\r\nLogToDatabase=0\r\nLogToFile=1\r\n[General]\r\nRemoteScreenMemory=128\r\n");
    // 48 MiB of pixels whole; 192 MiB as a partial, four times the pixel bound.
    const std::string whole = BlackJpeg(2048, 8192);
    const std::string partial = BlackJpeg(8192, 8192);
    ASSERT_FALSE(whole.empty());
    ASSERT_FALSE(partial.empty());

    const pid_t pid = Start();
    ASSERT_TRUE(WaitReady());
    std::vector<int> fds;
    for (int t = 1; t <= 3; ++t) {
        int fd = -1;
        ASSERT_TRUE(WaitUntil([&] { return (fd = Identified(port, t)) >= 0; }, kHangCeilingMs));
        fds.push_back(fd);
        ASSERT_TRUE(WriteAll(fd, Frame("40", "8192,2048")));
    }
    const long idleKb = ProcStatusField(pid, "VmRSS");
    ASSERT_GT(idleKb, 0);

    // Two whole screens fit the budget; the third does not while they are held. Each is taller
    // than its header says, so the header's width and the screen's height together would let
    // an 8192 x 8192 rectangle through on each side.
    for (size_t t = 0; t < 2; ++t) {
        ASSERT_TRUE(SendScreen(fds[t], 1, 0, 0, 8192, 2048, whole, 60000));
        ASSERT_TRUE(WaitUntil([&] { return ScreenFiles() == t + 1; }, kHangCeilingMs));
    }
    ASSERT_TRUE(SendScreen(fds[2], 1, 0, 0, 8192, 2048, whole, 60000));
    // Partials above the pixel bound, from both sessions at once.
    for (size_t t = 0; t < 2; ++t)
        ASSERT_TRUE(SendScreen(fds[t], 2, 0, 0, 8192, 8192, partial, 60000));
    // Each session has handled its screens once its "98" is answered.
    for (int fd : fds) {
        ASSERT_TRUE(WriteAll(fd, Frame("98", "")));
        ClientFrame f;
        ASSERT_TRUE(ReadFrame(fd, f, kHangCeilingMs));
        EXPECT_EQ(f.Code, "98");
        ::close(fd);
    }
    const long peakKb = ProcStatusField(pid, "VmHWM");
    if (kCheckMemory) {
        EXPECT_LT(peakKb, idleKb + (128 << 10) + (32 << 10)) << "idle " << idleKb << " KiB";
    }
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(bin() + "/Log"))
        if (entry.path().filename().string().rfind("Log_", 0) == 0)
            log += ReadFile(entry.path());
    auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("New Screen: 8192x2048"), 2u) << log;
    EXPECT_EQ(count("Screen refused: the engine's screen memory is in use!"), 1u) << log;
    EXPECT_EQ(count("Screen refused: larger than the terminal's screen!"), 2u) << log;
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, tess::test::kHangCeiling), 0);
}

TEST_F(RemoteControl, FileEventsOnlyForPathsInsideRemoteControlTemp)
{
    TestOperator op(prog);
    int fd = StartSession(op);
    ASSERT_GE(fd, 0);
    const std::string temp = prog + "/RemoteControlTemp";
    WriteFile(temp + "/staged.txt", "payload");
    WriteFile(prog + "/outside.txt", "secret");
    std::filesystem::create_symlink(prog + "/outside.txt", temp + "/link.txt");

    // Refused: nothing reaches the terminal, the operator's progress display is closed.
    struct Refused
    {
        int Message;
        std::u16string P1, P2;
        int Progress;
    } refused[] = {
        {1027, U16(prog + "/outside.txt"), u"\\in\\a.txt", 1028},
        {1027, U16(temp + "/../outside.txt"), u"\\in\\a.txt", 1028},
        {1027, U16(temp + "/link.txt"), u"\\in\\a.txt", 1028},
        {1027, U16(temp + "/missing.txt"), u"\\in\\a.txt", 1028},
        {1027, u"/etc/passwd", u"\\in\\a.txt", 1028},
        {1029, u"\\out\\b.txt", U16(prog + "/b.txt"), 1030},
        {1029, u"\\out\\b.txt", u"/etc/cron.d/b", 1030},
        {1029, u"\\out\\b.txt", U16(temp + "/"), 1030},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(ToUtf8(r.P1) + " " + ToUtf8(r.P2));
        ASSERT_TRUE(op.Send(r.Message, 0, 0, r.P1, r.P2));
        const auto rows = op.WaitFor(r.Progress);
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back().WParam, 100);
    }
    EXPECT_EQ(ReadAvailable(fd, 300).find("\x16" "44"), std::string::npos);

    // Inside: announced to the terminal.
    ASSERT_TRUE(op.Send(1027, 0, 0, U16(temp + "/staged.txt"), u"\\in\\it's.txt"));
    ASSERT_TRUE(op.Send(1029, 0, 0, u"\\out\\b.txt", U16(temp + "/b.txt")));
    ClientFrame f;
    ASSERT_TRUE(ReadFrame(fd, f, kHangCeilingMs));
    EXPECT_EQ(f.Code + f.Payload, "4413\\in\\it's.txt");
    ASSERT_TRUE(ReadFrame(fd, f, kHangCeilingMs));
    EXPECT_EQ(f.Code + f.Payload, "4414\\out\\b.txt");
    ASSERT_TRUE(WriteAll(fd, Frame("98", "")));
    ASSERT_TRUE(ReadFrame(fd, f, kHangCeilingMs));
    EXPECT_EQ(f.Code, "98");
    ::close(fd);
}

TEST_F(RemoteControl, UnrequestedTransfersAndBrokenScreensAreRefused)
{
    TestOperator op(prog);
    int fd = StartSession(op, "64,48");
    ASSERT_GE(fd, 0);
    ClientFrame f;
    // A "36" the operator never asked for: refused with "97".
    ASSERT_TRUE(WriteAll(fd, Frame("36", "")));
    ASSERT_TRUE(ReadFrame(fd, f, kHangCeilingMs));
    EXPECT_EQ(f.Code, "97");
    // A rectangle before any whole screen: no screen file, no update.
    ASSERT_TRUE(SendScreen(fd, 2, 0, 0, 16, 16, SolidJpeg(folder, 16, 16, {1, 200, 1})));
    // A header followed by another frame: the screen is dropped and that frame is not handled.
    ASSERT_TRUE(WriteAll(fd, Frame("41", "1,0,0,64,48") + Frame("45", "lost")));
    // A whole screen above the bound on a side: refused undecoded.
    ASSERT_TRUE(SendScreen(fd, 1, 0, 0, 64, 48, SolidJpeg(folder, 8193, 2, {200, 1, 1})));
    // The next good screen is the first update the operator sees.
    ASSERT_TRUE(SendScreen(fd, 1, 0, 0, 64, 48, SolidJpeg(folder, 64, 48, {1, 1, 200})));
    const auto rows = op.WaitFor(1025);
    ASSERT_FALSE(rows.empty());
    for (const auto& row : rows)
        EXPECT_NE(row.Message, 1032) << "the clipboard frame after a header was handled";
    int updates = 0;
    for (const auto& row : rows)
        updates += row.Message == 1025 ? 1 : 0;
    EXPECT_EQ(updates, 1);
    DecodedImage image;
    ASSERT_TRUE(op.TakeScreen(image));
    EXPECT_TRUE(Near(image.At(30, 30), {1, 1, 200})) << Describe(image.At(30, 30));
    ASSERT_TRUE(WriteAll(fd, Frame("98", "")));
    ASSERT_TRUE(ReadFrame(fd, f, kHangCeilingMs));
    EXPECT_EQ(f.Code, "98");
    ::close(fd);
    const std::string log = Log();
    EXPECT_NE(log.find("Invalid data receiving screen!"), std::string::npos);
    EXPECT_NE(log.find("Screen refused: larger than the bound!"), std::string::npos);
}

// A whole screen larger than its own header, or with a header of 0,0, is what the operator sees;
// a rectangle after it counts its rows from the top of a screen of the header's height that ends
// at the bottom of the held screen.
TEST_F(RemoteControl, WholeScreenOfAnotherSizeThanItsHeaderIsShown)
{
    TestOperator op(prog);
    int fd = StartSession(op, "64,48");
    ASSERT_GE(fd, 0);
    const Rgb red{200, 30, 30}, green{20, 200, 20}, blue{30, 30, 220};
    struct Step
    {
        int Kind, X, Y, W, H;      // the "41" header
        int ImageW, ImageH;        // the JPEG
        Rgb Color;
        std::vector<std::pair<std::pair<int, int>, Rgb>> Probes;
    } steps[] = {
        {1, 0, 0, 32, 24, 64, 48, red, {{{5, 5}, red}, {{60, 44}, red}}},
        // Row 2 of a 24-row screen over the bottom of the 48 rows: row 26.
        {2, 4, 2, 16, 16, 16, 16, green, {{{10, 33}, green}, {{10, 10}, red}, {{10, 23}, red}, {{10, 44}, red}}},
        {1, 0, 0, 0, 0, 40, 30, blue, {{{5, 5}, blue}, {{38, 28}, blue}}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE("kind " + std::to_string(s.Kind) + " header " + std::to_string(s.W) + "x" + std::to_string(s.H));
        ASSERT_TRUE(SendScreen(fd, s.Kind, s.X, s.Y, s.W, s.H, SolidJpeg(folder, s.ImageW, s.ImageH, s.Color)));
        ASSERT_FALSE(op.WaitFor(1025).empty());
        DecodedImage image;
        ASSERT_TRUE(op.TakeScreen(image));
        const int width = s.Kind == 1 ? s.ImageW : 64, height = s.Kind == 1 ? s.ImageH : 48;
        ASSERT_EQ(image.Width, width);
        ASSERT_EQ(image.Height, height);
        for (const auto& [at, color] : s.Probes)
            EXPECT_TRUE(Near(image.At(at.first, at.second), color))
                << at.first << "," << at.second << " " << Describe(image.At(at.first, at.second));
    }
    ClientFrame f;
    ASSERT_TRUE(WriteAll(fd, Frame("98", "")));
    ASSERT_TRUE(ReadFrame(fd, f, kHangCeilingMs));
    EXPECT_EQ(f.Code, "98");
    ::close(fd);
    const std::string log = Log();
    EXPECT_NE(log.find("New Screen: 32x24 (" ), std::string::npos) << log;
    EXPECT_NE(log.find("New Screen: 0x0 ("), std::string::npos) << log;
    EXPECT_EQ(log.find("Screen refused"), std::string::npos) << log;
}

TEST(RemoteControlStart, LeftoverEventsOfADeadEngineAreRemoved)
{
    TempFolder folder;
    const std::string stale = "/Tessaline_Remote_Controller_Server_stale" + std::to_string(::getpid());
    CNamedEvent live;
    const std::string liveName = "/Tessaline_Remote_Controller_Client_live" + std::to_string(::getpid());
    ASSERT_TRUE(live.Create(liveName, NamedEventReset::Automatic));
    // Test programs running beside this one sweep stale events when they start, too: make the
    // stale one again until it is still there just before our own start.
    for (int attempt = 0; attempt < 50; ++attempt) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            CNamedEvent event;
            if (!event.Create(stale, NamedEventReset::Manual))
                ::_exit(1);
            ::_exit(0); // dies without removing it
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_EQ(WEXITSTATUS(status), 0);
        if (NamedEventMode(stale) == 0660u)
            break;
    }
    ASSERT_EQ(NamedEventMode(stale), 0660u);
    CDadosCarregados configuration(FromUtf8(folder.Path()));
    EXPECT_EQ(NamedEventMode(stale), 0u);
    EXPECT_EQ(NamedEventMode(liveName), 0660u);
}

// Waits for the 100 % progress event of a transfer.
bool ProgressEnds(TestOperator& op, int message)
{
    for (int round = 0; round < 5; ++round)
        for (const auto& row : op.WaitFor(message))
            if (row.Message == message && row.WParam == 100)
                return true;
    return false;
}

TEST_F(RemoteControl, FilesGoBothWaysByteExact)
{
    TestOperator op(prog);
    int fd = StartSession(op);
    ASSERT_GE(fd, 0);
    const std::string temp = prog + "/RemoteControlTemp";
    std::string content;
    for (int i = 0; i < 5000; ++i)
        content += static_cast<char>((i * 131 + 7) & 0xFF);
    ClientFrame f;

    // Terminal to PC: the operator asks, the terminal sends a ZIP package in "04" pieces.
    ASSERT_TRUE(op.Send(1029, 0, 0, u"\\out\\b.bin", U16(temp + "/got.bin")));
    ASSERT_TRUE(ReadFrame(fd, f, kHangCeilingMs));
    ASSERT_EQ(f.Code + f.Payload, "4414\\out\\b.bin");
    const std::string staging = folder / "terminal";
    std::filesystem::create_directories(staging);
    WriteFile(staging + "/got.bin", content);
    ASSERT_EQ(RunCommand("cd '" + staging + "' && zip -q pkg.zip got.bin"), 0);
    const std::string package = ReadFile(staging + "/pkg.zip");
    char size[16];
    std::snprintf(size, sizeof size, "%010zu", package.size());
    std::string frames = Frame("35", std::string("R") + size + "\\out\\b.bin");
    int pieces = 0;
    for (size_t at = 0; at < package.size(); at += 1000, ++pieces)
        frames += Frame("04", package.substr(at, 1000));
    frames += Frame("05", std::to_string(pieces));
    ASSERT_TRUE(WriteAll(fd, frames));
    ASSERT_TRUE(ReadFrame(fd, f, kHangCeilingMs));
    EXPECT_EQ(f.Code + f.Payload, "06OK");
    EXPECT_TRUE(ProgressEnds(op, 1030));
    EXPECT_EQ(ReadFile(temp + "/got.bin"), content);

    // PC to terminal: the operator offers a staged file, the terminal takes it with "36".
    WriteFile(temp + "/staged.bin", content);
    ASSERT_TRUE(op.Send(1027, 0, 0, U16(temp + "/staged.bin"), u"\\in\\x.bin"));
    ASSERT_TRUE(ReadFrame(fd, f, kHangCeilingMs));
    ASSERT_EQ(f.Code + f.Payload, "4413\\in\\x.bin");
    ASSERT_TRUE(WriteAll(fd, Frame("36", "")));
    ASSERT_TRUE(ReadFrame(fd, f, kHangCeilingMs));
    ASSERT_EQ(f.Code, "03");
    EXPECT_EQ(f.Payload.substr(0, 1), "R");
    EXPECT_EQ(f.Payload.substr(11), "staged.bin.ZIP");
    std::string sent;
    int count = 0;
    while (ReadFrame(fd, f, kHangCeilingMs) && f.Code == "04") {
        sent += f.Payload;
        ++count;
    }
    ASSERT_EQ(f.Code, "05");
    EXPECT_EQ(f.Payload, std::to_string(count));
    ASSERT_TRUE(WriteAll(fd, Frame("06", "OK")));
    WriteFile(staging + "/sent.zip", sent);
    std::string unpacked;
    ASSERT_EQ(RunCommand("unzip -p '" + staging + "/sent.zip'", &unpacked), 0);
    EXPECT_EQ(unpacked, content);
    EXPECT_TRUE(ProgressEnds(op, 1028));

    // One transfer per request: a second "36" is refused.
    ASSERT_TRUE(WriteAll(fd, Frame("36", "")));
    ASSERT_TRUE(ReadFrame(fd, f, kHangCeilingMs));
    EXPECT_EQ(f.Code, "97");
    ASSERT_TRUE(WriteAll(fd, Frame("98", "")));
    ASSERT_TRUE(ReadFrame(fd, f, kHangCeilingMs));
    EXPECT_EQ(f.Code, "98");
    ::close(fd);
}

// A member of the operators' group renames the transfer's work folder in RemoteControlTemp while
// the terminal's file arrives and puts a link to a folder of its own, with a package of its own,
// under its name: the rest, the unpack and the stored file go on in the folder the engine made,
// nothing is made or read in the link's folder.
TEST_F(RemoteControl, WorkFolderSwappedForALinkMidTransferLeadsNowhere)
{
    TestOperator op(prog);
    int fd = StartSession(op);
    ASSERT_GE(fd, 0);
    const std::string temp = prog + "/RemoteControlTemp";
    const std::string staging = folder / "terminal";
    const std::string outside = folder / "outside";
    std::filesystem::create_directories(staging);
    std::filesystem::create_directories(outside);
    WriteFile(staging + "/got.bin", "the terminal's file\n");
    ASSERT_EQ(RunCommand("cd '" + staging + "' && zip -q pkg.zip got.bin"), 0);
    const std::string package = ReadFile(staging + "/pkg.zip");
    WriteFile(staging + "/got.bin", "the member's file\n");
    ASSERT_EQ(RunCommand("cd '" + staging + "' && zip -q member.zip got.bin"), 0);
    WriteFile(outside + "/got.bin.ZIP", ReadFile(staging + "/member.zip"));
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, outside.c_str(), IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_MODIFY), 0);

    ClientFrame f;
    ASSERT_TRUE(op.Send(1029, 0, 0, u"\\out\\b.bin", U16(temp + "/got.bin")));
    ASSERT_TRUE(ReadFrame(fd, f, kHangCeilingMs));
    ASSERT_EQ(f.Code + f.Payload, "4414\\out\\b.bin");
    char size[16];
    std::snprintf(size, sizeof size, "%010zu", package.size());
    const size_t half = package.size() / 2;
    ASSERT_TRUE(WriteAll(fd, Frame("35", std::string("R") + size + "\\out\\b.bin") +
                                 Frame("04", package.substr(0, half))));
    // The work folder, once the package is being written in it.
    std::string work;
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(temp, error))
                if (entry.path().filename().string().rfind("TempR_", 0) == 0 &&
                    std::filesystem::exists(entry.path() / "got.bin.ZIP"))
                    work = entry.path().string();
            return !work.empty();
        },
        kHangCeilingMs));
    ASSERT_EQ(::rename(work.c_str(), (temp + "/moved").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), work.c_str()), 0);
    ASSERT_TRUE(WriteAll(fd, Frame("04", package.substr(half)) + Frame("05", "2")));
    ASSERT_TRUE(ReadFrame(fd, f, kHangCeilingMs));
    EXPECT_EQ(f.Code + f.Payload, "06OK");
    EXPECT_TRUE(ProgressEnds(op, 1030));
    EXPECT_EQ(ReadFile(temp + "/got.bin"), "the terminal's file\n");
    char event[4096];
    EXPECT_LT(::read(watch, event, sizeof event), 0) << "something was made or changed in the link's folder";
    ::close(watch);
    EXPECT_EQ(ReadFile(outside + "/got.bin.ZIP"), ReadFile(staging + "/member.zip"));
    EXPECT_FALSE(std::filesystem::exists(outside + "/got.bin"));
    ::unlink(work.c_str());
    ASSERT_TRUE(WriteAll(fd, Frame("98", "")));
    ASSERT_TRUE(ReadFrame(fd, f, kHangCeilingMs));
    EXPECT_EQ(f.Code, "98");
    ::close(fd);
}

// A staged file whose name the terminal would store under another name, or not at all, is not
// sent: the terminal hears "97" and the operator's progress ends.
TEST_F(RemoteControl, StagedFilesTheTerminalCannotStoreUnderTheirNamesAreRefused)
{
    TestOperator op(prog);
    int fd = StartSession(op);
    ASSERT_GE(fd, 0);
    const std::string temp = prog + "/RemoteControlTemp";
    ClientFrame f;
    for (const std::string name : {"dot.bin.", "blank.bin ", "p|x.bin", "q\"x.bin", "a:b.bin", "CON.bin", "ctl\x01.bin"}) {
        SCOPED_TRACE(name);
        WriteFile(temp + "/" + name, "content");
        ASSERT_TRUE(op.Send(1027, 0, 0, U16(temp + "/" + name), u"\\in\\x.bin"));
        ASSERT_TRUE(ReadFrame(fd, f, kHangCeilingMs));
        ASSERT_EQ(f.Code + f.Payload, "4413\\in\\x.bin");
        ASSERT_TRUE(WriteAll(fd, Frame("36", "")));
        ASSERT_TRUE(ReadFrame(fd, f, kHangCeilingMs));
        EXPECT_EQ(f.Code, "97");
        EXPECT_TRUE(ProgressEnds(op, 1028));
        EXPECT_EQ(ReadFile(temp + "/" + name), "content");
    }
    ASSERT_TRUE(WriteAll(fd, Frame("98", "")));
    ASSERT_TRUE(ReadFrame(fd, f, kHangCeilingMs));
    EXPECT_EQ(f.Code, "98");
    ::close(fd);
}

// The real engine binary run as root in the installed layout: the program folder's
// RemoteControlTemp is root's link into a data folder the operators' group writes, where a member
// may put a link of its own in place of the folder or of the session's screen file. A linked
// folder keeps root's engine from starting at all; behind a linked screen file a session's screen
// and a file from the terminal make and write nothing.
class RemoteControlPlantedLinks : public EngineProcessFixture
{
};

TEST_F(RemoteControlPlantedLinks, NothingIsMadeOrWrittenBehindALinkInTheDataFolder)
{
    const std::string data = root.Path() + "/data";
    const std::string victims = root.Path() + "/victims";
    struct Case
    {
        const char* what;
        bool folderIsLink;   // data/RemoteControlTemp is a link to victims/rootdir
        bool screenIsLink;   // data/RemoteControlTemp/<id>.jpg is a link to victims/secret.txt
        const char* said;    // in the engine's log; empty: the screen and the file arrive
        bool refused;        // root does not serve at all: a link others may have put there
    };
    const Case cases[] = {
        {"RemoteControlTemp", true, false, "Too many levels of symbolic links", true},
        {"screen file", false, true, "", false},
    };
    const int port = FreePort();
    WriteFile(bin() + "/Connections.ini", ConnectionsIni({{port, "0"}}));
    WriteFile(bin() + "/Products.ini", "[Product_1]\r\nCode=NV41\r\nPath=" + bin() + "\r\n");
    WriteFile(bin() + "/Configurations.ini", "[Log]\r\nLogToDatabase=0\r\nLogToFile=1\r\n");
    fs::create_symlink(data + "/RemoteControlTemp", bin() + "/RemoteControlTemp");
    const std::string staging = root.Path() + "/terminal";
    fs::create_directories(staging);
    WriteFile(staging + "/got.bin", "from the terminal\n");
    ASSERT_EQ(RunCommand("cd '" + staging + "' && zip -q pkg.zip got.bin"), 0);
    const std::string package = ReadFile(staging + "/pkg.zip");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(data);
        fs::remove_all(victims);
        fs::remove_all(bin() + "/Log");
        fs::create_directories(data);
        ASSERT_EQ(::chmod(data.c_str(), 02770), 0);
        fs::create_directories(victims + "/rootdir");
        ASSERT_EQ(::chmod(victims.c_str(), 0700), 0);
        ASSERT_EQ(::chmod((victims + "/rootdir").c_str(), 0700), 0);
        WriteFile(victims + "/secret.txt", "ROOTSECRET\n");
        if (c.folderIsLink)
            fs::create_symlink(victims + "/rootdir", data + "/RemoteControlTemp");
        const auto victimsNow = [&] { return CommandOutput("cd '" + victims + "' && find . -printf '%p %s %m\\n' | sort"); };
        const std::string before = victimsNow();

        const pid_t pid = Start({"Service"});
        if (c.refused) {
            EXPECT_EQ(WaitExit(pid, tess::test::kHangCeiling), 1);
            EXPECT_NE(ReadFile(root.Path() + "/stderr.txt").find("Started as root, and others than root may change"),
                      std::string::npos)
                << ReadFile(root.Path() + "/stderr.txt");
            EXPECT_EQ(victimsNow(), before);
            continue;
        }
        ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
        TestOperator op(bin());
        int fd = -1;
        ASSERT_TRUE(WaitUntil([&] { return (fd = Identified(port)) >= 0; }, kHangCeilingMs));
        ASSERT_TRUE(WriteAll(fd, Frame("40", "64,48")));
        ASSERT_TRUE(op.FindSession());
        if (c.screenIsLink)
            fs::create_symlink(victims + "/secret.txt", data + "/RemoteControlTemp/" + op.Id() + ".jpg");
        ASSERT_TRUE(SendScreen(fd, 1, 0, 0, 64, 48, SolidJpeg(root, 64, 48, {9, 9, 9})));
        if (*c.said == '\0') {
            ASSERT_FALSE(op.WaitFor(1025).empty());
        }

        // A file from the terminal, into RemoteControlTemp as the operator asks.
        ASSERT_TRUE(op.Send(1029, 0, 0, u"\\out\\got.bin", U16(bin() + "/RemoteControlTemp/got.bin")));
        ClientFrame f;
        ASSERT_TRUE(ReadFrame(fd, f, kHangCeilingMs));
        ASSERT_EQ(f.Code + f.Payload, "4414\\out\\got.bin");
        char size[16];
        std::snprintf(size, sizeof size, "%010zu", package.size());
        ASSERT_TRUE(WriteAll(fd, Frame("35", std::string("R") + size + "\\out\\got.bin") + Frame("04", package) +
                                     Frame("05", "1") + Frame("98", "")));
        // The session has handled all of it once its "98" is answered.
        while (ReadFrame(fd, f, kHangCeilingMs) && f.Code != "98") {
        }
        EXPECT_EQ(f.Code, "98");
        ::close(fd);
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        EXPECT_EQ(WaitExit(pid, tess::test::kHangCeiling), 0);

        EXPECT_EQ(victimsNow(), before);
        EXPECT_EQ(ReadFile(victims + "/secret.txt"), "ROOTSECRET\n");
        std::string log;
        for (const auto& entry : fs::directory_iterator(bin() + "/Log"))
            if (entry.path().filename().string().rfind("Log_", 0) == 0)
                log += ReadFile(entry.path());
        if (*c.said != '\0') {
            EXPECT_TRUE(fs::is_symlink(data + "/RemoteControlTemp"));
            EXPECT_NE(log.find("Error writing screen file"), std::string::npos) << log;
            EXPECT_NE(log.find("Error making folder"), std::string::npos) << log;
            EXPECT_NE(log.find(c.said), std::string::npos) << log;
        } else {
            // The session works as ever: the screen replaced the link, the file arrived.
            EXPECT_FALSE(fs::is_symlink(data + "/RemoteControlTemp/" + op.Id() + ".jpg"));
            EXPECT_EQ(ReadFile(data + "/RemoteControlTemp/got.bin"), "from the terminal\n");
        }
    }
}
