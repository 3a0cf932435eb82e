// What silent connections can make the engine binary hold: one source or several open far more
// connections than the bounds on connections waiting for identification. Beyond a bound the
// oldest waiting connections of the most crowded network are closed, the engine's threads stay
// within the bounds, the closing is logged once per network, and identified terminals are
// served meanwhile. Identified sessions are bounded too.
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

// Sends the identification of terminal `terminal` (NV41) from `source`; gives the connection
// and the engine's answer ("02" + payload, or "" when none came).
std::pair<int, std::string> IdentifyFrom(const std::string& source, int port, int terminal)
{
    const std::string proof = ToUtf8(MakeCommunicationProof(Widen(kPassword), u"PQRSTU"));
    const std::string ident = "\x08" "2\x08" "NV41\x08" + std::to_string(terminal) + "\x08" "dev\x08" "5.1\x08" +
                              proof + "\x08" "2\x08\x08\x08" "ann\x08" "0";
    const int fd = ConnectFrom(source, port);
    ClientFrame f;
    if (fd < 0 || !WriteAll(fd, Frame("01", ident)) || !ReadClientFrame(fd, f, kHangCeilingMs)) {
        if (fd >= 0)
            ::close(fd);
        return {-1, ""};
    }
    return {fd, f.Code + f.Payload};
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
    // The sessions (identified or not) the engine's status row counts on connection 1.
    std::string ActiveSessions()
    {
        std::string out =
            Sqlite(bin() + "/TessalineStatus.sdf", "Select ActiveSessions From ConnectionsStatus Where ConnectionID=1");
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    }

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
        // The crowd's newest connections take the places of its oldest; the terminal, from
        // another network, takes one too.
        {"several sources beyond the engine's bound", 6, 10, {"127.0.0.2", "127.0.0.3", "127.0.0.4"}, 50, 10,
         "closed: MaxUnidentifiedConnections", 1, 0},
        // The descriptors the bounds would allow are not there: of the 192 below the reserve,
        // half stay for identified sessions.
        {"descriptors running out", 1000, 1000, four, 100, 96, "closed: the descriptors allow 96 connections", 1,
         256},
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
        // The sessions of the connections closed end.
        EXPECT_TRUE(WaitUntil([&] { return ProcStatusField(engine, "Threads") <= idleThreads + c.admitted + 2; },
                              kHangCeilingMs))
            << "idle " << idleThreads << ", now " << ProcStatusField(engine, "Threads");

        // The identified terminal is served while the crowd is there.
        ASSERT_TRUE(WriteAll(terminal, Frame("30", "PING")));
        ClientFrame reply;
        const bool answered = ReadClientFrame(terminal, reply, kHangCeilingMs);
        if (!answered) {
            const std::string log = Logs();
            ADD_FAILURE() << "no answer to PING; the engine's log ends:\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
        }
        ASSERT_TRUE(answered);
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

// A crowd of silent connections holds a bound: from many networks the engine-wide one, from one
// address its own. A terminal that identifies promptly still gets in, from another address and
// from the crowd's own, each time taking the place of the oldest silent connection of the most
// crowded network; its PING is answered byte for byte.
TEST_F(ConnectionBounds, APromptTerminalGetsInWhileACrowdHoldsABound)
{
    struct Terminal
    {
        const char* Source;
        // The crowd connection whose place it takes (-1: none, there was room; -2: one, not
        // looked at, since the crowd's new connection may not be counted yet).
        int Ended;
    };
    struct Case
    {
        const char* Name;
        int PerSource;
        int EngineWide;
        std::vector<std::string> Crowd; // one connection per entry, in this order
        std::vector<Terminal> Terminals;
    };
    std::vector<std::string> networks;
    for (int n = 1; n <= 4; ++n)
        for (int i = 0; i < 4; ++i)
            networks.push_back("127." + std::to_string(n) + ".0." + std::to_string(1 + i % 2));
    const Case cases[] = {
        // Four networks of 127/8 hold four places each; all hold as many, so the one with the
        // oldest connection gives its oldest, then the next.
        {"many networks hold the engine-wide bound", 16, 16, networks, {{"127.0.0.1", 0}, {"127.1.0.1", -2}}},
        // One address holds its own bound; another address has room.
        {"one address holds its bound", 6, 64, std::vector<std::string>(6, "127.0.0.2"),
         {{"127.0.0.3", -1}, {"127.0.0.2", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::filesystem::remove_all(bin() + "/Log");
        // Silent connections stay until their time-out: long beside the test.
        const int port = WriteProgramFolder(kPassword, "Timeout=60\r\nTries=1\r\nPermissions=14\r\n", false,
                                            "[General]\r\nMaxUnidentifiedConnections=" + std::to_string(c.EngineWide) +
                                                "\r\nMaxUnidentifiedPerSource=" + std::to_string(c.PerSource) + "\r\n");
        ASSERT_GT(port, 0);
        const pid_t engine = Start();
        ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
        ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));
        // The probe's session has ended.
        ASSERT_TRUE(WaitUntil([&] { return ActiveSessions() == "0"; }, kHangCeilingMs)) << ActiveSessions();

        std::vector<int> crowd;
        for (const std::string& source : c.Crowd) {
            const int fd = ConnectFrom(source, port);
            ASSERT_GE(fd, 0) << source;
            crowd.push_back(fd);
            EXPECT_TRUE(WriteAll(fd, "x")); // one byte, never a frame's start
            // Each in turn, so that the engine sees them in this order.
            ASSERT_TRUE(WaitUntil([&] { return ActiveSessions() == std::to_string(crowd.size()); }, kHangCeilingMs))
                << ActiveSessions();
        }
        for (int fd : crowd)
            EXPECT_FALSE(ClosedByEngine(fd));

        int terminalNumber = 1;
        for (const Terminal& t : c.Terminals) {
            SCOPED_TRACE(t.Source);
            const auto [fd, answer] = IdentifyFrom(t.Source, port, terminalNumber++);
            ASSERT_GE(fd, 0) << "closed before it could identify";
            EXPECT_EQ(answer, "02OK");
            ASSERT_TRUE(WriteAll(fd, Frame("30", "PING")));
            ClientFrame reply;
            ASSERT_TRUE(ReadClientFrame(fd, reply, kHangCeilingMs));
            EXPECT_EQ(reply.Raw, Frame("31", "PING REPLY"));
            ::close(fd);
            if (t.Ended == -2)
                continue;
            for (size_t i = 0; i < crowd.size(); ++i) {
                if (static_cast<int>(i) == t.Ended) {
                    EXPECT_TRUE(WaitUntil([&] { return ClosedByEngine(crowd[i]); }, kHangCeilingMs)) << i;
                } else if (crowd[i] >= 0) {
                    EXPECT_FALSE(ClosedByEngine(crowd[i])) << i;
                }
            }
            if (t.Ended >= 0) {
                // The crowd reconnects as its connections end, and holds the bound again.
                const size_t ended = static_cast<size_t>(t.Ended);
                ::close(crowd[ended]);
                crowd[ended] = ConnectFrom(c.Crowd[ended], port);
                ASSERT_GE(crowd[ended], 0);
                EXPECT_TRUE(WriteAll(crowd[ended], "x"));
            }
        }
        for (int fd : crowd)
            if (fd >= 0)
                ::close(fd);
        ASSERT_EQ(::kill(engine, SIGTERM), 0);
        EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
    }
}

// Identified sessions are bounded in all and per network, the engine-wide bound also by the
// descriptors (room stays for connections waiting for identification and the engine's files).
// A terminal beyond a bound reads why in "02"; the refusal is logged once, not per terminal;
// another network still identifies.
TEST_F(ConnectionBounds, IdentifiedSessionsAreBoundedInAllAndPerNetwork)
{
    struct Case
    {
        const char* Name;
        std::string General;
        int DescriptorLimit; // 0: the test's own
        std::vector<std::string> Held; // identified and kept, in this order
        std::string Refused;           // identifies beyond a bound
        std::string Reason;
        std::string Other;             // still identifies ("": none can)
        const char* Logged;
    };
    std::vector<std::string> descriptorCrowd;
    for (int i = 0; i < 96; ++i)
        descriptorCrowd.push_back("127.0." + std::to_string(10 + i / 8) + "." + std::to_string(1 + i % 8));
    const Case cases[] = {
        {"one address beyond its network's bound", "MaxIdentifiedSessions=8\r\nMaxIdentifiedPerNetwork=3\r\n", 0,
         {"127.0.0.2", "127.0.0.2", "127.0.0.3"}, "127.0.0.2", "Too many sessions from this network!", "127.9.0.1",
         "MaxIdentifiedPerNetwork (3) sessions of 127.0.0.0/24"},
        {"the engine-wide bound", "MaxIdentifiedSessions=4\r\nMaxIdentifiedPerNetwork=3\r\n", 0,
         {"127.0.0.2", "127.1.0.2", "127.2.0.2", "127.3.0.2"}, "127.4.0.2", "Too many sessions on this server!", "",
         "MaxIdentifiedSessions (4) sessions are identified"},
        // 256 descriptors: 64 for the engine's files, 96 for connections waiting (the default
        // 256 is more than half the rest), 96 for identified sessions.
        {"descriptors", "", 256, descriptorCrowd, "127.8.0.1", "Too many sessions on this server!", "",
         "the descriptors allow 96 identified sessions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::filesystem::remove_all(bin() + "/Log");
        const int port = WriteProgramFolder(kPassword, "Timeout=60\r\nTries=1\r\nPermissions=14\r\n", false,
                                            "[General]\r\n" + c.General);
        ASSERT_GT(port, 0);
        childSoftFdLimit = c.DescriptorLimit;
        childFdLimitIsHard = c.DescriptorLimit > 0;
        const pid_t engine = Start();
        ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
        ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));

        std::vector<int> held;
        int number = 1;
        for (const std::string& source : c.Held) {
            const auto [fd, answer] = IdentifyFrom(source, port, number++);
            ASSERT_GE(fd, 0) << source << " #" << held.size();
            ASSERT_EQ(answer, "02OK") << source << " #" << held.size();
            held.push_back(fd);
        }
        // Twice beyond the bound: the terminal reads the reason each time; one log line.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto [fd, answer] = IdentifyFrom(c.Refused, port, number++);
            EXPECT_EQ(answer, "02NOTOK" + c.Reason);
            if (fd >= 0)
                ::close(fd);
        }
        if (!c.Other.empty()) {
            const auto [fd, answer] = IdentifyFrom(c.Other, port, number++);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(answer, "02OK");
            ASSERT_TRUE(WriteAll(fd, Frame("30", "PING")));
            ClientFrame reply;
            ASSERT_TRUE(ReadClientFrame(fd, reply, kHangCeilingMs));
            EXPECT_EQ(reply.Raw, Frame("31", "PING REPLY"));
            ::close(fd);
        }
        // A session that ends gives its place back.
        ::close(held.back());
        held.pop_back();
        EXPECT_TRUE(WaitUntil(
            [&] {
                const auto [fd, answer] = IdentifyFrom(c.Refused, port, number);
                if (fd >= 0)
                    ::close(fd);
                return answer == "02OK";
            },
            kHangCeilingMs));
        for (int fd : held)
            ::close(fd);
        ASSERT_EQ(::kill(engine, SIGTERM), 0);
        EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
        const std::string log = Logs();
        EXPECT_EQ(Count(log, c.Logged), 1u) << log;
        EXPECT_EQ(Count(log, "Terminal identified - " + std::to_string(c.Held.size() + 1) + " "), 0u) << log;
        childSoftFdLimit = 0;
        childFdLimitIsHard = false;
    }
}

} // namespace
