// What SQLite opens beside a database, and that none of it is ever a FIFO, socket or folder it
// would wait on: refused with the reason before the open, and by the guard on SQLite's own
// opens for a file planted later.
#include "common/sqlite/DataBase.h"
#include "common/sqlite/SqliteFiles.h"

#include "common/TextHelpers.h"
#include "tests/support/HangCeiling.h"
#include "tests/support/HotJournal.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace tess;
using tess::test::TempFolder;

namespace
{

std::string U8(const std::u16string& text)
{
    return ToUtf8(text);
}

// Runs `call`; should it still wait after the ceiling, the FIFO at `fifo` is fed until the call
// returns, and the answer says so.
bool WaitedOnFifo(const std::string& fifo, const std::function<void()>& call)
{
    std::atomic<bool> done{false};
    std::atomic<bool> freed{false};
    std::thread rescue([&] {
        if (tess::test::WaitFor([&] { return done.load(); }))
            return;
        freed = true;
        const std::string bytes(4096, 'x');
        while (!done)
        {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
            {
                (void)!::write(fd, bytes.data(), bytes.size());
                ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    call();
    done = true;
    rescue.join();
    return freed;
}

enum class Kind
{
    Fifo,
    Socket,
    Folder,
};

// Puts something that is no regular file at `path`; the socket's descriptor stays open in `held`.
void Plant(const std::string& path, Kind kind, int& held)
{
    held = -1;
    switch (kind)
    {
    case Kind::Fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0660), 0);
        break;
    case Kind::Folder:
        ASSERT_EQ(::mkdir(path.c_str(), 0770), 0);
        break;
    case Kind::Socket: {
        held = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(held, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof(address.sun_path));
        path.copy(address.sun_path, path.size());
        ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        break;
    }
    }
}

const char* KindName(Kind kind)
{
    return kind == Kind::Fifo ? "FIFO" : kind == Kind::Socket ? "socket" : "folder";
}

struct Identity
{
    dev_t device = 0;
    ino_t inode = 0;
    mode_t type = 0;
    bool operator==(const Identity&) const = default;
};

Identity IdentityOf(const std::string& path)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0)
        return {};
    return {st.st_dev, st.st_ino, static_cast<mode_t>(st.st_mode & S_IFMT)};
}

// A database with a row, in the rollback-journal mode SQLite starts every file in.
void MakeDatabase(const std::u16string& path)
{
    CDataBaseConnection db;
    ASSERT_TRUE(db.Open(path, u"", false)) << U8(db.GetLastOpenError());
    CDataBaseRecordset rs(db);
    ASSERT_TRUE(rs.Execute(u"Create Table T(A INT)", false)) << U8(rs.GetLastError());
    ASSERT_TRUE(rs.Execute(u"Insert Into T Values(1)", false)) << U8(rs.GetLastError());
}

} // namespace

// Each file SQLite may open for a database, the database itself included, holding a FIFO, a
// socket or a folder: both ways of opening refuse with the file and the reason, at once, and the
// planted file stays as it was.
TEST(SqliteFiles, EveryFileBesideADatabaseIsRefusedUnlessRegular)
{
    std::vector<std::string> names{""};
    for (const char* suffix : kSqliteSideFileSuffixes)
        names.emplace_back(suffix);
    EXPECT_EQ(names, (std::vector<std::string>{"", "-journal", "-wal", "-shm"}));
    for (const std::string& suffix : names)
        for (Kind kind : {Kind::Fifo, Kind::Socket, Kind::Folder})
            for (bool readOnly : {false, true})
            {
                SCOPED_TRACE("\"" + suffix + "\" " + KindName(kind) + (readOnly ? " read-only" : " read-write"));
                TempFolder folder;
                const std::u16string path = folder.Path16() + u"/Data.sdf";
                if (!suffix.empty())
                    MakeDatabase(path);
                const std::string planted = ToUtf8(path) + suffix;
                int held = -1;
                Plant(planted, kind, held);
                const Identity before = IdentityOf(planted);

                const std::string expected = "Unable to read " + planted + ": not a regular file!";
                EXPECT_EQ(U8(SqliteFilesProblem(path)), expected);
                CDataBaseConnection db;
                bool opened = true;
                bool queried = true;
                std::u16string error;
                EXPECT_FALSE(WaitedOnFifo(planted, [&] {
                    opened = readOnly ? db.OpenReadOnly(path) : db.Open(path, u"", false);
                    error = db.GetLastOpenError();
                    if (opened)
                    {
                        CDataBaseRecordset rs(db);
                        queried = rs.Execute(u"Select Count(*) From T", false);
                    }
                }));
                EXPECT_FALSE(opened);
                EXPECT_TRUE(!opened || !queried);
                EXPECT_EQ(U8(error), expected);
                EXPECT_TRUE(IdentityOf(planted) == before);
                if (held >= 0)
                    ::close(held);
            }
}

