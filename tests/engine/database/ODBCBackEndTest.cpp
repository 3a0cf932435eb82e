// The ODBC back end and the front against the real PostgreSQL and SQLite ODBC drivers.
#include "engine/database/DBInterface.h"
#include "engine/database/ODBCInterface.h"
#include "common/TextHelpers.h"
#include "tests/support/PostgresFixture.h"
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

using namespace tess;
using tess::test::OdbcTestEnvironment;

namespace
{
auto* const kEnv = OdbcTestEnvironment::Register();

std::u16string U(const std::string& s) { return FromUtf8(s); }
std::string N(const std::u16string& s) { return ToUtf8(s); }
struct Driver
{
    const char* name;
    bool postgres;
};

// Connects one back end to the driver's data source.
void ConnectTo(CODBC_Interface& db, const Driver& d)
{
    int32_t rc = d.postgres ? db.Connect(U(OdbcTestEnvironment::kPgDsn), u"", U(OdbcTestEnvironment::kPgUser),
                                         U(OdbcTestEnvironment::kPgPassword))
                            : db.Connect(U(OdbcTestEnvironment::kSqliteDsn), u"", u"", u"");
    ASSERT_EQ(rc, 0) << N(db.GetLastErrorText());
}

// All rows of a query as row lines (titles first).
std::vector<std::u16string> Rows(CODBC_Interface& db, const std::u16string& sql)
{
    std::vector<std::u16string> rows;
    int32_t rc = db.ExecuteSQL(sql, true);
    EXPECT_EQ(rc, 0) << N(sql) << "\n" << N(db.GetLastErrorText());
    if (rc != 0)
        return rows;
    std::u16string line;
    EXPECT_EQ(db.GetColumnTitles('\x05', line), 0);
    rows.push_back(line);
    if (db.IsRecordsetEmpty() == 1)
        return rows;
    while (db.IsEOF() == 0)
    {
        EXPECT_EQ(db.GetRecordValues('\x05', false, false, line), 0) << N(db.GetLastErrorText());
        rows.push_back(line);
        EXPECT_EQ(db.MoveNext(), 0) << N(db.GetLastErrorText());
    }
    return rows;
}

// Connects on many threads at once each read the ODBC ini files (the SQLite driver's busy bound
// looks up the data source's driver and time-out): odbcinst keeps static buffers, so reading
// them on two threads at once was a data race (found by ThreadSanitizer in the pool's runners).
TEST(OdbcConnects, ManyThreadsAtOnceAllConnect)
{
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<std::future<std::string>> connecting;
    for (int n = 0; n < kThreads; ++n)
        connecting.push_back(std::async(std::launch::async, [&] {
            ++ready;
            while (ready.load() < kThreads)
                std::this_thread::yield();
            std::string failures;
            for (int round = 0; round < 4; ++round)
            {
                CODBC_Interface db(false);
                if (db.Connect(U(OdbcTestEnvironment::kSqliteDsn), u"", u"", u"") != 0)
                    failures += N(db.GetLastErrorText()) + "\n";
            }
            return failures;
        }));
    for (auto& f : connecting)
        EXPECT_EQ(f.get(), "");
}

class BackEnd : public ::testing::TestWithParam<Driver>
{
};
} // namespace

