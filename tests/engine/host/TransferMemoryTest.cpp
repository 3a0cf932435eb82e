// What hostile uploads can make the engine binary hold: several terminals at once send packages
// that ask for more memory than any level writes, or more terminals than the engine's unpack
// memory holds send packages of the largest level, and the engine's peak resident size stays
// within its idle size and the documented bounds.
#include "EngineProcessSupport.h"

#include "SyncTerminal.h"
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

#include <atomic>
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

    // Starts the engine and identifies terminals 1 to `count`, whose links go to `fds` (fewer
    // when one could not identify).
    pid_t StartWithTerminals(int count, std::vector<int>& fds)
    {
        const pid_t engine = Start();
        EXPECT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
        EXPECT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));
        for (int t = 1; t <= count; ++t) {
            const int fd = IdentifyTerminal(port, t, kPassword);
            EXPECT_GE(fd, 0) << t;
            if (fd >= 0)
                fds.push_back(fd);
        }
        return engine;
    }

    // Sets `[General] UnpackWindowMemory` (MiB) for the engine started next.
    void SetUnpackMemory(int mib)
    {
        const std::string path = bin() + "/Configurations.ini";
        WriteFile(path, ReadFile(path) + "[General]\r\nUnpackWindowMemory=" + std::to_string(mib) + "\r\n");
    }

    // 64 MiB of zeros packed at level 9: its window is the whole 64 MiB.
    std::string LargestLevelPackage()
    {
        static std::string cached;
        if (!cached.empty())
            return cached;
        const std::string path = scratch.Path() + "/zeros9.lzma";
        if (RunCommand("head -c " + std::to_string(64 << 20) + " /dev/zero | xz --format=lzma -9 -c > '" + path + "'") != 0)
            return {};
        cached = ReadFile(path);
        return cached;
    }

    // Every log line the engine wrote to its files.
    std::string Logs()
    {
        std::string all;
        for (const std::string& file : FilesBelow(bin() + "/Log"))
            all += ReadFile(bin() + "/Log/" + file);
        return all;
    }

    // "30" HELLO on a new connection answered with "31" I AM ALIVE.
    bool Hello()
    {
        const int fd = ConnectTo(port);
        if (fd < 0)
            return false;
        ClientFrame f;
        const bool ok = WriteAll(fd, Frame("30", "HELLO")) && ReadClientFrame(fd, f, kHangCeilingMs) && f.Code == "31" &&
                        f.Payload == "I AM ALIVE";
        ::close(fd);
        return ok;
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

    constexpr int kTerminals = 3;
    std::vector<int> fds;
    const pid_t engine = StartWithTerminals(kTerminals, fds);
    ASSERT_EQ(fds.size(), size_t(kTerminals));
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

// More terminals than the unpack memory holds send largest-level packages at once: the decoders
// take turns within the budget, each terminal gets its answer ("06" "OK", or "06" "NOTOK" when
// its wait ran out), and the engine answers HELLO all the while.
TEST_F(TransferMemory, UnpackWindowsShareOneBudget)
{
    // Two decoders (a 64 MiB window and about 1.2 MiB beside it each) fit, a third does not.
    constexpr int kBudgetMiB = 140;
    SetUnpackMemory(kBudgetMiB);
    const std::string package = LargestLevelPackage();
    ASSERT_GT(package.size(), 13u);

    constexpr int kTerminals = 8;
    std::vector<int> fds;
    const pid_t engine = StartWithTerminals(kTerminals, fds);
    ASSERT_EQ(fds.size(), size_t(kTerminals));
    const long idleKb = ProcStatusField(engine, "VmRSS");
    ASSERT_GT(idleKb, 0);

    std::atomic<bool> uploading{true};
    std::atomic<int> hellos{0};
    std::atomic<int> unanswered{0};
    std::thread pinger([&] {
        while (uploading.load()) {
            if (Hello())
                ++hellos;
            else
                ++unanswered;
            // A pause between connections, so that a long run never runs out of local ports.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::vector<std::thread> senders;
    std::vector<std::string> answers(kTerminals);
    for (int t = 0; t < kTerminals; ++t)
        senders.emplace_back([&, t] {
            if (WriteAll(fds[t], Frame("03", SyncHeader('R', package.size(), "ZEROS.BIN.LZM"))) &&
                SendPackage(fds[t], package))
                answers[t] = SyncAnswer(fds[t], kHangCeilingMs);
        });
    for (std::thread& sender : senders)
        sender.join();
    uploading = false;
    pinger.join();

    int stored = 0;
    for (int t = 0; t < kTerminals; ++t) {
        SCOPED_TRACE("terminal " + std::to_string(t + 1));
        EXPECT_TRUE(answers[t] == "06OK" || answers[t] == "06NOTOK") << answers[t];
        char path[64];
        std::snprintf(path, sizeof path, "/bin/c/nv/TR%04d/ToPC/ZEROS.BIN", t + 1);
        const bool there = std::filesystem::exists(root.Path() + path);
        EXPECT_EQ(there, answers[t] == "06OK");
        if (there) {
            ++stored;
            EXPECT_EQ(std::filesystem::file_size(root.Path() + path), uintmax_t(64) << 20);
        }
    }
    EXPECT_GE(stored, 1);
    EXPECT_GT(hellos.load(), 0);
    EXPECT_EQ(unanswered.load(), 0);
    const long peakKb = ProcStatusField(engine, "VmHWM");
    // The budget and 32 MiB for everything else (the idle figure is taken after the logins).
    const long boundKb = idleKb + (kBudgetMiB << 10) + (32 << 10);
    RecordProperty("peak_growth_kib", std::to_string(peakKb - idleKb));
    RecordProperty("stored", std::to_string(stored));
    RecordProperty("hellos", std::to_string(hellos.load()));
    if (kCheckMemory) {
        EXPECT_LT(peakKb, boundKb) << "idle " << idleKb << " KiB";
    }
    for (int fd : fds)
        ::close(fd);
    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
}

// A decoder larger than the whole unpack memory is refused at once with "06" "NOTOK" and a log
// line; one that fits unpacks.
TEST_F(TransferMemory, UnpackMemoryDecidesLargestLevelPackages)
{
    struct Case
    {
        int budgetMiB;
        const char* answer;
    };
    const std::string package = LargestLevelPackage();
    ASSERT_GT(package.size(), 13u);
    for (const Case& c : {Case{32, "06NOTOK"}, Case{80, "06OK"}}) {
        SCOPED_TRACE(c.budgetMiB);
        port = WriteProgramFolder(kPassword, "Timeout=30\r\nTries=1\r\nPermissions=1\r\n", false);
        ASSERT_GT(port, 0);
        std::filesystem::remove_all(bin() + "/Log");
        std::filesystem::remove_all(bin() + "/c/nv/TR0001");
        SetUnpackMemory(c.budgetMiB);
        std::vector<int> fds;
        const pid_t engine = StartWithTerminals(1, fds);
        ASSERT_EQ(fds.size(), 1u);
        const int fd = fds[0];
        ASSERT_TRUE(WriteAll(fd, Frame("03", SyncHeader('R', package.size(), "ZEROS.BIN.LZM"))) &&
                    SendPackage(fd, package));
        EXPECT_EQ(SyncAnswer(fd, kHangCeilingMs), c.answer);
        const bool refused = std::string(c.answer) == "06NOTOK";
        EXPECT_EQ(std::filesystem::exists(bin() + "/c/nv/TR0001/ToPC/ZEROS.BIN"), !refused);
        ::close(fd);
        ASSERT_EQ(::kill(engine, SIGTERM), 0);
        EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
        EXPECT_EQ(Logs().find("Not enough unpack memory") != std::string::npos, refused) << Logs();
    }
}

// Eight terminals ask at once for files that the operator's level 9 packs with a window of their
// whole size: the encoders take turns within the engine's pack memory (one that waits too long
// packs at a level that fits), each terminal gets its file whole, and the engine's peak stays
// within the budget.
TEST_F(TransferMemory, PackWindowsShareOneBudget)
{
    // Two level-9 encoders of an 8 MiB file (94 MiB each) fit, a third does not.
    constexpr int kBudgetMiB = 200;
    constexpr size_t kFile = size_t(8) << 20;
    const std::string connections = bin() + "/Connections.ini";
    std::string connection = ReadFile(connections);
    const size_t at = connection.find("Permissions=1");
    ASSERT_NE(at, std::string::npos);
    connection.replace(at, 13, "Permissions=0\r\nCompressionLevel=9");
    WriteFile(connections, connection);
    const std::string ini = bin() + "/Configurations.ini";
    WriteFile(ini, ReadFile(ini) + "[General]\r\nPackWindowMemory=" + std::to_string(kBudgetMiB) + "\r\n");

    constexpr int kTerminals = 8;
    std::vector<int> fds;
    const pid_t engine = StartWithTerminals(kTerminals, fds);
    ASSERT_EQ(fds.size(), size_t(kTerminals));
    // Each terminal's own file: bytes that repeat in long runs, so the encoder's whole window is used.
    std::string content(kFile, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i / 4096) * 7 + (i % 13));
    for (int t = 1; t <= kTerminals; ++t) {
        char path[64];
        std::snprintf(path, sizeof path, "/bin/c/nv/TR%04d/ToPDA/DATA.BIN", t);
        WriteFile(root.Path() + path, content);
    }
    const long idleKb = ProcStatusField(engine, "VmRSS");
    ASSERT_GT(idleKb, 0);

    std::vector<std::thread> terminals;
    std::vector<std::string> packages(kTerminals);
    std::vector<std::string> others(kTerminals);
    for (int t = 0; t < kTerminals; ++t)
        terminals.emplace_back([&, t] {
            ReceivedPackage got;
            if (WriteAll(fds[t], Frame("36", "RDATA.BIN")) && ReadPackage(fds[t], got, kHangCeilingMs)) {
                packages[t] = got.Bytes;
                WriteAll(fds[t], Frame("06", "OK"));
            }
            others[t] = got.Other;
        });
    for (std::thread& terminal : terminals)
        terminal.join();
    const long peakKb = ProcStatusField(engine, "VmHWM");

    for (int t = 0; t < kTerminals; ++t) {
        SCOPED_TRACE("terminal " + std::to_string(t + 1));
        ASSERT_GT(packages[t].size(), 13u) << others[t];
        EXPECT_TRUE(UnpackLzma(packages[t], scratch.Path()) == content);
    }
    RecordProperty("peak_growth_kib", std::to_string(peakKb - idleKb));
    if (kCheckMemory) {
        // The budget, and 64 MiB for the files' reads, the packages' frames and the rest.
        EXPECT_LT(peakKb, idleKb + (kBudgetMiB << 10) + (64 << 10)) << "idle " << idleKb << " KiB";
    }
    for (int fd : fds)
        ::close(fd);
    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
}

} // namespace
