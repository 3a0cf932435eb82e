// The file requests "35", "36" and "38" through the engine's own dispatcher, over loopback TCP:
// the test plays the terminal, packs with Python's lzma and zipfile, and checks what the engine
// sends with xz, unzip and cmp.
#include "engine/session/FileRequests.h"

#include "common/FileHelpers.h"
#include "engine/session/ListingMemory.h"
#include "tests/common/SmallFileSystem.h"
#include "tests/engine/services/FileTransferSupport.h"
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

using namespace tess;
using namespace tess::test;

namespace
{

constexpr char kNotAuthorized[] = "37Path not authorized by Tessaline security policy!";

class FileRequests : public ::testing::Test
{
protected:
    void SetUp() override
    {
        p = engine.folder.Path();
        for (const char* folder : {"/c/nv/IN/SUB", "/c/nv/TR0007/ToPC", "/c/nv/TR0007/ToPDA", "/d/drop", "/outside"})
            std::filesystem::create_directories(p + folder);
        WriteFile(p + "/outside/secret.txt", "secret");
        std::filesystem::create_directory_symlink(p + "/outside", p + "/c/nv/IN/LINK");
        std::filesystem::create_symlink(p + "/outside/secret.txt", p + "/c/nv/TR0007/ToPDA/passwd");

        configurations =
            "[Log]\r\nLogToDatabase=0\r\nLogToFile=1\r\n[Drives]\r\nC=" + p + "/c\r\nD=" + p + "/d\r\n";
        // Connection 1 may move and list files in the terminal's folder, below \IN and on
        // D:\drop; connection 2 may only ping; connection 3 is 1 with the slowest packing.
        std::string types;
        std::string details;
        for (const char* type : {"4", "5", "12"})
            for (const char* detail : {"C:\\nv\\TR0007\\*", "C:\\nv\\IN\\*", "D:\\drop\\*"}) {
                types += std::string(types.empty() ? "" : "\x08") + type;
                details += std::string(details.empty() ? "" : "\x08") + detail;
            }
        const std::vector<std::string> connections = {
            "Timeout=" + FirstTimeout() + "\r\nTries=1\r\nPermissions=" + types + "\r\nPermissions_Details=" +
                details + "\r\n",
            "Timeout=10\r\nTries=1\r\nPermissions=14\r\n",
            "Timeout=10\r\nTries=1\r\nCompressionLevel=9\r\nPermissions=" + types + "\r\nPermissions_Details=" +
                details + "\r\n"};
        ASSERT_TRUE(engine.Start(configurations + MoreConfigurations(), connections,
                                 "[Product_1]\r\nCode=NV41\r\nPath=C:\\nv\r\n", {}));
        toPC = p + "/c/nv/TR0007/ToPC";
        toPDA = p + "/c/nv/TR0007/ToPDA";
        in = p + "/c/nv/IN";
        drop = p + "/d/drop";
    }
    void TearDown() override { engine.Stop(); }
    // Added to Configurations.ini (`configurations` is the rest).
    virtual std::string MoreConfigurations() const { return {}; }
    // Connection 1's time-out.
    virtual std::string FirstTimeout() const { return "10"; }

    static std::string Header(char mode, size_t size, const std::string& path)
    {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%010zu", size);
        return std::string(1, mode) + digits + path;
    }
    // "35" and the package's frames.
    static bool Send35(int fd, char mode, const std::string& path, const std::string& package, size_t piece = 1000)
    {
        return WriteAll(fd, Frame("35", Header(mode, package.size(), path))) && SendPackage(fd, package, piece);
    }
    // Code and payload of the next frame that is not a keep-alive; "" when none comes.
    static std::string Answer(int fd, int timeoutMs = 20000)
    {
        ClientFrame frame;
        return ReadAnswer(fd, frame, timeoutMs) ? frame.Code + frame.Payload : std::string();
    }
    // "98" answered with "98" (the date and time are not asked for here).
    static bool End(int fd)
    {
        ClientFrame frame;
        const bool ok = WriteAll(fd, Frame("98", "")) && ReadAnswer(fd, frame) && frame.Code == "98";
        ::close(fd);
        return ok;
    }
    // The temporary folders of the requests are all gone.
    bool NoTemporaryFolders() const
    {
        for (const std::string& folder : {toPC, toPDA})
            for (const auto& entry : std::filesystem::directory_iterator(folder))
                if (entry.path().filename().string().rfind("TempR_", 0) == 0)
                    return false;
        return true;
    }
    std::vector<std::string> Packages(const std::vector<std::pair<std::string, std::string>>& inputs)
    {
        return PackAll(inputs, work.Path());
    }

    InProcessEngine engine;
    TempFolder work;
    std::string p, toPC, toPDA, in, drop, configurations;
};

// Every store mode into the terminal's ToPC folder, below the product path and through a drive
// letter, with files of 1000, 999, 1001 and 0 bytes, in an LZMA and a ZIP session.
TEST_F(FileRequests, StoreModesInEveryKindOfFolder)
{
    struct Place
    {
        std::string Path; // as the terminal writes it
        std::string Folder;
    };
    const Place places[] = {{"X.TXT", toPC}, {"\\IN\\X.TXT", in}, {"D:\\drop\\X.TXT", drop}};
    const std::string a = SampleBytes(1000, 1);
    const std::string b = SampleBytes(999, 2);
    const std::string c = SampleBytes(1001, 3);
    for (const auto& [kind, type, extension] :
         {std::tuple<std::string, int, std::string>{"lzma", 2, ".LZM"}, {"zip", 1, ".ZIP"}}) {
        SCOPED_TRACE(kind);
        const std::vector<std::string> packages = Packages({{kind, a}, {kind, b}, {kind, c}, {kind, ""}});
        const size_t mark = engine.Log().size();
        int fd = engine.Identified(1, 7, type);
        ASSERT_GE(fd, 0);
        for (const Place& place : places) {
            SCOPED_TRACE(place.Path);
            const std::string path = place.Path + extension;
            // "R" twice: the second replaces; "A" appends; "C" keeps X.TXT and takes X_1.TXT.
            const char modes[] = {'R', 'R', 'A', 'C'};
            for (size_t i = 0; i < 4; ++i) {
                ASSERT_TRUE(Send35(fd, modes[i], path, packages[i], i == 2 ? 7 : 1000));
                EXPECT_EQ(Answer(fd), "06OK") << i;
            }
            WriteFile(work / "expected", b + c);
            EXPECT_EQ(RunCommand("cmp -s '" + (work / "expected") + "' '" + place.Folder + "/X.TXT'"), 0);
            EXPECT_EQ(std::filesystem::file_size(place.Folder + "/X_1.TXT"), 0u);
            std::filesystem::remove(place.Folder + "/X.TXT");
            std::filesystem::remove(place.Folder + "/X_1.TXT");
        }
        EXPECT_TRUE(End(fd));
        const std::string log = engine.LogAfter(mark, "1.93");
        EXPECT_TRUE(InProcessEngine::Has(log, "1.37")) << log;
        EXPECT_TRUE(InProcessEngine::Has(log, "1.42")) << log;
        EXPECT_LT(log.find("InternalID(1.42)"), log.find("InternalID(1.93)"));
        EXPECT_TRUE(NoTemporaryFolders());
    }
}

TEST_F(FileRequests, FiftyMegabytesByteExact)
{
    // 4 KiB blocks, each with its own number in front: quick to pack, yet a block out of place
    // shows.
    const std::string block = SampleBytes(4096, 11);
    std::string bytes;
    bytes.reserve(50u << 20);
    for (uint64_t i = 0; i < (50u << 20) / 4096; ++i) {
        bytes.append(reinterpret_cast<const char*>(&i), sizeof i);
        bytes.append(block, sizeof i, std::string::npos);
    }
    const std::vector<std::string> packages = Packages({{"lzma", bytes}, {"zip", bytes}});
    WriteFile(work / "big", bytes);
    for (int type : {2, 1}) {
        SCOPED_TRACE(type);
        int fd = engine.Identified(1, 7, type);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(Send35(fd, 'R', "BIG.BIN.PKG", packages[type == 2 ? 0 : 1], 65536));
        EXPECT_EQ(Answer(fd, 120000), "06OK");
        EXPECT_TRUE(End(fd));
        EXPECT_EQ(RunCommand("cmp -s '" + (work / "big") + "' '" + toPC + "/BIG.BIN'"), 0);
        std::filesystem::remove(toPC + "/BIG.BIN");
    }
}

TEST_F(FileRequests, GetOneFileAndSeveralWithAndWithoutDelete)
{
    const std::string one = SampleBytes(30000, 21);
    WriteFile(toPDA + "/ONE.TXT", one);
    // One file from ToPDA, LZMA: xz unpacks what arrives.
    int fd = engine.Identified(1, 7, 2);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, Frame("36", "RONE.TXT")));
    ReceivedPackage got;
    ASSERT_TRUE(ReadPackage(fd, got)) << got.Other;
    EXPECT_EQ(got.Header, "R" + std::string(10 - std::to_string(got.Bytes.size()).size(), '0') +
                              std::to_string(got.Bytes.size()) + "ONE.TXT.LZM");
    EXPECT_EQ(got.Count, std::to_string(got.Frames));
    ASSERT_TRUE(WriteAll(fd, Frame("06", "OK")));
    EXPECT_TRUE(End(fd));
    WriteFile(work / "one.lzma", got.Bytes);
    EXPECT_EQ(CommandOutput("xz --format=lzma -dc '" + (work / "one.lzma") + "'"), one);
    EXPECT_EQ(ReadFile(toPDA + "/ONE.TXT"), one);
    EXPECT_TRUE(NoTemporaryFolders());

    // Three files from three places, ZIP, with "D": each is deleted once confirmed.
    const std::string files[] = {SampleBytes(5000, 22), SampleBytes(1, 23), SampleBytes(70000, 24)};
    WriteFile(toPDA + "/A.TXT", files[0]);
    WriteFile(in + "/SUB/B.TXT", files[1]);
    WriteFile(drop + "/C.BIN", files[2]);
    fd = engine.Identified(1, 7, 1);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, Frame("36", "DA.TXT\r\\IN\\SUB\\B.TXT\rD:\\drop\\C.BIN")));
    const std::string names[] = {"A.TXT", "B.TXT", "C.BIN"};
    const std::string sources[] = {toPDA + "/A.TXT", in + "/SUB/B.TXT", drop + "/C.BIN"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        ASSERT_TRUE(ReadPackage(fd, got)) << got.Other;
        EXPECT_EQ(got.Header.substr(0, 1), "D");
        EXPECT_EQ(got.Header.substr(11), names[i] + ".ZIP");
        EXPECT_TRUE(std::filesystem::exists(sources[i])) << "deleted before it was confirmed";
        ASSERT_TRUE(WriteAll(fd, Frame("06", "OK")));
        WriteFile(work / "got.zip", got.Bytes);
        EXPECT_EQ(CommandOutput("unzip -p '" + (work / "got.zip") + "'"), files[i]);
    }
    EXPECT_TRUE(End(fd));
    for (const std::string& source : sources)
        EXPECT_FALSE(std::filesystem::exists(source));
    EXPECT_TRUE(NoTemporaryFolders());
}

