// Runs the built TessalineEngine from a temporary program folder, as an operator would.
#include "engine/host/EngineApp.h"
#include "common/sqlite/Schema.h"

#include "EngineProcessSupport.h"
#include "common/TextHelpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tess;
using tess::test::CommandOutput;
using tess::test::Sqlite;
using tess::test::ReadFile;
using tess::test::TempFolder;
using tess::test::WriteFile;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace
{

// "Create Table X(...)" as SQLite keeps it in sqlite_master.
std::string Stored(const char16_t* create)
{
    std::string text = ToUtf8(create);
    for (const char* prefix : {"Create Table ", "Create Index "})
        if (text.rfind(prefix, 0) == 0)
            return (prefix[7] == 'T' ? "CREATE TABLE " : "CREATE INDEX ") + text.substr(13);
    return text;
}

class EngineProcess : public tess::test::EngineProcessFixture
{
};

TEST_F(EngineProcess, StartSecondStartAndStop)
{
    pid_t first = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");

    std::string status = bin() + "/TessalineStatus.sdf";
    std::string log = bin() + "/Log/LogDB.sdf";
    EXPECT_EQ(Sqlite(status, "select type, name, sql from sqlite_master where name not like 'sqlite_%' order by name"),
              "table|ConnectionsStatus|" + Stored(CreateConnectionsStatusTable) + "\n" +
              "table|CurrentStatus|" + Stored(CreateCurrentStatusTable) + "\n" +
              "table|RemoteControllerEvents|" + Stored(CreateRemoteControllerEventsTable) + "\n");
    EXPECT_EQ(Sqlite(log, "select type, name, sql from sqlite_master where name not like 'sqlite_%' order by name"),
              "table|Log|" + Stored(CreateLogTable) + "\n" +
              "index|Log1|" + Stored(CreateLogIndex1) + "\n" +
              "index|Log2|" + Stored(CreateLogIndex2) + "\n");
    EXPECT_EQ(Sqlite(status, "pragma journal_mode"), "wal\n");
    EXPECT_EQ(Sqlite(log, "pragma journal_mode"), "wal\n");
    EXPECT_TRUE(fs::is_empty(work())) << "nothing goes to the working folder";
    EXPECT_EQ(fs::status(status).permissions() & fs::perms::others_all, fs::perms::none);

    // A second start while the first runs leaves the first one's files alone.
    WriteFile(bin() + "/RemoteControlTemp/screen.bmp", "in use");
    pid_t second = Start({}, root.Path() + "/second.txt");
    EXPECT_EQ(WaitExit(second, tess::test::kHangCeiling), 1);
    EXPECT_NE(ReadFile(root.Path() + "/second.txt").find("Another engine is running"), std::string::npos);
    EXPECT_TRUE(fs::exists(bin() + "/RemoteControlTemp/screen.bmp"));

    ASSERT_EQ(::kill(first, SIGTERM), 0);
    EXPECT_EQ(WaitExit(first, tess::test::kHangCeiling), 0);
    EXPECT_NE(ReadFile(root.Path() + "/stderr.txt").find("Stopped."), std::string::npos);

    // The lock is free again, in service mode too; SIGINT stops as well.
    pid_t third = Start({"Service"});
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    EXPECT_NE(ReadFile(root.Path() + "/stderr.txt").find("Service Tessaline running"), std::string::npos);
    EXPECT_FALSE(fs::exists(bin() + "/RemoteControlTemp/screen.bmp")) << "a real start empties it";
    ASSERT_EQ(::kill(third, SIGINT), 0);
    EXPECT_EQ(WaitExit(third, tess::test::kHangCeiling), 0);
}

class FailedStart : public EngineProcess, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(FailedStart, ReportsWhyAndExitsNonZero)
{
    fs::create_directories(bin() + "/TessalineStatus.sdf"); // a folder where the file belongs
    pid_t pid = Start({GetParam()});
    EXPECT_EQ(WaitExit(pid, tess::test::kHangCeiling), 1);
    EXPECT_NE(ReadFile(root.Path() + "/stderr.txt").find("status database"), std::string::npos);
    EXPECT_NE(Notification(std::chrono::seconds(1)).find("STATUS=Start-up failed"), std::string::npos);

    // The lock went with the process.
    fs::remove(bin() + "/TessalineStatus.sdf");
    fs::create_directories(bin() + "/Log/LogDB.sdf");
    pid = Start({GetParam()});
    EXPECT_EQ(WaitExit(pid, tess::test::kHangCeiling), 1);
    EXPECT_NE(ReadFile(root.Path() + "/stderr.txt").find("log database"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, FailedStart, ::testing::Values("", "SERVICE"));

TEST_F(EngineProcess, StartPurgesOldLogs)
{
    WriteFile(bin() + "/Configurations.ini", "[Log]\r\nLogToFile=1\r\nNumberOfDays=1\r\n");
    fs::create_directories(bin() + "/Log");
    WriteFile(bin() + "/Log/Log_20000101.txt", "old\r\n");
    std::string log = bin() + "/Log/LogDB.sdf";
    Sqlite(log, "Create Table Log(SessionID VARCHAR(200), Terminal INT, InternalID VARCHAR(200), Date VARCHAR(8), "
                "Time VARCHAR(9), Description VARCHAR(60000), AdditionalErrorDescription VARCHAR(60000)); "
                "Insert Into Log(Date, Description) Values('20000101', 'old'), ('29991231', 'new')");

    pid_t pid = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, tess::test::kHangCeiling), 0);
    EXPECT_FALSE(fs::exists(bin() + "/Log/Log_20000101.txt"));
    EXPECT_EQ(Sqlite(log, "select Description from Log"), "new\n");
}

// A killed run's receiving folders are gone once a new run is ready to serve.
TEST_F(EngineProcess, StartSweepsReceivingFoldersOfAKilledRun)
{
    ASSERT_NE(WriteProgramFolder("secret", "", false), 0);
    const std::string left = bin() + "/c/nv/TR0007/ToPC/TempR_20261214_101010_20261214101010123";
    fs::create_directories(left);
    WriteFile(left + "/DATA.TXT", "half a file");
    WriteFile(bin() + "/c/nv/TR0007/ToPC/ORDERS.TXT", "waiting for the office");

    pid_t pid = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(bin() + "/c/nv/TR0007/ToPC/ORDERS.TXT"));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, tess::test::kHangCeiling), 0);
}

