// The engine's work files and folders beside a terminal's files, against the engine binary:
// listings never show them while transfers run, what a kill -9 left goes at the next start, and
// every file a terminal was told is stored is still there afterwards.
#include "EngineProcessSupport.h"

#include "SyncTerminal.h"
#include "tests/support/HangCeiling.h"

#include "common/FileHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <atomic>
#include <map>
#include <poll.h>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <utility>

using namespace tess;
using namespace tess::test;

namespace
{

constexpr char kPassword[] = "work-secret";

class WorkFiles : public EngineProcessFixture
{
protected:
    // "39" of a "38" on a new session of terminal 1; "" when it does not come.
    std::string List(int port, const std::string& request)
    {
        const int fd = IdentifyTerminal(port, 1, kPassword);
        if (fd < 0)
            return "<not identified>";
        ClientFrame frame;
        const bool ok = WriteAll(fd, Frame("38", request)) && ReadAnswer(fd, frame);
        ::close(fd);
        return ok ? frame.Code + frame.Payload : std::string();
    }
    // True when a regular file lies somewhere below `folder`.
    static bool HoldsAFile(const std::string& folder) { return !FilesBelow(folder).empty(); }
    // Code and payload of one request's answer on a new session of `terminal`.
    std::string Ask(int port, int terminal, const std::string& code, const std::string& payload)
    {
        const int fd = IdentifyTerminal(port, terminal, kPassword);
        if (fd < 0)
            return "<not identified>";
        const bool sent = WriteAll(fd, Frame(code, payload));
        const std::string answer = sent ? SyncAnswer(fd) : "<send failed>";
        ::close(fd);
        return answer;
    }
    // A "35" on a new session of terminal 1: the answer.
    std::string Store(int port, char mode, const std::string& path, const std::string& package, int compression = 2)
    {
        const int fd = IdentifyTerminal(port, 1, kPassword, kHangCeilingMs, compression);
        if (fd < 0)
            return "<not identified>";
        std::string answer = "<send failed>";
        if (WriteAll(fd, Frame("35", SyncHeader(mode, package.size(), path))) && SendPackage(fd, package))
            answer = SyncAnswer(fd);
        WriteAll(fd, Frame("98", ""));
        SyncAnswer(fd);
        ::close(fd);
        return answer;
    }
    // Every line the engine logged so far.
    std::string EngineLog()
    {
        std::string all;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(bin() + "/Log", error))
            if (entry.path().extension() == ".txt")
                all += ReadFile(entry.path().string());
        return all;
    }
    // The last lines the engine logged, for a failure's message.
    std::string EngineLogTail()
    {
        const std::string all = EngineLog();
        return all.size() <= 2000 ? all : all.substr(all.size() - 2000);
    }
    // Every folder below the test's root, as paths.
    std::set<std::string> FoldersBelowRoot()
    {
        std::set<std::string> folders;
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(root.Path(), error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            std::error_code gone;
            if (it->is_directory(gone) && !it->is_symlink(gone))
                folders.insert(it->path().string());
        }
        return folders;
    }
    // A terminal 1 identified with the fixed-position identification of protocol 1 (one byte
    // per character, ZIP packages), or -1.
    static int IdentifyProtocol1(int port)
    {
        const std::string ident = "NV411   device-fixed  5.0\x08" + ToUtf8(MakeCommunicationProof(Widen(kPassword), u"PQRSTU"));
        int fd = ConnectTo(port);
        ClientFrame f;
        if (fd < 0 || !WriteAll(fd, Frame("01", ident)) || !ReadClientFrame(fd, f, kHangCeilingMs) || f.Code != "02" ||
            f.Payload.substr(0, 2) != "OK") {
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
        return fd;
    }
    // The entries of a "39" below C:\nv\TR0001, as paths below the terminal folder.
    static std::vector<std::string> Listed(const std::string& answer)
    {
        std::vector<std::string> paths;
        if (answer.substr(0, 2) != "39")
            return {answer};
        const std::string lead = "C:\\nv\\TR0001\\";
        size_t start = 2;
        while (start < answer.size()) {
            size_t end = answer.find('*', start);
            if (end == std::string::npos)
                end = answer.size();
            std::string entry = answer.substr(start, end - start);
            if (entry.rfind(lead, 0) == 0)
                entry.erase(0, lead.size());
            std::replace(entry.begin(), entry.end(), '\\', '/');
            paths.push_back(entry);
            start = end + 1;
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    }
    bool Restart(pid_t& engine, int port)
    {
        if (::kill(engine, SIGTERM) != 0 || WaitExit(engine, kHangCeiling) != 0)
            return false;
        engine = Start();
        return WaitReady() && WaitUntil([&] { return Accepts(port); }, kHangCeilingMs);
    }
};

TEST_F(WorkFiles, ListingsShowOnlyTheTerminalsFilesDuringTransfersAndAfterAKill)
{
    const int port = WriteProgramFolder(kPassword, "Timeout=120\r\nTries=1\r\nPermissions=0\r\n", false);
    ASSERT_GT(port, 0);
    const std::string terminal = bin() + "/c/nv/TR0001";
    const std::string toPC = terminal + "/ToPC";
    const std::string toPDA = terminal + "/ToPDA";
    std::filesystem::create_directories(toPC);
    std::filesystem::create_directories(toPDA);
    const std::string order = SampleBytes(300000, 7);
    WriteFile(toPDA + "/ORDER.TXT", order);
    WriteFile(toPDA + "/DOWN.TXT", "down");
    const std::vector<std::string> packages =
        PackAll({{"lzma", "synced"}, {"lzma", SampleBytes(200000, 8)}, {"lzma", "stored"}}, work());
    ASSERT_EQ(packages.size(), 3u);

    pid_t engine = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));

    // Files the terminal is told are stored, one of them after a refused work name.
    int fd = IdentifyTerminal(port, 1, kPassword);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, Frame("35", SyncHeader('R', packages[2].size(), "TempRNOTE.TXT.LZM"))));
    ASSERT_TRUE(SendPackage(fd, packages[2]));
    EXPECT_EQ(SyncAnswer(fd), "06OK");
    ASSERT_TRUE(WriteAll(fd, Frame("98", "")));
    EXPECT_EQ(SyncAnswer(fd).substr(0, 2), "98");
    ::close(fd);

    // Transfers left half-way: a synchronisation's upload (ToPC/Temp) after a refused and a
    // stored file, a "35" (ToPC/TempR_...), and a "36" waiting for its confirmation
    // (ToPDA/TempR_...).
    const int sync = IdentifyTerminal(port, 1, kPassword);
    ASSERT_GE(sync, 0);
    ASSERT_TRUE(WriteAll(sync, Frame("03", SyncHeader('R', packages[0].size(), ".tess-sent-ABCDEF.LZM"))));
    ASSERT_TRUE(SendPackage(sync, packages[0]));
    EXPECT_EQ(SyncAnswer(sync), "06NOTOK");
    ASSERT_TRUE(WriteAll(sync, Frame("03", SyncHeader('R', packages[0].size(), "SYNCED.TXT.LZM"))));
    ASSERT_TRUE(SendPackage(sync, packages[0]));
    EXPECT_EQ(SyncAnswer(sync), "06OK");
    ASSERT_TRUE(WriteAll(sync, Frame("03", SyncHeader('R', packages[1].size(), "BIG.DAT.LZM")) +
                                   Frame("04", packages[1].substr(0, 5000))));
    const int put = IdentifyTerminal(port, 1, kPassword);
    ASSERT_GE(put, 0);
    ASSERT_TRUE(WriteAll(put, Frame("35", SyncHeader('R', packages[1].size(), "HALF.DAT.LZM")) +
                                  Frame("04", packages[1].substr(0, 5000))));
    const int get = IdentifyTerminal(port, 1, kPassword);
    ASSERT_GE(get, 0);
    ASSERT_TRUE(WriteAll(get, Frame("36", "RORDER.TXT")));
    ReceivedPackage held;
    ASSERT_TRUE(ReadPackage(get, held)) << held.Other;
    ASSERT_TRUE(WaitUntil([&] { return HoldsAFile(toPC + "/Temp"); }, kHangCeilingMs));
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::vector<std::string> files = FilesBelow(toPC);
            return std::any_of(files.begin(), files.end(),
                               [](const std::string& f) { return f.rfind("TempR_", 0) == 0 && f.find('/') != f.npos; });
        },
        kHangCeilingMs));
    ASSERT_EQ(FilesBelow(toPDA).size(), 3u); // DOWN.TXT, ORDER.TXT and the package in progress

    const std::string own = "39C:\\nv\\TR0001\\ToPC\\SYNCED.TXT*C:\\nv\\TR0001\\ToPC\\TempRNOTE.TXT*"
                            "C:\\nv\\TR0001\\ToPDA\\DOWN.TXT*C:\\nv\\TR0001\\ToPDA\\ORDER.TXT";
    EXPECT_EQ(List(port, "S\\TR0001\\*"), own);
    EXPECT_EQ(List(port, "S*"), "39DOWN.TXT*ORDER.TXT");

    // A kill in the middle of all three; what a killed run leaves in ToPDA/Temp as well.
    ASSERT_EQ(::kill(engine, SIGKILL), 0);
    EXPECT_EQ(WaitExit(engine, kHangCeiling), 128 + SIGKILL);
    for (const int connection : {sync, put, get})
        ::close(connection);
    std::filesystem::create_directories(toPDA + "/Temp/part");
    WriteFile(toPDA + "/Temp/APPEND.TXT", "unpacked");
    WriteFile(toPDA + "/Temp/.P1_101.DAT.LZM.x2kjwyhr.tmp", "partial");
    WriteFile(toPDA + "/Temp/part/deeper.bin", "partial");
    ASSERT_TRUE(HoldsAFile(toPC + "/Temp"));

    engine = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));
    EXPECT_EQ(List(port, "S\\TR0001\\*"), own);
    EXPECT_EQ(List(port, "S*"), "39DOWN.TXT*ORDER.TXT");
    // Only the terminal's files are left on disk, each as it was stored.
    EXPECT_EQ(FilesBelow(terminal), (std::vector<std::string>{"ToPC/SYNCED.TXT", "ToPC/TempRNOTE.TXT",
                                                              "ToPDA/DOWN.TXT", "ToPDA/ORDER.TXT"}));
    EXPECT_EQ(ReadFile(toPC + "/SYNCED.TXT"), "synced");
    EXPECT_EQ(ReadFile(toPC + "/TempRNOTE.TXT"), "stored");
    EXPECT_EQ(ReadFile(toPDA + "/ORDER.TXT"), order);
    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
}

