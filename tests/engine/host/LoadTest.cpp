// Many terminals at once against the real engine binary over loopback, a quarter of them
// hostile: the engine keeps answering the others and gives back every thread, descriptor
// and (nearly) every byte once they have gone.
#include "EngineProcessSupport.h"

#include "ConnectionTestSupport.h"
#include "common/Scrambler.h"
#include "common/SecuritySettings.h"
#include "tests/engine/session/SessionTestSupport.h"
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/epoll.h>
#include <sys/resource.h>

using namespace tess;
using namespace tess::test;
using Clock = std::chrono::steady_clock;

namespace
{

// Thousands of threads are slow to make under the sanitizers; the normal build takes them all.
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer starts threads so slowly that early sessions would reach their time-out
// before the last terminal is accepted; a smaller crowd still exercises every kind of peer.
constexpr int kTerminals = 120;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kTerminals = 400;
#else
constexpr int kTerminals = 2000;
#endif

constexpr char kPassword[] = "load-secret";

enum class Kind
{
    Hello,    // "30" HELLO, expects "31" I AM ALIVE
    Identify, // a full identification, a PING and the end frame
    Slow,     // HELLO a byte at a time
    Garbage,  // bytes without SYN, then HELLO
    Vanish,   // half a frame, then gone
    Huge,     // ENQ + 999999999 as the length
    Flood,    // hundreds of "99", then gone
};

bool ExpectsAnswer(Kind k) { return k == Kind::Hello || k == Kind::Identify || k == Kind::Slow || k == Kind::Garbage; }

struct Terminal
{
    int fd = -1;
    Kind kind = Kind::Hello;
    std::string out;
    size_t sent = 0;
    std::string in;
    bool finished = false; // the engine closed, or we left
};

Kind KindOf(int i)
{
    // One in four misbehaves, spread over the five ways; every tenth good one identifies.
    if (i % 4 == 3) {
        static constexpr std::array<Kind, 5> bad{Kind::Slow, Kind::Garbage, Kind::Vanish, Kind::Huge, Kind::Flood};
        return bad[static_cast<size_t>(i / 4) % bad.size()];
    }
    return i % 10 == 0 ? Kind::Identify : Kind::Hello;
}

std::string Outgoing(Kind kind, int terminal, std::mt19937& random)
{
    const std::string hello = Frame("30", "HELLO");
    switch (kind) {
    case Kind::Hello:
    case Kind::Slow:
        return hello;
    case Kind::Identify:
        return Frame("01", Separated("2", "NV41", terminal, Proof(kPassword))) + Frame("30", "PING") + Frame("98", "");
    case Kind::Garbage: {
        std::string junk(512, '\0');
        for (char& c : junk) {
            do
                c = static_cast<char>(random() & 0xFF);
            while (c == '\x16');
        }
        return junk + hello;
    }
    case Kind::Vanish:
        return hello.substr(0, 5);
    case Kind::Huge:
        return "\x16" "30\x05" "999999999";
    case Kind::Flood: {
        std::string flood;
        for (int i = 0; i < 300; ++i)
            flood += Frame("99", "");
        return flood;
    }
    }
    return {};
}

class EngineLoad : public EngineProcessFixture
{
protected:
    void SetUp() override
    {
        EngineProcessFixture::SetUp();
        rlimit limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        if (limit.rlim_max < static_cast<rlim_t>(kTerminals + 512))
            GTEST_SKIP() << "hard descriptor limit " << limit.rlim_max << " is below what " << kTerminals
                         << " terminals need";
        limit.rlim_cur = limit.rlim_max;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        // The engine starts with the usual soft default and must lift it itself.
        childSoftFdLimit = 1024;

        // The whole crowd comes from one address and waits for identification at once.
        const std::string crowd = std::to_string(kTerminals + 16);
        port = WriteProgramFolder(kPassword, "Timeout=30\r\nTries=1\r\nDescription=Load\r\nEncrypted=0\r\nPermissions=0\r\n",
                                  true,
                                  "[General]\r\nMaxUnidentifiedConnections=" + crowd +
                                      "\r\nMaxUnidentifiedPerSource=" + crowd + "\r\n",
                                  "C:\\nv\\");
        ASSERT_GT(port, 0);
    }

