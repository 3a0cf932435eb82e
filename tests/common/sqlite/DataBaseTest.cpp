#include "common/sqlite/DataBase.h"

#include "tests/support/TestSupport.h"
#include "common/TextHelpers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace tess;
using tess::test::TempFolder;

namespace
{

struct GuardCase
{
    const char16_t* sql;
    bool passes;
};

class InjectionGuard : public ::testing::TestWithParam<GuardCase>
{
};

TEST_P(InjectionGuard, JudgesSemicolonsOutsideLiterals)
{
    EXPECT_EQ(PassesInjectionGuard(GetParam().sql), GetParam().passes);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, InjectionGuard,
    ::testing::Values(GuardCase{u"Insert Into T Values('a;b')", true},
                      GuardCase{u"Delete From CurrentStatus Where SessionID='x;y'", true},
                      GuardCase{u"Select 1; Drop Table Log", false},
                      GuardCase{u"Delete From Log; Drop Table Log", false},
                      GuardCase{u"Select 'a'';' ; Delete From Log", false},
                      GuardCase{u"Delete From Log;", false},
                      GuardCase{u"Select 'it''s' From T Where A='''", true},
                      GuardCase{u"Select 'a;'", true},
                      GuardCase{u"Select 'a;b' , 'c;d'", true},
                      GuardCase{u"Select 'a;b' ; Drop Table Log", false}));

class DataBaseFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        path = folder.Path16() + u"/test.sdf";
        ASSERT_TRUE(db.Open(path, u"", false)) << std::string(db.GetLastOpenError().begin(), db.GetLastOpenError().end());
        CDataBaseRecordset rs(db);
        ASSERT_TRUE(rs.Execute(u"Create Table T(A VARCHAR(20), B INT)", true));
    }

    TempFolder folder;
    std::u16string path;
    CDataBaseConnection db;
};

TEST_F(DataBaseFile, QueryRowsNullsAndNonAscii)
{
    CDataBaseRecordset rs(db);
    ASSERT_TRUE(rs.Execute(u"Insert Into T Values(?, ?)", {std::u16string(u"Olá €"), int64_t{7}}, true));
    ASSERT_TRUE(rs.Execute(u"Insert Into T Values(NULL, 8)", true));

    ASSERT_TRUE(rs.Execute(u"  \r\n\tsElEcT A, B From T Order By B", true)) << "leading blanks still make a query";
    EXPECT_EQ(rs.GetColumnCount(), 2);
    EXPECT_EQ(rs.GetRowCount(), 2);
    EXPECT_EQ(rs.GetFieldValue(0), u"") << "before the first MoveNext";
    ASSERT_TRUE(rs.MoveNext());
    EXPECT_EQ(rs.GetFieldValue(0), u"Olá €");
    EXPECT_EQ(rs.GetFieldValue(1), u"7");
    EXPECT_EQ(rs.GetFieldValue(2), u"");
    EXPECT_EQ(rs.GetFieldValue(-1), u"");
    ASSERT_TRUE(rs.MoveNext());
    EXPECT_EQ(rs.GetFieldValue(0), u"");
    EXPECT_TRUE(rs.IsFieldNull(0));
    EXPECT_FALSE(rs.MoveNext());
    EXPECT_TRUE(rs.IsEOF());
    EXPECT_FALSE(rs.MoveNext());
}

TEST_F(DataBaseFile, EmptyQueryEndsAtFirstMove)
{
    CDataBaseRecordset rs(db);
    ASSERT_TRUE(rs.Execute(u"Select A From T", true));
    EXPECT_FALSE(rs.IsEOF());
    EXPECT_FALSE(rs.MoveNext());
    EXPECT_TRUE(rs.IsEOF());
    EXPECT_EQ(rs.GetFieldValue(0), u"");
}

TEST_F(DataBaseFile, BoundQuotesNeverChangeTheStatement)
{
    CDataBaseRecordset rs(db);
    std::u16string hostile = u"x'); Drop Table T; --";
    ASSERT_TRUE(rs.Execute(u"Insert Into T(A, B) Values(?, ?)", {hostile, int64_t{1}}, true)) << "a bound ; is data";
    ASSERT_TRUE(rs.Execute(u"Select A From T Where A=?", {hostile}, true));
    ASSERT_TRUE(rs.MoveNext());
    EXPECT_EQ(rs.GetFieldValue(0), hostile);
}

