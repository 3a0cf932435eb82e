// The file sub-protocol against a real engine worker over loopback TCP: a test dispatcher hands
// each session to ReceiveFile or SendFile with folders of the test's choosing, and the test
// plays the terminal with packages made by Python's lzma and zipfile. Storing is also driven
// directly where the file system is the peer (concurrent stores, failing appends).
#include "engine/services/FileTransfer.h"

#include "common/TextHelpers.h"
#include "tests/engine/services/FileTransferSupport.h"
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

using namespace tess;
using namespace tess::test;

namespace
{

// Results of the service calls made by the sessions, in order.
class Results
{
public:
    void Push(int32_t rc, std::u16string text = {})
    {
        std::lock_guard guard(lock_);
        codes_.push_back(rc);
        texts_.push_back(std::move(text));
        wake_.notify_all();
    }
    // The first `count` results, or fewer when they do not come within 20 s.
    std::vector<int32_t> Wait(size_t count)
    {
        std::unique_lock guard(lock_);
        wake_.wait_for(guard, tess::test::kHangCeiling, [&] { return codes_.size() >= count; });
        return codes_;
    }
    std::u16string Text(size_t index)
    {
        std::lock_guard guard(lock_);
        return index < texts_.size() ? texts_[index] : std::u16string();
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::vector<int32_t> codes_;
    std::vector<std::u16string> texts_;
};

class FileTransfer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Configure("");
    }
    void TearDown() override { engine.Stop(); }

    void Configure(const std::string& general)
    {
        engine.Stop();
        const std::string configurations =
            "[Log]\r\nLogToDatabase=0\r\nLogToFile=1\r\n[Drives]\r\nC=" + work.Path() + "\r\n" + general;
        // Connection 1 sends without pauses, connection 2 pauses 50 ms after each piece and
        // connection 3 30 s.
        const std::vector<std::string> connections = {"Timeout=10\r\nTries=1\r\nPermissions=0\r\n",
                                                      "Timeout=10\r\nTries=1\r\nTimewait=5\r\nPermissions=0\r\n",
                                                      "Timeout=10\r\nTries=1\r\nTimewait=3000\r\nPermissions=0\r\n"};
        ASSERT_TRUE(engine.Start(configurations, connections, "[Product_1]\r\nCode=NV41\r\nPath=C:\\\r\n",
                                 [this](CSincroniza& session, SessionContext& context) {
                                     RequestDispatcher current;
                                     {
                                         std::lock_guard guard(serveLock);
                                         current = serve;
                                     }
                                     return current(session, context);
                                 }));
        prog = engine.prog;
        temp = prog + "/temp";
        target = prog + "/target";
        backup = prog + "/backup";
        std::filesystem::create_directories(target);
    }

    // Each "03" (mode, 10-digit size, package name) goes to ReceiveFile until another frame.
    void ServeReceptions(std::string backupFolder = "")
    {
        Serve([this, backupFolder](CSincroniza& session, SessionContext&) {
            while (session.ReceiveFrame() && session.Frames().RequestCode() == u"03") {
                const std::u16string header =
                    BytesToString(session.Frames().Payload(), session.Frames().PayloadLength(), false);
                const int32_t rc =
                    ReceiveFile(session, header.empty() ? u'\0' : header[0], header.size() > 11 ? header.substr(11) : u"",
                                StringToInt(header.substr(1, 10)), Widen(temp), Widen(target), Widen(backupFolder));
                results.Push(rc);
            }
            return 0;
        });
    }

    std::string Header(char mode, size_t size, const std::string& name)
    {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%010zu", size);
        return std::string(1, mode) + digits + name;
    }

    std::vector<std::string> Packages(const std::vector<std::pair<std::string, std::string>>& inputs)
    {
        return PackAll(inputs, work.Path());
    }
    std::string Package(const std::string& kind, const std::string& bytes) { return Packages({{kind, bytes}})[0]; }

    InProcessEngine engine;
    TempFolder work;
    std::string prog;
    std::string temp;
    std::string target;
    std::string backup;
    Results results;
    // What the next session does; sessions take a copy when they start.
    void Serve(RequestDispatcher what)
    {
        std::lock_guard guard(serveLock);
        serve = std::move(what);
    }
    std::mutex serveLock;
    RequestDispatcher serve = [](CSincroniza&, SessionContext&) { return 0; };
};

TEST(TransferTexts, ProgressAndSpeed)
{
    struct Case
    {
        int64_t Done, Size, Limit;
        const char16_t* Text;
    } progress[] = {
        {76800, 150000, 100000, u"75/146 KB (51%)"},   {50000, 100000, 100000, u"50000/100000 B (50%)"},
        {5, 0, 100000, u"5/0 B (100%)"},                {200, 100, 100000, u"200/100 B (200%)"},
        {25000, 25000, 10000, u"24/24 KB (100%)"},      {10000, 10000, 10000, u"10000/10000 B (100%)"},
        {10001, 10001, 10000, u"9/9 KB (100%)"},
        // 64-bit percentages: no overflow for large files.
        {3000000000LL, 3000000000LL, 100000, u"2929687/2929687 KB (100%)"},
    };
    for (const Case& c : progress)
        EXPECT_EQ(TransferProgressText(c.Done, c.Size, c.Limit), c.Text) << c.Done << "/" << c.Size;
    EXPECT_EQ(TransferSpeedText(100000, 100000), u"100000 B/s");
    EXPECT_EQ(TransferSpeedText(100001, 100000), u"97 KB/s");
    EXPECT_EQ(TransferSpeedText(10001, 10000), u"9 KB/s");
    EXPECT_EQ(StoredNameOf(u"IN.TXT.LZM"), u"IN.TXT");
    EXPECT_EQ(StoredNameOf(u"ABCD"), u"");
    EXPECT_EQ(StoredNameOf(u"A.Z"), u"");
}

