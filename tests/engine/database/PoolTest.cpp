// The connection pool with real PostgreSQL connections, used from several threads.
#include "engine/database/ODBCManager.h"
#include "common/TextHelpers.h"
#include "tests/support/PostgresFixture.h"
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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

    // The pool cannot know yet: the next session gets the slot and its statement fails.
    CDB_Interface* b = Take(pool, kMain, false, B);
    ASSERT_EQ(b, a);
    EXPECT_NE(b->ExecuteSQL(u"SELECT 1", true), 0);
    EXPECT_TRUE(b->IsConnectionBroken()) << N(b->GetLastErrorText());
    pool.ReleaseConnection(b, B);
    EXPECT_FALSE(a->IsConnected()); // closed when given back

    // The next session connects anew and works.
    CDB_Interface* c = Take(pool, kMain, false, C);
    EXPECT_TRUE(c->IsConnected());
    EXPECT_FALSE(c->IsConnectionBroken());
    std::u16string newPid = BackendPid(*c);
    EXPECT_NE(newPid, pid);
    EXPECT_EQ(newPid.find(u"error"), std::u16string::npos);
    pool.EndConnectionUse(c, C);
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
