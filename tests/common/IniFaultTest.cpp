// The INI writer under faults: a writer killed at any moment, temporary files left behind by
// one, and a file system with no room left.
#include "common/Ini.h"

#include "SmallFileSystem.h"
#include "tests/support/TestSupport.h"
#include "common/TextHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace tess;
using tess::test::ReadFile;
using tess::test::SmallFileSystem;
using tess::test::TempFolder;
using tess::test::WriteFile;

namespace
{

std::vector<std::string> DotFiles(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str()))
    {
        while (dirent* e = ::readdir(dir))
        {
            std::string name = e->d_name;
            if (name.size() > 2 && name[0] == '.')
            {
                names.push_back(name);
            }
        }
        ::closedir(dir);
    }
    return names;
}

// A settings file large enough that a rewrite takes a while.
std::string LargeIni()
{
    std::string text;
    for (int s = 0; s < 400; ++s)
    {
        text += "[Section_" + std::to_string(s) + "]\r\nName=value " + std::string(200, 'v') + "\r\nOther=1\r\n";
    }
    return text;
}

pid_t DeadPid()
{
    pid_t child = ::fork();
    if (child == 0)
    {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    return child;
}

} // namespace

TEST(IniFaults, WriterKilledAtAnyMomentLeavesTheOldOrTheNewFile)
{
    TempFolder folder;
    const std::string path = folder / "Settings.ini";
    WriteFile(path, LargeIni());
    CIni ini;
    ini.SetFileName(FromUtf8(path));
    ASSERT_TRUE(ini.WriteString(u"Section_200", u"Name", u"first"));
    const std::string first = ReadFile(path);
    ASSERT_TRUE(ini.WriteString(u"Section_200", u"Name", u"second"));
    const std::string second = ReadFile(path);

    std::mt19937 random(7);
    for (int round = 0; round < 30; ++round)
    {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            CIni writer;
            writer.SetFileName(FromUtf8(path));
            for (int i = 0;; ++i)
            {
                writer.WriteString(u"Section_200", u"Name", i % 2 == 0 ? u"first" : u"second");
            }
        }
        ::usleep(std::uniform_int_distribution<unsigned>(0, 30000)(random));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        const std::string now = ReadFile(path);
        ASSERT_TRUE(now == first || now == second) << "round " << round << ": " << now.size() << " bytes";
    }

    // Whatever the killed writers left is gone after the next write.
    ASSERT_TRUE(ini.WriteString(u"Section_200", u"Name", u"third"));
    EXPECT_EQ(DotFiles(folder.Path()), std::vector<std::string>{});
    EXPECT_EQ(ini.GetString(u"Section_200", u"Name", u""), u"third");
}

TEST(IniFaults, OnlyTemporariesOfEndedWritersAreRemoved)
{
    TempFolder folder;
    const std::string path = folder / "Settings.ini";
    WriteFile(path, "[General]\r\nA=1\r\n");
    const std::string dead = std::to_string(DeadPid());
    const std::vector<std::string> kept = {
        ".Settings.ini.1.0.5.tmp",              // process 1 is alive: its write may still finish
        ".Other.ini." + dead + ".0.5.tmp",      // another file's
        ".Settings.ini." + dead + ".x.5.tmp",   // not a name the writer makes
        ".Settings.ini." + dead + ".0.5.tmp.bak",
    };
    for (const std::string& name : kept)
    {
        WriteFile(folder / name, "keep");
    }
    WriteFile(folder / (".Settings.ini." + dead + ".3.123456.tmp"), "[General]\r\nA=half");

    CIni ini;
    ini.SetFileName(FromUtf8(path));
    ASSERT_TRUE(ini.WriteString(u"General", u"A", u"2"));
    std::vector<std::string> left = DotFiles(folder.Path());
    std::sort(left.begin(), left.end());
    std::vector<std::string> want = kept;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);
}

TEST(IniFaults, FullFileSystemKeepsTheOldFileByteForByte)
{
    TempFolder folder;
    const std::string mountPoint = folder / "small";
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0700), 0);
    SmallFileSystem small(mountPoint, "64k");
    if (!small.Mounted())
    {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << small.Why();
    }
    const std::string path = mountPoint + "/Settings.ini";
    std::string original;
    for (int i = 0; i < 100; ++i)
    {
        original += "Key" + std::to_string(i) + "=" + std::string(60, 'a') + "\r\n";
    }
    original = "[General]\r\n" + original;
    WriteFile(path, original);
    ASSERT_TRUE(SmallFileSystem::FillWith(mountPoint + "/filler"));

    CIni ini;
    ini.SetFileName(FromUtf8(path));
    EXPECT_FALSE(ini.WriteString(u"General", u"Key5", u"a new and longer value"));
    EXPECT_NE(ToUtf8(ini.GetLastError()).find("No space left on device"), std::string::npos)
        << ToUtf8(ini.GetLastError());
    EXPECT_EQ(ReadFile(path), original);
    EXPECT_EQ(DotFiles(mountPoint), std::vector<std::string>{}) << "a half temporary file stayed";

    // Room again: the same write goes through.
    ASSERT_EQ(::unlink((mountPoint + "/filler").c_str()), 0);
    EXPECT_TRUE(ini.WriteString(u"General", u"Key5", u"a new and longer value")) << ToUtf8(ini.GetLastError());
    EXPECT_EQ(ini.GetString(u"General", u"Key5", u""), u"a new and longer value");
}

