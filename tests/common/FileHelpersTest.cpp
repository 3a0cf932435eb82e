#include "common/FileHelpers.h"

#include "tests/support/TestSupport.h"
#include "common/TextHelpers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <climits>
#include <gtest/gtest.h>
#include <grp.h>
#include <map>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tess;
using tess::test::TempFolder;

namespace
{

std::string Narrow(const std::u16string& text)
{
    return ToUtf8(text);
}
std::u16string Wide(const std::string& text)
{
    return FromUtf8(text);
}

bool Exists(const std::string& path)
{
    struct stat st
    {
    };
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

TEST(FileHelpers, WindowsFormTexts)
{
    EXPECT_EQ(GetFileNameFromPath(u"C:\\a\\b.txt"), u"b.txt");
    EXPECT_EQ(GetFileNameFromPath(u"b.txt"), u"b.txt");
    EXPECT_EQ(GetFileNameFromPath(u"C:\\a\\"), u"");
    EXPECT_EQ(GetFileNameFromPath(u"/srv/a/c.txt"), u"c.txt");

    EXPECT_EQ(AddTrailingBackslash(u"C:\\a"), u"C:\\a\\");
    EXPECT_EQ(AddTrailingBackslash(u"C:\\a\\"), u"C:\\a\\");
    EXPECT_EQ(AddTrailingBackslash(u""), u"\\");
    EXPECT_EQ(AddTrailingSeparator(u"/srv/a"), u"/srv/a/");
    EXPECT_EQ(AddTrailingSeparator(u"/srv/a/"), u"/srv/a/");
    EXPECT_EQ(AddTrailingSeparator(u""), u"/");
}

TEST(FileHelpers, CanonicalizePath)
{
    struct Case
    {
        std::u16string text;
        std::u16string expected;
    };
    const Case good[] = {
        {u"C:/a/./b/../c", u"C:\\a\\c"},
        {u"C:\\a\\b\\", u"C:\\a\\b\\"},
        {u"D:\\SHARED\\..\\SHARED\\", u"D:\\SHARED\\"},
        {u"C:\\a\\..", u"C:\\"},
        {u"C:\\\\a//b", u"C:\\a\\b"},
        {u"\\\\srv\\share\\x\\..\\y", u"\\\\srv\\share\\y"},
        {u"\\a\\.\\b", u"\\a\\b"},
        {u"a\\..\\b", u"b"},
    };
    for (const Case& c : good)
    {
        PathResult result = CanonicalizePath(c.text);
        EXPECT_TRUE(result.ok) << Narrow(c.text);
        EXPECT_EQ(result.path, c.expected) << Narrow(c.text);
    }
    // Far beyond 260 characters.
    std::u16string longPath = u"C:";
    for (int i = 0; i < 100; ++i)
    {
        longPath += u"\\folder" + IntToString(i);
    }
    PathResult longResult = CanonicalizePath(longPath + u"\\x\\..");
    ASSERT_TRUE(longResult.ok);
    EXPECT_EQ(longResult.path, longPath);

    const std::u16string bad[] = {u"C:\\..\\x", u"..\\x", u"\\a\\..\\..", u"\\\\srv\\share\\..\\other",
                                  std::u16string(u"C:\\a\0b", 6)};
    for (const std::u16string& text : bad)
    {
        PathResult result = CanonicalizePath(text);
        EXPECT_FALSE(result.ok) << Narrow(text);
        EXPECT_TRUE(result.path.empty()) << Narrow(text);
        EXPECT_FALSE(result.error.empty());
    }
}

TEST(FileHelpers, CommandProgramAndFolder)
{
    struct Case
    {
        std::u16string line;
        std::u16string program;
        std::u16string folder;
    };
    const Case cases[] = {
        {u"\"C:\\Program Files\\x.exe\" -a", u"C:\\Program Files\\x.exe", u"C:\\Program Files"},
        {u"C:\\x.exe -a", u"C:\\x.exe", u"C:"},
        {u"x.exe", u"x.exe", u""},
        {u"x.exe -a", u"x.exe", u""},
        {u" x.exe", u" x.exe", u""},
        {u"\"C:\\a b\\x.exe", u"\"C:\\a", u"\"C:\\a b"},
        {u"/opt/tess/bin/run -x", u"/opt/tess/bin/run", u"/opt/tess/bin"},
        {u"", u"", u""},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(GetCommandProgram(c.line), c.program) << Narrow(c.line);
        EXPECT_EQ(GetCommandFolder(c.line), c.folder) << Narrow(c.line);
    }
}

TEST(FileHelpers, MatchWildcard)
{
    struct Case
    {
        std::u16string pattern;
        std::u16string name;
        bool match;
    };
    const Case cases[] = {
        {u"*.*", u"noextension", true},
        {u"*.*", u".hidden", true},
        {u"*", u"a.b.c", true},
        {u"Log_*.txt", u"LOG_20240101.TXT", true},
        {u"Log_*.txt", u"Log_1.txt.bak", false},
        {u"*.FWF", u"prog.fwf", true},
        {u"TRF_*", u"trf_b_a.txt", true},
        {u"THUMBS.DB", u"Thumbs.db", true},
        {u"a?c", u"abc", true},
        {u"a?c", u"ac", false},
        {u"abc.*", u"abc", true},
        {u"abc.*", u"abc.d", true},
        {u"abc.*", u"abcd", false},
        {u"*a*b*c", u"xxaxxbxxbc", true},
        {u"*a*b*c", u"xxaxxbxxb", false},
        {u"", u"", true},
        {u"x", u"", false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(MatchWildcard(c.pattern, c.name), c.match) << Narrow(c.pattern) << " / " << Narrow(c.name);
    }
}

class FileTreeTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        root = folder / "L";
        ASSERT_TRUE(tess::test::RunCommand("mkdir -p '" + root + "/sub/deeper' '" + root + "/Beta' '" +
                                         folder.Path() + "/outside'") == 0);
        for (const char* name : {"Log_2.txt", "log_1.TXT", "other.dat", "sub/Log_3.txt",
                                 "sub/deeper/Log_4.txt", "Beta/Log_5.txt"})
        {
            tess::test::WriteFile(root + "/" + name, "x");
        }
        tess::test::WriteFile(folder / "outside/Log_out.txt", "keep");
        // A loop back up and a way out: neither is followed.
        ASSERT_EQ(::symlink("..", (root + "/sub/loop").c_str()), 0);
        ASSERT_EQ(::symlink((folder / "outside").c_str(), (root + "/outlink").c_str()), 0);
        ASSERT_EQ(::symlink((folder / "outside/Log_out.txt").c_str(), (root + "/Log_link.txt").c_str()), 0);
    }

    TempFolder folder;
    std::string root;
};

TEST_F(FileTreeTest, ListFiles)
{
    std::string r = root;
    EXPECT_EQ(Narrow(ListFiles(Wide(r + "/Log_*.txt"), false)),
              r + "/log_1.TXT\r" + r + "/Log_2.txt\r" + r + "/Log_link.txt");
    EXPECT_EQ(Narrow(ListFiles(Wide(r + "/Log_*.txt"), true)),
              r + "/log_1.TXT\r" + r + "/Log_2.txt\r" + r + "/Log_link.txt\r" + r + "/Beta/Log_5.txt\r" + r +
                  "/sub/Log_3.txt\r" + r + "/sub/deeper/Log_4.txt");
    EXPECT_EQ(Narrow(ListFiles(Wide(r + "/*.dat"), true)), r + "/other.dat");
    EXPECT_EQ(ListFiles(Wide(r + "/missing/*.*"), true), u"");
    EXPECT_EQ(ListFiles(Wide(r + "/*.none"), true), u"");
}

// What a listing holds is taken as it reads, never past what its owner grants, and all of it
// comes back however the listing ends; the paths are ListFiles's, in its order.
TEST_F(FileTreeTest, AListingTakesItsMemoryAsItReads)
{
    const std::string many = root + "/many";
    ASSERT_EQ(::mkdir(many.c_str(), 0755), 0);
    size_t nameBytes = 0;
    for (int i = 0; i < 500; ++i)
    {
        const std::string name = "F" + std::to_string(1000 + i) + std::string(100, 'n');
        tess::test::WriteFile(many + "/" + name, "");
        nameBytes += name.size();
    }
    struct Meter final : IListingMemory
    {
        explicit Meter(size_t limit) : Limit(limit) {}
        bool Take(size_t bytes) override
        {
            if (Held + bytes > Limit)
            {
                return false;
            }
            Held += bytes;
            Peak = std::max(Peak, Held);
            return true;
        }
        void Give(size_t bytes) override
        {
            EXPECT_LE(bytes, Held);
            Held -= std::min(bytes, Held);
        }
        const size_t Limit;
        size_t Held = 0;
        size_t Peak = 0;
    };
    struct Case
    {
        size_t Limit;
        size_t StopAfter; // the caller's own end, after this many paths
        bool Whole;
    } cases[] = {{SIZE_MAX, SIZE_MAX, true}, {20000, SIZE_MAX, false}, {SIZE_MAX, 3, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.Limit) + " " + std::to_string(c.StopAfter));
        Meter meter(c.Limit);
        std::u16string listed;
        size_t count = 0;
        const bool whole = ListFilesEach(
            Wide(root + "/*"), true, SIZE_MAX,
            [&](std::u16string_view path)
            {
                listed += (listed.empty() ? u"" : u"\r") + std::u16string(path);
                return ++count < c.StopAfter;
            },
            &meter);
        EXPECT_EQ(whole, c.Whole);
        EXPECT_EQ(meter.Held, 0u);
        EXPECT_LE(meter.Peak, c.Limit);
        const std::u16string all = ListFiles(Wide(root + "/*"), true);
        if (c.Whole)
        {
            EXPECT_EQ(listed, all);
            // The 500 names of one folder are all held at once while they are sorted.
            EXPECT_GE(meter.Peak, nameBytes);
        }
        else
        {
            EXPECT_LT(listed.size(), all.size());
            EXPECT_EQ(all.compare(0, listed.size(), listed), 0);
        }
    }
}

