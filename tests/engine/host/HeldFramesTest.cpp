// What identified terminals' large frames can make the engine binary hold: requests whose text
// can only be short sent at a large size, and frames announced large and trickled. The engine's
// growth stays within its receive memory plus a margin, and a trickle cannot keep another
// terminal's frame out for longer than its own bound.
#include "EngineProcessSupport.h"

#include "SyncTerminal.h"
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <poll.h>
#include <thread>

using namespace tess;
using namespace tess::test;

namespace
{

constexpr char kPassword[] = "held-secret";

// The frame's start with the long length form, without payload or end.
std::string Header(const std::string& code, int64_t length)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(length));
    return "\x16" + code + "\x05" + digits;
}

// Waits up to `ms` for the engine to close `fd`; true when it closed.
bool ClosedWithin(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, ms) == 1) {
        char buffer[256];
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0)
            return true;
    }
    return false;
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class HeldFrames : public EngineProcessFixture
{
protected:
    pid_t StartEngine(const std::string& connection, const std::string& general)
    {
        port = WriteProgramFolder(kPassword, connection, false, "[General]\r\n" + general);
        EXPECT_GT(port, 0);
        const pid_t engine = Start();
        EXPECT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
        EXPECT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));
        return engine;
    }

    void StopEngine(pid_t engine)
    {
        ASSERT_EQ(::kill(engine, SIGTERM), 0);
        EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
    }

    std::string Logs()
    {
        std::string all;
        for (const std::string& file : FilesBelow(bin() + "/Log"))
            if (file.ends_with(".txt"))
                all += ReadFile(bin() + "/Log/" + file);
        return all;
    }

    int port = 0;
};

// Sixteen identified terminals send a "30" of 16 MiB at once, four times what the 64 MiB of
// receive memory hold together. Each is answered that its request is invalid, and the engine
// grows by no more than the receive memory and a fixed margin: the handler makes no copy the
// size of the frame.
TEST_F(HeldFrames, LargeInformationRequestsStayWithinTheReceiveMemory)
{
    constexpr int kTerminals = 16;
    constexpr int64_t kFrame = 16 << 20;
    constexpr long kBudgetKb = 64 << 10;
    const pid_t engine = StartEngine("Timeout=30\r\nTries=1\r\nPermissions=0\r\n", "FrameReceiveMemory=64\r\n");
    const long idleKb = ProcStatusField(engine, "VmRSS");
    ASSERT_GT(idleKb, 0);

    // Payloads that start like a keyword and go on far beyond any.
    const std::string frame = Frame("30", "PING" + std::string(kFrame - 4, 'x'));
    std::vector<int> terminals(kTerminals, -1);
    std::vector<std::string> replies(kTerminals);
    std::vector<std::thread> senders;
    for (int i = 0; i < kTerminals; ++i)
        senders.emplace_back([&, i] {
            const int fd = terminals[i] = IdentifyTerminal(port, i + 1, kPassword, kHangCeilingMs);
            ClientFrame reply;
            if (fd >= 0 && WriteAll(fd, frame) && ReadClientFrame(fd, reply, kHangCeilingMs * 2)) {
                replies[i] = reply.Raw;
                // The end frame ends the session, and its receive memory goes to the next.
                ClientFrame end;
                EXPECT_TRUE(WriteAll(fd, Frame("98", "")) && ReadClientFrame(fd, end, kHangCeilingMs));
            }
        });
    for (std::thread& t : senders)
        t.join();
    for (int i = 0; i < kTerminals; ++i)
        EXPECT_EQ(replies[i], Frame("31", "INVALID REQUEST")) << "terminal " << i + 1;
    const long peakKb = ProcStatusField(engine, "VmHWM");
    RecordProperty("peak_growth_kib", std::to_string(peakKb - idleKb));
    if (kCheckMemory) {
        EXPECT_LT(peakKb, idleKb + kBudgetKb + (32 << 10)) << "idle " << idleKb << " KiB";
    }
    for (int fd : terminals)
        if (fd >= 0)
            ::close(fd);
    StopEngine(engine);
}

