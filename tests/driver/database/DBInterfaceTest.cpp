// The database front over both back ends, and the OLE DB back end through the provider layer.
#include "driver/DBInterface.h"

#include "common/TextHelpers.h"
#include "tests/support/HangCeiling.h"
#include "tests/support/PostgresFixture.h"
#include "tests/support/SqliteLockHolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <future>

using namespace tess::driver;
using tess::test::OdbcTestEnvironment;

namespace
{

std::string U8(const std::u16string& s)
{
    return tess::StringToUtf8(s);
}

std::u16string Configurations()
{
    std::string path = OdbcTestEnvironment::Get().Folder() + "/DriverConfigurations.ini";
    tess::test::WriteFile(path, "[OLEDB]\r\nPGPROV=PostgreSQL\r\n");
    return tess::FromUtf8(path);
}

std::u16string PgString()
{
    return u"Provider=PGPROV;Data Source=" + tess::FromUtf8(OdbcTestEnvironment::Get().SocketFolder()) +
           u",5432;Initial Catalog=tess;User ID=tess;Password=\"s3cret;pw\"";
}

} // namespace

TEST(DriverFront, NotConnectedAndBackEndSwitch)
{
    CDB_Interface db(Configurations());
    EXPECT_EQ(-1, db.ExecuteSQL(u"SELECT 1", true));
    EXPECT_EQ(-1, db.IsRecordsetEmpty());
    EXPECT_EQ(-1, db.IsEOF());
    EXPECT_EQ(-1, db.Close());
    EXPECT_EQ(u"Not connected to ODBC or OLEDB!", db.GetLastErrorText());

    // A failed ODBC connect: the back end's text, not the front's.
    EXPECT_EQ(-102, db.ConnectODBC(u"tess_pg", u"", u"tess", u"wrong"));
    EXPECT_EQ(1, db.type);
    EXPECT_EQ(0, db.Close());
    EXPECT_EQ(0u, db.GetLastErrorText().find(u"-2 - Error opening database connection!\r\n"));

    ASSERT_EQ(0, db.ConnectOLEDB(2, u"", 0, u"", u"", u"", PgString())) << U8(db.GetLastErrorText());
    EXPECT_EQ(2, db.type);
    EXPECT_FALSE(db.odbc);
    ASSERT_TRUE(db.oledb);
    ASSERT_EQ(0, db.ConnectODBC(u"tess_pg", u"", u"tess", u"s3cret;pw")) << U8(db.GetLastErrorText());
    EXPECT_FALSE(db.oledb);
    ASSERT_EQ(0, db.ExecuteSQL(u"SELECT 1 WHERE false", true));
    EXPECT_EQ(1, db.IsRecordsetEmpty());
    EXPECT_EQ(u"1 - No records!", db.GetLastErrorText());
    EXPECT_EQ(1, db.IsEOF());
}

TEST(DriverOledb, ValueTextsAndWalk)
{
    CDB_Interface db(Configurations());
    ASSERT_EQ(0, db.ConnectOLEDB(2, u"ignored", 1, u"", u"", u"", PgString())) << U8(db.GetLastErrorText());
    COLEDB_Interface& o = *db.oledb;
    // The returns-rows flag is not passed on: the result is there anyway.
    ASSERT_EQ(0, db.ExecuteSQL(u"SELECT CAST(-5 AS smallint), CAST(9000000000 AS bigint), CAST(3.0 AS double precision), "
                               u"CAST(12.50 AS numeric(10,2)), CAST(0.1 AS double precision), true, NULL::integer, "
                               u"CAST('2017-04-03' AS date), CAST('16:17:47' AS time), "
                               u"CAST('2017-04-03 16:17:47.123' AS timestamp(3)), '  a b  '::varchar, "
                               u"decode('41e9', 'hex')",
                               false))
        << U8(db.GetLastErrorText());
    ASSERT_EQ(0, db.IsRecordsetEmpty()) << U8(db.GetLastErrorText());
    std::u16string row;
    ASSERT_EQ(0, o.GetRecordValues('|', true, true, row)) << U8(o.LastErrorText());
    EXPECT_EQ(u"-5|9000000000|3.|12.5|0.1000000000000000055511151231257827021181583404541015625|1||20170403|161747|"
              u"20170403161747123|a b|A\u00e9",
              row);

    ASSERT_EQ(0, db.ExecuteSQL(u"SELECT x FROM generate_series(1,2) x ORDER BY x", true));
    EXPECT_EQ(0, o.IsRecordsetEmpty());
    EXPECT_EQ(u"1", o.ColumnValueToText(0));
    EXPECT_EQ(0, o.MoveNext());
    EXPECT_EQ(u"2", o.ColumnValueToText(0));
    EXPECT_EQ(1, o.MoveNext());
    EXPECT_EQ(u"2 - No records!", o.LastErrorText());
    EXPECT_EQ(1, o.MoveNext());
    EXPECT_EQ(1, o.IsEOF());
    // Back to the first row.
    EXPECT_EQ(0, o.IsRecordsetEmpty());
    EXPECT_EQ(u"1", o.ColumnValueToText(0));

    EXPECT_EQ(-101, db.ExecuteSQL(u"SELECT * FROM no_such_table", true));
    EXPECT_NE(std::u16string::npos, o.LastErrorText().find(u"\r\nSELECT * FROM no_such_table"));
    EXPECT_EQ(0u, o.LastErrorText().find(u"-3 - "));
    EXPECT_EQ(0, o.Close());
    EXPECT_EQ(-101, o.IsEOF());
}

