#include "engine/session/ServerInfo.h"
#include "engine/session/LoginCrypto.h"

#include "common/DateHelpers.h"
#include "common/TextHelpers.h"
#include "tests/support/TestSupport.h"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <sched.h>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace tess;
using tess::test::CommandLine;
using tess::test::CommandOutput;

namespace
{

TEST(ServerInfo, FormatHexByte)
{
    struct Case
    {
        int32_t Value;
        const char16_t* Text;
    } cases[] = {{0, u"00"}, {5, u"05"}, {15, u"0F"}, {16, u"10"}, {171, u"AB"}, {255, u"FF"}};
    for (const Case& c : cases)
        EXPECT_EQ(FormatHexByte(c.Value), c.Text) << c.Value;
}

TEST(ServerInfo, ComputerNameIsTheShortHostNameInUpperCase)
{
    std::string expected = CommandLine("hostname -s");
    ASSERT_FALSE(expected.empty());
    for (char& c : expected)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (expected.size() > 15)
        expected.resize(15);
    EXPECT_EQ(ToUtf8(GetServerComputerName()), expected);
}

struct Adapter
{
    std::string Hardware;
    std::string Ipv4;
};

// What `ip` reports: adapters with a hardware address (loopback and tunnels left out), in
// interface order, each with its first IPv4 address.
std::vector<Adapter> AdaptersFromIp(const std::string& ipPrefix)
{
    std::vector<Adapter> adapters;
    std::vector<std::string> names;
    std::istringstream links(CommandOutput(ipPrefix + " -o link"));
    static const std::regex linkLine(R"(^\d+: ([^:@ ]+)[^\\]*\\?.*link/(\S+)(?: (\S+))?)");
    for (std::string line; std::getline(links, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, linkLine))
            continue;
        const std::string type = m[2];
        if (type == "loopback" || type == "none" || type == "ipip" || type == "sit" || type == "gre" ||
            type == "tunnel6" || type == "void" || !m[3].matched)
            continue;
        std::string hw = m[3];
        for (char& c : hw)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        names.push_back(m[1]);
        adapters.push_back({hw, ""});
    }
    std::istringstream addrs(CommandOutput(ipPrefix + " -4 -o addr"));
    static const std::regex addrLine(R"(^\d+: (\S+)\s+inet ([0-9.]+))");
    for (std::string line; std::getline(addrs, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, addrLine))
            continue;
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == m[1].str() && adapters[i].Ipv4.empty())
                adapters[i].Ipv4 = m[2];
    }
    return adapters;
}

void ExpectInfoMatches(const std::u16string& info, const std::vector<Adapter>& adapters)
{
    ASSERT_EQ(CountChar(info, '\x08'), 3) << ToUtf8(info);
    EXPECT_EQ(GetField(info, 0, u'\x08'), GetServerComputerName());
    EXPECT_EQ(GetField(info, 1, u'\x08'), IntToString(static_cast<int32_t>(adapters.size())));
    std::string hw;
    std::string ip;
    for (size_t i = 0; i < adapters.size(); ++i) {
        hw += (i ? "\r" : "") + adapters[i].Hardware;
        ip += (i ? "\r" : "") + adapters[i].Ipv4;
    }
    EXPECT_EQ(ToUtf8(GetField(info, 2, u'\x08')), hw);
    EXPECT_EQ(ToUtf8(GetField(info, 3, u'\x08')), ip);
}

TEST(ServerInfo, AgreesWithIp)
{
    if (CommandLine("command -v ip").empty())
        GTEST_SKIP() << "ip is not installed";
    ExpectInfoMatches(BuildServerInfo(), AdaptersFromIp("ip"));
}

