// The OLE DB back end over the provider layer, against the real PostgreSQL and SQLite drivers,
// and its value texts by DBTYPE.
#include "common/TextHelpers.h"
#include "common/oledb/DbTypes.h"
#include "engine/database/DBInterface.h"
#include "engine/database/OLEDBInterface.h"
#include "engine/database/OLEDBValueText.h"
#include "tests/support/PostgresFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

using namespace tess;
using namespace tess::oledb;
using tess::test::OdbcTestEnvironment;

namespace
{
std::u16string U(const std::string& s) { return FromUtf8(s); }
std::string N(const std::u16string& s) { return ToUtf8(s); }

std::u16string WriteConfigurations(const std::string& oledbSection)
{
    std::string path = OdbcTestEnvironment::Get().Folder() + "/Configurations.ini";
    tess::test::WriteFile(path, "[OLEDB]\r\n" + oledbSection);
    return U(path);
}

std::u16string PgString(const std::string& extra = "")
{
    return u"Provider=PGPROV;Data Source=" + U(OdbcTestEnvironment::Get().SocketFolder()) +
           u",5432;Initial Catalog=tess;User ID=tess;Password=\"" + U(OdbcTestEnvironment::kPgPassword) + u"\"" +
           U(extra);
}

std::vector<std::u16string> Rows(CDB_Interface& db, const std::u16string& sql)
{
    std::vector<std::u16string> rows;
    EXPECT_EQ(db.ExecuteSQL(sql, true), 0) << N(db.GetLastErrorText());
    std::u16string line;
    EXPECT_EQ(db.GetColumnTitles('|', line), 0);
    rows.push_back(line);
    int32_t rc = db.IsRecordsetEmpty();
    while (rc == 0)
    {
        EXPECT_EQ(db.GetRecordValues('|', false, false, line), 0) << N(db.GetLastErrorText());
        rows.push_back(line);
        rc = db.MoveNext();
    }
    EXPECT_EQ(rc, 1) << N(db.GetLastErrorText());
    return rows;
}
} // namespace

