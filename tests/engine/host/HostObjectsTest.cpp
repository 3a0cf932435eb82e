// Configuration object, log writer, status rows and the worker's start-up and stop.
#include "engine/host/DadosCarregados.h"
#include "engine/services/FileTransfer.h"
#include "common/sqlite/DataBase.h"
#include "engine/host/TessalineWorker.h"

#include "tests/common/sqlite/QueryText.h"
#include "tests/support/TestSupport.h"
#include "common/DateHelpers.h"
#include "common/TextHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <unistd.h>
#include <sys/stat.h>

using namespace tess;
using tess::test::ReadFile;
using tess::test::TempFolder;
using tess::test::WriteFile;

namespace
{

std::string Query(const std::string& file, const std::u16string& sql)
{
    CDataBaseConnection db;
    if (!db.Open(FromUtf8(file), u"", false))
        return "<open failed>";
    return tess::test::QueryText(db, sql);
}

void FixClock(int year, int month, int day, int hour, int minute, int second, int ms)
{
    SetLocalClockSource([=] { return LocalDateTime{year, month, day, hour, minute, second, ms}; });
}

class HostFolder : public ::testing::Test
{
protected:
    void TearDown() override { SetLocalClockSource({}); }
    void Ini(const std::string& text) { WriteFile(folder.Path() + "/Configurations.ini", text); }
    std::string LogFile(const std::string& date) { return folder.Path() + "/Log/Log_" + date + ".txt"; }
    std::string StatusDb() { return folder.Path() + "/TessalineStatus.sdf"; }
    std::string LogDb() { return folder.Path() + "/Log/LogDB.sdf"; }

