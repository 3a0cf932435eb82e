#include "engine/host/DataBase.h"

#include "HostTestSupport.h"
#include "common/TextHelpers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace tess;
using tess::testing::TempFolder;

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
