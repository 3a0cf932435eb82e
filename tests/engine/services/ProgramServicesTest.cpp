#include "common/TextHelpers.h"
#include "engine/services/ProcessRequests.h"
#include "engine/services/RunApplication.h"
#include "platform/Process.h"
#include "tests/support/HangCeiling.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tess;

namespace
{

// A unique temporary folder with copies of sleep under names no other test uses, so counting
// and killing never touch processes of other programs running beside the suite.
class ProgramServicesTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("tess_programs_" + std::to_string(getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        name_ = "tsl" + std::to_string(getpid()) + "_" + std::to_string(counter_++);
    }
    void TearDown() override
    {
        for (auto& child : children_)
            if (child.Valid())
            {
                KillProcessId(child.Pid(), nullptr);
                child.Wait(-1);
            }
        fs::remove_all(dir_);
    }

    // A copy of sleep as <folder>/<name>.
    std::string SleepCopy(const std::string& folder, const std::string& name)
    {
        fs::create_directories(dir_ / folder);
        fs::path target = dir_ / folder / name;
        if (!fs::exists(target))
            fs::copy_file(fs::canonical("/bin/sleep"), target);
        return target.string();
    }

    ChildProcess& Run(const std::string& program, const std::string& seconds = "30")
    {
        std::string error;
        children_.push_back(ChildProcess::Spawn({{program, seconds}, {}}, error));
        EXPECT_TRUE(children_.back().Valid()) << error;
        // Counted by its executable only once it has exec'd.
        const std::string exe = fs::canonical(program).string();
        test::WaitFor([&] { return ProcessExePath(children_.back().Pid()) == exe; });
        return children_.back();
    }

    static int32_t Count(const std::string& program)
    {
        std::u16string error;
        int32_t count = -1;
        IsProcessRunning(error, FromUtf8(program), count);
        EXPECT_EQ(error, u"");
        return count;
    }

    static int Pgrep(const std::string& name)
    {
        FILE* pipe = popen(("pgrep -xc " + name).c_str(), "r");
        int count = -1;
        if (pipe)
        {
            if (fscanf(pipe, "%d", &count) != 1)
                count = -1;
            pclose(pipe);
        }
        return count;
    }

    fs::path dir_;
    std::string name_;
    std::vector<ChildProcess> children_;
    static inline int counter_ = 0;
};

TEST(ProcessMatching, ExeSuffixFolderBoundaryAndAnyCase)
{
    struct Case
    {
        const char* requested;
        const char* exe;
        bool matches;
    } cases[] = {
        {"app.exe", "/opt/a/app", true},     {"APP.EXE", "/opt/a/APP", true},
        {"app", "/opt/a/app.exe", true},     {"app", "/opt/a/app", true},
        {"App", "/opt/a/app", true},         {"app.sh", "/opt/a/app", false},
        {"AUDSLEEP", "/opt/a/audsleep", true}, {"/OPT/A/APP.EXE", "/opt/a/app", true},
        {"A/App", "/opt/a/app", true},       {"/OPT/B/app", "/opt/a/app", false},
        {"app", "/opt/a/app2", false},       {"/opt/a/app.exe", "/opt/a/app", true},
        {"/opt/a/app", "/opt/b/app", false}, {"/opt/a/app", "/x/opt/a/app", false},
        {"a/app", "/opt/a/app", true},       {"t/a/app", "/opt/a/app", false},
        {"", "/opt/a/app", false},           {".exe", "/opt/a/.exe", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProcessMatches(c.requested, c.exe), c.matches) << c.requested << " vs " << c.exe;
}

TEST_F(ProgramServicesTest, CountsSleepLikePgrep)
{
    Run("/bin/sleep");
    Run("/bin/sleep");
    // Other programs start and end sleeps meanwhile: the counts must agree while nothing moves.
    // A busy machine can keep them moving for a while: look again until they agree.
    bool agreed = false;
    const auto deadline = std::chrono::steady_clock::now() + tess::test::kHangCeiling;
    while (!agreed && std::chrono::steady_clock::now() < deadline)
    {
        int before = Pgrep("sleep");
        int ours = Count("sleep");
        int ours2 = Count("sleep.exe");
        int after = Pgrep("sleep");
        agreed = before == after && ours == before && ours2 == before && ours >= 2;
        if (!agreed)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(agreed);
}

TEST_F(ProgramServicesTest, FolderInTheRequestCountsOnlyThatFolder)
{
    const std::string inA = SleepCopy("a", name_);
    const std::string inB = SleepCopy("b", name_);
    const std::string sleepCopy = SleepCopy("c", "sleep");
    Run(inA);
    Run(inA);
    Run(inB);
    Run(sleepCopy);
    EXPECT_EQ(Count(name_), 3);
    EXPECT_EQ(Count(name_ + ".exe"), 3);
    EXPECT_EQ(Count(inA), 2);
    EXPECT_EQ(Count(inB + ".exe"), 1);
    EXPECT_EQ(Count((dir_ / "nowhere" / name_).string()), 0);
    EXPECT_EQ(Count((dir_ / "c" / "sleep").string()), 1);
    // Names and the end of the path compare without regard to case.
    const std::string upperA = ToUtf8(ToUpper(FromUtf8(inA)));
    EXPECT_EQ(Count(ToUtf8(ToUpper(FromUtf8(name_)))), 3);
    EXPECT_EQ(Count(upperA), 2);
    EXPECT_EQ(Count("A/" + ToUtf8(ToUpper(FromUtf8(name_))) + ".EXE"), 2);
    // A copy named sleep elsewhere is no instance of the system's sleep.
    const std::string systemSleep = fs::canonical("/bin/sleep").string();
    EXPECT_FALSE(ProcessMatches(systemSleep, sleepCopy));
    EXPECT_FALSE(ProcessMatches("/bin/sleep", sleepCopy));
}

TEST_F(ProgramServicesTest, KillEndsExactlyOneInstance)
{
    const std::string program = SleepCopy("a", name_);
    for (int i = 0; i < 3; ++i)
        Run(program);
    ASSERT_EQ(Count(name_), 3);

    std::u16string error;
    EXPECT_EQ(KillProcess(error, ToUpper(FromUtf8(name_ + ".exe"))), u"");
    EXPECT_EQ(error, u"");
    int killed = 0;
    for (auto& child : children_)
    {
        WaitResult result = child.Wait(200);
        if (result.status == WaitStatus::Exited)
        {
            EXPECT_EQ(result.exitCode, 137);
            ++killed;
        }
    }
    EXPECT_EQ(killed, 1);
    EXPECT_EQ(Count(name_), 2);

    // A folder in the request is honoured by the kill as well.
    EXPECT_EQ(KillProcess(error, FromUtf8((dir_ / "b" / name_).string())),
              u"Process not found on system snapshot!");
    EXPECT_EQ(Count(name_), 2);
    EXPECT_EQ(KillProcess(error, u"tess_no_such_program"), u"Process not found on system snapshot!");
}

TEST_F(ProgramServicesTest, WaitedRunReportsTheExitCode)
{
    std::mutex lock;
    std::u16string exitCode, error;
    RunApplicationOptions options;
    options.wait = true;
    EXPECT_EQ(RunApplication({u"sh", u"-c", u"exit 7"}, options, lock, {}, exitCode, error), RunStarted);
    EXPECT_EQ(exitCode, u"7");
    EXPECT_EQ(error, u"");

    options.parallel = true;
    EXPECT_EQ(RunApplication({FromUtf8((dir_ / "missing").string())}, options, lock, {}, exitCode, error),
              RunNotStarted);
    EXPECT_NE(error.find(u"(2)"), std::u16string::npos);
    EXPECT_EQ(exitCode, u"");
}

TEST_F(ProgramServicesTest, TimeoutAnswersWhileKeepAlivesHoldTheLink)
{
    const std::string program = SleepCopy("a", name_);
    std::mutex lock;
    std::u16string exitCode, error;
    RunApplicationOptions options;
    options.wait = true;
    options.parallel = true;
    options.timeoutSeconds = 1;
    options.keepAlives = true;
    options.waits = CSessionWait(1, nullptr);
    std::atomic<int> frames = 0;
    auto keepAlive = [&](KeepAlivePhase phase)
    {
        EXPECT_EQ(phase, KeepAlivePhase::WaitingForProgram);
        ++frames;
        return true;
    };
    EXPECT_EQ(RunApplication({FromUtf8(program), u"5"}, options, lock, keepAlive, exitCode, error),
              RunTimedOut);
    EXPECT_EQ(error, kRunTimeoutText);
    EXPECT_GE(frames.load(), 2);
    // The program goes on running.
    EXPECT_EQ(Count(program), 1);
    std::u16string killError;
    KillProcess(killError, FromUtf8(program));

    // A lost link ends the wait at once.
    EXPECT_EQ(RunApplication(
                  {u"sleep", u"5"}, options, lock, [](KeepAlivePhase) { return false; }, exitCode, error),
              RunLinkLost);
}

TEST_F(ProgramServicesTest, ZeroTimeoutsNeverSpinKeepAlives)
{
    std::mutex lock;
    std::u16string exitCode, error;
    RunApplicationOptions options;
    options.wait = true;
    options.parallel = true;
    options.keepAlives = true;
    options.timeoutSeconds = 0;
    options.waits = CSessionWait(0, nullptr);
    int frames = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(
        RunApplication(
            {u"sleep", u"1"}, options, lock, [&](KeepAlivePhase) { return ++frames, true; }, exitCode, error),
        RunStarted);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(exitCode, u"0");
    // Slices of at least 250 ms, however long a loaded machine took to start and end `sleep`.
    EXPECT_LE(frames, took / std::chrono::milliseconds(250) + 1);
}

TEST_F(ProgramServicesTest, RunningInstanceWaitsOutsideTheStartLock)
{
    const std::string program = SleepCopy("a", name_);
    Run(program);
    std::mutex lock;
    std::u16string exitCode, error;
    RunApplicationOptions options;
    options.timeoutSeconds = 1;
    options.keepAlives = true;
    options.waits = CSessionWait(1, nullptr);
    int frames = 0;
    auto keepAlive = [&](KeepAlivePhase phase)
    {
        EXPECT_EQ(phase, KeepAlivePhase::WaitingForInstance);
        // Another session could take the lock right now.
        EXPECT_TRUE(lock.try_lock());
        lock.unlock();
        return ++frames, true;
    };
    EXPECT_EQ(RunApplication({FromUtf8(program), u"1"}, options, lock, keepAlive, exitCode, error),
              RunNotStarted);
    EXPECT_EQ(error, kRunAlreadyRunningText);
    EXPECT_GE(frames, 2);
    EXPECT_EQ(Count(program), 1);
}

TEST_F(ProgramServicesTest, ConcurrentStartsOfOneProgramStartItOnce)
{
    const std::string program = SleepCopy("a", name_);
    std::mutex lock;
    int32_t results[2] = {-5, -5};
    auto start = [&](int i)
    {
        std::u16string exitCode, error;
        RunApplicationOptions options;
        options.timeoutSeconds = 1;
        options.waits = CSessionWait(1, nullptr);
        results[i] = RunApplication({FromUtf8(program), u"3"}, options, lock, {}, exitCode, error);
    };
    std::thread a(start, 0), b(start, 1);
    a.join();
    b.join();
    EXPECT_EQ(results[0] + results[1], 1) << results[0] << " " << results[1];
    EXPECT_EQ(Count(program), 1);
    std::u16string error;
    KillProcess(error, FromUtf8(program));
}

TEST_F(ProgramServicesTest, NoZombieAfterANoWaitStart)
{
    std::mutex lock;
    std::u16string exitCode, error;
    RunApplicationOptions options;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(RunApplication({u"sh", u"-c", u"exit 0"}, options, lock, {}, exitCode, error), RunStarted)
            << i;

    auto zombies = []
    {
        int found = 0;
        for (const auto& entry : fs::directory_iterator("/proc"))
        {
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            if (!std::getline(stat, line))
                continue;
            size_t close = line.rfind(')');
            if (close == std::string::npos || close + 4 >= line.size())
                continue;
            char state = line[close + 2];
            int parent = std::atoi(line.c_str() + close + 4);
            found += state == 'Z' && parent == getpid();
        }
        return found;
    };
    int left = 0;
    test::WaitFor([&] { return (left = zombies()) == 0; });
    EXPECT_EQ(left, 0);
}

TEST_F(ProgramServicesTest, PlaceholderValuesStayInsideOneArgument)
{
    // No "/" in the value: "cd" alone leads a shell that read it to the home folder.
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    const fs::path marker = fs::path(home) / ("pwned_" + name_);
    fs::remove(marker);
    CommandPlaceholders values;
    values.user = u"x\" ; cd ; touch pwned_" + FromUtf8(name_) + u" ; \"";
    values.version = u"5.1 beta";
    values.terminal = u"[USER]";
    std::vector<std::u16string> argv =
        PrepareCommand(u"/bin/echo -n \"exit 0\" [USER] \"[VERSION] [TERMINAL]\"", values);
    ASSERT_EQ(argv.size(), 5u);
    EXPECT_EQ(argv[3], values.user);
    EXPECT_EQ(argv[4], u"5.1_beta [USER]");

    std::mutex lock;
    std::u16string exitCode, error;
    RunApplicationOptions options;
    options.wait = true;
    EXPECT_EQ(RunApplication(argv, options, lock, {}, exitCode, error), RunStarted);
    EXPECT_EQ(exitCode, u"0");
    std::vector<std::u16string> echo = PrepareCommand(u"/bin/echo [USER]", values);
    ASSERT_EQ(echo.size(), 2u);
    EXPECT_EQ(RunApplication(echo, options, lock, {}, exitCode, error), RunStarted);
    EXPECT_FALSE(fs::exists(marker));
}

// The values come from the terminal: none may name a path, lead one the operator wrote out of
// its folder, or cut an argument short; a domain user's backslash stays, outside the program's
// path.
TEST_F(ProgramServicesTest, PlaceholderValuesNameNoOtherPath)
{
    struct Case
    {
        const char16_t* command;
        std::u16string user;
        const char16_t* expected; // the second argument; null: refused
    };
    const Case cases[] = {
        {u"/bin/echo /srv/out/[USER].txt", u"john", u"/srv/out/john.txt"},
        {u"/bin/echo /srv/out/[USER].txt", u"../../etc/x", nullptr},
        {u"/bin/echo /srv/out/[USER]/x", u"..", nullptr},
        {u"/bin/echo /srv/out/[USER]/x", u".", nullptr},
        {u"/bin/echo --user=[USER]", u"a/b", nullptr},
        {u"/bin/echo --out=/srv/[USER]", u"a/b", nullptr},
        {u"/bin/echo /srv/out/[USER].txt", std::u16string(u"x\0y", 3), nullptr},
        {u"/bin/echo [USER]", u"CORP\\john", u"CORP\\john"},
        {u"/bin/[USER]", u"CORP\\john", nullptr},
        {u"/bin/echo [USER]..", u"x", u"x.."},
        {u"/bin/echo [USER]", u"../../etc/x", nullptr},
        {u"[USER]\\run.exe", u"C:", nullptr},
        {u"/opt/bin/[USER]", u"D:run", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ToUtf8(c.command) + " " + ToUtf8(c.user));
        CommandPlaceholders values;
        values.user = c.user;
        std::u16string refusal;
        const std::vector<std::u16string> argv = PrepareCommand(c.command, values, &refusal);
        if (c.expected == nullptr) {
            EXPECT_TRUE(argv.empty());
            EXPECT_NE(refusal.find(u"The value of [USER]"), std::u16string::npos) << ToUtf8(refusal);
        } else {
            ASSERT_EQ(argv.size(), 2u);
            EXPECT_EQ(argv[1], c.expected);
            EXPECT_EQ(refusal, u"");
        }
    }
}

// A terminal's values against the places a command line puts them, each line run for real in a
// working folder of its own: into shell text only a plain word goes, into an interpreter's code
// only digits; a value names no path and makes no option; elsewhere inside an argument it stays
// data. A refused line never runs, and its refusal names the placeholder and why.
TEST_F(ProgramServicesTest, TerminalValuesNeverBecomeCodePathsOrOptions)
{
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    const std::u16string tag = FromUtf8(std::to_string(getpid()));
    const fs::path work = dir_ / "work";
    fs::create_directories(work);
    fs::create_directories(dir_ / "out");
    const std::u16string d = FromUtf8(dir_.string());

    const std::u16string shell = u"/bin/sh -c \"echo user=[USER] version=[VERSION] >> " + d + u"/app.log\"";
    const std::u16string whole = u"/usr/bin/touch [USER]";
    const std::u16string inPath = u"/usr/bin/touch " + d + u"/work/[USER].txt";
    const std::u16string code = u"/usr/bin/python3 -c \"open('py_[USER][TERMINAL]', 'w')\"";

    // Hostile forms: "cd" alone leads a shell that ran them to the home folder.
    const std::u16string sub = u"$(cd;id>pwned_sub" + tag + u")";
    const std::u16string semi = u"x;cd;id>pwned_semi" + tag;
    const std::u16string newline = u"x\ncd\nid>pwned_nl" + tag;
    const std::u16string backquoted = u"`cd;id>pwned_bq" + tag + u"`";
    const std::u16string version = u"1;cd;id>pwned_version" + tag;
    const std::u16string python = u"x')+__import__('os').system('id>pwned_py" + tag + u"')+('";
    const std::u16string absolute = d + u"/out/abs";

    struct Case
    {
        const std::u16string* command;
        std::u16string_view placeholder;
        std::u16string value;
        const char16_t* why; // a word of the refusal; null: the line runs
        std::string made;    // when it runs: the line app.log gains, or the file in work/
    };
    const Case cases[] = {
        // In a shell's text.
        {&shell, u"[USER]", sub, u"shell", {}},
        {&shell, u"[USER]", semi, u"shell", {}},
        {&shell, u"[USER]", newline, u"shell", {}},
        {&shell, u"[USER]", backquoted, u"shell", {}},
        {&shell, u"[VERSION]", version, u"shell", {}},
        {&shell, u"[USER]", u"a b", u"shell", {}},
        {&shell, u"[USER]", u"*", u"shell", {}},
        {&shell, u"[USER]", u"~root", u"shell", {}},
        {&shell, u"[USER]", u"IFS=x", u"shell", {}},
        {&shell, u"[USER]", u"CORP\\john", u"shell", {}},
        {&shell, u"[USER]", u"-n", u"shell", {}},
        {&shell, u"[USER]", u"../out/climb", u"path", {}},
        {&shell, u"[USER]", u"jsmith", nullptr, "user=jsmith version="},
        {&shell, u"[USER]", u"j.smith", nullptr, "user=j.smith version="},
        {&shell, u"[USER]", u"anna-maria", nullptr, "user=anna-maria version="},
        {&shell, u"[USER]", u"ann@corp.example", nullptr, "user=ann@corp.example version="},
        {&shell, u"[VERSION]", u"5.1 beta", nullptr, "user= version=5.1_beta"},
        // As a whole argument.
        {&whole, u"[USER]", u"../out/climb", u"path", {}},
        {&whole, u"[USER]", absolute, u"path", {}},
        {&whole, u"[USER]", u"..", u"path", {}},
        {&whole, u"[USER]", u"--help", u"option", {}},
        {&whole, u"[USER]", u"-", u"option", {}},
        {&whole, u"[USER]", semi, nullptr, ToUtf8(semi)},
        {&whole, u"[USER]", backquoted, nullptr, ToUtf8(backquoted)},
        {&whole, u"[USER]", u"j.smith", nullptr, "j.smith"},
        // Inside a path argument.
        {&inPath, u"[USER]", u"../out/climb", u"path", {}},
        {&inPath, u"[USER]", absolute, u"path", {}},
        {&inPath, u"[USER]", u"..", u"path", {}},
        {&inPath, u"[USER]", sub, nullptr, ToUtf8(sub) + ".txt"},
        {&inPath, u"[USER]", newline, nullptr, ToUtf8(newline) + ".txt"},
        {&inPath, u"[USER]", u"--help", nullptr, "--help.txt"},
        // In an interpreter's code.
        {&code, u"[USER]", python, u"code", {}},
        {&code, u"[USER]", u"jsmith", u"code", {}},
        {&code, u"[TERMINAL]", u"7", nullptr, "py_7"},
    };
    const auto pwned = [&]
    {
        std::vector<std::string> found;
        for (const fs::path& folder : {fs::path(home), work, dir_})
            for (const auto& entry : fs::directory_iterator(folder))
                if (const std::string name = entry.path().filename().string();
                    name.starts_with("pwned_") && name.ends_with(ToUtf8(tag)))
                    found.push_back(entry.path().string());
        return found;
    };
    const auto appLog = [&] { return fs::exists(dir_ / "app.log") ? test::ReadFile(dir_ / "app.log") : ""; };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(ToUtf8(*c.command) + " with " + ToUtf8(c.placeholder) + " = " + ToUtf8(c.value));
        CommandPlaceholders values;
        (c.placeholder == u"[USER]"      ? values.user
         : c.placeholder == u"[VERSION]" ? values.version
                                         : values.terminal) = c.value;
        std::u16string refusal;
        const std::vector<std::u16string> argv = PrepareCommand(*c.command, values, &refusal);
        const std::string logBefore = appLog();
        // Whatever was prepared runs, so a line that should have been refused shows what it does.
        if (!argv.empty())
        {
            std::mutex lock;
            std::u16string exitCode, error;
            RunApplicationOptions options;
            options.wait = true;
            options.workingFolder = work.string();
            EXPECT_EQ(RunApplication(argv, options, lock, {}, exitCode, error), RunStarted) << ToUtf8(error);
            EXPECT_EQ(exitCode, u"0");
        }
        if (c.why != nullptr)
        {
            EXPECT_TRUE(argv.empty());
            EXPECT_NE(refusal.find(u"The value of " + std::u16string(c.placeholder)), std::u16string::npos)
                << ToUtf8(refusal);
            EXPECT_NE(refusal.find(c.why), std::u16string::npos) << ToUtf8(refusal);
            EXPECT_EQ(appLog(), logBefore);
        }
        else if (c.command == &shell)
        {
            EXPECT_EQ(appLog(), logBefore + c.made + "\n");
        }
        else
        {
            EXPECT_TRUE(fs::exists(work / c.made));
        }
        EXPECT_EQ(pwned(), std::vector<std::string>{});
        EXPECT_TRUE(fs::is_empty(dir_ / "out"));
    }
}

// Where a line has shell text or inline code: a name goes into an interpreter's script
// arguments, a sed file operand or an awk variable, not into its code; a shell behind another
// program still reads text; a value that makes a shell of a program makes text of what follows.
TEST_F(ProgramServicesTest, ShellTextAndInlineCodeAreFoundWhereverTheLineHasThem)
{
    struct Case
    {
        const char16_t* command;
        const char16_t* user;
        const char16_t* version;
        const char16_t* why; // a word of the refusal; null: prepared
    };
    const Case cases[] = {
        {u"python3 /opt/import.py P1 [USER]", u"jsmith", u"", nullptr},
        {u"python3 -c \"print('[USER]')\"", u"jsmith", u"", u"code"},
        {u"python3 -m [USER]", u"jsmith", u"", u"code"},
        {u"perl -e \"print '[USER]'\"", u"jsmith", u"", u"code"},
        {u"perl -le\"print '[USER]'\"", u"jsmith", u"", u"code"},
        {u"perl /opt/x.pl [USER]", u"jsmith", u"", nullptr},
        {u"awk \"{print \\\"[USER]\\\"}\" data.txt", u"jsmith", u"", u"code"},
        {u"awk -v user=[USER] -f prog.awk data.txt", u"jsmith", u"", nullptr},
        {u"gawk -F [USER] -f prog.awk", u"jsmith", u"", nullptr},
        {u"sed -e s/x/[USER]/ data.txt", u"jsmith", u"", u"code"},
        {u"sed s/x/[USER]/ data.txt", u"jsmith", u"", u"code"},
        {u"sed -n p [USER]", u"jsmith", u"", nullptr},
        {u"node --eval=\"f('[USER]')\"", u"jsmith", u"", u"code"},
        {u"env -S \"[USER] x\"", u"jsmith", u"", u"code"},
        {u"python3 -c \"import sys; sys.exit([TERMINAL][USER])\"", u"", u"", nullptr},
        {u"nice -n 5 sh -c \"echo [USER]\"", u"j.smith", u"", nullptr},
        {u"nice -n 5 sh -c \"echo [USER]\"", u"a;b", u"", u"shell"},
        {u"bash /opt/script.sh [USER]", u"a;b", u"", u"shell"},
        {u"su -c \"echo [USER]\" nobody", u"$(id)", u"", u"shell"},
        {u"ssh host echo [USER]", u"a|b", u"", u"shell"},
        {u"/usr/bin/env [USER] -c [VERSION]", u"sh", u"id;id", u"shell"},
        {u"/usr/bin/env [USER] -c [VERSION]", u"python3", u"print", u"code"},
        {u"/usr/bin/printf %s [USER] [VERSION]", u"jsmith", u"id;id", nullptr},
        // Options clustered before the code option: the code is still the next word.
        {u"node -pe \"'[USER]'\"", u"jsmith", u"", u"code"},
        {u"perl -pe \"s/a/[USER]/\" data.txt", u"jsmith", u"", u"code"},
        {u"node -p[USER]", u"jsmith", u"", u"code"},
        // A long option by any start of its name, as GNU programs take it.
        {u"sed --expr=s#x#[USER]# data.txt", u"a#\neid\n", u"", u"code"},
        {u"sed --e=s#x#[USER]# data.txt", u"jsmith", u"", u"code"},
        {u"env --split \"[USER] x\"", u"jsmith", u"", u"code"},
        {u"sed --silent s/x/y/ [USER]", u"jsmith", u"", nullptr},
        // make expands its variables' values.
        {u"make -C /srv/reports daily USER=[USER]", u"jsmith", u"", u"code"},
        {u"make -f /srv/Makefile --eval=\"U=[USER]\" daily", u"jsmith", u"", u"code"},
        {u"make -C /srv/reports USER=[TERMINAL] [USER]", u"jsmith", u"", nullptr},
        // Shells and interpreters by other names.
        {u"pwsh -c \"Write-Output [USER]\"", u"a;b", u"", u"shell"},
        {u"pwsh -NoProfile -Command \"Write-Output [USER]\"", u"j.smith", u"", nullptr},
        {u"sg staff -c \"echo [USER]\"", u"$(id)", u"", u"shell"},
        {u"tmux new-session -d \"echo [USER]\"", u"$(id)", u"", u"shell"},
        {u"julia -e \"println([USER])\"", u"jsmith", u"", u"code"},
        {u"julia /opt/report.jl [USER]", u"jsmith", u"", nullptr},
        {u"R -e \"print([USER])\"", u"jsmith", u"", u"code"},
        {u"guile -c \"(display [USER])\"", u"jsmith", u"", u"code"},
        {u"ipython3 -c \"print([USER])\"", u"jsmith", u"", u"code"},
        {u"dc -e \"[USER] p\"", u"!id", u"", u"code"},
        {u"emacs --batch --eval \"(message \\\"[USER]\\\")\"", u"jsmith", u"", u"code"},
        {u"vim -c \"echo [USER]\" data.txt", u"jsmith", u"", u"code"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(ToUtf8(c.command) + " with " + ToUtf8(c.user) + " / " + ToUtf8(c.version));
        CommandPlaceholders values;
        values.user = c.user;
        values.version = c.version;
        std::u16string refusal;
        const std::vector<std::u16string> argv = PrepareCommand(c.command, values, &refusal);
        if (c.why == nullptr)
        {
            EXPECT_FALSE(argv.empty());
            EXPECT_EQ(refusal, u"");
        }
        else
        {
            EXPECT_TRUE(argv.empty());
            EXPECT_NE(refusal.find(c.why), std::u16string::npos) << ToUtf8(refusal);
        }
    }
}

} // namespace
