// Runs the built TessalineEngine from a temporary program folder, as an operator would.
#include "engine/host/EngineApp.h"
#include "common/sqlite/Schema.h"
#include "common/sqlite/SqliteFiles.h"

#include "EngineProcessSupport.h"
#include "tests/support/HotJournal.h"
#include "common/DateHelpers.h"
#include "common/TextHelpers.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tess;
using tess::test::CommandOutput;
using tess::test::Sqlite;
using tess::test::ReadFile;
using tess::test::TempFolder;
using tess::test::WriteFile;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace
{

// "Create Table X(...)" as SQLite keeps it in sqlite_master.
std::string Stored(const char16_t* create)
{
    std::string text = ToUtf8(create);
    for (const char* prefix : {"Create Table ", "Create Index "})
        if (text.rfind(prefix, 0) == 0)
            return (prefix[7] == 'T' ? "CREATE TABLE " : "CREATE INDEX ") + text.substr(13);
    return text;
}

class EngineProcess : public tess::test::EngineProcessFixture
{
};

TEST_F(EngineProcess, StartSecondStartAndStop)
{
    pid_t first = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");

    std::string status = bin() + "/TessalineStatus.sdf";
    std::string log = bin() + "/Log/LogDB.sdf";
    EXPECT_EQ(Sqlite(status, "select type, name, sql from sqlite_master where name not like 'sqlite_%' order by name"),
              "table|ConnectionsStatus|" + Stored(CreateConnectionsStatusTable) + "\n" +
              "table|CurrentStatus|" + Stored(CreateCurrentStatusTable) + "\n" +
              "table|RemoteControllerEvents|" + Stored(CreateRemoteControllerEventsTable) + "\n");
    EXPECT_EQ(Sqlite(log, "select type, name, sql from sqlite_master where name not like 'sqlite_%' order by name"),
              "table|Log|" + Stored(CreateLogTable) + "\n" +
              "index|Log1|" + Stored(CreateLogIndex1) + "\n" +
              "index|Log2|" + Stored(CreateLogIndex2) + "\n");
    EXPECT_EQ(Sqlite(status, "pragma journal_mode"), "wal\n");
    EXPECT_EQ(Sqlite(log, "pragma journal_mode"), "wal\n");
    EXPECT_TRUE(fs::is_empty(work())) << "nothing goes to the working folder";
    EXPECT_EQ(fs::status(status).permissions() & fs::perms::others_all, fs::perms::none);

    // A second start while the first runs leaves the first one's files alone.
    WriteFile(bin() + "/RemoteControlTemp/screen.bmp", "in use");
    pid_t second = Start({}, root.Path() + "/second.txt");
    EXPECT_EQ(WaitExit(second, tess::test::kHangCeiling), 1);
    EXPECT_NE(ReadFile(root.Path() + "/second.txt").find("Another engine is running"), std::string::npos);
    EXPECT_TRUE(fs::exists(bin() + "/RemoteControlTemp/screen.bmp"));

    ASSERT_EQ(::kill(first, SIGTERM), 0);
    EXPECT_EQ(WaitExit(first, tess::test::kHangCeiling), 0);
    EXPECT_NE(ReadFile(root.Path() + "/stderr.txt").find("Stopped."), std::string::npos);

    // The lock is free again, in service mode too; SIGINT stops as well.
    pid_t third = Start({"Service"});
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    EXPECT_NE(ReadFile(root.Path() + "/stderr.txt").find("Service Tessaline running"), std::string::npos);
    EXPECT_FALSE(fs::exists(bin() + "/RemoteControlTemp/screen.bmp")) << "a real start empties it";
    ASSERT_EQ(::kill(third, SIGINT), 0);
    EXPECT_EQ(WaitExit(third, tess::test::kHangCeiling), 0);
}

class FailedStart : public EngineProcess, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(FailedStart, ReportsWhyAndExitsNonZero)
{
    fs::create_directories(bin() + "/TessalineStatus.sdf"); // a folder where the file belongs
    pid_t pid = Start({GetParam()});
    EXPECT_EQ(WaitExit(pid, tess::test::kHangCeiling), 1);
    EXPECT_NE(ReadFile(root.Path() + "/stderr.txt").find("status database"), std::string::npos);
    EXPECT_NE(Notification(std::chrono::seconds(1)).find("STATUS=Start-up failed"), std::string::npos);

    // The lock went with the process.
    fs::remove(bin() + "/TessalineStatus.sdf");
    fs::create_directories(bin() + "/Log/LogDB.sdf");
    pid = Start({GetParam()});
    EXPECT_EQ(WaitExit(pid, tess::test::kHangCeiling), 1);
    EXPECT_NE(ReadFile(root.Path() + "/stderr.txt").find("log database"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, FailedStart, ::testing::Values("", "SERVICE"));

TEST_F(EngineProcess, StartPurgesOldLogs)
{
    WriteFile(bin() + "/Configurations.ini", "[Log]\r\nLogToFile=1\r\nNumberOfDays=1\r\n");
    fs::create_directories(bin() + "/Log");
    WriteFile(bin() + "/Log/Log_20000101.txt", "old\r\n");
    std::string log = bin() + "/Log/LogDB.sdf";
    Sqlite(log, "Create Table Log(SessionID VARCHAR(200), Terminal INT, InternalID VARCHAR(200), Date VARCHAR(8), "
                "Time VARCHAR(9), Description VARCHAR(60000), AdditionalErrorDescription VARCHAR(60000)); "
                "Insert Into Log(Date, Description) Values('20000101', 'old'), ('29991231', 'new')");

    pid_t pid = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, tess::test::kHangCeiling), 0);
    EXPECT_FALSE(fs::exists(bin() + "/Log/Log_20000101.txt"));
    EXPECT_EQ(Sqlite(log, "select Description from Log"), "new\n");
}

// A hot journal a member of the service's group plants beside the log database names another
// program's file as its super-journal: the engine starts, serves and stops as usual, and that file
// stays, whatever SQLite-like name it has.
TEST_F(EngineProcess, APlantedLogJournalDeletesNoOtherFile)
{
    WriteFile(bin() + "/Configurations.ini", "[Log]\r\nLogToDatabase=1\r\nLogToFile=0\r\n");
    fs::create_directories(bin() + "/Log");
    fs::create_directories(root.Path() + "/other");
    const std::string log = bin() + "/Log/LogDB.sdf";
    Sqlite(log, "Create Table Log(SessionID VARCHAR(200), Terminal INT, InternalID VARCHAR(200), Date VARCHAR(8), "
                "Time VARCHAR(9), Description VARCHAR(60000), AdditionalErrorDescription VARCHAR(60000)); "
                "Insert Into Log(Date, Description) Values('29991231', 'kept')");
    for (const std::string name : {"Office.db-wal", "Office.db-journal", "Office.db-shm"}) {
        SCOPED_TRACE(name);
        const std::string victim = root.Path() + "/other/" + name;
        WriteFile(victim, "another program's committed table");
        const std::string header = ReadFile(log).substr(0, 100);
        ASSERT_EQ(header.size(), 100u);
        const std::uint32_t field = (std::uint32_t(std::uint8_t(header[16])) << 8) | std::uint8_t(header[17]);
        const std::uint32_t pageSize = field == 1 ? 65536 : field;
        const auto pages = static_cast<std::uint32_t>(fs::file_size(log) / pageSize);
        ASSERT_GT(pages, 0u);
        WriteFile(log + "-journal", tess::test::HotJournalNaming(victim, pages, pageSize));

        pid_t pid = Start();
        ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        EXPECT_EQ(WaitExit(pid, tess::test::kHangCeiling), 0);
        EXPECT_EQ(ReadFile(victim), "another program's committed table");
        EXPECT_NE(Sqlite(log, "select Description from Log").find("kept"), std::string::npos);
    }
}

// A killed run's receiving folders are gone once a new run is ready to serve.
TEST_F(EngineProcess, StartSweepsReceivingFoldersOfAKilledRun)
{
    ASSERT_NE(WriteProgramFolder("secret", "", false), 0);
    const std::string left = bin() + "/c/nv/TR0007/ToPC/TempR_20261214_101010_20261214101010123";
    fs::create_directories(left);
    WriteFile(left + "/DATA.TXT", "half a file");
    WriteFile(bin() + "/c/nv/TR0007/ToPC/ORDERS.TXT", "waiting for the office");

    pid_t pid = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(bin() + "/c/nv/TR0007/ToPC/ORDERS.TXT"));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, tess::test::kHangCeiling), 0);
}

