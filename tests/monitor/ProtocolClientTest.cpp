// The monitor's protocol client over real loopback sockets: frames as written and read, address
// forms, and the one deadline of a probe against peers that never finish.
#include "monitor/EngineProbe.h"
#include "monitor/ProtocolClient.h"

#include "common/TextHelpers.h"
#include "tests/monitor/ScriptedPeer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace tess;
using namespace tess::test;

namespace
{

using Clock = std::chrono::steady_clock;

ProbeDeadline SecondsFromNow(int seconds, const std::atomic<bool>* stop = nullptr)
{
    return ProbeDeadline{Clock::now() + std::chrono::seconds(seconds), stop};
}

TEST(ProtocolFrame, WrittenBytes)
{
    EXPECT_EQ(BuildFrame("30", "HELLO"), std::string("\x16" "300005HELLO\x17"));
    EXPECT_EQ(BuildFrame("30", "HELLO").size(), 13u);
    EXPECT_EQ(BuildFrame("98", ""), std::string("\x16" "980000\x17"));
    std::string f9999 = BuildFrame("35", std::string(9999, 'x'));
    EXPECT_EQ(f9999.substr(0, 7), "\x16" "359999");
    EXPECT_EQ(f9999.size(), 9999u + 8);
    std::string f10000 = BuildFrame("35", std::string(10000, 'x'));
    EXPECT_EQ(f10000.substr(0, 13), std::string("\x16" "35\x05" "000010000"));
    EXPECT_EQ(f10000.size(), 10000u + 14);
    EXPECT_EQ(f10000.back(), '\x17');
}

TEST(ProtocolAddress, DottedFormsAndNames)
{
    uint8_t b[4] = {};
    ASSERT_TRUE(ParseDottedAddress(u"127.0.0.1", b));
    EXPECT_EQ((std::vector<int>{b[0], b[1], b[2], b[3]}), (std::vector<int>{127, 0, 0, 1}));
    ASSERT_TRUE(ParseDottedAddress(u"10.200.3.255", b));
    EXPECT_EQ((std::vector<int>{b[0], b[1], b[2], b[3]}), (std::vector<int>{10, 200, 3, 255}));
    for (const char16_t* name : {u"127.0.0.256", u"1.2.3", u"1.2.3.4.5", u".1.2.3", u"1..2.3", u"localhost", u"a.b.c.d"})
        EXPECT_FALSE(ParseDottedAddress(name, b)) << ToUtf8(name);

    ScriptedPeer peer([](int, const std::atomic<bool>&) {});
    for (const char16_t* host : {u"127.0.0.1", u"localhost"})
    {
        int fd = -1;
        EXPECT_EQ(ConnectToHost(host, peer.Port(), fd, SecondsFromNow(30)), u"") << ToUtf8(host);
        EXPECT_GE(fd, 0);
        ::close(fd);
    }
    for (const char16_t* host : {u"127.0.0.256", u"1.2.3.4.5", u"no-such-host.invalid"})
    {
        int fd = -1;
        EXPECT_EQ(ConnectToHost(host, peer.Port(), fd, SecondsFromNow(30)), u"Unable to find host by address!")
            << ToUtf8(host);
        EXPECT_EQ(fd, -1);
    }
    const int closedPort = [] {
        ScriptedPeer gone([](int, const std::atomic<bool>&) {});
        return gone.Port();
    }();
    int fd = -1;
    EXPECT_EQ(ConnectToHost(u"localhost", closedPort, fd, SecondsFromNow(30)), u"Unable to connect to host!");
}

struct ReceiveCase
{
    const char* name;
    std::string reply;
    bool received;
    std::string code;
    std::string payload;
};

TEST(ProtocolReceive, AnswerForms)
{
    const std::string alive = "\x16" "310010I AM ALIVE\x17";
    const std::vector<ReceiveCase> cases = {
        {"Alive", alive, true, "31", "I AM ALIVE"},
        {"KeepAliveFirst", "\x16" "960000\x17" + alive, true, "31", "I AM ALIVE"},
        {"WaitFirst", "\x16" "990000\x17" "\x16" "990000\x17" + alive, true, "31", "I AM ALIVE"},
        {"NoiseAround", "junk\x16" "020002OKtrailing\x17", true, "02", "OK"},
        {"EmptyPayload", "\x16" "980000\x17", true, "98", ""},
        {"LongLengthForm", std::string("\x16" "31\x05" "000000002OK\x17"), true, "31", "OK"},
        {"LargestThatFits", "\x16" "312047" + std::string(2047, 'p') + "\x17", true, "31", std::string(2047, 'p')},
        {"TooLongForTheBuffer", "\x16" "312048" + std::string(2048, 'p') + "\x17", false, "", ""},
        {"ClosedWithoutAnswer", "", false, "", ""},
        {"ClosedMidFrame", "\x16" "310010I AM", false, "", ""},
        {"OnlyKeepAlives", "\x16" "960000\x17" "\x16" "960000\x17", false, "", ""},
        {"NulCode", std::string("\x16\0" "10000\x17", 8), false, "", ""},
    };
    for (const ReceiveCase& c : cases)
    {
        std::string request;
        {
        ScriptedPeer peer([&](int fd, const std::atomic<bool>&) {
            request.resize(13);
            if (ReadExact(fd, request.data(), 13, kHangCeilingMs))
                WriteAll(fd, c.reply);
        });
        int fd = -1;
        ASSERT_EQ(ConnectToHost(u"127.0.0.1", peer.Port(), fd, SecondsFromNow(30)), u"");
        CSocketStream stream(fd);
        ProbeDeadline deadline = SecondsFromNow(30);
        ASSERT_TRUE(SendFrame(stream, "30", "HELLO", deadline));
        std::string code;
        char payload[kProbePayloadCapacity];
        int32_t length = -1;
        const auto start = Clock::now();
        EXPECT_EQ(ReceiveFrame(stream, deadline, code, payload, sizeof payload, length), c.received) << c.name;
        EXPECT_LT(Clock::now() - start, tess::test::kHangCeiling) << c.name;
        if (c.received)
        {
            EXPECT_EQ(code, c.code) << c.name;
            EXPECT_EQ(std::string(payload, static_cast<size_t>(length)), c.payload) << c.name;
        }
        ::close(fd);
        }
        // Read after the peer's thread was joined.
        EXPECT_EQ(request, std::string("\x16" "300005HELLO\x17")) << c.name;
    }
}

// The deadline covers the whole probe: a peer that keeps sending "96" cannot hold it, a Timeout of
// 0 still waits a second, and the stop flag ends any wait at once.
TEST(ProtocolProbe, OneDeadlineForTheWholeProbe)
{
    ScriptedPeer drip([](int fd, const std::atomic<bool>& stop) {
        while (WriteAll(fd, "\x16" "960000\x17") && ScriptedPeer::Nap(100, stop))
        {
        }
    });
    ProbeSettings settings;
    settings.Port = drip.Port();
    settings.TimeoutSeconds = 1;
    auto start = Clock::now();
    ProbeResult result = ProbeEngine(settings, nullptr);
    auto took = Clock::now() - start;
    EXPECT_FALSE(result.Alive);
    EXPECT_EQ(result.Error, u"Error receiving answer from Tessaline!");
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, tess::test::kHangCeiling);

