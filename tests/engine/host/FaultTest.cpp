// The engine's files under faults: the process killed with SIGKILL while it logs, and a log
// folder on a file system with no room left.
#include "EngineProcessSupport.h"

#include "ConnectionTestSupport.h"
#include "engine/host/DadosCarregados.h"
#include "engine/host/TessalineWorker.h"
#include "tests/common/SmallFileSystem.h"
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <sys/stat.h>

using namespace tess;
using namespace tess::test;

namespace
{

// A text log holds whole entries only: it ends with CR LF, no line holds two entries (one
// cut short and the next run on), and entries written as `marker` + text are whole.
void ExpectWholeLines(const std::string& log, const std::string& marker = "", const std::string& tail = "")
{
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.substr(log.size() - 2), "\r\n") << "the log ends inside an entry";
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find("\r\n", start);
        ASSERT_NE(end, std::string::npos);
        std::string line = log.substr(start, end - start);
        size_t first = line.find(" - InternalID(");
        EXPECT_TRUE(first == std::string::npos || line.find(" - InternalID(", first + 1) == std::string::npos)
            << "two entries in one line: [" << line << "]";
        if (!marker.empty() && line.find(marker) != std::string::npos) {
            EXPECT_EQ(line.substr(line.size() - std::min(line.size(), tail.size())), tail) << "cut short: [" << line << "]";
        }
        start = end + 2;
    }
}

std::string TextLog(const std::string& folder)
{
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".txt")
            all += ReadFile(entry.path().string());
    return all;
}

class EngineKilled : public EngineProcessFixture
{
};

TEST_F(EngineKilled, DuringLogBurstsLeavesReadableDatabases)
{
    const int port = FreePort();
    ASSERT_GT(port, 0);
    WriteFile(bin() + "/Connections.ini", "[Connection_1]\r\nActive=1\r\nType=3\r\nPort=" + std::to_string(port) +
                                                  "\r\nTimeout=30\r\nTries=1\r\nDescription=Open\r\n");
    WriteFile(bin() + "/Configurations.ini", "[Log]\r\nLogToDatabase=1\r\nLogToFile=1\r\n");
    const std::string logDb = bin() + "/Log/LogDB.sdf";
    const std::string statusDb = bin() + "/TessalineStatus.sdf";

    std::mt19937 random(3);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        pid_t engine = Start();
        ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
        // Terminals that each cost the engine log lines and status rows.
        std::atomic<bool> stop{false};
        std::atomic<int> served{0};
        std::vector<std::thread> terminals;
        for (int t = 0; t < 6; ++t)
            terminals.emplace_back([&] {
                while (!stop.load()) {
                    int fd = ConnectTo(port);
                    if (fd < 0) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                        continue;
                    }
                    ClientFrame f;
                    if (WriteAll(fd, Frame("30", "HELLO")) && ReadClientFrame(fd, f))
                        ++served;
                    ::close(fd);
                }
            });
        ASSERT_TRUE(WaitUntil([&] { return served.load() >= 20; }, kHangCeilingMs));
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(random)));
        ASSERT_EQ(::kill(engine, SIGKILL), 0);
        EXPECT_EQ(WaitExit(engine, tess::test::kHangCeiling), 128 + SIGKILL);
        stop.store(true);
        for (auto& t : terminals)
            t.join();

        EXPECT_EQ(Sqlite(logDb, "pragma integrity_check"), "ok\n");
        EXPECT_EQ(Sqlite(statusDb, "pragma integrity_check"), "ok\n");
        EXPECT_GT(std::stol("0" + Sqlite(logDb, "select count(*) from Log where InternalID = '1.2'")), 0);
    }

    // The next start takes over the files as they are: an entry the kill cut short is ended
    // before the next start's lines, so no line holds two entries.
    pid_t engine = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, tess::test::kHangCeiling), 0);
    EXPECT_EQ(Sqlite(logDb, "pragma integrity_check"), "ok\n");
    ExpectWholeLines(TextLog(bin() + "/Log"));
}