// A journal planted after the open (between the look and SQLite's open, or while a connection
// idles): SQLite opens it at the next read to see whether it is hot. The guard refuses it there;
// the statement fails with the file and why, and the FIFO is left as it was.
TEST(SqliteFiles, AJournalPlantedAfterTheOpenIsRefusedByTheGuard)
{
    for (bool readOnly : {false, true})
    {
        SCOPED_TRACE(readOnly ? "read-only" : "read-write");
        TempFolder folder;
        const std::u16string path = folder.Path16() + u"/Data.sdf";
        MakeDatabase(path);
        CDataBaseConnection db;
        ASSERT_TRUE(readOnly ? db.OpenReadOnly(path) : db.Open(path, u"", false)) << U8(db.GetLastOpenError());
        const std::string journal = ToUtf8(path) + "-journal";
        ASSERT_EQ(::mkfifo(journal.c_str(), 0660), 0);
        const Identity before = IdentityOf(journal);
        bool queried = true;
        std::u16string error;
        EXPECT_FALSE(WaitedOnFifo(journal, [&] {
            CDataBaseRecordset rs(db);
            queried = rs.Execute(u"Select Count(*) From T", true);
            error = rs.GetLastError();
        }));
        EXPECT_FALSE(queried);
        EXPECT_EQ(U8(error).rfind("Unable to read " + journal + ": not a regular file!\r\n", 0), 0u) << U8(error);
        EXPECT_TRUE(IdentityOf(journal) == before);

        // Gone again, the database reads as before.
        ASSERT_EQ(::unlink(journal.c_str()), 0);
        CDataBaseRecordset rs(db);
        ASSERT_TRUE(rs.Execute(u"Select Count(*) From T", true)) << U8(rs.GetLastError());
        ASSERT_TRUE(rs.MoveNext());
        EXPECT_EQ(rs.GetFieldValue(0), u"1");
    }
}

