// What hostile uploads can make the engine binary hold: several terminals at once send packages
// that ask for more memory than any level writes, and the engine's peak resident size stays
// within its idle size and the documented bounds.
#include "EngineProcessSupport.h"

#include "SyncTerminal.h"
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

#include <thread>

using namespace tess;
using namespace tess::test;

namespace
{

constexpr char kPassword[] = "window-secret";

class TransferMemory : public EngineProcessFixture
{
protected:
    void SetUp() override
    {
        EngineProcessFixture::SetUp();
        port = WriteProgramFolder(kPassword, "Timeout=30\r\nTries=1\r\nPermissions=1\r\n", false);
        ASSERT_GT(port, 0);
    }

    int port = 0;
    TempFolder scratch;
};

// 256 MiB of zeros packed small, its header asking for a 4 GiB dictionary and declaring the size:
// the window would be the whole file. An unpack may hold a 64 MiB window and its buffers.
TEST_F(TransferMemory, LzmaWindowsAboveTheLargestLevelAreRefused)
{
    constexpr uint64_t kSize = uint64_t(256) << 20;
    ASSERT_EQ(RunCommand("head -c " + std::to_string(kSize) +
                         " /dev/zero | xz --format=lzma --lzma1=preset=0,nice=273,mf=hc3,depth=1 -c > '" +
                         scratch.Path() + "/zeros.lzma'"),
              0);
    std::string package = ReadFile(scratch.Path() + "/zeros.lzma");
    ASSERT_GT(package.size(), 13u);
    for (int i = 1; i <= 4; ++i)
        package[static_cast<size_t>(i)] = '\xFF';
    for (int i = 0; i < 8; ++i)
        package[static_cast<size_t>(5 + i)] = static_cast<char>(kSize >> (8 * i));

    const pid_t engine = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));

    constexpr int kTerminals = 3;
    std::vector<int> fds;
    for (int t = 1; t <= kTerminals; ++t) {
        const int fd = IdentifyTerminal(port, t, kPassword);
        ASSERT_GE(fd, 0) << t;
        fds.push_back(fd);
    }
    const long idleKb = ProcStatusField(engine, "VmRSS");
    ASSERT_GT(idleKb, 0);

    // All three uploads are under way before any answer is read.
    std::vector<std::thread> senders;
    std::vector<char> sent(kTerminals, 0); // one byte each: the senders write at once
    for (int t = 0; t < kTerminals; ++t)
        senders.emplace_back([&, t] {
            sent[t] = WriteAll(fds[t], Frame("03", SyncHeader('R', package.size(), "ZEROS.BIN.LZM"))) &&
                      SendPackage(fds[t], package);
        });
    for (std::thread& sender : senders)
        sender.join();
    for (int t = 0; t < kTerminals; ++t) {
        SCOPED_TRACE("terminal " + std::to_string(t + 1));
        ASSERT_TRUE(sent[t]);
        EXPECT_EQ(SyncAnswer(fds[t], kHangCeilingMs), "06NOTOK");
    }
    const long peakKb = ProcStatusField(engine, "VmHWM");
    // Per unpack: the 64 MiB window and about 1 MiB of buffers; 32 MiB for everything else.
    const long boundKb = idleKb + kTerminals * (66 << 10) + (32 << 10);
    if (kCheckMemory) {
        EXPECT_LT(peakKb, boundKb) << "idle " << idleKb << " KiB";
    }
    for (int t = 1; t <= kTerminals; ++t) {
        char folder[64];
        std::snprintf(folder, sizeof folder, "/bin/c/nv/TR%04d/ToPC", t);
        EXPECT_FALSE(std::filesystem::exists(root.Path() + folder + "/ZEROS.BIN")) << t;
    }
    for (int fd : fds)
        ::close(fd);
    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
}

} // namespace