TEST_F(DataBaseFile, ErrorsAreTextsNotExceptions)
{
    CDataBaseRecordset rs(db);
    EXPECT_FALSE(rs.Execute(u"Delete From T; Drop Table T", true));
    EXPECT_EQ(rs.GetLastError(), u"Unauthorized SQL Injection detected!");

    EXPECT_FALSE(rs.Execute(u"Select A From Nowhere", true));
    EXPECT_EQ(ToUtf8(rs.GetLastError()), "no such table: Nowhere\r\n1:1\r\nSelect A From Nowhere");

    EXPECT_FALSE(rs.Execute(u"Insert Into T Values(?, ?)", {std::u16string(u"only one")}, true));
    EXPECT_TRUE(rs.Execute(u"Select 1", true)) << "the error text is cleared by a success";
    EXPECT_TRUE(rs.GetLastError().empty());
}

TEST_F(DataBaseFile, DoubleQuotedTextIsNoStringLiteral)
{
    CDataBaseRecordset rs(db);
    EXPECT_FALSE(rs.Execute(u"Insert Into T(A) Values(\"not a literal\")", true));
    EXPECT_FALSE(rs.Execute(u"Create Index I On T(\"missing\")", true));
}

TEST_F(DataBaseFile, OpenTwiceKeepsTheFirstFile)
{
    EXPECT_TRUE(db.Open(folder.Path16() + u"/other.sdf", u"", false));
    EXPECT_EQ(db.GetPath(), path);
}

TEST_F(DataBaseFile, ConnectionSharedByManyThreads)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 50; ++i)
            {
                CDataBaseRecordset rs(db);
                EXPECT_TRUE(rs.Execute(u"Insert Into T Values(?, ?)", {std::u16string(u"x"), int64_t{t * 100 + i}}, true));
                if (i % 10 == 0)
                {
                    // The reopen path closes and reopens the shared handle; others must not notice.
                    std::lock_guard lock(db.Mutex());
                    db.Close();
                    EXPECT_TRUE(db.EnsureOpen());
                }
            }
        });
    for (auto& thread : threads)
        thread.join();
    CDataBaseRecordset rs(db);
    ASSERT_TRUE(rs.Execute(u"Select Count(*) From T", true));
    ASSERT_TRUE(rs.MoveNext());
    EXPECT_EQ(rs.GetFieldValue(0), u"400");
}

// ---- kept statements -------------------------------------------------------------------------

std::u16string One(CDataBaseConnection& db, const std::u16string& sql, const std::vector<SqlValue>& values)
{
    CDataBaseRecordset rs(db);
    if (!rs.Execute(sql, values, true) || !rs.MoveNext())
        return u"<none>";
    std::u16string row;
    for (int32_t c = 0; c < rs.GetColumnCount(); ++c)
        row += (c ? u"|" : u"") + rs.GetFieldValue(c);
    return row;
}

TEST_F(DataBaseFile, KeptStatementTakesNewValuesEachRun)
{
    CDataBaseRecordset rs(db);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(rs.Execute(u"Insert Into T Values(?, ?)", {u"v" + IntToString(i), int64_t{i}}, true));
    // A shorter text after a longer one, a NULL after a text: nothing of the last run stays bound.
    ASSERT_TRUE(rs.Execute(u"Insert Into T Values(?, ?)", {std::monostate{}, int64_t{9}}, true));
    size_t kept = db.CachedStatementCount();
    for (int i = 4; i >= 0; --i)
        EXPECT_EQ(One(db, u"Select A, B From T Where B=?", {int64_t{i}}), u"v" + IntToString(i) + u"|" + IntToString(i));
    EXPECT_EQ(db.CachedStatementCount(), kept + 1) << "one kept statement per text, reused";
    EXPECT_EQ(One(db, u"Select A Is Null From T Where B=?", {int64_t{9}}), u"1");
    EXPECT_EQ(One(db, u"Select A From T Where B=?", {int64_t{42}}), u"<none>");
    EXPECT_EQ(One(db, u"Select Count(*) From T", {}), u"6");
}