// A ZIP package whose first entry is a folder (attribute 0x10) has nothing to store: it is
// refused and makes no folder anywhere, whatever its name: not in the program folder, not
// beside the target, not through "..", a root or a drive. One named like the status database's
// journal would keep the engine from starting again.
TEST_F(WorkFiles, PackageFolderEntriesMakeNothingAnywhere)
{
    const int port = WriteProgramFolder(kPassword, "Timeout=120\r\nTries=1\r\nPermissions=0\r\n", false);
    ASSERT_GT(port, 0);
    std::string deep;
    for (int level = 0; level < 200; ++level)
        deep += "d/";
    const std::vector<std::string> entries = {
        "EVILDIR/a/b/", "TessalineStatus.sdf-journal/", "Log/inner/", deep, "../ESCAPE/", "sub/../../UP/",
        root.Path() + "/ABS/", "C:\\DRIVE\\", "F.TXT/"};
    std::string script = "import sys, zipfile\n"
                         "for i, name in enumerate(sys.argv[2:]):\n"
                         "    with zipfile.ZipFile(sys.argv[1] + '/folder%d.zip' % i, 'w') as z:\n"
                         "        info = zipfile.ZipInfo(name)\n"
                         "        info.external_attr = 0x10\n"
                         "        z.writestr(info, b'')\n";
    WriteFile(work() + "/folders.py", script);
    std::string command = "python3 '" + work() + "/folders.py' '" + work() + "'";
    for (const std::string& entry : entries)
        command += " '" + entry + "'";
    ASSERT_EQ(RunCommand(command), 0);

    pid_t engine = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));
    // The terminal's folders and the synchronisation's work folder exist before.
    ASSERT_EQ(List(port, "S*"), "39");
    std::filesystem::create_directories(bin() + "/c/nv/TR0001/ToPC/Temp");
    const std::set<std::string> before = FoldersBelowRoot();

    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(entries[i]);
        const std::string package = ReadFile(work() + "/folder" + std::to_string(i) + ".zip");
        ASSERT_FALSE(package.empty());
        EXPECT_EQ(Store(port, 'R', "F.TXT.ZIP", package, 1), "06NOTOK");
        EXPECT_EQ(Store(port, 'R', "\\TR0001\\ToPDA\\F.TXT.ZIP", package, 1), "06NOTOK");
    }
    // The synchronisation's upload, one refused package after the other.
    const int sync = IdentifyTerminal(port, 1, kPassword, kHangCeilingMs, 1);
    ASSERT_GE(sync, 0);
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(entries[i]);
        const std::string package = ReadFile(work() + "/folder" + std::to_string(i) + ".zip");
        ASSERT_TRUE(WriteAll(sync, Frame("03", SyncHeader('R', package.size(), "F.TXT.ZIP"))));
        ASSERT_TRUE(SendPackage(sync, package));
        EXPECT_EQ(SyncAnswer(sync), "06NOTOK");
    }
    ::close(sync);

    // Nothing was made: the request's own work folders go once each request has ended.
    std::set<std::string> after;
    EXPECT_TRUE(WaitUntil([&] { return (after = FoldersBelowRoot()) == before; }, kHangCeilingMs));
    for (const std::string& folder : after)
        EXPECT_EQ(before.count(folder), 1u) << folder;
    EXPECT_TRUE(FilesBelow(bin() + "/c/nv/TR0001/ToPC").empty());

    ASSERT_TRUE(Restart(engine, port)) << ReadFile(root.Path() + "/stderr.txt");
    EXPECT_EQ(List(port, "S*"), "39");
    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
}

// "38" S over a folder tree thousands of levels deep in the terminal's ToPDA: answered with
// what a request could name, and the engine serves on.
TEST_F(WorkFiles, DeepFolderTreeIsListedAndTheEngineServesOn)
{
    const int port = WriteProgramFolder(kPassword, "Timeout=120\r\nTries=1\r\nPermissions=0\r\n", false);
    ASSERT_GT(port, 0);
    const std::string toPDA = bin() + "/c/nv/TR0001/ToPDA";
    std::filesystem::create_directories(toPDA);
    WriteFile(toPDA + "/DOWN.TXT", "down");
    int fd = ::open(toPDA.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string shown;
    for (int level = 0; level < 5000; ++level) {
        ASSERT_EQ(::mkdirat(fd, "x", 0755), 0) << level;
        const int next = ::openat(fd, "x", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
        ASSERT_GE(fd, 0) << level;
        if (level < 10)
            shown += "x\\";
        if (level == 9 || level == 4999) {
            const int file = ::openat(fd, "F.TXT", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(file, 0);
            ::close(file);
        }
    }
    ::close(fd);

    pid_t engine = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));
    EXPECT_EQ(List(port, "S*"), "39DOWN.TXT*" + shown + "F.TXT");
    EXPECT_EQ(List(port, "S\\TR0001\\*.TXT"),
              "39C:\\nv\\TR0001\\ToPDA\\DOWN.TXT*C:\\nv\\TR0001\\ToPDA\\" + shown + "F.TXT");
    EXPECT_EQ(List(port, "NDOWN*"), "39DOWN.TXT");
    EXPECT_EQ(::kill(engine, 0), 0);
    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
    EXPECT_TRUE(DeleteFolderTree(Widen(toPDA + "/x")));
}

// "C" numbers a taken name; a number never makes one the engine keeps for itself: its work
// names (".tess-sent-" or ".tess-" and six letters or digits, which "_" never is) and, in ToPC
// and ToPDA, "TempR_...", which the upload refuses (so a taken "TempR.TXT" is refused rather
// than numbered). Every file confirmed stays listed and readable after a restart.
TEST_F(WorkFiles, NumberedNamesNeverBecomeWorkNames)
{
    const int port = WriteProgramFolder(kPassword, "Timeout=120\r\nTries=1\r\nPermissions=0\r\n", false);
    ASSERT_GT(port, 0);
    const std::string terminal = bin() + "/c/nv/TR0001";
    std::filesystem::create_directories(terminal + "/ToPC");
    std::filesystem::create_directories(terminal + "/ToPDA");
    const std::vector<std::string> packages = PackAll({{"lzma", "first"}, {"lzma", "second"}}, work());
    pid_t engine = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));
    for (const std::string path : {".tess-sent-AB.C.LZM", ".tess-AB.C.LZM", "\\TR0001\\ToPDA\\.tess-sent-AB.C.LZM",
                                   "\\TR0001\\ToPDA\\.tess-AB.C.LZM"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Store(port, 'C', path, packages[0]), "06OK");
        EXPECT_EQ(Store(port, 'C', path, packages[1]), "06OK");
    }
    for (const std::string path : {"TempR.TXT.LZM", "\\TR0001\\ToPDA\\tempr.TXT.LZM"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Store(port, 'C', path, packages[0]), "06OK");
        EXPECT_EQ(Store(port, 'C', path, packages[1]), "06NOTOK");
    }
    EXPECT_EQ(List(port, "S\\TR0001\\Temp*"), "39C:\\nv\\TR0001\\ToPC\\TempR.TXT*C:\\nv\\TR0001\\ToPDA\\tempr.TXT");
    EXPECT_EQ(ReadFile(terminal + "/ToPC/TempR.TXT"), "first");
    const std::string listed = "39C:\\nv\\TR0001\\ToPC\\.tess-AB.C*C:\\nv\\TR0001\\ToPC\\.tess-AB_1.C*"
                               "C:\\nv\\TR0001\\ToPC\\.tess-sent-AB.C*C:\\nv\\TR0001\\ToPC\\.tess-sent-AB_1.C*"
                               "C:\\nv\\TR0001\\ToPDA\\.tess-AB.C*C:\\nv\\TR0001\\ToPDA\\.tess-AB_1.C*"
                               "C:\\nv\\TR0001\\ToPDA\\.tess-sent-AB.C*C:\\nv\\TR0001\\ToPDA\\.tess-sent-AB_1.C";
    EXPECT_EQ(List(port, "S\\TR0001\\.tess*"), listed);
    ASSERT_TRUE(Restart(engine, port)) << ReadFile(root.Path() + "/stderr.txt");
    EXPECT_EQ(List(port, "S\\TR0001\\.tess*"), listed);
    for (const char* name : {".tess-AB_1.C", ".tess-sent-AB_1.C"}) {
        SCOPED_TRACE(name);
        const int get = IdentifyTerminal(port, 1, kPassword);
        ASSERT_GE(get, 0);
        ASSERT_TRUE(WriteAll(get, Frame("36", std::string("R") + name)));
        ReceivedPackage package;
        ASSERT_TRUE(ReadPackage(get, package)) << package.Other;
        EXPECT_EQ(UnpackLzma(package.Bytes, work()), "second");
        ::close(get);
    }
    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
}

