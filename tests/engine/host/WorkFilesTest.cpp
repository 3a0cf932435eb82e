// The engine's work files and folders beside a terminal's files, against the engine binary:
// listings never show them while transfers run, what a kill -9 left goes at the next start, and
// every file a terminal was told is stored is still there afterwards.
#include "EngineProcessSupport.h"

#include "SyncTerminal.h"
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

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
    ASSERT_TRUE(WriteAll(fd, Frame("35", SyncHeader('R', packages[2].size(), "TempR_NOTE.TXT.LZM"))));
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

    const std::string own = "39C:\\nv\\TR0001\\ToPC\\SYNCED.TXT*C:\\nv\\TR0001\\ToPC\\TempR_NOTE.TXT*"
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
    EXPECT_EQ(FilesBelow(terminal), (std::vector<std::string>{"ToPC/SYNCED.TXT", "ToPC/TempR_NOTE.TXT",
                                                              "ToPDA/DOWN.TXT", "ToPDA/ORDER.TXT"}));
    EXPECT_EQ(ReadFile(toPC + "/SYNCED.TXT"), "synced");
    EXPECT_EQ(ReadFile(toPC + "/TempR_NOTE.TXT"), "stored");
    EXPECT_EQ(ReadFile(toPDA + "/ORDER.TXT"), order);
    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
}

} // namespace
