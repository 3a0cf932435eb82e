// The engine binary killed with SIGKILL in the middle of synchronisations: terminals halfway
// through sending a file, between two files, and waiting to confirm a file received. No ToPC
// holds a part of a file, no ToPDA file is lost (a file goes only after its "06" "OK"), and the
// restarted engine serves the same terminals whole, clearing what the killed one left in Temp.
#include "EngineProcessSupport.h"

#include "SyncTerminal.h"
#include "common/Scrambler.h"
#include "common/SecuritySettings.h"
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>

using namespace tess;
using namespace tess::test;

namespace
{

constexpr char kPassword[] = "kill-secret";

class SyncKilled : public EngineProcessFixture
{
protected:
    void SetUp() override
    {
        EngineProcessFixture::SetUp();
        port = WriteProgramFolder(kPassword, "Timeout=30\r\nTries=1\r\nPermissions=1\r\n", false);
        ASSERT_GT(port, 0);
    }

    std::string Folder(int terminal, const std::string& sub) const
    {
        char tr[16];
        std::snprintf(tr, sizeof tr, "TR%04d", terminal);
        return root.Path() + "/bin/c/nv/" + tr + "/" + sub;
    }
    // Regular files directly in a folder (no Temp), sorted.
    static std::vector<std::string> TopFiles(const std::string& folder)
    {
        std::vector<std::string> names;
        for (const std::string& name : FilesBelow(folder))
            if (name.find('/') == std::string::npos)
                names.push_back(name);
        return names;
    }

    int port = 0;
    TempFolder scratch;
};

TEST_F(SyncKilled, NoPartInToPCNoLossInToPDA)
{
    const std::string first = SampleBytes(150000, 1);
    const std::string second = SampleBytes(260000, 2);
    const std::string down[] = {SampleBytes(90000, 3), SampleBytes(5000, 4)};
    const std::vector<std::string> packages = PackAll({{"lzma", first}, {"lzma", second}}, scratch.Path());
    ASSERT_GT(packages[1].size(), 20000u) << "the package must need many frames";

    pid_t engine = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));

    // Terminals 1-3: halfway through the first file. 4-6: first file stored, halfway through the
    // second. 7-9: received one package of ToPDA and not confirmed it.
    std::vector<int> open;
    for (int t = 1; t <= 9; ++t) {
        int fd = IdentifyTerminal(port, t, kPassword);
        ASSERT_GE(fd, 0) << t;
        open.push_back(fd);
        if (t <= 6) {
            if (t >= 4) {
                ASSERT_TRUE(WriteAll(fd, Frame("03", SyncHeader('R', packages[0].size(), "FIRST.TXT.LZM"))));
                ASSERT_TRUE(SendPackage(fd, packages[0]));
                ASSERT_EQ(SyncAnswer(fd), "06OK") << t;
            }
            const std::string& half = packages[t >= 4 ? 1 : 0];
            std::string frames = Frame("03", SyncHeader('R', half.size(), t >= 4 ? "SECOND.TXT.LZM" : "FIRST.TXT.LZM"));
            for (size_t at = 0; at < half.size() / 2; at += 1000)
                frames += Frame("04", half.substr(at, 1000));
            ASSERT_TRUE(WriteAll(fd, frames));
        } else {
            std::filesystem::create_directories(Folder(t, "ToPDA"));
            WriteFile(Folder(t, "ToPDA") + "/A_DOWN.TXT", down[0]);
            WriteFile(Folder(t, "ToPDA") + "/B_DOWN.TXT", down[1]);
            ASSERT_TRUE(WriteAll(fd, Frame("07", "1")));
            ReceivedPackage package;
            ASSERT_TRUE(ReadPackage(fd, package)) << package.Other;
            EXPECT_EQ(package.Header.substr(11), "A_DOWN.TXT.LZM");
        }
    }
    // The halfway packages have reached the engine's Temp folders.
    ASSERT_TRUE(WaitUntil([&] {
        for (int t = 1; t <= 6; ++t)
            if (FilesBelow(Folder(t, "ToPC/Temp")).empty())
                return false;
        return true;
    }, kHangCeilingMs));

    ASSERT_EQ(::kill(engine, SIGKILL), 0);
    EXPECT_EQ(WaitExit(engine, tess::test::kHangCeiling), 128 + SIGKILL);
    for (int fd : open)
        ::close(fd);

    for (int t = 1; t <= 9; ++t) {
        SCOPED_TRACE("terminal " + std::to_string(t));
        const std::vector<std::string> stored = TopFiles(Folder(t, "ToPC"));
        if (t <= 3) {
            EXPECT_EQ(stored, std::vector<std::string>{});
        } else if (t <= 6) {
            ASSERT_EQ(stored, std::vector<std::string>{"FIRST.TXT"});
            EXPECT_EQ(ReadFile(Folder(t, "ToPC") + "/FIRST.TXT"), first);
        } else {
            EXPECT_EQ(TopFiles(Folder(t, "ToPDA")), (std::vector<std::string>{"A_DOWN.TXT", "B_DOWN.TXT"}));
            EXPECT_EQ(ReadFile(Folder(t, "ToPDA") + "/A_DOWN.TXT"), down[0]);
        }
    }

    // Restarted, the engine serves every terminal whole and clears what was left in Temp.
    engine = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));
    std::map<std::string, std::string> unpacked; // package bytes -> file, unpacked once
    for (int t = 1; t <= 9; ++t) {
        SCOPED_TRACE("terminal " + std::to_string(t));
        int fd = IdentifyTerminal(port, t, kPassword);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, Frame("03", SyncHeader('R', packages[1].size(), "SECOND.TXT.LZM"))));
        ASSERT_TRUE(SendPackage(fd, packages[1]));
        ASSERT_EQ(SyncAnswer(fd), "06OK");
        std::vector<std::string> received;
        EXPECT_EQ(ReceiveAllPackages(fd, [&](const ReceivedPackage& package) {
            if (!unpacked.count(package.Bytes))
                unpacked[package.Bytes] = UnpackLzma(package.Bytes, scratch.Path());
            received.push_back(package.Header.substr(11) + "=" + std::to_string(unpacked[package.Bytes].size()));
            EXPECT_TRUE(unpacked[package.Bytes] == down[0] || unpacked[package.Bytes] == down[1]);
        }), "071");
        ASSERT_TRUE(WriteAll(fd, Frame("98", "")));
        EXPECT_EQ(SyncAnswer(fd).substr(0, 2), "98");
        ::close(fd);
        if (t >= 7) {
            EXPECT_EQ(received, (std::vector<std::string>{"A_DOWN.TXT.LZM=90000", "B_DOWN.TXT.LZM=5000"}));
        }
        EXPECT_EQ(ReadFile(Folder(t, "ToPC") + "/SECOND.TXT"), second);
        EXPECT_EQ(FilesBelow(Folder(t, "ToPC/Temp")), std::vector<std::string>{});
        EXPECT_EQ(FilesBelow(Folder(t, "ToPDA")), std::vector<std::string>{});
    }
    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, tess::test::kHangCeiling), 0);
}

} // namespace