// Names that only resemble the engine's work names (".tess-sent-" or ".tess-" and six
// characters that are no ASCII letters or digits) are the terminal's wherever they are
// stored: by "35" in ToPC, ToPDA, the terminal folder and both backup folders, by "C"
// numbering, by a synchronisation and by a protocol-1 session; each is listed and kept on disk
// before and after a restart. A protocol-1 listing leaves out a name its bytes cannot carry,
// and what it lists "36" fetches.
TEST_F(WorkFiles, NonAsciiNamesStayTheTerminalsAcrossARestart)
{
    const int port = WriteProgramFolder(kPassword, "Timeout=120\r\nTries=1\r\nPermissions=0\r\n", false);
    ASSERT_GT(port, 0);
    const std::string terminal = bin() + "/c/nv/TR0001";
    for (const char* sub : {"/ToPC", "/ToPDA", "/ToPC_BO", "/ToPDA_BO"})
        std::filesystem::create_directories(terminal + sub);
    const std::vector<std::string> packages =
        PackAll({{"lzma", "first"}, {"lzma", "second"}, {"zip", "latin"}}, work());
    pid_t engine = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));

    // 17 bytes / 14 units, 17 bytes / 15 units, 12 bytes / 9 units, 12 bytes / 8 units.
    std::vector<std::string> expected;
    for (const std::string name : {".tess-sent-\u00e9\u00e9\u00e9", ".tess-sent-\U0001F600ab", ".tess-\u00e9\u00e9\u00e9",
                                   ".tess-\u20ac\u20ac"})
        for (const std::string folder : {"ToPC", "ToPDA", "", "ToPC_BO", "ToPDA_BO"}) {
            const std::string path = folder == "ToPC" ? name + ".LZM"
                                                       : "\\TR0001\\" + (folder.empty() ? "" : folder + "\\") + name + ".LZM";
            EXPECT_EQ(Store(port, 'R', path, packages[0]), "06OK") << path;
            expected.push_back(folder.empty() ? name : folder + "/" + name);
        }
    // "C" numbering: the numbered names are the terminal's too.
    for (const auto& [path, stored] :
         std::vector<std::pair<std::string, std::string>>{{".tess-sent-\u00e9.C.LZM", "ToPC/.tess-sent-\u00e9"},
                                                          {"\\TR0001\\ToPC_BO\\.tess-\u00e9.C.LZM", "ToPC_BO/.tess-\u00e9"}}) {
        EXPECT_EQ(Store(port, 'C', path, packages[0]), "06OK") << path;
        EXPECT_EQ(Store(port, 'C', path, packages[1]), "06OK") << path;
        expected.push_back(stored + ".C");
        expected.push_back(stored + "_1.C");
    }
    // A synchronisation's upload.
    const int sync = IdentifyTerminal(port, 1, kPassword);
    ASSERT_GE(sync, 0);
    for (const std::string name : {".tess-sent-\u00e4\u00f6\u00fc", ".tess-sent-\U0001F600cd", ".tess-\u00e4\u00f6\u00fc",
                                   ".tess-\u2030\u2030"}) {
        ASSERT_TRUE(WriteAll(sync, Frame("03", SyncHeader('R', packages[1].size(), name + ".LZM"))));
        ASSERT_TRUE(SendPackage(sync, packages[1]));
        EXPECT_EQ(SyncAnswer(sync), "06OK") << name;
        expected.push_back("ToPC/" + name);
    }
    ASSERT_TRUE(WriteAll(sync, Frame("07", "0")));
    EXPECT_EQ(SyncAnswer(sync), "071");
    ASSERT_TRUE(WriteAll(sync, Frame("98", "")));
    EXPECT_EQ(SyncAnswer(sync).substr(0, 2), "98");
    ::close(sync);
    // A protocol-1 session: one byte per character.
    int old = IdentifyProtocol1(port);
    ASSERT_GE(old, 0);
    ASSERT_TRUE(WriteAll(old, Frame("35", SyncHeader('R', packages[2].size(), "\\TR0001\\ToPDA\\.tess-sent-a\xE7\xE3o.ZIP"))));
    ASSERT_TRUE(SendPackage(old, packages[2]));
    EXPECT_EQ(SyncAnswer(old), "06OK");
    ::close(old);
    expected.push_back("ToPDA/.tess-sent-a\u00e7\u00e3o");
    std::sort(expected.begin(), expected.end());

    EXPECT_EQ(Listed(List(port, "S\\TR0001\\.tess*")), expected);
    EXPECT_EQ(FilesBelow(terminal), expected);
    ASSERT_TRUE(Restart(engine, port)) << ReadFile(root.Path() + "/stderr.txt");
    EXPECT_EQ(Listed(List(port, "S\\TR0001\\.tess*")), expected);
    EXPECT_EQ(FilesBelow(terminal), expected);
    EXPECT_EQ(ReadFile(terminal + "/ToPC/.tess-sent-\u00e9_1.C"), "second");

    // What protocol 1 cannot carry is not listed to it; what it lists, it fetches.
    WriteFile(terminal + "/ToPDA/\u20acURO.TXT", "euro");
    WriteFile(terminal + "/ToPDA/a\u00e7\u00e3o.TXT", "latin");
    old = IdentifyProtocol1(port);
    ASSERT_GE(old, 0);
    ClientFrame listed;
    ASSERT_TRUE(WriteAll(old, Frame("38", "N*.TXT")) && ReadAnswer(old, listed));
    EXPECT_EQ(listed.Code + listed.Payload, "39a\xE7\xE3o.TXT");
    ::close(old);
    old = IdentifyProtocol1(port);
    ASSERT_GE(old, 0);
    ASSERT_TRUE(WriteAll(old, Frame("36", "R" + listed.Payload)));
    ReceivedPackage fetched;
    ASSERT_TRUE(ReadPackage(old, fetched)) << fetched.Other;
    EXPECT_EQ(fetched.Header.substr(11), "a\xE7\xE3o.TXT.ZIP");
    ASSERT_TRUE(WriteAll(old, Frame("06", "OK")));
    ::close(old);
    // A protocol-2 session (UTF-8) lists both.
    EXPECT_EQ(List(port, "N*.TXT"), "39a\u00e7\u00e3o.TXT*\u20acURO.TXT");
    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
}

// A protocol-1 synchronisation sends from ToPDA only what its bytes can name: "\u20acX.TXT"
// and "\u00acX.TXT" would both reach the terminal as "\xACX.TXT", one over the other, and both
// leave ToPDA. The one it cannot name stays for a UTF-8 session, which sends it.
TEST_F(WorkFiles, Protocol1SynchronisationSendsOnlyNamesItCanCarry)
{
    const int port = WriteProgramFolder(kPassword, "Timeout=120\r\nTries=1\r\nPermissions=0\r\n", false);
    ASSERT_GT(port, 0);
    const std::string toPDA = bin() + "/c/nv/TR0001/ToPDA";
    std::filesystem::create_directories(toPDA);
    WriteFile(toPDA + "/\u20acX.TXT", "euro");
    WriteFile(toPDA + "/\u00acX.TXT", "not");
    WriteFile(toPDA + "/\U0001F600.TXT", "smile");
    pid_t engine = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));

    int fd = IdentifyProtocol1(port);
    ASSERT_GE(fd, 0);
    std::vector<std::string> names;
    EXPECT_EQ(ReceiveAllPackages(fd, [&](const ReceivedPackage& got) { names.push_back(got.Header.substr(11)); }),
              "071");
    ASSERT_TRUE(WriteAll(fd, Frame("98", "")));
    EXPECT_EQ(SyncAnswer(fd).substr(0, 2), "98");
    ::close(fd);
    EXPECT_EQ(names, std::vector<std::string>{"\xACX.TXT.ZIP"});
    EXPECT_EQ(FilesBelow(toPDA), (std::vector<std::string>{"\u20acX.TXT", "\U0001F600.TXT"}));

    fd = IdentifyTerminal(port, 1, kPassword);
    ASSERT_GE(fd, 0);
    names.clear();
    EXPECT_EQ(ReceiveAllPackages(fd, [&](const ReceivedPackage& got) { names.push_back(got.Header.substr(11)); }),
              "071");
    ASSERT_TRUE(WriteAll(fd, Frame("98", "")));
    EXPECT_EQ(SyncAnswer(fd).substr(0, 2), "98");
    ::close(fd);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"\u20acX.TXT.LZM", "\U0001F600.TXT.LZM"}));
    EXPECT_EQ(FilesBelow(toPDA), std::vector<std::string>{});
    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
}