// A FIFO (or any file that is not a regular one) in place of an INI file: reading it gives the
// defaults at once instead of waiting for a writer that never comes, writing it is refused, and
// IniReadProblem names what is wrong without blocking either.
TEST(IniFaults, NonRegularFilesAreRefusedWithoutBlocking)
{
    TempFolder folder;
    const std::string fifo = folder.Path() + "/Connections.ini";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        CIni ini;
        ini.SetFileName(FromUtf8(fifo));
        const bool read = ini.GetString(u"Connection_1", u"Active", u"-1") == u"-1";
        const bool refused = !ini.WriteString(u"Connection_1", u"Active", u"1");
        const bool said = IniReadProblem(FromUtf8(fifo)) == u"not a regular file";
        ::_exit(read && refused && said ? 0 : 1);
    }
    int status = -1;
    const bool ended = tess::test::WaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; });
    if (!ended)
    {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "reading a FIFO as an INI file blocks";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    struct Case
    {
        std::string name;
        std::u16string problem;
    };
    ASSERT_EQ(::mkdir((folder.Path() + "/folder.ini").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((folder.Path() + "/none").c_str(), (folder.Path() + "/dangling.ini").c_str()), 0);
    WriteFile(folder.Path() + "/plain.ini", "[General]\r\n");
    for (const Case& c : std::vector<Case>{{"missing.ini", u""},
                                           {"dangling.ini", u""},
                                           {"plain.ini", u""},
                                           {"folder.ini", u"Is a directory(21)"},
                                           {"Connections.ini", u"not a regular file"}})
        EXPECT_EQ(ToUtf8(IniReadProblem(FromUtf8(folder.Path() + "/" + c.name))), ToUtf8(c.problem)) << c.name;
}

// A link a member planted in a folder the group writes, to a file only we may read: read as a
// refused file (the defaults, and the link named as the reason), never through; one in a folder
// only its owner writes is followed.
TEST(IniFaults, LinksPlantedInAFolderOthersWriteAreNeverReadThrough)
{
    TempFolder folder;
    const std::string secret = folder.Path() + "/secret.ini";
    WriteFile(secret, "[Service]\r\nName=ROOTSECRET\r\n");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const std::string shared = folder.Path() + "/data";
    ASSERT_EQ(::mkdir(shared.c_str(), 0770), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 02770), 0);
    ASSERT_EQ(::symlink(secret.c_str(), (shared + "/Configurations.ini").c_str()), 0);
    ASSERT_EQ(::symlink(secret.c_str(), (folder.Path() + "/own.ini").c_str()), 0);
    struct Case
    {
        std::string path;
        std::u16string value;
        std::u16string problem;
    };
    for (const Case& c : {Case{shared + "/Configurations.ini", u"default", u"Too many levels of symbolic links(40)"},
                          Case{folder.Path() + "/own.ini", u"ROOTSECRET", u""}})
    {
        SCOPED_TRACE(c.path);
        CIni ini;
        ini.SetFileName(FromUtf8(c.path));
        EXPECT_EQ(ToUtf8(ini.GetString(u"Service", u"Name", u"default")), ToUtf8(c.value));
        EXPECT_EQ(ToUtf8(IniReadProblem(FromUtf8(c.path))), ToUtf8(c.problem));
        CIni once;
        bool exists = false;
        EXPECT_EQ(ToUtf8(LoadIniFile(FromUtf8(c.path), once, exists)), ToUtf8(c.problem));
        EXPECT_TRUE(exists);
        EXPECT_EQ(once.OpenFileBytes().find("ROOTSECRET") != std::string::npos, c.problem.empty());
    }
}

// A file declaring more than the bound (a sparse one, a few blocks on disk) is judged by that
// size: not read (the defaults apply, without taking memory for it), not rewritten, and named as
// too large; one of exactly the bound is still read.
TEST(IniFaults, FilesAboveTheSizeBoundAreNeitherReadNorRewritten)
{
    TempFolder folder;
    const std::string tail = "\r\n[General]\r\nKey=kept\r\n";
    struct Case
    {
        std::uintmax_t declared;
        bool read;
    };
    for (const Case& c : {Case{static_cast<std::uintmax_t>(kMaxIniFileSize), true},
                          Case{static_cast<std::uintmax_t>(kMaxIniFileSize) + 1, false},
                          Case{256u << 20, false}})
    {
        SCOPED_TRACE(c.declared);
        const std::string path = folder.Path() + "/Configurations.ini";
        tess::test::WriteSparseFile(path, c.declared, tail);
        CIni ini;
        ini.SetFileName(FromUtf8(path));
        EXPECT_EQ(ini.GetString(u"General", u"Key", u"default"), c.read ? u"kept" : u"default");
        EXPECT_EQ(ToUtf8(IniReadProblem(FromUtf8(path))), c.read ? "" : "File too large(27)");
        EXPECT_EQ(ini.WriteString(u"General", u"Other", u"1"), c.read);
        if (!c.read)
        {
            EXPECT_EQ(std::filesystem::file_size(path), c.declared);
            EXPECT_EQ(DotFiles(folder.Path()), std::vector<std::string>{});
        }
    }

    // The memory a lookup takes does not follow the declared size.
    const std::string path = folder.Path() + "/Connections.ini";
    tess::test::WriteSparseFile(path, 256u << 20, tail);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        CIni ini;
        ini.SetFileName(FromUtf8(path));
        const bool defaulted = ini.GetString(u"General", u"Key", u"default") == u"default";
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        ::_exit(defaulted && after.ru_maxrss - before.ru_maxrss < 32 * 1024 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
