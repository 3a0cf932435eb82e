// Waits inside a session against the real engine binary: a program run keeps the terminal's
// own pace of "96", and a stop signal ends the wait at once with both databases closed.
#include "EngineProcessSupport.h"

#include "ConnectionTestSupport.h"
#include "common/Scrambler.h"
#include "common/SecuritySettings.h"
#include "tests/engine/session/SessionTestSupport.h"
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

using namespace tess;
using namespace tess::test;
using Clock = std::chrono::steady_clock;

namespace
{

constexpr char kPassword[] = "wait-secret";

class SessionWaits : public EngineProcessFixture
{
protected:
    // One TCP connection with the given extra lines; the product's folder holds `sleeper.sh`,
    // which writes its pid next to itself and sleeps for its first argument.
    void Configure(const std::string& connectionLines)
    {
        port = FreePort();
        ASSERT_GT(port, 0);
        std::filesystem::create_directories(bin() + "/c/nv");
        sleeperPid = bin() + "/c/nv/sleeper.pid";
        WriteFile(bin() + "/c/nv/sleeper.sh", "#!/bin/sh\necho $$ > '" + sleeperPid + "'\nexec sleep \"$1\"\n");
        ::chmod((bin() + "/c/nv/sleeper.sh").c_str(), 0755);
        WriteFile(bin() + "/Connections.ini",
                  "[Connection_1]\r\nActive=1\r\nType=3\r\nPort=" + std::to_string(port) +
                      "\r\nTries=1\r\nDescription=Waits\r\nPassword=" +
                      ToUtf8(Scramble(Widen(kPassword), kDefaultConnectionKey)) +
                      "\r\nEncrypted=0\r\nPermissions=0\r\n" + connectionLines);
        WriteFile(bin() + "/Products.ini", "[Product_1]\r\nCode=NV41\r\nPath=C:\\nv\\\r\n");
        WriteFile(bin() + "/Configurations.ini",
                  "[Log]\r\nLogToDatabase=1\r\nLogToFile=1\r\n[Drives]\r\nC=" + bin() + "/c\r\n");
    }

    void TearDown() override
    {
        // The program outlives the engine by design; the test does not leave it behind.
        std::string pid = ReadFile(sleeperPid);
        if (!pid.empty())
            ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
        EngineProcessFixture::TearDown();
    }

    // Identifies with the client time-out `timeout` and sends "20" for the sleeper.
    int StartProgramRun(const std::string& timeout, int sleepSeconds)
    {
        int fd = ConnectTo(port);
        if (fd < 0)
            return -1;
        ClientFrame f;
        if (!WriteAll(fd, Frame("01", Separated("2", "NV41", 12, Proof(kPassword), timeout, "1"))) ||
            !ReadClientFrame(fd, f) || f.Payload != "OK") {
            ::close(fd);
            return -1;
        }
        // Wait flag 1, no time-out of its own.
        if (!WriteAll(fd, Frame("20", "10000000000sleeper.sh " + std::to_string(sleepSeconds)))) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    int port = 0;
    std::string sleeperPid;
};

// The connection says 10 s (TimeoutType 1 lets the terminal choose); the terminal chose 2 s and
// gives up after 2 s without a frame, so "96" must come every half second, not every 2.5 s.
TEST_F(SessionWaits, ProgramRunKeepsTheNegotiatedPace)
{
    Configure("Timeout=10\r\nTimeoutType=1\r\n");
    pid_t engine = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    int fd = -1;
    ASSERT_TRUE(WaitUntil([&] { return (fd = StartProgramRun("2", 3)) >= 0; }, kHangCeilingMs));

    std::vector<Clock::time_point> keepAlives;
    ClientFrame f;
    auto last = Clock::now();
    Clock::duration longestGap{};
    for (;;) {
        ASSERT_TRUE(ReadClientFrame(fd, f, kHangCeilingMs)) << "no answer to \"20\"";
        longestGap = std::max(longestGap, Clock::now() - last);
        last = Clock::now();
        if (f.Code != "96")
            break;
        keepAlives.push_back(last);
    }
    ::close(fd);
    EXPECT_EQ(f.Code, "21");
    EXPECT_EQ(f.Payload, "10");
    EXPECT_GE(keepAlives.size(), 4u);
    EXPECT_LT(longestGap, tess::test::kHangCeiling); // the pace itself shows in the count above

    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, tess::test::kHangCeiling), 0);
}

// A connection time-out of 60 s puts a quarter minute between two looks at the link; the stop
// must not wait for it: the engine ends within its bound, exits 0 and closes both databases.
TEST_F(SessionWaits, StopSignalEndsALongProgramWait)
{
    Configure("Timeout=60\r\n");
    pid_t engine = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    int fd = -1;
    ASSERT_TRUE(WaitUntil([&] { return (fd = StartProgramRun("", 60)) >= 0; }, kHangCeilingMs));
    ASSERT_TRUE(WaitUntil([&] { return !ReadFile(sleeperPid).empty(); }, kHangCeilingMs)) << "the program never ran";

    const auto stopAt = Clock::now();
    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, tess::test::kHangCeiling), 0) << ReadFile(root.Path() + "/stderr.txt");
    EXPECT_LT(Clock::now() - stopAt, tess::test::kHangCeiling);
    ::close(fd);

    // Closed databases leave no write-ahead log behind.
    EXPECT_FALSE(std::filesystem::exists(bin() + "/Log/LogDB.sdf-wal"));
    EXPECT_FALSE(std::filesystem::exists(bin() + "/TessalineStatus.sdf-wal"));
    EXPECT_EQ(Sqlite(bin() + "/Log/LogDB.sdf", "pragma integrity_check"), "ok\n");
    // The program the terminal started goes on running.
    const std::string pid = ReadFile(sleeperPid);
    ASSERT_FALSE(pid.empty());
    EXPECT_EQ(::kill(static_cast<pid_t>(std::stol(pid)), 0), 0);
}

} // namespace