// A name in the folder that is a link to a file in one of its sub-folders sends that file, reached
// from the held folder one folder at a time.
TEST_F(FileRequests, LinkToAFileBelowItsFolderIsSent)
{
    const std::string below = SampleBytes(3000, 25);
    std::filesystem::create_directories(toPDA + "/sub/deeper");
    WriteFile(toPDA + "/sub/deeper/F.TXT", below);
    std::filesystem::create_symlink("sub/deeper/F.TXT", toPDA + "/ALIAS.TXT");
    int fd = engine.Identified(1, 7, 2);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, Frame("36", "RALIAS.TXT")));
    ReceivedPackage got;
    ASSERT_TRUE(ReadPackage(fd, got)) << got.Other;
    EXPECT_EQ(got.Header.substr(11), "ALIAS.TXT.LZM");
    ASSERT_TRUE(WriteAll(fd, Frame("06", "OK")));
    EXPECT_TRUE(End(fd));
    WriteFile(work / "alias.lzma", got.Bytes);
    EXPECT_EQ(CommandOutput("xz --format=lzma -dc '" + (work / "alias.lzma") + "'"), below);
    EXPECT_TRUE(NoTemporaryFolders());
}

TEST_F(FileRequests, GetListEdgesAndPackingLevel)
{
    WriteFile(toPDA + "/DATA.ZIP", SampleBytes(20000, 31));
    WriteFile(toPDA + "/DATA.TXT", SampleBytes(20000, 32));
    WriteFile(toPDA + "/LATER.TXT", "later");
    // An already packed file goes at level 0 (16 KiB window), any other at the connection's
    // level 4 (4 MiB); the list stops at its first empty entry.
    int fd = engine.Identified(1, 7, 2);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, Frame("36", "RDATA.ZIP\rDATA.TXT\r\rLATER.TXT")));
    ReceivedPackage got;
    ASSERT_TRUE(ReadPackage(fd, got));
    EXPECT_EQ(got.Bytes.substr(0, 5), std::string("\x5d\x00\x40\x00\x00", 5));
    ASSERT_TRUE(WriteAll(fd, Frame("06", "OK")));
    ASSERT_TRUE(ReadPackage(fd, got));
    EXPECT_EQ(got.Bytes.substr(0, 5), std::string("\x5d\x00\x00\x40\x00", 5));
    ASSERT_TRUE(WriteAll(fd, Frame("06", "OK")));
    EXPECT_TRUE(End(fd));

    // An empty list sends nothing and goes on to the end frame.
    fd = engine.Identified(1, 7, 2);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, Frame("36", "R")));
    EXPECT_TRUE(End(fd));
}

TEST_F(FileRequests, EngineStopEndsAPackAtOnce)
{
    WriteFile(toPDA + "/SLOW.BIN", SampleBytes(12u << 20, 71));
    int fd = engine.Identified(3, 7, 2);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, Frame("36", "RSLOW.BIN")));
    // Packing 12 MiB at level 9 takes far longer than the engine's stop may.
    ASSERT_TRUE(WaitUntil([&] { return !NoTemporaryFolders(); }, 30000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(engine.worker->Stop(tess::test::kHangCeiling));
    // Well under the pack's own time, with room for a loaded machine under the sanitizers.
    EXPECT_LT(std::chrono::steady_clock::now() - start, tess::test::kHangCeiling);
    EXPECT_TRUE(NoTemporaryFolders());
    EXPECT_TRUE(std::filesystem::exists(toPDA + "/SLOW.BIN"));
    ::close(fd);
}

TEST_F(FileRequests, ListingsInTheOrderOfTheFileSystem)
{
    for (const char* name : {"b.txt", "A.TXT", "c.dat", "a1.txt", "sub/d.txt", "sub/E.TXT", "Sub2/f.txt",
                             "Sub2/deeper/g.TXT"}) {
        std::filesystem::create_directories(std::filesystem::path(toPDA + "/" + name).parent_path());
        WriteFile(toPDA + "/" + name, "x");
    }
    WriteFile(in + "/k.txt", "x");
    WriteFile(in + "/SUB/l.txt", "x");
    WriteFile(drop + "/m.bin", "x");
    struct Case
    {
        std::string Request;
        std::string Answer;
    } cases[] = {
        // Names compare as their upper-case forms: "A.TXT" before "A1.TXT".
        {"R*.txt", "A.TXT*a1.txt*b.txt"},
        {"S*.txt", "A.TXT*a1.txt*b.txt*sub\\d.txt*sub\\E.TXT*Sub2\\f.txt*Sub2\\deeper\\g.TXT"},
        {"R?.txt", "A.TXT*b.txt"},
        {"R*.*", "A.TXT*a1.txt*b.txt*c.dat*passwd"},
        {"R*", "A.TXT*a1.txt*b.txt*c.dat*passwd"},
        {"Rnothing*", ""},
        // Other folders come back as the terminal named them; links to folders are not entered.
        {"S\\IN\\*.*", "C:\\nv\\IN\\k.txt*C:\\nv\\IN\\SUB\\l.txt"},
        {"RD:\\drop\\*", "D:\\drop\\m.bin"},
        {"Sd:/drop/*.BIN", "d:\\drop\\m.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Request);
        const size_t mark = engine.Log().size();
        int fd = engine.Identified(1, 7, 2);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, Frame("38", c.Request)));
        EXPECT_EQ(Answer(fd), "39" + c.Answer);
        EXPECT_TRUE(End(fd));
        EXPECT_TRUE(InProcessEngine::Has(engine.LogAfter(mark, "1.55"), "1.55"));
    }
}

// A recursive listing enters a folder only while its path on disk stays below PATH_MAX, however the
// engine reaches the folder it holds: a file deeper down could not be named back.
TEST_F(FileRequests, RecursiveListingsStopWhereRealPathsReachPathMax)
{
    // Folders of 200 bytes, then one whose path takes PATH_MAX - 1 bytes (entered) and one below
    // it of PATH_MAX + 1 (not entered), each with a file.
    std::vector<std::string> parts{"DEEP"};
    size_t length = in.size() + 5;
    while (PATH_MAX - 2 - length > NAME_MAX) {
        parts.emplace_back(200, 'd');
        length += 201;
    }
    parts.emplace_back(PATH_MAX - 2 - length, 'e');
    parts.emplace_back("x");
    std::string folder = in;
    std::string shown = "C:\\nv\\IN";
    std::string expected;
    int at = ::open(in.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    for (const std::string& part : parts) {
        folder += "/" + part;
        shown += "\\" + part;
        ASSERT_EQ(::mkdirat(at, part.c_str(), 0755), 0) << part.size();
        const int next = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        at = next;
        ASSERT_GE(at, 0);
        const int file = ::openat(at, "F.TXT", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0);
        ::close(file);
        if (folder.size() < PATH_MAX)
            expected += (expected.empty() ? "" : "*") + shown + "\\F.TXT";
    }
    ::close(at);
    ASSERT_EQ(folder.size(), size_t{PATH_MAX} + 1);
    int fd = engine.Identified(1, 7, 2);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, Frame("38", "S\\IN\\DEEP\\F.TXT")));
    EXPECT_EQ(Answer(fd), "39" + expected);
    EXPECT_TRUE(End(fd));
    EXPECT_TRUE(DeleteFolderTree(Widen(in + "/DEEP")));
}

// Refusals: the answer, the log, and no file anywhere but where it was.
TEST_F(FileRequests, RefusalsLeaveNothingBehind)
{
    const std::vector<std::string> packages = Packages({{"lzma", SampleBytes(5000, 41)}});
    const std::string& package = packages[0];
    struct Case
    {
        int Connection;
        std::string Code;
        std::string Payload;
        std::string Answer;
        const char* LogId;
    } cases[] = {
        {2, "35", Header('R', package.size(), "X.TXT.LZM"), kNotAuthorized, "1.256"},
        {2, "36", "RX.TXT", kNotAuthorized, "1.257"},
        {2, "38", "R*.*", kNotAuthorized, "1.258"},
        {1, "35", Header('R', package.size(), "..\\..\\etc\\passwd.LZM"), kNotAuthorized, "1.256"},
        {1, "35", Header('R', package.size(), "/etc/passwd.LZM"), kNotAuthorized, "1.256"},
        {1, "35", Header('R', package.size(), "\\IN\\LINK\\secret.txt.LZM"), kNotAuthorized, "1.256"},
        {1, "35", Header('R', package.size(), "\\IN\\.."), kNotAuthorized, "1.256"},
        {1, "35", Header('R', package.size(), "\\\\server\\share\\X.TXT.LZM"), kNotAuthorized, "1.256"},
        {1, "35", Header('R', package.size(), "E:\\X.TXT.LZM"), kNotAuthorized, "1.256"},
        {1, "35", Header('R', package.size(), "\\IN\\a:b.LZM"), kNotAuthorized, "1.256"},
        {1, "36", "R..\\..\\etc\\passwd", kNotAuthorized, "1.257"},
        {1, "36", "Rpasswd", kNotAuthorized, "1.257"},
        {1, "36", "R\\IN\\LINK\\secret.txt", kNotAuthorized, "1.257"},
        {1, "36", "R/etc/passwd", kNotAuthorized, "1.257"},
        {1, "36", "RMISSING.TXT", "37File not found!", "1.45"},
        {1, "36", "RSUB", "37File not found!", "1.45"},
        {1, "38", "S\\IN\\LINK\\*.*", kNotAuthorized, "1.258"},
        {1, "38", "S..\\*.*", kNotAuthorized, "1.258"},
    };
    std::filesystem::create_directories(toPDA + "/SUB");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Code + " " + c.Payload);
        const size_t mark = engine.Log().size();
        int fd = engine.Identified(c.Connection, 7, 2);
        ASSERT_GE(fd, 0);
        std::string frames = Frame(c.Code, c.Payload);
        if (c.Code == "35")
            frames += Frame("04", package) + Frame("05", "1");
        ASSERT_TRUE(WriteAll(fd, frames));
        EXPECT_EQ(Answer(fd), c.Answer);
        EXPECT_TRUE(ReadAvailable(fd, 300).empty()); // and the session ends
        ::close(fd);
        const std::string log = engine.LogAfter(mark, c.LogId);
        EXPECT_TRUE(InProcessEngine::Has(log, c.LogId)) << log;
        EXPECT_EQ(FilesBelow(toPC), std::vector<std::string>{});
        EXPECT_EQ(FilesBelow(p + "/outside"), std::vector<std::string>{"secret.txt"});
        EXPECT_EQ(ReadFile(p + "/outside/secret.txt"), "secret");
        EXPECT_TRUE(NoTemporaryFolders());
    }
    EXPECT_FALSE(std::filesystem::exists(p + "/c/nv/etc"));
}