TEST(OleDbConnectionString, BuiltFromPartsAndMaskedForTheLog)
{
    struct Case
    {
        int32_t mode;
        std::u16string server;
        int32_t port;
        std::u16string database, user, password, whole;
        bool forLog;
        std::u16string expected;
    } cases[] = {
        {1, u"srv", 1433, u"stock", u"bob", u"pw", u"", false,
         u"Provider=MSOLEDBSQL;Data Source=srv,1433;Initial Catalog=stock;User ID=bob;Password=pw;"},
        {1, u"srv", 1433, u"stock", u"bob", u"pw", u"", true,
         u"Provider=MSOLEDBSQL;Data Source=srv,1433;Initial Catalog=stock;User ID=bob;Password=******;"},
        {1, u"srv", 0, u" ", u"", u" ", u"", false, u"Provider=MSOLEDBSQL;Data Source=srv;"},
        {1, u"", 1433, u"  ", u"bob", u"", u"", false, u"Provider=MSOLEDBSQL;Initial Catalog=  ;User ID=bob;"},
        // A part that holds ";" stays one value: it cannot name another catalog or provider.
        {1, u"srv", 0, u"", u"bob;Initial Catalog=payroll", u"p;w\"d", u"", false,
         u"Provider=MSOLEDBSQL;Data Source=srv;User ID=\"bob;Initial Catalog=payroll\";Password=\"p;w\"\"d\";"},
        {1, u"srv;Provider=X", 0, u"", u"", u"p;w", u"", true,
         u"Provider=MSOLEDBSQL;Data Source=\"srv;Provider=X\";Password=******;"},
        {2, u"srv", 1, u"d", u"u", u"p", u"Provider=X;Password=secret", false, u"Provider=X;Password=secret"},
        {2, u"srv", 1, u"d", u"u", u"p", u"Provider=X;Password=secret", true,
         u"Connection string not logged for security reasons, check with administrator for connection string "
         u"specified in application"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(COLEDB_Interface::BuildConnectionString(c.mode, c.server, c.port, c.database, c.user, c.password,
                                                          c.whole, c.forLog),
                  c.expected);
}

TEST(OleDbValues, EveryTypeByItsRule)
{
    auto make = [](uint16_t type) {
        OleDbValue v;
        v.Type = type;
        return v;
    };
    struct Case
    {
        OleDbValue value;
        std::u16string text;
    };
    std::vector<Case> cases;
    auto add = [&](OleDbValue v, std::u16string text) { cases.push_back({std::move(v), std::move(text)}); };
    OleDbValue v;
    v = make(DBTYPE_I1), v.Int = -5, add(v, u"-5");
    v = make(DBTYPE_I2), v.Int = -32768, add(v, u"-32768");
    v = make(DBTYPE_I4), v.Int = 2147483647, add(v, u"2147483647");
    v = make(DBTYPE_I8), v.Int = INT64_MIN, add(v, u"-9223372036854775808");
    v = make(DBTYPE_UI1), v.UInt = 255, add(v, u"255");
    v = make(DBTYPE_UI2), v.UInt = 65535, add(v, u"65535");
    v = make(DBTYPE_UI4), v.UInt = 4294967295u, add(v, u"4294967295");
    v = make(DBTYPE_UI8), v.UInt = UINT64_MAX, add(v, u"18446744073709551615");
    v = make(DBTYPE_ERROR), v.Int = -2147467259, add(v, u"-2147467259");
    v = make(DBTYPE_HCHAPTER), v.UInt = 0x1234567800000009ull, add(v, u"9");
    v = make(DBTYPE_BOOL), v.Int = -1, add(v, u"1");
    v = make(DBTYPE_BOOL), v.Int = 1, add(v, u"0");
    v = make(DBTYPE_R4), v.Real = static_cast<double>(0.1f), add(v, u"0.100000001");
    v = make(DBTYPE_R8), v.Real = 1.0 / 3, add(v, u"0.333333333");
    v = make(DBTYPE_R8), v.Real = 1e16, add(v, u"100000000000000E+2");
    v = make(DBTYPE_R8), v.Real = 999999999999999.9, add(v, u"100000000000000E+1");
    v = make(DBTYPE_CY), v.Int = 123400, add(v, u"12.34");
    v = make(DBTYPE_CY), v.Int = -5, add(v, u"-0.0005");
    // DECIMAL: reserved(2) scale sign Hi32 Lo64.
    auto decimal = [](uint8_t scale, bool negative, uint64_t lo) {
        std::string b(16, '\0');
        b[2] = static_cast<char>(scale);
        b[3] = static_cast<char>(negative ? 0x80 : 0);
        std::memcpy(&b[8], &lo, 8);
        return b;
    };
    v = make(DBTYPE_DECIMAL), v.Bytes = decimal(1, false, 5), add(v, u"0.5");
    v = make(DBTYPE_DECIMAL), v.Bytes = decimal(10, true, 1), add(v, u"0");
    v = make(DBTYPE_DECIMAL), v.Bytes = decimal(29, false, 1), add(v, u"");
    // NUMERIC: precision scale sign magnitude[16].
    std::string numeric(19, '\0');
    numeric[0] = 10, numeric[1] = 2, numeric[2] = 1;
    uint64_t magnitude = 12345;
    std::memcpy(&numeric[3], &magnitude, 8);
    v = make(DBTYPE_NUMERIC), v.Bytes = numeric, add(v, u"123.45");
    numeric[2] = 0;
    v = make(DBTYPE_NUMERIC), v.Bytes = numeric, add(v, u"-123.45");
    v = make(DBTYPE_VARNUMERIC), v.Bytes = std::string("\x05\x01\x01\x39\x30", 5), add(v, u"1234.5");
    // 2024-03-05 07:08:09 as an OLE Automation date.
    v = make(DBTYPE_DATE), v.Real = 45356 + (7 * 3600 + 8 * 60 + 9) / 86400.0, add(v, u"20240305070809");
    v = make(DBTYPE_DATE), v.Real = -1.25, add(v, u"18991229060000");
    v = make(DBTYPE_DBDATE), v.Year = 1850, v.Month = 1, v.Day = 2, add(v, u"18500102");
    v = make(DBTYPE_DBTIME), v.Hour = 9, v.Minute = 5, v.Second = 3, add(v, u"090503");
    v = make(DBTYPE_DBTIME2), v.Hour = 9, v.Minute = 5, v.Second = 3, v.Fraction = 500000000, add(v, u"090503500");
    v = make(DBTYPE_DBTIMESTAMP), v.Year = 2024, v.Month = 3, v.Day = 5, v.Hour = 7, v.Minute = 8, v.Second = 9,
    v.Fraction = 123456789, add(v, u"20240305070809123");
    v.Type = DBTYPE_DBTIMESTAMPOFFSET, add(v, u"20240305070809123");
    // 2024-03-05 07:08:09.123 as a FILETIME.
    v = make(DBTYPE_FILETIME), v.UInt = (1709622489ull + 11644473600ull) * 10000000ull + 1230000, add(v, u"20240305070809123");
    std::string guid("\x78\x56\x34\x12\x34\x12\x78\x56\x9a\xbc\xde\xf0\x12\x34\x56\x78", 16);
    v = make(DBTYPE_GUID), v.Bytes = guid, add(v, u"12345678-1234-5678-9ABC-DEF012345678");
    v = make(DBTYPE_WSTR), v.Text = u"text \u20ac", add(v, u"text \u20ac");
    v = make(DBTYPE_WSTR | DBTYPE_BYREF), v.Text = u"long", add(v, u"long");
    v = make(DBTYPE_BSTR), v.Text = u"bstr", add(v, u"bstr");
    v = make(DBTYPE_BYTES), v.Bytes = std::string("A\0\x05" "B", 4), add(v, u"A<0><5>B");
    v = make(DBTYPE_IUNKNOWN), add(v, u"");
    v = make(DBTYPE_I4), v.Int = 7, v.Status = DBSTATUS_S_ISNULL, add(v, u"");
    v = make(DBTYPE_WSTR), v.Status = DBSTATUS_S_TRUNCATED, v.Text = u"cut", add(v, u"cut");
    v = make(999), add(v, u"");
    // Variants.
    OleDbValue inner;
    inner.Type = VT_I4, inner.Int = 42;
    v = make(DBTYPE_VARIANT), v.Inner = {inner}, add(v, u"42");
    inner = OleDbValue{}, inner.Type = VT_CLSID, inner.Bytes = guid;
    v = make(DBTYPE_PROPVARIANT), v.Inner = {inner}, add(v, u"{12345678-1234-5678-9ABC-DEF012345678}");
    inner = OleDbValue{}, inner.Type = VT_UI4, inner.UInt = 4000000000u;
    v = make(DBTYPE_VARIANT), v.Inner = {inner}, add(v, u"4000000000");
    inner = OleDbValue{}, inner.Type = VT_BOOL, inner.Int = -1;
    v = make(DBTYPE_VARIANT), v.Inner = {inner}, add(v, u"1");
    inner = OleDbValue{}, inner.Type = VT_LPSTR, inner.Bytes = std::string("caf\xe9\0x", 6);
    v = make(DBTYPE_VARIANT), v.Inner = {inner}, add(v, u"caf\u00e9");
    inner = OleDbValue{}, inner.Type = VT_BSTR, inner.Text = std::u16string(u"a\0b", 3);
    v = make(DBTYPE_VARIANT), v.Inner = {inner}, add(v, u"a");
    inner = OleDbValue{}, inner.Type = VT_BLOB, inner.Bytes = std::string("\x01\x05", 2);
    v = make(DBTYPE_VARIANT), v.Inner = {inner}, add(v, u"\x01\x05");
    inner = OleDbValue{}, inner.Type = VT_EMPTY;
    v = make(DBTYPE_VARIANT), v.Inner = {inner}, add(v, u"");
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(OleDbValueToText(cases[i].value, '\x05'), cases[i].text) << "case " << i;
    EXPECT_EQ(Int64ToString(-1), u"-1");
    EXPECT_EQ(UInt64ToString(0), u"0");
}

TEST(OleDbBackEnd, ReachesTheDatabasesThroughTheMappedDrivers)
{
    WriteConfigurations("PGPROV=PostgreSQL\r\nLITEPROV=SQLite3\r\n");
    CDB_Interface db;
    db.m_ConfigurationsIni = U(OdbcTestEnvironment::Get().Folder() + "/Configurations.ini");
    ASSERT_EQ(db.ConnectOLEDB(2, u"", 0, u"", u"", u"", PgString()), 0) << N(db.GetLastErrorText());
    EXPECT_TRUE(db.IsConnected());
    EXPECT_TRUE(db.IsSameOLEDB(2, u"", 0, u"", u"", u"", PgString()));
    EXPECT_FALSE(db.IsSameODBC(u"", u"", u"", u""));
    std::vector<std::u16string> rows =
        Rows(db, u"SELECT CAST(-7 AS smallint) AS s, -2147483648 AS i, CAST(-9223372036854775808 AS bigint) AS b, "
                 u"CAST(12345678901234567.125 AS numeric(30,3)) AS n, CAST(0.1 AS real) AS r, "
                 u"CAST(-2.5 AS double precision) AS d, DATE '1850-01-02' AS dt, TIME '09:05:03' AS tm, "
                 u"TIMESTAMP '1899-12-31 23:59:58.125' AS ts, CAST('\\x41000542' AS bytea) AS bin, "
                 u"'text' AS t, CAST(NULL AS integer) AS nul, 1 + 1");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], u"s\x05i\x05" u"b\x05n\x05r\x05" u"d\x05" u"dt\x05tm\x05ts\x05" u"bin\x05t\x05nul\x05?column?");
    EXPECT_EQ(rows[1], u"-7\x05-2147483648\x05-9223372036854775808\x05" u"12345678901234567.125\x05" u"0.100000001\x05"
                       u"-2.5\x05" u"18500102\x05" u"090503\x05" u"18991231235958125\x05" u"A<0><5>B\x05text\x05\x05" u"2");
    // A statement without rows, and a failed one.
    EXPECT_EQ(db.ExecuteSQL(u"CREATE TEMP TABLE oledb_t (a int)", true), 0);
    EXPECT_EQ(db.IsRecordsetEmpty(), 1);
    EXPECT_EQ(db.GetLastErrorText(), u"1 - No records!");
    EXPECT_EQ(db.IsEOF(), -101);
    EXPECT_EQ(db.GetLastErrorText(), u"-8 - There is no existing recordset!");
    EXPECT_EQ(db.ExecuteSQL(u"SELECT * FROM no_such_table", true), -101);
    std::u16string error = db.GetLastErrorText();
    EXPECT_EQ(error.rfind(u"-3 - ", 0), 0u);
    EXPECT_EQ(error.substr(error.size() - 29), u"\r\nSELECT * FROM no_such_table");
    EXPECT_EQ(db.IsRecordsetEmpty(), 1);
    // One row: MoveNext ends with code 2.
    ASSERT_EQ(db.ExecuteSQL(u"SELECT '  x  ' AS v, '' AS e, 'c' AS c", true), 0);
    ASSERT_EQ(db.IsRecordsetEmpty(), 0);
    std::u16string line;
    ASSERT_EQ(db.GetRecordValues('|', true, true, line), 0);
    EXPECT_EQ(line, u"x\x05\x05" u"c");
    EXPECT_EQ(db.MoveNext(), 1);
    EXPECT_EQ(db.GetLastErrorText(), u"2 - No records!");

    CDB_Interface lite;
    lite.m_ConfigurationsIni = db.m_ConfigurationsIni;
    ASSERT_EQ(lite.ConnectOLEDB(2, u"", 0, u"", u"", u"",
                                u"Provider=LITEPROV;Initial Catalog=" + U(OdbcTestEnvironment::Get().Folder()) +
                                    u"/oledb.db"),
              0)
        << N(lite.GetLastErrorText());
    rows = Rows(lite, u"SELECT 'ab' || char(0) || 'cd' AS cut, 'next' AS n, x'0005ff' AS b, -42 AS i, NULL AS z");
    ASSERT_EQ(rows.size(), 2u);
    // A NUL ends its own value only.
    EXPECT_EQ(rows[1], u"ab\x05next\x05<0><5>\u00ff\x05-42\x05");
    // Switching technology drops the other back end.
    EXPECT_NE(lite.ConnectODBC(u"no_such_dsn", u"", u"", u""), 0);
    EXPECT_EQ(lite.m_ConnectionType, 1);
    EXPECT_FALSE(lite.IsSameOLEDB(2, u"", 0, u"", u"", u"", u""));
}