    TempFolder folder;
};

// ---- configuration --------------------------------------------------------------------------

struct ModeCase
{
    const char* ini;
    int32_t logMode;
    int32_t numberOfDays;
    bool refreshCursor;
};

class ConfigurationModes : public HostFolder, public ::testing::WithParamInterface<ModeCase>
{
};

TEST_P(ConfigurationModes, ReadsLogSettings)
{
    Ini(GetParam().ini);
    CDadosCarregados configuration(folder.Path16());
    EXPECT_EQ(configuration.LogMode, GetParam().logMode);
    EXPECT_EQ(configuration.NumberOfDays, GetParam().numberOfDays);
    EXPECT_EQ(configuration.RefreshCursorAfterLongDataColumn, GetParam().refreshCursor);
}

INSTANTIATE_TEST_SUITE_P(
    Inis, ConfigurationModes,
    ::testing::Values(ModeCase{"", 1, 0, false},
                      ModeCase{"[Log]\r\nLogToFile=1\r\n", 3, 0, false},
                      ModeCase{"[Log]\r\nLogToDatabase=0\r\n", 0, 0, false},
                      ModeCase{"[Log]\r\nLogToDatabase=0\r\nLogToFile=2\r\nNumberOfDays=5\r\n", 2, 5, false},
                      ModeCase{"[Log]\r\nNumberOfDays=-3\r\n[Database]\r\nRefreshCursorAfterLongDataColumn=2\r\n", 1, -3, false},
                      ModeCase{"[Database]\r\nRefreshCursorAfterLongDataColumn=1\r\n", 1, 0, true}));

TEST_F(HostFolder, ConfigurationPreparesFolders)
{
    std::filesystem::create_directories(folder.Path() + "/RemoteControlTemp/old");
    WriteFile(folder.Path() + "/RemoteControlTemp/old/screen.bmp", "x");
    CDadosCarregados configuration(folder.Path16());
    EXPECT_TRUE(std::filesystem::is_directory(folder.Path() + "/Log"));
    EXPECT_TRUE(std::filesystem::is_empty(folder.Path() + "/RemoteControlTemp"));
    EXPECT_EQ(configuration.LogFilePattern, folder.Path16() + u"/Log/Log_[DATE].txt");
    EXPECT_EQ(configuration.LogDatabasePath, folder.Path16() + u"/Log/LogDB.sdf");
    EXPECT_EQ(configuration.GetLogFilePath(u"20240701"), folder.Path16() + u"/Log/Log_20240701.txt");
}

// ---- log writer -----------------------------------------------------------------------------

TEST_F(HostFolder, TextLogLineFormat)
{
    Ini("[Log]\r\nLogToDatabase=0\r\nLogToFile=1\r\n");
    FixClock(2024, 7, 1, 9, 5, 3, 125);
    CDadosCarregados configuration(folder.Path16());
    configuration.WriteLog(u"20240701090503007", 12, u"1.93", u"End of Communication.", u"");
    configuration.WriteLog(u"20240701090503007", 12, u"1.94", u"Error!", u"reason\r\n");
    EXPECT_EQ(ReadFile(LogFile("20240701")),
              "20240701090503007 - T12 - InternalID(1.93) - 2024-07-01 09:05:03.125: End of Communication.\r\n"
              "20240701090503007 - T12 - InternalID(1.94) - 2024-07-01 09:05:03.125: Error!\r\n"
              "reason\r\n");
}

TEST_F(HostFolder, TextLogIsWindows1252AndCannotBeForged)
{
    Ini("[Log]\r\nLogToDatabase=0\r\nLogToFile=1\r\n");
    FixClock(2024, 7, 1, 9, 5, 3, 125);
    CDadosCarregados configuration(folder.Path16());
    configuration.WriteLog(u"S", 1, u"1.5", u"Café €\r\nS - T9 - InternalID(1.1) - forged", u"a\nb");
    EXPECT_EQ(ReadFile(LogFile("20240701")),
              "S - T1 - InternalID(1.5) - 2024-07-01 09:05:03.125: Caf\xE9 \x80 S - T9 - InternalID(1.1) - forged\r\n"
              "a b\r\n");
}

// The Log folder is shared with the operator's group: a link or a pipe planted as the day's
// file never receives the engine's lines.
TEST_F(HostFolder, TextLogRefusesPlantedLinksAndNonFiles)
{
    Ini("[Log]\r\nLogToDatabase=0\r\nLogToFile=1\r\n");
    const std::string victim = folder.Path() + "/victim.txt";
    WriteFile(victim, "untouched\n");
    struct Case
    {
        const char* date;
        std::function<void(const std::string&)> plant;
    } cases[] = {
        {"20240701", [&](const std::string& p) { ASSERT_EQ(::symlink(victim.c_str(), p.c_str()), 0); }},
        {"20240702", [&](const std::string& p) { ASSERT_EQ(::symlink("/nonexistent/x", p.c_str()), 0); }},
        {"20240703", [&](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0660), 0); }},
    };
    CDadosCarregados configuration(folder.Path16());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.date);
        c.plant(LogFile(c.date));
        FixClock(2024, 7, std::stoi(std::string(c.date).substr(6)), 9, 5, 3, 125);
        configuration.WriteLog(u"S", 1, u"1.5", u"line", u"");
        EXPECT_FALSE(configuration.GetLastLogError().empty());
        EXPECT_TRUE(std::filesystem::is_symlink(LogFile(c.date)) ||
                    std::filesystem::is_fifo(LogFile(c.date)));
    }
    EXPECT_EQ(ReadFile(victim), "untouched\n");
    EXPECT_FALSE(std::filesystem::exists("/nonexistent/x"));
}

TEST_F(HostFolder, NoLoggingWritesNothingAndNeverPurges)
{
    Ini("[Log]\r\nLogToDatabase=0\r\nLogToFile=0\r\nNumberOfDays=1\r\n");
    FixClock(2024, 7, 3, 10, 0, 0, 0);
    CDadosCarregados configuration(folder.Path16());
    WriteFile(LogFile("20240601"), "old\r\n");
    configuration.WriteLog(u"S", 1, u"1.1", u"x", u"");
    configuration.StopBackgroundWork();
    EXPECT_TRUE(configuration.LastPurgeDate.empty());
    EXPECT_TRUE(std::filesystem::exists(LogFile("20240601")));
    EXPECT_FALSE(std::filesystem::exists(LogFile("20240703")));
}