// A listed path is judged part by part: a folder the terminal would store under another name
// makes every file below it unreachable under the name it was shown.
TEST(TerminalNames, EveryPartOfAListedPathMustBeStoredAsItIs)
{
    struct Case
    {
        std::u16string Path;
        bool Utf8;
        bool Protocol1;
    } const cases[] = {
        {u"sub/x.TXT", true, true},
        {u"/srv/shared/x.TXT", true, true}, // a path outside the terminal's folder, shown whole
        {u"sub./x.TXT", false, false},
        {u"sub /x.TXT", false, false},
        {u"CON/x.TXT", false, false},
        {u"a|b/x.TXT", false, false},
        {u"sub//x.TXT", false, false},
        {u"sub/", false, false},
        {u"", false, false},
        {u"\u00e9t\u00e9/x.TXT", true, true},
        {u"\u20ac/x.TXT", true, false},
        {u"x/\U0001F600.TXT", true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SessionCarriesName(c.Path, 1), c.Utf8) << ToUtf8(c.Path);
        EXPECT_EQ(SessionCarriesName(c.Path, 0), c.Protocol1) << ToUtf8(c.Path);
    }
}

TEST_F(FileTransfer, ReceivesBothPackageKindsByteExact)
{
    ServeReceptions();
    struct Case
    {
        const char* Kind;
        int Type;
        size_t Size;
        size_t Piece;
    } cases[] = {
        {"lzma", 2, 0, 1000},    {"lzma", 2, 999, 1000},  {"lzma", 2, 1000, 1000}, {"lzma", 2, 1001, 7},
        {"lzma", 2, 300000, 65536}, {"zip", 1, 0, 1000},  {"zip", 1, 999, 1000},   {"zip", 1, 1000, 1},
        {"zip", 1, 1001, 1000},  {"zip", 0, 300000, 1000},
    };
    std::vector<std::pair<std::string, std::string>> inputs;
    for (const Case& c : cases)
        inputs.emplace_back(c.Kind, SampleBytes(c.Size, static_cast<unsigned>(c.Size)));
    const std::vector<std::string> packages = Packages(inputs);
    size_t done = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Kind) + " " + std::to_string(c.Size));
        const std::string& package = packages[done];
        const std::string source = work / ("source" + std::to_string(done) + ".bin");
        const std::string name = "F" + std::to_string(done) + ".BIN";
        int fd = engine.Identified(1, 7, c.Type);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, Frame("03", Header('R', package.size(), name + ".PKG"))));
        ASSERT_TRUE(SendPackage(fd, package, c.Piece));
        ClientFrame answer;
        ASSERT_TRUE(ReadAnswer(fd, answer));
        EXPECT_EQ(answer.Code + answer.Payload, "06OK");
        ASSERT_EQ(results.Wait(++done).back(), ReceiveStored);
        EXPECT_EQ(RunCommand("cmp -s '" + source + "' '" + target + "/" + name + "'"), 0);
        EXPECT_TRUE(FilesBelow(temp).empty()) << "left in the temporary folder";
        ::close(fd);
    }
}

TEST_F(FileTransfer, StatusRowShowsTheTransfer)
{
    Serve([this](CSincroniza& session, SessionContext&) {
        if (!session.ReceiveFrame())
            return 0;
        const std::u16string header =
            BytesToString(session.Frames().Payload(), session.Frames().PayloadLength(), false);
        results.Push(ReceiveFile(session, u'R', header.substr(11), StringToInt(header.substr(1, 10)), Widen(temp),
                                 Widen(target), u""));
        session.ReceiveFrame(); // the session (and its row) lives until the terminal goes
        return 0;
    });
    const std::string package = Package("lzma", SampleBytes(200000, 3));
    int fd = engine.Identified(1, 7, 2);
    ASSERT_GE(fd, 0);
    // Announced above the package's size: more than announced would be refused.
    ASSERT_TRUE(WriteAll(fd, Frame("03", Header('R', 250000, "ROW.TXT.LZM"))));
    ASSERT_TRUE(SendPackage(fd, package));
    ClientFrame answer;
    ASSERT_TRUE(ReadAnswer(fd, answer));
    ASSERT_EQ(results.Wait(1).back(), ReceiveStored);
    const int64_t n = static_cast<int64_t>(package.size());
    EXPECT_EQ(engine.StatusColumn("Status"), "Receiving file ...");
    EXPECT_EQ(engine.StatusColumn("File"), "ROW.TXT");
    ASSERT_LT(n, 250000);
    EXPECT_EQ(engine.StatusColumn("Progress"), std::to_string(n / 1024) + "/244 KB (" +
                                                   std::to_string(n * 100 / 250000) + "%)");
    EXPECT_NE(engine.StatusColumn("Speed").find("B/s"), std::string::npos);
    ::close(fd);
}