    // One well-behaved HELLO, start to end.
    bool Hello()
    {
        int fd = ConnectTo(port);
        if (fd < 0)
            return false;
        ClientFrame f;
        bool ok = WriteAll(fd, Frame("30", "HELLO")) && ReadClientFrame(fd, f) && f.Code == "31" &&
                  f.Payload == "I AM ALIVE";
        ::close(fd);
        return ok;
    }

    int port = 0;
};

TEST_F(EngineLoad, HostileCrowdLeavesNothingBehind)
{
    const auto began = Clock::now();
    pid_t engine = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_TRUE(WaitUntil([&] { return Hello(); }, kHangCeilingMs)) << "the engine never listened";
    {
        // Started with a soft limit of 1024, the engine has lifted it to the hard one.
        std::string limits = ReadFile("/proc/" + std::to_string(engine) + "/limits");
        size_t at = limits.find("Max open files");
        ASSERT_NE(at, std::string::npos);
        unsigned long soft = 0, hard = 0;
        ASSERT_EQ(std::sscanf(limits.c_str() + at, "Max open files %lu %lu", &soft, &hard), 2);
        EXPECT_EQ(soft, hard);
    }

    // Idle figures after a warm-up, so that libraries loaded on first use count as idle.
    std::mt19937 random(12);
    {
        int fd = ConnectTo(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, Outgoing(Kind::Identify, 9999, random)));
        ClientFrame f;
        ASSERT_TRUE(ReadClientFrame(fd, f, kHangCeilingMs));
        EXPECT_EQ(f.Payload, "OK");
        EXPECT_EQ(ReadAvailable(fd, kHangCeilingMs).substr(0, 21), Frame("31", "PING REPLY") + "\x16" "98");
        ::close(fd);
    }
    Figures idle;
    ASSERT_TRUE(WaitUntil([&] {
        Figures a = Measure(engine);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        idle = Measure(engine);
        return a.threads == idle.threads && a.descriptors == idle.descriptors;
    }, kHangCeilingMs));

    // Everybody connects first, so that every session is alive at the same time.
    std::vector<Terminal> terminals(kTerminals);
    for (int i = 0; i < kTerminals; ++i) {
        Terminal& t = terminals[static_cast<size_t>(i)];
        t.kind = KindOf(i);
        t.out = Outgoing(t.kind, 1000 + i, random);
        t.fd = ConnectTo(port);
        ASSERT_GE(t.fd, 0) << "terminal " << i << ": " << std::strerror(errno);
        ::fcntl(t.fd, F_SETFL, ::fcntl(t.fd, F_GETFL) | O_NONBLOCK);
    }
    long peakThreads = 0;
    EXPECT_TRUE(WaitUntil([&] {
        peakThreads = std::max(peakThreads, ProcStatusField(engine, "Threads"));
        return peakThreads >= idle.threads + kTerminals;
    }, 30000)) << "sessions alive at once: " << peakThreads - idle.threads;
    const Figures crowded = Measure(engine);

