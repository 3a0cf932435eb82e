// The watchdog worker in this process, with short pauses: which connections it watches, how many
// attempts a check makes, what it logs, and a stop in the middle of a restart.
#include "monitor/MonitorWorker.h"

#include "platform/ServiceControl.h"
#include "tests/monitor/ScriptedPeer.h"
#include "tests/support/ServiceTestSupport.h"

#include <filesystem>
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>

using namespace tess;
using namespace tess::test;

namespace
{

using Clock = std::chrono::steady_clock;

std::string Section(int n, const std::string& keys) { return "[Connection_" + std::to_string(n) + "]\r\n" + keys; }

// The log as (text) entries; fails the test when an entry is not "date time CRLF text CRLF CRLF".
std::vector<std::string> LogEntries(const std::string& log)
{
    std::vector<std::string> entries;
    static const std::regex head(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\r\n)");
    size_t at = 0;
    while (at < log.size())
    {
        std::smatch m;
        std::string rest = log.substr(at);
        if (!std::regex_search(rest, m, head))
        {
            ADD_FAILURE() << "bad entry at " << at << ": " << rest.substr(0, 40);
            break;
        }
        size_t end = log.find("\r\n\r\n", at + m.length());
        if (end == std::string::npos)
        {
            ADD_FAILURE() << "entry without its end at " << at;
            break;
        }
        entries.push_back(log.substr(at + m.length(), end - at - m.length()));
        at = end + 4;
    }
    return entries;
}

class MonitorWorkerTest : public ::testing::Test
{
  protected:
    void SetUp() override { SetServiceControlBounds(ServiceControlBounds{kUntestedTimeOutMs, kUntestedTimeOutMs, 50}); }
    void TearDown() override { SetServiceControlBounds(ServiceControlBounds{}); }

    std::unique_ptr<CTessalineMonitorWorker> MakeWorker(const std::string& connections, int interval = 1,
                                                        const std::string& engine = "Tessaline_Test")
    {
        folder_.Write("Connections.ini", connections);
        auto worker = std::make_unique<CTessalineMonitorWorker>(FromUtf8(engine), FromUtf8(engine + "_Monitor"),
                                                                FromUtf8(folder_.Path()), interval);
        worker->SetTiming(MonitorTiming{100, 0, 60000});
        return worker;
    }
    std::string Log() { return folder_.Read("TessalineMonitor_Log.txt"); }