TEST_F(HostFolder, DatabaseLogKeepsQuotesAndLineBreaks)
{
    FixClock(2024, 7, 1, 9, 5, 3, 125);
    CDadosCarregados configuration(folder.Path16());
    CTessalineWorker worker(&configuration);
    ASSERT_EQ(worker.Start(), 0) << ToUtf8(worker.GetStartError());
    configuration.WriteLog(u"S'1", 3, u"1.2", u"It's a 'test'; Drop Table Log", u"line1\r\nline2");
    ASSERT_TRUE(worker.Stop(tess::test::kHangCeiling));
    EXPECT_EQ(Query(LogDb(), u"Select SessionID, Terminal, InternalID, Date, Time, Description, AdditionalErrorDescription From Log"),
              "S'1|3|1.2|20240701|090503125|It's a 'test'; Drop Table Log|line1\r\nline2\n");
}

TEST_F(HostFolder, PurgeKeepsTheLastDays)
{
    Ini("[Log]\r\nLogToFile=1\r\nNumberOfDays=1\r\n");
    std::filesystem::create_directories(folder.Path() + "/Log");
    for (const char* date : {"20240630", "20240701", "20240702", "20240703"})
        WriteFile(LogFile(date), "x\r\n");
    WriteFile(folder.Path() + "/Log/Log_old.txt", "x\r\n");
    {
        CDataBaseConnection db;
        ASSERT_TRUE(db.Open(FromUtf8(LogDb()), u"", false));
        CDataBaseRecordset rs(db);
        ASSERT_TRUE(rs.Execute(u"Create Table Log(SessionID VARCHAR(200), Terminal INT, InternalID VARCHAR(200), Date VARCHAR(8), "
                               u"Time VARCHAR(9), Description VARCHAR(60000), AdditionalErrorDescription VARCHAR(60000))",
                               true));
        for (const char16_t* date : {u"20240630", u"20240701", u"20240702", u"20240703"})
            ASSERT_TRUE(rs.Execute(u"Insert Into Log(Date, Description) Values(?, 'old')", {std::u16string(date)}, true));
    }
    FixClock(2024, 7, 3, 8, 0, 0, 0);
    CDadosCarregados configuration(folder.Path16());
    CTessalineWorker worker(&configuration);
    ASSERT_EQ(worker.Start(), 0) << ToUtf8(worker.GetStartError());
    ASSERT_TRUE(worker.Stop(tess::test::kHangCeiling)) << "the stop waits for the purge";

    EXPECT_FALSE(std::filesystem::exists(LogFile("20240630")));
    EXPECT_FALSE(std::filesystem::exists(LogFile("20240701")));
    EXPECT_TRUE(std::filesystem::exists(LogFile("20240702")));
    EXPECT_TRUE(std::filesystem::exists(LogFile("20240703")));
    EXPECT_TRUE(std::filesystem::exists(folder.Path() + "/Log/Log_old.txt")) << "a name without a date is never old";
    EXPECT_EQ(Query(LogDb(), u"Select Date From Log Order By Date"), "20240702\n20240703\n");
}

TEST_F(HostFolder, PurgeStartsWithTheFirstEntryOfEachDay)
{
    Ini("[Log]\r\nLogToDatabase=0\r\nLogToFile=1\r\nNumberOfDays=2\r\n");
    CDadosCarregados configuration(folder.Path16());
    WriteFile(LogFile("20240702"), "x\r\n");
    FixClock(2024, 7, 3, 8, 0, 0, 0);
    configuration.WriteLog(u"S", 1, u"1.1", u"a", u"");
    EXPECT_EQ(configuration.LastPurgeDate, u"20240703");
    FixClock(2024, 7, 5, 8, 0, 0, 0);
    configuration.WriteLog(u"S", 1, u"1.1", u"b", u"");
    EXPECT_EQ(configuration.LastPurgeDate, u"20240705");
    configuration.StopBackgroundWork();
    EXPECT_FALSE(std::filesystem::exists(LogFile("20240702")));
    EXPECT_TRUE(std::filesystem::exists(LogFile("20240705")));
    configuration.WriteLog(u"S", 1, u"1.1", u"c", u"");
    std::string text = ReadFile(LogFile("20240705"));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << "entries go on after the purge thread has stopped";
}