// Four identified terminals announce frames that together are the receive memory and send a
// byte now and then, well within the time-out. Each is ended by the engine once its frame's bound
// has passed, with a reason in the log; another terminal's frame is answered, and any of its
// tries that found no room is logged with its reason.
TEST_F(HeldFrames, TricklesCannotKeepAnotherTerminalsFrameOut)
{
    constexpr int kTricklers = 4;
    constexpr int64_t kAnnounced = 1 << 20;
    const pid_t engine = StartEngine("Timeout=2\r\nTries=1\r\nPermissions=0\r\n", "FrameReceiveMemory=4\r\n");

    std::vector<int> tricklers(kTricklers, -1);
    std::vector<int> closedByEngine(kTricklers, 0);
    std::atomic<int> started{0};
    std::vector<std::thread> trickles;
    for (int i = 0; i < kTricklers; ++i)
        trickles.emplace_back([&, i] {
            // The request follows the identification at once: the time-out is short.
            const int fd = tricklers[i] = IdentifyTerminal(port, i + 1, kPassword, kHangCeilingMs);
            const bool announced = fd >= 0 && WriteAll(fd, Header("30", kAnnounced));
            ++started;
            if (!announced)
                return;
            // A byte every half second, up to the hang ceiling; the engine must end it first.
            for (int n = 0; n < kHangCeilingMs / 500; ++n)
                if (!WriteAll(fd, "x") || ClosedWithin(fd, 500)) {
                    closedByEngine[i] = 1;
                    return;
                }
        });

    // Another terminal's frame of 200,000 bytes once the trickles have begun, tried anew until
    // it is answered.
    ASSERT_TRUE(WaitUntil([&] { return started.load() == kTricklers; }, kHangCeilingMs));
    const std::string probe = Frame("30", std::string(200'000, 'x'));
    std::string answer;
    int refused = 0;
    for (int attempt = 0; attempt < 2 * kHangCeilingMs / 2000 && answer.empty(); ++attempt) {
        const int fd = IdentifyTerminal(port, 10 + attempt, kPassword, kHangCeilingMs);
        ASSERT_GE(fd, 0);
        ClientFrame reply;
        if (WriteAll(fd, probe) && ReadClientFrame(fd, reply, kHangCeilingMs))
            answer = reply.Raw;
        else
            ++refused;
        ::close(fd);
    }
    for (std::thread& t : trickles)
        t.join();
    for (int i = 0; i < kTricklers; ++i)
        EXPECT_TRUE(closedByEngine[i]) << "trickle " << i + 1 << " was never ended";
    EXPECT_EQ(answer, Frame("31", "INVALID REQUEST"));
    for (int fd : tricklers)
        if (fd >= 0)
            ::close(fd);
    StopEngine(engine);

    const std::string log = Logs();
    // Each trickle ended with its reason: its bound passed, or (when the other terminal's frame
    // came first) it found no room.
    EXPECT_EQ(Count(log, "The frame \"30\" of 1048576 bytes did not arrive within") +
                  Count(log, "The frame \"30\" of 1048576 bytes found no room"),
              static_cast<size_t>(kTricklers))
        << log;
    EXPECT_EQ(Count(log, "The frame \"30\" of 200000 bytes found no room"), static_cast<size_t>(refused)) << log;
}

} // namespace

// Four identified terminals announce frames that together are all the receive memory, and send a
// byte now and then: each holds only the memory of what it has sent. Another terminal's frame
// is answered at once, while the four are still under way.
TEST_F(HeldFrames, TricklersHoldOnlyWhatTheySent)
{
    constexpr int kTricklers = 4;
    constexpr int64_t kAnnounced = 64 << 20;
    // A time-out beyond the hang ceiling: a frame that waited for room would not be answered.
    const pid_t engine = StartEngine("Timeout=60\r\nTries=1\r\nPermissions=0\r\n", "FrameReceiveMemory=256\r\n");

    std::vector<int> tricklers(kTricklers, -1);
    std::vector<int> closedByEngine(kTricklers, 0);
    std::vector<std::atomic<int>> sent(kTricklers);
    std::atomic<bool> done{false};
    std::vector<std::thread> trickles;
    for (int i = 0; i < kTricklers; ++i)
        trickles.emplace_back([&, i] {
            const int fd = tricklers[i] = IdentifyTerminal(port, i + 1, kPassword, kHangCeilingMs);
            if (fd < 0 || !WriteAll(fd, Header("30", kAnnounced)))
                return;
            while (!done)
                if (!WriteAll(fd, "x") || ClosedWithin(fd, 200)) {
                    closedByEngine[i] = 1;
                    return;
                }
                else
                    ++sent[i];
        });
    // Each has announced its frame and sent a few bytes of it.
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const std::atomic<int>& n : sent)
                if (n < 5)
                    return false;
            return true;
        },
        kHangCeilingMs));

    const int fd = IdentifyTerminal(port, 10, kPassword, kHangCeilingMs);
    ASSERT_GE(fd, 0);
    ClientFrame reply;
    EXPECT_TRUE(WriteAll(fd, Frame("30", std::string(200'000, 'x'))) && ReadClientFrame(fd, reply, kHangCeilingMs));
    EXPECT_EQ(reply.Raw, Frame("31", "INVALID REQUEST"));
    ::close(fd);
    for (int i = 0; i < kTricklers; ++i)
        EXPECT_FALSE(closedByEngine[i]) << "trickle " << i + 1 << " was ended";

    done = true;
    for (std::thread& t : trickles)
        t.join();
    for (int t : tricklers)
        if (t >= 0)
            ::close(t);
    StopEngine(engine);
    EXPECT_EQ(Logs().find("found no room"), std::string::npos);
}

// Four identified terminals each send a whole frame of 64 MiB, together all the receive memory,
// are answered, and then send nothing more. What their answered frames took goes back: another
// terminal's frame is answered at once, though the four's sessions are still open.
TEST_F(HeldFrames, AnsweredFramesGiveBackTheirMemory)
{
    constexpr int kIdlers = 4;
    constexpr int64_t kSize = 64 << 20;
    // A time-out beyond the hang ceiling: a frame that waited for room would not be answered.
    const pid_t engine = StartEngine("Timeout=60\r\nTries=1\r\nPermissions=0\r\n", "FrameReceiveMemory=256\r\n");

    std::vector<int> idlers(kIdlers, -1);
    std::vector<std::thread> senders;
    std::vector<int> answered(kIdlers, 0);
    for (int i = 0; i < kIdlers; ++i)
        senders.emplace_back([&, i] {
            const int fd = idlers[i] = IdentifyTerminal(port, i + 1, kPassword, kHangCeilingMs);
            ClientFrame reply;
            answered[i] = fd >= 0 && WriteAll(fd, Frame("30", std::string(kSize, 'x'))) &&
                          ReadClientFrame(fd, reply, kHangCeilingMs) && reply.Raw == Frame("31", "INVALID REQUEST");
        });
    for (std::thread& t : senders)
        t.join();
    for (int i = 0; i < kIdlers; ++i)
        ASSERT_TRUE(answered[i]) << "terminal " << i + 1;

    const int fd = IdentifyTerminal(port, 10, kPassword, kHangCeilingMs);
    ASSERT_GE(fd, 0);
    ClientFrame reply;
    EXPECT_TRUE(WriteAll(fd, Frame("30", std::string(200'000, 'x'))) && ReadClientFrame(fd, reply, kHangCeilingMs));
    EXPECT_EQ(reply.Raw, Frame("31", "INVALID REQUEST"));
    ::close(fd);
    for (int i = 0; i < kIdlers; ++i)
        EXPECT_FALSE(ClosedWithin(idlers[i], 0)) << "terminal " << i + 1 << " was ended";
    for (int t : idlers)
        if (t >= 0)
            ::close(t);
    StopEngine(engine);
    EXPECT_EQ(Logs().find("found no room"), std::string::npos);
}
