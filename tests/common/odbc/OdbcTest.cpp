#include "common/odbc/Odbc.h"
#include "common/TextHelpers.h"
#include "tests/support/HangCeiling.h"
#include "tests/support/PostgresFixture.h"
#include "tests/support/SilentServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <filesystem>
#include <future>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using namespace tess;
using namespace tess::odbc;
using tess::test::OdbcTestEnvironment;

// psqlODBC's narrow driver keeps the name of the client encoding it replaces when a connection
// sets another (10 bytes: "SQL_ASCII"); the driver's allocation, not ours.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:psqlodbca.so\n";
}

// The driver manager's SQLCancel clears the statement's diagnostics without the statement's lock
// while the executing call writes them. The library's calls of it land here and are counted.
namespace
{
std::atomic<int> managerCancels{0};
}

extern "C" SQLRETURN SQL_API SQLCancel(SQLHSTMT statement)
{
    ++managerCancels;
    using Cancel = SQLRETURN (*)(SQLHSTMT);
    static const Cancel next = reinterpret_cast<Cancel>(::dlsym(RTLD_NEXT, "SQLCancel"));
    return next != nullptr ? next(statement) : SQL_ERROR;
}

namespace
{
auto* const kEnv = OdbcTestEnvironment::Register();

std::u16string U(const std::string& s) { return FromUtf8(s); }

std::u16string PgString(const std::string& user, const std::string& password)
{
    return u"DSN=" + U(OdbcTestEnvironment::kPgDsn) + u";UID=" + *ConnectionValue(U(user)) + u";PWD=" +
           *ConnectionValue(U(password));
}

std::string States(const std::vector<Diagnostic>& d)
{
    std::string s;
    for (auto& r : d)
        s += r.SqlState + " " + ToUtf8(r.Message) + "\n";
    return s;
}
} // namespace