// A synchronisation sends a ToPDA file only under a name the terminal stores as it is. What it
// cannot send stays in ToPDA untouched, and each synchronisation logs it once, its name cut short
// and its control characters shown as codes.
TEST_F(WorkFiles, SynchronisationSendsOnlyNamesTheTerminalStoresAsTheyAre)
{
    const int port = WriteProgramFolder(kPassword, "Timeout=120\r\nTries=1\r\nPermissions=0\r\n", false);
    ASSERT_GT(port, 0);
    const std::string toPDA = bin() + "/c/nv/TR0001/ToPDA";
    std::filesystem::create_directories(toPDA);
    const std::string longName = std::string(200, 'L') + ".TXT.";
    struct Name
    {
        std::string OnDisk;
        const char* Protocol1; // as protocol 1's bytes; nullptr: not sent
        bool Utf8;             // sent to a UTF-8 session
    } const table[] = {
        {"plain.TXT", "plain.TXT", true},
        {" lead.TXT", " lead.TXT", true},
        {"c..TXT", "c..TXT", true},
        {"\u00e7\u00e3o.TXT", "\xE7\xE3o.TXT", true},
        {"\u20ac.TXT", nullptr, true},
        {"CONSOLE.TXT", "CONSOLE.TXT", true},
        {"COM10.TXT", "COM10.TXT", true},
        {"a\\b.TXT", nullptr, false},
        {"a:b.TXT", nullptr, false},
        {"q\"x.TXT", nullptr, false},
        {"l<x.TXT", nullptr, false},
        {"g>x.TXT", nullptr, false},
        {"p|x.TXT", nullptr, false},
        {"dot.TXT.", nullptr, false},
        {"blank.TXT ", nullptr, false},
        {"ctl\x01.TXT", nullptr, false},
        {"tab\t.TXT", nullptr, false},
        {"CON.TXT", nullptr, false},
        {"nul", nullptr, false},
        {"com1.txt", nullptr, false},
        {"LPT9 .TXT", nullptr, false},
        {longName, nullptr, false},
    };
    for (const Name& name : table)
        WriteFile(toPDA + "/" + name.OnDisk, "content of " + name.OnDisk);
    pid_t engine = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));

    // One synchronisation; the names of the packages it sent, less the package extension, sorted.
    auto synchronise = [&](bool protocol1) {
        const int fd = protocol1 ? IdentifyProtocol1(port) : IdentifyTerminal(port, 1, kPassword);
        std::vector<std::string> names;
        if (fd < 0)
            return std::vector<std::string>{"<not identified>"};
        const std::string end = ReceiveAllPackages(fd, [&](const ReceivedPackage& got) {
            names.push_back(got.Header.substr(11, got.Header.size() - 15));
            EXPECT_EQ(got.Header.substr(got.Header.size() - 4), protocol1 ? ".ZIP" : ".LZM");
        });
        EXPECT_EQ(end, "071");
        EXPECT_TRUE(WriteAll(fd, Frame("98", "")));
        EXPECT_EQ(SyncAnswer(fd).substr(0, 2), "98");
        ::close(fd);
        std::sort(names.begin(), names.end());
        return names;
    };
    struct Round
    {
        bool Protocol1;
        std::vector<std::string> Sent;
        std::vector<std::string> Withheld; // left in ToPDA and logged, as on disk
    };
    std::vector<Round> rounds(3);
    rounds[0].Protocol1 = true;
    rounds[1].Protocol1 = false;
    rounds[2].Protocol1 = false; // the next synchronisation logs the same files again
    for (const Name& name : table) {
        if (name.Protocol1 != nullptr)
            rounds[0].Sent.push_back(name.Protocol1);
        else
            rounds[0].Withheld.push_back(name.OnDisk);
        if (name.Protocol1 == nullptr && name.Utf8)
            rounds[1].Sent.push_back(name.OnDisk);
        if (!name.Utf8) {
            rounds[1].Withheld.push_back(name.OnDisk);
            rounds[2].Withheld.push_back(name.OnDisk);
        }
    }
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.Protocol1 ? "protocol 1" : "UTF-8");
        std::vector<std::string> sent = round.Sent;
        std::sort(sent.begin(), sent.end());
        const size_t mark = EngineLog().size();
        EXPECT_EQ(synchronise(round.Protocol1), sent);
        std::vector<std::string> left = round.Withheld;
        std::sort(left.begin(), left.end());
        EXPECT_EQ(FilesBelow(toPDA), left);
        for (const std::string& name : left)
            EXPECT_EQ(ReadFile(toPDA + "/" + name), "content of " + name);
        // The session's log lines are written by the time it answered "98".
        const std::string log = EngineLog().substr(mark);
        size_t lines = 0;
        for (size_t at = log.find("InternalID(1.342)"); at != std::string::npos; at = log.find("InternalID(1.342)", at + 1))
            ++lines;
        EXPECT_EQ(lines, round.Withheld.size()) << log;
        if (!round.Withheld.empty()) {
            EXPECT_NE(log.find("the terminal cannot store it under its name: a\\b.TXT"), std::string::npos) << log;
            EXPECT_NE(log.find("under its name: ctl\\x01.TXT"), std::string::npos) << log;
            EXPECT_NE(log.find("under its name: " + std::string(128, 'L') + "... (205 characters)"), std::string::npos)
                << log;
        }
    }
    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
}

// Thousands of files in ToPDA under names the terminal cannot store: each synchronisation still
// ends, sends every other file and leaves those where they are, and its log names a few of them
// and counts the rest in one line, however many there are.
TEST_F(WorkFiles, ManyUnsendableNamesKeepTheSynchronisationAndItsLogBounded)
{
    const int port = WriteProgramFolder(kPassword, "Timeout=120\r\nTries=1\r\nPermissions=0\r\n", false);
    ASSERT_GT(port, 0);
    const std::string toPDA = bin() + "/c/nv/TR0001/ToPDA";
    std::filesystem::create_directories(toPDA);
    constexpr int kWithheld = 10000;
    std::vector<std::string> withheld;
    const char* const forms[] = {"bad%05d.TXT ", "CON.%05d", "q\"%05d.TXT", "ctl\x01%05d.TXT"};
    for (int i = 0; i < kWithheld; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, forms[i % 4], i);
        withheld.push_back(name);
        WriteFile(toPDA + "/" + name, "");
    }
    std::sort(withheld.begin(), withheld.end());
    pid_t engine = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("synchronisation " + std::to_string(round + 1));
        std::vector<std::string> good;
        for (int i = 0; i < 20; ++i) {
            good.push_back("good" + std::to_string(round) + "_" + std::to_string(i) + ".TXT");
            WriteFile(toPDA + "/" + good.back(), good.back());
        }
        std::sort(good.begin(), good.end());
        const size_t mark = EngineLog().size();
        const int fd = IdentifyTerminal(port, 1, kPassword);
        ASSERT_GE(fd, 0);
        std::vector<std::string> sent;
        const std::string end = ReceiveAllPackages(
            fd, [&](const ReceivedPackage& got) { sent.push_back(got.Header.substr(11, got.Header.size() - 15)); });
        EXPECT_EQ(end, "071");
        EXPECT_TRUE(WriteAll(fd, Frame("98", "")));
        EXPECT_EQ(SyncAnswer(fd).substr(0, 2), "98");
        ::close(fd);
        std::sort(sent.begin(), sent.end());
        EXPECT_EQ(sent, good);
        EXPECT_EQ(FilesBelow(toPDA), withheld);
        const std::string log = EngineLog().substr(mark);
        size_t lines = 0;
        for (size_t at = log.find("InternalID(1.342)"); at != std::string::npos; at = log.find("InternalID(1.342)", at + 1))
            ++lines;
        EXPECT_EQ(lines, 17u);
        EXPECT_NE(log.find("9984 more file(s) not sent, the terminal cannot store them under their names"),
                  std::string::npos);
    }
    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
}

// A terminal's file system takes names equal but for case as one file: a synchronisation sends
// only one of them, so the other does not land over it and leave ToPDA unseen; it goes in the
// next synchronisation.
TEST_F(WorkFiles, NamesEqualButForCaseGoOnePerSynchronisation)
{
    const int port = WriteProgramFolder(kPassword, "Timeout=120\r\nTries=1\r\nPermissions=0\r\n", false);
    ASSERT_GT(port, 0);
    const std::string toPDA = bin() + "/c/nv/TR0001/ToPDA";
    std::filesystem::create_directories(toPDA);
    const std::set<std::string> planted{"Data.TXT", "DATA.TXT", "data.txt", "other.TXT"};
    for (const std::string& name : planted)
        WriteFile(toPDA + "/" + name, "content of " + name);
    pid_t engine = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));
    std::set<std::string> received;
    for (const size_t expected : {2u, 1u, 1u, 0u}) {
        SCOPED_TRACE(received.size());
        const int fd = IdentifyTerminal(port, 1, kPassword);
        ASSERT_GE(fd, 0);
        std::vector<std::string> sent;
        const std::string end = ReceiveAllPackages(fd, [&](const ReceivedPackage& got) {
            const std::string name = got.Header.substr(11, got.Header.size() - 15);
            sent.push_back(name);
            EXPECT_EQ(UnpackLzma(got.Bytes, work()), "content of " + name);
        });
        EXPECT_EQ(end, "071");
        EXPECT_TRUE(WriteAll(fd, Frame("98", "")));
        EXPECT_EQ(SyncAnswer(fd).substr(0, 2), "98");
        ::close(fd);
        EXPECT_EQ(sent.size(), expected);
        received.insert(sent.begin(), sent.end());
        // What was not sent is still in ToPDA, as it was.
        for (const std::string& name : planted) {
            if (received.count(name) == 0) {
                EXPECT_EQ(ReadFile(toPDA + "/" + name), "content of " + name);
            }
        }
    }
    EXPECT_EQ(received, planted);
    EXPECT_EQ(FilesBelow(toPDA), std::vector<std::string>{});
    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
}