// Every refused or broken reception: the terminal's answer, the result, the log, and nothing
// left in the target or the temporary folder.
TEST_F(FileTransfer, FailedReceptionsLeaveNothingBehind)
{
    ServeReceptions();
    const std::string bytes = SampleBytes(50000, 9);
    const std::string package = Package("lzma", bytes);
    struct Case
    {
        const char* What;
        std::string Header;
        std::string Frames; // after the header; empty: the package and its right count
        bool CloseEarly;
        const char* Answer; // "" : none
        int32_t Result;
        const char* LogId;
    } cases[] = {
        {"wrong count", Header('R', package.size(), "A.TXT.LZM"), "", false, "06NOTOK", ReceiveRefused, "1.160"},
        {"terminal gives up", Header('R', package.size(), "A.TXT.LZM"),
         Frame("04", package.substr(0, 1000)) + Frame("97", "battery low"), false, "", ReceiveBroken, "1.218"},
        {"link lost", Header('R', package.size(), "A.TXT.LZM"), Frame("04", package.substr(0, 1000)), true, "",
         ReceiveBroken, ""},
        {"unexpected frame", Header('R', package.size(), "A.TXT.LZM"),
         Frame("04", package.substr(0, 1000)) + Frame("98", ""), false, "", ReceiveBroken, ""},
        {"truncated package", Header('R', package.size(), "A.TXT.LZM"),
         Frame("04", package.substr(0, package.size() / 2)) + Frame("05", "1"), false, "06NOTOK", ReceiveRefused,
         "1.159"},
        {"unknown store mode", Header('X', package.size(), "A.TXT.LZM"), "", false, "06NOTOK", ReceiveRefused,
         "1.320"},
        {"name shorter than the extension", Header('R', package.size(), "A.Z"), "", false, "06NOTOK",
         ReceiveRefused, "1.321"},
        {"name as long as the extension", Header('R', package.size(), ".LZM"), "", false, "06NOTOK",
         ReceiveRefused, "1.321"},
        {"dot-dot name", Header('R', package.size(), "...LZM"), "", false, "06NOTOK", ReceiveRefused, "1.321"},
        // More "04" bytes than announced: refused at once, without waiting for "05".
        {"more pieces than announced", Header('R', 1500, "A.TXT.LZM"),
         Frame("04", package.substr(0, 1000)) + Frame("04", package.substr(1000, 1000)) +
             Frame("04", package.substr(2000, 1000)),
         false, "97", ReceiveBroken, "1.338"},
        {"one piece larger than announced", Header('R', 999, "A.TXT.LZM"), Frame("04", package.substr(0, 1000)), false,
         "97", ReceiveBroken, "1.338"},
        {"more than announced for a refused name", Header('X', 1000, "A.TXT.LZM"),
         Frame("04", package.substr(0, 1000)) + Frame("04", package.substr(1000, 1000)), false, "97", ReceiveBroken,
         "1.338"},
        {"name with a colon", Header('R', package.size(), "a:b.LZM"), "", false, "06NOTOK", ReceiveRefused,
         "1.321"},
    };
    size_t done = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const size_t mark = engine.Log().size();
        int fd = engine.Identified(1, 7, 2);
        ASSERT_GE(fd, 0);
        std::string frames = c.Frames;
        if (frames.empty()) {
            // The whole package; the "wrong count" case announces one frame less.
            const bool wrongCount = std::string(c.What) == "wrong count";
            ASSERT_TRUE(WriteAll(fd, Frame("03", c.Header)));
            ASSERT_TRUE(SendPackage(fd, package, 1000, wrongCount ? static_cast<int>((package.size() + 999) / 1000) - 1 : -1));
        } else {
            ASSERT_TRUE(WriteAll(fd, Frame("03", c.Header) + frames));
        }
        if (c.CloseEarly) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ::close(fd);
            fd = -1;
        }
        if (*c.Answer) {
            ClientFrame answer;
            ASSERT_TRUE(ReadAnswer(fd, answer));
            EXPECT_EQ(answer.Code + answer.Payload, c.Answer);
        }
        EXPECT_EQ(results.Wait(++done).back(), c.Result);
        if (fd >= 0) {
            EXPECT_TRUE(ReadAvailable(fd, 200).find("\x16" "06") == std::string::npos);
            ::close(fd);
        }
        if (*c.LogId) {
            const std::string log = engine.LogAfter(mark, c.LogId);
            EXPECT_TRUE(InProcessEngine::Has(log, c.LogId)) << log;
            if (std::string(c.LogId) == "1.218") {
                EXPECT_NE(log.find("battery low"), std::string::npos) << log;
            }
        }
        EXPECT_TRUE(FilesBelow(target).empty());
        EXPECT_TRUE(FilesBelow(temp).empty());
    }
}

TEST_F(FileTransfer, UnpackingStaysWithinMaxUnpackedSize)
{
    Configure("[General]\r\nMaxUnpackedSize=100000\r\n");
    ServeReceptions();
    struct Case
    {
        const char* Kind;
        int Type;
        size_t Size;
        int32_t Result;
    } cases[] = {
        {"lzma", 2, 100000, ReceiveStored}, {"lzma", 2, 100001, ReceiveRefused}, {"lzma", 2, 5000000, ReceiveRefused},
        {"zip", 1, 100000, ReceiveStored},  {"zip", 1, 100001, ReceiveRefused},
    };
    // Zeros: tiny packages that unpack to a lot.
    std::vector<std::pair<std::string, std::string>> inputs;
    for (const Case& c : cases)
        inputs.emplace_back(c.Kind, std::string(c.Size, '\0'));
    const std::vector<std::string> packages = Packages(inputs);
    size_t done = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Kind) + " " + std::to_string(c.Size));
        const std::string& package = packages[done];
        int fd = engine.Identified(1, 7, c.Type);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, Frame("03", Header('R', package.size(), "Z" + std::to_string(done) + ".BIN.PKG"))));
        ASSERT_TRUE(SendPackage(fd, package));
        ClientFrame answer;
        ASSERT_TRUE(ReadAnswer(fd, answer));
        EXPECT_EQ(answer.Payload, c.Result == ReceiveStored ? "OK" : "NOTOK");
        EXPECT_EQ(results.Wait(++done).back(), c.Result);
        EXPECT_EQ(FilesBelow(target).size(), c.Result == ReceiveStored ? 1u : 0u);
        EXPECT_TRUE(FilesBelow(temp).empty());
        std::filesystem::remove_all(target);
        std::filesystem::create_directories(target);
        ::close(fd);
    }
}

TEST_F(FileTransfer, PackageThatCannotBeWrittenIsBrokenOff)
{
    Serve([this](CSincroniza& session, SessionContext&) {
        if (session.ReceiveFrame())
            results.Push(ReceiveFile(session, u'R', u"A.TXT.LZM", 10, Widen(prog + "/missing/temp"), Widen(target), u""));
        return 0;
    });
    const size_t mark = engine.Log().size();
    int fd = engine.Identified(1, 7, 2);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, Frame("03", Header('R', 10, "A.TXT.LZM"))));
    ClientFrame answer;
    ASSERT_TRUE(ReadAnswer(fd, answer));
    EXPECT_EQ(answer.Code, "97");
    EXPECT_EQ(answer.Payload, "");
    EXPECT_EQ(results.Wait(1).back(), ReceiveBroken);
    const std::string log = engine.LogAfter(mark, "1.268");
    EXPECT_NE(log.find("Unable to open file \"" + prog + "/missing/temp/A.TXT.LZM\" for writing!"), std::string::npos)
        << log;
    ::close(fd);
}