// A service never writes the first-run files, and the generated password never reaches a
// stderr that is not a terminal (under systemd, the journal).
TEST_F(EngineProcess, FirstRunFilesOnlyOnTheDesktop)
{
    pid_t service = Start({"Service"});
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    EXPECT_FALSE(fs::exists(bin() + "/Connections.ini"));
    EXPECT_FALSE(fs::exists(bin() + "/Products.ini"));
    EXPECT_NE(ReadFile(root.Path() + "/stderr.txt").find("no Connections.ini"), std::string::npos);
    ASSERT_EQ(::kill(service, SIGTERM), 0);
    ASSERT_EQ(WaitExit(service, tess::test::kHangCeiling), 0);

    pid_t desktop = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    EXPECT_TRUE(fs::exists(bin() + "/Connections.ini"));
    EXPECT_TRUE(fs::exists(bin() + "/Products.ini"));
    ASSERT_EQ(::kill(desktop, SIGTERM), 0);
    ASSERT_EQ(WaitExit(desktop, tess::test::kHangCeiling), 0);
    const std::string errors = ReadFile(root.Path() + "/stderr.txt");
    EXPECT_NE(errors.find("wrote Connections.ini"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("shown only now"), std::string::npos) << errors;
}

// A Connections.ini that is there but cannot be read (a folder, a FIFO, a sparse file declaring
// far more than any INI file holds) is said on stderr and
// in the log instead of a silent engine that serves nothing; a FIFO in place of any INI file
// never holds the start, which then still stops on SIGTERM.
TEST_F(EngineProcess, UnreadableOrNonRegularIniFilesAreSaidAndNeverHoldTheStart)
{
    struct Case
    {
        const char* what;
        const char* problem;
    };
    for (const Case& c : {Case{"folder", "Is a directory(21)"}, Case{"fifo", "not a regular file"},
                          Case{"sparse", "File too large(27)"}})
    {
        SCOPED_TRACE(c.what);
        fs::remove_all(bin() + "/Log");
        fs::remove_all(bin() + "/Connections.ini");
        fs::remove(root.Path() + "/stderr.txt");
        WriteFile(bin() + "/Configurations.ini", "[Log]\r\nLogToFile=1\r\n");
        if (std::string(c.what) == "folder")
            fs::create_directories(bin() + "/Connections.ini");
        else if (std::string(c.what) == "sparse")
            tess::test::WriteSparseFile(bin() + "/Connections.ini", 256u << 20,
                                        "\r\n[Connection_1]\r\nActive=1\r\nType=3\r\nPort=1\r\n");
        else
            ASSERT_EQ(::mkfifo((bin() + "/Connections.ini").c_str(), 0660), 0);
        pid_t pid = Start({"Service"});
        ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        ASSERT_EQ(WaitExit(pid, tess::test::kHangCeiling), 0);
        const std::string text =
            "Unable to read " + bin() + "/Connections.ini: " + c.problem + "! No connection is served.";
        EXPECT_NE(ReadFile(root.Path() + "/stderr.txt").find("TessalineEngine: " + text + "\n"), std::string::npos)
            << ReadFile(root.Path() + "/stderr.txt");
        std::string logged;
        for (const auto& entry : fs::directory_iterator(bin() + "/Log"))
            if (entry.path().filename().string().rfind("Log_", 0) == 0)
                logged += ReadFile(entry.path());
        EXPECT_NE(logged.find("InternalID(1.292)"), std::string::npos) << logged;
        EXPECT_NE(logged.find(text), std::string::npos) << logged;
    }

    // FIFOs as the other INI files: the engine starts (with defaults) and stops.
    fs::remove_all(bin() + "/Connections.ini");
    fs::remove(bin() + "/Configurations.ini");
    for (const char* name : {"Configurations.ini", "Products.ini"})
        ASSERT_EQ(::mkfifo((bin() + "/" + name).c_str(), 0660), 0);
    pid_t pid = Start({"Service"});
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, tess::test::kHangCeiling), 0);
}