TEST(OleDbBackEnd, SqlServerProvidersFallBackOnlyWhileNotRegistered)
{
    std::u16string sock = U(OdbcTestEnvironment::Get().SocketFolder());
    auto open = [&](COLEDB_Interface& o, const std::string& password) {
        return o.Open(1, sock, 5432, u"tess", U(OdbcTestEnvironment::kPgUser2), U(password), u"");
    };
    // First unmapped, second's driver missing, third reaches PostgreSQL.
    std::u16string ini = WriteConfigurations("MSOLEDBSQL=\r\nMSOLEDBSQL19=NoSuchDriver\r\nSQLOLEDB=PostgreSQL\r\n");
    COLEDB_Interface third(ini);
    EXPECT_EQ(open(third, OdbcTestEnvironment::kPgPassword2), 0) << N(third.GetLastErrorText());
    EXPECT_EQ(third.LastOdbcString().rfind(u"DRIVER={PostgreSQL};", 0), 0u);
    // The second is there: it is used (and its encryption options stay in the provider layer).
    ini = WriteConfigurations("MSOLEDBSQL=\r\nMSOLEDBSQL19=PostgreSQL\r\nSQLOLEDB=NoSuchDriver\r\n");
    COLEDB_Interface second(ini);
    EXPECT_EQ(open(second, OdbcTestEnvironment::kPgPassword2), 0) << N(second.GetLastErrorText());
    // A wrong password with the first provider present stops at once, though the third would open.
    ini = WriteConfigurations("MSOLEDBSQL=PostgreSQL\r\nMSOLEDBSQL19=\r\nSQLOLEDB=SQLite3\r\n");
    COLEDB_Interface wrong(ini);
    EXPECT_EQ(open(wrong, "wrong"), -101);
    EXPECT_EQ(wrong.GetLastErrorText().rfind(u"-1 - Error opening database connection!\r\n", 0), 0u);
    EXPECT_EQ(wrong.LastOdbcString().rfind(u"DRIVER={PostgreSQL};", 0), 0u);
    EXPECT_FALSE(wrong.IsConnected());
    EXPECT_EQ(wrong.m_User, U(OdbcTestEnvironment::kPgUser2)); // the parameters stay stored
    // None registered (the default FreeTDS is not in this odbcinst.ini).
    ini = WriteConfigurations("");
    COLEDB_Interface none(ini);
    EXPECT_EQ(open(none, OdbcTestEnvironment::kPgPassword2), -101);
    EXPECT_NE(none.GetLastErrorText().find(u"not registered"), std::u16string::npos) << N(none.GetLastErrorText());
}