TEST(DriverOledb, ConnectionStringsAndHostileKeywords)
{
    EXPECT_EQ(u"Provider=SQLOLEDB;Data Source=SRV,1433;Initial Catalog=DB;",
              COLEDB_Interface::BuildConnectionString(u"SRV", 1433, u"DB", u"", u" "));
    EXPECT_EQ(u"Provider=SQLOLEDB;Data Source=SRV;", COLEDB_Interface::BuildConnectionString(u"SRV", 0, u"", u"", u""));
    // A field of a terminal's file that holds ";" stays one value.
    EXPECT_EQ(u"Provider=SQLOLEDB;Data Source=SRV;Initial Catalog=\"DB;Provider=X\";Password=\"a;b\";",
              COLEDB_Interface::BuildConnectionString(u"SRV", 0, u"DB;Provider=X", u"", u"a;b"));

    CDB_Interface db(Configurations());
    const std::string saved = OdbcTestEnvironment::Get().Folder() + "/oledb-saved.dsn";
    // Keywords the provider layer does not know never reach the driver manager: the mapped
    // provider's server is all that opens.
    const std::u16string hostile[] = {
        PgString() + u";DRIVER=/tmp/evil.so",
        PgString() + u";SAVEFILE=" + tess::FromUtf8(saved),
    };
    for (const auto& text : hostile)
    {
        ASSERT_EQ(0, db.ConnectOLEDB(2, u"", 0, u"", u"", u"", text)) << U8(db.GetLastErrorText());
        ASSERT_EQ(0, db.ExecuteSQL(u"SELECT current_database()", true));
        ASSERT_EQ(0, db.IsRecordsetEmpty());
        EXPECT_EQ(u"tess", db.oledb->ColumnValueToText(0));
    }
    EXPECT_EQ(-101, db.ConnectOLEDB(2, u"", 0, u"", u"", u"", u"Provider=NOSUCHPROV;Data Source=x"));
    EXPECT_EQ(0u, db.GetLastErrorText().find(u"-1 - Error opening database connection!\r\n"));
    EXPECT_FALSE(std::filesystem::exists(saved));
    EXPECT_EQ(-101, db.ConnectOLEDB(2, u"", 0, u"", u"", u"",
                                    u"Provider=PGPROV;Data Source=" +
                                        tess::FromUtf8(OdbcTestEnvironment::Get().SocketFolder()) +
                                        u",5432;Initial Catalog=tess;User ID=tess;Password=wrong"));
}

// Another program takes the lock of a SQLite database after an OLE DB connect without a time-out
// of its own: the statement ends within the connection time-out of the ODBC path, naming the
// lock, and the same connection goes on once the lock is gone. (It waited the driver's own 100 s
// twice: the OLE DB path connected with no time-out at all.)
TEST(DriverOledb, AStatementOnALockedSqliteDatabaseEndsNamingTheLock)
{
    const std::string folder = OdbcTestEnvironment::Get().Folder();
    const std::string path = folder + "/driver-held.db";
    for (const char* end : {"", "-journal", "-wal", "-shm"})
        std::remove((path + end).c_str());
    int status = -1;
    ASSERT_EQ("", tess::test::CommandOutput(
                      "sqlite3 '" + path + "' 'CREATE TABLE t(a); INSERT INTO t VALUES (1);' 2>&1", &status));
    const std::string ini = folder + "/DriverLiteConfigurations.ini";
    tess::test::WriteFile(ini, "[OLEDB]\r\nLITEPROV=SQLite3\r\n");
    CDB_Interface db(tess::FromUtf8(ini));
    ASSERT_EQ(0, db.ConnectOLEDB(2, u"", 0, u"", u"", u"", u"Provider=LITEPROV;Initial Catalog=" + tess::FromUtf8(path)))
        << U8(db.GetLastErrorText());
    {
        tess::test::SqliteLockHolder holder(path);
        ASSERT_TRUE(holder.Held());
        std::future<int> ran =
            std::async(std::launch::async, [&] { return db.ExecuteSQL(u"SELECT count(*) FROM t", true); });
        if (ran.wait_for(tess::test::kHangCeiling) != std::future_status::ready)
        {
            holder.Release();
            ran.get();
            FAIL() << "the statement still waited for the lock";
        }
        EXPECT_EQ(-101, ran.get());
        EXPECT_NE(std::u16string::npos, db.GetLastErrorText().find(u"The database is locked by another program."))
            << U8(db.GetLastErrorText());
    }
    ASSERT_EQ(0, db.ExecuteSQL(u"SELECT count(*) FROM t", true)) << U8(db.GetLastErrorText());
    ASSERT_EQ(0, db.IsRecordsetEmpty());
    EXPECT_EQ(u"1", db.oledb->ColumnValueToText(0));
}
