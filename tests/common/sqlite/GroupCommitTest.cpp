// Group commit against a real SQLite file: many threads at once, each thread's rows in its own
// order, a failing row alone refused.
#include "common/sqlite/GroupCommit.h"

#include "common/TextHelpers.h"
#include "tests/common/sqlite/QueryText.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace tess;

namespace
{

class GroupCommitFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(db.Open(FromUtf8(folder.Path() + "/rows.sdf"), u"", false));
        CDataBaseRecordset rs(db);
        ASSERT_TRUE(rs.Execute(u"Create Table Rows(Writer Integer, Seq Integer, Unique(Writer, Seq))", true));
        ASSERT_TRUE(rs.Execute(u"PRAGMA journal_mode=WAL", true));
    }
    std::string Query(const std::u16string& sql) { return tess::test::QueryText(db, sql); }

    tess::test::TempFolder folder;
    CDataBaseConnection db;
};

TEST_F(GroupCommitFile, ManyWritersKeepTheirOwnOrder)
{
    CGroupCommit commit(db);
    constexpr int kWriters = 24;
    constexpr int kRows = 150;
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < kRows; ++i) {
                std::u16string error;
                if (!commit.Execute(u"Insert Into Rows(Writer, Seq) Values(?, ?)", {int64_t{w}, int64_t{i}}, &error))
                    ++failed;
                // A returned call is committed: the row is visible to every later reader.
            }
        });
    for (auto& t : writers)
        t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(Query(u"Select Count(*) From Rows"), std::to_string(kWriters * kRows) + "\n");
    // In insertion (rowid) order, each writer's rows come in the order it wrote them.
    EXPECT_EQ(Query(u"Select Count(*) From Rows a Join Rows b On a.Writer = b.Writer And a.Seq < b.Seq "
                    u"Where a.rowid > b.rowid"),
              "0\n");
}

// Rows that share a transaction with a failing one are still committed; the failing one alone
// reports its error.
TEST_F(GroupCommitFile, AFailingRowFailsAlone)
{
    CGroupCommit commit(db);
    ASSERT_TRUE(commit.Execute(u"Insert Into Rows(Writer, Seq) Values(?, ?)", {int64_t{0}, int64_t{0}}));
    std::atomic<int> ok{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 16; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 50; ++i) {
                // Writer 0 repeats its first row: a unique-constraint failure every time.
                std::u16string error;
                const int64_t seq = w == 0 ? 0 : i;
                if (commit.Execute(u"Insert Into Rows(Writer, Seq) Values(?, ?)", {int64_t{w}, seq}, &error))
                    ++ok;
                else if (error.find(u"UNIQUE") != std::u16string::npos)
                    ++refused;
            }
        });
    for (auto& t : writers)
        t.join();
    EXPECT_EQ(ok.load(), 15 * 50);
    EXPECT_EQ(refused.load(), 50);
    EXPECT_EQ(Query(u"Select Count(*) From Rows"), std::to_string(1 + 15 * 50) + "\n");
}

} // namespace