// Broken receptions: the answer, the log, and nothing in the target or the temporary folders.
TEST_F(FileRequests, BrokenReceptionsEndTheRequest)
{
    const std::vector<std::string> packages = Packages({{"lzma", SampleBytes(50000, 51)}});
    const std::string& package = packages[0];
    const std::string header = Frame("35", Header('R', package.size(), "\\IN\\NEW.TXT.LZM"));
    struct Case
    {
        const char* What;
        std::string Frames;
        std::string Answer;
        const char* LogId;
    } cases[] = {
        {"wrong count", Frame("04", package) + Frame("05", "2"), "06NOTOK", "1.160"},
        {"97 in the middle", Frame("04", package.substr(0, 1000)) + Frame("97", "cancelled"), "", "1.218"},
        {"truncated package", Frame("04", package.substr(0, package.size() - 100)) + Frame("05", "1"), "06NOTOK",
         "1.159"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const size_t mark = engine.Log().size();
        int fd = engine.Identified(1, 7, 2);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, header + c.Frames));
        EXPECT_EQ(Answer(fd, 5000), c.Answer);
        // After a refused file an end frame is not answered: the session ends.
        WriteAll(fd, Frame("98", ""));
        EXPECT_TRUE(ReadAvailable(fd, 300).empty());
        ::close(fd);
        const std::string log = engine.LogAfter(mark, "1.41");
        EXPECT_TRUE(InProcessEngine::Has(log, c.LogId)) << log;
        EXPECT_TRUE(InProcessEngine::Has(log, "1.41")) << log;
        EXPECT_FALSE(std::filesystem::exists(in + "/NEW.TXT"));
        EXPECT_TRUE(NoTemporaryFolders());
    }

    // A link lost in the middle of a file.
    int fd = engine.Identified(1, 7, 2);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, header + Frame("04", package.substr(0, 20000))));
    ::close(fd);
    EXPECT_TRUE(WaitUntil([&] { return NoTemporaryFolders(); }, kHangCeilingMs));
    EXPECT_FALSE(std::filesystem::exists(in + "/NEW.TXT"));
}

TEST_F(FileRequests, RetryAfterARefusedFile)
{
    const std::vector<std::string> packages = Packages({{"zip", "second try"}});
    const size_t mark = engine.Log().size();
    int fd = engine.Identified(1, 7, 1);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, Frame("35", Header('R', packages[0].size(), "R.TXT.ZIP")) +
                                 Frame("04", packages[0]) + Frame("05", "3")));
    EXPECT_EQ(Answer(fd), "06NOTOK");
    ASSERT_TRUE(Send35(fd, 'R', "R.TXT.ZIP", packages[0]));
    EXPECT_EQ(Answer(fd), "06OK");
    EXPECT_TRUE(End(fd));
    EXPECT_EQ(ReadFile(toPC + "/R.TXT"), "second try");
    const std::string log = engine.LogAfter(mark, "1.93");
    EXPECT_TRUE(InProcessEngine::Has(log, "1.41")) << log;
    EXPECT_TRUE(InProcessEngine::Has(log, "1.167")) << log;
    EXPECT_TRUE(NoTemporaryFolders());
}

// Two terminals store "C" files of one name in one folder at the same moment: every file stays.
TEST_F(FileRequests, TwoTerminalsKeepBothNewFiles)
{
    constexpr int kEach = 8;
    std::vector<std::pair<std::string, std::string>> inputs;
    for (int i = 0; i < 2 * kEach; ++i)
        inputs.emplace_back("lzma", "file " + std::to_string(i) + " " + SampleBytes(20000, 60u + static_cast<unsigned>(i)));
    const std::vector<std::string> packages = Packages(inputs);
    std::vector<std::string> answers(2);
    auto terminal = [&](int who) {
        int fd = engine.Identified(1, 7 + who, 2);
        if (fd < 0)
            return;
        std::string all;
        for (int i = 0; i < kEach; ++i) {
            if (!Send35(fd, 'C', "\\IN\\SAME.TXT.LZM", packages[static_cast<size_t>(who * kEach + i)]))
                break;
            all += Answer(fd);
        }
        End(fd);
        answers[static_cast<size_t>(who)] = all;
    };
    std::thread first(terminal, 0);
    std::thread second(terminal, 1);
    first.join();
    second.join();
    std::string allOk;
    for (int i = 0; i < kEach; ++i)
        allOk += "06OK";
    EXPECT_EQ(answers[0], allOk);
    EXPECT_EQ(answers[1], allOk);
    std::set<std::string> stored;
    for (const std::string& name : FilesBelow(in))
        if (name.rfind("SAME", 0) == 0)
            stored.insert(ReadFile(in + "/" + name));
    std::set<std::string> sent;
    for (const auto& input : inputs)
        sent.insert(input.second);
    EXPECT_EQ(stored, sent);
}

// Every "04" holds 1000 bytes but the last, whatever the package size: a terminal places the
// pieces at 1000-byte offsets and checks the "05" count against the size.
TEST_F(FileRequests, SentPiecesHoldAThousandBytes)
{
    // Noise does not compress: the packages stay above 1 MiB, past several of the sender's reads.
    std::string noise(1500000, '\0');
    std::mt19937 random(81);
    for (char& c : noise)
        c = static_cast<char>(random());
    WriteFile(toPDA + "/NOISE.BIN", noise);
    for (int type : {2, 1}) {
        SCOPED_TRACE(type);
        int fd = engine.Identified(1, 7, type);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, Frame("36", "RNOISE.BIN")));
        ReceivedPackage got;
        ASSERT_TRUE(ReadPackage(fd, got, 60000)) << got.Other;
        ASSERT_GT(got.Bytes.size(), 1u << 20);
        const size_t expected = (got.Bytes.size() + 999) / 1000;
        EXPECT_EQ(got.Pieces.size(), expected);
        EXPECT_EQ(got.Count, std::to_string(expected));
        size_t shortPieces = 0;
        for (size_t i = 0; i + 1 < got.Pieces.size(); ++i)
            shortPieces += got.Pieces[i] != 1000 ? 1 : 0;
        EXPECT_EQ(shortPieces, 0u);
        EXPECT_EQ(got.Pieces.back(), got.Bytes.size() - 1000 * (expected - 1));
        ASSERT_TRUE(WriteAll(fd, Frame("06", "OK")));
        EXPECT_TRUE(End(fd));
        WriteFile(work / "noise.pkg", got.Bytes);
        const std::string unpack = type == 2 ? "xz --format=lzma -dc '" : "unzip -p '";
        EXPECT_EQ(CommandOutput(unpack + (work / "noise.pkg") + "'"), noise);
    }
}

// "36" with "D" deletes only the file that was sent: one rewritten or replaced while it was on
// the wire stays, with 1.323, and the next entry is still served.
TEST_F(FileRequests, DeleteKeepsAFileChangedWhileItWasSent)
{
    struct Case
    {
        const char* What;
        std::function<void(const std::string&)> Change;
    } cases[] = {
        {"rewritten in place", [](const std::string& path) { WriteFile(path, "new content, longer than the old"); }},
        {"replaced by rename",
         [](const std::string& path) {
             WriteFile(path + ".new", "old content");
             std::filesystem::rename(path + ".new", path);
         }},
        {"same size, new time",
         [](const std::string& path) {
             WriteFile(path, "OLD CONTENT");
             const auto later = std::filesystem::last_write_time(path) + std::chrono::seconds(5);
             std::filesystem::last_write_time(path, later);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        WriteFile(toPDA + "/KEEP.TXT", "old content");
        WriteFile(toPDA + "/NEXT.TXT", "next");
        const size_t mark = engine.Log().size();
        int fd = engine.Identified(1, 7, 2);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, Frame("36", "DKEEP.TXT\rNEXT.TXT")));
        ReceivedPackage got;
        ASSERT_TRUE(ReadPackage(fd, got)) << got.Other;
        c.Change(toPDA + "/KEEP.TXT");
        const std::string changed = ReadFile(toPDA + "/KEEP.TXT");
        ASSERT_TRUE(WriteAll(fd, Frame("06", "OK")));
        ASSERT_TRUE(ReadPackage(fd, got)) << got.Other;
        ASSERT_TRUE(WriteAll(fd, Frame("06", "OK")));
        EXPECT_TRUE(End(fd));
        EXPECT_EQ(ReadFile(toPDA + "/KEEP.TXT"), changed);
        EXPECT_FALSE(std::filesystem::exists(toPDA + "/NEXT.TXT"));
        for (const auto& entry : std::filesystem::directory_iterator(toPDA))
            EXPECT_NE(entry.path().filename().string().rfind(".tess", 0), 0u) << entry.path();
        const std::string log = engine.LogAfter(mark, "1.93");
        EXPECT_TRUE(InProcessEngine::Has(log, "1.323")) << log;
        EXPECT_TRUE(InProcessEngine::Has(log, "1.50")) << log; // NEXT.TXT
        std::filesystem::remove(toPDA + "/KEEP.TXT");
    }
}

