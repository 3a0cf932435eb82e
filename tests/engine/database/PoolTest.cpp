// The connection pool with real PostgreSQL connections, used from several threads.
#include "engine/database/ODBCManager.h"
#include "common/TextHelpers.h"
#include "tests/support/PostgresFixture.h"
#include "tests/support/HangCeiling.h"
#include "tests/support/SqliteLockHolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

using namespace tess;
using namespace std::chrono_literals;
using tess::test::OdbcTestEnvironment;

namespace
{
std::u16string U(const std::string& s) { return FromUtf8(s); }
std::string N(const std::u16string& s) { return ToUtf8(s); }

struct Credentials
{
    std::u16string user, password;
};
const Credentials kMain{U(OdbcTestEnvironment::kPgUser), U(OdbcTestEnvironment::kPgPassword)};
const Credentials kClerk{U(OdbcTestEnvironment::kPgUser2), U(OdbcTestEnvironment::kPgPassword2)};

// One database session's use of the pool.
CDB_Interface* Take(CODBC_Manager& pool, const Credentials& c, bool again, PoolOwner owner)
{
    CDB_Interface* db = pool.AcquireConnection(1, U(OdbcTestEnvironment::kPgDsn), u"", c.user, c.password, 0, u"", 0,
                                               u"", again, owner);
    if (db != nullptr && !db->IsConnected())
    {
        EXPECT_EQ(db->ConnectODBC(U(OdbcTestEnvironment::kPgDsn), u"", c.user, c.password), 0)
            << N(db->GetLastErrorText());
    }
    return db;
}

// The first value of a one-row query.
std::u16string Value(CDB_Interface& db, const std::u16string& sql)
{
    if (db.ExecuteSQL(sql, true) != 0)
        return u"error: " + db.GetLastErrorText();
    std::u16string line;
    db.GetRecordValues('\x05', false, false, line);
    db.CloseRecordset();
    return line;
}

std::u16string BackendPid(CDB_Interface& db) { return Value(db, u"SELECT pg_backend_pid()"); }
std::u16string UserOf(CDB_Interface& db) { return Value(db, u"SELECT current_user"); }

// Waits until the pool has `n` waiters (threads blocked inside AcquireConnection).
bool WaitForWaiters(CODBC_Manager& pool, int n)
{
    return tess::test::WaitFor([&] { return pool.WaitingCount() == n; });
}

constexpr PoolOwner A = 1, B = 2, C = 3, D = 4, E = 5;
} // namespace

TEST(Pool, WithoutSlotsEverySessionOwnsItsConnection)
{
    for (int count : {0, -3})
    {
        CODBC_Manager pool;
        pool.Initialize(count, false);
        CDB_Interface* a = Take(pool, kMain, false, A);
        CDB_Interface* b = Take(pool, kMain, false, B);
        ASSERT_NE(a, b);
        EXPECT_NE(BackendPid(*a), BackendPid(*b));
        pool.ReleaseConnection(a, A); // the session keeps its own connection
        EXPECT_TRUE(a->IsConnected());
        pool.EndConnectionUse(a, A);
        pool.EndConnectionUse(b, B);
        EXPECT_EQ(pool.UseCount(), 0);
    }
}

TEST(Pool, SameCredentialsReuseAndOthersNeverGetThem)
{
    CODBC_Manager pool;
    pool.Initialize(3, false);
    CDB_Interface* a = Take(pool, kMain, false, A);
    EXPECT_EQ(pool.SlotIndex(a), 0);
    std::u16string pidA = BackendPid(*a);
    pool.ReleaseConnection(a, A);
    std::thread([&] {
        // Same source and credentials on another thread: the open slot 0.
        CDB_Interface* b = pool.AcquireConnection(1, U(OdbcTestEnvironment::kPgDsn), u"", kMain.user, kMain.password,
                                                  0, u"", 0, u"", false, B);
        ASSERT_TRUE(b->IsConnected());
        EXPECT_EQ(pool.SlotIndex(b), 0);
        EXPECT_EQ(BackendPid(*b), pidA);
        pool.ReleaseConnection(b, B);
    }).join();
    // The user name in other letter case is another user: the next, never-connected slot.
    CDB_Interface* c = pool.AcquireConnection(1, U(OdbcTestEnvironment::kPgDsn), u"", u"TESS", kMain.password, 0, u"",
                                              0, u"", false, C);
    EXPECT_EQ(pool.SlotIndex(c), 1);
    EXPECT_FALSE(c->IsConnected());
    pool.ReleaseConnection(c, C);
    // The clerk, while slot 0 is free and open as tess, never gets tess's connection.
    CDB_Interface* d = Take(pool, kClerk, false, D);
    EXPECT_NE(pool.SlotIndex(d), 0);
    EXPECT_EQ(UserOf(*d), U(OdbcTestEnvironment::kPgUser2));
    pool.ReleaseConnection(d, D);
    // A request of any type is handed no open connection of someone else.
    CDB_Interface* e = pool.AcquireConnection(0, u"", u"", u"", u"", 0, u"", 0, u"", false, E);
    EXPECT_FALSE(e->IsConnected());
    pool.ReleaseConnection(e, E);
    EXPECT_EQ(pool.UseCount(), 5);
    // Sessions end; the last one closes every connection.
    for (PoolOwner o : {A, B, C, D})
        pool.EndConnectionUse(nullptr, o);
    EXPECT_TRUE(a->IsConnected());
    pool.EndConnectionUse(nullptr, E);
    EXPECT_FALSE(a->IsConnected());
    EXPECT_FALSE(d->IsConnected());
}

TEST(Pool, WaitersAreServedInOrderOnlyWithRealConnectionsAndTheirOwnUser)
{
    CODBC_Manager pool;
    pool.Initialize(2, false);
    CDB_Interface* first = Take(pool, kMain, false, A);
    CDB_Interface* second = Take(pool, kMain, false, B);
    std::u16string firstPid = BackendPid(*first);
    const Credentials* wants[3] = {&kMain, &kClerk, &kMain};
    std::promise<std::pair<std::u16string, std::u16string>> got[3]; // user and backend of each waiter
    std::future<std::pair<std::u16string, std::u16string>> gotFuture[3];
    std::promise<void> go[3];
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
    {
        gotFuture[i] = got[i].get_future();
        waiters.emplace_back([&, i, f = go[i].get_future()]() mutable {
            PoolOwner me = 10 + static_cast<PoolOwner>(i);
            CDB_Interface* db = Take(pool, *wants[i], false, me);
            if (db == nullptr)
                got[i].set_value({u"null", u""});
            else
                got[i].set_value({UserOf(*db), BackendPid(*db)});
            f.wait();
            pool.EndConnectionUse(db, me);
        });
        ASSERT_TRUE(WaitForWaiters(pool, i + 1));
    }
    // A session that ends holding nothing hands no waiter an empty slot.
    pool.EndConnectionUse(nullptr, C);
    EXPECT_EQ(pool.WaitingCount(), 3);
    EXPECT_EQ(gotFuture[0].wait_for(100ms), std::future_status::timeout);

    // Two releases serve the first two waiters; the third keeps waiting.
    pool.ReleaseConnection(first, A);
    auto w0 = gotFuture[0].get();
    EXPECT_EQ(w0.first, kMain.user);
    EXPECT_EQ(w0.second, firstPid); // the same open connection, handed over directly
    pool.ReleaseConnection(second, B);
    auto w1 = gotFuture[1].get();
    EXPECT_EQ(w1.first, kClerk.user); // disconnected from tess first, connected as the clerk
    EXPECT_EQ(pool.WaitingCount(), 1);
    EXPECT_EQ(gotFuture[2].wait_for(100ms), std::future_status::timeout);

    // The first waiter's session ends: its connection goes to the third.
    go[0].set_value();
    auto w2 = gotFuture[2].get();
    EXPECT_EQ(w2.first, kMain.user);
    go[1].set_value();
    go[2].set_value();
    for (auto& t : waiters)
        t.join();
    pool.EndConnectionUse(nullptr, A);
    pool.EndConnectionUse(nullptr, B);
    EXPECT_EQ(pool.UseCount(), 0);
    EXPECT_FALSE(first->IsConnected());
    EXPECT_FALSE(second->IsConnected());
}