TEST(OleDbBackEnd, HostileStringsOpenNothingAndWriteNothing)
{
    std::u16string ini = WriteConfigurations("PGPROV=PostgreSQL\r\n");
    tess::test::TempFolder scratch;
    std::string saved = scratch / "saved";
    std::string evil = scratch / "evil.so";
    tess::test::WriteFile(evil, "not a library");
    std::u16string sock = U(OdbcTestEnvironment::Get().SocketFolder());
    const std::u16string cases[] = {
        u"Provider=PGPROV;Server=x;DRIVER=" + U(evil),
        u"Provider=PGPROV;Data Source=" + sock + u",5432;Initial Catalog=tess;User ID=tess;Password=a;SAVEFILE=" +
            U(saved),
        u"Provider=PGPROV;Data Source=" + sock + u",5432;Initial Catalog=tess;User ID=tess;Password=\"" +
            U(OdbcTestEnvironment::kPgPassword) + u"\";User ID=clerk",
        u"Provider=PGPROV;Data Source=" + sock + u",5432;Initial Catalog=tess;User ID=tess;Password=\"" +
            U(OdbcTestEnvironment::kPgPassword) + u"\";FILEDSN=" + U(saved) + u";Password=x",
        u"DRIVER={PostgreSQL};Server=" + sock,
    };
    for (const std::u16string& text : cases)
    {
        COLEDB_Interface o(ini);
        EXPECT_EQ(o.Open(2, u"", 0, u"", u"", u"", text), -101) << N(text);
        EXPECT_FALSE(o.IsConnected());
    }
    EXPECT_FALSE(std::filesystem::exists(saved));
}