// The engine's work files have hidden names of its own (a sent file on its way out, a copy on
// its way to its name) and its work folders lie in ToPC and ToPDA: no listing shows them and no
// request sends them, whatever the pattern; names that only look alike are the terminal's.
TEST_F(FileRequests, WorkFilesAndFoldersAreNeverListedOrSent)
{
    WriteFile(toPDA + "/.tess-sent-Ab12Cd", "aside");
    WriteFile(toPDA + "/.tess-sent-Ab12Cde", "a terminal's file");
    WriteFile(in + "/.tess-sent-Zz99Yy", "aside");
    // A copy on its way to its name, and the work folders of transfers in progress.
    WriteFile(toPDA + "/.tess-Qq12Rr", "copy");
    std::filesystem::create_directories(toPDA + "/TempR_20261214_101010_20261214101010123");
    std::filesystem::create_directories(toPC + "/Temp");
    WriteFile(toPDA + "/TempR_20261214_101010_20261214101010123/X.TXT.LZM", "package");
    WriteFile(toPC + "/Temp/X.TXT", "unpacked");
    struct Case
    {
        std::string Code;
        std::string Request;
        std::string Answer;
    } cases[] = {
        {"38", "R.tess*", "39.tess-sent-Ab12Cde"},
        {"38", "S\\IN\\.*", "39"},
        {"38", "S*.LZM", "39"},
        {"38", "S\\TR0007\\ToPC\\*", "39"},
        {"38", "R\\TR0007\\ToPDA\\TempR_20261214_101010_20261214101010123\\*", "39"},
        {"36", "R.tess-sent-Ab12Cd", "37File not found!"},
        {"36", "D\\IN\\.tess-sent-Zz99Yy", "37File not found!"},
        {"36", "R.tess-Qq12Rr", "37File not found!"},
        {"36", "R\\TR0007\\ToPDA\\TempR_20261214_101010_20261214101010123\\X.TXT.LZM", "37File not found!"},
        {"36", "D\\TR0007\\ToPC\\Temp\\X.TXT", "37File not found!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Code + c.Request);
        int fd = engine.Identified(1, 7, 2);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, Frame(c.Code, c.Request)));
        EXPECT_EQ(Answer(fd), c.Answer);
        ::close(fd);
    }
    EXPECT_EQ(ReadFile(toPDA + "/.tess-sent-Ab12Cd"), "aside");
    EXPECT_EQ(ReadFile(in + "/.tess-sent-Zz99Yy"), "aside");
    EXPECT_EQ(ReadFile(toPC + "/Temp/X.TXT"), "unpacked");
}

// Paths many folders deep below a granted folder, written with either separator: each request
// gets its own answer and the engine serves on. One longer than the system can hold is refused
// before any part of it is walked.
TEST_F(FileRequests, DeepPathsAreAnsweredAndTheEngineServesOn)
{
    const std::vector<std::string> packages = Packages({{"lzma", SampleBytes(1500, 97)}});
    const std::string& package = packages[0];
    WriteFile(toPDA + "/KEPT.TXT", "kept");
    struct Request
    {
        std::string Code;
        std::string Lead; // before the path
        std::string Name; // after the folders
        std::string Answer;
        const char* LogId;
    };
    const Request requests[] = {
        {"38", "N", "*", "39", "1.55"},
        {"38", "S", "*", "39", "1.55"},
        {"36", "R", "F.TXT", "37File not found!", "1.45"},
        {"35", "", "F.TXT.LZM", "06NOTOK", "1.164"},
    };
    for (const size_t depth : {29u, 30u, 200u, 50000u}) {
        for (const char separator : {'\\', '/'}) {
            // Below the product path ("\TR0007\x\...") and relative to it ("TR0007/x/...").
            std::string path = separator == '\\' ? "\\TR0007\\" : "TR0007/";
            path.reserve(path.size() + 2 * depth + 16);
            for (size_t level = 0; level < depth; ++level)
                (path += 'x') += separator;
            for (const Request& r : requests) {
                SCOPED_TRACE(r.Code + r.Lead + " " + std::to_string(depth) + " " + separator);
                const bool tooLong = depth == 50000;
                const size_t mark = engine.Log().size();
                int fd = engine.Identified(1, 7, 2);
                ASSERT_GE(fd, 0) << "the engine no longer serves";
                std::string frames = r.Code == "35" ? Frame("35", Header('R', package.size(), path + r.Name)) +
                                                          Frame("04", package) + Frame("05", "1")
                                                    : Frame(r.Code, r.Lead + path + r.Name);
                ASSERT_TRUE(WriteAll(fd, frames));
                EXPECT_EQ(Answer(fd), tooLong ? kNotAuthorized : r.Answer);
                ::close(fd);
                // A path longer than any path can be is refused before the request is served.
                const char* logId = tooLong ? "1.340" : r.LogId;
                EXPECT_TRUE(InProcessEngine::Has(engine.LogAfter(mark, logId), logId));
            }
        }
    }
    // Still serving, and nothing was made on the way.
    int fd = engine.Identified(1, 7, 2);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, Frame("38", "SKEPT*")));
    EXPECT_EQ(Answer(fd), "39KEPT.TXT");
    EXPECT_TRUE(End(fd));
    EXPECT_FALSE(std::filesystem::exists(p + "/c/nv/TR0007/x"));
    EXPECT_TRUE(WaitUntil([&] { return NoTemporaryFolders(); }, kHangCeilingMs));
}

// Names and folders the engine keeps for its own work: a file stored there would be hidden
// from the terminal and cleared away, so each is refused with "06" "NOTOK" (logged) once its
// frames are read, and the terminal's next file is stored as usual.
TEST_F(FileRequests, UploadsUnderTheEnginesWorkNamesAreRefused)
{
    const std::vector<std::string> packages = Packages({{"lzma", SampleBytes(1200, 98)}});
    const std::string& package = packages[0];
    std::filesystem::create_directories(toPC + "/Temp");
    std::filesystem::create_directories(toPDA + "/TempR_20261214_101010_20261214101010123");
    const std::string refused[] = {
        ".tess-sent-ABCDEF.LZM",
        "\\TR0007\\ToPDA\\.tess-sent-Ab12Cd.ZIP",
        ".tess-Zz09yX.LZM",
        "\\TR0007\\ToPC\\Temp\\X.TXT.LZM",
        "TR0007/ToPDA/TempR_20261214_101010_20261214101010123/X.TXT.LZM",
        // A file under a work folder's name would take that folder's place.
        "Temp.LZM",
        "\\TR0007\\ToPDA\\tEMP.ZIP",
        "TempR_1.LZM",
    };
    for (const std::string& path : refused) {
        SCOPED_TRACE(path);
        const size_t mark = engine.Log().size();
        int fd = engine.Identified(1, 7, 2);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(Send35(fd, 'R', path, package));
        EXPECT_EQ(Answer(fd), "06NOTOK");
        // The terminal goes on with its next file, which is stored.
        ASSERT_TRUE(Send35(fd, 'R', "GOOD.TXT.LZM", package));
        EXPECT_EQ(Answer(fd), "06OK");
        EXPECT_TRUE(End(fd));
        const std::string log = engine.LogAfter(mark, "1.321");
        EXPECT_TRUE(InProcessEngine::Has(log, "1.321")) << log;
        EXPECT_NE(log.find("A name the engine keeps for its work files!"), std::string::npos) << log;
        EXPECT_EQ(FilesBelow(toPC), std::vector<std::string>{"GOOD.TXT"});
        EXPECT_EQ(FilesBelow(toPDA), std::vector<std::string>{"passwd"}); // the fixture's link
        std::filesystem::remove(toPC + "/GOOD.TXT");
    }
    // Names that only look alike are the terminal's own.
    for (const std::string name : {".tess-sent-ABCDEFG", ".tess-ABCDE", "Temp.TXT", "TempR"}) {
        SCOPED_TRACE(name);
        int fd = engine.Identified(1, 7, 2);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(Send35(fd, 'R', name + ".LZM", package));
        EXPECT_EQ(Answer(fd), "06OK");
        EXPECT_TRUE(End(fd));
        fd = engine.Identified(1, 7, 2);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, Frame("38", "R\\TR0007\\ToPC\\" + name)));
        EXPECT_EQ(Answer(fd), "39C:\\nv\\TR0007\\ToPC\\" + name);
        EXPECT_TRUE(End(fd));
    }
}

// Names a listing could not carry back: control characters (a listing separates with CR),
// wildcards (it separates with "*", and requests take both as patterns), bytes a UTF-8 session
// cannot decode (two such names would be stored as one). Each is refused with "06" "NOTOK"
// before anything is stored; every name that is stored lists and fetches back as it was sent.
TEST_F(FileRequests, NamesAListingCannotCarryAreRefused)
{
    const std::string content = SampleBytes(1500, 77);
    const std::vector<std::string> packages = Packages({{"lzma", content}});
    const std::string& package = packages[0];
    struct Case
    {
        std::string Name;
        bool Stored;
    } cases[] = {
        {"a\rb.TXT", false},  {"a\nb.TXT", false},   {"tab\tx.TXT", false}, {std::string("nul\x01.TXT"), false},
        {"del\x7f.TXT", false}, {"a*b.TXT", false},   {"a?b.TXT", false},    {"\xff.TXT", false},
        {"\xfe.TXT", false},    {"\xc3(.TXT", false}, {"\xed\xa0\x80.TXT", false},
        // Names that only come near them are the terminal's.
        {"\xc3\xa4\xe2\x82\xac.TXT", true}, {"a+b [1] (x) #~!.TXT", true}, {"\xef\xbf\xbc.TXT", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const size_t mark = engine.Log().size();
        int fd = engine.Identified(1, 7, 2);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(Send35(fd, 'R', c.Name + ".LZM", package));
        EXPECT_EQ(Answer(fd), c.Stored ? "06OK" : "06NOTOK");
        // The terminal goes on with its next file.
        ASSERT_TRUE(Send35(fd, 'R', "NEXT.TXT.LZM", package));
        EXPECT_EQ(Answer(fd), "06OK");
        EXPECT_TRUE(End(fd));
        if (!c.Stored) {
            const std::string log = engine.LogAfter(mark, "1.321");
            EXPECT_TRUE(InProcessEngine::Has(log, "1.321")) << log;
            EXPECT_EQ(FilesBelow(toPC), std::vector<std::string>{"NEXT.TXT"});
            EXPECT_TRUE(NoTemporaryFolders());
            continue;
        }
        EXPECT_EQ(FilesBelow(toPC), (std::vector<std::string>{"NEXT.TXT", c.Name})) << c.Name;
        // Listed and fetched back under the very bytes it was sent with.
        fd = engine.Identified(1, 7, 2);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, Frame("38", "R\\TR0007\\ToPC\\" + c.Name)));
        EXPECT_EQ(Answer(fd), "39C:\\nv\\TR0007\\ToPC\\" + c.Name);
        ::close(fd);
        fd = engine.Identified(1, 7, 2);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, Frame("36", "R\\TR0007\\ToPC\\" + c.Name)));
        ReceivedPackage fetched;
        ASSERT_TRUE(ReadPackage(fd, fetched)) << fetched.Other;
        EXPECT_EQ(fetched.Header.substr(11), c.Name + ".LZM");
        ::close(fd);
        std::filesystem::remove(toPC + "/" + c.Name);
    }
}