// ---- status rows ----------------------------------------------------------------------------

class StatusRows : public HostFolder
{
protected:
    void SetUp() override { ASSERT_EQ(worker.Start(), 0) << ToUtf8(worker.GetStartError()); }

    CDadosCarregados configuration{folder.Path16()};
    CTessalineWorker worker{&configuration};
};

TEST_F(StatusRows, SessionRowKeepsItsRemoteControlMark)
{
    configuration.SetSessionStatus(u"S1", 7, u"PRD", u"Dock 'A'", u"Authorized", u"", u"", u"");
    CDataBaseRecordset rs(worker.StatusConnection());
    ASSERT_TRUE(rs.Execute(u"Update CurrentStatus Set IsRemoteControl=1 Where SessionID=?", {std::u16string(u"S1")}, true));
    configuration.SetSessionStatus(u"S1", 7, u"PRD", u"Dock 'A'", u"Sending file ...", u"50%", u"1 KB/s", u"f'1.txt");
    EXPECT_EQ(Query(StatusDb(), u"Select * From CurrentStatus"),
              "S1|7|PRD|Dock 'A'|Sending file ...|50%|1 KB/s|f'1.txt|1\n");
    configuration.RemoveSessionStatus(u"S1");
    EXPECT_EQ(Query(StatusDb(), u"Select * From CurrentStatus"), "");
}

TEST_F(StatusRows, ConnectionStateKeepsActiveSessions)
{
    EXPECT_TRUE(configuration.SetConnectionStatus(1, 0, u"Loading configuration..."));
    EXPECT_EQ(Query(StatusDb(), u"Select ConnectionID, ConnectionStatus, Status, ActiveSessions From ConnectionsStatus"),
              "1|0|Loading configuration...|0\n");
    EXPECT_TRUE(configuration.ChangeActiveSessions(1, 1));
    EXPECT_TRUE(configuration.ChangeActiveSessions(1, 1));
    EXPECT_TRUE(configuration.SetConnectionStatus(1, 3, u"Connection terminated!"));
    EXPECT_TRUE(configuration.ChangeActiveSessions(1, -1));
    EXPECT_EQ(Query(StatusDb(), u"Select ConnectionID, ConnectionStatus, Status, ActiveSessions From ConnectionsStatus"),
              "1|3|Connection terminated!|1\n");
}

// ---- worker ---------------------------------------------------------------------------------

TEST_F(HostFolder, StartRecreatesTheStatusDatabaseAndKeepsTheLog)
{
    {
        CDadosCarregados configuration(folder.Path16());
        CTessalineWorker worker(&configuration);
        ASSERT_EQ(worker.Start(), 0);
        configuration.SetSessionStatus(u"S1", 1, u"P", u"D", u"S", u"", u"", u"");
        EXPECT_TRUE(configuration.SetConnectionStatus(1, 1, u"Connection active"));
        configuration.WriteLog(u"S1", 1, u"1.1", u"kept", u"");
    }
    CDadosCarregados configuration(folder.Path16());
    CTessalineWorker worker(&configuration);
    ASSERT_EQ(worker.Start(), 0);
    EXPECT_EQ(Query(StatusDb(), u"Select Count(*) From CurrentStatus"), "0\n");
    EXPECT_EQ(Query(StatusDb(), u"Select Count(*) From ConnectionsStatus"), "0\n");
    EXPECT_EQ(Query(LogDb(), u"Select Description From Log"), "kept\n");
}