TEST_F(FileTransfer, BackupCopiesOfTransferFiles)
{
    ServeReceptions(backup);
    struct Step
    {
        std::string Name;
        std::vector<std::string> Backups; // the backup folder afterwards
        const char* LogId;
    } steps[] = {
        {"OTHER.TXT", {}, ""},
        {"TRF_B_A.SDF", {"TRF_B_A.SDF"}, "1.232"},
        {"TRF_B_A.SDF", {"TRF_B_A.SDF", "TRF_B_A_1.SDF"}, "1.232"},
        {"TRF_B_A.SDF-journal", {"TRF_B_A.SDF", "TRF_B_A.SDF-journal", "TRF_B_A_1.SDF"}, "1.232"},
        {"ETRF_B_A.SDF-journal",
         {"ETRF_B_A.SDF-journal", "TRF_B_A.SDF", "TRF_B_A.SDF-journal", "TRF_B_A_1.SDF"},
         "1.232"},
        {"TRF_B_A.SDF-journal",
         {"ETRF_B_A.SDF-journal", "TRF_B_A.SDF", "TRF_B_A.SDF-journal", "TRF_B_A_1.SDF", "TRF_B_A_1.SDF-journal"},
         "1.232"},
    };
    std::vector<std::pair<std::string, std::string>> inputs;
    for (size_t i = 0; i < std::size(steps); ++i)
        inputs.emplace_back("lzma", SampleBytes(3000 + i, static_cast<unsigned>(i)));
    const std::vector<std::string> packages = Packages(inputs);
    size_t done = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.Name + " #" + std::to_string(done));
        const std::string& bytes = inputs[done].second;
        const std::string& package = packages[done];
        const size_t mark = engine.Log().size();
        int fd = engine.Identified(1, 7, 2);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, Frame("03", Header('R', package.size(), s.Name + ".LZM"))));
        ASSERT_TRUE(SendPackage(fd, package));
        ClientFrame answer;
        ASSERT_TRUE(ReadAnswer(fd, answer));
        EXPECT_EQ(answer.Payload, "OK");
        ASSERT_EQ(results.Wait(++done).back(), ReceiveStored);
        EXPECT_EQ(FilesBelow(backup), s.Backups);
        EXPECT_EQ(ReadFile(target + "/" + s.Name), bytes);
        if (*s.LogId) {
            EXPECT_TRUE(InProcessEngine::Has(engine.LogAfter(mark, s.LogId), s.LogId));
        }
        ::close(fd);
    }
    // The numbered copy holds the second file, the first copy the first.
    EXPECT_EQ(ReadFile(backup + "/TRF_B_A.SDF"), SampleBytes(3001, 1));
    EXPECT_EQ(ReadFile(backup + "/TRF_B_A_1.SDF"), SampleBytes(3002, 2));
}

TEST_F(FileTransfer, DatedBackupsNeverReplaceEachOther)
{
    ServeReceptions(backup);
    const std::vector<std::string> packages = Packages({{"zip", "first"}, {"zip", "second"}});
    const std::string& package = packages[0];
    const std::string& second = packages[1];
    int fd = engine.Identified(1, 7, 1);
    ASSERT_GE(fd, 0);
    // Two in one session, as fast as the terminal can send them.
    ASSERT_TRUE(WriteAll(fd, Frame("03", Header('R', package.size(), "trf_b_a.txt.ZIP"))));
    ASSERT_TRUE(SendPackage(fd, package));
    ClientFrame answer;
    ASSERT_TRUE(ReadAnswer(fd, answer));
    ASSERT_TRUE(WriteAll(fd, Frame("03", Header('R', second.size(), "TRF_B_A.TXT.ZIP"))));
    ASSERT_TRUE(SendPackage(fd, second));
    ASSERT_TRUE(ReadAnswer(fd, answer));
    EXPECT_EQ(answer.Payload, "OK");
    ASSERT_EQ(results.Wait(2), (std::vector<int32_t>{ReceiveStored, ReceiveStored}));
    const std::vector<std::string> copies = FilesBelow(backup);
    ASSERT_EQ(copies.size(), 2u);
    std::set<std::string> contents;
    for (const std::string& name : copies) {
        // TRF_B_A_YYYYMMDD_HHMMSSmmm.TXT
        EXPECT_EQ(name.size(), std::string("TRF_B_A_20240101_120000000.TXT").size()) << name;
        EXPECT_EQ(name.rfind("TRF_B_A_", 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 4), ".TXT");
        contents.insert(ReadFile(backup + "/" + name));
    }
    EXPECT_EQ(contents, (std::set<std::string>{"first", "second"}));
    ::close(fd);
}

TEST_F(FileTransfer, FailedBackupBreaksOffWithoutConfirmation)
{
    WriteFile(backup, "a file where the backup folder should be");
    ServeReceptions(backup);
    const std::string package = Package("lzma", "data");
    const size_t mark = engine.Log().size();
    int fd = engine.Identified(1, 7, 2);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, Frame("03", Header('R', package.size(), "TRF_B_A.SDF.LZM"))));
    ASSERT_TRUE(SendPackage(fd, package));
    EXPECT_EQ(results.Wait(1).back(), ReceiveBroken);
    EXPECT_TRUE(ReadAvailable(fd, 300).find("\x16" "06") == std::string::npos);
    EXPECT_TRUE(InProcessEngine::Has(engine.LogAfter(mark, "1.231"), "1.231"));
    EXPECT_TRUE(FilesBelow(target).empty());
    EXPECT_TRUE(FilesBelow(temp).empty());
    ::close(fd);
}