// A service never writes the first-run files, and the generated password never reaches a
// stderr that is not a terminal (under systemd, the journal).
TEST_F(EngineProcess, FirstRunFilesOnlyOnTheDesktop)
{
    pid_t service = Start({"Service"});
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    EXPECT_FALSE(fs::exists(bin() + "/Connections.ini"));
    EXPECT_FALSE(fs::exists(bin() + "/Products.ini"));
    EXPECT_NE(ReadFile(root.Path() + "/stderr.txt").find("no Connections.ini"), std::string::npos);
    ASSERT_EQ(::kill(service, SIGTERM), 0);
    ASSERT_EQ(WaitExit(service, tess::test::kHangCeiling), 0);

    pid_t desktop = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    EXPECT_TRUE(fs::exists(bin() + "/Connections.ini"));
    EXPECT_TRUE(fs::exists(bin() + "/Products.ini"));
    ASSERT_EQ(::kill(desktop, SIGTERM), 0);
    ASSERT_EQ(WaitExit(desktop, tess::test::kHangCeiling), 0);
    const std::string errors = ReadFile(root.Path() + "/stderr.txt");
    EXPECT_NE(errors.find("wrote Connections.ini"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("shown only now"), std::string::npos) << errors;
}

TEST(EngineLimits, SoftDescriptorLimitRisesToTheHardLimit)
{
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max < 128)
        GTEST_SKIP() << "hard descriptor limit too low to lower the soft one";
    rlimit lowered = before;
    lowered.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    int64_t raised = RaiseDescriptorLimit();
    rlimit after{};
    ::getrlimit(RLIMIT_NOFILE, &after);
    ::setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    EXPECT_EQ(static_cast<rlim_t>(raised), before.rlim_max);
}

TEST(EngineCommandLine, ServiceModeNeedsSevenLetters)
{
    for (auto [text, service] : std::vector<std::pair<const char16_t*, bool>>{
             {u"service", true}, {u"Service", true}, {u"SERVICE", true}, {u"Service and more", true},
             {u"SERVICEX", true}, {u"SERVIC", false}, {u"", false}, {u"desktop", false}})
        EXPECT_EQ(IsServiceCommandLine(text), service) << ToUtf8(text);
}

} // namespace