TEST(Pool, ATransactionKeepsItsConnectionUntilCommitOrTheSessionsEnd)
{
    OdbcTestEnvironment::Get().Psql("CREATE TABLE pool_tx (n integer)");
    CODBC_Manager pool;
    pool.Initialize(1, false);
    CDB_Interface* a = Take(pool, kMain, false, A);
    std::u16string pid = BackendPid(*a);
    ASSERT_EQ(a->ExecuteSQL(u"  BEGIN", false), 0);
    ASSERT_EQ(a->ExecuteSQL(u"INSERT INTO pool_tx VALUES (1)", false), 0);
    pool.ReleaseConnection(a, A);

    // Another session with the very same credentials must not run inside A's transaction.
    std::promise<std::u16string> bSaw;
    std::thread b([&] {
        CDB_Interface* db = Take(pool, kMain, false, B);
        bSaw.set_value(Value(*db, u"SELECT COUNT(*) FROM pool_tx"));
        pool.EndConnectionUse(db, B);
    });
    ASSERT_TRUE(WaitForWaiters(pool, 1));
    // A's next statement gets its own connection back, inside its transaction.
    CDB_Interface* again = Take(pool, kMain, true, A);
    ASSERT_EQ(again, a);
    EXPECT_EQ(BackendPid(*again), pid);
    EXPECT_EQ(Value(*again, u"SELECT COUNT(*) FROM pool_tx"), u"1");
    ASSERT_EQ(again->ExecuteSQL(u"COMMIT", false), 0);
    pool.ReleaseConnection(again, A);
    EXPECT_EQ(bSaw.get_future().get(), u"1");
    b.join();

    // A transaction the session never ends is rolled back when the session ends.
    CDB_Interface* c = Take(pool, kMain, true, A);
    ASSERT_EQ(c->ExecuteSQL(u"begin", false), 0);
    ASSERT_EQ(c->ExecuteSQL(u"INSERT INTO pool_tx VALUES (2)", false), 0);
    pool.ReleaseConnection(c, A);
    pool.EndConnectionUse(nullptr, A);
    EXPECT_EQ(OdbcTestEnvironment::Get().Psql("SELECT COUNT(*) FROM pool_tx"), "1\n");
    EXPECT_EQ(pool.UseCount(), 0);

    // Without a pool the same holds for the session's own connection.
    CODBC_Manager none;
    none.Initialize(0, false);
    CDB_Interface* own = Take(none, kMain, false, D);
    ASSERT_EQ(own->ExecuteSQL(u"START TRANSACTION", false), 0);
    ASSERT_EQ(own->ExecuteSQL(u"INSERT INTO pool_tx VALUES (3)", false), 0);
    none.EndConnectionUse(own, D);
    EXPECT_EQ(OdbcTestEnvironment::Get().Psql("SELECT COUNT(*) FROM pool_tx"), "1\n");
}

TEST(Pool, AConnectionWhoseServerWentAwayIsClosedAndNeverHandedOutAgain)
{
    CODBC_Manager pool;
    pool.Initialize(1, false);
    CDB_Interface* a = Take(pool, kMain, false, A);
    std::u16string pid = BackendPid(*a);
    pool.ReleaseConnection(a, A);
    int status = 0;
    OdbcTestEnvironment::Get().Psql("SELECT pg_terminate_backend(" + N(pid) + ")", &status);
    ASSERT_EQ(status, 0);

    // The pool cannot know yet: the session's next statement gets the slot back (no reset: its
    // own state) and fails.
    CDB_Interface* b = Take(pool, kMain, true, A);
    ASSERT_EQ(b, a);
    EXPECT_NE(b->ExecuteSQL(u"SELECT 1", true), 0);
    EXPECT_TRUE(b->IsConnectionBroken()) << N(b->GetLastErrorText());
    pool.ReleaseConnection(b, A);
    EXPECT_FALSE(a->IsConnected()); // closed when given back

    // The next session connects anew and works.
    CDB_Interface* c = Take(pool, kMain, false, C);
    EXPECT_TRUE(c->IsConnected());
    EXPECT_FALSE(c->IsConnectionBroken());
    std::u16string newPid = BackendPid(*c);
    EXPECT_NE(newPid, pid);
    EXPECT_EQ(newPid.find(u"error"), std::u16string::npos);
    pool.ReleaseConnection(c, C);

    // Handed to another session, a connection is reset first, which finds a server that went
    // away: that session connects anew instead of failing.
    OdbcTestEnvironment::Get().Psql("SELECT pg_terminate_backend(" + N(newPid) + ")", &status);
    ASSERT_EQ(status, 0);
    CDB_Interface* d = Take(pool, kMain, false, D);
    ASSERT_EQ(d, a);
    const std::u16string thirdPid = BackendPid(*d);
    EXPECT_EQ(thirdPid.find(u"error"), std::u16string::npos) << N(thirdPid);
    EXPECT_NE(thirdPid, newPid);
    pool.EndConnectionUse(d, D);
    pool.EndConnectionUse(nullptr, A);
    pool.EndConnectionUse(nullptr, C);
}

