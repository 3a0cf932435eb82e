// Checkpoints taken off the committing threads: they still happen, the WAL stays bounded under
// steady writing, a reopened connection keeps signalling, and after Stop (or the checkpointer's
// end) the connection checkpoints by itself again without reaching the gone object.
#include "common/sqlite/WalCheckpointer.h"

#include "common/TextHelpers.h"
#include "tests/common/sqlite/QueryText.h"
#include "common/sqlite/DataBase.h"
#include "tests/support/HangCeiling.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

using namespace tess;

namespace
{

class WalFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(db.Open(FromUtf8(Path()), u"", false));
        // As the engine's connections: another connection that finds the WAL header being
        // rewritten holds the write lock for a moment, and a writer without a busy time-out
        // would fail its next commit.
        db.SetBusyTimeout(tess::test::kUntestedTimeOutMs);
        ASSERT_TRUE(Run(u"PRAGMA journal_mode=WAL"));
        ASSERT_TRUE(Run(u"PRAGMA synchronous=NORMAL"));
        ASSERT_TRUE(Run(u"Create Table Rows(N Integer, Text VARCHAR(200))"));
    }
    std::string Path() const { return folder.Path() + "/rows.sdf"; }
    uintmax_t WalBytes() const
    {
        std::error_code error;
        const uintmax_t size = std::filesystem::file_size(Path() + "-wal", error);
        return error ? 0 : size;
    }
    // The WAL header's checkpoint sequence number (bytes 12 to 15, big-endian): SQLite counts
    // it up each time the WAL starts over from its beginning.
    uint32_t WalCheckpointSequence() const
    {
        std::ifstream wal(Path() + "-wal", std::ios::binary);
        unsigned char header[16] = {};
        if (!wal.read(reinterpret_cast<char*>(header), sizeof header))
            return 0;
        return uint32_t{header[12]} << 24 | uint32_t{header[13]} << 16 | uint32_t{header[14]} << 8 | header[15];
    }
    bool Run(const std::u16string& sql)
    {
        CDataBaseRecordset rs(db);
        return rs.Execute(sql, true);
    }
    // One commit per row, as the log writer makes under light load.
    void Write(int rows, int first = 0)
    {
        for (int i = first; i < first + rows; ++i) {
            CDataBaseRecordset rs(db);
            ASSERT_TRUE(rs.Execute(u"Insert Into Rows(N, Text) Values(?, ?)",
                                   {int64_t{i}, std::u16string(150, u'x')}, true))
                << ToUtf8(rs.GetLastError());
        }
    }
    std::string Query(const std::u16string& sql) { return tess::test::QueryText(db, sql); }
    std::string IntegrityCheck()
    {
        std::lock_guard lock(db.Mutex());
        std::string out;
        char* error = nullptr;
        sqlite3_exec(
            db.Handle(), "PRAGMA integrity_check",
            [](void* text, int, char** values, char**) {
                *static_cast<std::string*>(text) += std::string(values[0] ? values[0] : "") + "\n";
                return 0;
            },
            &out, &error);
        if (error != nullptr) {
            out = error;
            sqlite3_free(error);
        }
        return out;
    }
    tess::test::TempFolder folder;
    CDataBaseConnection db;
};

TEST_F(WalFile, SteadyWritingKeepsTheWalBounded)
{
    constexpr int kPages = 20;
    CWalCheckpointer checkpointer(kPages);
    ASSERT_TRUE(checkpointer.Start(db));
    const uint32_t startSequence = WalCheckpointSequence();
    // Far more than four times the limit, without a pause in the writing. A checkpoint thread
    // that the scheduler starves the whole time (seen on a machine loaded far beyond its cores)
    // keeps every checkpoint from completing, so the writing goes on until one has: what is
    // checked is that the WAL then starts over, not how soon.
    int rows = 12000;
    Write(rows);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (WalCheckpointSequence() == startSequence && std::chrono::steady_clock::now() < until) {
        Write(1000, rows);
        rows += 1000;
    }
    ASSERT_TRUE(test::WaitFor([&] { return checkpointer.Checkpoints() > 0; }));
    // The WAL is started over and reused from its start; each commit adds at least one frame (a
    // page and its header), so a WAL never started over would hold one for every row.
    EXPECT_NE(WalCheckpointSequence(), startSequence) << "the WAL was never started over";
    EXPECT_LT(WalBytes(), uintmax_t(rows) * 4120) << "the WAL was never reused from its start";
    checkpointer.Stop();
    EXPECT_EQ(Query(u"Select Count(*) From Rows"), std::to_string(rows) + "\n");
    EXPECT_EQ(IntegrityCheck(), "ok\n");
}

TEST_F(WalFile, AReopenedConnectionStillSignals)
{
    CWalCheckpointer checkpointer(5);
    ASSERT_TRUE(checkpointer.Start(db));
    db.Close();
    ASSERT_TRUE(db.EnsureOpen());
    const long before = checkpointer.Checkpoints();
    Write(400);
    EXPECT_TRUE(test::WaitFor([&] { return checkpointer.Checkpoints() > before; }));
}

// The hook must not outlive the checkpointer: commits after its end go on (the sanitizer build
// catches a call into the gone object) and SQLite checkpoints by itself again.
TEST_F(WalFile, AfterTheCheckpointerEndsTheConnectionCheckpointsAgain)
{
    auto checkpointer = std::make_unique<CWalCheckpointer>(5);
    ASSERT_TRUE(checkpointer->Start(db));
    Write(200);
    checkpointer.reset();
    Write(3000, 200);
    // SQLite's own checkpoint (every 1000 pages) has run inside these commits and started the
    // WAL over; without it the WAL would hold every page the 3,000 commits wrote.
    int inLog = -1;
    {
        std::lock_guard lock(db.Mutex());
        ASSERT_EQ(sqlite3_wal_checkpoint_v2(db.Handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &inLog, nullptr),
                  SQLITE_OK);
    }
    EXPECT_LT(inLog, 1200);
    EXPECT_EQ(Query(u"Select Count(*) From Rows"), "3200\n");
}

} // namespace