TEST_F(DataBaseFile, WrongValueCountLeavesTheKeptStatementUsable)
{
    CDataBaseRecordset rs(db);
    ASSERT_TRUE(rs.Execute(u"Insert Into T Values(?, ?)", {std::u16string(u"a"), int64_t{1}}, true));
    EXPECT_FALSE(rs.Execute(u"Insert Into T Values(?, ?)", {std::u16string(u"b")}, true));
    EXPECT_TRUE(rs.Execute(u"Insert Into T Values(?, ?)", {std::u16string(u"c"), int64_t{3}}, true));
    EXPECT_EQ(One(db, u"Select Group_Concat(A, ',') From (Select A From T Order By B)", {}), u"a,c");
}

TEST_F(DataBaseFile, SchemaChangeReachesKeptStatements)
{
    CDataBaseRecordset rs(db);
    ASSERT_TRUE(rs.Execute(u"Insert Into T Values('x', 1)", true));
    EXPECT_EQ(One(db, u"Select * From T Where B=?", {int64_t{1}}), u"x|1");

    // Changed by another connection to the same file: the kept statement must see the new table.
    {
        CDataBaseConnection other;
        ASSERT_TRUE(other.Open(path, u"", false));
        CDataBaseRecordset change(other);
        ASSERT_TRUE(change.Execute(u"Drop Table T", true));
        ASSERT_TRUE(change.Execute(u"Create Table T(A VARCHAR(20), B INT, C VARCHAR(5))", true));
        ASSERT_TRUE(change.Execute(u"Insert Into T Values('y', 1, 'z')", true));
    }
    CDataBaseRecordset query(db);
    ASSERT_TRUE(query.Execute(u"Select * From T Where B=?", {int64_t{1}}, true));
    EXPECT_EQ(query.GetColumnCount(), 3);
    EXPECT_EQ(query.GetColumnName(2), u"C");
    ASSERT_TRUE(query.MoveNext());
    EXPECT_EQ(query.GetFieldValue(2), u"z");

    // A table gone fails cleanly; once it is back the same text runs again.
    ASSERT_TRUE(rs.Execute(u"Drop Table T", true));
    EXPECT_FALSE(rs.Execute(u"Select * From T Where B=?", {int64_t{1}}, true));
    EXPECT_NE(rs.GetLastError().find(u"no such table"), std::u16string::npos);
    ASSERT_TRUE(rs.Execute(u"Create Table T(B INT)", true));
    ASSERT_TRUE(rs.Execute(u"Insert Into T Values(1)", true));
    EXPECT_EQ(One(db, u"Select * From T Where B=?", {int64_t{1}}), u"1");
}

TEST_F(DataBaseFile, CloseDropsKeptStatementsAndReopenStartsAfresh)
{
    CDataBaseRecordset rs(db);
    ASSERT_TRUE(rs.Execute(u"Insert Into T Values(?, ?)", {std::u16string(u"old"), int64_t{1}}, true));
    EXPECT_EQ(One(db, u"Select A From T Where B=?", {int64_t{1}}), u"old");
    ASSERT_GT(db.CachedStatementCount(), 0u);
    db.Close();
    EXPECT_EQ(db.CachedStatementCount(), 0u);

    // Another file at the same path: nothing prepared against the old one may run on it.
    ASSERT_EQ(::unlink((folder.Path() + "/test.sdf").c_str()), 0);
    ASSERT_TRUE(db.EnsureOpen());
    EXPECT_EQ(One(db, u"Select A From T Where B=?", {int64_t{1}}), u"<none>");
    ASSERT_TRUE(rs.Execute(u"Create Table T(A VARCHAR(20), B INT)", true));
    ASSERT_TRUE(rs.Execute(u"Insert Into T Values(?, ?)", {std::u16string(u"new"), int64_t{1}}, true));
    EXPECT_EQ(One(db, u"Select A From T Where B=?", {int64_t{1}}), u"new");
}