// A terminal that hangs up while its unpack or pack waits for the engine's memory gives its place
// up at once, instead of holding it for half its time-out (here 300 s) while others wait behind it.
TEST_F(FileTransfer, AMemoryWaitEndsWhenItsTerminalLeaves)
{
    constexpr int64_t kMiB = 64;
    Configure("[General]\r\nUnpackWindowMemory=" + std::to_string(kMiB) + "\r\nPackWindowMemory=" +
              std::to_string(kMiB) + "\r\n");
    const std::string source = work / "plain.bin";
    WriteFile(source, SampleBytes(20000, 9));
    const std::string package = Package("lzma", SampleBytes(20000, 9));
    struct Case
    {
        const char* What;
        CMemoryBudget& Budget;
        bool Pack;
    } cases[] = {{"unpack", UnpackWindowMemory(), false}, {"pack", PackWindowMemory(), true}};
    size_t done = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Serve([&, pack = c.Pack](CSincroniza& session, SessionContext&) {
            session.Session().SetNegotiatedTimeouts(600, 1);
            if (!pack) {
                if (session.ReceiveFrame() && session.Frames().RequestCode() == u"03") {
                    const std::u16string header =
                        BytesToString(session.Frames().Payload(), session.Frames().PayloadLength(), false);
                    results.Push(ReceiveFile(session, u'R', header.substr(11), StringToInt(header.substr(1, 10)),
                                             Widen(temp), Widen(target), u""));
                }
                return 0;
            }
            if (!session.ReceiveFrame())
                return 0;
            struct stat st{};
            const int fd = OpenFileToSend(source, st);
            const std::u16string error =
                CompressForSession(session, 2, 9, fd, Widen(source), Widen(work / "plain.bin.lzm"));
            if (fd >= 0)
                ::close(fd);
            results.Push(error.empty() ? 0 : -1, error);
            return 0;
        });
        // Another terminal holds all of it.
        c.Budget.SetCapacity(kMiB << 20);
        ASSERT_TRUE(c.Budget.TryTake(kMiB << 20, std::chrono::milliseconds(0)));
        const int fd = engine.Identified(1, 7, 2);
        ASSERT_GE(fd, 0);
        const bool sent = c.Pack ? WriteAll(fd, Frame("XX", "go"))
                                 : WriteAll(fd, Frame("03", Header('R', package.size(), "PLAIN.BIN.LZM"))) &&
                                       SendPackage(fd, package);
        EXPECT_TRUE(sent);
        EXPECT_TRUE(WaitUntil([&] { return c.Budget.PlainWaiting() > 0; }, kHangCeilingMs));
        ::close(fd);
        const std::vector<int32_t> codes = results.Wait(++done);
        c.Budget.Give(kMiB << 20);
        ASSERT_EQ(codes.size(), done) << "the wait went on after its terminal left";
        EXPECT_NE(codes.back(), c.Pack ? 0 : ReceiveStored);
        EXPECT_EQ(c.Budget.PlainWaiting(), 0);
        EXPECT_EQ(c.Budget.InUse(), 0);
        EXPECT_FALSE(std::filesystem::exists(target + "/PLAIN.BIN"));
    }
}

// ---- sending ---------------------------------------------------------------------------------

class FileSending : public FileTransfer
{
protected:
    // "XS" with the tries: SendFile of the package prepared in `outbox`, then the session waits
    // for one more frame (so its status row can be read).
    void ServeSend(const std::string& packageName)
    {
        Serve([this, packageName](CSincroniza& session, SessionContext&) {
            if (!session.ReceiveFrame())
                return 0;
            const int32_t tries = StringToInt(
                BytesToString(session.Frames().Payload(), session.Frames().PayloadLength(), false));
            std::u16string error;
            int64_t size = -1;
            const bool ok =
                SendFile(session, u'R', Widen(packageName), Widen(outbox), tries, 1, error, &size);
            results.Push(ok ? static_cast<int32_t>(size) : -1, error);
            session.ReceiveFrame();
            return 0;
        });
    }
    std::string outbox = work / "outbox";
};

TEST_F(FileSending, PiecesCountAndConfirmation)
{
    std::filesystem::create_directories(outbox);
    const std::string package = SampleBytes(25000, 4);
    WriteFile(outbox + "/OUT.TXT.LZM", package);
    ServeSend("OUT.TXT.LZM");
    int fd = engine.Identified(1, 7, 2);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, Frame("XS", "1")));
    ReceivedPackage got;
    ASSERT_TRUE(ReadPackage(fd, got)) << got.Other;
    EXPECT_EQ(got.Header, "R0000025000OUT.TXT.LZM");
    EXPECT_EQ(got.Frames, 25);
    EXPECT_EQ(got.Count, "25");
    EXPECT_EQ(got.Bytes, package);
    ASSERT_TRUE(WriteAll(fd, Frame("06", "OK")));
    EXPECT_EQ(results.Wait(1).back(), 25000);
    EXPECT_EQ(results.Text(0), u"");
    EXPECT_FALSE(std::filesystem::exists(outbox + "/OUT.TXT.LZM"));
    EXPECT_EQ(engine.StatusColumn("Status"), "Sending file ...");
    EXPECT_EQ(engine.StatusColumn("File"), "OUT.TXT");
    EXPECT_EQ(engine.StatusColumn("Progress"), "24/24 KB (100%)");
    ::close(fd);
}

TEST_F(FileSending, RefusedFileIsSentAgainWhileTriesRemain)
{
    struct Case
    {
        const char* What;
        std::string Answer;
        int Tries;
        int Deliveries;
        const char16_t* Error;
    } cases[] = {
        {"NOTOK with tries 2", "NOTOK\x08" "disk full", 2, 3, u"Error sending file! disk full"},
        {"NOTOK without tries", "NOTOK\x08" "no", 0, 1, u"Error sending file! no"},
        {"refusal", "", 2, 1, u"Error sending file! Client error: not wanted"},
    };
    size_t done = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        std::filesystem::create_directories(outbox);
        WriteFile(outbox + "/OUT.ZIP", SampleBytes(2500, 5));
        ServeSend("OUT.ZIP");
        int fd = engine.Identified(1, 7, 1);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, Frame("XS", std::to_string(c.Tries))));
        for (int k = 0; k < c.Deliveries; ++k) {
            ReceivedPackage got;
            ASSERT_TRUE(ReadPackage(fd, got)) << k << got.Other;
            EXPECT_EQ(got.Bytes, SampleBytes(2500, 5));
            ASSERT_TRUE(WriteAll(fd, c.Answer.empty() ? Frame("37", "not wanted") : Frame("06", c.Answer)));
        }
        ClientFrame last;
        ASSERT_TRUE(ReadAnswer(fd, last));
        EXPECT_EQ(last.Code, "97");
        EXPECT_EQ(results.Wait(++done).back(), -1);
        EXPECT_EQ(results.Text(done - 1), c.Error);
        EXPECT_FALSE(std::filesystem::exists(outbox + "/OUT.ZIP"));
        ::close(fd);
    }
}