// A link a member of the service's group put in ToPDA sends nothing: not the file it leads to
// outside the terminal's folder, nor one inside it; the link and its target stay as they are.
TEST_F(WorkFiles, SynchronisationSendsNoLinkedFile)
{
    const int port = WriteProgramFolder(kPassword, "Timeout=120\r\nTries=1\r\nPermissions=0\r\n", false);
    ASSERT_GT(port, 0);
    const std::string toPDA = bin() + "/c/nv/TR0001/ToPDA";
    std::filesystem::create_directories(toPDA);
    const std::string secret = root.Path() + "/engine-only.txt";
    WriteFile(secret, "the engine's own secret");
    ::chmod(secret.c_str(), 0600);
    WriteFile(toPDA + "/plain.TXT", "content of plain.TXT");
    ASSERT_EQ(::symlink(secret.c_str(), (toPDA + "/secret.TXT").c_str()), 0);
    ASSERT_EQ(::symlink("plain.TXT", (toPDA + "/again.TXT").c_str()), 0);
    pid_t engine = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const int fd = IdentifyTerminal(port, 1, kPassword);
        ASSERT_GE(fd, 0);
        std::vector<std::string> sent;
        const std::string end = ReceiveAllPackages(fd, [&](const ReceivedPackage& got) {
            sent.push_back(got.Header.substr(11, got.Header.size() - 15));
            EXPECT_EQ(UnpackLzma(got.Bytes, work()).find("secret"), std::string::npos);
        });
        EXPECT_EQ(end, "071");
        EXPECT_TRUE(WriteAll(fd, Frame("98", "")));
        EXPECT_EQ(SyncAnswer(fd).substr(0, 2), "98");
        ::close(fd);
        EXPECT_EQ(sent, round == 0 ? std::vector<std::string>{"plain.TXT"} : std::vector<std::string>{});
    }
    // The links are still there, as links; what they lead to is untouched.
    struct stat st
    {
    };
    EXPECT_TRUE(::lstat((toPDA + "/secret.TXT").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    EXPECT_TRUE(::lstat((toPDA + "/again.TXT").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadFile(secret), "the engine's own secret");
    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
}

// A member of the service's group toggles a ToPDA file between a file of its own and a link to a
// file only the engine's account reads, or a FIFO, while the terminal fetches it ("36" R and D)
// and synchronises: the terminal receives only the member's own bytes, a request finding the
// link or the FIFO answers at once, the outside file stays as it is and the engine stops as usual.
TEST_F(WorkFiles, ToPDAFileSwappedDuringItsSendSendsOnlyItsOwnBytes)
{
    const int port = WriteProgramFolder(kPassword, "Timeout=120\r\nTries=1\r\nPermissions=0\r\n", false);
    ASSERT_GT(port, 0);
    const std::string toPDA = bin() + "/c/nv/TR0001/ToPDA";
    const std::string staging = root.Path() + "/staging";
    std::filesystem::create_directories(toPDA);
    std::filesystem::create_directories(staging);
    const std::string secret = root.Path() + "/engine-only.txt";
    const std::string secretText = "the engine's own secret";
    WriteFile(secret, secretText);
    ::chmod(secret.c_str(), 0600);
    const std::string own = "the member's own file";
    const std::string target = toPDA + "/DATA.TXT";
    pid_t engine = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));

    std::map<std::string, std::string> unpacked; // package bytes -> what they hold
    auto holds = [&](const std::string& package) {
        auto found = unpacked.find(package);
        if (found == unpacked.end())
            found = unpacked.emplace(package, UnpackLzma(package, work())).first;
        return found->second;
    };
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "FIFO" : "link");
        StoppingThread toggler([&](const std::atomic<bool>& stop) {
            // Each swap is one rename: the name always names the member's file, a link or a FIFO,
            // the file and the FIFO writable by the group as the member makes them.
            while (!stop.load()) {
                WriteFile(staging + "/own", own);
                ::chmod((staging + "/own").c_str(), 0664);
                ::rename((staging + "/own").c_str(), target.c_str());
                const std::string other = staging + "/other";
                if (fifo ? ::mkfifo(other.c_str(), 0660) == 0 : ::symlink(secret.c_str(), other.c_str()) == 0)
                    ::rename(other.c_str(), target.c_str());
            }
        });
        const struct
        {
            const char* Request; // "07": a synchronisation
            int Rounds;
        } cases[] = {{"07", 60}, {"36R", 30}, {"36D", 30}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.Request);
            for (int round = 0; round < c.Rounds && !HasFatalFailure(); ++round) {
                const int fd = IdentifyTerminal(port, 1, kPassword);
                ASSERT_GE(fd, 0) << round << ": " << EngineLogTail();
                if (std::string(c.Request) == "07") {
                    const std::string end = ReceiveAllPackages(fd, [&](const ReceivedPackage& got) {
                        EXPECT_EQ(holds(got.Bytes), own) << round;
                    });
                    EXPECT_EQ(end, "071") << round;
                    EXPECT_TRUE(WriteAll(fd, Frame("98", "")));
                    EXPECT_EQ(SyncAnswer(fd).substr(0, 2), "98") << round;
                } else {
                    ASSERT_TRUE(WriteAll(fd, Frame("36", std::string(c.Request + 2) + "DATA.TXT")));
                    ReceivedPackage got;
                    if (ReadPackage(fd, got)) {
                        EXPECT_EQ(holds(got.Bytes), own) << round;
                        WriteAll(fd, Frame("06", "OK"));
                    } else {
                        // The link or the FIFO was there when the name was looked at or opened.
                        EXPECT_EQ(got.Other.substr(0, 2), "37") << round << ": " << got.Other;
                    }
                }
                ::close(fd);
            }
        }
        toggler.Stop();
        EXPECT_EQ(ReadFile(secret), secretText);
    }
    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
}

