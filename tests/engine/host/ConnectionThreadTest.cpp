#include "ConnectionTestSupport.h"

#include "engine/link/KeepAlive.h"
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>
#include <fcntl.h>
#include <sys/resource.h>

using namespace tess;
using namespace tess::test;

namespace
{

FakeIni TcpIni(int timeout = 30, int tries = 1)
{
    FakeIni ini;
    ini.Set(1, u"Active", u"1");
    ini.Set(1, u"Type", u"3");
    ini.Set(1, u"Port", u"0");
    ini.Set(1, u"Timeout", IntToString(timeout));
    ini.Set(1, u"Tries", IntToString(tries));
    return ini;
}

Descrambler NoDescramble()
{
    return [](std::u16string_view t) -> std::optional<std::u16string> {
        if (t == u"bad")
            return std::nullopt;
        return std::u16string(t);
    };
}

// Starts connection 1 and waits until it listens.
CConnectionThread* StartListening(CConnections& connections, const FakeIni& ini)
{
    if (connections.StartConnections(ini.Lookup(), NoDescramble()) != 0)
        return nullptr;
    CConnectionThread* c = connections.Find(1);
    if (!c || !WaitUntil([c] { return c->BoundPort() > 0; }, kHangCeilingMs))
        return nullptr;
    return c;
}

int ReadUntilEnd(CSessionInfo&, CFrameLayer& frames)
{
    while (frames.ReceiveFrame()) {
    }
    return 0;
}

} // namespace

TEST(Connections, LoaderStatesAndContiguousNumbering)
{
    FakeHost host;
    FakeIni ini = TcpIni();
    ini.Set(2, u"Active", u"0");
    ini.Set(3, u"Active", u"abc"); // not a number: disabled
    ini.Set(4, u"Active", u"1");
    ini.Set(4, u"Type", u"7");
    ini.Set(6, u"Active", u"1"); // after the gap at 5: never read
    ini.Set(6, u"Type", u"3");
    CConnections connections(host, MakeFactory(ReadUntilEnd));
    ASSERT_NE(StartListening(connections, ini), nullptr);
    ASSERT_TRUE(WaitUntil([&] { return host.Last(4).State == ConnectionStateError; }, 30000));
    // The port is known a moment before the status says so.
    ASSERT_TRUE(WaitUntil([&] { return host.Last(1).State == ConnectionStateActive; }, kHangCeilingMs));

    auto one = host.History(1);
    ASSERT_EQ(one.size(), 3u);
    EXPECT_EQ(one[0].State, 0);
    EXPECT_EQ(one[0].Text, u"Loading configuration...");
    EXPECT_EQ(one[1].Text, u"Initializing connection...");
    EXPECT_EQ(one[2].State, 1);
    EXPECT_EQ(one[2].Text, u"Connection active");
    for (int disabled : {2, 3}) {
        ASSERT_EQ(host.History(disabled).size(), 1u);
        EXPECT_EQ(host.Last(disabled).State, 2);
        EXPECT_EQ(host.Last(disabled).Text, u"Connection disabled");
    }
    EXPECT_EQ(host.Last(4).Text, u"Invalid connection type configured!");
    EXPECT_TRUE(host.History(5).empty());
    EXPECT_TRUE(host.History(6).empty());
    EXPECT_EQ(connections.Find(6), nullptr);

    connections.Stop();
    EXPECT_EQ(host.Last(1).State, 3);
    EXPECT_EQ(host.Last(1).Text, u"Connection terminated!");
}

TEST(Connections, ExplicitMinusOneEndsTheList)
{
    FakeHost host;
    FakeIni ini;
    ini.Set(1, u"Active", u"-1");
    ini.Set(2, u"Active", u"1");
    ini.Set(2, u"Type", u"3");
    CConnections connections(host, MakeFactory(ReadUntilEnd));
    EXPECT_EQ(connections.StartConnections(ini.Lookup(), NoDescramble()), 0);
    EXPECT_EQ(connections.Find(2), nullptr);
    EXPECT_TRUE(host.History(1).empty());
}

TEST(Connections, OpeningFailuresShowInTheStatusRow)
{
    // A port held by another listener, and TLS asked for without a TLS provider.
    CTcpListener taken;
    ASSERT_TRUE(taken.TryOpen(0));
    struct Case
    {
        const char* name;
        std::u16string port;
        std::u16string encrypted;
        std::u16string text;
        std::u16string password = u"";
    };
    for (const Case& c : {Case{"port in use", IntToString(taken.BoundPort()), u"0", u"Unable to open port!"},
                          Case{"no TLS context", u"0", u"2", u"Unable to create SSL context!"},
                          Case{"password not descrambled", u"0", u"0", u"Unable to read the connection passwords!", u"bad"}}) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        FakeIni ini = TcpIni(30, 0);
        ini.Set(1, u"Port", c.port);
        ini.Set(1, u"Encrypted", c.encrypted);
        ini.Set(1, u"Password", c.password);
        CConnections connections(host, MakeFactory(ReadUntilEnd));
        ASSERT_EQ(connections.StartConnections(ini.Lookup(), NoDescramble()), 0);
        ASSERT_TRUE(WaitUntil([&] { return host.Last(1).State == ConnectionStateError; }, 30000));
        EXPECT_EQ(host.Last(1).Text, c.text);
    }
}