// Every INI file the engine reads, far larger than any INI file, is not read and is said on
// stderr and in the log, as Connections.ini is; the engine starts on what it has.
TEST_F(EngineProcess, OversizeIniFilesAreSaid)
{
    struct Case
    {
        const char* name;
        const char* consequence;
    };
    for (const Case& c : {Case{"Configurations.ini", "Its defaults apply."}, Case{"Products.ini", "No product is served."}})
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(bin() + "/Log");
        fs::remove(bin() + "/Products.ini");
        fs::remove(root.Path() + "/stderr.txt");
        // The text log, unless Configurations.ini itself is the one too large: then the defaults
        // (the log database) take the entry.
        WriteFile(bin() + "/Configurations.ini", "[Log]\r\nLogToFile=1\r\nLogToDatabase=1\r\n");
        tess::test::WriteSparseFile(bin() + "/" + c.name, 256u << 20, "\r\n[Log]\r\nLogToFile=1\r\n");
        pid_t pid = Start({"Service"});
        ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        ASSERT_EQ(WaitExit(pid, tess::test::kHangCeiling), 0);
        const std::string text =
            "Unable to read " + bin() + "/" + c.name + ": File too large(27)! " + c.consequence;
        EXPECT_NE(ReadFile(root.Path() + "/stderr.txt").find("TessalineEngine: " + text + "\n"), std::string::npos)
            << ReadFile(root.Path() + "/stderr.txt");
        EXPECT_NE(Sqlite(bin() + "/Log/LogDB.sdf", "select Description from Log").find(text), std::string::npos)
            << Sqlite(bin() + "/Log/LogDB.sdf", "select Description from Log");
    }
}