// A member of the service's group swaps the work folders of the transfers (ToPC/Temp and
// ToPDA/Temp of a synchronisation, ToPC/TempR_... of a "35", ToPDA/TempR_... of a "36") for links
// to a folder of its own again and again while the terminal synchronises, stores and fetches: a
// synchronisation that meets a link where it makes a work folder ends with "97", a transfer that
// made it goes on in that folder, so no upload, unpack or package is ever made in the link's
// folder, and the terminal receives only its own files.
TEST_F(WorkFiles, WorkFolderSwappedForALinkDuringATransferLeadsNowhere)
{
    const int port = WriteProgramFolder(kPassword, "Timeout=120\r\nTries=1\r\nPermissions=0\r\n", false);
    ASSERT_GT(port, 0);
    const std::string terminal = bin() + "/c/nv/TR0001";
    const std::string staging = root.Path() + "/staging";
    const std::string outside = root.Path() + "/outside";
    for (const std::string& folder : {terminal + "/ToPC", terminal + "/ToPDA", staging, outside})
        std::filesystem::create_directories(folder);
    const std::string own = "the terminal's own file";
    const std::vector<std::string> packages = PackAll({{"lzma", "uploaded"}}, work());
    ASSERT_EQ(packages.size(), 1u);
    pid_t engine = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));

    // Whatever is made in the link's folder, however briefly.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, outside.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    StoppingThread swapper([&](const std::atomic<bool>& stop) {
        const std::string link = staging + "/link";
        for (uint64_t i = 0; !stop.load(); ++i) {
            std::vector<std::string> planted;
            for (const char* sub : {"/ToPC", "/ToPDA"}) {
                std::error_code error;
                for (const auto& entry : std::filesystem::directory_iterator(terminal + sub, error)) {
                    const std::string name = entry.path().filename().string();
                    std::error_code gone;
                    if ((name != "Temp" && name.rfind("TempR_", 0) != 0) || !entry.is_directory(gone) ||
                        entry.is_symlink(gone))
                        continue;
                    const std::string work = entry.path().string();
                    ::rename(work.c_str(), (staging + "/moved-" + std::to_string(i) + "-" + name).c_str());
                    if (::symlink(outside.c_str(), link.c_str()) == 0 && ::rename(link.c_str(), work.c_str()) != 0)
                        ::unlink(link.c_str());
                    planted.push_back(work);
                }
            }
            for (const std::string& work : planted) {
                struct stat st
                {
                };
                if (::lstat(work.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                    ::unlink(work.c_str());
            }
        }
    });
    std::map<std::string, std::string> unpacked;
    auto holds = [&](const std::string& package) {
        auto found = unpacked.find(package);
        if (found == unpacked.end())
            found = unpacked.emplace(package, UnpackLzma(package, work())).first;
        return found->second;
    };
    for (const std::string request : {"sync", "35", "36"}) {
        SCOPED_TRACE(request);
        for (int round = 0; round < 30 && !HasFailure(); ++round) {
            SCOPED_TRACE(round);
            WriteFile(terminal + "/ToPDA/DATA" + std::to_string(round) + ".TXT", own);
            const int fd = IdentifyTerminal(port, 1, kPassword);
            ASSERT_GE(fd, 0) << EngineLogTail();
            if (request == "36") {
                ASSERT_TRUE(WriteAll(fd, Frame("36", "RDATA" + std::to_string(round) + ".TXT")));
                ReceivedPackage got;
                if (ReadPackage(fd, got)) {
                    EXPECT_EQ(holds(got.Bytes), own);
                    WriteAll(fd, Frame("06", "OK"));
                } else {
                    EXPECT_EQ(got.Other.substr(0, 2), "37") << got.Other;
                }
                ::close(fd);
                continue;
            }
            const std::string header = SyncHeader('R', packages[0].size(), "UP.TXT.LZM");
            ASSERT_TRUE(WriteAll(fd, Frame(request == "35" ? "35" : "03", header)));
            SendPackage(fd, packages[0]);
            const std::string answer = SyncAnswer(fd);
            if (request == "35" || answer.substr(0, 2) == "97") {
                // "97": the transfer met a link where it made its work folder.
                EXPECT_TRUE(answer == "06OK" || answer.substr(0, 2) == "97") << answer;
                ::close(fd);
                continue;
            }
            EXPECT_EQ(answer, "06OK");
            const std::string end = ReceiveAllPackages(fd, [&](const ReceivedPackage& got) {
                EXPECT_EQ(holds(got.Bytes), own);
            });
            if (end == "97") {
                ::close(fd);
                continue; // a link where it makes ToPDA/Temp
            }
            EXPECT_EQ(end, "071");
            EXPECT_TRUE(WriteAll(fd, Frame("98", "")));
            EXPECT_EQ(SyncAnswer(fd).substr(0, 2), "98");
            ::close(fd);
        }
    }
    swapper.Stop();
    // A "35" whose ToPC/TempR_... is swapped for the link once its package is being written
    // there (so the folder is held, not just made): the rest, the unpack and the stored file go
    // on in the folder the request made.
    {
        const std::string& package = packages[0];
        const int fd = IdentifyTerminal(port, 1, kPassword);
        ASSERT_GE(fd, 0);
        const size_t half = package.size() / 2;
        ASSERT_TRUE(WriteAll(fd, Frame("35", SyncHeader('R', package.size(), "LATE.TXT.LZM")) +
                                     Frame("04", package.substr(0, half))));
        std::string work;
        ASSERT_TRUE(WaitUntil(
            [&] {
                std::error_code error;
                for (const auto& entry : std::filesystem::directory_iterator(terminal + "/ToPC", error))
                    if (entry.path().filename().string().rfind("TempR_", 0) == 0 &&
                        std::filesystem::exists(entry.path() / "LATE.TXT.LZM", error))
                        work = entry.path().string();
                return !work.empty();
            },
            kHangCeilingMs));
        ASSERT_EQ(::rename(work.c_str(), (staging + "/moved-late").c_str()), 0);
        ASSERT_EQ(::symlink(outside.c_str(), work.c_str()), 0);
        ASSERT_TRUE(WriteAll(fd, Frame("04", package.substr(half)) + Frame("05", "2")));
        EXPECT_EQ(SyncAnswer(fd), "06OK");
        ::close(fd);
        EXPECT_EQ(ReadFile(terminal + "/ToPC/LATE.TXT"), "uploaded");
        ::unlink(work.c_str());
    }
    char event[4096];
    EXPECT_LT(::read(watch, event, sizeof event), 0) << "a file was made in the link's folder";
    ::close(watch);
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
}

// Replaces each package (".LZM") in a terminal's work folders by a link to `marked` as soon as it
// is made, written or put in place, for as long as it lives: what a member of the service's group
// racing the engine does in a work folder it may write in.
class PackageSwapper
{
public:
    PackageSwapper(const std::string& terminal, const std::string& marked) : marked_(marked)
    {
        watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        for (const char* sub : {"/ToPC", "/ToPDA"})
            folders_[::inotify_add_watch(watch_, (terminal + sub).c_str(), IN_CREATE | IN_MOVED_TO)] =
                {terminal + sub, false};
        watching_ = watch_ >= 0 && folders_.count(-1) == 0;
        thread_ = std::thread([this] { Run(); });
    }
    ~PackageSwapper()
    {
        stop_ = true;
        thread_.join();
        ::close(watch_);
    }
    bool Watching() const { return watching_; }
    int Swaps() const { return swaps_.load(); }

private:
    static bool IsPackage(const std::string& name)
    {
        return name.size() > 4 && name.compare(name.size() - 4, 4, ".LZM") == 0;
    }
    void Swap(const std::string& path)
    {
        struct stat st
        {
        };
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return;
        const std::string link = path + ".swap";
        if (::symlink(marked_.c_str(), link.c_str()) == 0 && ::rename(link.c_str(), path.c_str()) == 0)
            ++swaps_;
        else
            ::unlink(link.c_str());
    }
    void Run()
    {
        alignas(inotify_event) char buffer[64 * 1024];
        while (!stop_) {
            pollfd ready{watch_, POLLIN, 0};
            if (::poll(&ready, 1, 5) <= 0)
                continue;
            const ssize_t got = ::read(watch_, buffer, sizeof buffer);
            for (ssize_t at = 0; got > 0 && at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                const auto folder = folders_.find(event->wd);
                if (folder == folders_.end() || event->len == 0)
                    continue;
                const std::string name = event->name;
                const std::string path = folder->second.first + "/" + name;
                if (!folder->second.second && (event->mask & IN_ISDIR) != 0 &&
                    (name == "Temp" || name.rfind("TempR_", 0) == 0)) {
                    folders_[::inotify_add_watch(watch_, path.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO)] =
                        {path, true};
                    // The engine may remove the folder meanwhile: the walk then simply ends.
                    std::error_code error;
                    for (auto it = std::filesystem::directory_iterator(path, error);
                         !error && it != std::filesystem::directory_iterator(); it.increment(error))
                        if (IsPackage(it->path().filename().string()))
                            Swap(it->path().string());
                } else if (folder->second.second && IsPackage(name)) {
                    Swap(path);
                }
            }
        }
    }

    std::string marked_;
    int watch_ = -1;
    bool watching_ = false;
    std::map<int, std::pair<std::string, bool>> folders_; // watch: folder, whether a work folder
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> swaps_{0};
};

// A package the engine wrote in a work folder is read only through the descriptor it was written
// with: swapped for a link to a package only the engine's account may read as soon as it is made,
// written or put in place, it never sends that package's bytes to the terminal nor stores its
// content in ToPC, whichever way the package goes.
TEST_F(WorkFiles, PackageSwappedForALinkInItsWorkFolderLeadsNowhere)
{
    const int port = WriteProgramFolder(kPassword, "Timeout=120\r\nTries=1\r\nPermissions=0\r\n", false);
    ASSERT_GT(port, 0);
    const std::string terminal = bin() + "/c/nv/TR0001";
    const std::string outside = root.Path() + "/outside";
    for (const std::string& folder : {terminal + "/ToPC", terminal + "/ToPDA", outside})
        std::filesystem::create_directories(folder);
    const std::string own = "the terminal's own file";
    const std::vector<std::string> packages =
        PackAll({{"lzma", "uploaded by the terminal"}, {"lzma", "MARKED: only the account may read this"}}, work());
    ASSERT_EQ(packages.size(), 2u);
    const std::string marked = outside + "/secret.LZM";
    WriteFile(marked, packages[1]);
    ASSERT_EQ(::chmod(marked.c_str(), 0600), 0);
    const pid_t engine = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));

    // Nothing the terminal receives or leaves in ToPC carries the marked package or its content.
    auto checkSent = [&](const ReceivedPackage& got) {
        EXPECT_NE(got.Bytes, packages[1]);
        EXPECT_EQ(UnpackLzma(got.Bytes, work()), own);
    };
    auto checkToPC = [&] {
        // The engine may still be taking its work folder away: what goes meanwhile is not looked at.
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(terminal + "/ToPC", error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            std::error_code gone;
            if (!it->is_symlink(gone) && it->is_regular_file(gone)) {
                EXPECT_EQ(ReadFile(it->path().string()).find("MARKED"), std::string::npos) << it->path();
            }
        }
    };
    const std::string upload = SyncHeader('R', packages[0].size(), "UP.TXT.LZM");
    for (const std::string request : {"synchronisation down", "36", "35", "synchronisation up"}) {
        SCOPED_TRACE(request);
        const PackageSwapper swapper(terminal, marked);
        ASSERT_TRUE(swapper.Watching());
        // Each way gets its rounds whatever an earlier one found; a way stops at its first fault.
        const auto faults = [] { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); };
        const int before = faults();
        for (int round = 0; round < 6 && faults() == before; ++round) {
            SCOPED_TRACE(round);
            const std::string name = "DATA" + std::to_string(round) + ".TXT";
            WriteFile(terminal + "/ToPDA/" + name, own);
            const int fd = IdentifyTerminal(port, 1, kPassword);
            ASSERT_GE(fd, 0) << EngineLogTail();
            if (request == "36") {
                ASSERT_TRUE(WriteAll(fd, Frame("36", "R" + name)));
                ReceivedPackage got;
                if (ReadPackage(fd, got)) {
                    checkSent(got);
                    WriteAll(fd, Frame("06", "OK"));
                }
            } else if (request == "35") {
                ASSERT_TRUE(WriteAll(fd, Frame("35", upload)));
                SendPackage(fd, packages[0]);
                SyncAnswer(fd);
            } else {
                if (request == "synchronisation up") {
                    ASSERT_TRUE(WriteAll(fd, Frame("03", upload)));
                    SendPackage(fd, packages[0]);
                    SyncAnswer(fd);
                }
                ReceiveAllPackages(fd, checkSent);
            }
            ::close(fd);
            checkToPC();
            std::filesystem::remove(terminal + "/ToPDA/" + name);
        }
        EXPECT_GT(swapper.Swaps(), 0) << "no package was swapped";
    }
    EXPECT_EQ(ReadFile(marked), packages[1]);
    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
}

