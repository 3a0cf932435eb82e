// Runs the built TessalineEngine from a temporary program folder, as an operator would.
#include "engine/host/EngineApp.h"
#include "engine/host/Schema.h"

#include "HostTestSupport.h"
#include "common/TextHelpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tess;
using tess::testing::ReadTextFile;
using tess::testing::TempFolder;
using tess::testing::WriteTextFile;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace
{

std::string Shell(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "<popen failed>";
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, n);
    ::pclose(pipe);
    return output;
}

std::string Sqlite(const std::string& file, const std::string& sql)
{
    return Shell("sqlite3 '" + file + "' \"" + sql + "\" 2>&1");
}

// "Create Table X(...)" as SQLite keeps it in sqlite_master.
std::string Stored(const char16_t* create)
{
    std::string text = ToUtf8(create);
    for (const char* prefix : {"Create Table ", "Create Index "})
        if (text.rfind(prefix, 0) == 0)
            return (prefix[7] == 'T' ? "CREATE TABLE " : "CREATE INDEX ") + text.substr(13);
    return text;
}

class EngineProcess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fs::create_directories(bin());
        fs::create_directories(work());
        // A copy, not a link: the engine finds its folder through /proc/self/exe.
        fs::copy_file(std::string(TESS_BINARY_DIR) + "/bin/TessalineEngine", engine());
        notifyPath = root.Path() + "/notify";
        notifyFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", notifyPath.c_str());
        ASSERT_EQ(::bind(notifyFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    }

    void TearDown() override
    {
        for (pid_t pid : started)
            if (::kill(pid, 0) == 0)
            {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        ::close(notifyFd);
    }

    std::string bin() { return root.Path() + "/bin"; }
    std::string work() { return root.Path() + "/work"; }
    std::string engine() { return bin() + "/TessalineEngine"; }

    pid_t Start(std::vector<std::string> arguments = {}, const std::string& errorFile = "")
    {
        std::string errors = errorFile.empty() ? root.Path() + "/stderr.txt" : errorFile;
        pid_t pid = ::fork();
        if (pid == 0)
        {
            if (::chdir(work().c_str()) != 0)
                ::_exit(120);
            int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(fd, STDERR_FILENO);
            ::setenv("NOTIFY_SOCKET", notifyPath.c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(engine().c_str())};
            static std::string program;
            program = engine();
            argv[0] = program.data();
            for (auto& argument : arguments)
                argv.push_back(argument.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(121);
        }
        started.push_back(pid);
        return pid;
    }

    // The next notification the engine sends, or "" after the time-out.
    std::string Notification(std::chrono::seconds timeout = std::chrono::seconds(30))
    {
        pollfd p{notifyFd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(timeout).count())) != 1)
            return "";
        char buffer[512];
        ssize_t n = ::recv(notifyFd, buffer, sizeof(buffer), 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
    }

    bool WaitReady()
    {
        for (;;)
        {
            std::string message = Notification();
            if (message.empty())
                return false;
            if (message.find("READY=1") != std::string::npos)
                return true;
        }
    }

    // Exit status, or -1 when the process has not ended within the time-out.
    int WaitExit(pid_t pid, std::chrono::seconds timeout)
    {
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline)
        {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    TempFolder root;
    std::string notifyPath;
    int notifyFd = -1;
    std::vector<pid_t> started;
};

TEST_F(EngineProcess, StartSecondStartAndStop)
{
    pid_t first = Start();
    ASSERT_TRUE(WaitReady()) << ReadTextFile(root.Path() + "/stderr.txt");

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
    WriteTextFile(bin() + "/RemoteControlTemp/screen.bmp", "in use");
    pid_t second = Start({}, root.Path() + "/second.txt");
    EXPECT_EQ(WaitExit(second, std::chrono::seconds(10)), 1);
    EXPECT_NE(ReadTextFile(root.Path() + "/second.txt").find("Another engine is running"), std::string::npos);
    EXPECT_TRUE(fs::exists(bin() + "/RemoteControlTemp/screen.bmp"));

    ASSERT_EQ(::kill(first, SIGTERM), 0);
    EXPECT_EQ(WaitExit(first, std::chrono::seconds(10)), 0);
    EXPECT_NE(ReadTextFile(root.Path() + "/stderr.txt").find("Stopped."), std::string::npos);

    // The lock is free again, in service mode too; SIGINT stops as well.
    pid_t third = Start({"Service"});
    ASSERT_TRUE(WaitReady()) << ReadTextFile(root.Path() + "/stderr.txt");
    EXPECT_NE(ReadTextFile(root.Path() + "/stderr.txt").find("Service Tessaline running"), std::string::npos);
    EXPECT_FALSE(fs::exists(bin() + "/RemoteControlTemp/screen.bmp")) << "a real start empties it";
    ASSERT_EQ(::kill(third, SIGINT), 0);
    EXPECT_EQ(WaitExit(third, std::chrono::seconds(10)), 0);
}

class FailedStart : public EngineProcess, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(FailedStart, ReportsWhyAndExitsNonZero)
{
    fs::create_directories(bin() + "/TessalineStatus.sdf"); // a folder where the file belongs
    pid_t pid = Start({GetParam()});
    EXPECT_EQ(WaitExit(pid, std::chrono::seconds(20)), 1);
    EXPECT_NE(ReadTextFile(root.Path() + "/stderr.txt").find("status database"), std::string::npos);
    EXPECT_NE(Notification(std::chrono::seconds(1)).find("STATUS=Start-up failed"), std::string::npos);

    // The lock went with the process.
    fs::remove(bin() + "/TessalineStatus.sdf");
    fs::create_directories(bin() + "/Log/LogDB.sdf");
    pid = Start({GetParam()});
    EXPECT_EQ(WaitExit(pid, std::chrono::seconds(20)), 1);
    EXPECT_NE(ReadTextFile(root.Path() + "/stderr.txt").find("log database"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, FailedStart, ::testing::Values("", "SERVICE"));

TEST_F(EngineProcess, StartPurgesOldLogs)
{
    WriteTextFile(bin() + "/Configurations.ini", "[Log]\r\nLogToFile=1\r\nNumberOfDays=1\r\n");
    fs::create_directories(bin() + "/Log");
    WriteTextFile(bin() + "/Log/Log_20000101.txt", "old\r\n");
    std::string log = bin() + "/Log/LogDB.sdf";
    Sqlite(log, "Create Table Log(SessionID VARCHAR(200), Terminal INT, InternalID VARCHAR(200), Date VARCHAR(8), "
                "Time VARCHAR(9), Description VARCHAR(60000), AdditionalErrorDescription VARCHAR(60000)); "
                "Insert Into Log(Date, Description) Values('20000101', 'old'), ('29991231', 'new')");

    pid_t pid = Start();
    ASSERT_TRUE(WaitReady()) << ReadTextFile(root.Path() + "/stderr.txt");
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, std::chrono::seconds(10)), 0);
    EXPECT_FALSE(fs::exists(bin() + "/Log/Log_20000101.txt"));
    EXPECT_EQ(Sqlite(log, "select Description from Log"), "new\n");
}

TEST(EngineCommandLine, ServiceModeNeedsSevenLetters)
{
    for (auto [text, service] : std::vector<std::pair<const char16_t*, bool>>{
             {u"service", true}, {u"Service", true}, {u"SERVICE", true}, {u"Service and more", true},
             {u"SERVICEX", true}, {u"SERVIC", false}, {u"", false}, {u"desktop", false}})
        EXPECT_EQ(IsServiceCommandLine(text), service) << ToUtf8(text);
}

} // namespace