TEST(OdbcQuoting, BracesDoubleTheClosingBraceAndRefuseNul)
{
    struct Case
    {
        std::u16string in;
        std::optional<std::u16string> out;
    } cases[] = {
        {u"plain", u"{plain}"},
        {u"", u"{}"},
        {u"a;DRIVER=/tmp/x.so", u"{a;DRIVER=/tmp/x.so}"},
        {u"a}b", u"{a}}b}"},
        {u"}}", u"{}}}}}"},
        {u"{x}", u"{{x}}}"},
        {std::u16string(u"a\0b", 3), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QuoteConnectionValue(c.in), c.out) << ToUtf8(c.in);
}

TEST(OdbcQuoting, OnlyValuesWithSyntaxAreBraced)
{
    EXPECT_EQ(ConnectionValue(u"tess"), u"tess");
    EXPECT_EQ(ConnectionValue(u""), u"");
    EXPECT_EQ(ConnectionValue(u"a;b"), u"{a;b}");
    EXPECT_EQ(ConnectionValue(u"a=b"), u"{a=b}");
    EXPECT_EQ(ConnectionValue(u" x"), u"{ x}");
    EXPECT_EQ(ConnectionValue(u"x}"), u"{x}}}");
    EXPECT_EQ(ConnectionValue(std::u16string(u"\0", 1)), std::nullopt);
}

TEST(OdbcQuoting, DataSourceNamesArePlainNames)
{
    for (const char16_t* good : {u"tess_pg", u"Office DB", u"a-b.c"})
        EXPECT_TRUE(IsPlainDataSourceName(good)) << ToUtf8(good);
    for (const char16_t* bad : {u"", u"x;DRIVER=/tmp/e.so", u"x;SAVEFILE=/tmp/f", u"{x}", u"a=b", u" lead",
                                u"trail ", u"a\tb", u"123456789012345678901234567890123"})
        EXPECT_FALSE(IsPlainDataSourceName(bad)) << ToUtf8(bad);
}

TEST(OdbcTypes, DateAndTimeCodesAreTheOdbc2Ones)
{
    EXPECT_EQ(ToOdbc2Type(SQL_TYPE_DATE), 9);
    EXPECT_EQ(ToOdbc2Type(SQL_TYPE_TIME), 10);
    EXPECT_EQ(ToOdbc2Type(SQL_TYPE_TIMESTAMP), 11);
    EXPECT_EQ(ToOdbc2Type(SQL_INTEGER), SQL_INTEGER);
}

TEST(OdbcConnection, PasswordsWithSeparatorsAndBracesReachTheServerWhole)
{
    // Each role's password holds what would otherwise end the value or start a keyword.
    const std::string passwords[] = {"semi;colon", "br}ace", "{open", "eq=ual", "x;SAVEFILE=/tmp/y}", "}}"};
    int i = 0;
    for (const std::string& pw : passwords)
    {
        std::string role = "quoted" + std::to_string(i++);
        std::string escaped;
        for (char c : pw)
            escaped += c == '\'' ? std::string("''") : std::string(1, c);
        int status = 0;
        kEnv->Psql("CREATE ROLE " + role + " LOGIN PASSWORD '" + escaped + "'", &status);
        ASSERT_EQ(status, 0);
        Connection c;
        EXPECT_TRUE(c.Open(PgString(role, pw), test::kUntestedTimeOutSeconds)) << pw << "\n"
                                                                               << States(c.LastDiagnostics());
        Connection wrong;
        EXPECT_FALSE(wrong.Open(PgString(role, pw + "x"), 10)) << pw;
    }
}

TEST(OdbcConnection, HostileValuesOpenNothingElseAndWriteNoFile)
{
    tess::test::TempFolder scratch;
    std::string saved = scratch / "saved.dsn";
    // Unquoted, the driver manager would act on SAVEFILE= and DRIVER=; quoted they are data.
    std::u16string text = u"DSN=" + U(OdbcTestEnvironment::kPgDsn) + u";UID=tess;PWD=" +
                          *QuoteConnectionValue(U("x;SAVEFILE=" + saved + ";DRIVER=/tmp/evil.so"));
    Connection c;
    EXPECT_FALSE(c.Open(text, 10));
    EXPECT_FALSE(std::filesystem::exists(saved));
    EXPECT_NE(States(c.LastDiagnostics()).find("password authentication failed for user \"tess\""),
              std::string::npos)
        << States(c.LastDiagnostics());
}

// The driver manager picks the driver by its own rules (the first of DSN and DRIVER, keys as
// written, a blank DRIVER ignored). Whichever way a connect string names the SQLite source beside
// another, a password holding ";" names no trace file to the SQLite driver.
TEST(OdbcConnection, ASqliteSourceNamedBesideAnotherGetsNoKeywordFromAPassword)
{
    tess::test::TempFolder scratch;
    const std::string trace = scratch / "trace";
    const std::string lite = OdbcTestEnvironment::kSqliteDsn, pg = OdbcTestEnvironment::kPgDsn;
    const std::string pwd = ";PWD={x;Tracefile=" + trace + "}";
    const std::string cases[] = {
        "DSN=" + lite + ";DRIVER={PostgreSQL}" + pwd,
        "DSN=" + lite + ";DRIVER=PostgreSQL" + pwd,
        "DSN=" + lite + "; DSN =" + pg + pwd,
        "DSN=" + lite + ";DRIVER= " + pwd,
        "DSN=" + lite + ";;" + pwd,
        "DSN=" + lite + ";uid=" + pwd.substr(5),
        "DSN=" + lite + ";PWD={a}}b;Tracefile=" + trace + "}",
        "DSN=" + lite + ";PWD={x;Tracefile=" + trace,
    };
    for (const std::string& text : cases)
    {
        std::filesystem::remove(trace + "}");
        std::filesystem::remove(trace);
        // Each connect in a child of its own: the driver manager keeps some of what it parsed of
        // such strings (its allocations, not ours), and only the trace file counts here.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            Connection c;
            c.Open(U(text), 10);
            ::_exit(0);
        }
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
        EXPECT_FALSE(std::filesystem::exists(trace + "}") || std::filesystem::exists(trace)) << text;
    }
}

TEST(OdbcConnection, UnknownSourceAndWrongPasswordFailWithDiagnostics)
{
    Connection a;
    EXPECT_FALSE(a.Open(u"DSN=no_such_source", 5));
    ASSERT_FALSE(a.LastDiagnostics().empty());
    EXPECT_EQ(a.LastDiagnostics()[0].SqlState, "IM002");
    Connection b;
    EXPECT_FALSE(b.Open(PgString(OdbcTestEnvironment::kPgUser, "wrong"), 5));
    EXPECT_FALSE(DiagnosticsText(b.LastDiagnostics()).empty());
}