TEST_F(FileSending, TimewaitPausesAfterEachPiece)
{
    std::filesystem::create_directories(outbox);
    WriteFile(outbox + "/SLOW.ZIP", SampleBytes(5000, 6));
    ServeSend("SLOW.ZIP");
    int fd = engine.Identified(2, 7, 1);
    ASSERT_GE(fd, 0);
    // Timed from the request: a reader that comes late to the first piece finds the later ones
    // already waiting.
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(WriteAll(fd, Frame("XS", "0")));
    ClientFrame frame;
    ASSERT_TRUE(ReadAnswer(fd, frame));
    ASSERT_EQ(frame.Code, "03");
    ASSERT_TRUE(ReadAnswer(fd, frame));
    do
        ASSERT_TRUE(ReadAnswer(fd, frame));
    while (frame.Code == "04");
    EXPECT_EQ(frame.Code, "05");
    // Five pieces, 50 ms after each: at least four pauses between the first and "05".
    EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::milliseconds(190));
    ASSERT_TRUE(WriteAll(fd, Frame("06", "OK")));
    EXPECT_EQ(results.Wait(1).back(), 5000);
    ::close(fd);
}

TEST_F(FileSending, EngineStopEndsThePauseAtOnce)
{
    std::filesystem::create_directories(outbox);
    WriteFile(outbox + "/LONG.ZIP", SampleBytes(5000, 6));
    ServeSend("LONG.ZIP");
    int fd = engine.Identified(3, 7, 1);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, Frame("XS", "0")));
    ClientFrame frame;
    ASSERT_TRUE(ReadAnswer(fd, frame));
    ASSERT_EQ(frame.Code, "03");
    ASSERT_TRUE(ReadAnswer(fd, frame));
    ASSERT_EQ(frame.Code, "04");
    // The session now pauses 30 s after its first piece; a stop must not wait for that.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(engine.worker->Stop(tess::test::kHangCeiling));
    EXPECT_LT(std::chrono::steady_clock::now() - start, tess::test::kHangCeiling);
    EXPECT_EQ(results.Wait(1).back(), -1);
    EXPECT_FALSE(std::filesystem::exists(outbox + "/LONG.ZIP"));
    ::close(fd);
}

TEST_F(FileSending, MissingPackageAndLostConfirmation)
{
    ServeSend("NONE.ZIP");
    int fd = engine.Identified(1, 7, 1);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, Frame("XS", "1")));
    EXPECT_EQ(results.Wait(1).back(), -1);
    EXPECT_EQ(results.Text(0).rfind(u"Error opening local file!\r\nNo such file or directory(2)", 0), 0u)
        << ToUtf8(results.Text(0));
    EXPECT_TRUE(ReadAvailable(fd, 200).empty());
    ::close(fd);

    std::filesystem::create_directories(outbox);
    WriteFile(outbox + "/GONE.ZIP", SampleBytes(1500, 7));
    ServeSend("GONE.ZIP");
    fd = engine.Identified(1, 7, 1);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, Frame("XS", "1")));
    ReceivedPackage got;
    ASSERT_TRUE(ReadPackage(fd, got));
    ::close(fd);
    EXPECT_EQ(results.Wait(2).back(), -1);
    EXPECT_EQ(results.Text(1), u"Error receving confirmation!");
    EXPECT_FALSE(std::filesystem::exists(outbox + "/GONE.ZIP"));
}

TEST(FolderFiles, FirstFileLeavesOutFoldersAndThumbnails)
{
    TempFolder folder;
    std::filesystem::create_directories(folder / "only/sub");
    WriteFile(folder / "only/THUMBS.DB", "x");
    WriteFile(folder / "only/thumbs.db", "x");
    EXPECT_EQ(ListFolderFiles(Widen(folder / "only/*.*")), u"");
    EXPECT_EQ(ListFolderFiles(Widen(folder / "missing/*.*")), u"");
    WriteFile(folder / "only/b.txt", "x");
    WriteFile(folder / "only/A.txt", "x");
    EXPECT_EQ(ListFolderFiles(Widen(folder / "only/*.*")), u"A.txt");
}

// A work folder that cannot be held (a file where its parent should be, or its own name taken) leads nowhere, and a log line naming anything below it names the real folder, each
// failed one its own.
TEST(HeldWorkFolders, OneThatCannotBeHeldLeadsNowhereAndIsShownByItsRealName)
{
    TempFolder folder;
    WriteFile(folder / "file", "x");
    std::filesystem::create_directories(folder / "real/TempR_taken");
    const struct
    {
        const char* Parent;
        const char* Name;
        bool Fresh;
    } cases[] = {{"file", "TempR_a", false}, {"real", "TempR_taken", true}};
    std::set<std::u16string> paths;
    std::vector<HeldWorkFolder> held(std::size(cases));
    for (size_t n = 0; n < std::size(cases); ++n) {
        const auto& c = cases[n];
        SCOPED_TRACE(c.Parent);
        const std::u16string parent = Widen(folder / c.Parent);
        const std::u16string name = Widen(c.Name);
        EXPECT_FALSE(c.Fresh ? held[n].OpenNew(parent, name, 0700) : held[n].Open(parent, name));
        EXPECT_FALSE(held[n].IsOpen());
        const std::u16string path = held[n].Path();
        EXPECT_TRUE(paths.insert(path).second) << "two failed folders share a name";
        EXPECT_EQ(ShownWorkPaths(u"Unable to open file '" + path + u"/x.zip' for writing!"),
                  u"Unable to open file '" + parent + u"/" + name + u"/x.zip' for writing!");
        EXPECT_LT(::open(ToUtf8(path + u"/x.zip").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600), 0);
        EXPECT_NE(::mkdir(ToUtf8(path).c_str(), 0700), 0);
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder / "real/TempR_taken"));
    // Once let go, the name shows as it is.
    const std::u16string gone = held[0].Path();
    held[0].Remove();
    EXPECT_EQ(ShownWorkPaths(gone + u"/x"), gone + u"/x");
    // A held one still shows its own name.
    HeldWorkFolder fine;
    ASSERT_TRUE(fine.Open(Widen(folder / "real"), u"TempR_c"));
    EXPECT_EQ(ShownWorkPaths(fine.Path() + u"/y"), Widen(folder / "real/TempR_c/y"));
}