// Lines written before identification (connections, refusals) from many networks exceed
// [Log] MaxSizeMB: they give way, oldest first, and what identified sessions wrote before them
// stays, in the text log and in the table; the newest of them stay too.
TEST_F(HostFolder, LinesBeforeIdentificationGiveWayToIdentifiedSessions)
{
    Ini("[Log]\r\nLogToDatabase=1\r\nLogToFile=1\r\nMaxSizeMB=1\r\n");
    CDadosCarregados configuration(folder.Path16());
    CTessalineWorker worker(&configuration);
    ASSERT_EQ(worker.Start(), 0);
    for (int i = 0; i < 20; ++i)
        configuration.WriteLog(u"S1", 7, u"1.5", u"Terminal identified - kept-" + IntToString(i), u"Connection 1");
    // An identified session's line whose number sits among those of unidentified ones.
    for (int i = 0; i < 20; ++i)
        configuration.WriteLog(u"S1", 7, kPackLevelLoweredLog, u"Pack level lowered - kept-" + IntToString(i), u"");
    const std::u16string padding(400, u'x');
    constexpr int kEarly = 6000; // about 2.6 MiB in each store, the bound being 1 MiB
    for (int i = 0; i < kEarly; ++i)
        configuration.WriteLog(u"S" + IntToString(100 + i), 0, i % 2 ? u"1.4" : u"1.1",
                               u"early-" + IntToString(i) + u" " + padding, u"[ZZ]");
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path() + "/Log"))
        if (entry.path().filename().string().rfind("Log_", 0) == 0)
            text += ReadFile(entry.path());
    for (int i = 0; i < 20; ++i)
        EXPECT_NE(text.find("Terminal identified - kept-" + std::to_string(i) + "\r\nConnection 1\r\n"),
                  std::string::npos)
            << i;
    for (int i = 0; i < 20; ++i)
        EXPECT_NE(text.find("Pack level lowered - kept-" + std::to_string(i) + "\r\n"), std::string::npos) << i;
    EXPECT_LE(text.size(), size_t{1} << 20);
    EXPECT_NE(text.find("early-" + std::to_string(kEarly - 1) + " "), std::string::npos);
    EXPECT_EQ(text.find("early-0 "), std::string::npos);
    EXPECT_EQ(Query(LogDb(), u"Select Count(*) From Log Where Description Like 'Terminal identified - kept-%'"),
              "20\n");
    EXPECT_EQ(Query(LogDb(), u"Select Count(*) From Log Where Description Like 'Pack level lowered - kept-%'"),
              "20\n");
    EXPECT_EQ(Query(LogDb(), u"Select Count(*) From Log Where Description Like 'early-" +
                                 IntToString(kEarly - 1) + u" %'"),
              "1\n");
    worker.Stop(std::chrono::seconds(10));
}

// A file that is no database (power loss under synchronous=OFF, a stray file) no longer keeps
// the engine from starting: it is kept under another name and a new database takes its place.
TEST_F(HostFolder, BrokenDatabasesAreMovedAsideAndMadeAnew)
{
    Ini("[Log]\r\nLogToDatabase=1\r\nLogToFile=1\r\n");
    std::filesystem::create_directories(folder.Path() + "/Log");
    const std::string statusBytes(8192, 'S');
    const std::string logBytes = "operator history, unreadable " + std::string(8192, 'L');
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "status database" : "log database");
        WriteFile(round == 0 ? StatusDb() : LogDb(), round == 0 ? statusBytes : logBytes);
        CDadosCarregados configuration(folder.Path16());
        CTessalineWorker worker(&configuration);
        ASSERT_EQ(worker.Start(), 0) << ToUtf8(worker.GetStartError());
        configuration.WriteLog(u"S1", 1, u"1.1", u"after", u"");
        EXPECT_EQ(Query(StatusDb(), u"Select Count(*) From CurrentStatus"), "0\n");
        EXPECT_NE(Query(LogDb(), u"Select Count(*) From Log Where InternalID='1.291'"), "0\n");
        EXPECT_NE(Query(LogDb(), u"Select Count(*) From Log Where Description='after'"), "0\n");
        worker.Stop(std::chrono::seconds(10));
    }
    // Both broken files are kept, byte for byte, beside the new ones.
    std::vector<std::string> kept;
    for (const auto& dir : {folder.Path(), folder.Path() + "/Log"})
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            if (entry.path().filename().string().find(".broken-") != std::string::npos)
                kept.push_back(ReadFile(entry.path()));
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{statusBytes, logBytes}));
}