// The policy compares paths without regard to case (the detail C:\nv\TR0007\* grants
// \tr0007\topda): a file is then the one on disk whose name differs only in case, and a missing
// one is "File not found!"; the wire keeps the terminal's spelling.
TEST_F(FileRequests, PathsInAnotherCaseThanOnDisk)
{
    WriteFile(toPDA + "/Mine.txt", "mine");
    WriteFile(toPC + "/Old.txt", "old");
    {
        int fd = engine.Identified(1, 7, 2);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, Frame("36", "D\\tr0007\\topda\\MINE.TXT")));
        ReceivedPackage got;
        ASSERT_TRUE(ReadPackage(fd, got)) << got.Other;
        EXPECT_EQ(got.Header.substr(0, 1) + got.Header.substr(11), "DMINE.TXT.LZM");
        ASSERT_TRUE(WriteAll(fd, Frame("06", "OK")));
        EXPECT_TRUE(End(fd));
        WriteFile(work / "mine.lzma", got.Bytes);
        EXPECT_EQ(CommandOutput("xz --format=lzma -dc '" + (work / "mine.lzma") + "'"), "mine");
        EXPECT_FALSE(std::filesystem::exists(toPDA + "/Mine.txt"));
    }
    struct Case
    {
        std::string Code;
        std::string Request;
        std::string Answer;
        std::string Log;
    } cases[] = {
        {"36", "R\\tr0007\\topda\\missing.txt", "37File not found!", "1.45"},
        {"38", "R\\TR0007\\TOPC\\*.TXT", "39C:\\nv\\TR0007\\TOPC\\Old.txt", "1.55"},
        {"36", "R\\tr0008\\topda\\mine.txt", kNotAuthorized, "1.257"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Code + c.Request);
        const size_t mark = engine.Log().size();
        int fd = engine.Identified(1, 7, 2);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, Frame(c.Code, c.Request)));
        EXPECT_EQ(Answer(fd), c.Answer);
        ::close(fd);
        EXPECT_TRUE(InProcessEngine::Has(engine.LogAfter(mark, c.Log), c.Log));
    }
}

// Names of 252 UTF-8 bytes (84 x U+8A9E) are legal on Linux and on terminals: the package, four
// bytes longer, needs a name of its own; the wire and the stored file keep the terminal's.
TEST_F(FileRequests, NamesAsLongAsTheFileSystemAllows)
{
    std::string name;
    for (int i = 0; i < 84; ++i)
        name += "\xE8\xAA\x9E";
    ASSERT_EQ(name.size(), 252u);
    const std::string content = SampleBytes(3000, 91);
    const std::vector<std::string> packages = Packages({{"lzma", content}, {"zip", content}});
    for (int type : {2, 1}) {
        SCOPED_TRACE(type);
        const std::string extension = type == 2 ? ".LZM" : ".ZIP";
        int fd = engine.Identified(1, 7, type);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(Send35(fd, 'R', name + extension, packages[type == 2 ? 0 : 1]));
        EXPECT_EQ(Answer(fd), "06OK");
        EXPECT_TRUE(End(fd));
        EXPECT_EQ(ReadFile(toPC + "/" + name), content);

        std::filesystem::rename(toPC + "/" + name, toPDA + "/" + name);
        fd = engine.Identified(1, 7, type);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, Frame("36", "D" + name)));
        ReceivedPackage got;
        ASSERT_TRUE(ReadPackage(fd, got)) << got.Other;
        EXPECT_EQ(got.Header.substr(11), name + extension);
        ASSERT_TRUE(WriteAll(fd, Frame("06", "OK")));
        EXPECT_TRUE(End(fd));
        WriteFile(work / "long.pkg", got.Bytes);
        const std::string unpack = type == 2 ? "xz --format=lzma -dc '" : "unzip -p '";
        EXPECT_EQ(CommandOutput(unpack + (work / "long.pkg") + "'"), content);
        EXPECT_FALSE(std::filesystem::exists(toPDA + "/" + name));
        EXPECT_TRUE(NoTemporaryFolders());
    }
}

// Failures that are not the policy's get the answers and logs of the failure tables; the
// policy's refusals stay "37" "Path not authorized...".
TEST_F(FileRequests, FailuresThatAreNotThePolicys)
{
    const std::vector<std::string> packages = Packages({{"lzma", SampleBytes(2000, 95)}});
    const std::string tooLong(300, 'n');
    struct Case
    {
        const char* What;
        std::string Code;
        std::string Payload;
        std::string Answer;
        const char* LogId;
    } cases[] = {
        {"store into a missing sub-folder", "35", Header('R', packages[0].size(), "\\IN\\nodir\\x.txt.LZM"), "06NOTOK",
         "1.164"},
        {"fetch from a missing sub-folder", "36", "R\\IN\\nodir\\x.txt", "37File not found!", "1.45"},
        {"store a name too long for the file system", "35", Header('R', packages[0].size(), tooLong + ".LZM"),
         "06NOTOK", "1.164"},
        {"fetch a name too long for the file system", "36", "R" + tooLong, "37File not found!", "1.45"},
        // A folder on the path that is a file or a FIFO is a folder that does not exist.
        {"store below a file", "35", Header('R', packages[0].size(), "\\IN\\afile\\x.txt.LZM"), "06NOTOK",
         "1.164"},
        {"fetch from below a file", "36", "R\\IN\\afile\\x.txt", "37File not found!", "1.45"},
        {"list below a file", "38", "N\\IN\\afile\\*", "39", "1.55"},
        {"store below a FIFO", "35", Header('R', packages[0].size(), "\\IN\\fifo\\x.txt.LZM"), "06NOTOK",
         "1.164"},
        {"fetch from below a FIFO", "36", "R\\IN\\fifo\\x.txt", "37File not found!", "1.45"},
        {"list below a FIFO", "38", "N\\IN\\fifo\\*", "39", "1.55"},
    };
    WriteFile(in + "/afile", "a file, no folder");
    ASSERT_EQ(::mkfifo((in + "/fifo").c_str(), 0660), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const size_t mark = engine.Log().size();
        int fd = engine.Identified(1, 7, 2);
        ASSERT_GE(fd, 0);
        std::string frames = Frame(c.Code, c.Payload);
        if (c.Code == "35")
            frames += Frame("04", packages[0]) + Frame("05", "1");
        ASSERT_TRUE(WriteAll(fd, frames));
        EXPECT_EQ(Answer(fd), c.Answer);
        ::close(fd);
        const std::string log = engine.LogAfter(mark, c.LogId);
        EXPECT_TRUE(InProcessEngine::Has(log, c.LogId)) << log;
        EXPECT_FALSE(InProcessEngine::Has(log, "1.256")) << log;
        EXPECT_FALSE(InProcessEngine::Has(log, "1.257")) << log;
        EXPECT_FALSE(InProcessEngine::Has(log, "1.258")) << log;
        EXPECT_TRUE(WaitUntil([&] { return NoTemporaryFolders(); }, kHangCeilingMs));
    }
    EXPECT_FALSE(std::filesystem::exists(in + "/nodir"));
    EXPECT_EQ(ReadFile(in + "/afile"), "a file, no folder");
}

// A package without a declared size (Python's FORMAT_ALONE) unpacks only while the file
// systems it is written to keep the reserve; a declared size that does not fit is refused
// before anything is written. Both answer "06" "NOTOK" with 1.159 and leave nothing behind.
TEST_F(FileRequests, UnpackingKeepsTheFreeSpaceReserve)
{
    SmallFileSystem small(drop, "8m");
    ASSERT_TRUE(small.Mounted()) << small.Why();
    WriteFile(p + "/Configurations.ini", ReadFile(p + "/Configurations.ini") +
                                             "[General]\r\nUnpackFreeSpaceReserve=2097152\r\n");
    const std::vector<std::string> packages =
        Packages({{"lzma", std::string(64u << 20, '\0')}, {"zip", std::string(7u << 20, 'z')},
                  {"lzma", std::string(1u << 20, 'f')}});
    ASSERT_LT(packages[0].size(), 64u << 10);
    struct Case
    {
        int Type;
        std::string Path;
        const std::string& Package;
        std::string Answer;
    } cases[] = {
        {2, "D:\\drop\\BOMB.BIN.LZM", packages[0], "06NOTOK"},
        {1, "D:\\drop\\SEVEN.BIN.ZIP", packages[1], "06NOTOK"},
        {2, "D:\\drop\\FITS.BIN.LZM", packages[2], "06OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Path);
        const size_t mark = engine.Log().size();
        int fd = engine.Identified(1, 7, c.Type);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(Send35(fd, 'R', c.Path, c.Package));
        EXPECT_EQ(Answer(fd, 60000), c.Answer);
        ::close(fd);
        if (c.Answer == "06NOTOK") {
            const std::string log = engine.LogAfter(mark, "1.41");
            EXPECT_TRUE(InProcessEngine::Has(log, "1.159")) << log;
            EXPECT_NE(log.find("Not enough free disk space"), std::string::npos) << log;
            EXPECT_EQ(FilesBelow(drop), std::vector<std::string>{});
        }
        EXPECT_TRUE(WaitUntil([&] { return NoTemporaryFolders(); }, kHangCeilingMs));
    }
    EXPECT_EQ(FilesBelow(drop), std::vector<std::string>{"FITS.BIN"});
}

// Receiving keeps the same free-space reserve as unpacking: a package whose pieces would take
// the disk below the reserve, announced or not, is stopped at once with "97" (1.339) and leaves
// nothing; the disk keeps its room. A package that fits is stored.
TEST_F(FileRequests, ReceivingKeepsTheFreeSpaceReserve)
{
    SmallFileSystem small(toPC, "8m");
    ASSERT_TRUE(small.Mounted()) << small.Why();
    WriteFile(p + "/Configurations.ini", ReadFile(p + "/Configurations.ini") +
                                             "[General]\r\nUnpackFreeSpaceReserve=2097152\r\n");
    auto freeBytes = [&] {
        struct statvfs sv = {};
        return ::statvfs(toPC.c_str(), &sv) == 0 ? uint64_t(sv.f_bavail) * sv.f_frsize : 0;
    };
    const std::string piece(64u << 10, 'p');
    struct Case
    {
        const char* What;
        size_t Announced; // 0: no size
    } cases[] = {{"announced larger than the room", 7u << 20}, {"no size announced", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const size_t mark = engine.Log().size();
        int fd = engine.Identified(1, 7, 2);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, Frame("35", Header('R', c.Announced, "BIG.BIN.LZM"))));
        // Pieces until the engine answers: 16 MiB would be twice the file system.
        for (int n = 0; n < 256; ++n) {
            struct pollfd ready = {fd, POLLIN, 0};
            if (::poll(&ready, 1, 0) > 0 || !WriteAll(fd, Frame("04", piece)))
                break;
        }
        EXPECT_EQ(Answer(fd), "97");
        ::close(fd);
        const std::string log = engine.LogAfter(mark, "1.41");
        EXPECT_TRUE(InProcessEngine::Has(log, "1.339")) << log;
        EXPECT_NE(log.find("Not enough free disk space to receive the file!"), std::string::npos) << log;
        EXPECT_TRUE(WaitUntil([&] { return NoTemporaryFolders(); }, kHangCeilingMs));
        EXPECT_EQ(FilesBelow(toPC), std::vector<std::string>{});
        EXPECT_GT(freeBytes(), uint64_t(6) << 20);
    }
    const std::vector<std::string> packages = Packages({{"lzma", SampleBytes(1u << 20, 5)}});
    int fd = engine.Identified(1, 7, 2);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Send35(fd, 'R', "FITS.BIN.LZM", packages[0]));
    EXPECT_EQ(Answer(fd), "06OK");
    EXPECT_TRUE(End(fd));
    EXPECT_EQ(FilesBelow(toPC), std::vector<std::string>{"FITS.BIN"});
}