// A work folder is the account's alone: made so whatever the umask and the folder above allow,
// and one found that others may enter or write in (a run that let the group in, a member's own)
// goes with what it holds and is made afresh; a private one found is used as it is.
TEST(HeldWorkFolders, OnlyAFolderTheAccountAloneMayUseIsWorkedIn)
{
    TempFolder folder;
    const std::string parent = folder / "ToPC";
    std::filesystem::create_directories(parent);
    ASSERT_EQ(::chmod(parent.c_str(), 02770), 0);
    const struct
    {
        const char* What;
        mode_t Found; // 0: none there
        bool Kept;    // what was in it stays
    } cases[] = {{"none", 0, false}, {"group may write", 02770, false}, {"others may enter", 0705, false},
                 {"private", 0700, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        const std::string work = parent + "/Temp";
        std::filesystem::remove_all(work);
        if (c.Found != 0) {
            ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
            WriteFile(work + "/PLANTED.LZM", "planted");
            ASSERT_EQ(::chmod(work.c_str(), c.Found), 0);
        }
        HeldWorkFolder held;
        ASSERT_TRUE(held.Open(Widen(parent), u"Temp"));
        struct stat st
        {
        };
        ASSERT_EQ(::stat(work.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.Kept ? c.Found : 0700u);
        EXPECT_EQ(std::filesystem::exists(work + "/PLANTED.LZM"), c.Kept);
        // What the transfer makes lands in that folder.
        const int fd = ::open(ToUtf8(held.Path() + u"/x.LZM").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
        EXPECT_TRUE(std::filesystem::exists(work + "/x.LZM"));
    }
}

// ---- storing, with the file system as the peer --------------------------------------------

class Storing : public ::testing::Test
{
protected:
    std::u16string P(const std::string& name) const { return Widen(folder / name); }
    int32_t Store(char16_t mode, const std::string& source, const std::string& target)
    {
        return StoreReceivedFile(session, mode, P(source), P(target));
    }

    TempFolder folder;
    CConnectionSettings settings;
    CSincroniza session{nullptr, &settings};
};

TEST_F(Storing, NewNamesAreNumberedAndNeverReplace)
{
    std::filesystem::create_directories(folder / "in" );
    std::filesystem::create_directories(folder / "a.b");
    struct Case
    {
        std::vector<std::string> Present;
        std::string Target;
        std::string Expected;
    } cases[] = {
        {{}, "new.txt", "new.txt"},
        {{"data.txt", "data_1.txt"}, "data.txt", "data_2.txt"},
        {{"noext"}, "noext", "noext_1"},
        {{"a.b/name"}, "a.b/name", "a.b/name_1"},
        {{"x.tar.gz"}, "x.tar.gz", "x.tar_1.gz"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Target);
        for (const std::string& present : c.Present)
            WriteFile(folder / present, "old " + present);
        const std::string source = "in/s" + std::to_string(n++);
        WriteFile(folder / source, "new");
        ASSERT_EQ(Store(u'C', source, c.Target), 0);
        EXPECT_EQ(ReadFile(folder / c.Expected), "new");
        for (const std::string& present : c.Present)
            EXPECT_EQ(ReadFile(folder / present), "old " + present);
        EXPECT_FALSE(std::filesystem::exists(folder / source));
    }
}

TEST_F(Storing, ConcurrentNewNamesKeepEveryFile)
{
    std::filesystem::create_directories(folder / "in");
    std::filesystem::create_directories(folder / "out");
    constexpr int kEach = 60;
    auto worker = [&](int who) {
        for (int i = 0; i < kEach; ++i) {
            const std::string source = "in/" + std::to_string(who) + "_" + std::to_string(i);
            WriteFile(folder / source, source);
            EXPECT_EQ(Store(u'C', source, "out/data.txt"), 0);
        }
    };
    std::thread a(worker, 0);
    std::thread b(worker, 1);
    a.join();
    b.join();
    std::set<std::string> contents;
    for (const std::string& name : FilesBelow(folder / "out"))
        contents.insert(ReadFile(folder / ("out/" + name)));
    EXPECT_EQ(contents.size(), 2u * kEach);
}

TEST_F(Storing, ReplaceNeverLeavesTheNameMissing)
{
    std::filesystem::create_directories(folder / "in");
    const std::string oldText(4096, 'o');
    const std::string newText(4096, 'n');
    WriteFile(folder / "target", oldText);
    std::atomic<bool> stop{false};
    std::atomic<int> missing{0};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            int fd = ::open((folder / "target").c_str(), O_RDONLY);
            if (fd < 0) {
                ++missing;
                continue;
            }
            char buffer[8192];
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            ::close(fd);
            const std::string text(buffer, n > 0 ? static_cast<size_t>(n) : 0);
            if (text != oldText && text != newText)
                ++torn;
        }
    });
    for (int i = 0; i < 300; ++i) {
        const std::string source = "in/" + std::to_string(i);
        WriteFile(folder / source, i % 2 ? oldText : newText);
        ASSERT_EQ(Store(u'R', source, "target"), 0);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(torn.load(), 0);
}

TEST_F(Storing, AppendLeavesOutTheByteOrderMarkOnly)
{
    WriteFile(folder / "target", std::string("\xFF\xFE" "A\0", 4));
    WriteFile(folder / "source", std::string("\xFF\xFE" "B\0\xFF\xFE", 6));
    ASSERT_EQ(Store(u'A', "source", "target"), 0);
    EXPECT_EQ(ReadFile(folder / "target"), std::string("\xFF\xFE" "A\0" "B\0\xFF\xFE", 8));
    EXPECT_FALSE(std::filesystem::exists(folder / "source"));

    // A missing target takes the whole file, mark included.
    WriteFile(folder / "source", std::string("\xFF\xFE" "C\0", 4));
    ASSERT_EQ(Store(u'A', "source", "fresh"), 0);
    EXPECT_EQ(ReadFile(folder / "fresh"), std::string("\xFF\xFE" "C\0", 4));
}

TEST_F(Storing, FailedAppendLeavesTheOldFile)
{
    const std::string old = SampleBytes(5000, 8);
    WriteFile(folder / "target", old);
    WriteFile(folder / "source", SampleBytes(40000, 9));
    // Writes past 12000 bytes fail (EFBIG) for the whole process for a moment.
    struct sigaction ignore = {};
    struct sigaction before = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &before);
    rlimit saved = {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 12000;
    ::setrlimit(RLIMIT_FSIZE, &small);
    const int32_t rc = Store(u'A', "source", "target");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &before, nullptr);
    EXPECT_EQ(rc, StoreFailed);
    EXPECT_EQ(ReadFile(folder / "target"), old);
    EXPECT_TRUE(std::filesystem::exists(folder / "source"));
}