TEST(Pool, ShutdownWakesWaitersWithNullAndDestructionWaitsForHolders)
{
    auto pool = std::make_unique<CODBC_Manager>();
    pool->Initialize(1, false);
    CDB_Interface* held = Take(*pool, kMain, false, A);
    std::promise<CDB_Interface*> waited;
    std::thread waiter([&] { waited.set_value(Take(*pool, kMain, false, B)); });
    ASSERT_TRUE(WaitForWaiters(*pool, 1));
    pool->Shutdown();
    EXPECT_EQ(waited.get_future().get(), nullptr);
    waiter.join();
    // New requests after the shutdown get nothing either.
    EXPECT_EQ(pool->AcquireConnection(1, U(OdbcTestEnvironment::kPgDsn), u"", kMain.user, kMain.password, 0, u"", 0,
                                      u"", false, C),
              nullptr);

    std::atomic<bool> destroyed{false};
    CODBC_Manager* raw = pool.release();
    std::thread destroyer([&] {
        delete raw;
        destroyed = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(destroyed.load()); // A still holds its connection
    EXPECT_EQ(Value(*held, u"SELECT 7"), u"7");
    raw->EndConnectionUse(held, A);
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
}

TEST(Pool, ManyThreadsShareThreeSlots)
{
    CODBC_Manager pool;
    pool.Initialize(3, false);
    std::atomic<int> wrongUser{0}, failures{0};
    std::vector<std::thread> sessions;
    for (int t = 0; t < 8; ++t)
    {
        sessions.emplace_back([&, t] {
            const Credentials& c = t % 2 == 0 ? kMain : kClerk;
            PoolOwner me = 100 + static_cast<PoolOwner>(t);
            CDB_Interface* db = nullptr;
            for (int i = 0; i < 6; ++i)
            {
                db = Take(pool, c, i > 0, me);
                if (db == nullptr || UserOf(*db) != c.user)
                    ++wrongUser;
                if (db != nullptr && Value(*db, u"SELECT 1") != u"1")
                    ++failures;
                pool.ReleaseConnection(db, me);
            }
            pool.EndConnectionUse(nullptr, me);
        });
    }
    for (auto& t : sessions)
        t.join();
    EXPECT_EQ(wrongUser.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(pool.UseCount(), 0);
    EXPECT_EQ(pool.WaitingCount(), 0);
}

namespace
{
// A data source reached through ODBC (type 1) or the OLE DB layer (type 2).
struct Source
{
    const char* name;
    int32_t type;
    std::u16string dsn, user, password, connectionString;
};

CDB_Interface* TakeFrom(CODBC_Manager& pool, const Source& s, PoolOwner owner)
{
    CDB_Interface* db = pool.AcquireConnection(s.type, s.dsn, u"", s.user, s.password, 2, u"", 0,
                                               s.connectionString, false, owner);
    if (db != nullptr && !db->IsConnected())
    {
        const int32_t rc = s.type == 2 ? db->ConnectOLEDB(2, u"", 0, u"", u"", u"", s.connectionString)
                                       : db->ConnectODBC(s.dsn, u"", s.user, s.password);
        EXPECT_EQ(rc, 0) << s.name << ": " << N(db->GetLastErrorText());
    }
    return db;
}

// A query's first row, or "OK" for a statement without rows.
std::u16string RunSql(CDB_Interface& db, const std::u16string& sql)
{
    const bool rows = sql.rfind(u"select", 0) == 0 || sql.rfind(u"show", 0) == 0;
    if (rows)
    {
        // As a session reads: the OLE DB back end is positioned by IsRecordsetEmpty.
        if (db.ExecuteSQL(sql, true) != 0)
            return u"error: " + db.GetLastErrorText();
        std::u16string line;
        if (db.IsRecordsetEmpty() == 0)
            db.GetRecordValues('\x05', false, false, line);
        db.CloseRecordset();
        return line;
    }
    return db.ExecuteSQL(sql, false) == 0 ? u"OK" : u"error: " + db.GetLastErrorText();
}
} // namespace

// Terminal 7 keeps a session open, so the pool keeps its connections; terminal 8 changes its
// session and ends; terminal 9, with the same parameters, gets the connection 8 used. Nothing
// of 8's session may change what 9's statements do. PostgreSQL resets the connection (9 keeps
// the same server process); SQLite has no reset, so 8's connection is closed and 9 gets a new one.
TEST(Pool, NoSessionStateReachesTheNextSession)
{
    const auto& env = OdbcTestEnvironment::Get();
    int status = -1;
    const std::string setup = env.Psql(
        "CREATE SCHEMA alt; CREATE TABLE public.shelf(name text); INSERT INTO public.shelf VALUES ('public'); "
        "CREATE TABLE alt.shelf(name text); INSERT INTO alt.shelf VALUES ('alt'); CREATE TABLE scratch(n int); "
        "GRANT clerk TO tess",
        &status);
    ASSERT_EQ(status, 0) << setup;
    const std::string ini = env.Folder() + "/PoolReset.ini";
    tess::test::WriteFile(ini, "[OLEDB]\r\nPGPROV=PostgreSQL\r\nLITEPROV=SQLite3\r\n");
    const std::u16string pgString = u"Provider=PGPROV;Data Source=" + U(env.SocketFolder()) +
                                    u",5432;Initial Catalog=tess;User ID=tess;Password=\"" +
                                    U(OdbcTestEnvironment::kPgPassword) + u"\"";
    const Source postgres[] = {
        {"ODBC PostgreSQL", 1, U(OdbcTestEnvironment::kPgDsn), kMain.user, kMain.password, u""},
        // psqlODBC reading through its own server-side cursors and prepared statements.
        {"ODBC PostgreSQL, cursors", 1, U(OdbcTestEnvironment::kPgCursorDsn), kMain.user, kMain.password, u""},
        {"OLE DB PostgreSQL", 2, u"", u"", u"", pgString},
    };
    const Source sqlite[] = {
        {"ODBC SQLite", 1, U(OdbcTestEnvironment::kSqliteDsn), u"", u"", u""},
        {"OLE DB SQLite", 2, u"", u"", u"", u"Provider=LITEPROV;Initial Catalog=" + U(env.SqlitePath())},
    };
    struct Case
    {
        std::vector<std::u16string> eight; // what terminal 8 runs
        std::u16string nine;               // what terminal 9 runs then
        std::u16string fresh;              // what a fresh session sees
    };
    const std::vector<Case> pgCases = {
        {{u"SET search_path TO alt"}, u"select name from shelf", u"public"},
        {{u"SET ROLE clerk"}, u"select current_user", u"tess"},
        {{u"create temp table tmpx(a int)"},
         u"select count(*) from pg_class where relname = 'tmpx' and pg_table_is_visible(oid)", u"0"},
        {{u"PREPARE p1 AS SELECT 1"}, u"select count(*) from pg_prepared_statements where name = 'p1'", u"0"},
        {{u"DECLARE c1 CURSOR WITH HOLD FOR SELECT 1"}, u"select count(*) from pg_cursors where name = 'c1'", u"0"},
        {{u"LISTEN chan"}, u"select count(*) from pg_listening_channels()", u"0"},
        {{u"select set_config('app.who', 'eight', false)"}, u"select current_setting('app.who', true)", u""},
        {{u"SET default_transaction_read_only = on"}, u"insert into scratch values (9)", u"OK"},
        // Long enough that the reset itself never meets it, even on a loaded machine.
        {{u"SET statement_timeout = 100"}, u"select pg_sleep(0.3)", u""},
        {{u"select pg_advisory_lock(42)"}, u"select count(*) from pg_locks where locktype = 'advisory'", u"0"},
    };
    const std::vector<Case> liteCases = {
        {{u"create temp table tmpx(a)"}, u"select count(*) from sqlite_temp_master where name = 'tmpx'", u"0"},
        {{u"attach database '' as aux"}, u"select count(*) from pragma_database_list where name = 'aux'",
         u"0"},
        {{u"PRAGMA case_sensitive_like = ON"}, u"select 'a' like 'A'", u"1"},
    };
    auto check = [&](const Source& s, const Case& c, bool pg) {
        const std::string what = std::string(s.name) + ": " + N(c.eight.front());
        CODBC_Manager pool;
        pool.SetConfigurationsIni(U(ini));
        pool.Initialize(2, false);
        CDB_Interface* seven = TakeFrom(pool, s, 7);
        ASSERT_NE(seven, nullptr);
        CDB_Interface* eight = TakeFrom(pool, s, 8);
        ASSERT_NE(eight, nullptr);
        const std::u16string process = pg ? RunSql(*eight, u"select pg_backend_pid()") : u"";
        for (const std::u16string& sql : c.eight)
        {
            const std::u16string result = RunSql(*eight, sql);
            EXPECT_EQ(result.rfind(u"error", 0), std::u16string::npos) << what << ": " << N(result);
        }
        pool.ReleaseConnection(eight, 8);
        pool.EndConnectionUse(nullptr, 8);
        CDB_Interface* nine = TakeFrom(pool, s, 9);
        // Every use ends before the pool goes, whatever failed (its destructor waits for them).
        struct Ends
        {
            CODBC_Manager& pool;
            CDB_Interface* seven;
            CDB_Interface* nine; // null once given back
            ~Ends()
            {
                pool.EndConnectionUse(nine, 9);
                pool.EndConnectionUse(seven, 7);
            }
        } ends{pool, seven, nine};
        ASSERT_EQ(nine, eight) << what;
        if (pg)
        {
            EXPECT_EQ(RunSql(*nine, u"select pg_backend_pid()"), process)
                << what << ": the pool must keep the connection";
            // The reset connection still speaks the driver's settings.
            EXPECT_EQ(N(RunSql(*nine, u"select '\u013D' || CAST(1.5 AS float8)")), "\xC4\xBD" "1.5") << what;
            // Rows fetched one by one (through the driver's cursor on the cursor data source), as a
            // session reads them.
            EXPECT_EQ(nine->ExecuteSQL(u"select n from generate_series(1, 3) n", true), 0) << what;
            std::u16string rows, line;
            if (nine->IsRecordsetEmpty() == 0)
            {
                for (int guard = 0; guard < 10 && nine->IsEOF() == 0; ++guard)
                {
                    EXPECT_EQ(nine->GetRecordValues('\x05', false, false, line), 0) << what;
                    rows += line + u";";
                    EXPECT_GE(nine->MoveNext(), 0) << what; // OLE DB: 1 past the last row
                }
            }
            nine->CloseRecordset();
            EXPECT_EQ(N(rows), "1;2;3;") << what;
        }
        EXPECT_EQ(N(RunSql(*nine, c.nine)), N(c.fresh)) << what;
        pool.ReleaseConnection(nine, 9);
        ends.nine = nullptr;
    };
    for (const Source& s : postgres)
        for (const Case& c : pgCases)
            check(s, c, true);
    for (const Source& s : sqlite)
        for (const Case& c : liteCases)
            check(s, c, false);
    // Nothing of the sessions above is left on the server.
    EXPECT_EQ(env.Psql("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'"), "0\n");
}

namespace
{
// Data sources whose connect sets up the session: databases with their own encoding and date
// style, and a data source with its own statements at connect.
const bool kSetUpSources = [] {
    OdbcTestEnvironment::MoreDataSources() +=
        "[tess_pga_german]\nDriver=PostgreSQL ANSI\nServername={folder}/pg\nPort=5432\nDatabase=german\n\n"
        "[tess_pga_alt]\nDriver=PostgreSQL ANSI\nServername={folder}/pg\nPort=5432\nDatabase=stock\n"
        "ConnSettings=SET search_path TO alt\n\n";
    OdbcTestEnvironment::MoreDataSources() +=
        "[tess_pg_latin1]\nDriver=PostgreSQL\nServername={folder}/pg\nPort=5432\nDatabase=shopl\n\n"
        "[tess_pg_german]\nDriver=PostgreSQL\nServername={folder}/pg\nPort=5432\nDatabase=german\n\n"
        "[tess_pg_alt]\nDriver=PostgreSQL\nServername={folder}/pg\nPort=5432\nDatabase=stock\n"
        "ConnSettings=SET search_path TO alt\n\n";
    return true;
}();

// Runs SQL on the test server, failing the test when psql does.
void Server(const std::string& sql, const std::string& database = "tess")
{
    int status = -1;
    const std::string out = OdbcTestEnvironment::Get().Psql(sql, &status, database);
    ASSERT_EQ(status, 0) << sql << ": " << out;
}

// The databases behind the data sources above, made once.
void MakeSetUpDatabases()
{
    static bool made = false;
    if (made)
        return;
    made = true;
    Server("CREATE DATABASE shopl ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0", "postgres");
    Server("CREATE TABLE items(id int, name text); INSERT INTO items VALUES (1, 'Nut ' || chr(231))", "shopl");
    Server("CREATE DATABASE german", "postgres");
    Server("ALTER DATABASE german SET datestyle = 'German, DMY'", "postgres");
    Server("CREATE TABLE days(d date, t timestamp); INSERT INTO days VALUES ('1899-12-31', '1899-12-31 23:59:58')",
           "german");
    Server("CREATE DATABASE stock", "postgres");
    Server("CREATE SCHEMA alt; CREATE TABLE public.items(id int, name text, added date); INSERT INTO public.items "
           "VALUES (1, 'Bolt', '2001-01-01'); CREATE TABLE alt.items(id int, name text, added date); INSERT INTO "
           "alt.items VALUES (99, 'ALT-SCHEMA', '1999-09-09')",
           "stock");
}

std::string OleDbIni()
{
    const std::string ini = OdbcTestEnvironment::Get().Folder() + "/PoolSetUp.ini";
    tess::test::WriteFile(ini, "[OLEDB]\r\nPGPROV=PostgreSQL\r\n");
    return ini;
}

Source OleDbSource(const char* name, const std::string& database)
{
    return {name, 2, u"", u"", u"",
            u"Provider=PGPROV;Data Source=" + U(OdbcTestEnvironment::Get().SocketFolder()) +
                u",5432;Initial Catalog=" + U(database) + u";User ID=tess;Password=\"" +
                U(OdbcTestEnvironment::kPgPassword) + u"\""};
}

Source OdbcSource(const char* name, const char* dsn) { return {name, 1, U(dsn), kMain.user, kMain.password, u""}; }

// Terminal 7 holds a session, so the pool keeps its connections; terminal 8 runs `eight` and
// ends its session; terminal 9 then takes the connection 8 used and runs `nine`. Returns
// whether 9 got 8's server process, and 9's results; `before` gets 8's.
struct Turns
{
    bool sameProcess = false;
    std::vector<std::u16string> eight, nine;
};
Turns EightThenNine(const Source& s, const std::vector<std::u16string>& eight, const std::vector<std::u16string>& nine)
{
    Turns turns;
    CODBC_Manager pool;
    pool.SetConfigurationsIni(U(OleDbIni()));
    pool.Initialize(2, false);
    CDB_Interface* seven = TakeFrom(pool, s, 7);
    CDB_Interface* first = TakeFrom(pool, s, 8);
    if (seven == nullptr || first == nullptr)
    {
        ADD_FAILURE() << s.name << ": no connection";
        return turns;
    }
    const std::u16string process = RunSql(*first, u"select pg_backend_pid()");
    for (const std::u16string& sql : eight)
        turns.eight.push_back(RunSql(*first, sql));
    pool.EndConnectionUse(first, 8);
    CDB_Interface* second = TakeFrom(pool, s, 9);
    EXPECT_EQ(second, first) << s.name;
    if (second != nullptr)
    {
        turns.sameProcess = RunSql(*second, u"select pg_backend_pid()") == process;
        for (const std::u16string& sql : nine)
            turns.nine.push_back(RunSql(*second, sql));
    }
    pool.EndConnectionUse(second, 9);
    pool.EndConnectionUse(seven, 7);
    return turns;
}

// Every setting of the session a connection is in, "name=setting" joined by ";"; for the narrow
// driver, which gives back only dates yet, a timestamp made from that text's hash.
const std::u16string kAllSettings =
    u"select string_agg(name || '=' || setting, ';' order by name) from pg_catalog.pg_settings";
const std::u16string kAllSettingsHash =
    u"select timestamp '2000-01-01' + (hashtext((" + kAllSettings + u")) % 100000000) * interval '1 second'";
} // namespace

// The reset leaves the connection as the data source's connect left it: the encoding the driver
// chose, its date style and the data source's own statements at connect.
TEST(Pool, AResetConnectionReadsAndWritesAsANewOne)
{
    MakeSetUpDatabases();
    struct Case
    {
        Source source;
        std::u16string read, expected; // 8 and 9 alike
        std::u16string write;          // by 9
        std::string check, database;   // on the server afterwards: "1"
    };
    const Case cases[] = {
        {OdbcSource("LATIN1 database, ODBC", "tess_pg_latin1"), u"select name from items where id = 1", u"Nut \u00E7",
         u"insert into items values (2, 'B\u00E9')", "SELECT count(*) FROM items WHERE id = 2 AND name = 'B' || chr(233)",
         "shopl"},
        {OleDbSource("LATIN1 database, OLE DB", "shopl"), u"select name from items where id = 1", u"Nut \u00E7",
         u"insert into items values (3, 'B\u00E9')", "SELECT count(*) FROM items WHERE id = 3 AND name = 'B' || chr(233)",
         "shopl"},
        {OdbcSource("German date style", "tess_pg_german"), u"select d, t from days",
         u"18991231\x05" u"18991231235958000", u"insert into days values ('2026-12-15', '2026-12-15 10:00:00')",
         "SELECT count(*) FROM days WHERE d = DATE '2026-12-15'", "german"},
        {OdbcSource("search path set at connect", "tess_pg_alt"), u"select id, name from items", u"99\x05" u"ALT-SCHEMA",
         u"insert into items values (100, 'new')", "SELECT count(*) FROM alt.items WHERE id = 100", "stock"},
        {OdbcSource("German date style, ANSI driver", "tess_pga_german"), u"select d, t from days",
         u"18991231\x05" u"18991231235958000", u"insert into days values ('2026-12-16', '2026-12-16 10:00:00')",
         "SELECT count(*) FROM days WHERE d = DATE '2026-12-16'", "german"},
        // Dates only: text and numbers do not come back through the narrow driver yet.
        {OdbcSource("search path set at connect, ANSI driver", "tess_pga_alt"), u"select added from items",
         u"19990909",
         u"insert into items values (101, 'new')",
         "SELECT count(*) FROM alt.items WHERE id = 101", "stock"},
    };
    for (const Case& c : cases)
    {
        const Turns turns = EightThenNine(c.source, {c.read}, {c.read, c.write});
        EXPECT_TRUE(turns.sameProcess) << c.source.name << ": the pool must keep the connection";
        ASSERT_EQ(turns.eight.size(), 1u);
        ASSERT_EQ(turns.nine.size(), 2u);
        EXPECT_EQ(N(turns.eight[0]), N(c.expected)) << c.source.name;
        EXPECT_EQ(N(turns.nine[0]), N(c.expected)) << c.source.name;
        EXPECT_EQ(N(turns.nine[1]), "OK") << c.source.name;
        EXPECT_EQ(OdbcTestEnvironment::Get().Psql(c.check, nullptr, c.database), "1\n") << c.source.name;
    }
}

// Whatever terminal 8 set in its session, 9 finds every setting as on a new connection.
TEST(Pool, AResetConnectionHasTheSettingsOfANewOne)
{
    MakeSetUpDatabases();
    const std::vector<std::u16string> changes = {
        u"SET DateStyle TO SQL, YMD", u"SET search_path TO pg_catalog", u"SET work_mem TO '7MB'",
        u"SET extra_float_digits TO 0", u"SET standard_conforming_strings TO off", u"SET TimeZone TO 'Asia/Tokyo'"};
    const std::pair<Source, std::u16string> sources[] = {
        {OdbcSource("ODBC", OdbcTestEnvironment::kPgDsn), kAllSettings},
        {OdbcSource("ODBC, cursors", OdbcTestEnvironment::kPgCursorDsn), kAllSettings},
        {OdbcSource("LATIN1 database", "tess_pg_latin1"), kAllSettings},
        {OdbcSource("German date style", "tess_pg_german"), kAllSettings},
        {OdbcSource("search path set at connect", "tess_pg_alt"), kAllSettings},
        {OdbcSource("German date style, ANSI driver", "tess_pga_german"), kAllSettingsHash},
        {OdbcSource("search path set at connect, ANSI driver", "tess_pga_alt"), kAllSettingsHash},
        {OleDbSource("OLE DB", "tess"), kAllSettings},
        {OleDbSource("OLE DB, LATIN1 database", "shopl"), kAllSettings},
    };
    for (const auto& [s, settings] : sources)
    {
        const Turns turns = EightThenNine(s, changes, {settings});
        EXPECT_TRUE(turns.sameProcess) << s.name;
        CODBC_Manager alone;
        alone.SetConfigurationsIni(U(OleDbIni()));
        alone.Initialize(0, false);
        CDB_Interface* fresh = TakeFrom(alone, s, 10);
        ASSERT_NE(fresh, nullptr);
        const std::u16string expected = RunSql(*fresh, settings);
        alone.EndConnectionUse(fresh, 10);
        EXPECT_FALSE(expected.empty() || expected.starts_with(u"error")) << s.name << ": " << N(expected);
        ASSERT_EQ(turns.nine.size(), 1u);
        EXPECT_EQ(N(turns.nine[0]), N(expected)) << s.name;
    }
}

// What the server's reset leaves in the server process: links to other servers (dblink,
// postgres_fdw) are closed before the next session; a library loaded into it cannot be
// unloaded, so that connection is closed.
TEST(Pool, LinksToOtherServersAndLoadedLibrariesNeverReachTheNextSession)
{
    const std::string socket = OdbcTestEnvironment::Get().SocketFolder();
    Server("CREATE EXTENSION dblink; CREATE EXTENSION postgres_fdw; CREATE TABLE far(n int); INSERT INTO far "
           "VALUES (1); GRANT SELECT ON far TO clerk; CREATE SERVER loop FOREIGN DATA WRAPPER postgres_fdw OPTIONS "
           "(host '" + socket + "', port '5432', dbname 'tess'); CREATE USER MAPPING FOR tess SERVER loop OPTIONS "
           "(user 'clerk', password 'clerk-pw'); CREATE FOREIGN TABLE far_items(n int) SERVER loop OPTIONS "
           "(table_name 'far')");
    const std::u16string link = U("host=" + socket + " port=5432 dbname=tess user=clerk password=clerk-pw");
    struct Case
    {
        const char* what;
        std::u16string eight, nine;
        std::string fresh; // what 9 reads; "error" for a failure
        bool kept;         // 9 gets 8's server process
    };
    const Case cases[] = {
        {"named dblink", u"select dblink_connect('c8', '" + link + u"')",
         u"select count(*) from unnest(dblink_get_connections())", "0", true},
        {"named dblink used", u"select dblink_connect('c8', '" + link + u"')",
         u"select * from dblink('c8', 'select current_user') as t(u name)", "error", true},
        {"unnamed dblink", u"select dblink_connect('" + link + u"')",
         u"select * from dblink('select current_user') as t(u name)", "error", true},
        {"postgres_fdw", u"select count(*) from far_items", u"select count(*) from postgres_fdw_get_connections()",
         "0", true},
        {"LOAD", u"LOAD 'auto_explain'", u"select current_setting('auto_explain.log_min_duration', true)", "",
         false},
    };
    const Source sources[] = {OdbcSource("ODBC", OdbcTestEnvironment::kPgDsn), OleDbSource("OLE DB", "tess")};
    for (const Source& s : sources)
    {
        for (const Case& c : cases)
        {
            const std::string what = std::string(s.name) + ", " + c.what;
            const Turns turns = EightThenNine(s, {c.eight}, {c.nine});
            ASSERT_EQ(turns.eight.size(), 1u);
            ASSERT_EQ(turns.nine.size(), 1u);
            EXPECT_EQ(turns.eight[0].rfind(u"error", 0), std::u16string::npos) << what << ": " << N(turns.eight[0]);
            if (c.fresh == "error")
                EXPECT_EQ(turns.nine[0].rfind(u"error", 0), 0u) << what << ": " << N(turns.nine[0]);
            else
                EXPECT_EQ(N(turns.nine[0]), c.fresh) << what;
            EXPECT_EQ(turns.sameProcess, c.kept) << what;
        }
    }
    // Nothing of the links above is left: no session of clerk's stays on the server.
    EXPECT_TRUE(tess::test::WaitFor(
        [] {
            return OdbcTestEnvironment::Get().Psql("SELECT count(*) FROM pg_stat_activity WHERE usename = 'clerk'") ==
                   "0\n";
        },
        tess::test::kOtherProcessCeilingMs));
}

// An idle pooled connection whose server restarted meanwhile is found dead when it is handed
// out, and the session connects anew instead of failing.
TEST(Pool, AnIdleConnectionWhoseServerRestartedIsReplacedAtHandOut)
{
    Server("CREATE TABLE after_restart(n int)");
    const Source sources[] = {OdbcSource("ODBC", OdbcTestEnvironment::kPgDsn), OleDbSource("OLE DB", "tess")};
    for (const Source& s : sources)
    {
        CODBC_Manager pool;
        pool.SetConfigurationsIni(U(OleDbIni()));
        pool.Initialize(2, false);
        CDB_Interface* seven = TakeFrom(pool, s, 7);
        CDB_Interface* eight = TakeFrom(pool, s, 8);
        ASSERT_NE(seven, nullptr);
        ASSERT_NE(eight, nullptr);
        const std::u16string before = RunSql(*eight, u"select pg_backend_pid()");
        pool.EndConnectionUse(eight, 8);
        ASSERT_EQ(OdbcTestEnvironment::Get().Restart(), "");
        CDB_Interface* nine = TakeFrom(pool, s, 9);
        EXPECT_EQ(nine, eight) << s.name;
        ASSERT_NE(nine, nullptr);
        const std::u16string after = RunSql(*nine, u"select pg_backend_pid()");
        EXPECT_EQ(after.rfind(u"error", 0), std::u16string::npos) << s.name << ": " << N(after);
        EXPECT_NE(after, before) << s.name;
        EXPECT_EQ(N(RunSql(*nine, u"insert into after_restart values (9)")), "OK") << s.name;
        EXPECT_EQ(N(RunSql(*nine, u"select count(*) from after_restart")), "1") << s.name;
        EXPECT_EQ(N(RunSql(*nine, u"delete from after_restart")), "OK") << s.name;
        pool.EndConnectionUse(nine, 9);
        pool.EndConnectionUse(seven, 7);
    }
}

namespace
{
// Data sources whose statements at connect change the session's users or set a custom setting:
// none of it shows among the server's listed settings.
const bool kIdentitySources = [] {
    OdbcTestEnvironment::MoreDataSources() +=
        "[tess_pg_clerk]\nDriver=PostgreSQL\nServername={folder}/pg\nPort=5432\nDatabase=tess\n"
        "ConnSettings=SET ROLE clerk\n\n"
        "[tess_pg_app]\nDriver=PostgreSQL\nServername={folder}/pg\nPort=5432\nDatabase=tess\n"
        "ConnSettings=SET SESSION AUTHORIZATION app\n\n"
        "[tess_pg_tenant]\nDriver=PostgreSQL\nServername={folder}/pg\nPort=5432\nDatabase=tess\n"
        "ConnSettings=select set_config('app.tenant','42',false)\n\n";
    return true;
}();
} // namespace

// Terminal 8 on a data source that sets the role, the session user or a custom setting at
// connect, then terminal 9 on the connection 8 used: 9 runs as the same users, with the same
// settings (the custom one too) and sees the same rows as on a new connection of that data
// source, whatever 8 did to them.
TEST(Pool, AResetConnectionKeepsTheUsersAndCustomSettingsOfItsDataSource)
{
    Server("CREATE ROLE app; GRANT clerk TO tess; CREATE TABLE tenant_rows(tenant int, v text); "
           "INSERT INTO tenant_rows VALUES (42, 'mine'), (7, 'other'); ALTER TABLE tenant_rows ENABLE ROW LEVEL "
           "SECURITY; CREATE POLICY by_tenant ON tenant_rows USING (tenant = "
           "nullif(current_setting('app.tenant', true), '')::int); GRANT SELECT ON tenant_rows TO clerk, app; "
           "CREATE TABLE clerk_only(n int); INSERT INTO clerk_only VALUES (1); GRANT SELECT ON clerk_only TO clerk");
    const std::u16string who =
        u"select current_user || '/' || session_user || '/' || coalesce(current_setting('app.tenant', true), "
        u"'(none)') || '/' || (select count(*) from tenant_rows) || '/' || "
        u"has_table_privilege('clerk_only', 'SELECT')";
    struct Case
    {
        Source source;
        std::vector<std::u16string> eight; // what terminal 8 does to its session
        std::u16string expected;           // what 9 and a new connection see
    };
    const Case cases[] = {
        {OdbcSource("role set at connect", "tess_pg_clerk"), {u"SET ROLE NONE"}, u"clerk/tess/(none)/0/true"},
        {OdbcSource("session user set at connect", "tess_pg_app"), {u"RESET SESSION AUTHORIZATION"},
         u"app/app/(none)/0/false"},
        {OdbcSource("custom setting set at connect", "tess_pg_tenant"),
         {u"select set_config('app.tenant', '7', false)"}, u"tess/tess/42/2/true"},
    };
    // PL/pgSQL, which the reset uses to close dblink's links where dblink is installed, shows
    // its settings once loaded, at their defaults.
    const std::u16string settingsQuery = u"select string_agg(name || '=' || setting, ';' order by name) from "
                                         u"pg_catalog.pg_settings where name not like 'plpgsql.%'";
    for (const Case& c : cases)
    {
        CODBC_Manager alone;
        alone.Initialize(0, false);
        CDB_Interface* fresh = TakeFrom(alone, c.source, 10);
        ASSERT_NE(fresh, nullptr);
        const std::u16string expected = RunSql(*fresh, who);
        const std::u16string settings = RunSql(*fresh, settingsQuery);
        alone.EndConnectionUse(fresh, 10);
        EXPECT_EQ(N(expected), N(c.expected)) << c.source.name;

        const Turns turns = EightThenNine(c.source, c.eight, {who, settingsQuery});
        EXPECT_TRUE(turns.sameProcess) << c.source.name << ": the pool must keep the connection";
        ASSERT_EQ(turns.nine.size(), 2u) << c.source.name;
        EXPECT_EQ(N(turns.nine[0]), N(expected)) << c.source.name;
        EXPECT_EQ(N(turns.nine[1]), N(settings)) << c.source.name;
    }
}

// Where dblink is installed the reset closes its links without an error in the server's log,
// and a session's end that closes the pool's connections runs no reset at all.
TEST(Pool, TheResetLeavesNoErrorsInTheServerLog)
{
    Server("CREATE EXTENSION IF NOT EXISTS dblink");
    const std::string log = OdbcTestEnvironment::Get().SocketFolder() + "/server.log";
    const size_t before = tess::test::ReadFile(log).size();
    const Turns turns = EightThenNine(OdbcSource("ODBC", OdbcTestEnvironment::kPgDsn), {u"select 8"}, {u"select 9"});
    EXPECT_TRUE(turns.sameProcess);
    ASSERT_EQ(turns.nine.size(), 1u);
    EXPECT_EQ(N(turns.nine[0]), "9");
    const std::string written = tess::test::ReadFile(log).substr(before);
    EXPECT_EQ(written.find("ERROR"), std::string::npos) << written;
}

namespace
{
// A SQLite data source whose connect switches the journal mode: it waits for the database's
// lock in the driver's busy loop (sleeps, no socket) for as long as its time-out (10 minutes).
const bool kLockedSource = [] {
    OdbcTestEnvironment::MoreDataSources() +=
        "[tess_sqlite_wal]\nDriver=SQLite3\nDatabase={folder}/locked.db\nJournalMode=WAL\nTimeout=600000\n\n";
    return true;
}();
} // namespace

// A connect given up while its driver waits on a database lock, not on a socket: the pool's end
// waits its end bound for it, then leaves the thread to its driver, which ends it safely once
// the lock is free. (The pool's end used to wait for the driver, here its 10 minutes.)
TEST(Pool, TheEndLeavesADriverThatWaitsOnNoSocketWithinItsBound)
{
    // A new database each time, in the journal mode the data source's connect must change.
    const std::string path = OdbcTestEnvironment::Get().Folder() + "/locked.db";
    for (const char* end : {"", "-journal", "-wal", "-shm"})
        std::remove((path + end).c_str());
    ASSERT_EQ(tess::test::CommandOutput("sqlite3 '" + path + "' 'CREATE TABLE t(a); INSERT INTO t VALUES (1);' 2>&1"),
              "");
    // Another process holds the database's exclusive lock until it is released.
    tess::test::SqliteLockHolder holder(path);
    ASSERT_TRUE(holder.Held());

    const int32_t abandonedBefore = AbandonedRunnerThreads();
    auto pool = std::make_unique<CODBC_Manager>();
    pool->Initialize(1, false);
    pool->SetCheckBound(300ms);
    pool->SetEndBound(500ms);
    std::u16string refusal;
    CDB_Interface* db = pool->AcquireConnection(
        1, u"tess_sqlite_wal", u"", u"", u"", 0, u"", 0, u"", false, A,
        [](CDB_Interface& c) { return c.ConnectODBC(u"tess_sqlite_wal", u"", u"", u"") == 0; }, refusal);
    EXPECT_EQ(db, nullptr);
    EXPECT_FALSE(refusal.empty());
    EXPECT_EQ(pool->OutsideCount(), 1);

    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        pool.reset();
        destroyed = true;
    });
    const bool ended = tess::test::WaitFor([&] { return destroyed.load(); }, tess::test::kHangCeilingMs * 4);
    EXPECT_TRUE(ended) << "the pool's end waits for a driver that waits on no socket";
    EXPECT_EQ(AbandonedRunnerThreads(), abandonedBefore + 1);
    // The lock freed, the driver's connect ends, and so does its thread.
    holder.Release();
    destroyer.join();
    EXPECT_TRUE(tess::test::WaitFor([&] { return AbandonedRunnerThreads() == abandonedBefore; },
                                    tess::test::kOtherProcessCeilingMs));
}

namespace
{
// A request whose connect is `step` instead of a driver's (a slot it leaves unconnected is
// connected again by the next taker).
CDB_Interface* AskWith(CODBC_Manager& pool, int32_t type, const std::u16string& source, PoolOwner owner,
                       const CODBC_Manager::ConnectStep& step)
{
    std::u16string refusal;
    return type == 1 ? pool.AcquireConnection(1, source, u"", u"u", u"p", 0, u"", 0, u"", false, owner, step, refusal)
                     : pool.AcquireConnection(2, u"", u"", u"", u"", 2, u"", 0, source, false, owner, step, refusal);
}
} // namespace

// A data source that answered keeps its turn before sources not seen yet, however many other
// sources a terminal has had refused at once since (closed ports cost it nothing). (Each refusal
// counted as an answer, and a thousand of them pushed the real source out of those known.)
TEST(Pool, RefusalsByTheThousandLeaveTheSourcesThatAnswerKnown)
{
    CODBC_Manager pool;
    pool.Initialize(1, false);
    pool.SetCheckBound(std::chrono::milliseconds(tess::test::kUntestedTimeOutMs));
    std::mutex lock;
    std::vector<std::string> order;
    auto connects = [&](const char* who) {
        return [&, who](CDB_Interface&) {
            std::lock_guard<std::mutex> guard(lock);
            order.push_back(who);
            return true;
        };
    };
    const std::u16string answering = u"Provider=PGPROV;Data Source=answering.example,5432";
    CDB_Interface* first = AskWith(pool, 2, answering, A, connects("answering"));
    ASSERT_NE(first, nullptr);
    pool.EndConnectionUse(first, A);
    for (int i = 0; i < 1100; ++i)
    {
        const PoolOwner owner = 100 + static_cast<PoolOwner>(i);
        CDB_Interface* refused = AskWith(pool, 2, u"Provider=PGPROV;Data Source=closed" + IntToString(i) + u".example,1",
                                         owner, [](CDB_Interface&) { return false; });
        ASSERT_NE(refused, nullptr) << i;
        pool.EndConnectionUse(refused, owner);
    }
    CDB_Interface* holder = AskWith(pool, 2, u"Provider=PGPROV;Data Source=holder.example,5432", B, connects("holder"));
    ASSERT_NE(holder, nullptr);
    order.clear();
    // A source not seen yet queues first, then the one that answered.
    auto session = [&](const std::u16string& source, PoolOwner owner, const char* who) {
        return std::async(std::launch::async, [&, source, owner, who] {
            CDB_Interface* db = AskWith(pool, 2, source, owner, connects(who));
            if (db != nullptr)
                pool.EndConnectionUse(db, owner);
            return db != nullptr;
        });
    };
    std::future<bool> newcomer = session(u"Provider=PGPROV;Data Source=newcomer.example,5432", C, "newcomer");
    EXPECT_TRUE(WaitForWaiters(pool, 1));
    std::future<bool> again = session(answering, D, "answering");
    EXPECT_TRUE(WaitForWaiters(pool, 2));
    pool.EndConnectionUse(holder, B);
    EXPECT_TRUE(newcomer.get());
    EXPECT_TRUE(again.get());
    EXPECT_EQ(order, (std::vector<std::string>{"answering", "newcomer"}));
}

// The driver manager finds a DSN whatever its letter case: while one spelling's connect hangs
// past the grace, a request in another spelling takes no second place for the same server.
TEST(Pool, ADsnInAnyLetterCaseStallsAsOneDataSource)
{
    CODBC_Manager pool;
    pool.Initialize(2, false);
    pool.SetCheckBound(std::chrono::milliseconds(tess::test::kUntestedTimeOutMs));
    pool.SetDisplaceAfter(100ms);
    std::mutex lock;
    std::condition_variable changed;
    bool started = false, release = false;
    std::atomic<bool> secondConnected{false};
    std::future<CDB_Interface*> hanging = std::async(std::launch::async, [&] {
        return AskWith(pool, 1, u"SilentDsn", A, [&](CDB_Interface&) {
            std::unique_lock<std::mutex> guard(lock);
            started = true;
            changed.notify_all();
            changed.wait(guard, [&] { return release; });
            return true;
        });
    });
    bool begun = false;
    {
        std::unique_lock<std::mutex> guard(lock);
        begun = changed.wait_for(guard, std::chrono::milliseconds(tess::test::kHangCeilingMs), [&] { return started; });
    }
    EXPECT_TRUE(begun);
    std::this_thread::sleep_for(300ms); // past the grace
    std::future<CDB_Interface*> respelled = std::async(std::launch::async, [&] {
        return AskWith(pool, 1, u"SILENTDSN", B, [&](CDB_Interface&) {
            secondConnected = true;
            return true;
        });
    });
    EXPECT_TRUE(tess::test::WaitFor([&] { return pool.WaitingCount() == 1 || secondConnected; }));
    EXPECT_FALSE(secondConnected) << "a second place went to the same DSN";
    {
        std::lock_guard<std::mutex> guard(lock);
        release = true;
        changed.notify_all();
    }
    CDB_Interface* first = hanging.get();
    if (first != nullptr)
        pool.EndConnectionUse(first, A);
    CDB_Interface* second = respelled.get();
    if (second != nullptr)
        pool.EndConnectionUse(second, B);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    EXPECT_TRUE(secondConnected);
}

// A session may end before its request reaches the queue (its worker thread started late): the
// request then neither waits for a place nor takes one, whether a place is free or held. (It
// waited its whole bound, and took the next place that came free, with a link to its server.)
TEST(Pool, ARequestOfASessionThatEndedBeforeItQueuedNeitherWaitsNorTakesAPlace)
{
    for (const bool held : {true, false})
    {
        SCOPED_TRACE(held ? "the one place held" : "the one place free");
        CODBC_Manager pool;
        pool.Initialize(1, false);
        pool.SetCheckBound(std::chrono::milliseconds(tess::test::kUntestedTimeOutMs));
        std::atomic<int> connects{0};
        const auto connect = [&](CDB_Interface&) {
            ++connects;
            return true;
        };
        std::u16string refusal;
        CDB_Interface* holder = nullptr;
        if (held)
        {
            holder = AskWith(pool, 1, u"holder", A, connect);
            ASSERT_NE(holder, nullptr);
        }
        const int before = connects.load();
        // What the session does when it ends under its worker: marks the request ended, then
        // cancels its wait, which finds nothing yet.
        const std::atomic<bool> ended{true};
        pool.CancelWait(B);
        auto late = std::async(std::launch::async, [&] {
            std::u16string why;
            return pool.AcquireConnection(2, u"", u"", u"", u"", 2, u"", 0, u"Provider=PGPROV;Data Source=left,5432",
                                          false, B, connect, why, &ended);
        });
        const bool answered = tess::test::WaitFor(
            [&] { return late.wait_for(0s) == std::future_status::ready; }, tess::test::kHangCeilingMs);
        EXPECT_TRUE(answered) << "the request of a session that ended waits for a place";
        if (!answered)
            pool.Shutdown();
        CDB_Interface* got = late.get();
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(connects.load(), before) << "a link for a session that ended";
        EXPECT_EQ(pool.WaitingCount(), 0);
        // Its session's end gives back the use it was counted for; the pool serves the next.
        pool.EndConnectionUse(got, B);
        if (holder != nullptr)
            pool.EndConnectionUse(holder, A);
        if (!answered)
            continue;
        CDB_Interface* next = AskWith(pool, 1, u"next", C, connect);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(connects.load(), before + 1);
        pool.EndConnectionUse(next, C);
        EXPECT_EQ(pool.UseCount(), 0);
    }
}