    StandInSystemd systemd_;
    EngineFolder folder_;
};

TEST_F(MonitorWorkerTest, WatchesActiveTcpConnectionsUpToTheFirstGap)
{
    struct Case
    {
        const char* name;
        std::string ini;
        std::vector<uint32_t> watched;
    };
    const std::string tcp = "Active=1\r\nType=3\r\nPort=1\r\n";
    const std::vector<Case> cases = {
        {"NoFile", "", {}},
        {"OneAndThreeWithoutTwo", Section(1, tcp) + Section(3, tcp), {1}},
        {"InactiveBetween", Section(1, tcp) + Section(2, "Active=0\r\nType=3\r\n") + Section(3, tcp), {1, 3}},
        {"SerialAndBluetoothSkipped",
         Section(1, "Active=1\r\nType=1\r\n") + Section(2, "Active=1\r\nType=4\r\n") + Section(3, tcp), {3}},
        {"ActiveNotANumber", Section(1, "Active=yes\r\nType=3\r\n") + Section(2, tcp), {2}},
    };
    for (const Case& c : cases)
    {
        auto worker = MakeWorker(c.ini, 3600);
        ASSERT_EQ(worker->StartMonitoring(), 0) << c.name;
        std::vector<uint32_t> numbers;
        for (const auto& w : worker->Watched())
            numbers.push_back(w.Number);
        EXPECT_EQ(numbers, c.watched) << c.name;
        auto start = Clock::now();
        worker->Stop();
        EXPECT_LT(Clock::now() - start, tess::test::kHangCeiling) << c.name;
    }
}

// A missing Connections.ini is quietly nothing to watch; one that cannot be read (a folder in
// its place, which even root cannot read as a file, or a sparse file declaring far more than any
// INI file holds) gets a log entry at every reading.
TEST_F(MonitorWorkerTest, UnreadableConnectionsFileIsLoggedAtEveryReading)
{
    const std::string path = folder_.Path() + "/Connections.ini";
    auto worker = MakeWorker("", 3600);
    std::filesystem::remove(path);
    ASSERT_EQ(worker->StartMonitoring(), 0);
    worker->Stop();
    EXPECT_EQ(Log(), "");

    struct Case
    {
        const char* what;
        const char* problem;
    };
    for (const Case& c : {Case{"folder", "Is a directory(21)"}, Case{"sparse", "File too large(27)"}})
    {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(path);
        std::filesystem::remove(folder_.Path() + "/TessalineMonitor_Log.txt");
        if (std::string(c.what) == "folder")
            std::filesystem::create_directory(path);
        else
            tess::test::WriteSparseFile(path, 256u << 20, "\r\n[Connection_1]\r\nActive=1\r\nType=3\r\nPort=1\r\n");
        for (int reading = 1; reading <= 2; ++reading)
        {
            ASSERT_EQ(worker->StartMonitoring(), 0);
            EXPECT_TRUE(worker->Watched().empty());
            worker->Stop();
            const std::vector<std::string> entries = LogEntries(Log());
            ASSERT_EQ(entries.size(), static_cast<size_t>(reading));
            EXPECT_EQ(entries.back(), "Unable to read " + path + ": " + c.problem + "! No connection is watched.");
        }
    }
}

// Tries + 1 attempts (at least one), then the last attempt's text, the failed stop and start of a
// unit that does not exist, all in order.
TEST_F(MonitorWorkerTest, AttemptsPerCheckAndTheLogOfAFailedRestart)
{
    struct Case
    {
        const char* tries;
        int attempts;
    };
    for (Case c : {Case{"Tries=-1\r\n", 1}, Case{"", 2}, Case{"Tries=2\r\n", 3}})
    {
        ScriptedPeer closer([](int, const std::atomic<bool>&) {});
        std::filesystem::remove(folder_.Path() + "/TessalineMonitor_Log.txt");
        auto worker = MakeWorker(Section(1, "Active=1\r\nType=3\r\nTimeout=1\r\nPort=" + std::to_string(closer.Port()) +
                                                "\r\n" + c.tries),
                                 1, "No_Such_Engine");
        ASSERT_EQ(worker->StartMonitoring(), 0);
        ASSERT_TRUE(WaitFor([&] { return Log().find("Error starting Tessaline service!") != std::string::npos; },
                                kHangCeilingMs))
            << c.tries;
        auto start = Clock::now();
        worker->Stop(); // inside the 60 s pause after the restart
        EXPECT_LT(Clock::now() - start, tess::test::kHangCeiling);
        EXPECT_EQ(closer.Accepted(), c.attempts) << c.tries;
        const std::vector<std::string> expected = {
            "Error receiving answer from Tessaline!",
            "Error stopping Tessaline service!\r\nError accessing service!\r\nThe specified service does not exist as "
            "an installed service.\r\n(1060)",
            "Error starting Tessaline service!\r\nError accessing service!\r\nThe specified service does not exist as "
            "an installed service.\r\n(1060)"};
        EXPECT_EQ(LogEntries(Log()), expected) << c.tries;
    }
}

TEST_F(MonitorWorkerTest, HealthyPeerIsLeftAlone)
{
    ScriptedPeer alive([](int fd, const std::atomic<bool>&) {
        char request[13];
        if (ReadExact(fd, request, 13, kHangCeilingMs))
            WriteAll(fd, "\x16" "310010I AM ALIVE\x17");
    });
    // A generous Timeout: a peer thread that a busy machine schedules late is still healthy.
    auto worker =
        MakeWorker(Section(1, "Active=1\r\nType=3\r\nTimeout=" + std::to_string(kUntestedTimeOutSeconds) +
                                  "\r\nPort=" + std::to_string(alive.Port()) + "\r\n"));
    ASSERT_EQ(worker->StartMonitoring(), 0);
    ASSERT_TRUE(WaitFor([&] { return alive.Accepted() >= 3; }, kHangCeilingMs));
    worker->Stop();
    EXPECT_EQ(Log(), "");
    EXPECT_EQ(systemd_.Calls(), "");
}

// A frozen engine whose [Service] Name names a unit the install step did not write (the
// system's dbus) is never stopped or started: the refusal is logged.
TEST_F(MonitorWorkerTest, RestartsOnlyOurUnits)
{
    systemd_.Install("dbus.service", "[Service]\nType=exec\nExecStart=/bin/sleep 600\n");
    ScriptedPeer closer([](int, const std::atomic<bool>&) {});
    auto worker = MakeWorker(
        Section(1, "Active=1\r\nType=3\r\nTimeout=1\r\nTries=0\r\nPort=" + std::to_string(closer.Port()) + "\r\n"), 1,
        "dbus");
    ASSERT_EQ(worker->StartMonitoring(), 0);
    ASSERT_TRUE(WaitFor([&] { return Log().find("Error starting Tessaline service!") != std::string::npos; },
                        kHangCeilingMs));
    worker->Stop();
    EXPECT_EQ(systemd_.Calls().find(" stop "), std::string::npos) << systemd_.Calls();
    EXPECT_EQ(systemd_.Calls().find(" start "), std::string::npos) << systemd_.Calls();
    const std::vector<std::string> entries = LogEntries(Log());
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1], "Error stopping Tessaline service!\r\nError accessing service!\r\nThe specified service "
                          "does not exist as an installed service.\r\n(1060)");
}