// A product whose terminal folders cannot be made: the package cannot be created ("97",
// 1.268) and a file to fetch is not found; neither is a refusal of the policy.
TEST(FileRequestsWithoutTerminalFolders, FailAsTheFailureTablesSay)
{
    InProcessEngine engine;
    ASSERT_TRUE(engine.Start("[Log]\r\nLogToDatabase=0\r\nLogToFile=1\r\n", {"Timeout=10\r\nTries=1\r\nPermissions=0\r\n"},
                             "[Product_1]\r\nCode=NV41\r\nPath=/proc/x\r\n"))
        << engine.startError;
    TempFolder work;
    const std::vector<std::string> packages = PackAll({{"lzma", "x"}}, work.Path());
    int fd = engine.Identified(1, 7, 2);
    ASSERT_GE(fd, 0);
    size_t mark = engine.Log().size();
    char digits[16];
    std::snprintf(digits, sizeof digits, "%010zu", packages[0].size());
    ASSERT_TRUE(WriteAll(fd, Frame("35", std::string("R") + digits + "X.TXT.LZM") + Frame("04", packages[0]) +
                                 Frame("05", "1")));
    ClientFrame frame;
    ASSERT_TRUE(ReadAnswer(fd, frame));
    EXPECT_EQ(frame.Code + frame.Payload, "97");
    ::close(fd);
    std::string log = engine.LogAfter(mark, "1.268");
    EXPECT_TRUE(InProcessEngine::Has(log, "1.268")) << log;
    EXPECT_FALSE(InProcessEngine::Has(log, "1.256")) << log;

    fd = engine.Identified(1, 7, 2);
    ASSERT_GE(fd, 0);
    mark = engine.Log().size();
    ASSERT_TRUE(WriteAll(fd, Frame("36", "RX.TXT")));
    ASSERT_TRUE(ReadAnswer(fd, frame));
    EXPECT_EQ(frame.Code + frame.Payload, "37File not found!");
    ::close(fd);
    log = engine.LogAfter(mark, "1.45");
    EXPECT_TRUE(InProcessEngine::Has(log, "1.45")) << log;
    engine.Stop();
}

// A product without a path keeps its terminal folders under the program folder: paths that
// start with "\" would reach the engine's own files there and are refused; the terminal's own
// folders stay reachable. No product reaches the engine's own files in any other way either.
class EngineOwnFileRequests : public FileRequests
{
protected:
    void SetUp() override
    {
        p = engine.folder.Path();
        const std::string configurations = "[Log]\r\nLogToDatabase=0\r\nLogToFile=1\r\n[Drives]\r\nC=" + p + "\r\n";
        // 1: synchronise and receive anywhere; 2: everything.
        const std::vector<std::string> connections = {
            "Timeout=10\r\nTries=1\r\nPermissions=1\x08" "4\r\nPermissions_Details=\x08*\r\n",
            "Timeout=10\r\nTries=1\r\nPermissions=0\r\n"};
        ASSERT_TRUE(engine.Start(configurations, connections,
                                 "[Product_1]\r\nCode=VT47\r\nApplication1=/bin/true\r\n"
                                 "[Product_2]\r\nCode=NV50\r\nPath=C:\\\r\n"))
            << engine.startError;
        toPC = p + "/TR0007/ToPC";
        toPDA = p + "/TR0007/ToPDA";
        std::filesystem::create_directories(toPC);
        std::filesystem::create_directories(toPDA);
        std::filesystem::create_directories(p + "/OEM");
        WriteFile(p + "/OEM/OEM.ini", "[OEM]\r\n");
        WriteFile(p + "/TessalineEngine", "engine");
        WriteFile(p + "/free.ini", "free");
        std::filesystem::create_symlink(p + "/Connections.ini", p + "/inside.lnk");
    }
    std::string Snapshot() const
    {
        std::string all;
        for (const char* name : {"Products.ini", "Connections.ini", "Configurations.ini", "TessalineEngine", "OEM/OEM.ini"})
            all += ReadFile(p + "/" + name) + "\n";
        return all;
    }
};

TEST_F(EngineOwnFileRequests, RefusedWithThePolicysAnswer)
{
    const std::vector<std::string> packages = Packages({{"lzma", "[Product_1]\r\nCode=VT47\r\nApplication1=/bin/false\r\n"}});
    const std::string& package = packages[0];
    struct Case
    {
        int Connection;
        const char* Product;
        std::string Code;
        std::string Payload;
        const char* LogId;
    } cases[] = {
        {1, "VT47", "35", Header('R', package.size(), "\\Products.ini.LZM"), "1.256"},
        {1, "VT47", "35", Header('R', package.size(), "\\TessalineEngine.LZM"), "1.256"},
        {2, "VT47", "36", "R\\Connections.ini", "1.257"},
        {2, "VT47", "38", "R\\*", "1.258"},
        {2, "VT47", "38", "S\\TR0007\\*", "1.258"},
        {2, "NV50", "35", Header('R', package.size(), "\\Products.ini.LZM"), "1.256"},
        {2, "NV50", "35", Header('A', package.size(), "\\OEM\\OEM.ini.LZM"), "1.256"},
        {2, "NV50", "35", Header('C', package.size(), "\\Log\\new.txt.LZM"), "1.256"},
        {2, "NV50", "35", Header('R', package.size(), "C:\\TR0007\\..\\Configurations.ini.LZM"), "1.256"},
        {2, "NV50", "36", "R\\Configurations.ini", "1.257"},
        {2, "NV50", "36", "D\\inside.lnk", "1.257"},
        {2, "NV50", "36", "R\\MultiInstanceLock.txt", "1.257"},
        {2, "NV50", "38", "R\\Log\\*", "1.258"},
    };
    const std::string before = Snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Code + " " + c.Payload + " " + c.Product);
        const size_t mark = engine.Log().size();
        int fd = engine.Identified(c.Connection, 7, 2, c.Product);
        ASSERT_GE(fd, 0);
        std::string frames = Frame(c.Code, c.Payload);
        if (c.Code == "35")
            frames += Frame("04", package) + Frame("05", "1");
        ASSERT_TRUE(WriteAll(fd, frames));
        EXPECT_EQ(Answer(fd), kNotAuthorized);
        EXPECT_TRUE(ReadAvailable(fd, 300).empty());
        ::close(fd);
        const std::string log = engine.LogAfter(mark, c.LogId);
        EXPECT_TRUE(InProcessEngine::Has(log, c.LogId)) << log;
        EXPECT_EQ(Snapshot(), before);
    }
    EXPECT_FALSE(std::filesystem::exists(p + "/Log/new.txt"));
    EXPECT_TRUE(std::filesystem::is_symlink(p + "/inside.lnk"));
}

TEST_F(EngineOwnFileRequests, TerminalFoldersStayReachable)
{
    const std::vector<std::string> packages = Packages({{"lzma", "in"}});
    // The product without a path: the terminal's own folders through the forms without "\".
    int fd = engine.Identified(2, 7, 2, "VT47");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Send35(fd, 'R', "X.TXT.LZM", packages[0]));
    EXPECT_EQ(Answer(fd), "06OK");
    EXPECT_TRUE(End(fd));
    EXPECT_EQ(ReadFile(toPC + "/X.TXT"), "in");

    WriteFile(toPDA + "/Y.TXT", "out");
    fd = engine.Identified(2, 7, 2, "VT47");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, Frame("36", "DY.TXT")));
    ReceivedPackage got;
    ASSERT_TRUE(ReadPackage(fd, got)) << got.Other;
    ASSERT_TRUE(WriteAll(fd, Frame("06", "OK")));
    EXPECT_TRUE(End(fd));
    EXPECT_FALSE(std::filesystem::exists(toPDA + "/Y.TXT"));

    // A product whose path is the program folder lists it without the engine's own files.
    fd = engine.Identified(2, 7, 2, "NV50");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, Frame("38", "R\\*.ini")));
    EXPECT_EQ(Answer(fd), "39C:\\free.ini");
    EXPECT_TRUE(End(fd));
    fd = engine.Identified(2, 7, 2, "NV50");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, Frame("38", "S\\TR0007\\*")));
    EXPECT_EQ(Answer(fd), "39C:\\TR0007\\ToPC\\X.TXT");
    EXPECT_TRUE(End(fd));
}