// In a namespace of two dummy adapters where only the second has an IPv4 address, the IPv4
// list keeps one line per adapter: the first line is empty.
TEST(ServerInfo, AdapterWithoutIpv4LeavesAnEmptyLine)
{
    if (::geteuid() != 0 || CommandLine("command -v ip").empty())
        GTEST_SKIP() << "needs root and ip";
    const std::string ns = "tess_si_" + std::to_string(::getpid());
    if (std::system(("ip netns add " + ns + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no network namespaces here";
    struct Cleanup
    {
        std::string Ns;
        ~Cleanup() { [[maybe_unused]] const int rc = std::system(("ip netns del " + Ns + " 2>/dev/null").c_str()); }
    } cleanup{ns};
    const std::string in = "ip -n " + ns;
    // Dummy adapters; kernels without the dummy driver get ifb ones, which look the same here.
    std::string type;
    for (const char* candidate : {"dummy", "ifb"})
        if (std::system((in + " link add tsd1 type " + candidate + " 2>/dev/null").c_str()) == 0) {
            type = candidate;
            break;
        }
    if (type.empty())
        GTEST_SKIP() << "neither dummy nor ifb adapters here";
    ASSERT_EQ(std::system((in + " link add tsd2 type " + type + " && " + in + " addr add 10.77.1.2/24 dev tsd2 && " +
                           in + " addr add 10.77.1.3/24 dev tsd2")
                              .c_str()),
              0);

    std::u16string info;
    bool entered = false;
    // The network namespace belongs to the thread, so only this thread moves into it.
    std::thread worker([&] {
        int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (entered)
            info = BuildServerInfo();
    });
    worker.join();
    ASSERT_TRUE(entered);
    std::vector<Adapter> adapters = AdaptersFromIp(in);
    ASSERT_EQ(adapters.size(), 2u);
    EXPECT_EQ(adapters[0].Ipv4, "");
    EXPECT_EQ(adapters[1].Ipv4, "10.77.1.2");
    ExpectInfoMatches(info, adapters);
    EXPECT_EQ(GetField(info, 3, u'\x08'), u"\r10.77.1.2");
}

TEST(ServerInfo, DateTimeAnswers)
{
    SetLocalClockSource([] { return LocalDateTime{2024, 7, 11, 13, 45, 1, 123}; });
    EXPECT_EQ(BuildDateTimeAnswer(), u"2024071113450112");
    EXPECT_EQ(BuildEndAnswer(false, false), u"");
    EXPECT_EQ(BuildEndAnswer(false, true), u"");
    EXPECT_EQ(BuildEndAnswer(true, false), u"20240711134501123");
    std::u16string utc = BuildEndAnswer(true, true);
    ASSERT_EQ(utc.size(), 20u);
    EXPECT_EQ(utc.substr(0, 3), u"UTC");
    std::u16string d, t;
    ASSERT_TRUE(LocalToUtcDateTime(u"20240711", u"134501123", d, t));
    EXPECT_EQ(utc.substr(3), d + t);
    SetLocalClockSource(nullptr);
}

// In the repeated autumn hour a local reading stands for two instants; the answer gives the
// UTC of the instant that was read. 2024-10-27 01:30 UTC is 02:30 CET, the second 02:30.
TEST(ServerInfo, EndAnswerInTheRepeatedAutumnHour)
{
    const char* saved = std::getenv("TZ");
    const std::string before = saved ? saved : "";
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    struct Case
    {
        int64_t instantMs;
        const char16_t* local;
        const char16_t* utc;
    } cases[] = {
        {1729989000000 + 456, u"20241027023000456", u"UTC20241027003000456"}, // first 02:30 (CEST)
        {1729992600000 + 456, u"20241027023000456", u"UTC20241027013000456"}, // second 02:30 (CET)
        {1720705501123, u"20240711154501123", u"UTC20240711134501123"},
    };
    for (const Case& c : cases) {
        SetClockInstantSource([&] { return c.instantMs; });
        EXPECT_EQ(BuildEndAnswer(true, false), c.local);
        EXPECT_EQ(BuildEndAnswer(true, true), c.utc);
    }
    SetClockInstantSource(nullptr);
    if (saved)
        ::setenv("TZ", before.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

} // namespace