// The Log folder is the operators' group's: a FIFO planted as the day's text log gets no line
// and never holds the engine, which still stops on SIGTERM.
TEST_F(EngineProcess, FifoInPlaceOfTheTextLogNeverHoldsTheStop)
{
    WriteFile(bin() + "/Configurations.ini", "[Log]\r\nLogToFile=1\r\n");
    fs::create_directories(bin() + "/Connections.ini"); // an entry in the log at start
    fs::create_directories(bin() + "/Log");
    std::u16string today;
    GetLocalDateTimeText(&today, nullptr);
    const std::string fifo = bin() + "/Log/Log_" + ToUtf8(today) + ".txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0660), 0);
    pid_t pid = Start({"Service"});
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, tess::test::kHangCeiling), 0);
    EXPECT_TRUE(fs::is_fifo(fifo));
}

// Every file SQLite may open for either database (the file itself, its journal, WAL and shared
// memory) holding a FIFO, socket or folder a member of the group planted there: the start ends
// with the file and the reason, exit status 1, and never waits in an open() (a start still
// running at the ceiling gets SIGTERM, which must end it too). The planted file stays as it was.
// The databases are left from an earlier run, so that SQLite looks for a hot journal.
TEST_F(EngineProcess, NonRegularFilesBesideTheDatabasesEndTheStartWithTheReason)
{
    struct Database
    {
        const char* file;
        const char* said;
    };
    const Database databases[] = {{"TessalineStatus.sdf", "Unable to open the status database "},
                                  {"Log/LogDB.sdf", "Unable to open the log database "}};
    pid_t pid = Start({"Service"});
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_EQ(WaitExit(pid, tess::test::kHangCeiling), 0);
    // What the run left, in the journal mode SQLite starts every file in.
    for (const Database& database : databases)
    {
        EXPECT_EQ(Sqlite(bin() + "/" + database.file, "pragma journal_mode=delete"), "delete\n");
        for (const char* suffix : {"-journal", "-wal", "-shm"})
            ASSERT_FALSE(fs::exists(bin() + "/" + database.file + suffix)) << database.file << suffix;
    }
    std::vector<std::string> suffixes{""};
    for (const char* suffix : kSqliteSideFileSuffixes)
        suffixes.emplace_back(suffix);
    for (const Database& database : databases)
        for (const std::string& suffix : suffixes)
            for (const char* kind : {"FIFO", "socket", "folder"})
            {
                const std::string planted = bin() + "/" + database.file + suffix;
                SCOPED_TRACE(planted + " " + kind);
                fs::remove(root.Path() + "/stderr.txt");
                std::filesystem::path aside;
                if (suffix.empty())
                {
                    aside = planted + ".kept";
                    fs::rename(planted, aside);
                }
                int socketFd = -1;
                if (std::string(kind) == "FIFO")
                    ASSERT_EQ(::mkfifo(planted.c_str(), 0660), 0);
                else if (std::string(kind) == "folder")
                    fs::create_directory(planted);
                else
                {
                    socketFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_un address{};
                    address.sun_family = AF_UNIX;
                    ASSERT_LT(planted.size(), sizeof(address.sun_path));
                    planted.copy(address.sun_path, planted.size());
                    ASSERT_EQ(::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
                }
                struct stat before{};
                ASSERT_EQ(::lstat(planted.c_str(), &before), 0);

                while (!Notification(std::chrono::seconds(0)).empty())
                {
                }
                pid = Start({"Service"});
                int status = WaitExit(pid, tess::test::kHangCeiling);
                if (status == -1)
                {
                    ADD_FAILURE() << "the start still runs";
                    ::kill(pid, SIGTERM);
                    status = WaitExit(pid, tess::test::kHangCeiling);
                }
                EXPECT_EQ(status, 1);
                EXPECT_NE(Notification(std::chrono::seconds(1)).find("STATUS=Start-up failed"), std::string::npos);
                const std::string errors = ReadFile(root.Path() + "/stderr.txt");
                EXPECT_NE(errors.find(std::string(database.said) + bin() + "/" + database.file + ": Unable to read " +
                                      planted + ": not a regular file!"),
                          std::string::npos)
                    << errors;
                struct stat after{};
                ASSERT_EQ(::lstat(planted.c_str(), &after), 0);
                EXPECT_EQ(after.st_ino, before.st_ino);
                EXPECT_EQ(after.st_mode, before.st_mode);

                if (socketFd >= 0)
                    ::close(socketFd);
                fs::remove(planted);
                if (!aside.empty())
                    fs::rename(aside, planted);
            }
}

// A start held by another process's lock on the status database (a member's transaction that
// never ends) ends at SIGTERM at once, with exit status 0, instead of sitting out its tries.
TEST_F(EngineProcess, SigtermEndsAStartHeldByAnotherProcesssLock)
{
    const std::string status = bin() + "/TessalineStatus.sdf";
    Sqlite(status, "Create Table Held(A INT)");
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open_v2(status.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "Begin Exclusive Transaction", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(holder);

    pid_t pid = Start({"Service"});
    // Once the engine (not the child before its exec, which still has the holder's descriptor)
    // has the file open, its start waits on the lock.
    const bool opened = tess::test::WaitFor([&] {
        std::error_code error;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) != engine())
            return false;
        for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
             it.increment(error))
            if (fs::read_symlink(it->path(), error) == status)
                return true;
        return false;
    });
    ASSERT_TRUE(opened) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, tess::test::kHangCeiling), 0);
    const std::string errors = ReadFile(root.Path() + "/stderr.txt");
    EXPECT_NE(errors.find("TessalineEngine: Stopped during the start.\n"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("Start-up failed"), std::string::npos) << errors;
    sqlite3_exec(holder, "Rollback", nullptr, nullptr, nullptr);
    sqlite3_close_v2(holder);
}