// A listing memory of 1 MiB for each terminal, 2 MiB engine-wide, and folders of long names whose
// listings need more than that.
class ListingMemoryRequests : public FileRequests
{
protected:
    static constexpr int64_t kMiB = 1024 * 1024;
    static constexpr char kBeyondShare[] =
        "37Error listing files!\r\nNot enough listing memory: the terminal's listings need more than its "
        "share of the listing memory (ListingSessionMemory)";
    std::string MoreConfigurations() const override { return Share(1); }
    // Far beyond the hang ceiling: a wait that sat its time-out out would fail the test.
    std::string FirstTimeout() const override { return std::to_string(kUntestedTimeOutSeconds); }
    static std::string Share(int mib)
    {
        return "[General]\r\nListingMemory=" + std::to_string(2 * mib) +
               "\r\nListingSessionMemory=" + std::to_string(mib) + "\r\n";
    }
    // `count` files of 200-character names in each of \IN\BIG and \IN\BIG\MORE; the entries of
    // a listing of BIG and of one of both, in their order.
    void MakeLargeFolders(int count, std::string& big, std::string& both) const
    {
        std::filesystem::create_directories(in + "/BIG/MORE");
        std::string more;
        for (int i = 0; i < count; ++i) {
            char number[16];
            std::snprintf(number, sizeof number, "F%05d", i);
            const std::string name = number + std::string(200 - 10, 'n') + ".TXT";
            WriteFile(in + "/BIG/" + name, "");
            WriteFile(in + "/BIG/MORE/" + name, "");
            big += (big.empty() ? "" : "*") + std::string("C:\\nv\\IN\\BIG\\") + name;
            more += "*C:\\nv\\IN\\BIG\\MORE\\" + name;
        }
        both = big + more;
    }
    // What the engine counted for the refused listing in its log line, at most its share.
    static void ExpectHeldWithinTheShare(const std::string& log, int64_t share)
    {
        const size_t at = log.find("it held ");
        ASSERT_NE(at, std::string::npos) << log;
        long long held = -1;
        long long shown = -1;
        ASSERT_EQ(std::sscanf(log.c_str() + at, "it held %lld bytes of a share of %lld", &held, &shown), 2)
            << log;
        EXPECT_EQ(shown, share);
        EXPECT_GT(held, 0);
        EXPECT_LE(held, share);
    }
};

// A listing is counted as it reads: one that needs more than its terminal's share is refused with
// the request's failure answer once the share is reached, and gives everything back; within the
// share the answer is the one it always was.
TEST_F(ListingMemoryRequests, ALargeListingIsRefusedWithinTheShare)
{
    std::string big, both;
    MakeLargeFolders(1500, big, both);
    WriteFile(in + "/k.txt", "x");
    struct Case
    {
        int ShareMiB;
        std::string Request;
        std::string Answer;
    } cases[] = {
        // 1500 names read from one folder pass 1 MiB before one is listed.
        {1, "R\\IN\\BIG\\*", kBeyondShare},
        {1, "S\\IN\\BIG\\*.TXT", kBeyondShare},
        {1, "R\\IN\\*.txt", "39C:\\nv\\IN\\k.txt"},
        {16, "R\\IN\\BIG\\*", "39" + big},
        {16, "S\\IN\\BIG\\*.TXT", "39" + both},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ShareMiB) + " MiB " + c.Request);
        WriteFile(engine.prog + "/Configurations.ini", configurations + Share(c.ShareMiB));
        const size_t mark = engine.Log().size();
        int fd = engine.Identified(1, 7, 2);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, Frame("38", c.Request)));
        const std::string answer = Answer(fd);
        EXPECT_EQ(answer.size(), c.Answer.size());
        EXPECT_TRUE(answer == c.Answer) << answer.substr(0, 300);
        if (c.Answer == kBeyondShare) {
            // The session ends after the answer, its listing's memory given back.
            EXPECT_EQ(Answer(fd), "");
            ::close(fd);
            ExpectHeldWithinTheShare(engine.LogAfter(mark, "1.336"), c.ShareMiB * kMiB);
        } else {
            EXPECT_TRUE(End(fd));
            EXPECT_TRUE(InProcessEngine::Has(engine.LogAfter(mark, "1.55"), "1.55"));
        }
        EXPECT_EQ(ListingMemory().InUse(), 0);
        EXPECT_EQ(ListingMemory().TerminalHeld(7), 0);
    }
}

// One terminal at its share leaves the rest to the others: its listings are refused, another
// terminal's is answered as always.
TEST_F(ListingMemoryRequests, AnotherTerminalIsServedWhileOneIsAtItsShare)
{
    WriteFile(in + "/k.txt", "x");
    WriteFile(in + "/SUB/l.txt", "x");
    ReadListingMemorySettings(Widen(engine.prog + "/Configurations.ini"));
    CSharedHold atShare(ListingMemory(), 7);
    ASSERT_EQ(atShare.TryTake(kMiB, std::chrono::milliseconds(0)), CSharedHold::Take::Taken);
    for (const int terminal : {7, 8, 7}) {
        SCOPED_TRACE(terminal);
        const size_t mark = engine.Log().size();
        int fd = engine.Identified(1, terminal, 2);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, Frame("38", "S\\IN\\*")));
        if (terminal == 7) {
            EXPECT_EQ(Answer(fd), kBeyondShare);
            ::close(fd);
            EXPECT_TRUE(InProcessEngine::Has(engine.LogAfter(mark, "1.336"), "1.336"));
        } else {
            EXPECT_EQ(Answer(fd), "39C:\\nv\\IN\\k.txt*C:\\nv\\IN\\SUB\\l.txt");
            EXPECT_TRUE(End(fd));
        }
    }
    EXPECT_EQ(ListingMemory().TerminalHeld(7), kMiB);
    EXPECT_EQ(ListingMemory().TerminalHeld(8), 0);
}

// With the engine's listing memory all held by others, a listing waits for room: it is answered
// once room comes back, and its wait ends when its terminal leaves or the engine stops.
TEST_F(ListingMemoryRequests, AListingWaitsForRoomUntilItsTerminalLeavesOrTheEngineStops)
{
    WriteFile(in + "/k.txt", "x");
    enum class Then
    {
        RoomComesBack,
        TerminalLeaves,
        EngineStops
    };
    for (const Then then : {Then::RoomComesBack, Then::TerminalLeaves, Then::EngineStops}) {
        SCOPED_TRACE(static_cast<int>(then));
        ReadListingMemorySettings(Widen(engine.prog + "/Configurations.ini"));
        auto first = std::make_unique<CSharedHold>(ListingMemory(), 7);
        CSharedHold second(ListingMemory(), 9);
        ASSERT_EQ(first->TryTake(kMiB, std::chrono::milliseconds(0)), CSharedHold::Take::Taken);
        ASSERT_EQ(second.TryTake(kMiB, std::chrono::milliseconds(0)), CSharedHold::Take::Taken);
        const size_t mark = engine.Log().size();
        int fd = engine.Identified(1, 8, 2);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, Frame("38", "R\\IN\\*.txt")));
        // Counted for its terminal while it waits for the engine's room.
        ASSERT_TRUE(WaitFor([] { return ListingMemory().TerminalHeld(8) > 0; }));
        switch (then) {
        case Then::RoomComesBack:
            first.reset();
            EXPECT_EQ(Answer(fd), "39C:\\nv\\IN\\k.txt");
            EXPECT_TRUE(End(fd));
            break;
        case Then::TerminalLeaves:
            ::close(fd);
            EXPECT_NE(engine.LogAfter(mark, "1.336").find("the terminal has left"), std::string::npos);
            break;
        case Then::EngineStops:
            engine.Stop(); // within the hang ceiling
            ::close(fd);
            break;
        }
        EXPECT_TRUE(WaitFor([] { return ListingMemory().TerminalHeld(8) == 0; }));
        EXPECT_EQ(ListingMemory().InUse(), first ? 2 * kMiB : kMiB);
    }
}