// Every name a listing shows, "36" fetches, and the file it fetches is that one: names planted on
// the server with a terminal path's separator "\" or with ":" are left out ("a\b.TXT" would
// fetch b.TXT of a folder "a"), so are names the terminal cannot store (device names, characters
// its file system refuses), and in protocol 1 so is a name above U+00FF.
TEST_F(WorkFiles, EveryListedNameFetchesItsOwnFile)
{
    const int port = WriteProgramFolder(kPassword, "Timeout=120\r\nTries=1\r\nPermissions=0\r\n", false);
    ASSERT_GT(port, 0);
    const std::string toPDA = bin() + "/c/nv/TR0001/ToPDA";
    std::filesystem::create_directories(toPDA + "/a");
    WriteFile(toPDA + "/a/b.TXT", "the folder's file");
    for (const std::string name : {"a\\b.TXT", "a:b.TXT", " lead.TXT", "c..TXT", "\u00e7a.TXT", "\u20ac.TXT", "q\"x.TXT",
                                   "l<x.TXT", "p|x.TXT", "CON.TXT", "nul.TXT", "Com1 .TXT"})
        WriteFile(toPDA + "/" + name, name);
    pid_t engine = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));
    struct Case
    {
        int Protocol;
        std::vector<std::string> Listed; // as the session's bytes
    } cases[] = {{2, {" lead.TXT", "c..TXT", "\u00e7a.TXT", "\u20ac.TXT"}}, {1, {" lead.TXT", "c..TXT", "\xE7" "a.TXT"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE("protocol " + std::to_string(c.Protocol));
        auto session = [&] { return c.Protocol == 1 ? IdentifyProtocol1(port) : IdentifyTerminal(port, 1, kPassword); };
        int fd = session();
        ASSERT_GE(fd, 0);
        ClientFrame listed;
        ASSERT_TRUE(WriteAll(fd, Frame("38", "N*.TXT")) && ReadAnswer(fd, listed));
        ::close(fd);
        ASSERT_EQ(listed.Code, "39");
        std::vector<std::string> entries;
        for (size_t start = 0; start <= listed.Payload.size();) {
            const size_t end = std::min(listed.Payload.find('*', start), listed.Payload.size());
            entries.push_back(listed.Payload.substr(start, end - start));
            start = end + 1;
        }
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries, c.Listed);
        for (const std::string& entry : entries) {
            fd = session();
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(WriteAll(fd, Frame("36", "R" + entry)));
            ReceivedPackage fetched;
            EXPECT_TRUE(ReadPackage(fd, fetched)) << entry << ": " << fetched.Other;
            EXPECT_EQ(fetched.Header.substr(11), entry + (c.Protocol == 1 ? ".ZIP" : ".LZM"));
            WriteAll(fd, Frame("06", "OK"));
            ::close(fd);
        }
    }
    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
}

// What a terminal stores, it finds again: an upload ("35" or a synchronisation's "03") takes only
// names the listings show and the synchronisation sends back. A name the terminal's file system
// would not keep as it is ("CON.TXT", "q\"x.TXT", a trailing dot or blank) is refused with
// "06" "NOTOK" and nothing is written; every name answered "06" "OK" is listed and fetched.
TEST_F(WorkFiles, EveryStoredNameIsListedBack)
{
    const int port = WriteProgramFolder(kPassword, "Timeout=120\r\nTries=1\r\nPermissions=0\r\n", false);
    ASSERT_GT(port, 0);
    const std::string terminal = bin() + "/c/nv/TR0001";
    std::filesystem::create_directories(terminal + "/ToPC");
    std::filesystem::create_directories(terminal + "/ToPDA");
    const std::vector<std::string> packages = PackAll({{"lzma", "stored"}}, work());
    pid_t engine = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));
    struct Name
    {
        std::string Stored;
        bool Accepted;
    } const names[] = {
        {"plain.TXT", true},     {" lead.TXT", true},     {"c..TXT", true},       {"CONSOLE.TXT", true},
        {"COM10.TXT", true},     {"\u20ac.TXT", true},    {"CON.TXT", false},     {"nul", false},
        {"com1.txt", false},     {"LPT9 .TXT", false},    {"q\"x.TXT", false},    {"l<x.TXT", false},
        {"g>x.TXT", false},      {"p|x.TXT", false},      {"dot.TXT.", false},    {"blank.TXT ", false},
    };
    std::vector<std::string> expected;
    for (const Name& name : names) {
        SCOPED_TRACE(name.Stored);
        const char* answer = name.Accepted ? "06OK" : "06NOTOK";
        EXPECT_EQ(Store(port, 'R', "\\TR0001\\ToPDA\\" + name.Stored + ".LZM", packages[0]), answer);
        EXPECT_EQ(Store(port, 'C', "\\TR0001\\" + name.Stored + ".LZM", packages[0]), answer);
        if (name.Accepted) {
            expected.push_back("ToPDA/" + name.Stored);
            expected.push_back(name.Stored);
        }
    }
    // A synchronisation's upload into ToPC, on one session (after a refusal only a next "03" goes on).
    const int sync = IdentifyTerminal(port, 1, kPassword);
    ASSERT_GE(sync, 0);
    std::vector<Name> sent(std::begin(names), std::end(names));
    sent.push_back({"last.TXT", true});
    for (const Name& name : sent) {
        ASSERT_TRUE(WriteAll(sync, Frame("03", SyncHeader('R', packages[0].size(), name.Stored + ".LZM"))));
        ASSERT_TRUE(SendPackage(sync, packages[0]));
        EXPECT_EQ(SyncAnswer(sync), name.Accepted ? "06OK" : "06NOTOK") << name.Stored;
        if (name.Accepted)
            expected.push_back("ToPC/" + name.Stored);
    }
    ASSERT_TRUE(WriteAll(sync, Frame("07", "0")));
    EXPECT_EQ(SyncAnswer(sync), "071");
    ASSERT_TRUE(WriteAll(sync, Frame("98", "")));
    EXPECT_EQ(SyncAnswer(sync).substr(0, 2), "98");
    ::close(sync);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FilesBelow(terminal), expected);
    EXPECT_EQ(Listed(List(port, "S\\TR0001\\*")), expected);
    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
}

// "Temp" and "TempR_..." in a terminal's ToPC and ToPDA are the engine's work folders: no
// terminal stores a file under such a name, in any case. A file put there on the server stops
// only that terminal's synchronisation, and the log says why.
TEST_F(WorkFiles, WorkFolderNamesAreRefusedAndAPlantedOneIsExplained)
{
    const int port = WriteProgramFolder(kPassword, "Timeout=120\r\nTries=1\r\nPermissions=0\r\n", false);
    ASSERT_GT(port, 0);
    const std::string terminal = bin() + "/c/nv/TR0001";
    std::filesystem::create_directories(terminal + "/ToPC");
    std::filesystem::create_directories(terminal + "/ToPDA");
    const std::vector<std::string> packages = PackAll({{"lzma", "data"}}, work());
    pid_t engine = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));
    for (const std::string path : {"Temp.LZM", "TEMP.LZM", "\\TR0001\\ToPDA\\temp.LZM", "TempR_1.LZM",
                                   "\\TR0001\\ToPDA\\tempr_20261214_101010_x.LZM"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Store(port, 'R', path, packages[0]), "06NOTOK");
    }
    EXPECT_TRUE(FilesBelow(terminal).empty());
    // Names that only look alike, and "Temp" outside ToPC and ToPDA, are the terminal's.
    for (const std::string path : {"Temp.TXT.LZM", "TempR.LZM", "\\TR0001\\Temp.LZM"})
        EXPECT_EQ(Store(port, 'R', path, packages[0]), "06OK") << path;

    // A file on the server where the synchronisation works.
    WriteFile(terminal + "/ToPC/Temp", "planted");
    const size_t mark = EngineLog().size();
    EXPECT_EQ(Ask(port, 1, "03", SyncHeader('R', packages[0].size(), "UP.TXT.LZM")), "97");
    EXPECT_TRUE(WaitUntil([&] { return EngineLog().find("1.324", mark) != std::string::npos; }, kHangCeilingMs));
    const std::string log = EngineLog().substr(mark);
    EXPECT_NE(log.find("The synchronization's work folder \"" + terminal + "/ToPC/Temp\" is taken by a file!"),
              std::string::npos)
        << log;
    EXPECT_EQ(ReadFile(terminal + "/ToPC/Temp"), "planted");
    // Another terminal synchronises as ever.
    const int other = IdentifyTerminal(port, 2, kPassword);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(WriteAll(other, Frame("03", SyncHeader('R', packages[0].size(), "UP.TXT.LZM"))));
    ASSERT_TRUE(SendPackage(other, packages[0]));
    EXPECT_EQ(SyncAnswer(other), "06OK");
    EXPECT_EQ(ReceiveAllPackages(other, [](const ReceivedPackage&) {}), "071");
    ASSERT_TRUE(WriteAll(other, Frame("98", "")));
    EXPECT_EQ(SyncAnswer(other).substr(0, 2), "98");
    ::close(other);
    EXPECT_EQ(ReadFile(bin() + "/c/nv/TR0002/ToPC/UP.TXT"), "data");
    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
}