TEST(Connections, FramesEndToEndOverIpv4AndIpv6)
{
    FakeHost host;
    std::mutex seenLock;
    std::vector<std::u16string> seen;
    std::atomic<int> nonBlocking{0};
    auto echo = [&](CSessionInfo& session, CFrameLayer& frames) {
        if (auto* tcp = dynamic_cast<CTcpLink*>(session.Link))
            if (::fcntl(tcp->Handle(), F_GETFL) & O_NONBLOCK)
                ++nonBlocking;
        while (frames.ReceiveFrame()) {
            {
                std::lock_guard<std::mutex> g(seenLock);
                seen.push_back(frames.RequestCode());
            }
            if (frames.RequestCode() == u"98")
                return frames.SendCode(u"98", u"", 0) ? 0 : -1;
            std::string reply(frames.Payload(), static_cast<size_t>(frames.PayloadLength()));
            reply.assign(reply.rbegin(), reply.rend());
            frames.SendFrame(u"31", reply.data(), static_cast<int32_t>(reply.size()), 1);
        }
        return -1;
    };
    CConnections connections(host, MakeFactory(echo));
    CConnectionThread* c = StartListening(connections, TcpIni());
    ASSERT_NE(c, nullptr);

    int sessions = 0;
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        int fd = ConnectTo(c->BoundPort(), v6);
        if (fd < 0 && v6) {
            std::cout << "no IPv6 loopback on this machine; IPv6 part not run\n";
            continue;
        }
        ASSERT_GE(fd, 0);
        ++sessions;
        std::string big(10000, '\x16');
        big[0] = 'a';
        ASSERT_TRUE(WriteAll(fd, Frame("96", "") + Frame("30", "HELLO") + Frame("35", big) + Frame("98", "")));
        ClientFrame f;
        ASSERT_TRUE(ReadClientFrame(fd, f));
        EXPECT_EQ(f.Code, "31");
        EXPECT_EQ(f.Payload, "OLLEH");
        ASSERT_TRUE(ReadClientFrame(fd, f));
        EXPECT_EQ(f.Payload, std::string(big.rbegin(), big.rend()));
        ASSERT_TRUE(ReadClientFrame(fd, f));
        EXPECT_EQ(f.Raw, std::string("\x16" "980000\x17"));
        ::close(fd);
    }
    ASSERT_TRUE(WaitUntil([&] { return host.RemovedCount() == static_cast<size_t>(sessions); }, 30000));
    EXPECT_EQ(host.Active(1), 0);
    EXPECT_EQ(nonBlocking.load(), sessions);
    std::lock_guard<std::mutex> g(seenLock);
    for (const auto& code : seen)
        EXPECT_NE(code, u"96");
    EXPECT_EQ(seen.size(), static_cast<size_t>(3 * sessions));
}

TEST(Connections, IdleClientsComeAndGoWithoutLeaks)
{
    constexpr int kClients = 300;
    FakeHost host;
    // One address, all waiting at once: above the default bounds on unidentified connections.
    host.limits = {kClients, kClients};
    CConnections connections(host, MakeFactory(ReadUntilEnd));
    CConnectionThread* c = StartListening(connections, TcpIni(30));
    ASSERT_NE(c, nullptr);
    const int threadsBefore = ThreadCount();
    const int fdsBefore = DescriptorCount();

    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
        int fd = ConnectTo(c->BoundPort());
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
    }
    ASSERT_TRUE(WaitUntil([&] { return host.Active(1) == kClients; }, 30000)) << host.Active(1);
    EXPECT_GE(ThreadCount(), threadsBefore + kClients);
    for (int fd : clients)
        ::close(fd);

    ASSERT_TRUE(WaitUntil([&] { return host.Active(1) == 0; }, 30000)) << host.Active(1);
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == threadsBefore; }, kHangCeilingMs)) << ThreadCount() << " vs " << threadsBefore;
    EXPECT_TRUE(WaitUntil([&] { return DescriptorCount() == fdsBefore; }, kHangCeilingMs)) << DescriptorCount() << " vs " << fdsBefore;
    EXPECT_EQ(c->ActiveSessions(), 0);
    EXPECT_FALSE(host.wentNegative);
    EXPECT_EQ(host.RemovedCount(), static_cast<size_t>(kClients));
}

TEST(Connections, SilentPeerIsDropped)
{
    FakeHost host;
    std::atomic<int> result{1};
    CConnections connections(host, MakeFactory([&](CSessionInfo&, CFrameLayer& frames) {
        result = frames.ReceiveFrame() ? 1 : 0;
        return 0;
    }));
    // Timeout 1 s and Tries 1: two waits for the start byte, about 2 s in all.
    CConnectionThread* c = StartListening(connections, TcpIni(1, 1));
    ASSERT_NE(c, nullptr);
    // Timed from before the connect: a test thread that sees the session late must not shorten it.
    auto start = std::chrono::steady_clock::now();
    int fd = ConnectTo(c->BoundPort());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WaitUntil([&] { return host.Active(1) == 1; }, 30000));
    ASSERT_TRUE(WaitUntil([&] { return host.Active(1) == 0; }, kHangCeilingMs));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(ms, 1500);
    EXPECT_EQ(result.load(), 0);
    // The engine closed its side.
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
    ::close(fd);
    EXPECT_EQ(host.RemovedCount(), 1u);
}