// The same cut, made by hand: the next entry starts a line of its own and the cut text stays.
TEST(LogAfterAKill, EntryCutShortIsEndedBeforeTheNextOne)
{
    TempFolder folder;
    const std::string logFolder = folder.Path() + "/Log";
    WriteFile(folder.Path() + "/Configurations.ini", "[Log]\r\nLogToDatabase=0\r\nLogToFile=1\r\n");
    CDadosCarregados configuration(folder.Path16());
    ASSERT_TRUE(configuration.WriteLog(u"S1", 7, u"1.2", u"an entry the kill cuts", u""));
    std::string path;
    for (const auto& entry : std::filesystem::directory_iterator(logFolder))
        if (entry.path().extension() == ".txt")
            path = entry.path().string();
    ASSERT_FALSE(path.empty());
    const std::string whole = ReadFile(path);
    const std::string cut = whole.substr(0, whole.size() - 5); // "cuts\r\n" loses all but its "c"
    WriteFile(path, cut);

    ASSERT_TRUE(configuration.WriteLog(u"S1", 7, u"1.3", u"the first entry after the start", u""));
    const std::string after = ReadFile(path);
    EXPECT_EQ(after.substr(0, cut.size() + 2), cut + "\r\n");
    ExpectWholeLines(after);
    EXPECT_NE(after.find("the first entry after the start"), std::string::npos);
}

TEST(LogOnFullDisk, ClearErrorAndEarlierLinesStay)
{
    TempFolder folder;
    const std::string prog = folder.Path();
    const std::string logFolder = prog + "/Log";
    ASSERT_EQ(::mkdir(logFolder.c_str(), 0770), 0);
    SmallFileSystem small(logFolder, "192k");
    if (!small.Mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here: " << small.Why();
    WriteFile(prog + "/Configurations.ini", "[Log]\r\nLogToDatabase=1\r\nLogToFile=1\r\n");

    std::string before;
    long rowsBefore = 0;
    {
        CDadosCarregados configuration(folder.Path16());
        CTessalineWorker worker(&configuration);
        ASSERT_EQ(worker.Start(), 0) << ToUtf8(worker.GetStartError());
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE(configuration.WriteLog(u"S1", 7, u"1.2", u"before the disk filled up " + IntToString(i), u""))
                << ToUtf8(configuration.GetLastLogError());
        before = TextLog(logFolder);
        rowsBefore = std::stol("0" + Sqlite(logFolder + "/LogDB.sdf", "select count(*) from Log"));
        ASSERT_EQ(rowsBefore, 10);

        ASSERT_TRUE(SmallFileSystem::FillWith(logFolder + "/filler"));
        int refused = 0;
        std::u16string why;
        for (int i = 0; i < 50; ++i)
            if (!configuration.WriteLog(u"S1", 7, u"1.2", u"a line for a full disk " + std::u16string(40, u'x'), u"")) {
                ++refused;
                why = configuration.GetLastLogError();
            }
        EXPECT_GT(refused, 0);
        EXPECT_TRUE(ToUtf8(why).find("No space left on device") != std::string::npos ||
                    ToUtf8(why).find("disk is full") != std::string::npos)
            << ToUtf8(why);
        const std::string full = TextLog(logFolder);
        EXPECT_EQ(full.substr(0, before.size()), before) << "earlier lines changed";
        ExpectWholeLines(full, "a line for a full disk", std::string(40, 'x'));

        // Room again: logging goes on, and no half entry sits before the new line.
        ASSERT_EQ(::unlink((logFolder + "/filler").c_str()), 0);
        EXPECT_TRUE(configuration.WriteLog(u"S1", 7, u"1.3", u"after the disk had room again", u""))
            << ToUtf8(configuration.GetLastLogError());
        const std::string after = TextLog(logFolder);
        ExpectWholeLines(after, "a line for a full disk", std::string(40, 'x'));
        EXPECT_NE(after.find("after the disk had room again"), std::string::npos);
        EXPECT_TRUE(worker.Stop(tess::test::kHangCeiling));
    }
    EXPECT_EQ(Sqlite(logFolder + "/LogDB.sdf", "pragma integrity_check"), "ok\n");
    EXPECT_GE(std::stol("0" + Sqlite(logFolder + "/LogDB.sdf",
                                     "select count(*) from Log where Description like 'before the disk%'")),
              rowsBefore);
    EXPECT_EQ(Sqlite(logFolder + "/LogDB.sdf", "select count(*) from Log where InternalID = '1.3'"), "1\n");
}

} // namespace