TEST_F(Storing, AppendWaitingForTheLockFollowsAFileTakenByRenaming)
{
    // Ferrowell takes a terminal's data file by renaming it while it holds the file's lock; an
    // append that opened the old name and waited must not land in the file in hand.
    WriteFile(folder / "data.FWF", "first");
    WriteFile(folder / "source", "second");
    const int holder = ::open((folder / "data.FWF").c_str(), O_RDWR);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    struct stat held = {};
    ::fstat(holder, &held);
    std::thread store([&] { EXPECT_EQ(Store(u'A', "source", "data.FWF"), 0); });
    // Wait until the append blocks on the lock (a waiting entry in /proc/locks).
    EXPECT_TRUE(tess::test::WaitFor([&] {
        const std::string locks = ReadFile("/proc/locks");
        return locks.find("-> FLOCK") != std::string::npos &&
               locks.find(":" + std::to_string(held.st_ino) + " ") != std::string::npos;
    }));
    ASSERT_EQ(::rename((folder / "data.FWF").c_str(), (folder / "data.FWF.work").c_str()), 0);
    ::flock(holder, LOCK_UN);
    ::close(holder);
    store.join();
    EXPECT_EQ(ReadFile(folder / "data.FWF.work"), "first");
    EXPECT_EQ(ReadFile(folder / "data.FWF"), "second");
}

TEST_F(Storing, AppendRefusesLinksAndSpecialFiles)
{
    WriteFile(folder / "outside", "untouched");
    std::filesystem::create_symlink(folder / "outside", folder / "link");
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directories(folder / "dir");
    for (const char* target : {"link", "fifo", "dir"}) {
        SCOPED_TRACE(target);
        WriteFile(folder / "source", "appended");
        EXPECT_EQ(Store(u'A', "source", target), StoreFailed);
    }
    EXPECT_EQ(ReadFile(folder / "outside"), "untouched");
}

TEST_F(Storing, UnknownModeAndSamePath)
{
    WriteFile(folder / "source", "x");
    EXPECT_EQ(Store(u'X', "source", "target"), StoreFailed);
    EXPECT_FALSE(std::filesystem::exists(folder / "target"));
    EXPECT_EQ(Store(u'R', "source", "source"), 0);
    // Names that differ in case are different files here.
    EXPECT_EQ(Store(u'R', "source", "SOURCE"), 0);
    EXPECT_EQ(ReadFile(folder / "SOURCE"), "x");
}

} // namespace

namespace
{

// Names in a folder, sorted.
std::vector<std::string> NamesIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// A sent file leaves its name before it is compared and deleted. Only the file that was sent
// goes: one written in its place before or while it leaves is kept, and a newer file taking the
// name meanwhile never costs the older one; no hidden name stays.
TEST(SentFileRemoval, OnlyTheSentFileGoesAndNoNewerFileIsLost)
{
    TempFolder folder;
    const std::string path = folder.Path() + "/OUT.TXT";
    struct Case
    {
        const char* What;
        bool ReplaceBefore;
        bool NewerInTheWindow;
        int Result;
        std::vector<std::string> Names;
        std::vector<std::string> Contents;
    } cases[] = {
        {"unchanged", false, false, 0, {}, {}},
        {"replaced before", true, false, ESTALE, {"OUT.TXT"}, {"second"}},
        {"written in the window", false, true, 0, {"OUT.TXT"}, {"third"}},
        {"replaced, then written in the window", true, true, ESTALE, {"OUT.TXT", "OUT_1.TXT"}, {"third", "second"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        std::filesystem::remove_all(folder.Path());
        std::filesystem::create_directories(folder.Path());
        WriteFile(path, "first");
        struct stat sent = {};
        ASSERT_EQ(::stat(path.c_str(), &sent), 0);
        if (c.ReplaceBefore) {
            WriteFile(path + ".new", "second");
            std::filesystem::rename(path + ".new", path);
        }
        const int rc = DeleteSentFile(path, sent, [&] {
            EXPECT_FALSE(std::filesystem::exists(path));
            if (c.NewerInTheWindow)
                WriteFile(path, "third");
        });
        EXPECT_EQ(rc, c.Result);
        ASSERT_EQ(NamesIn(folder.Path()), c.Names);
        for (size_t i = 0; i < c.Names.size(); ++i)
            EXPECT_EQ(ReadFile(folder.Path() + "/" + c.Names[i]), c.Contents[i]) << c.Names[i];
    }
}

TEST(SentFileRemoval, OnlyTheEnginesOwnHiddenNamesAreSkipped)
{
    for (const char16_t* name : {u".tess-sent-Ab12Cd", u".tess-sent-XXXXXX"})
        EXPECT_TRUE(IsSentAsideName(name)) << ToUtf8(name);
    for (const char16_t* name : {u".tess-sent-Ab12C", u".tess-sent-Ab12Cde", u"tess-sent-Ab12Cd", u".TESS-SENT-Ab12Cd",
                                 u"x.tess-sent-Ab12Cd", u".tess-sent"})
        EXPECT_FALSE(IsSentAsideName(name)) << ToUtf8(name);
}