    // Then they all talk: one epoll loop plays every terminal.
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(ep, 0);
    for (size_t i = 0; i < terminals.size(); ++i) {
        epoll_event e{};
        e.events = EPOLLIN | EPOLLRDHUP;
        e.data.u64 = i;
        ASSERT_EQ(::epoll_ctl(ep, EPOLL_CTL_ADD, terminals[i].fd, &e), 0);
    }
    auto leave = [&](Terminal& t) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, t.fd, nullptr);
        ::close(t.fd);
        t.fd = -1;
        t.finished = true;
    };
    size_t open = terminals.size();
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    std::vector<epoll_event> events(256);
    while (open > 0 && Clock::now() < deadline) {
        // Writes: the slow ones a byte per round, the others whatever the socket takes.
        for (Terminal& t : terminals) {
            if (t.finished || t.sent >= t.out.size())
                continue;
            size_t chunk = t.kind == Kind::Slow ? 1 : t.out.size() - t.sent;
            ssize_t n = ::send(t.fd, t.out.data() + t.sent, chunk, MSG_NOSIGNAL);
            if (n > 0)
                t.sent += static_cast<size_t>(n);
            if (t.sent >= t.out.size() && (t.kind == Kind::Vanish || t.kind == Kind::Flood)) {
                leave(t);
                --open;
            }
        }
        int ready = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 20);
        for (int r = 0; r < ready; ++r) {
            Terminal& t = terminals[events[static_cast<size_t>(r)].data.u64];
            if (t.finished)
                continue;
            char buffer[4096];
            ssize_t n = ::recv(t.fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                t.in.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                leave(t);
                --open;
            }
        }
    }
    ::close(ep);
    EXPECT_EQ(open, 0u) << "terminals the engine neither answered nor dropped";

    int answered = 0;
    int expected = 0;
    for (size_t i = 0; i < terminals.size(); ++i) {
        Terminal& t = terminals[i];
        if (t.fd >= 0)
            ::close(t.fd);
        if (t.kind == Kind::Huge) {
            EXPECT_EQ(t.in, "") << "terminal " << i << " with a huge length got an answer";
            continue;
        }
        if (!ExpectsAnswer(t.kind))
            continue;
        ++expected;
        const std::string want = t.kind == Kind::Identify ? Frame("02", "OK") + Frame("31", "PING REPLY") + "\x16" "98"
                                                          : Frame("31", "I AM ALIVE");
        if (t.kind == Kind::Identify ? t.in.rfind(want, 0) == 0 : t.in == want)
            ++answered;
        else
            ADD_FAILURE() << "terminal " << i << " (kind " << static_cast<int>(t.kind) << ") got [" << t.in << "]";
    }
    EXPECT_EQ(answered, expected);
    EXPECT_EQ(::kill(engine, 0), 0) << "the engine went down";

    // Back to idle: every session thread and socket is gone; memory within a small margin.
    Figures after;
    bool settled = WaitUntil([&] {
        after = Measure(engine);
        return after.threads == idle.threads && after.descriptors == idle.descriptors;
    }, 30000);
    EXPECT_TRUE(settled) << "threads " << after.threads << " (idle " << idle.threads << "), descriptors "
                         << after.descriptors << " (idle " << idle.descriptors << ")";
    // A terminal's session costs a thread stack and two frame buffers; what stays (allocator
    // bookkeeping, the database page caches) must be a small part of what the crowd took.
    const long marginKb = std::max(16L * 1024, (crowded.rssKb - idle.rssKb) / 4);
    if (kCheckMemory) {
        WaitUntil([&] { return (after.rssKb = ProcStatusField(engine, "VmRSS")) <= idle.rssKb + marginKb; }, kHangCeilingMs);
        EXPECT_LE(after.rssKb, idle.rssKb + marginKb) << "idle " << idle.rssKb << " kB, crowded " << crowded.rssKb
                                                      << " kB";
    }
    EXPECT_TRUE(Hello()) << "the engine no longer answers";

    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, tess::test::kHangCeiling), 0);
    std::printf("[ figures  ] %d terminals: idle threads %ld, fds %ld, RSS %ld kB; crowded threads %ld, fds %ld, "
                "RSS %ld kB; after threads %ld, fds %ld, RSS %ld kB; %.1f s\n",
                kTerminals, idle.threads, idle.descriptors, idle.rssKb, crowded.threads, crowded.descriptors,
                crowded.rssKb, after.threads, after.descriptors, after.rssKb,
                std::chrono::duration<double>(Clock::now() - began).count());
}

} // namespace