// The folder named in the pattern may itself be a link (a Log folder on another disk): it is
// followed; links found below it still are not.
TEST_F(FileTreeTest, NamedFolderThatIsALinkIsFollowed)
{
    ASSERT_EQ(::symlink(root.c_str(), (folder / "Llink").c_str()), 0);
    const std::string l = folder / "Llink";
    EXPECT_EQ(Narrow(ListFiles(Wide(l + "/Log_*.txt"), false)),
              l + "/log_1.TXT\r" + l + "/Log_2.txt\r" + l + "/Log_link.txt");
    EXPECT_EQ(Narrow(ListFiles(Wide(l + "/Log_*.txt"), true)),
              l + "/log_1.TXT\r" + l + "/Log_2.txt\r" + l + "/Log_link.txt\r" + l + "/Beta/Log_5.txt\r" + l +
                  "/sub/Log_3.txt\r" + l + "/sub/deeper/Log_4.txt");
    EXPECT_EQ(Narrow(ListFiles(Wide(root + "/outlink/*.txt"), true)), root + "/outlink/Log_out.txt");
    EXPECT_TRUE(FileExists(Wide(l + "/LOG_*.TXT")));
    EXPECT_TRUE(FileExists(Wide(root + "/outlink/Log_*")));
}

TEST_F(FileTreeTest, FileExists)
{
    EXPECT_TRUE(FileExists(Wide(root + "/Log_2.txt")));
    EXPECT_FALSE(FileExists(Wide(root + "/LOG_2.TXT"))); // fixed names compare exactly
    EXPECT_TRUE(FileExists(Wide(root + "/LOG_*.TXT")));
    EXPECT_TRUE(FileExists(Wide(root + "/sub")));
    EXPECT_FALSE(FileExists(Wide(root + "/sub/")));
    EXPECT_TRUE(FileExists(Wide(root + "/sub*"))); // folders match too
    EXPECT_FALSE(FileExists(Wide(root + "/*.none")));
    EXPECT_FALSE(FileExists(Wide(root + "/missing/*.*")));
    ASSERT_EQ(::symlink("nowhere", (root + "/dangling").c_str()), 0);
    EXPECT_TRUE(FileExists(Wide(root + "/dangling")));
}

TEST_F(FileTreeTest, DeleteFolderTreeNeverFollowsLinks)
{
    EXPECT_TRUE(DeleteFolderTree(Wide(root + "/")));
    EXPECT_FALSE(Exists(root));
    EXPECT_EQ(tess::test::ReadFile(folder / "outside/Log_out.txt"), "keep");

    EXPECT_TRUE(DeleteFolderTree(Wide(folder / "missing")));

    // A link given as the folder is removed; its target stays.
    ASSERT_EQ(::symlink((folder / "outside").c_str(), (folder / "link").c_str()), 0);
    EXPECT_TRUE(DeleteFolderTree(Wide(folder / "link")));
    EXPECT_FALSE(Exists(folder / "link"));
    EXPECT_TRUE(Exists(folder / "outside/Log_out.txt"));
}