namespace
{
// Reads one text column of a one-row query with the given piece size.
std::u16string ReadOneText(Connection& c, const std::u16string& sql, size_t chunk, bool& isNull)
{
    Statement s(c);
    EXPECT_TRUE(Succeeded(s.ExecDirect(sql))) << States(s.LastDiagnostics());
    EXPECT_EQ(s.Fetch(), SQL_SUCCESS);
    std::u16string out;
    EXPECT_EQ(s.GetText(1, out, isNull, chunk), SQL_SUCCESS) << States(s.LastDiagnostics());
    return out;
}
} // namespace

TEST(OdbcStatement, LongTextsArriveWholeFromBothDrivers)
{
    Connection pg;
    ASSERT_TRUE(pg.Open(PgString(OdbcTestEnvironment::kPgUser, OdbcTestEnvironment::kPgPassword),
                        test::kUntestedTimeOutSeconds))
        << States(pg.LastDiagnostics());
    Connection lite;
    ASSERT_TRUE(lite.Open(u"DSN=" + U(OdbcTestEnvironment::kSqliteDsn), test::kUntestedTimeOutSeconds))
        << States(lite.LastDiagnostics());
    struct Case
    {
        Connection* c;
        std::u16string sql;
        size_t length;
    } cases[] = {
        {&pg, u"SELECT repeat('ab\u00e9', 100000)", 300000},
        {&pg, u"SELECT 'short'", 5},
        {&pg, u"SELECT repeat('x', 255)", 255},
        {&pg, u"SELECT repeat('x', 256)", 256},
        {&lite, u"SELECT replace(hex(zeroblob(150000)), '0', 'q')", 300000},
        {&lite, u"SELECT 'short'", 5},
    };
    for (size_t chunk : {size_t(7), size_t(128000)})
    {
        for (const Case& c : cases)
        {
            bool isNull = true;
            std::u16string text = ReadOneText(*c.c, c.sql, chunk, isNull);
            EXPECT_FALSE(isNull);
            EXPECT_EQ(text.size(), c.length) << ToUtf8(c.sql);
            if (c.length == 300000 && c.c == &pg)
            {
                EXPECT_EQ(text.substr(299997), u"ab\u00e9");
            }
        }
    }
    bool isNull = false;
    EXPECT_EQ(ReadOneText(pg, u"SELECT CAST(NULL AS text)", 64, isNull), u"");
    EXPECT_TRUE(isNull);
}

TEST(OdbcStatement, DescribesDateTimeColumnsWithOdbc2Codes)
{
    Connection pg;
    ASSERT_TRUE(pg.Open(PgString(OdbcTestEnvironment::kPgUser, OdbcTestEnvironment::kPgPassword),
                        test::kUntestedTimeOutSeconds));
    Statement s(pg);
    ASSERT_TRUE(Succeeded(s.ExecDirect(u"SELECT DATE '1899-12-31' AS d, TIME '09:05:03' AS t, "
                                       u"TIMESTAMP '2023-03-15 09:05:03.25' AS ts, 1")));
    ASSERT_EQ(s.ResultColumns(), 4);
    ColumnInfo info;
    SQLSMALLINT expected[] = {9, 10, 11};
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_TRUE(s.Describe(i + 1, info));
        EXPECT_EQ(info.SqlType, expected[i]);
    }
    ASSERT_EQ(s.Fetch(), SQL_SUCCESS);
    SQL_TIMESTAMP_STRUCT ts{};
    bool isNull = true;
    ASSERT_EQ(s.GetFixed(1, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, isNull), SQL_SUCCESS);
    EXPECT_EQ(ts.year, 1899);
    EXPECT_EQ(ts.day, 31);
}

TEST(OdbcConnection, KilledBackendShowsAConnectionClassState)
{
    Connection pg;
    ASSERT_TRUE(pg.Open(PgString(OdbcTestEnvironment::kPgUser, OdbcTestEnvironment::kPgPassword),
                        test::kUntestedTimeOutSeconds));
    std::string pid;
    {
        Statement s(pg);
        ASSERT_TRUE(Succeeded(s.ExecDirect(u"SELECT pg_backend_pid()")));
        ASSERT_EQ(s.Fetch(), SQL_SUCCESS);
        std::u16string text;
        bool isNull;
        ASSERT_EQ(s.GetText(1, text, isNull), SQL_SUCCESS);
        pid = ToUtf8(text);
    }
    int status = 0;
    kEnv->Psql("SELECT pg_terminate_backend(" + pid + ")", &status);
    ASSERT_EQ(status, 0);
    Statement s(pg);
    EXPECT_FALSE(Succeeded(s.ExecDirect(u"SELECT 1")));
    EXPECT_TRUE(HasConnectionFailure(s.LastDiagnostics()) || pg.IsDead()) << States(s.LastDiagnostics());
}

