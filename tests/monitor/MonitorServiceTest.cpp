// The monitor's names and interval from Configurations.ini, and a name that cannot be a unit.
#include "monitor/MonitorService.h"

#include "common/TextHelpers.h"
#include "tests/support/ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace tess;
using namespace tess::test;

namespace
{

TEST(MonitorNames, FromConfigurations)
{
    struct Case
    {
        const char* ini; // nullptr: no file
        const char16_t* engine;
        const char16_t* monitor;
        int interval;
    };
    const Case cases[] = {
        {nullptr, u"Tessaline", u"Tessaline_Monitor", 1},
        {"[Service]\r\nName=Two Words\r\nMonitorInterval=30\r\n", u"Two_Words", u"Two_Words_Monitor", 30},
        {"[Service]\r\nMonitorInterval=0\r\n", u"Tessaline", u"Tessaline_Monitor", 1},
        {"[Service]\r\nMonitorInterval=-5\r\n", u"Tessaline", u"Tessaline_Monitor", 1},
        {"[Service]\r\nMonitorInterval=soon\r\n", u"Tessaline", u"Tessaline_Monitor", 1},
    };
    for (const Case& c : cases)
    {
        TempFolder folder;
        if (c.ini != nullptr)
            WriteFile(folder.Path() + "/Configurations.ini", c.ini);
        MonitorNames names = ReadMonitorNames(FromUtf8(folder.Path()));
        EXPECT_EQ(names.EngineServiceName, c.engine);
        EXPECT_EQ(names.MonitorServiceName, c.monitor);
        EXPECT_EQ(names.IntervalSeconds, c.interval);
    }
}

TEST(MonitorProcess, NameThatIsNoUnitNameEndsTheMonitor)
{
    TempFolder folder;
    std::filesystem::copy_file(BuiltProgram("TessalineMonitor"), folder.Path() + "/TessalineMonitor");
    WriteFile(folder.Path() + "/Configurations.ini", "[Service]\r\nName=../../etc/x\r\n");
    int status = -1;
    std::string errors = CommandOutput("timeout 10 '" + folder.Path() + "/TessalineMonitor' Service 2>&1", &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(errors.find("not a valid service name"), std::string::npos) << errors;
}

// The packaged case: Connections.ini of root's with mode 0600, the monitor run as an account
// that cannot read it. Each start says so on stderr (the journal) and in the monitor's log; the
// monitor still runs (there is nothing to watch) and ends cleanly on SIGTERM.
TEST(MonitorProcess, UnreadableConnectionsFileIsReportedAtEveryStart)
{
    TempFolder folder;
    const std::string program = folder.Path() + "/TessalineMonitor";
    std::filesystem::copy_file(BuiltProgram("TessalineMonitor"), program);
    WriteFile(folder.Path() + "/Connections.ini", "[Connection_1]\r\nActive=1\r\nType=3\r\nPort=1\r\n");
    ASSERT_EQ(::chmod((folder.Path() + "/Connections.ini").c_str(), 0600), 0);
    // The folder belongs to the unprivileged account, so its log can be written.
    ASSERT_EQ(::chown(folder.Path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(folder.Path().c_str(), 0755), 0);
    const std::string errors = folder.Path() + "/stderr.txt";
    const std::string expected = "Unable to read " + folder.Path() +
                                 "/Connections.ini: Permission denied(13)! No connection is watched.";
    for (int start = 1; start <= 2; ++start)
    {
        // Runs until the log has the entry of this start (a hang is caught by the ceiling), then
        // gets SIGTERM; the shell reports the monitor's status.
        const std::string command =
            "cd / && setpriv --reuid=65534 --regid=65534 --clear-groups '" + program + "' Service 2>>'" + errors +
            "' & pid=$!; for i in $(seq 1 600); do [ \"$(grep -c 'No connection is watched' '" + folder.Path() +
            "/TessalineMonitor_Log.txt' 2>/dev/null)\" = " + std::to_string(start) +
            " ] && break; kill -0 $pid 2>/dev/null || break; sleep 0.1; done; kill -TERM $pid; wait $pid; echo $?";
        EXPECT_EQ(CommandOutput(command), "0\n") << ReadFile(errors);
        EXPECT_EQ(CommandOutput("grep -c 'TessalineMonitor: " + expected + "' '" + errors + "'"),
                  std::to_string(start) + "\n")
            << ReadFile(errors);
        const std::string log = ReadFile(folder.Path() + "/TessalineMonitor_Log.txt");
        size_t count = 0;
        for (size_t at = log.find("\r\n" + expected + "\r\n\r\n"); at != std::string::npos;
             at = log.find("\r\n" + expected + "\r\n\r\n", at + 1))
            ++count;
        EXPECT_EQ(count, static_cast<size_t>(start)) << log;
    }
}

// A Configurations.ini far larger than any INI file is not read: the monitor says so on stderr
// and in its log, runs on the defaults (the unit "Tessaline"), and ends cleanly on SIGTERM.
TEST(MonitorProcess, OversizeConfigurationsIsSaid)
{
    TempFolder folder;
    const std::string program = folder.Path() + "/TessalineMonitor";
    std::filesystem::copy_file(BuiltProgram("TessalineMonitor"), program);
    WriteSparseFile(folder.Path() + "/Configurations.ini", 256u << 20, "\r\n[Service]\r\nName=Elsewhere\r\n");
    const std::string errors = folder.Path() + "/stderr.txt";
    const std::string expected =
        "Unable to read " + folder.Path() + "/Configurations.ini: File too large(27)! Its defaults apply.";
    const std::string polls = std::to_string(kHangCeiling.count() * 10);
    const std::string command = "cd / && '" + program + "' Service 2>>'" + errors + "' & pid=$!; for i in $(seq 1 " +
                                polls + "); do grep -q 'Its defaults apply' '" + folder.Path() +
                                "/TessalineMonitor_Log.txt' 2>/dev/null && break; kill -0 $pid 2>/dev/null || break; "
                                "sleep 0.1; done; kill -TERM $pid; wait $pid; echo $?";
    EXPECT_EQ(CommandOutput(command), "0\n") << ReadFile(errors);
    EXPECT_NE(ReadFile(errors).find("TessalineMonitor: " + expected + "\n"), std::string::npos) << ReadFile(errors);
    EXPECT_NE(ReadFile(folder.Path() + "/TessalineMonitor_Log.txt").find("\r\n" + expected + "\r\n\r\n"),
              std::string::npos);
}

// A FIFO planted as the monitor's log: the entry is lost and said on stderr, and SIGTERM still
// ends the monitor (it used to wait in the log's open for a reader).
TEST(MonitorProcess, FifoInPlaceOfTheLogNeverHoldsTheStop)
{
    TempFolder folder;
    const std::string program = folder.Path() + "/TessalineMonitor";
    std::filesystem::copy_file(BuiltProgram("TessalineMonitor"), program);
    std::filesystem::create_directory(folder.Path() + "/Connections.ini"); // an entry at start
    const std::string log = folder.Path() + "/TessalineMonitor_Log.txt";
    ASSERT_EQ(::mkfifo(log.c_str(), 0660), 0);
    const std::string errors = folder.Path() + "/stderr.txt";
    const std::string polls = std::to_string(kHangCeiling.count() * 10);
    // The shell reports the monitor's status: 137 when it had to be killed.
    const std::string command = "cd / && '" + program + "' Service 2>>'" + errors + "' & pid=$!; for i in $(seq 1 " +
                                polls + "); do grep -q 'Unable to open the log file' '" + errors +
                                "' && break; kill -0 $pid 2>/dev/null || break; sleep 0.1; done; kill -TERM $pid; "
                                "for i in $(seq 1 " + polls + "); do kill -0 $pid 2>/dev/null || break; sleep 0.1; "
                                "done; kill -KILL $pid 2>/dev/null; wait $pid; echo $?";
    EXPECT_EQ(CommandOutput(command), "0\n") << ReadFile(errors);
    EXPECT_NE(ReadFile(errors).find("TessalineMonitor: Unable to open the log file " + log + ": "), std::string::npos)
        << ReadFile(errors);
    struct stat st{};
    ASSERT_EQ(::lstat(log.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

} // namespace
