#include "platform/Process.h"

#include "tests/support/HangCeiling.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace tess;

namespace
{

class ProcessTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("tess_process_" + std::to_string(getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    static ChildProcess Start(std::vector<std::string> argv, std::string folder = {})
    {
        std::string error;
        ChildProcess child = ChildProcess::Spawn({std::move(argv), std::move(folder)}, error);
        EXPECT_TRUE(child.Valid()) << error;
        return child;
    }

    // True once /proc/<pid> is gone (a zombie stays there until it is reaped).
    static bool Vanishes(pid_t pid)
    {
        return test::WaitFor([pid] { return !fs::exists("/proc/" + std::to_string(pid)); });
    }

    fs::path dir_;
};

TEST_F(ProcessTest, ExitCodeIsTheStatusOrSignalPlus128)
{
    struct Case
    {
        std::vector<std::string> argv;
        int expected;
    } cases[] = {
        {{"sh", "-c", "exit 7"}, 7},
        {{"/bin/sh", "-c", "exit 0"}, 0},
        {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
    };
    for (auto& c : cases)
    {
        ChildProcess child = Start(c.argv);
        WaitResult result = child.Wait(-1);
        ASSERT_EQ(result.status, WaitStatus::Exited) << result.error;
        EXPECT_EQ(result.exitCode, c.expected) << c.argv.back();
        EXPECT_FALSE(child.Valid());
    }
}

TEST_F(ProcessTest, MissingProgramIsAnErrorWithTheSystemText)
{
    std::string error;
    ChildProcess child = ChildProcess::Spawn({{(dir_ / "nothing").string()}, {}}, error);
    EXPECT_FALSE(child.Valid());
    EXPECT_NE(error.find("(2)"), std::string::npos) << error;
    ChildProcess empty = ChildProcess::Spawn({{}, {}}, error);
    EXPECT_FALSE(empty.Valid());
    EXPECT_FALSE(error.empty());
}

TEST_F(ProcessTest, ChildGetsNoDescriptorOfOursAndItsOwnSession)
{
    // Deliberately without SOCK_CLOEXEC: closing must not depend on every open being careful.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);

    ChildProcess child = Start({"sleep", "30"});
    const std::string fdFolder = "/proc/" + std::to_string(child.Pid()) + "/fd";
    // The descriptors are set up before exec; wait until the program runs.
    std::error_code ignored;
    test::WaitFor([&] {
        return fs::read_symlink("/proc/" + std::to_string(child.Pid()) + "/exe", ignored).filename() == "sleep";
    });

    // Right after exec the dynamic loader briefly holds the libraries it maps open; a leaked
    // descriptor stays, so wait for the listing to settle on the three standard streams.
    std::vector<std::string> targets;
    test::WaitFor([&] {
        targets.clear();
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(fdFolder, error))
        {
            // The loader's own descriptors can close between listing and reading.
            fs::path target = fs::read_symlink(entry.path(), error);
            if (!error)
                targets.push_back(target.string());
        }
        return targets == std::vector<std::string>(3, "/dev/null");
    });
    EXPECT_EQ(targets, std::vector<std::string>(3, "/dev/null"));
    EXPECT_EQ(getsid(child.Pid()), child.Pid());

    EXPECT_EQ(KillProcessId(child.Pid(), nullptr).failedAt, KillStage::None);
    WaitResult result = child.Wait(-1);
    EXPECT_EQ(result.status, WaitStatus::Exited);
    EXPECT_EQ(result.exitCode, 128 + SIGKILL);
    close(listener);
}

TEST_F(ProcessTest, StartsInTheWorkingFolder)
{
    ChildProcess child = Start({"sh", "-c", "pwd > out.txt"}, dir_.string());
    ASSERT_EQ(child.Wait(-1).exitCode, 0);
    std::ifstream in(dir_ / "out.txt");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(fs::path(line), fs::canonical(dir_));
}

TEST_F(ProcessTest, TimedWaitReturnsWhileTheChildRuns)
{
    ChildProcess child = Start({"sleep", "30"});
    WaitResult result = child.Wait(50);
    EXPECT_EQ(result.status, WaitStatus::TimedOut);
    EXPECT_TRUE(child.Valid());
    KillProcessId(child.Pid(), nullptr);
    EXPECT_EQ(child.Wait(-1).exitCode, 128 + SIGKILL);
}

TEST_F(ProcessTest, FailedWaitIsAnErrorNotAnExit)
{
    ChildProcess child = Start({"sh", "-c", "exit 3"});
    int status = 0;
    ASSERT_EQ(waitpid(child.Pid(), &status, 0), child.Pid()); // someone else took the status
    WaitResult result = child.Wait(1000);
    EXPECT_EQ(result.status, WaitStatus::Failed);
    EXPECT_FALSE(result.error.empty());
}

TEST_F(ProcessTest, ReleasedChildrenLeaveNoZombie)
{
    std::vector<pid_t> pids;
    for (int i = 0; i < 3; ++i)
    {
        ChildProcess child = Start({"sh", "-c", i == 0 ? "exit 0" : "sleep 0.2"});
        pids.push_back(child.Pid());
        if (i == 2)
            child.Release(); // the others go when they leave scope
    }
    for (pid_t pid : pids)
        EXPECT_TRUE(Vanishes(pid)) << pid;
}

TEST_F(ProcessTest, ReaperNeverTakesAnotherWaitersChild)
{
    // A child of ours that this layer never started: its status stays for its own waiter.
    pid_t other = fork();
    if (other == 0)
        _exit(5);
    ASSERT_GT(other, 0);
    {
        ChildProcess child = Start({"sh", "-c", "exit 0"});
        child.Release();
    }
    test::WaitFor([] { return PendingReapCount() == 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    EXPECT_EQ(WEXITSTATUS(status), 5);
}

TEST_F(ProcessTest, ListsExecutablesFromProcExe)
{
    ChildProcess child = Start({"sleep", "30"});
    std::string exe;
    test::WaitFor([&] {
        exe = ProcessExePath(child.Pid());
        return fs::path(exe).filename() == "sleep";
    });
    EXPECT_EQ(exe, fs::canonical("/bin/sleep").string());
    std::vector<ProcessEntry> entries;
    std::string error;
    ASSERT_TRUE(ListProcesses(entries, error)) << error;
    bool found = false;
    for (const auto& entry : entries)
        found = found || (entry.pid == child.Pid() && entry.exePath == exe);
    EXPECT_TRUE(found);
    KillProcessId(child.Pid(), nullptr);
    child.Wait(-1);
}

TEST_F(ProcessTest, KillRefusesARecycledPidAndReportsMissingRights)
{
    ChildProcess child = Start({"sleep", "30"});
    // The expected executable does not run under this pid: nothing is signalled.
    KillOutcome wrong = KillProcessId(child.Pid(), "/no/such/program");
    EXPECT_EQ(wrong.failedAt, KillStage::Open);
    EXPECT_EQ(child.Wait(20).status, WaitStatus::TimedOut);

    if (geteuid() != 0)
    {
        KillProcessId(child.Pid(), nullptr);
        child.Wait(-1);
        GTEST_SKIP() << "needs root to run a check as another user";
    }
    // An unprivileged user may not signal our child: EPERM, reported as not opened.
    pid_t checker = fork();
    if (checker == 0)
    {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        KillOutcome outcome = KillProcessId(child.Pid(), nullptr);
        _exit(outcome.failedAt == KillStage::Open && outcome.error == EPERM ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(checker, &status, 0), checker);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(child.Wait(20).status, WaitStatus::TimedOut);
    KillProcessId(child.Pid(), nullptr);
    child.Wait(-1);
}

} // namespace