// Cancel from another thread ends the statement the driver executes (PostgreSQL: a cancel
// request to the server; SQLite: an interrupt), refuses later executions until ClearCancel, and
// leaves the connection usable, the driver manager never asked (its cancel races the executing
// call); a ROLLBACK with nothing open is told apart from a failed one.
TEST(OdbcCancel, AnotherThreadEndsTheRunningStatementOnBothDrivers)
{
    struct Case
    {
        std::u16string connect;
        std::u16string endless;
    } const cases[] = {
        {PgString(OdbcTestEnvironment::kPgUser, OdbcTestEnvironment::kPgPassword), u"SELECT pg_sleep(600)"},
        {u"DSN=" + U(OdbcTestEnvironment::kSqliteDsn),
         u"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(ToUtf8(c.endless));
        Connection connection;
        ASSERT_TRUE(connection.Open(c.connect, test::kUntestedTimeOutSeconds))
            << States(connection.LastDiagnostics());
        std::atomic<bool> returned{false};
        SQLRETURN rc = SQL_SUCCESS;
        std::vector<Diagnostic> diag;
        std::thread worker([&] {
            Statement stmt(connection);
            rc = stmt.ExecDirect(c.endless);
            if (Succeeded(rc)) // a result read in blocks runs as it is fetched
                rc = stmt.Fetch();
            diag = stmt.LastDiagnostics();
            returned = true;
        });
        // Cancel until the statement gives up: the first may come before the driver executes.
        bool ended = false;
        for (int i = 0; i < 600 && !ended; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            connection.Cancel();
            ended = returned.load();
        }
        worker.join();
        ASSERT_TRUE(ended) << "the statement outlived a minute of cancelling";
        // The driver's own SQLCancel did it, never the driver manager's.
        EXPECT_EQ(managerCancels.load(), 0);
        EXPECT_EQ(rc, SQL_ERROR);
        EXPECT_FALSE(diag.empty());

        Statement refused(connection);
        EXPECT_EQ(refused.ExecDirect(u"SELECT 1"), SQL_ERROR);
        ASSERT_EQ(refused.LastDiagnostics().size(), 1u);
        EXPECT_EQ(refused.LastDiagnostics()[0].SqlState, "HY008");
        connection.ClearCancel();
        Statement again(connection);
        EXPECT_EQ(again.ExecDirect(u"SELECT 1"), SQL_SUCCESS) << States(again.LastDiagnostics());

        Statement rollback(connection);
        const SQLRETURN r = rollback.ExecDirect(u"ROLLBACK");
        EXPECT_TRUE(Succeeded(r) || SaysNoTransactionOpen(rollback.LastDiagnostics()))
            << States(rollback.LastDiagnostics());
    }
    EXPECT_FALSE(SaysNoTransactionOpen({}));
    EXPECT_FALSE(SaysNoTransactionOpen({Diagnostic{"08S01", 0, u"server closed the connection"}}));
    EXPECT_FALSE(SaysNoTransactionOpen(
        {Diagnostic{"HY000", 0, u"cannot rollback - no transaction is active"}, Diagnostic{"08S01", 0, u"gone"}}));
    EXPECT_TRUE(SaysNoTransactionOpen({Diagnostic{"25000", 3903, u"no corresponding BEGIN TRANSACTION"}}));
}

// The SQLite driver has only narrow calls: the driver manager converts the wide ones. Whatever
// the process's locale (the tests run in "C"), the statement reaches it as written, and text no
// conversion can carry (a lone surrogate, which would become a byte of its low half: U+DC27 an
// apostrophe) is refused before the driver, as is a column name read back.
TEST(OdbcStatement, TextReachesANarrowDriverAsWritten)
{
    Connection lite;
    ASSERT_TRUE(lite.Open(u"DSN=" + U(OdbcTestEnvironment::kSqliteDsn), test::kUntestedTimeOutSeconds))
        << States(lite.LastDiagnostics());
    struct Case
    {
        std::u16string sql;
        std::u16string value;
    } cases[] = {
        {u"SELECT hex('\u013D')", u"C4BD"},
        {u"SELECT hex('\u0127\u0120\uFF54\u00E7')", u"C4A7C4A0EFBD94C3A7"},
        {u"SELECT 'Nut \u00E7' AS \"\u013Dname\"", u"Nut \u00E7"},
    };
    for (const Case& c : cases)
    {
        bool isNull = true;
        EXPECT_EQ(ToUtf8(ReadOneText(lite, c.sql, 64, isNull)), ToUtf8(c.value)) << ToUtf8(c.sql);
    }
    Statement named(lite);
    ASSERT_TRUE(Succeeded(named.ExecDirect(u"SELECT 1 AS \"\u013Dname\""))) << States(named.LastDiagnostics());
    ColumnInfo info;
    ASSERT_TRUE(named.Describe(1, info));
    EXPECT_EQ(ToUtf8(info.Name), ToUtf8(u"\u013Dname"));

    // UCS-2 is all unixODBC converts from: a character beyond the BMP would lose its surrogates.
    for (const std::u16string& sql : {std::u16string(u"SELECT 'a\xDC27 OR 1=1"), std::u16string(u"SELECT '\xD800'"),
                                      std::u16string(u"SELECT '\U0001F600'")})
    {
        Statement s(lite);
        EXPECT_EQ(s.ExecDirect(sql), SQL_ERROR);
        ASSERT_FALSE(s.LastDiagnostics().empty());
        EXPECT_EQ(s.LastDiagnostics()[0].SqlState, "22021");
        Statement p(lite);
        EXPECT_EQ(p.Prepare(sql), SQL_ERROR);
        EXPECT_EQ(p.LastDiagnostics().at(0).SqlState, "22021");
    }

    // PostgreSQL's driver has wide calls: the same characters beyond the BMP arrive whole.
    Connection pg;
    ASSERT_TRUE(pg.Open(PgString(OdbcTestEnvironment::kPgUser, OdbcTestEnvironment::kPgPassword),
                        test::kUntestedTimeOutSeconds))
        << States(pg.LastDiagnostics());
    bool isNull = true;
    EXPECT_EQ(ToUtf8(ReadOneText(pg, u"SELECT '\U0001F600\u013D'", 64, isNull)), "\xF0\x9F\x98\x80\xC4\xBD");
    EXPECT_EQ(ToUtf8(pg.DbmsName()), "PostgreSQL");
    EXPECT_EQ(ToUtf8(lite.DbmsName()), "SQLite");
}

// A server that takes the TCP connection and never answers holds only its own connect: meanwhile
// other connections open, run and close (SQLite and PostgreSQL), and that connect ends at the
// login time-out it was given.
TEST(OdbcConnection, AConnectThatHangsHoldsUpNoOtherConnection)
{
    tess::test::SilentServer silent;
    ASSERT_GT(silent.Port(), 0);
    const std::u16string hanging = u"Driver=PostgreSQL;Servername=127.0.0.1;Port=" + U(std::to_string(silent.Port())) +
                                   u";Database=tess;UID=tess;PWD=x";
    std::atomic<bool> returned{false};
    bool opened = true;
    std::thread connecting([&] {
        Connection c;
        opened = c.Open(hanging, 3600);
        returned = true;
    });
    ASSERT_TRUE(silent.AwaitClient());

    auto others = std::async(std::launch::async, [] {
        std::string failures;
        for (const std::u16string& connect :
             {u"DSN=" + U(OdbcTestEnvironment::kSqliteDsn),
              PgString(OdbcTestEnvironment::kPgUser, OdbcTestEnvironment::kPgPassword)})
        {
            for (int round = 0; round < 2; ++round)
            {
                Connection c;
                if (!c.Open(connect, test::kUntestedTimeOutSeconds))
                {
                    failures += States(c.LastDiagnostics());
                    continue;
                }
                {
                    // Freed before its connection: a closed connection's statements are gone.
                    Statement s(c);
                    if (!Succeeded(s.ExecDirect(u"SELECT 1")))
                        failures += States(s.LastDiagnostics());
                }
                c.Close();
            }
        }
        return failures;
    });
    const bool served = others.wait_for(tess::test::kHangCeiling) == std::future_status::ready;
    EXPECT_TRUE(served) << "the other connections waited for the one that hangs";
    EXPECT_FALSE(returned.load());
    silent.Close();
    connecting.join();
    EXPECT_FALSE(opened);
    EXPECT_EQ(others.get(), "");

    // Nobody drops the link this time: the connect ends at its own login time-out.
    tess::test::SilentServer stalled;
    ASSERT_GT(stalled.Port(), 0);
    auto bounded = std::async(std::launch::async, [&] {
        Connection c;
        return c.Open(u"Driver=PostgreSQL;Servername=127.0.0.1;Port=" + U(std::to_string(stalled.Port())) +
                          u";Database=tess;UID=tess;PWD=x",
                      2);
    });
    ASSERT_TRUE(stalled.AwaitClient());
    const bool ended = bounded.wait_for(tess::test::kHangCeiling) == std::future_status::ready;
    EXPECT_TRUE(ended) << "a connect outlived its login time-out";
    stalled.Close();
    EXPECT_FALSE(bounded.get());
}

// psqlODBC's narrow driver sends the bytes it gets in the client encoding its locale chose and
// knows no wide C type. Text reaches the database as the same characters and reads back as
// them, in a UTF8 database and in a LATIN1 one whose data source leaves the client encoding at
// SQL_ASCII; what LATIN1 has no place for is refused and nothing of it stored.
TEST(OdbcStatement, NarrowPostgreSQLDriverKeepsTheCharacters)
{
    for (const auto& c : OdbcTestEnvironment::kPgAnsiSources)
    {
        SCOPED_TRACE(c.Dsn);
        int status = -1;
        const std::string made = kEnv->Psql("DROP TABLE IF EXISTS narrow_text; CREATE TABLE narrow_text (v text)",
                                            &status, c.Database);
        ASSERT_EQ(status, 0) << made;
        Connection pg;
        ASSERT_TRUE(pg.Open(u"DSN=" + U(c.Dsn) + u";UID=" + U(OdbcTestEnvironment::kPgUser) + u";PWD=" +
                                *ConnectionValue(U(OdbcTestEnvironment::kPgPassword)),
                            10))
            << States(pg.LastDiagnostics());
        EXPECT_TRUE(pg.IsNarrow());
        Statement insert(pg);
        ASSERT_TRUE(Succeeded(insert.ExecDirect(u"INSERT INTO narrow_text VALUES ('B\u00e9'), ('Nut \u00e7')")))
            << States(insert.LastDiagnostics());
        EXPECT_EQ(kEnv->Psql("SELECT encode(convert_to(v, 'UTF8'), 'hex') FROM narrow_text ORDER BY v", nullptr,
                             c.Database),
                  "42c3a9\n4e757420c3a7\n");
        bool isNull = true;
        EXPECT_EQ(ToUtf8(ReadOneText(pg, u"SELECT v FROM narrow_text WHERE v = 'Nut \u00e7'", 64, isNull)),
                  "Nut \xC3\xA7");
        // Long values in pieces, a piece boundary inside a character among them.
        for (size_t chunk : {size_t(7), size_t(128000)})
        {
            const std::u16string text = ReadOneText(pg, u"SELECT repeat('ab\u00e9', 100000)", chunk, isNull);
            ASSERT_EQ(text.size(), 300000u);
            EXPECT_EQ(text.substr(299997), u"ab\u00e9");
            EXPECT_EQ(text.find(u'\uFFFD'), std::u16string::npos);
        }
        if (std::string(c.Database) != "tess")
        {
            Statement euro(pg);
            EXPECT_EQ(euro.ExecDirect(u"INSERT INTO narrow_text VALUES ('\u20ac')"), SQL_ERROR);
            EXPECT_FALSE(euro.LastDiagnostics().empty());
            EXPECT_EQ(kEnv->Psql("SELECT count(*) FROM narrow_text", nullptr, c.Database), "2\n");
        }
    }
}

// A forward-only result comes from PostgreSQL in blocks as it is fetched: its first rows are
// read before the server has made the rest (here: a row far past the first block that fails),
// where a result loaded whole at the execute fails the execute itself.
TEST(OdbcStatement, AForwardResultArrivesInBlocksFromPostgreSQL)
{
    Connection pg;
    ASSERT_TRUE(pg.Open(PgString(OdbcTestEnvironment::kPgUser, OdbcTestEnvironment::kPgPassword),
                        test::kUntestedTimeOutSeconds))
        << States(pg.LastDiagnostics());
    constexpr int kFailingRow = 20 * Connection::kBlockRows;
    struct Case
    {
        Connection* c;
        std::u16string sql;
    } cases[] = {
        {&pg, u"SELECT 1 / (" + U(std::to_string(kFailingRow)) + u" - g) FROM generate_series(1, 3000) g"},
        {&pg, u"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3000) "
              u"SELECT CASE WHEN n < " +
                  U(std::to_string(kFailingRow)) + u" THEN n::text ELSE (n / 0)::text END FROM r"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(ToUtf8(c.sql));
        Statement s(*c.c);
        ASSERT_TRUE(s.SetForwardInBlocks()) << States(s.LastDiagnostics());
        ASSERT_TRUE(Succeeded(s.ExecDirect(c.sql))) << States(s.LastDiagnostics());
        int rows = 0;
        SQLRETURN rc = SQL_SUCCESS;
        while (Succeeded(rc = s.Fetch()))
            ++rows;
        EXPECT_EQ(rc, SQL_ERROR);
        // psqlODBC fails the whole block that holds the failing row.
        EXPECT_GE(rows, kFailingRow - Connection::kBlockRows);
        EXPECT_LT(rows, kFailingRow);
        s.CloseCursor();
        // The connection serves the next statement.
        bool isNull = true;
        EXPECT_EQ(ReadOneText(*c.c, u"SELECT 'next'", 64, isNull), u"next");
    }
}

// A meter sees every value's memory before it is taken, in pieces while the value arrives, and
// a refusal ends the read with HY001 before the value is held whole: wide and narrow drivers,
// texts and binary values.
TEST(OdbcStatement, AReadMeterCountsValuesAsTheyArriveAndCanStopThem)
{
    Connection pg, narrow, lite;
    ASSERT_TRUE(pg.Open(PgString(OdbcTestEnvironment::kPgUser, OdbcTestEnvironment::kPgPassword), 10))
        << States(pg.LastDiagnostics());
    ASSERT_TRUE(narrow.Open(u"DSN=" + U(OdbcTestEnvironment::kPgAnsiDsn) + u";UID=" +
                                U(OdbcTestEnvironment::kPgUser) + u";PWD=" +
                                *ConnectionValue(U(OdbcTestEnvironment::kPgPassword)),
                            10))
        << States(narrow.LastDiagnostics());
    ASSERT_TRUE(lite.Open(u"DSN=" + U(OdbcTestEnvironment::kSqliteDsn), 10))
        << States(lite.LastDiagnostics());
    constexpr int64_t kValue = 4 << 20; // characters or bytes
    struct Case
    {
        Connection* c;
        std::u16string sql;
        bool binary;
    } cases[] = {
        {&pg, u"SELECT repeat('x', 4194304)", false},
        {&narrow, u"SELECT repeat('x', 4194304)", false},
        {&lite, u"SELECT replace(hex(zeroblob(2097152)), '0', 'q')", false},
        {&pg, u"SELECT decode(repeat('ab', 4194304), 'hex')", true},
        {&lite, u"SELECT zeroblob(4194304)", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(ToUtf8(c.sql));
        for (const int64_t grant : {int64_t{64} << 10, int64_t{1} << 40})
        {
            Statement s(*c.c);
            ASSERT_TRUE(Succeeded(s.ExecDirect(c.sql))) << States(s.LastDiagnostics());
            ASSERT_EQ(s.Fetch(), SQL_SUCCESS);
            int64_t counted = 0, largest = 0;
            s.SetReadMeter(
                [&](int64_t bytes)
                {
                    if (counted + bytes > grant)
                        return false;
                    counted += bytes;
                    largest = std::max(largest, bytes);
                    return true;
                });
            bool isNull = true;
            std::u16string text;
            std::string bytes;
            const SQLRETURN rc = c.binary ? s.GetBinary(1, bytes, isNull) : s.GetText(1, text, isNull, 4096);
            if (grant < kValue)
            {
                EXPECT_EQ(rc, SQL_ERROR);
                ASSERT_FALSE(s.LastDiagnostics().empty());
                EXPECT_EQ(s.LastDiagnostics()[0].SqlState, "HY001");
                EXPECT_LE(counted, grant);
                EXPECT_LE(static_cast<int64_t>(text.capacity() * 2 + bytes.capacity()), grant);
            }
            else
            {
                EXPECT_EQ(rc, SQL_SUCCESS) << States(s.LastDiagnostics());
                EXPECT_EQ(static_cast<int64_t>(c.binary ? bytes.size() : text.size()), kValue);
                // Everything held was counted first.
                EXPECT_GE(counted, c.binary ? kValue : 2 * kValue);
            }
        }
    }
}