TEST(Connections, StopEndsLiveSessions)
{
    FakeHost host;
    CConnections connections(host, MakeFactory(ReadUntilEnd));
    CConnectionThread* c = StartListening(connections, TcpIni(600));
    ASSERT_NE(c, nullptr);
    std::vector<int> clients;
    for (int i = 0; i < 5; ++i)
        clients.push_back(ConnectTo(c->BoundPort()));
    ASSERT_TRUE(WaitUntil([&] { return host.Active(1) == 5; }, 30000));
    auto start = std::chrono::steady_clock::now();
    connections.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, tess::test::kHangCeiling);
    EXPECT_EQ(host.Active(1), 0);
    EXPECT_EQ(host.Last(1).Text, u"Connection terminated!");
    for (int fd : clients)
        ::close(fd);
}

// With client-defined time-outs every session keeps the pace it negotiated; the connection's
// shared settings never change.
TEST(Connections, NegotiatedTimeoutsStayPerSession)
{
    FakeHost host;
    auto negotiating = [](CSessionInfo& session, CFrameLayer& frames) {
        if (!frames.ReceiveFrame())
            return -1;
        session.SetNegotiatedTimeouts(StringToInt(frames.GetPayloadText(0, 10)), 3);
        if (!frames.SendCode(u"02", u"OK", 0))
            return -1;
        CKeepAliveThread keepAlive(frames);
        keepAlive.Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(3200)); // long local work
        keepAlive.Stop();
        return frames.SendCode(u"98", u"", 0) ? 0 : -1;
    };
    FakeIni ini = TcpIni(60, 5);
    ini.Set(1, u"TimeoutType", u"1");
    CConnections connections(host, MakeFactory(negotiating));
    CConnectionThread* c = StartListening(connections, ini);
    ASSERT_NE(c, nullptr);

    struct Terminal
    {
        std::string timeout;
        int keepAlives = 0;
        bool ended = false;
    };
    Terminal fast{"1"}, slow{"8"};
    auto run = [&](Terminal& t) {
        int fd = ConnectTo(c->BoundPort());
        if (fd < 0 || !WriteAll(fd, Frame("01", t.timeout)))
            return;
        ClientFrame f;
        while (ReadClientFrame(fd, f, kHangCeilingMs)) {
            if (f.Code == "96")
                ++t.keepAlives;
            if (f.Code == "98") {
                t.ended = true;
                break;
            }
        }
        ::close(fd);
    };
    std::thread a([&] { run(fast); });
    std::thread b([&] { run(slow); });
    a.join();
    b.join();
    ASSERT_TRUE(fast.ended);
    ASSERT_TRUE(slow.ended);
    // Timeout 1: a "96" every ~0.35 s; Timeout 8: every ~2.1 s.
    EXPECT_GE(fast.keepAlives, 5);
    EXPECT_LE(slow.keepAlives, 2);
    EXPECT_EQ(c->Settings()->Timeout, 10);
    EXPECT_EQ(c->Settings()->Tries, 3);
}

TEST(TcpListener, RebindsWhileAnOldConnectionIsInTimeWait)
{
    int port;
    {
        CTcpListener listener;
        ASSERT_TRUE(listener.TryOpen(0));
        port = listener.BoundPort();
        int client = ConnectTo(port);
        ASSERT_GE(client, 0);
        auto link = listener.Accept(2000);
        ASSERT_TRUE(link);
        link->Close(); // the engine closes first: its side waits in TIME_WAIT
        char b;
        ::recv(client, &b, 1, 0);
        ::close(client);
    }
    CTcpListener again;
    EXPECT_TRUE(again.TryOpen(port));
}

TEST(TcpListener, OutOfDescriptorsPausesInsteadOfSpinningAndRecovers)
{
    CTcpListener listener;
    ASSERT_TRUE(listener.TryOpen(0));
    int client = ConnectTo(listener.BoundPort());
    ASSERT_GE(client, 0);

    // Use up every descriptor the process may have, so the queued terminal cannot be accepted.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
    std::vector<int> spare;
    for (int fd; (fd = ::dup(client)) >= 0;)
        spare.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    auto started = std::chrono::steady_clock::now();
    int calls = 0;
    while (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(300)) {
        EXPECT_FALSE(listener.Accept(1000));
        ++calls;
    }
    for (int fd : spare)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_LE(calls, 10) << "a full descriptor table must not turn the accept loop into a busy loop";

    auto link = listener.Accept(2000);
    EXPECT_TRUE(link) << "the queued terminal is accepted once descriptors are free again";
    ::close(client);
}