// A member of the service's group puts a link to a folder only the engine's account writes in
// ToPDA's place once the terminal has a file and before it confirms it ("36" D, the
// synchronisation): the file that was sent goes from the folder it was sent from, and the file
// of the same name in the link's folder is neither moved nor touched.
TEST_F(WorkFiles, SentFileGoesFromItsOwnFolderWhateverToPDAIsSwappedFor)
{
    const int port = WriteProgramFolder(kPassword, "Timeout=120\r\nTries=1\r\nPermissions=0\r\n", false);
    ASSERT_GT(port, 0);
    const std::string toPDA = bin() + "/c/nv/TR0001/ToPDA";
    const std::string moved = bin() + "/c/nv/TR0001/ToPDA.moved";
    const std::string vault = root.Path() + "/vault";
    std::filesystem::create_directories(toPDA);
    std::filesystem::create_directories(vault);
    WriteFile(vault + "/DATA.TXT", "the account's own file");
    ::chmod((vault + "/DATA.TXT").c_str(), 0600);
    pid_t engine = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, vault.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO), 0);
    auto swap = [&] {
        ASSERT_EQ(::rename(toPDA.c_str(), moved.c_str()), 0);
        ASSERT_EQ(::symlink(vault.c_str(), toPDA.c_str()), 0);
    };
    for (const std::string request : {"36D", "sync"}) {
        SCOPED_TRACE(request);
        WriteFile(toPDA + "/DATA.TXT", "the terminal's file");
        const size_t mark = EngineLog().size();
        const int fd = IdentifyTerminal(port, 1, kPassword);
        ASSERT_GE(fd, 0);
        if (request == "36D") {
            ASSERT_TRUE(WriteAll(fd, Frame("36", "DDATA.TXT")));
            ReceivedPackage got;
            ASSERT_TRUE(ReadPackage(fd, got)) << got.Other;
            swap();
            ASSERT_TRUE(WriteAll(fd, Frame("06", "OK")));
            EXPECT_TRUE(WaitUntil(
                [&] {
                    const std::string log = EngineLog();
                    return log.find("InternalID(1.50)", mark) != std::string::npos ||
                           log.find("InternalID(1.51)", mark) != std::string::npos ||
                           log.find("InternalID(1.323)", mark) != std::string::npos;
                },
                kHangCeilingMs));
        } else {
            bool swapped = false;
            ReceiveAllPackages(fd, [&](const ReceivedPackage&) {
                if (!std::exchange(swapped, true))
                    swap();
            });
            EXPECT_TRUE(swapped);
            WriteAll(fd, Frame("98", ""));
            SyncAnswer(fd);
        }
        ::close(fd);
        EXPECT_EQ(ReadFile(vault + "/DATA.TXT"), "the account's own file");
        EXPECT_EQ(FilesBelow(vault), std::vector<std::string>{"DATA.TXT"});
        EXPECT_EQ(FilesBelow(moved), std::vector<std::string>{}) << "the sent file stays";
        char event[4096];
        EXPECT_LT(::read(watch, event, sizeof event), 0) << "the link's folder was changed";
        ASSERT_EQ(::unlink(toPDA.c_str()), 0);
        ASSERT_EQ(::rename(moved.c_str(), toPDA.c_str()), 0);
    }
    ::close(watch);
    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
}

// A package that cannot be unpacked is logged with the work folder it lies in, by the name an
// operator finds on the server: "35" in ToPC/TempR_..., the synchronisation in ToPC/Temp.
TEST_F(WorkFiles, WorkFolderIsLoggedByItsRealName)
{
    const int port = WriteProgramFolder(kPassword, "Timeout=120\r\nTries=1\r\nPermissions=0\r\n", false);
    ASSERT_GT(port, 0);
    const std::string terminal = bin() + "/c/nv/TR0001";
    std::filesystem::create_directories(terminal + "/ToPC");
    std::filesystem::create_directories(terminal + "/ToPDA");
    const std::string broken = "no package at all";
    pid_t engine = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));
    const struct
    {
        const char* Code;
        const char* Shown; // the package's path as the line must show it, below the terminal folder
    } cases[] = {{"35", "/ToPC/TempR_"}, {"03", "/ToPC/Temp/BAD.TXT.LZM"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Code);
        const size_t mark = EngineLog().size();
        const int fd = IdentifyTerminal(port, 1, kPassword);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, Frame(c.Code, SyncHeader('R', broken.size(), "BAD.TXT.LZM"))));
        ASSERT_TRUE(SendPackage(fd, broken));
        EXPECT_EQ(SyncAnswer(fd), "06NOTOK");
        WriteAll(fd, Frame("98", ""));
        SyncAnswer(fd);
        ::close(fd);
        ASSERT_TRUE(WaitUntil([&] { return EngineLog().find("1.159", mark) != std::string::npos; }, kHangCeilingMs));
        const std::string log = EngineLog().substr(mark);
        EXPECT_NE(log.find("Error uncompressing file: " + terminal + c.Shown), std::string::npos) << log;
        EXPECT_EQ(log.find("/proc/self/fd"), std::string::npos) << log;
    }
    EXPECT_TRUE(FilesBelow(terminal).empty());
    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
}

// A copy is written under a hidden name first and renamed to its own; one a killed run never
// finished goes at the next start from every folder the engine makes for a terminal. Look-alike
// names, links and folders stay, and so does what a link leads to and everything in folders the
// engine does not own.
TEST_F(WorkFiles, UnfinishedWorkCopiesGoAtStart)
{
    const int port = WriteProgramFolder(kPassword, "Timeout=120\r\nTries=1\r\nPermissions=0\r\n", false);
    ASSERT_GT(port, 0);
    const std::string terminal = bin() + "/c/nv/TR0001";
    WriteFile(work() + "/outside.txt", "kept");
    struct Planted
    {
        const char* Name;
        bool Goes;
    } const names[] = {
        {".tess-Ab12Cd", true},   {".tess-000000", true}, {".tess-abc12", false}, {".tess-ABCDEFG", false},
        {".tess-Ab-2Cd", false},  {".tess-\u00e9b12Cd", false}, {"tess-Ab12Cd", false}, {".TESS-Ab12Cd", false},
    };
    struct Folder
    {
        const char* Sub;
        bool Owned;
    } const folders[] = {{"", true},       {"/ToPC", true},     {"/ToPDA", true},  {"/ToPC_BO", true},
                         {"/ToPDA_BO", true}, {"/Granted", false}, {"/ToPC/sub", false}};
    std::vector<std::string> kept;
    for (const Folder& folder : folders) {
        const std::string path = terminal + folder.Sub;
        const std::string relative = std::string(folder.Sub).empty() ? "" : std::string(folder.Sub).substr(1) + "/";
        std::filesystem::create_directories(path);
        for (const Planted& name : names) {
            WriteFile(path + "/" + name.Name, "partial");
            if (!(folder.Owned && name.Goes))
                kept.push_back(relative + name.Name);
        }
        // Named like a work copy, but a link and a folder: neither is a copy the engine made.
        std::filesystem::create_symlink(work() + "/outside.txt", path + "/.tess-Lk12Mn");
        kept.push_back(relative + ".tess-Lk12Mn");
        std::filesystem::create_directories(path + "/.tess-Fo12Ld");
        WriteFile(path + "/.tess-Fo12Ld/.tess-In12Fo", "inside");
        kept.push_back(relative + ".tess-Fo12Ld/.tess-In12Fo");
    }
    WriteFile(terminal + "/ToPC_BO/TRF_B_A_20261214_101010.TXT", "kept");
    kept.push_back("ToPC_BO/TRF_B_A_20261214_101010.TXT");
    // A folder that only looks like a terminal's is nobody's the engine knows.
    std::filesystem::create_directories(bin() + "/c/nv/XR0001/ToPC");
    WriteFile(bin() + "/c/nv/XR0001/ToPC/.tess-Ab12Cd", "kept");
    std::sort(kept.begin(), kept.end());

    pid_t engine = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));
    EXPECT_EQ(FilesBelow(terminal), kept);
    for (const Folder& folder : folders)
        EXPECT_TRUE(std::filesystem::is_symlink(terminal + folder.Sub + "/.tess-Lk12Mn")) << folder.Sub;
    EXPECT_EQ(ReadFile(work() + "/outside.txt"), "kept");
    EXPECT_EQ(ReadFile(bin() + "/c/nv/XR0001/ToPC/.tess-Ab12Cd"), "kept");
    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
}

} // namespace
