// The ODBC back end and the database front against real PostgreSQL and SQLite drivers.
#include "driver/OdbcInterface.h"

#include "common/TextHelpers.h"
#include "tests/support/PostgresFixture.h"

#include <gtest/gtest.h>

using namespace tess::driver;
using tess::test::OdbcTestEnvironment;

static auto* const kOdbc = OdbcTestEnvironment::Register();

namespace
{

const std::u16string kPg = u"tess_pg";
const std::u16string kSqlite = u"tess_sqlite";
const std::u16string kUser = u"tess";
const std::u16string kPassword = u"s3cret;pw";

std::vector<std::u16string> Split(const std::u16string& row, char16_t sep)
{
    std::vector<std::u16string> out(1);
    for (char16_t c : row)
    {
        if (c == sep)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

std::string U8(const std::u16string& s)
{
    return tess::StringToUtf8(s);
}

// One row's column texts and SQL types of a query.
struct Row
{
    std::vector<std::u16string> values;
    std::vector<int16_t> types;
};

Row QueryRow(CODBC_Interface& db, const std::u16string& sql)
{
    Row r;
    EXPECT_EQ(0, db.ExecuteSQL(sql, true)) << U8(db.LastErrorText());
    EXPECT_EQ(0, db.IsRecordsetEmpty()) << U8(db.LastErrorText());
    std::u16string text;
    EXPECT_EQ(0, db.GetRecordValues('\x08', false, false, text)) << U8(db.LastErrorText());
    r.values = Split(text, u'\x08');
    for (const auto& c : db.Columns())
        r.types.push_back(c.SqlType);
    return r;
}

} // namespace

TEST(DriverOdbc, ValueTextsFromRealColumns)
{
    struct Column
    {
        std::u16string expression;
        std::u16string text;
        int16_t sqlType; // as reported, ODBC 2 codes for date and time
    };
    // PostgreSQL through psqlODBC.
    const Column pg[] = {
        {u"CAST(-5 AS smallint)", u"-5", 5},
        {u"CAST(42 AS integer)", u"42", 4},
        {u"CAST(9000000000 AS bigint)", u"9000000000", -5},
        {u"CAST(12.50 AS numeric(10,2))", u"12.5", 2},
        {u"CAST(3.0 AS double precision)", u"3", 6},
        {u"CAST(0.1 AS double precision)", u"0.1", 6},
        {u"CAST(0.5 AS real)", u"0.5", 7},
        {u"CAST('ab' AS varchar(10))", u"ab", -9},
        {u"CAST(NULL AS integer)", u"", 4},
        {u"CAST('2017-04-03' AS date)", u"20170403", 9},
        {u"CAST('16:17:47.123' AS time(3))", u"161747123", 10},
        {u"CAST('2017-04-03 16:17:47.123' AS timestamp(3))", u"20170403161747123", 11},
        {u"CAST('\u00e9t\u00e9' AS text)", u"\u00e9t\u00e9", -10},
    };
    CODBC_Interface db;
    ASSERT_EQ(0, db.Connect(kPg, u" ", kUser, kPassword)) << U8(db.LastErrorText());
    std::u16string sql = u"SELECT ";
    for (size_t i = 0; i < std::size(pg); ++i)
        sql += (i ? u", " : u"") + pg[i].expression;
    Row r = QueryRow(db, sql);
    ASSERT_EQ(std::size(pg), r.values.size());
    for (size_t i = 0; i < std::size(pg); ++i)
    {
        EXPECT_EQ(pg[i].text, r.values[i]) << U8(pg[i].expression);
        EXPECT_EQ(pg[i].sqlType, r.types[i]) << U8(pg[i].expression);
    }

    // SQLite through its ODBC driver: declared types decide.
    kOdbc->Sqlite("CREATE TABLE v(b BIT, s SMALLINT, i INTEGER, f FLOAT, d DOUBLE, vb VARBINARY(4), "
                  "c VARCHAR(20), dt DATE, ts TIMESTAMP, n INTEGER); "
                  "INSERT INTO v VALUES(1, -5, 7, 3.0, 0.25, X'0102', ' x ', '2017-04-03', "
                  "'2017-04-03 16:17:47.123', NULL);");
    const Column lite[] = {
        {u"b", u"1", -7},   {u"s", u"-5", 5},        {u"i", u"7", 4},
        {u"f", u"3", 8},    {u"d", u"0.25", 8},      {u"vb", u"", -3},
        {u"c", u" x ", 12}, {u"dt", u"20170403", 9}, {u"ts", u"20170403161747123", 11},
        {u"n", u"", 4},
    };
    CODBC_Interface lt;
    ASSERT_EQ(0, lt.Connect(kSqlite, u"", u"", u"")) << U8(lt.LastErrorText());
    Row s = QueryRow(lt, u"SELECT b, s, i, f, d, vb, c, dt, ts, n FROM v");
    ASSERT_EQ(std::size(lite), s.values.size());
    for (size_t i = 0; i < std::size(lite); ++i)
    {
        EXPECT_EQ(lite[i].text, s.values[i]) << U8(lite[i].expression);
        EXPECT_EQ(lite[i].sqlType, s.types[i]) << U8(lite[i].expression);
    }
}

TEST(DriverOdbc, WalkEmptyResultAndTrims)
{
    CODBC_Interface db;
    // No connect yet: no result to read.
    std::u16string text;
    EXPECT_EQ(-101, db.GetRecordValues('\x08', false, false, text));
    EXPECT_EQ(u"-12 - There is no existing recordset!", db.LastErrorText());
    EXPECT_EQ(-101, db.IsEOF());
    EXPECT_EQ(u"-23 - There is no existing recordset!", db.LastErrorText());
    EXPECT_EQ(-101, db.MoveNext());
    EXPECT_EQ(u"-19 - There is no existing recordset!", db.LastErrorText());
    EXPECT_EQ(-101, db.IsRecordsetEmpty());
    EXPECT_EQ(u"-16 - There is no existing recordset!", db.LastErrorText());

    ASSERT_EQ(0, db.Connect(kPg, u"", kUser, kPassword)) << U8(db.LastErrorText());
    ASSERT_EQ(0, db.ExecuteSQL(u"SELECT 1 WHERE false", true));
    EXPECT_EQ(1, db.IsRecordsetEmpty());
    EXPECT_EQ(u"1 - No records!", db.LastErrorText());
    EXPECT_EQ(1, db.IsEOF());
    EXPECT_EQ(1, db.MoveNext());
    EXPECT_EQ(u"1 - No records or End Of File!", db.LastErrorText());

    ASSERT_EQ(0, db.ExecuteSQL(u"SELECT x, 'r' || x FROM generate_series(1,3) x ORDER BY x", true));
    std::vector<std::u16string> rows;
    while (db.IsEOF() == 0)
    {
        ASSERT_EQ(0, db.GetRecordValues(';', false, false, text));
        rows.push_back(text);
        ASSERT_EQ(0, db.MoveNext());
    }
    EXPECT_EQ((std::vector<std::u16string>{u"1;r1", u"2;r2", u"3;r3"}), rows);

    // Separator bytes widen as signed values; trims; a NUL cuts the value.
    ASSERT_EQ(0, db.ExecuteSQL(u"SELECT 'A', NULL::text, 'B'", true));
    ASSERT_EQ(0, db.GetRecordValues('\x08', false, false, text));
    EXPECT_EQ(u"A\x08\x08" u"B", text);
    ASSERT_EQ(0, db.GetRecordValues('\xE9', false, false, text));
    EXPECT_EQ(u"A\xFFE9\xFFE9" u"B", text);
    ASSERT_EQ(0, db.ExecuteSQL(u"SELECT ' x ', ' y '", true));
    ASSERT_EQ(0, db.GetRecordValues(',', true, true, text));
    EXPECT_EQ(u"x,y", text);
    ASSERT_EQ(0, db.GetRecordValues(',', true, false, text));
    EXPECT_EQ(u"x ,y ", text);

    // A table name alone is read as the whole table.
    kOdbc->Psql("CREATE TABLE IF NOT EXISTS walk_names(n integer); INSERT INTO walk_names VALUES (4)");
    ASSERT_EQ(0, db.ExecuteSQL(u"walk_names", true)) << U8(db.LastErrorText());
    ASSERT_EQ(0, db.GetRecordValues(',', false, false, text));
    EXPECT_EQ(u"4", text);

    // Statements without rows; a failing one.
    EXPECT_EQ(0, db.ExecuteSQL(u"UPDATE walk_names SET n = 5", false));
    EXPECT_EQ(-106, db.ExecuteSQL(u"UPDATE no_such_table SET n = 5", false));
    EXPECT_EQ(0u, db.LastErrorText().find(u"-9 - Error executing SQL query!\r\nUPDATE no_such_table SET n = 5\r\n"));
    EXPECT_EQ(-103, db.ExecuteSQL(u"SELECT * FROM no_such_table", true));
    EXPECT_EQ(0u, db.LastErrorText().find(u"-6 - Error executing SQL query!\r\n"));
    EXPECT_EQ(-101, db.IsEOF()) << "a failed statement leaves no result";
    EXPECT_EQ(0, db.Close());
}

TEST(DriverOdbc, LongTextArrivesWhole)
{
    CODBC_Interface db;
    ASSERT_EQ(0, db.Connect(kPg, u"", kUser, kPassword)) << U8(db.LastErrorText());
    ASSERT_EQ(0, db.ExecuteSQL(u"SELECT repeat('ab\u00e9', 100000)::text, 'end'", true));
    std::u16string text;
    ASSERT_EQ(0, db.GetRecordValues('|', false, false, text)) << U8(db.LastErrorText());
    std::u16string expected;
    for (int i = 0; i < 100000; ++i)
        expected += u"ab\u00e9";
    EXPECT_EQ(expected + u"|end", text);
}

// A data source whose rows come from a server-side cursor one at a time, so that a failing row
// fails at its fetch.
static std::u16string CursorDsn()
{
    static bool added = false;
    if (!added)
    {
        std::string ini = tess::test::ReadFile(kOdbc->Folder() + "/odbc.ini");
        ini += "\n[tess_pg_cursor]\nDriver=PostgreSQL\nServername=" + kOdbc->SocketFolder() +
               "\nPort=5432\nDatabase=tess\nUseDeclareFetch=1\nFetch=1\n";
        tess::test::WriteFile(kOdbc->Folder() + "/odbc.ini", ini);
        added = true;
    }
    return u"tess_pg_cursor";
}

TEST(DriverOdbc, FetchFailuresAreErrors)
{
    CODBC_Interface db;
    ASSERT_EQ(0, db.Connect(CursorDsn(), u"", kUser, kPassword)) << U8(db.LastErrorText());
    // The first row fails: an error, never an empty result.
    EXPECT_EQ(-103, db.ExecuteSQL(u"SELECT 1 / (x - 1) FROM generate_series(1, 3) x", true));
    EXPECT_EQ(0u, db.LastErrorText().find(u"-6 - Error executing SQL query!\r\n")) << U8(db.LastErrorText());
    EXPECT_EQ(-101, db.IsRecordsetEmpty());

    // A later row fails: the walk ends with an error instead of staying on that row.
    ASSERT_EQ(0, db.ExecuteSQL(u"SELECT 10 / (3 - x) FROM generate_series(1, 5) x", true)) << U8(db.LastErrorText());
    int rows = 0;
    int32_t rc = 0;
    std::u16string text;
    for (int guard = 0; guard < 10 && db.IsEOF() == 0; ++guard)
    {
        ASSERT_EQ(0, db.GetRecordValues(',', false, false, text));
        ++rows;
        rc = db.MoveNext();
        if (rc != 0)
            break;
    }
    EXPECT_EQ(2, rows);
    EXPECT_EQ(-104, rc);
    EXPECT_EQ(0u, db.LastErrorText().find(u"-22 - Error retrieving next record!\r\n")) << U8(db.LastErrorText());
    EXPECT_EQ(1, db.IsEOF());
}

TEST(DriverOdbc, ConnectFailuresAndHostileNames)
{
    CODBC_Interface db;
    EXPECT_EQ(-102, db.Connect(kPg, u"", kUser, u"wrong"));
    EXPECT_EQ(0u, db.LastErrorText().find(u"-2 - Error opening database connection!\r\n")) << U8(db.LastErrorText());
    EXPECT_EQ(0, db.Close());
    EXPECT_EQ(0u, db.LastErrorText().find(u"-2 - Error opening database connection!\r\n"))
        << "the connect's reason survives Close";
    EXPECT_EQ(-102, db.Connect(u"no_such_dsn", u"", u"", u""));

    // A data source name that smuggles keywords never reaches the driver manager.
    const std::string saved = kOdbc->Folder() + "/saved.dsn";
    const std::u16string hostile[] = {
        u"tess_pg;DRIVER=/tmp/evil.so",
        u"tess_sqlite;SAVEFILE=" + tess::FromUtf8(saved),
        u"{tess_pg}",
        u"",
    };
    for (const auto& name : hostile)
    {
        EXPECT_EQ(-101, db.Connect(name, u"", kUser, kPassword)) << U8(name);
        EXPECT_EQ(u"-1 - Error opening database connection!\r\nInvalid data source name!", db.LastErrorText());
    }
    // Values are braced, so a password or database cannot add a keyword either.
    EXPECT_EQ(-102, db.Connect(kPg, u"x;SAVEFILE=" + tess::FromUtf8(saved), kUser, kPassword));
    EXPECT_EQ(0, db.Connect(kPg, u"", kUser, kPassword)) << "a password with ';' still logs in";
    EXPECT_FALSE(std::filesystem::exists(saved));

    std::u16string reason;
    EXPECT_EQ(u"DSN=d", CODBC_Interface::BuildConnectString(u"d", u" ", u"", u" ", reason));
    EXPECT_EQ(u"DSN=d;PWD=p", CODBC_Interface::BuildConnectString(u"d", u"", u" ", u"p", reason));
    EXPECT_EQ(u"DSN=d;UID=u;Database=db", CODBC_Interface::BuildConnectString(u"d", u"db", u"u", u"", reason));
    EXPECT_EQ(u"DSN=d;UID=u;PWD={a;b};Database={x=y}",
              CODBC_Interface::BuildConnectString(u"d", u"x=y", u"u", u"a;b", reason));
}

// Ferrowell's statements on a SQLite source reach that source's database only: the driver's
// blob_import and blob_export, ATTACH and VACUUM INTO are refused, from a view too, and nothing
// is read or made; a literal naming them is served.
TEST(DriverOdbc, SqliteStatementsReachTheSourcesDatabaseOnly)
{
    const std::string secret = kOdbc->Folder() + "/ferrowell-outside.txt";
    const std::string made = kOdbc->Folder() + "/ferrowell-made";
    tess::test::WriteFile(secret, "outside-secret");
    auto q = [](const std::string& p) { return tess::FromUtf8("'" + p + "'"); };
    const std::u16string refused[] = {
        u"SELECT hex(blob_import(" + q(secret) + u")) AS x",
        u"SELECT blob_export(x'41', " + q(made) + u") AS x",
        u"ATTACH " + q(made) + u" AS m",
        u"VACUUM INTO " + q(made),
        u"SELECT x FROM ferrowell_view",
    };
    CODBC_Interface db;
    ASSERT_EQ(0, db.Connect(kSqlite, u"", u"", u"")) << U8(db.LastErrorText());
    db.ExecuteSQL(u"CREATE VIEW IF NOT EXISTS ferrowell_view AS SELECT blob_export(x'41', " + q(made) +
                      u") AS x",
                  false);
    for (const std::u16string& sql : refused)
    {
        EXPECT_NE(0, db.ExecuteSQL(sql, sql.rfind(u"SELECT", 0) == 0)) << U8(sql);
        EXPECT_FALSE(std::filesystem::exists(made)) << U8(sql);
    }
    db.ExecuteSQL(u"DROP VIEW IF EXISTS ferrowell_view", false);
    EXPECT_EQ((std::vector<std::u16string>{u"load_extension", u"blob_import"}),
              QueryRow(db, u"SELECT 'load_extension', 'blob_import'").values);
}

// Ferrowell's SQLite connections hold at most kSqliteMemory together: a result whose driver copy
// goes beyond it fails with an error that says so (the driver's own text is lost with the memory
// it could not get), nothing of it stays held, and the connection serves on.
TEST(DriverOdbc, AResultBeyondTheSqliteMemoryCapFailsSayingSo)
{
    // 20 values of 60 MB: the driver's copy goes past 1 GiB at the 18th.
    kOdbc->Sqlite("DROP TABLE IF EXISTS capped; CREATE TABLE capped (x); INSERT INTO capped WITH RECURSIVE "
                  "c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 20) SELECT x FROM c");
    static_assert(CODBC_Interface::kSqliteMemory < int64_t{20} * 60000000);
    const int64_t refusals = CODBC_Interface::SqliteRefusals();
    auto* cap = static_cast<const tess::odbc::CappedSqliteCharge*>(CODBC_Interface::SqliteMemory().get());
    CODBC_Interface db;
    ASSERT_EQ(0, db.Connect(kSqlite, u"", u"", u"")) << U8(db.LastErrorText());
    const int64_t connected = cap->Held();
    EXPECT_EQ(-103, db.ExecuteSQL(u"SELECT x, zeroblob(60000000) AS v FROM capped", true));
    EXPECT_NE(db.LastErrorText().find(u"The SQLite driver's memory for results (1024 MiB for all of this "
                                      u"program's connections) ran out."),
              std::u16string::npos)
        << U8(db.LastErrorText());
    EXPECT_GT(CODBC_Interface::SqliteRefusals(), refusals);
    EXPECT_LT(cap->Held(), connected + (int64_t{1} << 20));
    std::u16string out;
    ASSERT_EQ(0, db.ExecuteSQL(u"SELECT 5 AS five", true)) << U8(db.LastErrorText());
    ASSERT_EQ(0, db.GetRecordValues('|', false, false, out));
    EXPECT_EQ(out, u"5");
    // Another failure says nothing of memory.
    EXPECT_NE(0, db.ExecuteSQL(u"SELECT * FROM no_such_table", true));
    EXPECT_EQ(db.LastErrorText().find(u"ran out"), std::u16string::npos) << U8(db.LastErrorText());
    db.Close();
    kOdbc->Sqlite("DROP TABLE capped");
}