TEST_F(DataBaseFile, KeptStatementsAreBounded)
{
    for (int i = 0; i < 3 * static_cast<int>(CDataBaseConnection::MaxCachedStatements); ++i)
        EXPECT_EQ(One(db, u"Select ? + " + IntToString(i), {int64_t{1}}), IntToString(i + 1));
    EXPECT_LE(db.CachedStatementCount(), CDataBaseConnection::MaxCachedStatements);
}

TEST_F(DataBaseFile, ThreadsSharingKeptStatementsGetTheirOwnRows)
{
    // As the status database runs (set again after each reopen), so the test stays fast.
    CDataBaseRecordset unsynchronised(db);
    ASSERT_TRUE(unsynchronised.Execute(u"PRAGMA synchronous=OFF", true));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 60; ++i)
            {
                std::u16string name = u"t" + IntToString(t) + u"-" + IntToString(i);
                int64_t key = t * 1000 + i;
                CDataBaseRecordset rs(db);
                EXPECT_TRUE(rs.Execute(u"Insert Into T Values(?, ?)", {name, key}, true));
                EXPECT_EQ(One(db, u"Select A From T Where B=?", {key}), name);
                if (t == 0 && i % 20 == 10)
                {
                    std::lock_guard lock(db.Mutex());
                    db.Close();
                    EXPECT_TRUE(db.EnsureOpen());
                    CDataBaseRecordset again(db);
                    EXPECT_TRUE(again.Execute(u"PRAGMA synchronous=OFF", true));
                }
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(One(db, u"Select Count(*), Count(Distinct A) From T", {}), u"480|480");
}

TEST(DataBase, EmptyPathCannotConnect)
{
    CDataBaseConnection db;
    CDataBaseRecordset rs(db);
    EXPECT_FALSE(rs.Execute(u"Select 1", true));
    EXPECT_EQ(rs.GetLastError(), u"Error connecting to database!\r\nSelect 1");
}

TEST(DataBase, KeyWithoutCodecIsRefused)
{
    TempFolder folder;
    CDataBaseConnection db;
    EXPECT_FALSE(db.Open(folder.Path16() + u"/secret.sdf", u"key", false));
    EXPECT_FALSE(db.IsOpen());
    EXPECT_NE(db.GetLastOpenError().find(u"encryption"), std::u16string::npos);
    struct stat info{};
    EXPECT_NE(::stat((folder.Path() + "/secret.sdf").c_str(), &info), 0) << "no unencrypted file is written";
}

TEST(DataBase, ExclusiveOpenHoldsATransaction)
{
    TempFolder folder;
    std::u16string path = folder.Path16() + u"/x.sdf";
    {
        CDataBaseConnection db;
        ASSERT_TRUE(db.Open(path, u"", true));
        CDataBaseRecordset rs(db);
        ASSERT_TRUE(rs.Execute(u"Create Table T(A INT)", true));
        ASSERT_TRUE(rs.Execute(u"Insert Into T Values(1)", true));
        CDataBaseConnection other;
        ASSERT_TRUE(other.Open(path, u"", false));
        CDataBaseRecordset blocked(other);
        EXPECT_FALSE(blocked.Execute(u"Select * From T", true)) << "the exclusive transaction locks out others";
    }
    CDataBaseConnection db;
    ASSERT_TRUE(db.Open(path, u"", false));
    CDataBaseRecordset rs(db);
    ASSERT_TRUE(rs.Execute(u"Select A From T", true)) << "the close committed";
    EXPECT_TRUE(rs.MoveNext());
}

TEST(DataBase, NewFileIsGroupWritableNotWorld)
{
    TempFolder folder;
    mode_t old = ::umask(007);
    CDataBaseConnection db;
    bool opened = db.Open(folder.Path16() + u"/m.sdf", u"", false);
    ::umask(old);
    ASSERT_TRUE(opened);
    struct stat info{};
    ASSERT_EQ(::stat((folder.Path() + "/m.sdf").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0660u);
}

} // namespace
