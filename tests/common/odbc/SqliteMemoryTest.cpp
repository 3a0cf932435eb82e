// SQLite's allocations counted against the charge armed on the allocating thread: SQLite itself
// on a real file, and the SQLite ODBC driver's copy of a whole result through unixODBC.
#include "common/odbc/SqliteMemory.h"

#include "common/TextHelpers.h"
#include "common/odbc/Odbc.h"
#include "tests/support/PostgresFixture.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string>
#include <thread>

using namespace tess;
using namespace tess::odbc;
using tess::test::OdbcTestEnvironment;

namespace
{

// A charge that says when it goes.
class WatchedCharge final : public SqliteCharge
{
  public:
    WatchedCharge(int64_t cap, std::atomic<bool>& gone) : m_capped(cap), m_gone(gone) {}
    bool Take(int64_t bytes) override
    {
        if (m_held + bytes > m_capped)
            return false;
        m_held += bytes;
        return true;
    }
    void Give(int64_t bytes) override { m_held -= bytes; }
    int64_t Held() const { return m_held.load(); }

  private:
    ~WatchedCharge() override { m_gone = true; }
    const int64_t m_capped;
    std::atomic<int64_t> m_held{0};
    std::atomic<bool>& m_gone;
};

constexpr int64_t kOverhead = kSqliteBlockOverhead;

// A large value SQLite builds in memory of its own (2 MB of text).
constexpr char kLargeValue[] = "SELECT replace(hex(zeroblob(1000000)), '0', 'y')";

int StepOnce(sqlite3* db, const char* sql)
{
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    return rc;
}

} // namespace

// Every block keeps the 8-byte alignment SQLite needs (its own allocator here gives no more),
// under a charge or not, whatever its size, through a realloc too.
TEST(SqliteMemory, BlocksKeepTheirAlignment)
{
    // In place before anything in this program started SQLite.
    ASSERT_TRUE(SqliteMemoryCounted());
    auto* charge = new CappedSqliteCharge(int64_t{64} << 20);
    const SqliteChargeRef ref(charge);
    for (const bool charged : {false, true})
    {
        const SqliteChargeScope scope(charged ? charge : nullptr);
        for (int size : {1, 7, 8, 15, 16, 17, 100, 4096, 65537})
        {
            void* p = sqlite3_malloc(size);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << size;
            EXPECT_GE(sqlite3_msize(p), static_cast<sqlite3_uint64>(size));
            std::memset(p, 0xA5, static_cast<size_t>(size));
            void* q = sqlite3_realloc(p, size * 3);
            ASSERT_NE(q, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 8, 0u) << size;
            EXPECT_EQ(static_cast<unsigned char*>(q)[size - 1], 0xA5);
            sqlite3_free(q);
        }
    }
    EXPECT_EQ(charge->Held(), 0);
}

// A block belongs to the charge it was last (re)allocated under: a realloc under another charge
// moves it there whole, one under none lets it go uncounted, and a refused realloc leaves the
// block and its charge as they were.
TEST(SqliteMemory, ReallocMovesTheBlockToTheChargeArmedThen)
{
    auto* a = new CappedSqliteCharge(int64_t{1} << 20);
    auto* b = new CappedSqliteCharge(8192);
    const SqliteChargeRef refA(a), refB(b);
    char* p = nullptr;
    {
        const SqliteChargeScope scope(a);
        p = static_cast<char*>(sqlite3_malloc(1000));
        ASSERT_NE(p, nullptr);
        std::memset(p, 'x', 1000);
        EXPECT_EQ(a->Held(), static_cast<int64_t>(sqlite3_msize(p)) + kOverhead);
        p = static_cast<char*>(sqlite3_realloc(p, 3000)); // grows within its own charge
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(a->Held(), 3000 + kOverhead);
    }
    {
        const SqliteChargeScope scope(b);
        p = static_cast<char*>(sqlite3_realloc(p, 5000));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(a->Held(), 0);
        EXPECT_EQ(b->Held(), 5000 + kOverhead);
        // Beyond b: refused, the block unchanged and still b's.
        EXPECT_EQ(sqlite3_realloc(p, 100000), nullptr);
        EXPECT_EQ(b->Held(), 5000 + kOverhead);
        EXPECT_EQ(b->Refusals(), 1);
        EXPECT_EQ(p[999], 'x');
        p = static_cast<char*>(sqlite3_realloc(p, 2000)); // shrinks within b
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(b->Held(), 2000 + kOverhead);
    }
    p = static_cast<char*>(sqlite3_realloc(p, 4000)); // no charge armed
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(b->Held(), 0);
    EXPECT_EQ(p[999], 'x');
    {
        // Freed under another charge: given back to none of them.
        const SqliteChargeScope scope(a);
        sqlite3_free(p);
    }
    EXPECT_EQ(a->Held(), 0);
    EXPECT_EQ(b->Held(), 0);
}