TEST_F(HostFolder, StartFailuresNameTheDatabase)
{
    std::filesystem::create_directories(StatusDb()); // a folder in place of the file
    {
        CDadosCarregados configuration(folder.Path16());
        CTessalineWorker worker(&configuration);
        EXPECT_EQ(worker.Start(), CTessalineWorker::StatusDatabaseFailed);
        EXPECT_NE(worker.GetStartError().find(u"status database"), std::u16string::npos);
        EXPECT_EQ(configuration.StatusDatabase.load(), nullptr);
    }
    std::filesystem::remove(StatusDb());
    std::filesystem::create_directories(LogDb());
    CDadosCarregados configuration(folder.Path16());
    CTessalineWorker worker(&configuration);
    EXPECT_EQ(worker.Start(), CTessalineWorker::LogDatabaseFailed);
    EXPECT_NE(worker.GetStartError().find(u"log database"), std::u16string::npos);
    EXPECT_NE(configuration.StatusDatabase.load(), nullptr) << "the status database stays open";
    EXPECT_EQ(configuration.LogDatabase.load(), nullptr);
    configuration.WriteLog(u"S", 1, u"1.1", u"no log database", u""); // must not crash
}

class FakeRunner : public IConnectionRunner
{
public:
    FakeRunner(int result, bool ends, int* starts, int* stops) : m_Result(result), m_Ends(ends), m_Starts(starts), m_Stops(stops) {}
    int StartConnections(CTessalineWorker& worker) override
    {
        ++*m_Starts;
        seenStatus = worker.Owner()->StatusDatabase.load() != nullptr && worker.Owner()->LogDatabase.load() != nullptr;
        return m_Result;
    }
    bool StopConnections(std::chrono::milliseconds) override
    {
        ++*m_Stops;
        return m_Ends;
    }
    bool seenStatus = false;

private:
    int m_Result;
    bool m_Ends;
    int* m_Starts;
    int* m_Stops;
};

TEST_F(HostFolder, ConnectionRunnerStartsAfterTheDatabasesAndStopsBeforeTheyClose)
{
    int starts = 0;
    int stops = 0;
    CDadosCarregados configuration(folder.Path16());
    CTessalineWorker worker(&configuration);
    auto runner = std::make_unique<FakeRunner>(0, true, &starts, &stops);
    FakeRunner* seen = runner.get();
    worker.SetConnectionRunner(std::move(runner));
    ASSERT_EQ(worker.Start(), 0);
    EXPECT_TRUE(seen->seenStatus);
    EXPECT_TRUE(worker.Stop(tess::test::kHangCeiling));
    EXPECT_TRUE(worker.IsStopping());
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(worker.StatusConnection().IsOpen());
    EXPECT_EQ(configuration.StatusDatabase.load(), nullptr);
}

TEST_F(HostFolder, ThreadsLeftAfterTheBoundKeepTheDatabasesOpen)
{
    int starts = 0;
    int stops = 0;
    CDadosCarregados configuration(folder.Path16());
    CTessalineWorker worker(&configuration);
    worker.SetConnectionRunner(std::make_unique<FakeRunner>(CTessalineWorker::ConnectionThreadFailed, false, &starts, &stops));
    EXPECT_EQ(worker.Start(), CTessalineWorker::ConnectionThreadFailed);
    EXPECT_FALSE(worker.GetStartError().empty());
    EXPECT_FALSE(worker.Stop(std::chrono::milliseconds(10)));
    EXPECT_TRUE(worker.StatusConnection().IsOpen()) << "a thread may still use it";
    EXPECT_NE(configuration.StatusDatabase.load(), nullptr);
}

} // namespace