INSTANTIATE_TEST_SUITE_P(Drivers, BackEnd,
                         ::testing::Values(Driver{"PostgreSQL", true}, Driver{"SQLite", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectString, BlankPartsAreLeftOutAndValuesWithSyntaxAreBraced)
{
    EXPECT_EQ(CODBC_Interface::BuildConnectString(u"X", u" ", u" ", u" "), u"DSN=X");
    EXPECT_EQ(CODBC_Interface::BuildConnectString(u"X", u"", u"", u"p"), u"DSN=X;PWD=p");
    EXPECT_EQ(CODBC_Interface::BuildConnectString(u"X", u"db", u"u", u"p"), u"DSN=X;UID=u;PWD=p;Database=db");
    EXPECT_EQ(CODBC_Interface::BuildConnectString(u"X", u"d;b", u"u=1", u"a}b"),
              u"DSN=X;UID={u=1};PWD={a}}b};Database={d;b}");
    EXPECT_EQ(CODBC_Interface::BuildConnectString(u"X;DRIVER=/tmp/e.so", u"", u"", u""), u"");
    EXPECT_EQ(CODBC_Interface::BuildConnectString(u"X", u"", u"", std::u16string(u"a\0b", 3)), u"");
}

TEST(ConnectString, HostileNamesAndPasswordsOpenNothingAndWriteNoFile)
{
    tess::test::TempFolder scratch;
    std::string saved = scratch / "saved.dsn";
    std::string fakeLib = scratch / "evil.so";
    tess::test::WriteFile(fakeLib, "not a library");
    struct Case
    {
        std::u16string dsn, user, password;
    } cases[] = {
        {U(OdbcTestEnvironment::kPgDsn) + u";SAVEFILE=" + U(saved), U(OdbcTestEnvironment::kPgUser),
         U(OdbcTestEnvironment::kPgPassword)},
        {U(OdbcTestEnvironment::kPgDsn) + u";DRIVER=" + U(fakeLib), u"", u""},
        {u"nosuch;DRIVER={SQLite3};Database=" + U(scratch / "x.db"), u"", u""},
        {U(OdbcTestEnvironment::kPgDsn), U(OdbcTestEnvironment::kPgUser), u"x;SAVEFILE=" + U(saved)},
        {U(OdbcTestEnvironment::kPgDsn), U(OdbcTestEnvironment::kPgUser) + u";SAVEFILE=" + U(saved), u"x"},
        {U(OdbcTestEnvironment::kPgDsn), u"x;DRIVER=" + U(fakeLib), u"y"},
    };
    for (const Case& c : cases)
    {
        CODBC_Interface db(false);
        EXPECT_EQ(db.Connect(c.dsn, u"", c.user, c.password), -101) << N(c.dsn) << " / " << N(c.password);
        EXPECT_EQ(db.GetLastErrorText().rfind(u"-1 - Error opening database connection!\r\n", 0), 0u);
        EXPECT_FALSE(db.IsConnected());
    }
    EXPECT_FALSE(std::filesystem::exists(saved));
    EXPECT_FALSE(std::filesystem::exists(scratch / "x.db"));
}

TEST_P(BackEnd, ConnectsAndRefusesWithItsCodes)
{
    CODBC_Interface db(false);
    ConnectTo(db, GetParam());
    EXPECT_TRUE(db.IsConnected());
    EXPECT_EQ(db.Close(), 0);
    EXPECT_FALSE(db.IsConnected());

    CODBC_Interface unknown(false);
    EXPECT_EQ(unknown.Connect(u"no_such_dsn", u"", u"u", u"p"), -101);
    EXPECT_EQ(unknown.GetLastErrorText().rfind(u"-1 - Error opening database connection!\r\n", 0), 0u);
    EXPECT_NE(unknown.GetLastErrorText().find(u"IM002"), std::u16string::npos) << N(unknown.GetLastErrorText());
    if (GetParam().postgres)
    {
        CODBC_Interface wrong(false);
        EXPECT_EQ(wrong.Connect(U(OdbcTestEnvironment::kPgDsn), u"", U(OdbcTestEnvironment::kPgUser), u"wrong"),
                  -101);
        EXPECT_NE(wrong.GetLastErrorText().find(u"password authentication failed"), std::u16string::npos)
            << N(wrong.GetLastErrorText());
    }
}

TEST_P(BackEnd, StatementsWithAndWithoutRows)
{
    CODBC_Interface db(false);
    ConnectTo(db, GetParam());
    std::u16string table = GetParam().postgres ? u"t_rows_pg" : u"t_rows_lite";
    ASSERT_EQ(db.ExecuteSQL(u"CREATE TABLE " + table + u" (a VARCHAR(20), b VARCHAR(20), c VARCHAR(20))", false), 0)
        << N(db.GetLastErrorText());
    // A statement that is not a query, sent as if it returned rows, runs nothing.
    EXPECT_EQ(db.ExecuteSQL(u"INSERT INTO " + table + u" VALUES ('a', '', 'c')", true), -11);
    EXPECT_EQ(db.GetLastErrorText().rfind(u"-6 - Error executing SQL query!\r\n", 0), 0u);
    EXPECT_EQ(Rows(db, u"SELECT COUNT(*) AS n FROM " + table), (std::vector<std::u16string>{u"n", u"0"}));
    EXPECT_EQ(db.ExecuteSQL(u"INSERT INTO " + table + u" VALUES ('a', '', 'c')", false), 0);
    EXPECT_EQ(db.ExecuteSQL(u"UPDATE " + table + u" SET a = 'z' WHERE a = 'none'", false), 0);
    EXPECT_EQ(db.ExecuteSQL(u"INSERT INTO " + table + u" VALUES ('  x  ', 'b', NULL)", false), 0);
    EXPECT_EQ(Rows(db, u"SELECT a, b, c FROM " + table + u" ORDER BY b"),
              (std::vector<std::u16string>{u"a\x05" u"b\x05" u"c", u"a\x05\x05" u"c", u"  x  \x05" u"b\x05"}));
    // Trim flags.
    ASSERT_EQ(db.ExecuteSQL(u"SELECT a FROM " + table + u" WHERE b = 'b'", true), 0);
    std::u16string line;
    ASSERT_EQ(db.GetRecordValues('\x05', true, true, line), 0);
    EXPECT_EQ(line, u"x");
    ASSERT_EQ(db.ExecuteSQL(u"SELECT a FROM " + table + u" WHERE b = 'b'", true), 0);
    ASSERT_EQ(db.GetRecordValues('\x05', true, false, line), 0);
    EXPECT_EQ(line, u"x  ");
    // No rows.
    ASSERT_EQ(db.ExecuteSQL(u"SELECT a FROM " + table + u" WHERE a = 'none'", true), 0);
    EXPECT_EQ(db.IsRecordsetEmpty(), 1);
    EXPECT_EQ(db.GetLastErrorText(), u"1 - No records!");
    // End of rows and closing twice.
    ASSERT_EQ(db.ExecuteSQL(u"SELECT a FROM " + table + u" WHERE b = 'b'", true), 0);
    EXPECT_EQ(db.IsEOF(), 0);
    EXPECT_EQ(db.MoveNext(), 0);
    EXPECT_EQ(db.IsEOF(), 1);
    EXPECT_EQ(db.MoveNext(), 1);
    EXPECT_EQ(db.GetLastErrorText(), u"1 - No records or End Of File!");
    EXPECT_EQ(db.CloseRecordset(), 0);
    EXPECT_EQ(db.CloseRecordset(), -101);
    EXPECT_EQ(db.GetLastErrorText(), u"-25 - There is no existing recordset!");
    EXPECT_EQ(db.GetColumnTitles('\x05', line), -101);
    EXPECT_EQ(db.GetLastErrorText(), u"-10 - There is no existing recordset!");
    EXPECT_EQ(db.GetRecordValues('\x05', false, false, line), -101);
    EXPECT_EQ(db.GetLastErrorText(), u"-12 - There is no existing recordset!");
    EXPECT_EQ(db.IsRecordsetEmpty(), -101);
    EXPECT_EQ(db.IsEOF(), -101);
    EXPECT_EQ(db.GetLastErrorText(), u"-23 - There is no existing recordset!");
    // A failing direct statement.
    EXPECT_EQ(db.ExecuteSQL(u"DROP TABLE no_such_table_here", false), -106);
    EXPECT_EQ(db.GetLastErrorText().rfind(u"-9 - Error executing SQL query!\r\nDROP TABLE no_such_table_here\r\n", 0),
              0u);
}

TEST_P(BackEnd, QueryFormsWithClausesBlanksAndBrackets)
{
    CODBC_Interface db(false);
    ConnectTo(db, GetParam());
    struct Case
    {
        std::u16string sql;
        std::vector<std::u16string> rows;
    } cases[] = {
        {u"with t as (select 1 as a) select a from t", {u"a", u"1"}},
        {u"  \r\n\tSELECT 2 AS b", {u"b", u"2"}},
        {u" WITH t AS (SELECT 3 AS c) SELECT c FROM t", {u"c", u"3"}},
        {u"SELECT 4 AS [Order Id]", {u"Order Id", u"4"}},
        {u"SELECT 'a[b]' AS x", {u"x", u"a[b]"}},
        {u"SELECT 'it''s [x]' AS [y]", {u"y", u"it's [x]"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Rows(db, c.sql), c.rows) << N(c.sql);
    // The bracket form of the two quote characters.
    EXPECT_EQ(CMyRecordset::ReplaceBrackets(u"[[x]] [a b] '[c]' ''[d]''", u'"'), u"[x] \"a b\" '[c]' ''\"d\"''");
    // Texts that are no queries are table names and run nothing.
    for (const char16_t* text : {u"EXEC MyProc", u"UPDATE t SET a = 1", u"SELECTION", u"WITHDRAWAL"})
    {
        bool statement = CMyRecordset::IsStatementText(text);
        // SELECTION and WITHDRAWAL pass: the word after the keyword is not looked at.
        EXPECT_EQ(statement, text[0] == u'S' || text[0] == u'W') << N(text);
    }
    EXPECT_TRUE(CMyRecordset::IsStatementText(u"{call MyProc(1)}"));
    EXPECT_TRUE(CMyRecordset::IsStatementText(u"{?=call MyProc}"));
    EXPECT_TRUE(CMyRecordset::IsStatementText(u"  select 1"));
}

TEST_P(BackEnd, UnnamedColumnsGetNumberedTitles)
{
    CODBC_Interface db(false);
    ConnectTo(db, GetParam());
    // PostgreSQL names every column; an empty alias is possible only where the driver allows it.
    std::u16string sql = GetParam().postgres ? u"SELECT 1 AS \"x\", 2" : u"SELECT 1 AS \"\", 2 AS \"\"";
    std::vector<std::u16string> rows = Rows(db, sql);
    ASSERT_EQ(rows.size(), 2u);
    if (GetParam().postgres)
        EXPECT_EQ(rows[0], u"x\x05?column?");
    else
        EXPECT_EQ(rows[0], u"Col1\x05" u"Col2");
}

TEST_P(BackEnd, FetchFailuresAreErrorsNeverEmptyResults)
{
    CODBC_Interface db(false);
    ConnectTo(db, GetParam());
    std::u16string failFirst = GetParam().postgres ? u"SELECT CAST(x AS int) FROM (VALUES ('x')) v(x)"
                                                   : u"SELECT abs(-9223372036854775807 - 1)";
    EXPECT_EQ(db.ExecuteSQL(failFirst, true), -107);
    EXPECT_EQ(db.GetLastErrorText().rfind(u"-6 - Error executing SQL query!\r\n", 0), 0u);
    EXPECT_EQ(db.IsRecordsetEmpty(), -101);
    // A later row that fails fails the statement too (both drivers read ahead), never an empty result.
    std::u16string failLater = GetParam().postgres
                                   ? u"SELECT CAST(x AS int) FROM (VALUES ('1'), ('x')) v(x)"
                                   : u"SELECT abs(v) FROM (SELECT 1 AS v UNION ALL SELECT -9223372036854775807 - 1)";
    EXPECT_EQ(db.ExecuteSQL(failLater, true), -107);
    // A query form without a result set (what the empty open is for) is an empty result.
    std::u16string noResultSet = GetParam().postgres
                                     ? u"SELECT 1 AS a INTO TEMP tmp_into"
                                     : u"WITH x AS (SELECT 1 AS a) INSERT INTO no_rs SELECT a FROM x";
    if (!GetParam().postgres)
    {
        ASSERT_EQ(db.ExecuteSQL(u"CREATE TABLE no_rs (a INTEGER)", false), 0);
    }
    ASSERT_EQ(db.ExecuteSQL(noResultSet, true), 0) << N(db.GetLastErrorText());
    EXPECT_EQ(db.IsRecordsetEmpty(), 1);
    EXPECT_EQ(Rows(db, GetParam().postgres ? u"SELECT COUNT(*) AS n FROM tmp_into" : u"SELECT COUNT(*) AS n FROM no_rs"),
              (std::vector<std::u16string>{u"n", u"1"}));
    // A query that is fine afterwards still runs on the same connection.
    EXPECT_EQ(Rows(db, u"SELECT 5 AS n"), (std::vector<std::u16string>{u"n", u"5"}));
}

TEST_P(BackEnd, LongTextsArriveWholeWithAndWithoutRefresh)
{
    for (bool refresh : {false, true})
    {
        CODBC_Interface db(refresh);
        ConnectTo(db, GetParam());
        std::u16string sql = GetParam().postgres
                                 ? u"SELECT repeat('x\u00e9y', 100000) AS big, 'after' AS tail"
                                 : u"SELECT replace(hex(zeroblob(150000)), '0', 'z') AS big, 'after' AS tail";
        ASSERT_EQ(db.ExecuteSQL(sql, true), 0) << N(db.GetLastErrorText());
        std::u16string line;
        ASSERT_EQ(db.GetRecordValues('\x05', false, false, line), 0) << refresh << N(db.GetLastErrorText());
        EXPECT_EQ(line.size(), 300000u + 6u) << refresh;
        EXPECT_EQ(line.substr(line.size() - 6), u"\x05" u"after");
    }
}

TEST_P(BackEnd, EveryValueTypeAsItsText)
{
    CODBC_Interface db(false);
    ConnectTo(db, GetParam());
    struct Case
    {
        const char16_t* expr;
        const char16_t* text;
    };
    std::vector<Case> cases;
    if (GetParam().postgres)
        cases = {
            {u"CAST(-32768 AS smallint)", u"-32768"},
            {u"CAST(-2147483648 AS integer)", u"-2147483648"},
            {u"CAST(-9223372036854775808 AS bigint)", u"-9223372036854775808"},
            {u"CAST(12345678901234567.125 AS numeric(30,3))", u"12345678901234567.125"},
            {u"CAST(-0.1234567895 AS numeric(20,10))", u"-0.12345679"},
            {u"CAST(0.1 AS real)", u"0.100000001"},
            {u"CAST(-1.5 AS double precision)", u"-1.5"},
            {u"CAST(1e20 AS double precision)", u"100000000000000E+6"},
            {u"true", u"1"},
            {u"false", u"0"},
            {u"DATE '1850-01-02'", u"18500102"},
            {u"TIME '09:05:03'", u"090503000"},
            {u"TIMESTAMP '1899-12-31 23:59:58.25'", u"18991231235958250"},
            {u"CAST('\\x0102' AS bytea)", u""},
            {u"CAST(NULL AS integer)", u""},
            {u"CAST(NULL AS timestamp)", u""},
            {u"CAST(NULL AS text)", u""},
            {u"'na\u00efve \u20ac'", u"na\u00efve \u20ac"},
            {u"CAST('abc' AS char(5))", u"abc  "},
        };
    else
        cases = {
            {u"-42", u"-42"},
            {u"-9223372036854775807", u"-9223372036854775807"},
            {u"CAST(-1.5 AS REAL)", u"-1.5"},
            {u"'na\u00efve \u20ac'", u"na\u00efve \u20ac"},
            {u"NULL", u""},
            {u"x'0102'", u""},
        };
    for (const Case& c : cases)
    {
        std::vector<std::u16string> rows = Rows(db, std::u16string(u"SELECT ") + c.expr + u" AS v");
        ASSERT_EQ(rows.size(), 2u) << N(c.expr);
        EXPECT_EQ(rows[1], c.text) << N(c.expr);
    }
    if (!GetParam().postgres)
    {
        // Typed columns of a table: the driver reports their declared types (REAL is a double in
        // SQLite and reported as one).
        ASSERT_EQ(db.ExecuteSQL(u"CREATE TABLE typed (s SMALLINT, i INTEGER, d DECIMAL(20,4), r REAL, f DOUBLE, "
                                u"b BIT, dt DATE, tm TIME, ts TIMESTAMP, bin BLOB, t TEXT)",
                                false),
                  0)
            << N(db.GetLastErrorText());
        ASSERT_EQ(db.ExecuteSQL(u"INSERT INTO typed VALUES (-7, -2147483648, '-123.4567', 0.1, -2.25, 1, "
                                u"'1850-01-02', '09:05:03', '1899-12-31 23:59:58.250', x'00ff', 'text')",
                                false),
                  0)
            << N(db.GetLastErrorText());
        ASSERT_EQ(db.ExecuteSQL(u"INSERT INTO typed VALUES (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
                                u"NULL, NULL)",
                                false),
                  0);
        std::vector<std::u16string> rows = Rows(db, u"SELECT * FROM typed ORDER BY s DESC");
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[1], u"-7\x05-2147483648\x05-123.4567\x05" u"0.1\x05-2.25\x05" u"1\x05" u"18500102\x05"
                           u"090503000\x05" u"18991231235958250\x05\x05text");
        EXPECT_EQ(rows[2], std::u16string(10, u'\x05'));
    }
}

TEST(Front, ForwardsToTheOdbcBackEndAndReportsItsOwnState)
{
    CDB_Interface fresh;
    EXPECT_EQ(fresh.ExecuteSQL(u"SELECT 1", true), -1);
    EXPECT_EQ(fresh.GetLastErrorText(), u"Not connected to ODBC or OLEDB!");
    EXPECT_FALSE(fresh.IsConnected());
    EXPECT_EQ(fresh.MoveNext(), -1);
    EXPECT_EQ(fresh.IsEOF(), -1);
    EXPECT_FALSE(fresh.IsSameODBC(u"", u"", u"", u""));

    CDB_Interface db;
    // A failed connect keeps the type: the next statement fails in the back end, not with -1.
    EXPECT_EQ(db.ConnectODBC(u"no_such_dsn", u"", u"", u""), -101);
    EXPECT_EQ(db.m_ConnectionType, 1);
    EXPECT_FALSE(db.IsConnected());
    EXPECT_EQ(db.ExecuteSQL(u"SELECT 1", true), -106);

    ASSERT_EQ(db.ConnectODBC(U(OdbcTestEnvironment::kPgDsn), u"", U(OdbcTestEnvironment::kPgUser),
                             U(OdbcTestEnvironment::kPgPassword)),
              0);
    EXPECT_TRUE(db.IsSameODBC(U(OdbcTestEnvironment::kPgDsn), u"", U(OdbcTestEnvironment::kPgUser),
                              U(OdbcTestEnvironment::kPgPassword)));
    EXPECT_FALSE(db.IsSameODBC(u"TESS_PG", u"", U(OdbcTestEnvironment::kPgUser), U(OdbcTestEnvironment::kPgPassword)));
    EXPECT_FALSE(db.IsSameOLEDB(0, u"", 0, u"", U(OdbcTestEnvironment::kPgUser), U(OdbcTestEnvironment::kPgPassword),
                                u""));
    ASSERT_EQ(db.ExecuteSQL(u"SELECT 'a' AS x, 'b' AS y", true), 0);
    std::u16string line;
    ASSERT_EQ(db.GetColumnTitles('|', line), 0);
    EXPECT_EQ(line, u"x\x05y");
    ASSERT_EQ(db.GetRecordValues('|', false, false, line), 0);
    EXPECT_EQ(line, u"a\x05" u"b");
    db.Disconnect();
    EXPECT_FALSE(db.IsConnected());
    EXPECT_EQ(db.m_ConnectionType, 1);
}

TEST(TimeOuts, StatementsAndLoginsEndAtTheirBound)
{
    CODBC_Interface db(false);
    // The statements' bound is the one tested; the login's is not.
    db.SetTimeouts(tess::test::kUntestedTimeOutSeconds, 1);
    ConnectTo(db, Driver{"PostgreSQL", true});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(db.ExecuteSQL(u"SELECT pg_sleep(20)", true), -107);
    EXPECT_EQ(db.ExecuteSQL(u"SELECT pg_sleep(20)", false), -106);
    EXPECT_LT(std::chrono::steady_clock::now() - start, tess::test::kHangCeiling);
    db.SetTimeouts(tess::test::kUntestedTimeOutSeconds, tess::test::kUntestedTimeOutSeconds);
    EXPECT_EQ(Rows(db, u"SELECT 1 AS one"), (std::vector<std::u16string>{u"one", u"1"}));

    // A server that accepts and never answers: the login ends at its bound, not never.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::string ini = kEnv->Folder() + "/odbc.ini";
    std::string text = tess::test::ReadFile(ini);
    if (text.find("[silent]") == std::string::npos)
        tess::test::WriteFile(ini, text + "\n[silent]\nDriver=PostgreSQL\nServername=127.0.0.1\nPort=" +
                                       std::to_string(ntohs(addr.sin_port)) + "\nDatabase=tess\n");
    CODBC_Interface silent(false);
    silent.SetTimeouts(2, 600);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(silent.Connect(u"silent", u"", u"tess", u"x"), -101);
    EXPECT_LT(std::chrono::steady_clock::now() - start, tess::test::kHangCeiling);
    ::close(listener);
}

// The engine ends a statement at its bound whatever the statement sets for itself: PostgreSQL's
// statement_timeout set to 0 in the same text (the driver's own time-out lives in that setting),
// or a SQLite query that never ends. It fails naming the bound, and the connection serves on.
TEST(TimeOuts, AStatementEndsAtTheEnginesBoundWhateverItSets)
{
    struct Case
    {
        Driver driver;
        const char16_t* sql;
    };
    const Case cases[] = {
        {{"PostgreSQL", true}, u"SELECT 1 AS one; SET statement_timeout = 0; SELECT pg_sleep(30) AS s"},
        {{"SQLite", false},
         u"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) AS n FROM c"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.driver.name);
        CODBC_Interface db(false);
        db.SetTimeouts(tess::test::kUntestedTimeOutSeconds, 1);
        ConnectTo(db, c.driver);
        for (bool returnsRows : {true, false})
        {
            EXPECT_EQ(db.ExecuteSQL(c.sql, returnsRows), returnsRows ? -107 : -106)
                << N(db.GetLastErrorText());
            EXPECT_NE(db.GetLastErrorText().find(u"The statement ran past the engine's bound of 1 s"),
                      std::u16string::npos)
                << N(db.GetLastErrorText());
        }
        EXPECT_EQ(Rows(db, u"SELECT 1 AS one"), (std::vector<std::u16string>{u"one", u"1"}));
    }
}

TEST(FetchErrors, ARowThatFailsWhileFetchedIsAnErrorNeverTheEnd)
{
    CODBC_Interface db(false);
    ASSERT_EQ(db.Connect(U(OdbcTestEnvironment::kPgCursorDsn), u"", U(OdbcTestEnvironment::kPgUser),
                         U(OdbcTestEnvironment::kPgPassword)),
              0)
        << N(db.GetLastErrorText());
    // The first row fails in the open's fetch: an error, not an empty result.
    EXPECT_EQ(db.ExecuteSQL(u"SELECT CAST(x AS int) AS n FROM (VALUES ('x')) v(x)", true), -107)
        << N(db.GetLastErrorText());
    EXPECT_EQ(db.GetLastErrorText().rfind(u"-6 - Error executing SQL query!\r\n", 0), 0u);
    // A later row fails in MoveNext.
    ASSERT_EQ(db.ExecuteSQL(u"SELECT CAST(x AS int) AS n FROM (VALUES ('1'), ('2'), ('x'), ('4')) v(x)", true), 0)
        << N(db.GetLastErrorText());
    std::u16string line;
    int32_t rc = 0;
    int rows = 0;
    while ((rc = db.MoveNext()) == 0 && db.IsEOF() == 0)
        ++rows;
    EXPECT_EQ(rc, -104) << N(db.GetLastErrorText());
    EXPECT_EQ(db.GetLastErrorText().rfind(u"-22 - Error retrieving next record!\r\n", 0), 0u);
}