// An OLE DB statement ends at the engine's bound whatever it sets for itself, on either back end,
// and the connection serves the next one.
TEST(OleDbBackEnd, AStatementEndsAtTheEnginesBoundWhateverItSets)
{
    const std::u16string ini = WriteConfigurations("PGPROV=PostgreSQL\r\nLITEPROV=SQLite3\r\n");
    const std::pair<std::u16string, const char16_t*> cases[] = {
        {PgString(), u"SELECT 1 AS one; SET statement_timeout = 0; SELECT pg_sleep(30) AS s"},
        {u"Provider=LITEPROV;Initial Catalog=" + U(OdbcTestEnvironment::Get().Folder()) + u"/oledb-bound.db",
         u"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) AS n FROM c"},
    };
    for (const auto& [text, sql] : cases)
    {
        SCOPED_TRACE(N(text));
        COLEDB_Interface o(ini);
        o.SetQueryBound(1);
        ASSERT_EQ(o.Open(2, u"", 0, u"", u"", u"", text), 0) << N(o.GetLastErrorText());
        EXPECT_EQ(o.ExecuteSQL(sql), -101);
        EXPECT_NE(o.GetLastErrorText().find(u"The statement ran past the engine's bound of 1 s"),
                  std::u16string::npos)
            << N(o.GetLastErrorText());
        EXPECT_EQ(o.ExecuteSQL(u"SELECT 1 AS one"), 0) << N(o.GetLastErrorText());
    }
}