// Root passes every permission check, so as root the tree is deleted by a child that has
// become an ordinary user (nobody) owning the tree. Exit 3: that user cannot reach the folder.
static int DeleteAsOrdinaryUser(const std::string& top, const std::string& tree)
{
    if (::geteuid() != 0)
    {
        return DeleteFolderTree(Wide(tree)) ? 0 : 1;
    }
    constexpr uid_t kNobody = 65534;
    if (tess::test::RunCommand("chown -R " + std::to_string(kNobody) + ":" + std::to_string(kNobody) + " '" +
                               top + "'") != 0)
    {
        return 4;
    }
    const pid_t child = ::fork();
    if (child == 0)
    {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
        {
            ::_exit(2);
        }
        if (::access(tree.c_str(), X_OK) != 0)
        {
            ::_exit(3);
        }
        ::_exit(DeleteFolderTree(Wide(tree)) ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
    {
        return 5;
    }
    return WEXITSTATUS(status);
}

TEST_F(FileTreeTest, DeleteFolderTreeKeepsWhatCannotBeDeleted)
{
    ASSERT_EQ(::chmod((root + "/sub/deeper").c_str(), 0555), 0);
    const int rc = DeleteAsOrdinaryUser(folder.Path(), root);
    ASSERT_TRUE(rc == 0 || rc == 1) << "the deleting child could not run as an ordinary user: " << rc;
    // What could be deleted is gone, and that counts as done.
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(Exists(root + "/sub/deeper/Log_4.txt"));
    EXPECT_FALSE(Exists(root + "/Log_2.txt"));
    ::chmod((root + "/sub/deeper").c_str(), 0755);
}

// Trees far deeper than any stack or descriptor limit allows one frame or one open folder per
// level: the walks run on a thread with a session's small stack and under a low descriptor
// limit, list what a request could name, and delete everything.
TEST(FileHelpers, DeepTreesAreListedAndDeletedOnASmallStack)
{
    constexpr int kDepth = 5000;
    TempFolder root;
    const std::string top = root / "deep";
    ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
    // Made through descriptors: the deepest paths are far longer than PATH_MAX.
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string shallow = top;
    for (int level = 0; level < kDepth; ++level)
    {
        if (level == 10 || level == kDepth - 1)
        {
            const int file = ::openat(fd, "F.TXT", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(file, 0);
            ::close(file);
        }
        ASSERT_EQ(::mkdirat(fd, "x", 0755), 0) << level;
        const int next = ::openat(fd, "x", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
        ASSERT_GE(fd, 0) << level;
        if (level < 10)
        {
            shallow += "/x";
        }
    }
    ::close(fd);

    std::u16string listed;
    bool deleted = false;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit low{256, limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setstacksize(&attributes, 256 * 1024);
    struct Work
    {
        std::string top;
        std::u16string* listed;
        bool* deleted;
    } work{top, &listed, &deleted};
    pthread_t thread;
    ASSERT_EQ(::pthread_create(&thread, &attributes,
                               [](void* argument) -> void* {
                                   auto* w = static_cast<Work*>(argument);
                                   *w->listed = ListFiles(FromUtf8(w->top + "/*"), true);
                                   *w->deleted = DeleteFolderTree(FromUtf8(w->top));
                                   return nullptr;
                               },
                               &work),
              0);
    ::pthread_join(thread, nullptr);
    ::pthread_attr_destroy(&attributes);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    // The file ten levels down is listed; the one whose path no request could name is not.
    EXPECT_EQ(Narrow(listed), shallow + "/F.TXT");
    EXPECT_TRUE(deleted);
    EXPECT_FALSE(Exists(top));
}

TEST(FileHelpers, LastErrorText)
{
    EXPECT_EQ(GetLastErrorText(ENOENT), u"No such file or directory(2)");
    EXPECT_EQ(GetLastErrorText(EACCES, u"550 denied"), u"Permission denied\n550 denied(13)");
    errno = 0;
    EXPECT_NE(::access("/nonexistent/x", F_OK), 0);
    EXPECT_EQ(GetLastErrorText(), u"No such file or directory(2)");
}

TEST(FileHelpers, ProgramFolder)
{
    char real[PATH_MAX];
    ASSERT_NE(::realpath(TESS_BINARY_DIR "/bin", real), nullptr);
    EXPECT_EQ(Narrow(GetProgramFolder()), std::string(real));
}

// RemoteControlTemp in the installed layout: a root-owned link in the program folder leads into
// the data folder, whose entries the operators' group may replace. The folder behind the link is
// emptied and the link stays; a second link (planted in the data folder) is never followed.
TEST(FileHelpers, EmptyFolderBehindLinkKeepsTheLinkAndFollowsNoOther)
{
    TempFolder root;
    const std::string program = root.Path() + "/program";
    const std::string data = root.Path() + "/data";
    const std::string victim = root.Path() + "/victim";
    ASSERT_EQ(::mkdir(program.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(data.c_str(), 0770), 0);
    ASSERT_EQ(::mkdir(victim.c_str(), 0755), 0);
    tess::test::WriteFile(victim + "/keep.txt", "not the engine's");
    const std::string link = program + "/RemoteControlTemp";
    ASSERT_EQ(::symlink((data + "/RemoteControlTemp").c_str(), link.c_str()), 0);

    // The folder behind the link, with stale files: emptied, the link kept, mode set.
    ASSERT_EQ(::mkdir((data + "/RemoteControlTemp").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((data + "/RemoteControlTemp/Operator_1").c_str(), 0700), 0);
    tess::test::WriteFile(data + "/RemoteControlTemp/Operator_1/stale.bmp", "old");
    tess::test::WriteFile(data + "/RemoteControlTemp/TempR_old", "old");
    EXPECT_TRUE(EmptyFolderBehindLink(link, 02770));
    struct stat st
    {
    };
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the program folder's link is never replaced";
    ASSERT_EQ(::lstat((data + "/RemoteControlTemp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 02770u);
    EXPECT_FALSE(Exists(data + "/RemoteControlTemp/TempR_old"));
    EXPECT_FALSE(Exists(data + "/RemoteControlTemp/Operator_1"));

    // Missing behind the link: made there.
    ASSERT_EQ(::rmdir((data + "/RemoteControlTemp").c_str()), 0);
    EXPECT_TRUE(EmptyFolderBehindLink(link, 02770));
    ASSERT_EQ(::lstat((data + "/RemoteControlTemp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // A link planted in the data folder in its place: refused, nothing behind it touched.
    ASSERT_EQ(::rmdir((data + "/RemoteControlTemp").c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), (data + "/RemoteControlTemp").c_str()), 0);
    EXPECT_FALSE(EmptyFolderBehindLink(link, 02770));
    EXPECT_TRUE(Exists(victim + "/keep.txt"));
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::lstat((data + "/RemoteControlTemp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // A real folder (a source build): emptied in place.
    const std::string plain = root.Path() + "/plain";
    ASSERT_EQ(::mkdir(plain.c_str(), 0770), 0);
    tess::test::WriteFile(plain + "/x", "x");
    EXPECT_TRUE(EmptyFolderBehindLink(plain, 02770));
    EXPECT_FALSE(Exists(plain + "/x"));
}

// A new file written through a link in a root:root folder (the installed program folder's
// Connections.ini) takes the group of the folder it really lands in, so the service's group can
// read it; an existing file keeps its own.
TEST(FileHelpers, KeepingAccessNewFileTakesTheGroupOfTheFolderItLandsIn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder a group of another account";
    TempFolder root;
    const std::string program = root.Path() + "/program";
    const std::string data = root.Path() + "/data";
    ASSERT_EQ(::mkdir(program.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(data.c_str(), 02770), 0);
    ASSERT_EQ(::chown(program.c_str(), 0, 0), 0);
    constexpr gid_t kShared = 65534;
    ASSERT_EQ(::chown(data.c_str(), 0, kShared), 0);
    const std::string link = program + "/Connections.ini";
    ASSERT_EQ(::symlink((data + "/Connections.ini").c_str(), link.c_str()), 0);

    std::u16string error;
    ASSERT_TRUE(ReplaceFileKeepingAccess(link, "[Connection_1]\r\n", 0640, error)) << Narrow(error);
    struct stat st
    {
    };
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::stat((data + "/Connections.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, kShared);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Replaced again: keeps what it has.
    ASSERT_TRUE(ReplaceFileKeepingAccess(link, "[Connection_2]\r\n", 0640, error)) << Narrow(error);
    ASSERT_EQ(::stat((data + "/Connections.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, kShared);
}

// The installed layout: the program folder (only its owner writes it) links into a data folder
// the service's group writes. Every writer follows the program folder's link once; a link
// planted in the data folder is never written through, and its target keeps its bytes.
TEST(FileHelpers, WritersFollowOnlyLinksTheFolderOwnerPutThere)
{
    TempFolder root;
    const std::string program = root.Path() + "/program";
    const std::string data = root.Path() + "/data";
    const std::string sticky = root.Path() + "/sticky";
    const std::string victim = root.Path() + "/victim";
    ASSERT_EQ(::mkdir(program.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(data.c_str(), 0770), 0);
    ASSERT_EQ(::mkdir(sticky.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(data.c_str(), 02770), 0);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);

    using Writer = bool (*)(const std::string&, std::u16string&);
    struct WriterCase
    {
        const char* What;
        Writer Write;
    } writers[] = {
        {"replace", [](const std::string& path, std::u16string& error) {
             return ReplaceFileAtomically(path, "new", 0640, nullptr, error);
         }},
        {"replace keeping access", [](const std::string& path, std::u16string& error) {
             return ReplaceFileKeepingAccess(path, "new", 0640, error);
         }},
        {"create", [](const std::string& path, std::u16string& error) {
             int errorNumber = 0;
             return CreateFileAtomically(path, "new", 0640, error, errorNumber);
         }},
    };
    struct PlaceCase
    {
        const char* What;
        std::string Folder; // where the planted link lies
    } places[] = {
        {"link in the group's folder", data},
        {"link in a sticky folder all may write", sticky},
    };
    int n = 0;
    for (const WriterCase& writer : writers)
    {
        for (const PlaceCase& place : places)
        {
            SCOPED_TRACE(std::string(writer.What) + ", " + place.What);
            const std::string name = "f" + std::to_string(n++) + ".ini";
            const std::string target = victim + "/" + name;
            tess::test::WriteFile(target, "root's own");
            ASSERT_EQ(::symlink(target.c_str(), (place.Folder + "/" + name).c_str()), 0);
            // Reached directly and through the program folder's own link.
            ASSERT_EQ(::symlink((place.Folder + "/" + name).c_str(), (program + "/" + name).c_str()), 0);
            for (const std::string& path : {place.Folder + "/" + name, program + "/" + name})
            {
                std::u16string error;
                EXPECT_FALSE(writer.Write(path, error)) << path;
                EXPECT_NE(error.find(u"Too many levels of symbolic links"), std::u16string::npos) << Narrow(error);
                EXPECT_EQ(tess::test::ReadFile(target), "root's own");
            }
            struct stat st
            {
            };
            ASSERT_EQ(::lstat((place.Folder + "/" + name).c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode));

            // Without the planted link the program folder's link is followed once, and kept.
            ASSERT_EQ(::unlink((place.Folder + "/" + name).c_str()), 0);
            std::u16string error;
            EXPECT_TRUE(writer.Write(program + "/" + name, error)) << Narrow(error);
            EXPECT_EQ(tess::test::ReadFile(place.Folder + "/" + name), "new");
            ASSERT_EQ(::lstat((program + "/" + name).c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            EXPECT_EQ(FollowFinalLinks(program + "/" + name), place.Folder + "/" + name);
        }
    }
    // A link on the way to the folder, planted in the group's folder: not followed either.
    ASSERT_EQ(::symlink(victim.c_str(), (data + "/sub").c_str()), 0);
    std::u16string error;
    EXPECT_FALSE(ReplaceFileAtomically(data + "/sub/f0.ini", "new", 0640, nullptr, error));
    EXPECT_EQ(tess::test::ReadFile(victim + "/f0.ini"), "root's own");
    EXPECT_EQ(FollowFinalLinks(data + "/sub/f0.ini"), data + "/sub/f0.ini");
}

// A writer replaces only the file it opened: one swapped in meanwhile, or one made where none
// was, stays as it is.
TEST(FileHelpers, ReplaceOpenedFileReplacesOnlyTheFileThatWasOpened)
{
    TempFolder folder;
    const std::string path = folder.Path() + "/x.ini";
    tess::test::WriteFile(path, "read");
    FilePlace place;
    ASSERT_TRUE(place.Open(path));
    EXPECT_EQ(place.Path(), path);
    const int fd = place.OpenForReading();
    ASSERT_GE(fd, 0);
    struct stat opened
    {
    };
    ASSERT_EQ(::fstat(fd, &opened), 0);
    ::close(fd);

    tess::test::WriteFile(folder.Path() + "/other", "swapped in");
    ASSERT_EQ(::rename((folder.Path() + "/other").c_str(), path.c_str()), 0);
    std::u16string error;
    EXPECT_FALSE(ReplaceOpenedFile(place, &opened, "new", 0600, nullptr, error));
    EXPECT_NE(error.find(u"Stale file handle"), std::u16string::npos) << Narrow(error);
    EXPECT_EQ(tess::test::ReadFile(path), "swapped in");
    // Meant for a new file: the existing one stays.
    EXPECT_FALSE(ReplaceOpenedFile(place, nullptr, "new", 0600, nullptr, error));
    EXPECT_EQ(tess::test::ReadFile(path), "swapped in");

    // The file still the one opened: replaced.
    ASSERT_TRUE(place.Open(path));
    const int again = place.OpenForReading();
    ASSERT_GE(again, 0);
    ASSERT_EQ(::fstat(again, &opened), 0);
    ::close(again);
    EXPECT_TRUE(ReplaceOpenedFile(place, &opened, "new", 0600, nullptr, error)) << Narrow(error);
    EXPECT_EQ(tess::test::ReadFile(path), "new");
}

// Files read by a name a member of the group can plant (terminals' folders, pictures): a FIFO,
// socket or folder is refused at once with its own errno and left as it was; a regular file
// opens for ordinary, waiting reads.
TEST(FileHelpers, OpenRegularFileForReadingTakesOnlyRegularFiles)
{
    TempFolder folder;
    const std::string fifo = folder.Path() + "/fifo";
    const std::string socketPath = folder.Path() + "/socket";
    const std::string sub = folder.Path() + "/sub";
    const std::string file = folder.Path() + "/file";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0660), 0);
    ASSERT_EQ(::mkdir(sub.c_str(), 0770), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    tess::test::WriteFile(file, "bytes");
    ASSERT_EQ(::symlink(file.c_str(), (folder.Path() + "/link").c_str()), 0);

    struct Case
    {
        std::string path;
        int flags;
        int error; // 0: opens
    };
    for (const Case& c : {Case{fifo, 0, EINVAL}, Case{sub, 0, EISDIR}, Case{socketPath, 0, ENXIO},
                          Case{folder.Path() + "/link", O_NOFOLLOW, ELOOP}, Case{folder.Path() + "/link", 0, 0},
                          Case{file, O_NOFOLLOW, 0}})
    {
        SCOPED_TRACE(c.path);
        struct stat before{};
        ASSERT_EQ(::lstat(c.path.c_str(), &before), 0);
        errno = 0;
        const int fd = OpenRegularFileForReading(c.path, c.flags);
        if (c.error != 0)
        {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.error);
        }
        else
        {
            ASSERT_GE(fd, 0);
            EXPECT_EQ(::fcntl(fd, F_GETFL) & (O_NONBLOCK | O_ACCMODE), O_RDONLY);
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            char text[8] = {};
            EXPECT_EQ(::read(fd, text, sizeof(text)), 5);
            ::close(fd);
        }
        struct stat after{};
        ASSERT_EQ(::lstat(c.path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
    ::close(listener);
}

// What only root can change, as a root start decides it: the thing and every folder on the way
// root's and written by no one else (root's own group counts as root's), a sticky folder's
// entries root's; a link in a root-only folder counts as what it leads to.
TEST(FileHelpers, OthersThanRootCanChange)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to other owners";
    const group* others = ::getgrnam("nogroup");
    ASSERT_NE(others, nullptr);
    TempFolder folder; // root's, 0700, in sticky /tmp
    const std::string p = folder.Path();
    for (const char* name : {"/root", "/group", "/rootgroup", "/owned", "/shared", "/sticky"})
        ASSERT_EQ(::mkdir((p + name).c_str(), 0755), 0);
    auto file = [](const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
        test::WriteFile(path, "x");
        return ::chown(path.c_str(), uid, gid) == 0 && ::chmod(path.c_str(), mode) == 0;
    };
    ASSERT_TRUE(file(p + "/root/plain", 0, 0, 0644));
    ASSERT_TRUE(file(p + "/root/group-writable", 0, others->gr_gid, 0664));
    ASSERT_TRUE(file(p + "/root/root-group-writable", 0, 0, 0660));
    ASSERT_TRUE(file(p + "/root/world-writable", 0, 0, 0646));
    ASSERT_TRUE(file(p + "/root/nobodys", 65534, 0, 0644));
    ASSERT_TRUE(file(p + "/group/plain", 0, 0, 0644));
    ASSERT_EQ(::chown((p + "/group").c_str(), 0, others->gr_gid), 0);
    ASSERT_EQ(::chmod((p + "/group").c_str(), 02770), 0);
    ASSERT_EQ(::chmod((p + "/rootgroup").c_str(), 0770), 0);
    ASSERT_TRUE(file(p + "/rootgroup/plain", 0, 0, 0644));
    ASSERT_EQ(::chown((p + "/owned").c_str(), 65534, 0), 0);
    ASSERT_EQ(::chmod((p + "/sticky").c_str(), 01777), 0);
    ASSERT_TRUE(file(p + "/sticky/plain", 0, 0, 0644));
    ASSERT_EQ(::symlink((p + "/group").c_str(), (p + "/root/to-group").c_str()), 0);
    ASSERT_EQ(::symlink((p + "/root/plain").c_str(), (p + "/root/to-plain").c_str()), 0);
    ASSERT_EQ(::symlink((p + "/root/plain").c_str(), (p + "/sticky/link").c_str()), 0);

    const std::pair<std::string, bool> cases[] = {
        {"/root", false},
        {"/root/plain", false},
        {"/root/missing", false},
        {"/root/group-writable", true},
        {"/root/root-group-writable", false},
        {"/root/world-writable", true},
        {"/root/nobodys", true},
        {"/root/to-plain", false},
        {"/root/to-group", true},
        {"/root/to-group/plain", true},
        {"/group/plain", true},
        {"/rootgroup/plain", false},
        {"/owned", true},
        {"/sticky/plain", false},
        {"/sticky/missing", true},
        {"/sticky/link", true},
    };
    for (const auto& [name, changeable] : cases)
        EXPECT_EQ(OthersThanRootCanChange(p + name), changeable) << name;
    EXPECT_TRUE(OthersThanRootCanChange("relative/path"));

    // A folder and everything below it, folders behind links too (a loop of links ends).
    EXPECT_EQ(FirstInFolderOthersCanChange(p + "/rootgroup"), "");
    EXPECT_EQ(FirstInFolderOthersCanChange(p + "/owned"), p + "/owned");
    EXPECT_EQ(FirstInFolderOthersCanChange(p + "/missing"), "");
    ASSERT_EQ(::mkdir((p + "/tree").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((p + "/tree/sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((p + "/tree/sub/deeper").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((p + "/tree").c_str(), (p + "/tree/sub/loop").c_str()), 0);
    ASSERT_TRUE(file(p + "/tree/sub/deeper/plain", 0, 0, 0644));
    EXPECT_EQ(FirstInFolderOthersCanChange(p + "/tree"), "");
    ASSERT_EQ(::mkdir((p + "/elsewhere").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((p + "/elsewhere/theirs").c_str(), 0755), 0);
    ASSERT_EQ(::chown((p + "/elsewhere/theirs").c_str(), 65534, 0), 0);
    ASSERT_EQ(::symlink((p + "/elsewhere").c_str(), (p + "/tree/sub/deeper/away").c_str()), 0);
    EXPECT_EQ(FirstInFolderOthersCanChange(p + "/tree"), p + "/tree/sub/deeper/away/theirs");
    ASSERT_EQ(::unlink((p + "/tree/sub/deeper/away").c_str()), 0);
    ASSERT_TRUE(file(p + "/tree/sub/deeper/nobodys", 65534, 0, 0644));
    EXPECT_EQ(FirstInFolderOthersCanChange(p + "/tree"), p + "/tree/sub/deeper/nobodys");
    EXPECT_EQ(FirstInFolderOthersCanChange(p + "/tree", 1), p + "/tree");
}

// An administrator shares a file or folder of root's with setfacl: its group bits then show the
// ACL's mask and its group stays root's, yet the user or group named there may write it. A
// folder's default ACL gives them what root makes there later. Entries naming root, and write
// the mask takes away, leave it root's.
TEST(FileHelpers, AnAclThatLetsOthersWriteCountsAsTheirs)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to root";
    TempFolder folder;
    const std::string p = folder.Path();
    ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
    struct Case
    {
        const char* What;
        bool Folder;
        mode_t Mode;
        const char* Acl; // setfacl -m
        bool Changeable;
    };
    const Case cases[] = {
        {"a file shared with a user", false, 0644, "u:nobody:rw", true},
        {"a file shared with a group", false, 0640, "g:nogroup:rw", true},
        {"a file read by a group", false, 0640, "g:nogroup:r", false},
        {"a file shared with root by name", false, 0640, "u:root:rw,g:root:rw", false},
        {"write the mask takes away", false, 0640, "u:nobody:rw,m::r", false},
        {"a file whose owning group writes", false, 0660, "u:root:rw", false},
        {"a folder shared with a group", true, 0770, "g:nogroup:rwx", true},
        {"a folder shared with a user", true, 0770, "u:nobody:rwx", true},
        {"a folder whose files will be a group's", true, 0755, "d:g:nogroup:rw", true},
        {"a folder whose files will be others'", true, 0755, "d:o::rw", true},
        {"a folder whose files will be root's", true, 0755, "d:u:root:rwx,d:g::rwx", false},
        {"a folder whose mask takes all away", true, 0770, "u:nobody:rwx,g:nogroup:rwx,m::---", false},
        {"a default entry its mask takes write from", true, 0755, "d:u:nobody:rwx,d:m::rx", false},
        {"a folder others write", true, 0755, "o::rwx", true},
        {"a file named for uid 0 and gid 0", false, 0660, "u:0:rw,g:0:rw", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.What);
        const std::string path = p + "/case" + std::to_string(&c - cases);
        if (c.Folder)
        {
            ASSERT_EQ(::mkdir(path.c_str(), c.Mode), 0);
            ASSERT_EQ(::chmod(path.c_str(), c.Mode), 0);
            test::WriteFile(path + "/plain", "x");
            ASSERT_EQ(::chmod((path + "/plain").c_str(), 0644), 0);
        }
        else
        {
            test::WriteFile(path, "x");
            ASSERT_EQ(::chmod(path.c_str(), c.Mode), 0);
        }
        ASSERT_EQ(test::RunCommand("setfacl -m '" + std::string(c.Acl) + "' '" + path + "'"), 0);
        EXPECT_EQ(OthersThanRootCanChange(path), c.Changeable);
        EXPECT_EQ(FirstInFolderOthersCanChange(p), c.Changeable ? path : "");
        for (const int flags : {O_RDONLY, O_PATH})
        {
            const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            struct stat st{};
            ASSERT_EQ(::fstat(fd, &st), 0);
            EXPECT_EQ(OnlyRootChangesItself(fd, st), !c.Changeable) << flags;
            ::close(fd);
        }
        if (c.Folder)
        {
            // Who may change a folder's entries may swap what they name; a default ACL reaches
            // only what is made later.
            const bool entries = std::string(c.Acl).rfind("d:", 0) != 0 && c.Changeable;
            EXPECT_EQ(OthersThanRootCanChange(path + "/plain"), entries);
            EXPECT_EQ(OthersThanRootCanChange(path + "/later"), c.Changeable);
        }
        ASSERT_EQ(test::RunCommand("rm -rf '" + path + "'"), 0);
    }
}

namespace
{
void IgnoreSignal(int) {}
} // namespace

// A pipe whose reader is slow, and signals that interrupt the blocked writer (no SA_RESTART):
// every byte arrives once, in order; a closed reader is an error, not a hang.
TEST(WriteFully, SignalsAndShortWritesLoseNothing)
{
    struct sigaction action{};
    struct sigaction old{};
    action.sa_handler = IgnoreSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string data(4 * 1024 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 131 + i / 4099);
    bool ok = false;
    int error = 0;
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        ok = WriteFully(fds[1], data);
        error = errno;
        ::close(fds[1]); // the reader meets the end
        writing = false;
    });
    std::string got;
    char buffer[4096];
    for (;;) {
        if (writing)
            ::pthread_kill(writer.native_handle(), SIGUSR1);
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got.append(buffer, static_cast<size_t>(n));
    }
    writer.join();
    ::close(fds[0]);
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_TRUE(ok) << error;
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";

    // The reader gone: the write fails with EPIPE (SIGPIPE ignored here) instead of waiting.
    ASSERT_EQ(::pipe(fds), 0);
    struct sigaction pipeOld{};
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &pipeOld), 0);
    ::close(fds[0]);
    errno = 0;
    EXPECT_FALSE(WriteFully(fds[1], std::string_view("more")));
    EXPECT_EQ(errno, EPIPE);
    ::close(fds[1]);
    ::sigaction(SIGPIPE, &pipeOld, nullptr);
}

TEST(FileHelpers, FolderAbove)
{
    const std::pair<std::string, std::string> cases[] = {
        {"/a/b/c", "/a/b"}, {"/a/b/", "/a"}, {"/a", "/"}, {"/", "/"}, {"name", "/"}, {"", "/"}, {"/a//b", "/a/"},
    };
    for (const auto& [path, above] : cases)
        EXPECT_EQ(FolderAbove(path), above) << path;
    EXPECT_EQ(FolderAbove(std::u16string_view(u"/Pr\u00f6gramme/Ferrowell")), u"/Pr\u00f6gramme");
}

// A path a root start serves on, as its settings name it: a file with every folder above it, one
// not made yet by whoever may make it, a whole tree, a device by the folders that hold it.
TEST(FileHelpers, ServedPathsAreJudgedWithWhatLiesAboveThem)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to other owners";
    const group* others = ::getgrnam("nogroup");
    ASSERT_NE(others, nullptr);
    TempFolder folder; // root's, 0700, in sticky /tmp
    const std::string p = folder.Path();
    for (const char* name : {"/root", "/root/tree", "/root/tree/sub", "/root/mixed", "/root/mixed/theirs", "/group",
                             "/group/deep", "/sticky"})
        ASSERT_EQ(::mkdir((p + name).c_str(), 0755), 0);
    ASSERT_EQ(::chown((p + "/root/mixed/theirs").c_str(), 65534, 0), 0);
    ASSERT_EQ(::chown((p + "/group").c_str(), 0, others->gr_gid), 0);
    ASSERT_EQ(::chmod((p + "/group").c_str(), 02770), 0);
    ASSERT_EQ(::chmod((p + "/sticky").c_str(), 01777), 0);
    for (const char* name : {"/root/run", "/root/tree/sub/key.pem", "/group/deep/run", "/root/not-a-device"})
        test::WriteFile(p + name, "x");
    ASSERT_EQ(::symlink("/dev/null", (p + "/root/null").c_str()), 0);
    ASSERT_EQ(::symlink((p + "/group/deep/run").c_str(), (p + "/root/to-group").c_str()), 0);
    // Root's link to the group's link to a device: the group may point it elsewhere at any time.
    ASSERT_EQ(::symlink("/dev/null", (p + "/group/deep/null").c_str()), 0);
    ASSERT_EQ(::symlink((p + "/group/deep/null").c_str(), (p + "/root/via-group").c_str()), 0);
    ASSERT_EQ(::symlink("../group/deep/null", (p + "/root/via-group-relative").c_str()), 0);
    ASSERT_EQ(::symlink("null", (p + "/root/via-root").c_str()), 0);

    using Kind = ServedPath::Kind;
    struct Case
    {
        const char* What;
        std::string Path;
        Kind As;
        std::string Found; // empty: only root can change it
    };
    const Case cases[] = {
        {"a root file", p + "/root/run", Kind::File, ""},
        {"a file in a folder the group writes", p + "/group/deep/run", Kind::File, p + "/group/deep/run"},
        {"a root link to it", p + "/root/to-group", Kind::File, p + "/root/to-group"},
        {"not made yet in a root folder", p + "/root/later/out.pdf", Kind::File, ""},
        {"not made yet, below the group's folder", p + "/group/later/out.pdf", Kind::File,
         p + "/group/later/out.pdf"},
        {"not made yet in a sticky folder", p + "/sticky/out.pdf", Kind::File, p + "/sticky/out.pdf"},
        {"a root tree", p + "/root/tree", Kind::Tree, ""},
        {"a tree holding another's folder", p + "/root/mixed", Kind::Tree, p + "/root/mixed/theirs"},
        {"a tree not made yet", p + "/root/later", Kind::Tree, ""},
        {"a device", "/dev/null", Kind::Device, ""},
        {"a root link to a device", p + "/root/null", Kind::Device, ""},
        {"a plain file as a device", p + "/root/not-a-device", Kind::Device, p + "/root/not-a-device"},
        {"a root link to the group's link to a device", p + "/root/via-group", Kind::Device,
         p + "/root/via-group"},
        {"the same, relative", p + "/root/via-group-relative", Kind::Device, p + "/root/via-group-relative"},
        {"root's links all the way to a device", p + "/root/via-root", Kind::Device, ""},
        {"a device not there yet", "/dev/tessaline-none", Kind::Device, ""},
        {"a relative path", "relative/run", Kind::File, "relative/run"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FirstServedPathOthersCanChange({{c.Path, c.As}}), c.Found) << c.What;
    // The first that others can change, in the order given.
    EXPECT_EQ(FirstServedPathOthersCanChange({{p + "/root/run", Kind::File},
                                              {p + "/sticky/out.pdf", Kind::File},
                                              {p + "/group/deep/run", Kind::File}}),
              p + "/sticky/out.pdf");
    EXPECT_EQ(FirstServedPathOthersCanChange({}), "");
}

// Settings may name one tree many times, under other spellings, or trees inside each other:
// each folder is walked once, and all the trees together are looked at up to one allowance, so
// the check ends however many connections name them.
TEST(FileHelpers, ServedTreesShareOneWalk)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for folders only root changes";
    TempFolder folder;
    const std::string p = folder.Path();
    for (const char* name : {"/one", "/one/sub", "/two"})
        ASSERT_EQ(::mkdir((p + name).c_str(), 0755), 0);
    for (int i = 0; i < 40; ++i)
    {
        test::WriteFile(p + "/one/sub/f" + std::to_string(i), "x");
        test::WriteFile(p + "/two/f" + std::to_string(i), "x");
    }
    ASSERT_EQ(::symlink((p + "/one").c_str(), (p + "/alias").c_str()), 0);
    using Kind = ServedPath::Kind;
    std::vector<ServedPath> many;
    for (int i = 0; i < 500; ++i)
        many.push_back({i % 3 == 0 ? p + "/one" : i % 3 == 1 ? p + "/one/sub" : p + "/alias/sub", Kind::Tree});
    // 41 entries of one tree, named 500 times, fit an allowance of 60.
    EXPECT_EQ(FirstServedPathOthersCanChange(many, 60), "");
    // Two trees of 41 and 40 entries do not: the second is judged as changeable.
    many.push_back({p + "/two", Kind::Tree});
    EXPECT_EQ(FirstServedPathOthersCanChange(many, 60), p + "/two");
    EXPECT_EQ(FirstServedPathOthersCanChange(many, 100), "");
}

// Root's own program replaces a file of a root-only folder over and over, now with a file (of
// root's group, group-writable too, as root makes it under a umask of 002), or a FIFO, now with
// a link to a file of root's (each swap one rename), or makes a folder there, writes in it and
// removes it again (a session's work folder), while the folder is judged: what the name holds at
// any moment is root's, so the judgement never names it. Made twice of a kind in a row, each new
// entry gets the inode number of the one of the other kind freed just before: a link that
// carries the number of the file the judgement saw is a new entry, not that file.
enum class Made
{
    File,
    Fifo,
    Folder,
};

struct RootSwap
{
    const char* Name;
    mode_t Mode;
    Made What;
    int Each; // swaps of a kind in a row
};

// One CTest test per row: each is 40,000 judgements beside a swapping thread.
class RootsOwnSwaps : public ::testing::TestWithParam<RootSwap>
{
};

TEST_P(RootsOwnSwaps, AreNeverJudgedChangeable)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for folders only root changes";
    const RootSwap& c = GetParam();
    TempFolder folder;
    const std::string p = folder.Path();
    ASSERT_EQ(::mkdir((p + "/tree").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((p + "/staging").c_str(), 0755), 0);
    test::WriteFile(p + "/roots.txt", "root's");
    const std::string target = p + "/tree/DATA.TXT";
    if (c.What != Made::Folder)
        test::WriteFile(target, "x");
    test::StoppingThread swapper([&](const std::atomic<bool>& stop) {
        const std::string staged = p + "/staging/file";
        while (!stop.load()) {
            if (c.What == Made::Folder) {
                ::mkdir(target.c_str(), c.Mode);
                ::chmod(target.c_str(), c.Mode);
                test::WriteFile(target + "/work", "x");
                ::chmod((target + "/work").c_str(), 0660);
                ::unlink((target + "/work").c_str());
                ::rmdir(target.c_str());
                continue;
            }
            for (int i = 0; i < c.Each; ++i) {
                if (c.What == Made::Fifo)
                    ::mkfifo(staged.c_str(), c.Mode);
                else
                    test::WriteFile(staged, "x");
                ::chmod(staged.c_str(), c.Mode);
                ::rename(staged.c_str(), target.c_str());
            }
            for (int i = 0; i < c.Each; ++i)
                if (::symlink((p + "/roots.txt").c_str(), (p + "/staging/link").c_str()) == 0)
                    ::rename((p + "/staging/link").c_str(), target.c_str());
        }
    });
    std::map<std::string, int> named;
    for (int round = 0; round < 20000; ++round) {
        ++named["tree:" + FirstServedPathOthersCanChange({{p + "/tree", ServedPath::Kind::Tree}})];
        ++named["file:" + FirstServedPathOthersCanChange({{target, ServedPath::Kind::File}})];
    }
    swapper.Stop();
    EXPECT_EQ(named, (std::map<std::string, int>{{"file:", 20000}, {"tree:", 20000}}));
}

INSTANTIATE_TEST_SUITE_P(FileHelpers, RootsOwnSwaps,
                         ::testing::Values(RootSwap{"File0644", 0644, Made::File, 1},
                                           RootSwap{"File0664", 0664, Made::File, 1},
                                           RootSwap{"Fifo0660", 0660, Made::Fifo, 1},
                                           RootSwap{"Fifo0660TwoOfAKindInARow", 0660, Made::Fifo, 2},
                                           RootSwap{"Folder0770", 0770, Made::Folder, 1}),
                         [](const ::testing::TestParamInfo<RootSwap>& info) { return std::string(info.param.Name); });

// A link to its own folder, in a tree root alone changes, names that folder: it is judged as the
// folder, root's, as long as the folder is root's alone.
TEST(FileHelpers, ALinkToItsOwnFolderIsJudgedAsThatFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for folders only root changes";
    TempFolder folder;
    const std::string p = folder.Path();
    ASSERT_EQ(::mkdir((p + "/tree").c_str(), 0755), 0);
    test::WriteFile(p + "/tree/DATA.TXT", "x");
    ASSERT_EQ(::symlink(".", (p + "/tree/self").c_str()), 0);
    ASSERT_EQ(::symlink("./", (p + "/tree/here").c_str()), 0);
    EXPECT_FALSE(OthersThanRootCanChange(p + "/tree/self"));
    EXPECT_EQ(FollowFinalLinks(p + "/tree/self"), p + "/tree/.");
    EXPECT_EQ(FirstServedPathOthersCanChange({{p + "/tree", ServedPath::Kind::Tree}}), "");
    EXPECT_EQ(FirstServedPathOthersCanChange({{p + "/tree/here", ServedPath::Kind::Tree}}), "");
    // The folder opened to others: the link names what they change.
    ASSERT_EQ(::chmod((p + "/tree").c_str(), 0757), 0);
    EXPECT_TRUE(OthersThanRootCanChange(p + "/tree/self"));
    EXPECT_EQ(FirstServedPathOthersCanChange({{p + "/tree", ServedPath::Kind::Tree}}), p + "/tree");
}

// Root's own program empties a folder of a root-only tree by removing it and making it again
// while the tree, and a file to be made in the folder, are judged: a folder gone between its
// judgement and its listing held nothing anyone could change, a path through it gone meanwhile
// is looked at again, and its name, made again, is root's.
TEST(FileHelpers, ARootFolderRemadeWhileJudgedIsNeverNamed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for folders only root changes";
    TempFolder folder;
    const std::string p = folder.Path();
    ASSERT_EQ(::mkdir((p + "/tree").c_str(), 0755), 0);
    for (int i = 0; i < 20; ++i)
        test::WriteFile(p + "/tree/f" + std::to_string(i), "x");
    const std::string sub = p + "/tree/work";
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    std::atomic<bool> stop{false};
    std::thread remaker([&] {
        while (!stop.load()) {
            ::rmdir(sub.c_str());
            ::mkdir(sub.c_str(), 0755);
        }
    });
    std::map<std::string, int> named;
    for (int round = 0; round < 20000; ++round) {
        ++named["tree:" + FirstServedPathOthersCanChange({{p + "/tree", ServedPath::Kind::Tree}})];
        ++named["file:" + FirstServedPathOthersCanChange({{sub + "/DATA.TXT", ServedPath::Kind::File}})];
    }
    stop = true;
    remaker.join();
    EXPECT_EQ(named, (std::map<std::string, int>{{"file:", 20000}, {"tree:", 20000}}));
}