TEST(TerminalPaths, ResolvedByTheFolderRules)
{
    PathMapper drives;
    drives.SetDrive(u'C', u"/srv/c");
    SessionContext context;
    context.TerminalFolder = u"/srv/c/nv/TR0007";
    context.ProductPath = u"C:\\nv";
    context.ProductFolder = u"/srv/c/nv";
    struct Case
    {
        const char16_t* Text;
        bool Ok;
        const char16_t* Folder;
        const char16_t* Name;
        const char16_t* Shown;
        bool WithoutProductPath = false;
    } cases[] = {
        {u"IN.TXT", true, u"/srv/c/nv/TR0007/ToPC", u"IN.TXT", u""},
        {u"\\IN\\A.TXT", true, u"/srv/c/nv/IN", u"A.TXT", u"C:\\nv\\IN"},
        {u"\\A.TXT", true, u"/srv/c/nv", u"A.TXT", u"C:\\nv"},
        {u"C:\\Data\\A.TXT", true, u"/srv/c/Data", u"A.TXT", u"C:\\Data"},
        {u"C:\\A.TXT", true, u"/srv/c", u"A.TXT", u"C:"},
        {u"sub/x.txt", true, u"/srv/c/nv/sub", u"x.txt", u"sub"},
        {u"\\\\SRV\\SHARE\\A.TXT", false, u"", u"A.TXT", u"\\\\SRV\\SHARE"},
        {u"E:\\A.TXT", false, u"", u"A.TXT", u"E:"},
        {u"..\\..\\etc\\passwd", false, u"", u"passwd", u"..\\..\\etc"},
        {u"\\A.TXT", false, u"", u"A.TXT", u"", true},
        {u"\\IN\\A.TXT", false, u"", u"A.TXT", u"\\IN", true},
        {u"IN.TXT", true, u"/srv/c/nv/TR0007/ToPC", u"IN.TXT", u"", true},
        {u"C:\\..\\..\\etc\\passwd", false, u"", u"passwd", u"C:\\..\\..\\etc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ToUtf8(c.Text));
        SessionContext without = context;
        without.ProductPath.clear();
        const TerminalPath path = ResolveTerminalPath(c.Text, c.WithoutProductPath ? without : context, u"ToPC", drives);
        EXPECT_EQ(path.Ok, c.Ok);
        EXPECT_EQ(path.Folder, c.Folder);
        EXPECT_EQ(path.Name, c.Name);
        EXPECT_EQ(path.TerminalFolder, c.Shown);
    }
}

// A member of the service's group swaps the request's folder (ToPC, or OUT in the group-writable
// terminal folder or drop folder) for a link to a folder only the engine's account may use (one
// the grant covers): once the request has held the folder, between its check and its hold, or
// before the request; or takes away such a link between the check and the hold. A request that
// holds its folder works in the folder it was granted (now under another name); one that cannot
// hold it answers as for a missing folder, and the log names a link it met. Nothing is made in,
// taken from, read in or deleted in the link's folder. (A link in the terminal's own tree before
// the request would refuse a root engine's session at its identification: the drop folder, a
// drive's, takes those rows.)
TEST(FileRequestFolderSwap, RequestsKeepTheFolderTheyChecked)
{
    InProcessEngine engine;
    TempFolder work;
    const std::string p = engine.folder.Path();
    const std::string terminal = p + "/c/nv/TR0007";
    const std::string drop = p + "/d/drop";
    const std::string vault = drop + "/vault";
    for (const std::string& folder : {terminal + "/ToPC", terminal + "/ToPDA", terminal + "/OUT", drop + "/OUT", vault})
        std::filesystem::create_directories(folder);
    ::chmod(terminal.c_str(), 0770);
    ::chmod(drop.c_str(), 0770);
    ::chmod(vault.c_str(), 0700);
    WriteFile(vault + "/DATA.TXT", "the account's own file");
    WriteFile(vault + "/VAULT.TXT", "another of the account's files");

    enum class Swap
    {
        AfterHeld,   // the folder for the link, once the request holds it
        LinkAtHold,  // the folder for the link, between the check and the hold
        GoneAtHold,  // the link (in place before the request) taken away between the check and the hold
        LinkBefore,  // the folder for the link before the request
    };
    std::string swapFolder; // the folder the next request's hooks swap
    Swap swap = Swap::AfterHeld;
    std::atomic<int> swaps{0};
    const auto linkIn = [&] {
        const std::string& folder = swapFolder;
        return ::rename(folder.c_str(), (folder + ".moved").c_str()) == 0 &&
               ::symlink(vault.c_str(), folder.c_str()) == 0;
    };
    const auto prepare = [&](CRequestDispatcher& dispatcher) {
        dispatcher.AfterFileFolderHeld = [&](RequestKind) {
            if (swap == Swap::AfterHeld && linkIn())
                ++swaps;
        };
        dispatcher.BeforeFileFolderHeld = [&](RequestKind) {
            const std::string& folder = swapFolder;
            if ((swap == Swap::LinkAtHold && linkIn()) ||
                (swap == Swap::GoneAtHold && ::rename(folder.c_str(), (folder + ".gone").c_str()) == 0))
                ++swaps;
        };
    };
    std::string types;
    std::string details;
    for (const char* type : {"4", "5", "12"}) {
        types += std::string(types.empty() ? "" : "\x08") + type;
        details += std::string(details.empty() ? "" : "\x08") + "C:\\nv\\TR0007\\*";
        types += std::string("\x08") + type;
        details += "\x08" "D:\\drop\\*";
    }
    ASSERT_TRUE(engine.Start("[Log]\r\nLogToDatabase=0\r\nLogToFile=1\r\n[Drives]\r\nC=" + p + "/c\r\nD=" + p +
                                 "/d\r\n",
                             {"Timeout=10\r\nTries=1\r\nPermissions=" + types + "\r\nPermissions_Details=" + details +
                              "\r\n"},
                             "[Product_1]\r\nCode=NV41\r\nPath=C:\\nv\r\n", {}, prepare))
        << engine.startError;
    const std::vector<std::string> packages = PackAll({{"lzma", "the terminal's upload"}}, work.Path());
    const auto answer = [](int fd) {
        ClientFrame frame;
        return ReadAnswer(fd, frame, 20000) ? frame.Code + frame.Payload : std::string();
    };
    const auto store = [&](const std::string& path) {
        return [&, path](int fd) {
            char digits[16];
            std::snprintf(digits, sizeof digits, "%010zu", packages[0].size());
            if (!WriteAll(fd, Frame("35", std::string("R") + digits + path)) || !SendPackage(fd, packages[0], 1000))
                return std::string("not sent");
            return answer(fd);
        };
    };
    // "36" of a DATA.TXT: the unpacked file, or the answer that came instead.
    const auto fetch = [&](char mode, const std::string& path) {
        return [&, mode, path](int fd) {
            if (!WriteAll(fd, Frame("36", std::string(1, mode) + path)))
                return std::string("not sent");
            ReceivedPackage got;
            if (!ReadPackage(fd, got))
                return got.Other;
            WriteAll(fd, Frame("06", "OK"));
            WriteFile(work / "got.lzma", got.Bytes);
            return CommandOutput("xz --format=lzma -dc '" + (work / "got.lzma") + "'");
        };
    };
    const auto list = [&](const std::string& pattern) {
        return [&, pattern](int fd) {
            return WriteAll(fd, Frame("38", "R" + pattern)) ? answer(fd) : std::string("not sent");
        };
    };

    struct Row
    {
        const char* Request;
        std::string Swapped;
        Swap When;
        // Plays the terminal; what it got, for the row's expectation.
        std::function<std::string(int fd)> Play;
        std::string Expected;
        std::vector<std::string> LeftInMoved; // the granted folder's files afterwards
        bool LinkNamed;                       // a log line names the link
        const char* LastLog;                  // the request's last log line
    };
    const std::string notFound = "37File not found!";
    const std::string packFailed =
        "37Error compressing file!\r\nError compressing file!\r\n\nError: Can not open output file\n";
    const std::string out = terminal + "/OUT";
    const std::string dropOut = drop + "/OUT";
    const std::string dropData = "D:\\drop\\OUT\\DATA.TXT";
    const Row rows[] = {
        {"35", terminal + "/ToPC", Swap::AfterHeld, store("UP.TXT.LZM"), "06OK", {"UP.TXT"}, false, "1.42"},
        {"36 D", out, Swap::AfterHeld, fetch('D', "\\TR0007\\OUT\\DATA.TXT"), "the terminal's file", {}, false, "1.50"},
        {"38", out, Swap::AfterHeld, list("\\TR0007\\OUT\\*.TXT"), "39C:\\nv\\TR0007\\OUT\\DATA.TXT", {"DATA.TXT"},
         false, "1.55"},
        {"35", out, Swap::LinkAtHold, store("\\TR0007\\OUT\\UP.TXT.LZM"), "06NOTOK", {"DATA.TXT"}, true, "1.41"},
        {"36 N", out, Swap::LinkAtHold, fetch('N', "\\TR0007\\OUT\\DATA.TXT"), notFound, {"DATA.TXT"}, true, "1.45"},
        {"36 R", out, Swap::LinkAtHold, fetch('R', "\\TR0007\\OUT\\DATA.TXT"), notFound, {"DATA.TXT"}, true, "1.45"},
        {"36 D", out, Swap::LinkAtHold, fetch('D', "\\TR0007\\OUT\\DATA.TXT"), notFound, {"DATA.TXT"}, true, "1.45"},
        {"36 N", dropOut, Swap::GoneAtHold, fetch('N', dropData), notFound, {"DATA.TXT"}, false, "1.45"},
        {"36 R", dropOut, Swap::GoneAtHold, fetch('R', dropData), notFound, {"DATA.TXT"}, false, "1.45"},
        {"36 D", dropOut, Swap::GoneAtHold, fetch('D', dropData), notFound, {"DATA.TXT"}, false, "1.45"},
        {"35", dropOut, Swap::LinkBefore, store("D:\\drop\\OUT\\UP.TXT.LZM"), "06NOTOK", {"DATA.TXT"}, true, "1.41"},
        {"36 R", dropOut, Swap::LinkBefore, fetch('R', dropData), notFound, {"DATA.TXT"}, true, "1.45"},
        {"36 D", dropOut, Swap::LinkBefore, fetch('D', dropData), notFound, {"DATA.TXT"}, true, "1.45"},
        {"38", dropOut, Swap::LinkBefore, list("D:\\drop\\OUT\\*.TXT"), "39", {"DATA.TXT"}, true, "1.55"},
        // The terminal's own ToPC or ToPDA, where a request for another folder makes its work folder.
        {"35", terminal + "/ToPC", Swap::LinkAtHold, store("D:\\drop\\OUT\\UP.TXT.LZM"), "97", {}, true, "1.41"},
        {"36 D", terminal + "/ToPDA", Swap::LinkAtHold, fetch('D', dropData), packFailed, {}, true, "1.47"},
    };
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, vault.c_str(),
                                  IN_OPEN | IN_ACCESS | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY),
              0);
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.Request) + " " + row.Swapped + " swap " + std::to_string(int(row.When)));
        const std::string& folder = row.Swapped;
        WriteFile(out + "/DATA.TXT", "the terminal's file");
        WriteFile(dropOut + "/DATA.TXT", "the terminal's file");
        swapFolder = row.Swapped;
        swap = row.When;
        if (row.When == Swap::LinkBefore || row.When == Swap::GoneAtHold) {
            ASSERT_TRUE(linkIn());
        }
        const int before = swaps.load();
        const size_t mark = engine.Log().size();
        const int fd = engine.Identified(1, 7, 2);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(row.Play(fd), row.Expected);
        ClientFrame end;
        WriteAll(fd, Frame("98", ""));
        ReadAnswer(fd, end, 20000);
        ::close(fd);
        EXPECT_EQ(swaps.load(), before + (row.When == Swap::LinkBefore ? 0 : 1)) << "the folder was not swapped";
        char events[4096];
        EXPECT_LT(::read(watch, events, sizeof events), 0) << "the link's folder was opened or changed";
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(folder + ".moved"))
            left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, row.LeftInMoved);
        std::vector<std::string> inVault;
        for (const auto& entry : std::filesystem::directory_iterator(vault))
            inVault.push_back(entry.path().filename().string());
        std::sort(inVault.begin(), inVault.end());
        EXPECT_EQ(inVault, (std::vector<std::string>{"DATA.TXT", "VAULT.TXT"}));
        EXPECT_EQ(ReadFile(vault + "/DATA.TXT"), "the account's own file");
        // The line that names the link: one, whichever request met it.
        const std::string log = engine.LogAfter(mark, row.LastLog);
        const size_t named = log.find("InternalID(1.347)");
        EXPECT_EQ(named != std::string::npos, row.LinkNamed) << log;
        if (named != std::string::npos) {
            const std::string line = log.substr(named, log.find('\n', named) - named);
            EXPECT_NE(line.find("\"" + folder + "\""), std::string::npos) << line;
            EXPECT_EQ(log.find("InternalID(1.347)", named + 1), std::string::npos) << log;
        }
        // The test's own looks at the link's folder.
        while (::read(watch, events, sizeof events) > 0) {
        }
        ::unlink(folder.c_str());
        ::unlink((folder + ".gone").c_str());
        ASSERT_EQ(::rename((folder + ".moved").c_str(), folder.c_str()), 0);
        for (const std::string& granted : {terminal + "/ToPC", out, dropOut})
            for (const auto& entry : std::filesystem::directory_iterator(granted))
                std::filesystem::remove_all(entry.path());
    }
    ::close(watch);
    engine.Stop();
}

} // namespace
