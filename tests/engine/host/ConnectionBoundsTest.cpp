// What silent connections can make the engine binary hold: one source or several open far more
// connections than the bounds on connections waiting for identification. Those beyond a bound
// are closed at once, the engine's threads stay within the bounds, a refusal is logged once per
// source, and an identified terminal's PING is answered meanwhile.
#include "EngineProcessSupport.h"

#include "SyncTerminal.h"
#include "engine/host/ConnectionGate.h"
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>

using namespace tess;
using namespace tess::test;

namespace
{

constexpr char kPassword[] = "bounds-secret";

// A TCP connection from the loopback address `source` (127.0.0.x) to `port`, or -1.
int ConnectFrom(const std::string& source, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The engine has closed `fd` (nothing it sent is expected).
bool ClosedByEngine(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1)
        return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class ConnectionBounds : public EngineProcessFixture
{
protected:
    std::string Logs()
    {
        std::string all;
        for (const std::string& file : FilesBelow(bin() + "/Log"))
            if (file.ends_with(".txt"))
                all += ReadFile(bin() + "/Log/" + file);
        return all;
    }
};

TEST_F(ConnectionBounds, SilentCrowdIsClosedAtTheBounds)
{
    struct Case
    {
        const char* name;
        int perSource;
        int engineWide;
        std::vector<std::string> sources;
        int perSourceConnections;
        int admitted;           // how many of the crowd stay open (at most, with a descriptor limit)
        const char* logged;     // what the log names
        // A terminal from another source identifies meanwhile (0 no, 1 yes; -1 either: a
        // descriptor the crowd's sessions give back may be the one it gets).
        int newTerminalServed;
        int descriptorLimit;    // the engine's soft RLIMIT_NOFILE; 0: the test's own
    };
    const std::vector<std::string> four = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    const Case cases[] = {
        {"one source beyond its bound", 4, 64, {"127.0.0.2"}, 150, 4, "closed: MaxUnidentifiedPerSource", 1, 0},
        {"several sources beyond the engine's bound", 6, 10, {"127.0.0.2", "127.0.0.3", "127.0.0.4"}, 50, 10,
         "closed: MaxUnidentifiedConnections", 0, 0},
        // The descriptors the bounds would allow are not there: those kept in reserve are not
        // given to connections.
        {"descriptors running out", 1000, 1000, four, 100, 256 - DescriptorReserve(256),
         "closed: the descriptors left are kept", -1, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(bin() + "/Log");
        // Silent connections stay until their time-out: long beside the test.
        const int port = WriteProgramFolder(kPassword, "Timeout=60\r\nTries=1\r\nPermissions=0\r\n", false,
                                            "[General]\r\nMaxUnidentifiedConnections=" + std::to_string(c.engineWide) +
                                                "\r\nMaxUnidentifiedPerSource=" + std::to_string(c.perSource) + "\r\n");
        ASSERT_GT(port, 0);
        childSoftFdLimit = c.descriptorLimit;
        childFdLimitIsHard = c.descriptorLimit > 0;
        const auto began = std::chrono::steady_clock::now();
        const pid_t engine = Start();
        ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
        ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));
        ASSERT_TRUE(WaitUntil([&] { return ProcStatusField(engine, "Threads") > 0; }, kHangCeilingMs));
        const int terminal = IdentifyTerminal(port, 1, kPassword, kHangCeilingMs);
        ASSERT_GE(terminal, 0);
        const long idleThreads = ProcStatusField(engine, "Threads");

        std::vector<int> crowd;
        for (const std::string& source : c.sources)
            for (int i = 0; i < c.perSourceConnections; ++i) {
                const int fd = ConnectFrom(source, port);
                ASSERT_GE(fd, 0) << source << " #" << i;
                crowd.push_back(fd);
                // One byte, never a frame's start.
                EXPECT_TRUE(WriteAll(fd, "x"));
            }
        const size_t refused = crowd.size() - static_cast<size_t>(c.admitted);
        size_t closed = 0;
        WaitUntil(
            [&] {
                closed = 0;
                for (int fd : crowd)
                    closed += ClosedByEngine(fd) ? 1 : 0;
                return closed >= refused;
            },
            kHangCeilingMs);
        if (c.descriptorLimit == 0)
            EXPECT_EQ(closed, refused);
        else
            EXPECT_GE(closed, refused);
        const long crowdThreads = ProcStatusField(engine, "Threads");
        EXPECT_LE(crowdThreads, idleThreads + c.admitted + 2) << "idle " << idleThreads;

        // The identified terminal is served while the crowd is there.
        ASSERT_TRUE(WriteAll(terminal, Frame("30", "PING")));
        ClientFrame reply;
        ASSERT_TRUE(ReadClientFrame(terminal, reply, kHangCeilingMs));
        EXPECT_EQ(reply.Raw, Frame("31", "PING REPLY"));
        ::close(terminal);

        const int other = IdentifyTerminal(port, 2, kPassword, kHangCeilingMs);
        if (c.newTerminalServed >= 0) {
            EXPECT_EQ(other >= 0, c.newTerminalServed == 1);
        }
        if (other >= 0)
            ::close(other);

        for (int fd : crowd)
            ::close(fd);
        ASSERT_EQ(::kill(engine, SIGTERM), 0);
        EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);

        // A line per source (or for the engine-wide bound) at most once a minute, not one per
        // refused connection.
        const std::string log = Logs();
        const size_t lines = Count(log, c.logged);
        const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began);
        EXPECT_GE(lines, 1u) << log;
        EXPECT_LE(lines, c.sources.size() * static_cast<size_t>(1 + minutes.count())) << log;
        childSoftFdLimit = 0;
    }
}

} // namespace