// The installed layout's RemoteControlTemp is a link into the data folder: a start empties the
// folder behind it and keeps the link (as root it used to put a real folder in its place).
TEST_F(EngineProcess, RemoteControlTempBehindALinkIsEmptiedAndTheLinkStays)
{
    const std::string data = root.Path() + "/data";
    fs::create_directories(data + "/RemoteControlTemp/Operator_1");
    WriteFile(data + "/RemoteControlTemp/Operator_1/stale.bmp", "old");
    WriteFile(data + "/RemoteControlTemp/TempR_old", "old");
    fs::create_symlink(data + "/RemoteControlTemp", bin() + "/RemoteControlTemp");
    pid_t pid = Start({"Service"});
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    EXPECT_TRUE(fs::is_symlink(bin() + "/RemoteControlTemp"));
    EXPECT_EQ(fs::read_symlink(bin() + "/RemoteControlTemp"), data + "/RemoteControlTemp");
    EXPECT_TRUE(fs::is_directory(data + "/RemoteControlTemp"));
    EXPECT_TRUE(fs::is_empty(data + "/RemoteControlTemp"));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, tess::test::kHangCeiling), 0);
}

// The installed layout: the program folder (only its owner writes it) links into a data folder
// the group writes, where any member may put a link in place of a file or folder. The engine
// (run as root here) makes and writes nothing through such a link: one in place of the lock
// file, the status database or the Log folder is something others than root could have put
// there, so root's start ends before it opens anything, with the reason; so does a link in
// place of a text log, deeper in the tree.
TEST_F(EngineProcess, NothingIsMadeOrWrittenThroughALinkPlantedInTheDataFolder)
{
    const std::string data = root.Path() + "/data";
    const std::string victims = root.Path() + "/victims";
    std::u16string today;
    GetLocalDateTimeText(&today, nullptr);
    const std::string textLog = "Log_" + ToUtf8(today) + ".txt";
    struct Case
    {
        const char* what;
        std::string planted; // in the data folder
        std::string target;  // in the victims' folder
        bool logToDatabase;
        std::string said;    // on stderr; empty: the engine starts and stops
    };
    const std::string refused = "Started as root, and others than root may change " + bin() + "/";
    const Case cases[] = {
        {"lock file", "MultiInstanceLock.txt", "passwd-new", false, refused + "MultiInstanceLock.txt: "},
        {"status database", "TessalineStatus.sdf", "status.sdf", false, refused + "TessalineStatus.sdf: "},
        {"Log folder", "Log", "rootdir", true, refused + "Log: "},
        {"text log", "Log/" + textLog, "secret.txt", false, refused + "Log/" + textLog + ": "},
    };
    fs::create_directories(bin() + "/Connections.ini"); // an entry in the text log at start
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(data);
        fs::remove_all(victims);
        for (const char* name : {"MultiInstanceLock.txt", "TessalineStatus.sdf", "Log"})
            fs::remove_all(bin() + "/" + name);
        fs::remove(root.Path() + "/stderr.txt");
        fs::create_directories(data + "/Log");
        ASSERT_EQ(::chmod(data.c_str(), 02770), 0);
        ASSERT_EQ(::chmod((data + "/Log").c_str(), 02770), 0);
        fs::create_directories(victims + "/rootdir");
        ASSERT_EQ(::chmod(victims.c_str(), 0700), 0);
        ASSERT_EQ(::chmod((victims + "/rootdir").c_str(), 0700), 0);
        WriteFile(victims + "/secret.txt", "ROOTSECRET\n");
        for (const char* name : {"MultiInstanceLock.txt", "TessalineStatus.sdf", "Log"})
            fs::create_symlink(data + "/" + name, bin() + "/" + name);
        fs::remove_all(data + "/" + c.planted);
        fs::create_symlink(victims + "/" + c.target, data + "/" + c.planted);
        WriteFile(bin() + "/Configurations.ini", std::string("[Log]\r\nLogToDatabase=") + (c.logToDatabase ? "1" : "0") +
                                                     "\r\nLogToFile=1\r\n");
        const std::string before = CommandOutput("cd '" + victims + "' && find . -printf '%p %s %m\\n' | sort");

        pid_t pid = Start({"Service"});
        if (!c.said.empty()) {
            EXPECT_EQ(WaitExit(pid, tess::test::kHangCeiling), 1);
            const std::string stderrText = ReadFile(root.Path() + "/stderr.txt");
            EXPECT_NE(stderrText.find(c.said), std::string::npos) << stderrText;
            EXPECT_NE(stderrText.find("Not started."), std::string::npos) << stderrText;
        } else {
            ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
            ASSERT_EQ(::kill(pid, SIGTERM), 0);
            EXPECT_EQ(WaitExit(pid, tess::test::kHangCeiling), 0);
        }
        EXPECT_EQ(CommandOutput("cd '" + victims + "' && find . -printf '%p %s %m\\n' | sort"), before);
        EXPECT_EQ(ReadFile(victims + "/secret.txt"), "ROOTSECRET\n");
        EXPECT_TRUE(fs::is_symlink(data + "/" + c.planted));
    }
}

TEST(EngineLimits, SoftDescriptorLimitRisesToTheHardLimit)
{
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max < 128)
        GTEST_SKIP() << "hard descriptor limit too low to lower the soft one";
    rlimit lowered = before;
    lowered.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    int64_t raised = RaiseDescriptorLimit();
    rlimit after{};
    ::getrlimit(RLIMIT_NOFILE, &after);
    ::setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    EXPECT_EQ(static_cast<rlim_t>(raised), before.rlim_max);
}

TEST(EngineCommandLine, ServiceModeNeedsSevenLetters)
{
    for (auto [text, service] : std::vector<std::pair<const char16_t*, bool>>{
             {u"service", true}, {u"Service", true}, {u"SERVICE", true}, {u"Service and more", true},
             {u"SERVICEX", true}, {u"SERVIC", false}, {u"", false}, {u"desktop", false}})
        EXPECT_EQ(IsServiceCommandLine(text), service) << ToUtf8(text);
}

} // namespace