    ScriptedPeer silent([](int, const std::atomic<bool>& stop) { ScriptedPeer::Nap(60000, stop); });
    for (int timeout : {0, -5})
    {
        settings.Port = silent.Port();
        settings.TimeoutSeconds = timeout;
        start = Clock::now();
        result = ProbeEngine(settings, nullptr);
        took = Clock::now() - start;
        EXPECT_FALSE(result.Alive);
        EXPECT_GE(took, std::chrono::milliseconds(900)) << timeout;
        EXPECT_LT(took, tess::test::kHangCeiling) << timeout;
    }

    std::atomic<bool> stop{false};
    settings.TimeoutSeconds = tess::test::kUntestedTimeOutSeconds;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = true;
    });
    start = Clock::now();
    result = ProbeEngine(settings, &stop);
    took = Clock::now() - start;
    stopper.join();
    EXPECT_FALSE(result.Alive);
    EXPECT_EQ(result.Error, u"");
    EXPECT_LT(took, tess::test::kHangCeiling);
}

TEST(ProtocolProbe, AnyOtherAnswerCountsAsAlive)
{
    ScriptedPeer peer([](int fd, const std::atomic<bool>&) {
        char request[13];
        if (ReadExact(fd, request, 13, kHangCeilingMs))
            WriteAll(fd, "\x16" "960000\x17" "\x16" "020002OK\x17");
    });
    ProbeSettings settings;
    settings.Port = peer.Port();
    settings.TimeoutSeconds = tess::test::kUntestedTimeOutSeconds;
    ProbeResult result = ProbeEngine(settings, nullptr);
    EXPECT_TRUE(result.Alive);
    EXPECT_EQ(result.Error, u"");
}

} // namespace