// A stop of the monitor between the engine's stop and start still starts the engine.
TEST_F(MonitorWorkerTest, StopDuringARestartFinishesTheStart)
{
    systemd_.Install("Sleeper.service", "# Installed by the Tessaline operator's program for Sleeper\n" +
                                            std::string(kUnitFolderMarker) +
                                            std::filesystem::canonical(folder_.Path()).string() +
                                            "\n[Service]\nType=exec\nExecStart=/bin/sleep 600\n");
    uint32_t code = 0;
    std::u16string text;
    ASSERT_TRUE(StartServiceByName(u"Sleeper", code, text)) << ToUtf8(text);
    const pid_t first = systemd_.MainPid("Sleeper.service");

    ScriptedPeer closer([](int, const std::atomic<bool>&) {});
    auto worker = MakeWorker(
        Section(1, "Active=1\r\nType=3\r\nTimeout=1\r\nTries=0\r\nPort=" + std::to_string(closer.Port()) + "\r\n"), 1,
        "Sleeper");
    worker->SetTiming(MonitorTiming{100, 30000, 60000});
    ASSERT_EQ(worker->StartMonitoring(), 0);
    ASSERT_TRUE(WaitFor([&] { return Log().find("Tessaline service stopped!") != std::string::npos; },
                                kHangCeilingMs))
        << Log();
    EXPECT_EQ(GetServiceState(u"Sleeper"), 1);
    auto start = Clock::now();
    worker->Stop();
    EXPECT_LT(Clock::now() - start, tess::test::kHangCeiling);
    EXPECT_EQ(GetServiceState(u"Sleeper"), 2);
    EXPECT_NE(systemd_.MainPid("Sleeper.service"), first);
    auto entries = LogEntries(Log());
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back(), "Tessaline service started!");
}

// The installed layout: the program folder links its log into a data folder the group writes.
// That link is followed; a link a member put in the data folder in place of the log (to a file
// only root may write) is not: the entry goes nowhere and stderr says why.
TEST_F(MonitorWorkerTest, LogNeverWrittenThroughALinkPlantedInTheDataFolder)
{
    TempFolder root;
    const std::string program = root.Path() + "/program";
    const std::string data = root.Path() + "/data";
    const std::string victim = root.Path() + "/victims/secret.txt";
    std::filesystem::create_directories(program);
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(root.Path() + "/victims");
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(data.c_str(), 02770), 0);
    std::filesystem::create_symlink(data + "/TessalineMonitor_Log.txt", program + "/TessalineMonitor_Log.txt");
    CTessalineMonitorWorker worker(u"Tessaline_Test", u"Tessaline_Test_Monitor", FromUtf8(program), 3600);

    worker.WriteLog(u"through the program folder's link");
    EXPECT_EQ(LogEntries(ReadFile(data + "/TessalineMonitor_Log.txt")),
              std::vector<std::string>{"through the program folder's link"});

    WriteFile(victim, "ROOTSECRET\n");
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    std::filesystem::remove(data + "/TessalineMonitor_Log.txt");
    std::filesystem::create_symlink(victim, data + "/TessalineMonitor_Log.txt");
    ::testing::internal::CaptureStderr();
    worker.WriteLog(u"never through a planted link");
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadFile(victim), "ROOTSECRET\n");
    EXPECT_NE(said.find("Unable to open the log file " + program + "/TessalineMonitor_Log.txt: Too many levels of "
                        "symbolic links"),
              std::string::npos)
        << said;
}

TEST_F(MonitorWorkerTest, LogIsWindows1252WholeEntries)
{
    auto worker = MakeWorker("");
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                worker->WriteLog(u"Caf\u00e9 \u20ac entry");
        });
    for (auto& w : writers)
        w.join();
    const std::string log = Log();
    auto entries = LogEntries(log);
    ASSERT_EQ(entries.size(), 200u);
    for (const auto& e : entries)
        EXPECT_EQ(e, "Caf\xe9 \x80 entry");
}

} // namespace