// The charge outlives its owner while a block made under it lives: the block freed later on
// another thread gives its bytes back to it, and only then does it go.
TEST(SqliteMemory, ABlockFreedOnAnotherThreadAfterItsOwnerLeftGivesBackToItsCharge)
{
    std::atomic<bool> gone{false};
    auto* charge = new WatchedCharge(1 << 20, gone);
    void* p = nullptr;
    {
        const SqliteChargeRef owner(charge);
        const SqliteChargeScope scope(charge);
        p = sqlite3_malloc(10000);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(charge->Held(), static_cast<int64_t>(sqlite3_msize(p)) + kOverhead);
    }
    EXPECT_FALSE(gone.load());
    int64_t heldBeforeFree = 0;
    std::thread(
        [&]
        {
            heldBeforeFree = charge->Held();
            sqlite3_free(p);
        })
        .join();
    EXPECT_GT(heldBeforeFree, 10000);
    EXPECT_TRUE(gone.load());
}

// SQLite on a real file: a value beyond the charge fails its statement as "out of memory", the
// charge never holding more than it may; the connection serves on, and everything made under the
// charge comes back when it closes.
TEST(SqliteMemory, AStatementBeyondItsChargeFailsAsOutOfMemory)
{
    tess::test::TempFolder folder;
    const std::string path = folder.Path() + "/charged.db";
    constexpr int64_t kCap = int64_t{512} << 10;
    auto* charge = new CappedSqliteCharge(kCap);
    const SqliteChargeRef ref(charge);
    sqlite3* db = nullptr;
    {
        const SqliteChargeScope scope(charge);
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(StepOnce(db, "CREATE TABLE t (v text)"), SQLITE_DONE);
        EXPECT_GT(charge->Held(), 0);
        EXPECT_EQ(StepOnce(db, kLargeValue), SQLITE_NOMEM);
        EXPECT_GT(charge->Refusals(), 0);
        EXPECT_LE(charge->Held(), kCap);
        EXPECT_EQ(StepOnce(db, "SELECT count(*) FROM t"), SQLITE_ROW);
    }
    // The same statement without a charge: SQLite has the memory.
    EXPECT_EQ(StepOnce(db, kLargeValue), SQLITE_ROW);
    sqlite3_close(db);
    EXPECT_EQ(charge->Held(), 0);
}

// The SQLite ODBC driver reads a whole result before the first fetch: with a charge on the
// connection its copy stops at the charge and the statement fails; one within it is served, and
// closing the connection gives everything back.
TEST(SqliteMemory, TheOdbcDriversCopyOfAResultStopsAtItsCharge)
{
    ASSERT_NE(OdbcTestEnvironment::Get().SqlitePath(), "");
    constexpr int64_t kCap = int64_t{4} << 20;
    auto* charge = new CappedSqliteCharge(kCap);
    const SqliteChargeRef ref(charge);
    {
        Connection connection;
        connection.SetSqliteCharge(SqliteChargeRef(charge));
        ASSERT_TRUE(connection.Open(u"DSN=" + FromUtf8(OdbcTestEnvironment::kSqliteDsn), 15))
            << ToUtf8(DiagnosticsText(connection.LastDiagnostics()));
        ASSERT_TRUE(connection.IsSqlite());
        EXPECT_GT(charge->Held(), 0); // the open, counted
        {
            // 32 MB of rows.
            Statement large(connection);
            EXPECT_EQ(large.ExecDirect(u"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                                       u"LIMIT 16000) SELECT replace(hex(zeroblob(1000)), '0', 'y') FROM c"),
                      SQL_ERROR);
            EXPECT_GT(charge->Refusals(), 0);
            EXPECT_LE(charge->Held(), kCap);
        }
        Statement small(connection);
        ASSERT_EQ(small.ExecDirect(u"SELECT 'z' || 1"), SQL_SUCCESS)
            << ToUtf8(DiagnosticsText(small.LastDiagnostics()));
        ASSERT_EQ(small.Fetch(), SQL_SUCCESS);
        std::u16string text;
        bool isNull = true;
        ASSERT_EQ(small.GetText(1, text, isNull), SQL_SUCCESS);
        EXPECT_EQ(text, u"z1");
    }
    EXPECT_EQ(charge->Held(), 0);
}