// The guard is the process's, not the wrapper's: SQLite opened directly (as the SQLite ODBC
// driver inside Ferrowell or the engine opens it) refuses a FIFO journal, and reads regular files
// as ever once it is gone.
TEST(SqliteFiles, TheGuardCoversEverySqliteOpenOfTheProcess)
{
    GuardSqliteOpens();
    TempFolder folder;
    const std::u16string path = folder.Path16() + u"/Data.sdf";
    MakeDatabase(path);
    const std::string file = ToUtf8(path);
    const std::string journal = file + "-journal";
    ASSERT_EQ(::mkfifo(journal.c_str(), 0660), 0);

    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    int rc = SQLITE_OK;
    EXPECT_FALSE(WaitedOnFifo(journal, [&] { rc = sqlite3_exec(handle, "Select Count(*) From T", nullptr, nullptr, nullptr); }));
    EXPECT_EQ(rc & 0xFF, SQLITE_CANTOPEN) << sqlite3_errmsg(handle);
    EXPECT_EQ(U8(TakeSqliteOpenRefusal()), "Unable to read " + journal + ": not a regular file!");
    EXPECT_TRUE(U8(TakeSqliteOpenRefusal()).empty()) << "read once";
    EXPECT_EQ(IdentityOf(journal).type, static_cast<mode_t>(S_IFIFO));
    ASSERT_EQ(::unlink(journal.c_str()), 0);
    EXPECT_EQ(sqlite3_exec(handle, "Insert Into T Values(2)", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(handle);
    sqlite3_close_v2(handle);
}

// A planted hot journal names any file as its super-journal, and SQLite deletes that file once the
// rollback is done: the guard lets SQLite delete only the side files and super-journals of the
// databases it opened, so another program's file survives whatever its name (another database's
// WAL or journal, a name like SQLite's own), the journal is rolled away and the database reads as
// before.
TEST(SqliteFiles, APlantedJournalCannotDeleteAFileItNamesAsItsSuperJournal)
{
    GuardSqliteOpens();
    TempFolder folder;
    std::filesystem::create_directories(ToUtf8(folder.Path16()) + "/other");
    const std::string other = ToUtf8(folder.Path16()) + "/other/";
    int n = 0;
    for (const std::string& victim : {ToUtf8(folder.Path16()) + "/Elsewhere.txt", other + "Office.db-wal",
                                      other + "Office.db-journal", other + "Office.db-shm",
                                      other + "Office.db-mj0123AB9CD", other + "etilqs_0123456789abcdef"})
    {
        SCOPED_TRACE(victim);
        const std::u16string path = folder.Path16() + u"/Data" + Widen(std::to_string(++n)) + u".sdf";
        MakeDatabase(path);
        const std::string file = ToUtf8(path);
        tess::test::WriteFile(victim, "precious");

        struct stat st{};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        constexpr std::uint32_t kPageSize = 4096;
        const auto pages = static_cast<std::uint32_t>(st.st_size / kPageSize);
        ASSERT_GT(pages, 0u);
        const std::string journal = tess::test::HotJournalNaming(victim, pages, kPageSize);
        tess::test::WriteFile(file + "-journal", journal);

        sqlite3* handle = nullptr;
        ASSERT_EQ(sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        // The first read may fail on the refused delete; the journal is gone by then either way.
        if (sqlite3_exec(handle, "Select Count(*) From T", nullptr, nullptr, nullptr) != SQLITE_OK)
        {
            EXPECT_EQ(U8(TakeSqliteOpenRefusal()), "Unable to delete " + victim + ": not a file of SQLite's!");
        }
        EXPECT_TRUE(std::filesystem::exists(victim)) << "the named file was deleted";
        EXPECT_EQ(tess::test::ReadFile(victim), "precious");
        EXPECT_EQ(sqlite3_exec(handle, "Insert Into T Values(2)", nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(handle);
        sqlite3_close_v2(handle);
        TakeSqliteOpenRefusal();
    }
}

// What SQLite makes it still deletes under the guard: the journal of each commit, the
// super-journal of a commit across attached databases, a WAL and its index at the last close,
// and its temporary files.
TEST(SqliteFiles, TheGuardLetsSqliteDeleteItsOwnFiles)
{
    GuardSqliteOpens();
    TempFolder folder;
    const std::string main = ToUtf8(folder.Path16()) + "/Main.sdf";
    const std::string attached = ToUtf8(folder.Path16()) + "/Attached.sdf";
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open_v2(main.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    const std::string script = "Pragma journal_mode=DELETE; Pragma temp_store=FILE; Attach '" + attached +
                               "' As a; Create Table T(x); Create Table a.U(x);"
                               "Begin; Insert Into T Values(1); Insert Into a.U Values(1); Commit;"
                               "Create Temp Table W(x); Insert Into W Select x From T;"
                               "With Recursive n(i) As (Select 1 Union All Select i + 1 From n Where i < 20000) "
                               "Insert Into W Select randomblob(100) From n;"
                               "Select x From W Order By x;";
    EXPECT_EQ(sqlite3_exec(handle, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(handle);
    EXPECT_EQ(U8(TakeSqliteOpenRefusal()), "");
    sqlite3_close_v2(handle);
    ASSERT_EQ(sqlite3_open_v2(main.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(handle, "Pragma journal_mode=WAL; Insert Into T Values(2);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close_v2(handle);
    EXPECT_EQ(U8(TakeSqliteOpenRefusal()), "");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path16()))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"Attached.sdf", "Main.sdf"}));
}
