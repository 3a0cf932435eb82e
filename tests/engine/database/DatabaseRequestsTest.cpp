// Requests "08", "11", "18" and "19" in whole sessions: a real engine worker over loopback TCP,
// the terminal's side played with raw frames, PostgreSQL and SQLite through their ODBC drivers.
#include "engine/database/DatabaseRequests.h"

#include "common/Scrambler.h"
#include "common/SecuritySettings.h"
#include "common/TextHelpers.h"
#include "common/odbc/SqliteMemory.h"
#include "engine/database/ODBCManager.h"
#include "engine/host/DadosCarregados.h"
#include "engine/host/EngineConnections.h"
#include "engine/host/TessalineWorker.h"
#include "tests/engine/host/ConnectionTestSupport.h"
#include "tests/engine/session/SessionTestSupport.h"
#include "tests/support/ExtremeDoubles.h"
#include "tests/support/FreePort.h"
#include "tests/support/HangCeiling.h"
#include "tests/support/PostgresFixture.h"
#include "tests/support/SilentServer.h"
#include "tests/support/SqliteLockHolder.h"
#include "tests/support/StoredDates.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <future>
#include <gtest/gtest.h>
#include <new>
#include <thread>

#include <sqlite3.h>
#include <sys/socket.h>

using namespace tess;
using namespace tess::test;

// psqlODBC keeps memory inside the driver when a statement is prepared, described and freed
// without being executed, which is how "08" learns whether a statement yields rows before it runs
// it. Every handle of ours is freed; only the driver's own allocations are let go here.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:psqlodbcw.so\nleak:psqlodbca.so\n";
}

namespace
{

constexpr char kPassword[] = "secret";
using Env = OdbcTestEnvironment;

std::string Scrambled(const std::string& clear)
{
    return ToUtf8(Scramble(FromUtf8(clear), kDefaultRequestKey));
}

// The terminal's side of one session.
struct Terminal
{
    int fd = -1;
    int keepAlives = 0;
    ~Terminal()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool Send(const std::string& code, const std::string& payload)
    {
        return WriteAll(fd, Frame(code, payload));
    }
    // The next frame that is not a keep-alive.
    ClientFrame Next(int timeoutMs = 20000)
    {
        ClientFrame f;
        for (;;)
        {
            if (!ReadClientFrame(fd, f, timeoutMs))
                return ClientFrame{"--", "", ""};
            if (f.Code != "96")
                return f;
            ++keepAlives;
        }
    }
    // "08": the "09" pieces (sizes in `pieces`) joined, and the "10" word.
    std::string Online(const std::string& payload, std::string& word, std::vector<size_t>* pieces = nullptr)
    {
        std::string text;
        if (!Send("08", payload))
            return "send failed";
        for (ClientFrame f = Next();; f = Next())
        {
            if (f.Code == "09")
            {
                text += f.Payload;
                if (pieces)
                    pieces->push_back(f.Payload.size());
            }
            else
            {
                word = f.Code == "10" ? f.Payload : "frame " + f.Code;
                return text;
            }
        }
    }
    // "13": "15" payload, then the "14" frames when it is OK.
    std::string Statement(const std::string& sql, std::vector<std::string>* data = nullptr)
    {
        if (!Send("13", sql))
            return "send failed";
        ClientFrame f = Next();
        if (f.Code != "15")
            return "frame " + f.Code;
        if (f.Payload.rfind("OK", 0) != 0)
            return f.Payload;
        for (ClientFrame d = Next(); d.Code != "17"; d = Next())
        {
            if (d.Code != "14")
                return "frame " + d.Code;
            if (data)
                data->push_back(d.Payload);
        }
        return f.Payload;
    }
};

class DatabaseRequests : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { Env::Get().Psql("SELECT 1"); }

    // Connection 1: ODBC for tess_pg only, no programs. Connection 2: everything.
    void StartEngine(int poolSize, int resultMB = 1)
    {
        prog = folder.Path();
        std::filesystem::create_directories(prog + "/c/nv");
        WriteFile(prog + "/Configurations.ini",
                  "[Log]\r\nLogToDatabase=0\r\nLogToFile=1\r\n[Drives]\r\nC=" + prog +
                      "/c\r\n[Database]\r\nODBCMaxConnections=" + std::to_string(poolSize) +
                      "\r\nMaxResultMB=" + std::to_string(resultMB) + "\r\n" + databaseSettings +
                      "[OLEDB]\r\nPGPROV=PostgreSQL\r\nLITEPROV=SQLite3\r\n");
        const std::string scrambled = ToUtf8(Scramble(Widen(kPassword), kDefaultConnectionKey));
        const std::string details[] = {
            std::string("Permissions=2\r\nPermissions_Details=") + Env::kPgDsn + "\r\n",
            "Permissions=0\r\nTCP_NoDelay=1\r\n",
        };
        std::string connections;
        for (int n = 1; n <= 2; ++n)
        {
            ports[n - 1] = FreePort();
            ASSERT_GT(ports[n - 1], 0);
            connections += "[Connection_" + std::to_string(n) +
                           "]\r\nActive=1\r\nType=3\r\nPort=" + std::to_string(ports[n - 1]) +
                           "\r\nTimeoutType=1\r\nPassword=" + scrambled + "\r\n" + details[n - 1];
        }
        WriteFile(prog + "/Connections.ini", connections);
        WriteFile(prog + "/Products.ini", "[Product_1]\r\nCode=NV41\r\nPath=C:\\nv\r\n");
        configuration = std::make_unique<CDadosCarregados>(Widen(prog));
        StartConnectionPool(*configuration);
        worker = std::make_unique<CTessalineWorker>(configuration.get());
        auto dispatcher = std::make_shared<CRequestDispatcher>(*configuration);
        worker->SetConnectionRunner(MakeConnectionRunner(
            *configuration, MakeSessionRunnerFactory(*configuration, dispatcher->AsFunction())));
        ASSERT_EQ(worker->Start(), 0) << ToUtf8(worker->GetStartError());
        for (int p : ports)
            ASSERT_TRUE(WaitUntil(
                [&]
                {
                    int fd = ConnectTo(p);
                    if (fd < 0)
                        return false;
                    ::close(fd);
                    return true;
                },
                kHangCeilingMs));
    }

    void TearDown() override
    {
        if (worker)
        {
            EXPECT_TRUE(worker->Stop(tess::test::kHangCeiling));
        }
        worker.reset();
        configuration.reset();
    }

    std::string Log() const
    {
        std::string all;
        if (std::filesystem::exists(prog + "/Log"))
            for (const auto& entry : std::filesystem::directory_iterator(prog + "/Log"))
                if (entry.path().extension() == ".txt")
                    all += ReadFile(entry.path().string());
        return all;
    }

    // Identified with protocol 2 (client time-out 2 s: keep-alives every 500 ms) or with the
    // fixed-position identification of protocol 1 (one byte per character).
    bool Identify(Terminal& t, int connection, bool protocol1 = false, int number = 7)
    {
        t.fd = ConnectTo(ports[connection - 1]);
        ClientFrame f;
        const std::string identification =
            protocol1 ? "NV417   device-fixed  5.0\x08" + Proof(kPassword)
                      : Separated("2", "NV41", number, Proof(kPassword), std::to_string(clientTimeout), "3");
        const bool ok = t.fd >= 0 && t.Send("01", identification) && ReadClientFrame(t.fd, f) &&
                        f.Code == "02" && f.Payload.substr(0, 2) == "OK";
        if (!ok)
            ADD_FAILURE() << "identification answered " << f.Code << " " << f.Payload << "\n" << Log();
        return ok;
    }

    // "18" to PostgreSQL (protocol 2: scrambled password) answered "96" then "12".
    bool OpenPg(Terminal& t, int connection = 2, const std::string& trims = "")
    {
        if (!Identify(t, connection))
            return false;
        t.Send("18",
               std::string(Env::kPgDsn) + "|" + Env::kPgUser + "|" + Scrambled(Env::kPgPassword) + trims);
        ClientFrame f = t.Next();
        return f.Code == "12" && f.Payload == "OK";
    }

    // A database session over either back end to either server ("18" for ODBC, "19" kind 2 with
    // a whole connection string for OLE DB), answered "12" "OK".
    enum class Target
    {
        OdbcPg,
        OdbcSqlite,
        OleDbPg,
        OleDbSqlite
    };
    static const char* Name(Target target)
    {
        switch (target)
        {
        case Target::OdbcPg:
            return "ODBC/PostgreSQL";
        case Target::OdbcSqlite:
            return "ODBC/SQLite";
        case Target::OleDbPg:
            return "OLE DB/PostgreSQL";
        case Target::OleDbSqlite:
            return "OLE DB/SQLite";
        }
        return "?";
    }
    static bool IsPg(Target target) { return target == Target::OdbcPg || target == Target::OleDbPg; }
    // `sent`, when given, runs once the request is on its way.
    bool Open(Terminal& t, Target target, const std::function<void()>& sent = {})
    {
        if (!Identify(t, 2))
            return false;
        std::string connectionString;
        switch (target)
        {
        case Target::OdbcPg:
            t.Send("18", std::string(Env::kPgDsn) + "|" + Env::kPgUser + "|" + Scrambled(Env::kPgPassword));
            break;
        case Target::OdbcSqlite:
            t.Send("18", std::string(Env::kSqliteDsn) + "||");
            break;
        case Target::OleDbPg:
            connectionString = "Provider=PGPROV;Data Source=" + Env::Get().SocketFolder() +
                               ",5432;Initial Catalog=tess;User ID=tess;Password=\"" + Env::kPgPassword + "\"";
            break;
        case Target::OleDbSqlite:
            connectionString = "Provider=LITEPROV;Initial Catalog=" + Env::Get().SqlitePath();
            break;
        }
        if (!connectionString.empty())
            AskOleDb(t, connectionString);
        if (sent)
            sent();
        // Behind crowds of silent servers the place comes at the pool's pace: only the pool's
        // bound (or the test's own count of links) ends a wait for it.
        ClientFrame f = t.Next(kOtherProcessCeilingMs);
        if (f.Code != "12" || f.Payload != "OK")
            ADD_FAILURE() << Name(target) << " opened with " << f.Code << " " << f.Payload;
        return f.Code == "12" && f.Payload == "OK";
    }
    // "19" with an OLE DB connection string.
    static bool AskOleDb(Terminal& t, const std::string& text)
    {
        return t.Send("19", "2\x08"
                            "2\x08\x08\x08\x08\x08\x08" +
                                Scrambled(text) + "\x08"
                                                  "1\x08"
                                                  "1");
    }
    // "19" for a PostgreSQL server at host and port that may never answer (it is given all the time
    // there is to connect).
    static bool AskSilent(Terminal& t, const std::string& host, int port, const std::string& user = "tess")
    {
        return AskOleDb(t, "Provider=PGPROV;Data Source=" + host + "," + std::to_string(port) +
                               ";Initial Catalog=tess;User ID=" + user + ";Password=x;Connect Timeout=600");
    }
    // The loopback address in its n-th spelling of many (0177.0.0.1, 00177.0.0.1, ...): each a
    // data source the pool has not seen yet.
    static std::string Respelled(int n)
    {
        return std::string(static_cast<size_t>(n % 200 + 1), '0') + "177.0.0.1";
    }
    // "16", then the session's end frame.
    static bool End(Terminal& t)
    {
        return t.Send("16", "") && t.Send("98", "") && t.Next().Code == "98";
    }
    // A session on the held SQLite database (FreshHeldDatabase), opened by `code` "18" or "19".
    bool OpenHeld(Terminal& t, const std::string& code, const std::string& request)
    {
        if (!Identify(t, 2))
            return false;
        if (!t.Send(code, request))
        {
            ADD_FAILURE() << code << " not sent";
            return false;
        }
        const ClientFrame opened = t.Next(kHangCeilingMs);
        EXPECT_EQ(opened.Code + opened.Payload, "12OK");
        return opened.Code + opened.Payload == "12OK";
    }
    // The session still reads the held database's one row, then ends.
    static void ExpectHeldRowAndEnd(Terminal& t)
    {
        std::vector<std::string> rows;
        EXPECT_EQ(t.Statement("SELECT count(*) AS n FROM t", &rows), "OK1");
        EXPECT_EQ(rows, (std::vector<std::string>{"n", "1"}));
        EXPECT_TRUE(End(t));
    }
    // The grace tests' pool: one place, a grace of kGraceMs, held by `holder`'s session.
    static constexpr int kGraceMs = 3000; // room for a new data source's own connect on a loaded machine
    // `first` runs on the started engine before the place is taken.
    void HoldTheOnePlace(Terminal& holder, const std::function<void()>& first = {})
    {
        StartEngine(1);
        CODBC_Manager& pool = *configuration->ConnectionPool;
        pool.SetCheckBound(std::chrono::milliseconds(kOtherProcessCeilingMs));
        if (first)
            first();
        pool.SetDisplaceAfter(std::chrono::milliseconds(kGraceMs));
        ASSERT_TRUE(Open(holder, Target::OdbcSqlite));
    }
    // Waits until the waiters in the pool now have waited a grace and a half.
    static void Overdue() { std::this_thread::sleep_for(std::chrono::milliseconds(kGraceMs * 3 / 2 + 100)); }
    // A data source whose work ends past a grace of nothing: known as slow, though it served.
    void ServeOnceSlowly(Target target)
    {
        configuration->ConnectionPool->SetDisplaceAfter(std::chrono::milliseconds(0));
        Terminal t;
        ASSERT_TRUE(Open(t, target));
        ASSERT_EQ(t.Statement("SELECT 1 AS one"), "OK1");
        ASSERT_TRUE(End(t));
        ASSERT_TRUE(WaitUntil([&] { return configuration->ConnectionPool->UseCount() == 0; }, kHangCeilingMs));
    }
    // A terminal whose request could not connect is answered with the refusal.
    static void ExpectRefused(Terminal& t)
    {
        const ClientFrame f = t.Next(kOtherProcessCeilingMs);
        EXPECT_EQ((f.Code + f.Payload).rfind("12NOTOK", 0), 0u) << f.Code << f.Payload;
    }
    // Runs SQL on the server itself (psql or the sqlite3 shell); the output.
    static std::string OnServer(Target target, const std::string& sql)
    {
        return IsPg(target) ? Env::Get().Psql(sql) : Env::Get().Sqlite(sql);
    }

    TempFolder folder;
    std::string prog;
    // More [Database] lines of the engine StartEngine starts, each ending in CRLF.
    std::string databaseSettings;
    // The time-out the terminals ask for (seconds): keep-alives come at a quarter of it, and a
    // session quiet for longer ends, so that only the tests of either may keep it short.
    int clientTimeout = kUntestedTimeOutSeconds;
    int ports[2] = {0, 0};
    std::unique_ptr<CDadosCarregados> configuration;
    std::unique_ptr<CTessalineWorker> worker;
};

std::string PgOnline(const std::string& sql, char sep = '|', bool scramble = true)
{
    const std::string s(1, sep);
    return std::string(Env::kPgDsn) + s + Env::kPgUser + s +
           (scramble ? Scrambled(Env::kPgPassword) : std::string(Env::kPgPassword)) + s + sql;
}

TEST_F(DatabaseRequests, OnlineQueryPiecesSeparatorsAndPasswords)
{
    StartEngine(0);
    // Result text lengths: titles "v" + CR, the value, CR.
    struct Case
    {
        size_t length;
        std::vector<size_t> pieces;
    } cases[] = {{999, {999}}, {1000, {1000, 0}}, {1001, {1000, 1}}, {2500, {1000, 1000, 500}}};
    for (const Case& c : cases)
    {
        Terminal t;
        ASSERT_TRUE(Identify(t, 2));
        std::string word;
        std::vector<size_t> pieces;
        const std::string text = t.Online(
            PgOnline("SELECT format('  %s  ', repeat('x', " + std::to_string(c.length - 3) + ")) AS v"), word,
            &pieces);
        EXPECT_EQ(word, "OK");
        EXPECT_EQ(pieces, c.pieces) << c.length;
        EXPECT_EQ(text, "v\r" + std::string(c.length - 3, 'x') + "\r");
        ASSERT_TRUE(t.Send("98", ""));
        EXPECT_EQ(t.Next().Code, "98");
    }
    // Separators: 0x08 lets "|" stand inside the statement; the answer joins with the same one.
    // The legacy identification sends the password in clear.
    for (bool legacy : {false, true})
    {
        for (char sep : {'|', '\x08'})
        {
            Terminal t;
            ASSERT_TRUE(Identify(t, 2, legacy));
            const std::string sql =
                sep == '|' ? "SELECT 1 AS a, ' b c ' AS b" : "SELECT 1 AS a, 'x' || '|' || 'y' AS b";
            std::string word;
            const std::string text = t.Online(PgOnline(sql, sep, !legacy), word);
            EXPECT_EQ(word, "OK") << text;
            const std::string s(1, sep);
            EXPECT_EQ(text, sep == '|' ? "a|b\r1|b c\r" : "a" + s + "b\r1" + s + "x|y\r");
        }
    }
    // A clear password from a protocol-2 terminal is no scrambled text: refused, nothing runs.
    Terminal t;
    ASSERT_TRUE(Identify(t, 2));
    std::string word;
    t.Online(PgOnline("SELECT 1", '|', false), word);
    EXPECT_EQ(word, "NOTOK");
    const std::string log = Log();
    EXPECT_EQ(log.find(Env::kPgPassword), std::string::npos);
    EXPECT_EQ(log.find(Scrambled(Env::kPgPassword)), std::string::npos);
}

TEST_F(DatabaseRequests, OnlineQueryFailuresAndRefusals)
{
    StartEngine(0);
    Env::Get().Psql("CREATE TABLE IF NOT EXISTS dr_online (n int)");
    struct Case
    {
        int connection;
        std::string payload;
        std::string word;
        std::string textStart;
    } cases[] = {
        // UPDATE: one empty "09" and OK.
        {2, PgOnline("UPDATE dr_online SET n = 1"), "OK", ""},
        {2, PgOnline("INSERT INTO dr_online VALUES (5)"), "OK", ""},
        {2, PgOnline("SELECT * FROM missing_table"), "NOTOK", "-"},
        // No result set: refused before it runs (checked below: the table does not exist).
        {2, PgOnline("CREATE TABLE dr_never (n int)"), "NOTOK", "-11:"},
        // A DSN that connection 1 does not authorise.
        {1, std::string(Env::kSqliteDsn) + "|||SELECT 1",
         "NOTOKPermission denied by Tessaline security policy!", ""},
        {2, "no_such_dsn|u|" + Scrambled("p") + "|SELECT 1", "NOTOK", "-"},
    };
    for (const Case& c : cases)
    {
        Terminal t;
        ASSERT_TRUE(Identify(t, c.connection));
        std::string word;
        std::vector<size_t> pieces;
        const std::string text = t.Online(c.payload, word, &pieces);
        EXPECT_EQ(word, c.word) << c.payload << " " << text;
        EXPECT_EQ(text.substr(0, c.textStart.size()), c.textStart) << c.payload << " " << text;
        if (c.word.size() > 5)
        {
            EXPECT_TRUE(pieces.empty());
            EXPECT_EQ(t.keepAlives, 0);
        }
    }
    EXPECT_EQ(Env::Get().Psql("SELECT count(*) FROM dr_online WHERE n = 5"), "1\n");
    EXPECT_NE(Env::Get().Psql("SELECT to_regclass('dr_never') IS NULL"), "f\n");
    EXPECT_EQ(Env::Get().Psql("SELECT to_regclass('dr_never') IS NULL"), "t\n");

    // A result cut short by a failure on its second record: NOTOK with what was read.
    Terminal t;
    ASSERT_TRUE(Identify(t, 2));
    std::string word;
    const std::string text =
        t.Online(std::string(Env::kPgCursorDsn) + "\x08" + Env::kPgUser + "\x08" +
                     Scrambled(Env::kPgPassword) + "\x08SELECT 6 / (2 - g) AS v FROM generate_series(1, 3) g",
                 word);
    EXPECT_EQ(word, "NOTOK");
    EXPECT_EQ(text, "v\r6\r");

    // Above [Database] MaxResultMB (1 MiB here): NOTOK with a clear text, never the rows.
    Terminal big;
    ASSERT_TRUE(Identify(big, 2));
    const std::string large =
        big.Online(PgOnline("SELECT repeat('y', 1000) FROM generate_series(1, 1000)"), word);
    EXPECT_EQ(word, "NOTOK");
    EXPECT_NE(large.find("MaxResultMB"), std::string::npos) << large.substr(0, 200);
}

TEST_F(DatabaseRequests, DatabaseSessionStatementsCommandsAndEnd)
{
    clientTimeout = 2; // the keep-alives' pace is tested
    StartEngine(1);
    Env::Get().Psql("CREATE TABLE IF NOT EXISTS dr_session (id int, name varchar(20))");
    Terminal t;
    ASSERT_TRUE(OpenPg(t, 2, "|0|1"));
    std::vector<std::string> rows;
    EXPECT_EQ(t.Statement("INSERT INTO dr_session VALUES (1, '  one  ')"), "OK0");
    // Blanks before INSERT: asked for rows, yet run exactly once.
    EXPECT_EQ(t.Statement("   INSERT INTO dr_session VALUES (2, 'two')"), "OK0");
    EXPECT_EQ(t.Statement("UPDATE dr_session SET name = 'deux' WHERE id = 2"), "OK0");
    EXPECT_EQ(t.Statement("select id, name from dr_session order by id", &rows), "OK2");
    // Trim left off, trim right on.
    EXPECT_EQ(rows, (std::vector<std::string>{"id\x05name", "1\x05  one",
                                              "2\x05"
                                              "deux"}));
    rows.clear();
    EXPECT_EQ(t.Statement("SELECT id FROM dr_session WHERE id > 100", &rows), "OK0");
    EXPECT_EQ(rows, (std::vector<std::string>{"id"}));
    const std::string failed = t.Statement("SELECT * FROM no_such_table");
    EXPECT_EQ(failed.substr(0, 5), "NOTOK");
    EXPECT_NE(failed.find("no_such_table"), std::string::npos);
    EXPECT_EQ(t.Statement("CREATE TABLE dr_made (n int)"), "OK0");
    EXPECT_EQ(t.Statement("DELETE FROM dr_session WHERE id = 1"), "OK0");
    // A transaction across statements stays on its connection with the pool on.
    EXPECT_EQ(t.Statement("BEGIN"), "OK0");
    EXPECT_EQ(t.Statement("INSERT INTO dr_made VALUES (7)"), "OK0");
    EXPECT_EQ(Env::Get().Psql("SELECT count(*) FROM dr_made"), "0\n");
    EXPECT_EQ(t.Statement("COMMIT"), "OK0");
    EXPECT_EQ(Env::Get().Psql("SELECT count(*) FROM dr_made"), "1\n");
    EXPECT_EQ(Env::Get().Psql("SELECT count(*) FROM dr_session"), "1\n");
    // Above the result bound: NOTOK with the reason, and the session goes on.
    const std::string large = t.Statement("SELECT repeat('y', 1000) FROM generate_series(1, 1000)");
    EXPECT_EQ(large.substr(0, 5), "NOTOK");
    EXPECT_NE(large.find("MaxResultMB"), std::string::npos);

    // A slow statement: "96" at the negotiated pace (2 s time-out: every 500 ms) meanwhile.
    const int before = t.keepAlives;
    rows.clear();
    EXPECT_EQ(t.Statement("SELECT 1 AS one FROM pg_sleep(1.6)", &rows), "OK1");
    EXPECT_GE(t.keepAlives - before, 2);

    // "20": waited run with its exit code, a run not waited for, a program that cannot start.
    ASSERT_TRUE(t.Send("20", "1" + std::string(10, '0') + "sh -c \"exit 3\""));
    ClientFrame f = t.Next();
    EXPECT_EQ(f.Code + f.Payload, "2103");
    ASSERT_TRUE(t.Send("20", "0" + std::string(10, '0') + "true"));
    f = t.Next();
    EXPECT_EQ(f.Code + f.Payload, "210");
    ASSERT_TRUE(t.Send("20", "1" + std::string(10, '0') + "/no/such/program"));
    f = t.Next();
    EXPECT_EQ(f.Code, "21");
    EXPECT_EQ(f.Payload.substr(0, 1), "1");
    EXPECT_GT(f.Payload.size(), 1u);

    ASSERT_TRUE(t.Send("16", ""));
    ASSERT_TRUE(t.Send("98", ""));
    EXPECT_EQ(t.Next().Code, "98");
    const std::string log = Log();
    EXPECT_NE(log.find("End of ODBC/OLEDB connection requested."), std::string::npos);
    EXPECT_NE(log.find("no_such_table"), std::string::npos);
    EXPECT_EQ(log.find(Env::kPgPassword), std::string::npos);
}

TEST_F(DatabaseRequests, RefusalsAndCommandPermission)
{
    StartEngine(1);
    {
        // Connection 1 may not run programs: "20" ends the session without an answer.
        Terminal t;
        ASSERT_TRUE(OpenPg(t, 1));
        ASSERT_TRUE(t.Send("20", "1" + std::string(10, '0') + "true"));
        EXPECT_EQ(t.Next(3000).Code, "--");
    }
    {
        Terminal t;
        ASSERT_TRUE(Identify(t, 1));
        t.Send("18", std::string(Env::kSqliteDsn) + "||");
        ClientFrame f = t.Next();
        EXPECT_EQ(f.Code + f.Payload, "12NOTOKPermission denied by Tessaline security policy!");
        EXPECT_EQ(t.keepAlives, 1);
    }
    {
        Terminal t;
        ASSERT_TRUE(Identify(t, 2));
        t.Send("18", std::string(Env::kPgDsn) + "|" + Env::kPgUser + "|" + Scrambled("wrong"));
        ClientFrame f = t.Next();
        EXPECT_EQ(f.Code, "12");
        EXPECT_EQ(f.Payload.substr(0, 5), "NOTOK");
    }
    const std::string log = Log();
    EXPECT_NE(log.find("ODBC \"tess_sqlite\" permission denied by Tessaline security policy!"),
              std::string::npos);
    EXPECT_NE(log.find("Execute command \"true\" permission denied"), std::string::npos);
}

TEST_F(DatabaseRequests, EncodingsRoundTrip)
{
    StartEngine(1);
    Env::Get().Psql("CREATE TABLE IF NOT EXISTS dr_text (k varchar(10), v varchar(40))");
    {
        // "11" after the legacy identification: one byte per character, password in clear.
        Terminal t;
        ASSERT_TRUE(Identify(t, 2, true));
        t.Send("11", std::string(Env::kPgDsn) + "|" + Env::kPgUser + "|" + Env::kPgPassword);
        ClientFrame f = t.Next();
        ASSERT_EQ(f.Code + f.Payload, "12OK");
        EXPECT_EQ(t.Statement("INSERT INTO dr_text VALUES ('latin', 'caf\xE9 \xFC')"), "OK0");
        std::vector<std::string> rows;
        EXPECT_EQ(t.Statement("SELECT v FROM dr_text WHERE k = 'latin'", &rows), "OK1");
        EXPECT_EQ(rows.at(1), "caf\xE9 \xFC");
    }
    EXPECT_EQ(Env::Get().Psql("SELECT v FROM dr_text WHERE k = 'latin'"), "caf\xC3\xA9 \xC3\xBC\n");
    {
        Terminal t;
        ASSERT_TRUE(OpenPg(t));
        EXPECT_EQ(
            t.Statement("INSERT INTO dr_text VALUES ('utf8', '\xE2\x82\xAC \xF0\x9F\x98\x80 \xC3\xA9')"),
            "OK0");
        std::vector<std::string> rows;
        EXPECT_EQ(t.Statement("SELECT v FROM dr_text WHERE k = 'utf8'", &rows), "OK1");
        EXPECT_EQ(rows.at(1), "\xE2\x82\xAC \xF0\x9F\x98\x80 \xC3\xA9");
        ASSERT_TRUE(t.Send("16", ""));
        ASSERT_TRUE(t.Send("98", ""));
        EXPECT_EQ(t.Next().Code, "98");
    }
    {
        // "19" kind 3 is served as ODBC with the ODBC layout; blanks around the fields go.
        Terminal t;
        ASSERT_TRUE(Identify(t, 2));
        t.Send("19", std::string("3\x08 ") + Env::kSqliteDsn + " \x08 \x08\x08" + Scrambled("x") +
                         "\x08"
                         "1\x08"
                         "1");
        ClientFrame f = t.Next();
        ASSERT_EQ(f.Code + f.Payload, "12OK");
        std::vector<std::string> rows;
        EXPECT_EQ(t.Statement("SELECT '\xC3\xA9t\xC3\xA9' AS v", &rows), "OK1");
        EXPECT_EQ(rows.at(1), "\xC3\xA9t\xC3\xA9");
    }
}

TEST_F(DatabaseRequests, OleDbSessionThroughTheProviderMapping)
{
    StartEngine(1);
    const std::string connectionString = "Provider=PGPROV;Data Source=" + Env::Get().SocketFolder() +
                                         ",5432;Initial Catalog=tess;User ID=tess;Password=\"" +
                                         Env::kPgPassword + "\"";
    // Kind 2, connection mode 2: the scrambled connection string is used as it is.
    const std::string payload = "2\x08"
                                "2\x08\x08\x08\x08\x08\x08" +
                                Scrambled(connectionString) +
                                "\x08"
                                "1\x08"
                                "1";
    {
        Terminal t;
        ASSERT_TRUE(Identify(t, 2));
        t.Send("19", payload);
        ClientFrame f = t.Next();
        ASSERT_EQ(f.Code + f.Payload, "12OK");
        std::vector<std::string> rows;
        EXPECT_EQ(t.Statement("SELECT g, 'x' || g AS t FROM generate_series(1, 3) g", &rows), "OK3");
        EXPECT_EQ(rows, (std::vector<std::string>{"g\x05t", "1\x05x1", "2\x05x2", "3\x05x3"}));
        EXPECT_EQ(t.Statement("CREATE TEMP TABLE dr_ole (n int)"), "OK0");
        EXPECT_EQ(t.Statement("SELECT * FROM no_such_table").substr(0, 5), "NOTOK");
        ASSERT_TRUE(t.Send("16", ""));
        ASSERT_TRUE(t.Send("98", ""));
        EXPECT_EQ(t.Next().Code, "98");
    }
    {
        // Connection 1 has no OLE DB permission: refused, and the log shows the masked string.
        Terminal t;
        ASSERT_TRUE(Identify(t, 1));
        t.Send("19", payload);
        ClientFrame f = t.Next();
        EXPECT_EQ(f.Code + f.Payload, "12NOTOKPermission denied by Tessaline security policy!");
    }
    const std::string log = Log();
    EXPECT_NE(log.find("OLEDB connection requested."), std::string::npos);
    // A supplied connection string is masked whole.
    EXPECT_NE(log.find("OLEDB \"Connection string not logged"), std::string::npos) << log;
    EXPECT_EQ(log.find("PGPROV"), std::string::npos);
    EXPECT_EQ(log.find(Env::kPgPassword), std::string::npos);
}

TEST_F(DatabaseRequests, LostLinkAndParallelTerminalsOnOnePooledConnection)
{
    StartEngine(1, 64);
    {
        // The terminal goes away while its result is being sent.
        Terminal t;
        ASSERT_TRUE(OpenPg(t));
        EXPECT_EQ(t.Statement("BEGIN"), "OK0");
        ASSERT_TRUE(t.Send("13", "SELECT g, repeat('z', 200) FROM generate_series(1, 20000) g"));
        ClientFrame f = t.Next();
        EXPECT_EQ(f.Code + f.Payload, "15OK20000");
        ::close(t.fd);
        t.fd = -1;
    }
    // The one pooled connection comes back usable, its transaction rolled back.
    auto run = [&](int count)
    {
        Terminal t;
        if (!OpenPg(t))
            return std::string("not opened");
        std::vector<std::string> rows;
        const std::string status = t.Statement(
            "SELECT g FROM generate_series(1, " + std::to_string(count) + ") g ORDER BY g", &rows);
        if (status != "OK" + std::to_string(count))
            return status;
        for (int i = 1; i <= count; ++i)
            if (rows.at(static_cast<size_t>(i)) != std::to_string(i))
                return "row " + std::to_string(i) + " is " + rows.at(static_cast<size_t>(i));
        t.Send("16", "");
        return std::string("ok");
    };
    auto a = std::async(std::launch::async, run, 3000);
    auto b = std::async(std::launch::async, run, 4000);
    EXPECT_EQ(a.get(), "ok");
    EXPECT_EQ(b.get(), "ok");
    EXPECT_EQ(run(5), "ok");
}

// One terminal's uncommitted work never reaches another through the pool, whatever form began
// its transaction, over either back end and either server: a second terminal with the same
// parameters sees exactly what is committed and commits nothing of the first one's, and once the
// first terminal ended ("16" or a dropped link) the connection it used is handed on rolled back,
// so a third terminal's COMMIT on it makes nothing permanent.
TEST_F(DatabaseRequests, UncommittedWorkNeverCrossesTerminals)
{
    StartEngine(2);
    Env::Get().Psql("CREATE TABLE IF NOT EXISTS tx_probe (tag varchar(40))");
    Env::Get().Sqlite("CREATE TABLE IF NOT EXISTS tx_probe (tag varchar(40))");
    // `pg`/`sqlite`: the form leaves a transaction open on that server. A statement list opens
    // none on either: psqlODBC commits what a list that does not start with BEGIN opened, and the
    // SQLite driver refuses a list; it runs all the same, to show that nothing else leaks.
    struct Form
    {
        const char* sql;
        bool pg, sqlite;
    } const forms[] = {
        {"BEGIN", true, true},
        {"/* x */ BEGIN", true, true},
        {"select 1; begin", false, false},
        {"start transaction", true, false},
        {"savepoint s1", false, true},
    };
    int n = 0;
    for (Target target : {Target::OdbcPg, Target::OleDbPg, Target::OdbcSqlite, Target::OleDbSqlite})
    {
        for (const Form& form : forms)
        {
            const bool opens = IsPg(target) ? form.pg : form.sqlite;
            for (bool dropLink : {false, true})
            {
                const std::string tag = "t" + std::to_string(++n);
                const std::string count = "SELECT count(*) FROM tx_probe WHERE tag = '" + tag + "'";
                SCOPED_TRACE(std::string(Name(target)) + ", " + form.sql + (dropLink ? ", link dropped" : ", \"16\""));
                Terminal t8;
                ASSERT_TRUE(Open(t8, target));
                const std::string began = t8.Statement(form.sql);
                if (opens)
                {
                    EXPECT_EQ(began.substr(0, 2), "OK") << began;
                }
                EXPECT_EQ(t8.Statement("INSERT INTO tx_probe VALUES ('" + tag + "')"), "OK0");
                const std::string committed = OnServer(target, count);
                if (opens)
                {
                    EXPECT_EQ(committed, "0\n");
                }

                Terminal t9;
                ASSERT_TRUE(Open(t9, target));
                std::vector<std::string> rows;
                EXPECT_EQ(t9.Statement(count, &rows), "OK1");
                EXPECT_EQ(rows.at(1) + "\n", committed);
                t9.Statement("COMMIT"); // has nothing of its own to commit: either answer will do

                if (dropLink)
                {
                    ::close(t8.fd);
                    t8.fd = -1;
                }
                else
                {
                    EXPECT_TRUE(End(t8));
                }
                // t9 still holds its connection, so the one t8 used stays open in the pool.
                ASSERT_TRUE(WaitUntil([&] { return configuration->ConnectionPool->UseCount() == 1; }, 30000))
                    << configuration->ConnectionPool->UseCount();
                Terminal t10;
                ASSERT_TRUE(Open(t10, target));
                t10.Statement("COMMIT");
                EXPECT_TRUE(End(t10));
                EXPECT_TRUE(End(t9));
                EXPECT_EQ(OnServer(target, count), committed);
            }
        }
    }
    // Committed work does arrive: the probe above can see it.
    Terminal t;
    ASSERT_TRUE(Open(t, Target::OleDbSqlite));
    EXPECT_EQ(t.Statement("/* x */ BEGIN"), "OK0");
    EXPECT_EQ(t.Statement("INSERT INTO tx_probe VALUES ('kept')"), "OK0");
    EXPECT_EQ(t.Statement("COMMIT"), "OK0");
    EXPECT_TRUE(End(t));
    EXPECT_EQ(Env::Get().Sqlite("SELECT count(*) FROM tx_probe WHERE tag = 'kept'"), "1\n");
}

// A terminal that drops its link while its statement runs: the statement is cancelled on the
// server and the pool slot is handed back at once, for "13" over either back end and for "08".
TEST_F(DatabaseRequests, AStatementOfALostTerminalIsCancelledAndItsSlotHandedBack)
{
    clientTimeout = 2; // the first keep-alive shows the statement runs
    StartEngine(2);
    constexpr char kSleep[] = "select 7 as done, pg_sleep(600)";
    // Long enough on SQLite that no run of this test would see it end.
    constexpr char kSqliteLong[] =
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
    auto sleepers = [] {
        // A result read in blocks runs inside the driver's cursor declaration.
        return Env::Get().Psql("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%select 7 as done%' "
                               "AND pid <> pg_backend_pid()");
    };
    // Waits until the engine is working on the terminal's request (its first "96").
    auto working = [](Terminal& t) {
        ClientFrame f;
        return ReadClientFrame(t.fd, f, kHangCeilingMs) && f.Code == "96";
    };
    for (Target target : {Target::OdbcPg, Target::OleDbPg, Target::OdbcSqlite, Target::OleDbSqlite})
    {
        SCOPED_TRACE(Name(target));
        Terminal a, b;
        ASSERT_TRUE(Open(a, target));
        ASSERT_TRUE(Open(b, target));
        const std::string sql = IsPg(target) ? kSleep : kSqliteLong;
        ASSERT_TRUE(a.Send("13", sql));
        ASSERT_TRUE(b.Send("13", sql));
        ASSERT_TRUE(working(a));
        ASSERT_TRUE(working(b));
        if (IsPg(target))
        {
            ASSERT_TRUE(WaitUntil([&] { return sleepers() == "2\n"; }, kOtherProcessCeilingMs)) << sleepers();
        }
        ::close(a.fd);
        a.fd = -1;
        ::close(b.fd);
        b.fd = -1;
        // Both slots come back while the statements would still run for minutes.
        Terminal c;
        ASSERT_TRUE(Open(c, target));
        std::vector<std::string> rows;
        EXPECT_EQ(c.Statement("SELECT 5 AS five", &rows), "OK1");
        EXPECT_TRUE(End(c));
        if (IsPg(target))
        {
            EXPECT_TRUE(WaitUntil([&] { return sleepers() == "0\n"; }, kOtherProcessCeilingMs)) << sleepers();
        }
        EXPECT_TRUE(WaitUntil([&] { return configuration->ConnectionPool->UseCount() == 0; }, 30000));
    }

    // "08" runs on a connection of its own: cancelled the same way.
    {
        Terminal t;
        ASSERT_TRUE(Identify(t, 2));
        ASSERT_TRUE(t.Send("08", PgOnline(kSleep)));
        ASSERT_TRUE(working(t));
        ASSERT_TRUE(WaitUntil([&] { return sleepers() == "1\n"; }, kOtherProcessCeilingMs)) << sleepers();
        ::close(t.fd);
        t.fd = -1;
        EXPECT_TRUE(WaitUntil([&] { return sleepers() == "0\n"; }, kOtherProcessCeilingMs)) << sleepers();
    }

    // The engine stops under a running statement: the session ends and the statement with it.
    Terminal t;
    ASSERT_TRUE(Open(t, Target::OdbcPg));
    ASSERT_TRUE(t.Send("13", kSleep));
    ASSERT_TRUE(working(t));
    ASSERT_TRUE(WaitUntil([&] { return sleepers() == "1\n"; }, kOtherProcessCeilingMs)) << sleepers();
    EXPECT_TRUE(worker->Stop(std::chrono::seconds(30)));
    worker.reset();
    EXPECT_TRUE(WaitUntil([&] { return sleepers() == "0\n"; }, kOtherProcessCeilingMs)) << sleepers();
}

// Failure texts as the terminal reads them: "08" gives the result open's codes (a statement the
// server refuses, one that yields no result set and was not run); "13" gives the back end's own
// form; and a result read is logged with its two lines.
TEST_F(DatabaseRequests, FailureTextsAndRecordsetLogLines)
{
    StartEngine(1);
    for (const std::string dsn : {Env::kPgDsn, Env::kSqliteDsn})
    {
        SCOPED_TRACE(dsn);
        const std::string password = dsn == Env::kPgDsn ? Scrambled(Env::kPgPassword) : std::string();
        const std::string user = dsn == Env::kPgDsn ? Env::kPgUser : "";
        auto online = [&](const std::string& sql) {
            Terminal t;
            if (!Identify(t, 2))
                return std::string("not identified");
            std::string word;
            const std::string text = t.Online(dsn + "|" + user + "|" + password + "|" + sql, word);
            return word + " " + text;
        };
        const std::string refused = online("select nonsense");
        EXPECT_EQ(refused.rfind("NOTOK -107:-6 - Error executing SQL query!\r\n", 0), 0u) << refused;
        EXPECT_EQ(refused.find("select nonsense\r\n"), std::string::npos) << refused;
        EXPECT_NE(refused.find("nonsense"), std::string::npos) << refused;
        EXPECT_EQ(online("create table dr_never_made (n int)"),
                  "NOTOK -11:-6 - Error executing SQL query!\r\nOperation failed, no columns selected.");
    }
    EXPECT_EQ(Env::Get().Psql("SELECT to_regclass('dr_never_made') IS NULL"), "t\n");
    EXPECT_EQ(Env::Get().Sqlite("SELECT count(*) FROM sqlite_master WHERE name = 'dr_never_made'"), "0\n");

    for (Target target : {Target::OdbcPg, Target::OleDbPg, Target::OdbcSqlite, Target::OleDbSqlite})
    {
        SCOPED_TRACE(Name(target));
        const bool oledb = target == Target::OleDbPg || target == Target::OleDbSqlite;
        Terminal t;
        ASSERT_TRUE(Open(t, target));
        const std::string query = t.Statement("select nonsense");
        const std::string insert = t.Statement("INSERT INTO no_such_table VALUES (1)");
        if (oledb)
        {
            EXPECT_EQ(query.rfind("NOTOK-3 - ", 0), 0u) << query;
            EXPECT_EQ(query.substr(query.size() - 17), "\r\nselect nonsense") << query;
            EXPECT_EQ(insert.rfind("NOTOK-3 - ", 0), 0u) << insert;
            EXPECT_EQ(insert.substr(insert.size() - 38), "\r\nINSERT INTO no_such_table VALUES (1)") << insert;
        }
        else
        {
            EXPECT_EQ(query.rfind("NOTOK-6 - Error executing SQL query!\r\n", 0), 0u) << query;
            EXPECT_EQ(query.find("select nonsense\r\n"), std::string::npos) << query;
            EXPECT_EQ(insert.rfind("NOTOK-9 - Error executing SQL query!\r\nINSERT INTO no_such_table VALUES (1)\r\n",
                                   0),
                      0u)
                << insert;
        }
        std::vector<std::string> rows;
        EXPECT_EQ(t.Statement("SELECT 'r' AS v", &rows), "OK1");
        EXPECT_TRUE(End(t));
    }
    // Each rows statement: executed, retrieving, retrieved, in that order.
    const std::string log = Log();
    size_t count = 0;
    for (size_t at = log.find("Retrieving Recordset"); at != std::string::npos;
         at = log.find("Retrieving Recordset", at + 1))
    {
        ++count;
        const size_t executed = log.rfind("Executed SQL (", at);
        const size_t retrieved = log.find("Recordset retrieved (", at);
        EXPECT_NE(executed, std::string::npos);
        ASSERT_NE(retrieved, std::string::npos);
        EXPECT_NE(log.find(" ms)", retrieved), std::string::npos);
        EXPECT_LT(retrieved, log.find("Sending answer (", at));
    }
    EXPECT_EQ(count, 4u) << log;
}

TEST(DatabaseRequestWords, Classification)
{
    for (const char16_t* s :
         {u"INSERT x", u"delete", u"Update", u"CREATE", u"begin", u"ALTER", u"DROPX", u"MERGED"})
        EXPECT_TRUE(IsStatementWithoutRows(s)) << ToUtf8(s);
    for (const char16_t* s : {u" INSERT", u"select", u"DRO", u"WITH x AS (DELETE)"})
        EXPECT_FALSE(IsStatementWithoutRows(s)) << ToUtf8(s);
    EXPECT_FALSE(IsOnlineStatementWithoutRows(u"CREATE TABLE x"));
    EXPECT_TRUE(IsOnlineStatementWithoutRows(u"insert"));

    const std::u16string key(kDefaultRequestKey);
    DatabaseSessionParameters p = ParseDatabaseSession(
        u"19", u"3\x08 dsn \x08 db \x08 u \x08" + Scramble(u"pw", key) + u"\x08 0 \x08", false, key);
    EXPECT_EQ(p.Kind, 3);
    EXPECT_EQ(p.DataSource, u"dsn");
    EXPECT_EQ(p.Database, u"db");
    EXPECT_EQ(p.Password, u"pw");
    EXPECT_FALSE(p.TrimLeft);
    EXPECT_TRUE(p.TrimRight);
    p = ParseDatabaseSession(u"11", u"dsn|u|pw", false, key);
    EXPECT_EQ(p.Password, u"pw");
    EXPECT_TRUE(p.FieldError.empty());
    p = ParseDatabaseSession(u"18", u"dsn|u|pw", true, key);
    EXPECT_FALSE(p.FieldError.empty());
}

} // namespace

namespace
{

// PostgreSQL restarted (fast shutdown: every connection cut) while a crowd of database
// sessions works through a pool of three: each statement in flight gets its own rows or a
// clear failure, never another's rows and never a hang; afterwards every new session succeeds
// on the same pool and no pooled connection stays in use.
// The server restarts while a pooled connection sits idle: the next terminal that gets it is
// served on a new connection, not told "12" OK and then that the connection is down.
TEST_F(DatabaseRequests, AfterAServerRestartTheNextSessionOnAnIdleConnectionWorks)
{
    StartEngine(2);
    for (Target target : {Target::OdbcPg, Target::OleDbPg})
    {
        Terminal seven, eight, nine;
        ASSERT_TRUE(Open(seven, target)); // keeps the pool's connections open
        ASSERT_TRUE(Open(eight, target));
        std::vector<std::string> before, after, served;
        EXPECT_EQ(eight.Statement("SELECT pg_backend_pid()", &before).rfind("OK", 0), 0u) << Name(target);
        EXPECT_TRUE(End(eight)) << Name(target);
        // Terminal 8's connection is back in the pool (reset) before the server goes.
        ASSERT_TRUE(WaitUntil([&] { return configuration->ConnectionPool->UseCount() == 1; }, kHangCeilingMs));
        ASSERT_EQ(Env::Get().Restart(), "");
        ASSERT_TRUE(Open(nine, target));
        const std::string answer = nine.Statement("SELECT pg_backend_pid()", &after);
        EXPECT_EQ(answer.rfind("OK", 0), 0u) << Name(target) << ": " << answer;
        EXPECT_NE(after, before) << Name(target);
        EXPECT_EQ(nine.Statement("SELECT 'served'", &served).rfind("OK", 0), 0u) << Name(target);
        ASSERT_EQ(served.size(), 2u) << Name(target); // titles, the row
        EXPECT_EQ(served[1], "served") << Name(target);
        EXPECT_TRUE(End(nine)) << Name(target);
        End(seven); // its connection went with the server
        ASSERT_TRUE(WaitUntil([&] { return configuration->ConnectionPool->UseCount() == 0; }, kHangCeilingMs));
    }
}

TEST_F(DatabaseRequests, ServerRestartUnderLoadIsReconnected)
{
    StartEngine(3);
    constexpr int kSessions = 9;
    std::atomic<int> rows{0}, failures{0}, wrong{0}, slow{0};
    auto crowd = [&](int wave, int statements) {
        std::vector<std::thread> threads;
        for (int i = 0; i < kSessions; ++i)
            threads.emplace_back([&, i, wave, statements] {
                Terminal t;
                if (!Identify(t, 2) ||
                    !t.Send("18", std::string(Env::kPgDsn) + "|" + Env::kPgUser + "|" + Scrambled(Env::kPgPassword)))
                {
                    ++failures;
                    return;
                }
                ClientFrame opened = t.Next(30000);
                if (opened.Code != "12" || opened.Payload != "OK")
                {
                    ++failures;
                    return;
                }
                for (int n = 0; n < statements; ++n)
                {
                    const std::string tag = "tag-" + std::to_string(wave) + "-" + std::to_string(i) + "-" +
                                            std::to_string(n);
                    const auto began = std::chrono::steady_clock::now();
                    std::vector<std::string> data;
                    const std::string answer = t.Statement("SELECT '" + tag + "' AS v, pg_sleep(0.02)", &data);
                    if (std::chrono::steady_clock::now() - began > tess::test::kHangCeiling)
                        ++slow;
                    if (answer.rfind("OK", 0) == 0)
                    {
                        std::string all;
                        for (const std::string& d : data)
                            all += d;
                        if (all.find(tag) != std::string::npos)
                            ++rows;
                        else
                            ++wrong;
                    }
                    else
                    {
                        // "NOTOK" with the reason, or the session ended: a clear end either way.
                        EXPECT_TRUE(answer.rfind("NOTOK", 0) == 0 || answer.rfind("frame", 0) == 0) << answer;
                        ++failures;
                        if (answer.rfind("frame", 0) == 0)
                            return;
                    }
                }
                t.Send("16", "");
                t.Send("98", "");
                EXPECT_EQ(t.Next().Code, "98");
            });
        return threads;
    };

    std::vector<std::thread> first = crowd(1, 40);
    ASSERT_TRUE(WaitUntil([&] { return rows.load() >= kSessions; }, 30000)) << "the crowd never got going";
    const std::string restarted = Env::Get().Restart(300);
    for (std::thread& t : first)
        t.join();
    ASSERT_EQ(restarted, "");
    EXPECT_EQ(wrong.load(), 0) << "a statement got rows that were not its own";
    EXPECT_EQ(slow.load(), 0) << "a statement waited past its bound";
    EXPECT_GT(failures.load(), 0) << "the restart cut no session: the test proves nothing";

    // Later sessions all succeed on the same pool.
    rows = 0;
    failures = 0;
    std::vector<std::thread> second = crowd(2, 5);
    for (std::thread& t : second)
        t.join();
    EXPECT_EQ(failures.load(), 0) << Log();
    EXPECT_EQ(rows.load(), kSessions * 5);
    EXPECT_EQ(wrong.load(), 0);
    ASSERT_NE(configuration->ConnectionPool, nullptr);
    EXPECT_TRUE(WaitUntil([&] { return configuration->ConnectionPool->UseCount() == 0; }, kHangCeilingMs))
        << configuration->ConnectionPool->UseCount() << " pooled connections still in use";
}

} // namespace

// One terminal's connect to a server that takes the TCP connection and never answers holds up
// no other terminal: meanwhile an open SQLite session runs a statement and ends (its connection
// closed, no pool), and a new one connects, runs and ends. The hanging terminal is answered only
// once the server drops its link.
TEST_F(DatabaseRequests, AConnectThatHangsHoldsUpNoOtherSession)
{
    StartEngine(0);
    SilentServer silent;
    ASSERT_GT(silent.Port(), 0);
    Terminal open;
    ASSERT_TRUE(Open(open, Target::OdbcSqlite));

    Terminal hanging;
    ASSERT_TRUE(Identify(hanging, 2));
    const std::string connectionString = "Provider=PGPROV;Data Source=127.0.0.1," + std::to_string(silent.Port()) +
                                         ";Initial Catalog=tess;User ID=tess;Password=x";
    ASSERT_TRUE(AskOleDb(hanging, connectionString));
    std::atomic<bool> answered{false};
    std::string answer;
    std::thread reader([&] {
        const ClientFrame f = hanging.Next(kHangCeilingMs * 4);
        answer = f.Code + f.Payload;
        answered = true;
    });
    ASSERT_TRUE(silent.AwaitClient());

    auto others = std::async(std::launch::async, [&] {
        std::string failures;
        std::vector<std::string> rows;
        if (open.Statement("SELECT 1 AS one", &rows) != "OK1")
            failures += "statement of the open session; ";
        if (!End(open))
            failures += "end of the open session; ";
        Terminal fresh;
        if (!Open(fresh, Target::OdbcSqlite))
            failures += "new session; ";
        else if (fresh.Statement("SELECT 2 AS two") != "OK1" || !End(fresh))
            failures += "statement or end of the new session; ";
        return failures;
    });
    const bool served = others.wait_for(kHangCeiling) == std::future_status::ready;
    EXPECT_TRUE(served) << "the other sessions waited for the connect that hangs";
    EXPECT_FALSE(answered.load()) << answer;
    silent.Close();
    reader.join();
    EXPECT_EQ(answer.substr(0, 7), "12NOTOK");
    EXPECT_EQ(others.get(), "");
}

// psqlODBC's narrow (ANSI) driver, in a UTF8 database and in a LATIN1 one whose data source
// leaves the client encoding at SQL_ASCII: "13" stores the terminal's characters as themselves
// and reads them back, for two terminals in turn on the one pooled connection, and "08" reads
// them too.
TEST_F(DatabaseRequests, NarrowDriverSessionsKeepTheCharacters)
{
    StartEngine(1);
    for (const auto& c : Env::kPgAnsiSources)
    {
        SCOPED_TRACE(c.Dsn);
        int status = -1;
        const std::string made = Env::Get().Psql(
            "DROP TABLE IF EXISTS dr_narrow; CREATE TABLE dr_narrow (k int, v varchar(20))", &status, c.Database);
        ASSERT_EQ(status, 0) << made;
        for (int k = 1; k <= 2; ++k)
        {
            Terminal t;
            ASSERT_TRUE(Identify(t, 2));
            t.Send("18", std::string(c.Dsn) + "|" + Env::kPgUser + "|" + Scrambled(Env::kPgPassword));
            ClientFrame f = t.Next();
            ASSERT_EQ(f.Code + f.Payload, "12OK");
            const std::string key = std::to_string(k);
            EXPECT_EQ(t.Statement("INSERT INTO dr_narrow VALUES (" + key + ", 'B\xC3\xA9 Nut \xC3\xA7')"), "OK0");
            std::vector<std::string> rows;
            EXPECT_EQ(t.Statement("SELECT k, v FROM dr_narrow WHERE v = 'B\xC3\xA9 Nut \xC3\xA7' AND k = " + key,
                                  &rows),
                      "OK1");
            EXPECT_EQ(rows, (std::vector<std::string>{"k\x05v", key + "\x05" "B\xC3\xA9 Nut \xC3\xA7"}));
            EXPECT_TRUE(End(t));
        }
        EXPECT_EQ(Env::Get().Psql("SELECT encode(convert_to(v, 'UTF8'), 'hex') FROM dr_narrow ORDER BY k", nullptr,
                                  c.Database),
                  "42c3a9204e757420c3a7\n42c3a9204e757420c3a7\n");

        Terminal t;
        ASSERT_TRUE(Identify(t, 2));
        std::string word;
        const std::string text = t.Online(std::string(c.Dsn) + "|" + Env::kPgUser + "|" + Scrambled(Env::kPgPassword) +
                                              "|SELECT v FROM dr_narrow WHERE k = 1",
                                          word);
        EXPECT_EQ(word, "OK");
        EXPECT_EQ(text, "v\rB\xC3\xA9 Nut \xC3\xA7\r");
    }
}

// A statement whose rows fail while they are read is answered "NOTOK" with the reason, and the
// session goes on: here a row that fails in the fetch (a server-side cursor, one row at a time).
TEST_F(DatabaseRequests, AStatementWhoseRowsFailIsAnsweredNotok)
{
    StartEngine(1);
    Terminal t;
    ASSERT_TRUE(Identify(t, 2));
    t.Send("18", std::string(Env::kPgCursorDsn) + "|" + Env::kPgUser + "|" + Scrambled(Env::kPgPassword));
    ClientFrame f = t.Next();
    ASSERT_EQ(f.Code + f.Payload, "12OK");
    const std::string failed = t.Statement("SELECT 6 / (2 - g) AS v FROM generate_series(1, 3) g");
    EXPECT_EQ(failed.substr(0, 5), "NOTOK") << failed;
    EXPECT_NE(failed.find("division by zero"), std::string::npos) << failed;
    std::vector<std::string> rows;
    EXPECT_EQ(t.Statement("SELECT 5 AS five", &rows), "OK1");
    EXPECT_EQ(rows, (std::vector<std::string>{"five", "5"}));
    EXPECT_TRUE(End(t));
    EXPECT_NE(Log().find("Unable to retrieve next record!"), std::string::npos);
}

// Floating values over the whole double range through every back end to the terminal, with the
// pool on: each value's text follows the number rule, NaN and the infinities are plain texts,
// and the engine serves the next statement. (A value near DBL_MAX used to end the process.)
TEST_F(DatabaseRequests, FloatsOfAnySizeReachTheTerminalAsTheirText)
{
    StartEngine(1);
    std::string pgSelect = "SELECT ", pgTitles, pgTexts;
    size_t n = 0;
    auto add = [&](const char* literal, const char* text) {
        const std::string name = "c" + std::to_string(n);
        pgSelect += std::string(n ? ", " : "") + literal + " AS " + name;
        pgTitles += (n ? "\x05" : "") + name;
        pgTexts += std::string(n ? "\x05" : "") + text;
        ++n;
    };
    for (const auto& c : kExtremeDoubles)
        add(c.pgLiteral, c.text);
    for (const auto& c : kExtremeFloats)
        add(c.pgLiteral, c.text);
    // SQLite keeps no NaN; 9e999 is its infinity.
    const std::string liteSelect = "SELECT CAST(1e308 AS REAL) AS a, CAST(-1e308 AS REAL) AS b, "
                                   "CAST(1.79e308 AS REAL) AS c, CAST(9e999 AS REAL) AS d, "
                                   "CAST(-9e999 AS REAL) AS e, CAST(4.9406564584124654e-324 AS REAL) AS f";
    const std::string liteRows = "a\x05" "b\x05" "c\x05" "d\x05" "e\x05" "f|"
                                 "100000000000000E+294\x05-100000000000000E+294\x05" "179000000000000E+294\x05"
                                 "Infinity\x05-Infinity\x05" "0";
    for (Target target : {Target::OdbcPg, Target::OleDbPg, Target::OdbcSqlite, Target::OleDbSqlite})
    {
        SCOPED_TRACE(Name(target));
        Terminal t;
        ASSERT_TRUE(Open(t, target));
        std::vector<std::string> rows;
        EXPECT_EQ(t.Statement(IsPg(target) ? pgSelect : liteSelect, &rows), "OK1");
        std::string joined;
        for (const std::string& row : rows)
            joined += (joined.empty() ? "" : "|") + row;
        EXPECT_EQ(joined, IsPg(target) ? pgTitles + "|" + pgTexts : liteRows);
        rows.clear();
        EXPECT_EQ(t.Statement("SELECT 5 AS five", &rows), "OK1");
        EXPECT_EQ(rows, (std::vector<std::string>{"five", "5"}));
        EXPECT_TRUE(End(t));
    }
    // The on-line query takes the same path.
    Terminal t;
    ASSERT_TRUE(Identify(t, 2));
    std::string word;
    EXPECT_EQ(t.Online(PgOnline("SELECT '-1e308'::float8 AS v"), word), "v\r-100000000000000E+294\r");
    EXPECT_EQ(word, "OK");
}

// A server goes silent behind idle pooled connections: the session that gets one of them waits
// no longer than the pool's check bound and is answered NOTOK (its connection is given up and a
// new connect is refused), while sessions on other data sources are served meanwhile.
TEST_F(DatabaseRequests, ASilentServerBehindPooledConnectionsHoldsUpNoOtherSession)
{
    StartEngine(3);
    configuration->ConnectionPool->SetCheckBound(std::chrono::seconds(5));
    SilencingRelay relay(Env::Get().SocketFolder() + "/.s.PGSQL.5432");
    ASSERT_GT(relay.Port(), 0);
    const std::string relayed = "Provider=PGPROV;Data Source=127.0.0.1," + std::to_string(relay.Port()) +
                                ";Initial Catalog=tess;User ID=tess;Password=\"" + Env::kPgPassword + "\"";
    auto openRelayed = [&](Terminal& t) {
        return Identify(t, 2) && AskOleDb(t, relayed);
    };
    // A session that stays keeps the pool's connections open; two sessions through the relay
    // leave two connections idle in the pool.
    Terminal keeper;
    ASSERT_TRUE(Open(keeper, Target::OdbcSqlite));
    {
        Terminal a, b;
        ASSERT_TRUE(openRelayed(a));
        ASSERT_EQ(a.Next().Code + "", "12");
        ASSERT_TRUE(openRelayed(b));
        ASSERT_EQ(b.Next().Code + "", "12");
        EXPECT_EQ(a.Statement("SELECT 1 AS one"), "OK1");
        EXPECT_EQ(b.Statement("SELECT 2 AS two"), "OK1");
        EXPECT_TRUE(End(a));
        EXPECT_TRUE(End(b));
    }
    ASSERT_TRUE(WaitUntil([&] { return configuration->ConnectionPool->UseCount() == 1; }, kHangCeilingMs));
    relay.Silence();
    // Past the moment in which a connection just reset is handed out without a check.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    Terminal silent;
    ASSERT_TRUE(openRelayed(silent));
    std::atomic<bool> answered{false};
    std::string answer;
    std::thread reader([&] {
        ClientFrame f = silent.Next(kHangCeilingMs * 2);
        if (f.Code == "12" && f.Payload == "OK")
            f = ClientFrame{"", silent.Statement("SELECT 3 AS three"), ""};
        answer = f.Code + f.Payload;
        answered = true;
    });
    // The pool speaks to the silent server for that session now.
    ASSERT_TRUE(WaitUntil([&] { return relay.UnansweredBytes() > 0; }, kHangCeilingMs));

    auto others = std::async(std::launch::async, [&] {
        std::string failures;
        if (keeper.Statement("SELECT 1 AS one") != "OK1")
            failures += "statement of the open session; ";
        for (Target target : {Target::OdbcPg, Target::OdbcSqlite, Target::OleDbPg})
        {
            Terminal t;
            if (!Open(t, target) || t.Statement("SELECT 2 AS two") != "OK1" || !End(t))
                failures += std::string(Name(target)) + "; ";
        }
        return failures;
    });
    EXPECT_EQ(others.wait_for(kHangCeiling), std::future_status::ready)
        << "the other sessions waited for the silent server";
    EXPECT_FALSE(answered.load()) << "answered before the others were served: " << answer;
    EXPECT_EQ(others.get(), "");
    // Within the check bound the silent session is answered, and it never got the connection.
    EXPECT_TRUE(WaitUntil([&] { return answered.load(); }, kHangCeilingMs)) << "no answer for the silent session";
    if (!answered)
        relay.Drop(); // the wait ends with the links
    reader.join();
    EXPECT_TRUE(answer.rfind("12NOTOK", 0) == 0 || answer.rfind("NOTOK", 0) == 0) << answer << Log();
}

// Integers at and past the limits of every integer width, kept by SQLite in columns that declare
// narrower types (its `integer` is SQL_INTEGER, and so is a literal): "13" over OLE DB answers
// each value as the ODBC path does, byte for byte, and a value no 64-bit integer of the column's
// signedness holds is an error for the statement, never another number. (OLE DB used to read
// these columns as 32-bit: 9223372036854775807 came as -1, 4294967296 as 0.)
TEST_F(DatabaseRequests, IntegersPastTheirDeclaredWidthReachTheTerminalExactlyOrFail)
{
    StartEngine(2);
    const char* const values[] = {
        "0", "127", "128", "-128", "-129", "255", "256", "32767", "32768", "-32768", "-32769", "65535", "65536",
        "2147483647", "2147483648", "-2147483648", "-2147483649", "4294967295", "4294967296", "9007199254740993",
        "-9007199254740993", "9223372036854775807", "-9223372036854775808"};
    std::string insert = "DROP TABLE IF EXISTS lim; CREATE TABLE lim (k integer, i integer, s smallint, "
                         "t tinyint, b bigint, u integer unsigned); ";
    for (size_t k = 0; k < std::size(values); ++k)
    {
        const std::string v = values[k];
        insert += "INSERT INTO lim VALUES (" + std::to_string(k) + ", " + v + ", " + v + ", " + v + ", " + v + ", " +
                  (v[0] == '-' ? "0" : v) + "); ";
    }
    // Past every integer: SQLite keeps these as a real, a fraction and a text.
    insert += "INSERT INTO lim VALUES (100, 9223372036854775808, 1.5, '12abc', '0x10', -1);";
    int status = -1;
    ASSERT_EQ(Env::Get().Sqlite(insert, &status), "");
    ASSERT_EQ(status, 0);

    Terminal odbc, oledb;
    ASSERT_TRUE(Open(odbc, Target::OdbcSqlite));
    ASSERT_TRUE(Open(oledb, Target::OleDbSqlite));
    std::string expected = "k\x05i\x05s\x05t\x05" "b\x05u";
    for (size_t k = 0; k < std::size(values); ++k)
    {
        const std::string v = values[k];
        expected += "|" + std::to_string(k) + "\x05" + v + "\x05" + v + "\x05" + v + "\x05" + v + "\x05" +
                    (v[0] == '-' ? "0" : v);
    }
    for (Terminal* t : {&odbc, &oledb})
    {
        SCOPED_TRACE(t == &odbc ? "ODBC" : "OLE DB");
        std::vector<std::string> rows;
        EXPECT_EQ(t->Statement("SELECT k, i, s, t, b, u FROM lim WHERE k < 100 ORDER BY k", &rows),
                  "OK" + std::to_string(std::size(values)));
        std::string joined;
        for (const std::string& row : rows)
            joined += (joined.empty() ? "" : "|") + row;
        EXPECT_EQ(joined, expected);
        rows.clear();
        EXPECT_EQ(t->Statement("SELECT 9223372036854775807 AS v, -9223372036854775808 AS w", &rows), "OK1");
        EXPECT_EQ(rows, (std::vector<std::string>{"v\x05w", "9223372036854775807\x05-9223372036854775808"}));
    }
    // The ODBC path gives each value past the limits as its text; OLE DB fails the statement
    // with the value, and the session goes on.
    std::vector<std::string> rows;
    EXPECT_EQ(odbc.Statement("SELECT i, s, t, b, u FROM lim WHERE k = 100", &rows), "OK1");
    EXPECT_EQ(rows, (std::vector<std::string>{"i\x05s\x05t\x05" "b\x05u", "9.22337203685478e+18\x05" "1.5\x05"
                                                                          "12abc\x05" "0x10\x05-1"}));
    const struct
    {
        const char* column;
        const char* value;
    } refused[] = {{"i", "9.22337203685478e+18"}, {"s", "1.5"}, {"t", "12abc"}, {"b", "0x10"}, {"u", "-1"}};
    for (const auto& c : refused)
    {
        const std::string answer = oledb.Statement(std::string("SELECT ") + c.column + " FROM lim WHERE k = 100");
        EXPECT_EQ(answer.rfind("NOTOK", 0), 0u) << c.column << ": " << answer;
        EXPECT_NE(answer.find(std::string("\"") + c.value + "\" is no whole number"), std::string::npos)
            << c.column << ": " << answer;
    }
    rows.clear();
    EXPECT_EQ(oledb.Statement("SELECT k FROM lim WHERE k = 100", &rows), "OK1");
    EXPECT_EQ(rows, (std::vector<std::string>{"k", "100"}));
    EXPECT_TRUE(End(odbc));
    EXPECT_TRUE(End(oledb));
}

// NUMERIC's NaN and infinities over OLE DB are the texts the ODBC path gives, not the empty text
// of NULL.
TEST_F(DatabaseRequests, NumericNanAndInfinitiesOverEveryBackEnd)
{
    StartEngine(1);
    for (Target target : {Target::OdbcPg, Target::OleDbPg})
    {
        SCOPED_TRACE(Name(target));
        Terminal t;
        ASSERT_TRUE(Open(t, target));
        std::vector<std::string> rows;
        EXPECT_EQ(t.Statement("SELECT 'NaN'::numeric AS a, 'Infinity'::numeric AS b, '-Infinity'::numeric AS c, "
                              "1.50::numeric(5,2) AS d, NULL::numeric AS e",
                              &rows),
                  "OK1");
        EXPECT_EQ(rows, (std::vector<std::string>{"a\x05" "b\x05" "c\x05" "d\x05" "e",
                                                  "NaN\x05Infinity\x05-Infinity\x05" "1.5\x05"}));
        EXPECT_TRUE(End(t));
    }
}

// SQLite keeps what is no number as text in a number column (and its driver declares `numeric`
// and `real` as double): the terminal gets that stored text as it is over ODBC and OLE DB, as a
// `decimal` column gives it, numbers keep their value text, and NULL stays NULL. (The driver's
// double conversion used to turn 'abc' into NULL and '12,5' into 12.)
TEST_F(DatabaseRequests, TextInSqliteNumberColumnsReachesTheTerminalAsStored)
{
    StartEngine(2);
    const struct
    {
        const char* stored; // SQL literal
        const char* text;   // what the terminal reads in every number column
        bool isText;        // kept as text: a `decimal` column gives the same
    } cases[] = {
        {"NULL", "", false},
        {"'abc'", "abc", true},
        {"'12,5'", "12,5", true},
        {"''", "", true},
        {"'12abc'", "12abc", true},
        {"'0x10'", "0x10", true},
        {"'1.5.2'", "1.5.2", true},
        {"'1e'", "1e", true},
        {"'1 000'", "1 000", true},
        {"1.5", "1.5", false},
        {"-0.005", "-0.005", false},
        {"123456.789", "123456.789", false}, // past numeric(5,2): SQLite does not enforce it
        {"'1e308'", "100000000000000E+294", false},
        {"'-1e308'", "-100000000000000E+294", false},
        {"'1e999'", "Infinity", false}, // past DBL_MAX: SQLite's infinity
        {"'-1e999'", "-Infinity", false},
        {"'NaN'", "NaN", true},
        {"'Infinity'", "Infinity", true},
        {"'-Infinity'", "-Infinity", true},
        // SQLite keeps these as text; the driver's double conversion reads them as NaN or Infinity.
        {"'inf'", "inf", true},
        {"'-inf'", "-inf", true},
        {"'INFINITY'", "INFINITY", true},
        {"'nan'", "nan", true},
        {"'+NaN'", "+NaN", true},
        {"'+Inf'", "+Inf", true},
    };
    std::string insert = "DROP TABLE IF EXISTS num; CREATE TABLE num (k integer, n numeric(5,2), m numeric, "
                         "r real, f double, d decimal(5,2)); ";
    for (size_t k = 0; k < std::size(cases); ++k)
    {
        const std::string v = cases[k].stored;
        insert += "INSERT INTO num VALUES (" + std::to_string(k) + ", " + v + ", " + v + ", " + v + ", " + v + ", " +
                  v + "); ";
    }
    int status = -1;
    ASSERT_EQ(Env::Get().Sqlite(insert, &status), "");
    ASSERT_EQ(status, 0);

    for (Target target : {Target::OdbcSqlite, Target::OleDbSqlite})
    {
        SCOPED_TRACE(Name(target));
        Terminal t;
        ASSERT_TRUE(Open(t, target));
        std::vector<std::string> rows;
        EXPECT_EQ(t.Statement("SELECT n, m, r, f, d FROM num ORDER BY k", &rows),
                  "OK" + std::to_string(std::size(cases)));
        ASSERT_EQ(rows.size(), std::size(cases) + 1);
        for (size_t k = 0; k < std::size(cases); ++k)
        {
            const std::string v = cases[k].text;
            const std::string numbers = v + "\x05" + v + "\x05" + v + "\x05" + v;
            const std::string& row = rows[k + 1];
            // The driver gives a number in a `decimal` column as its own text.
            EXPECT_EQ(cases[k].isText || !cases[k].text[0] ? row : row.substr(0, row.rfind('\x05')),
                      cases[k].isText || !cases[k].text[0] ? numbers + "\x05" + v : numbers)
                << cases[k].stored;
        }
        rows.clear();
        EXPECT_EQ(t.Statement("SELECT 5 AS five", &rows), "OK1");
        EXPECT_EQ(rows, (std::vector<std::string>{"five", "5"}));
        EXPECT_TRUE(End(t));
    }
}

// Dates, times and booleans that the drivers' own conversions changed without an error: SQLite
// keeps any value in any column (its Julian day and Unix time among them), PostgreSQL keeps
// infinities, BC dates and years past 9999. "13" over ODBC and OLE DB and "08" give a date or
// time whole and in range as its digits, a number in a boolean column as 1 or 0, and any other
// value as the sqlite3 shell and psql show it. (They used to give the empty text for a Julian day,
// today's date for a time in a date column or 'infinity', 0 for -1 and 'abc', 99990101000000000
// for '-infinity', 00440315 for a BC date and 12341216 for the year 12345.)
TEST_F(DatabaseRequests, DatesTimesAndBooleansReachTheTerminalAsStoredOrAsThemselves)
{
    StartEngine(2);
    int status = -1;
    ASSERT_EQ(Env::Get().Sqlite(SqliteStoredDatesTable(), &status), "");
    ASSERT_EQ(status, 0);
    // "As stored" is what the shells show.
    std::string shown;
    for (const SqliteStoredDate& c : kSqliteStoredDates)
        shown += std::string(c.shown) + "|" + c.shown + "|" + c.shown + "|" + c.shown + "|" + c.shown + "|" +
                 c.shown + "\n";
    EXPECT_EQ(Env::Get().Sqlite(kSqliteStoredDatesSelect), shown);
    for (const PgStoredDate& c : kPgStoredDates)
        EXPECT_EQ(Env::Get().Psql(std::string("SELECT ") + c.expression), c.shown + std::string("\n"));

    auto join = [](const std::vector<std::string>& texts, const std::string& separator)
    {
        std::string line;
        for (size_t k = 0; k < texts.size(); ++k)
            line += (k ? separator : "") + texts[k];
        return line;
    };
    std::vector<std::string> odbcRows{"d\x05"
                                      "dt\x05ts\x05t\x05"
                                      "b\x05o"},
        oledbRows = odbcRows;
    std::string onlineRows = "d|dt|ts|t|b|o\r";
    for (const SqliteStoredDate& c : kSqliteStoredDates)
    {
        odbcRows.push_back(join(SqliteStoredDateTexts(c, false), "\x05"));
        oledbRows.push_back(join(SqliteStoredDateTexts(c, true), "\x05"));
        onlineRows += join(SqliteStoredDateTexts(c, false), "|") + "\r";
    }
    std::string pgTitles;
    for (size_t k = 0; k < PgStoredDatesColumns(); ++k)
        pgTitles += (k ? "\x05"
                         "c"
                       : "c") +
                    std::to_string(k);
    const std::vector<std::string> pgOdbcRows{pgTitles, join(PgStoredDateTexts(false), "\x05")};
    const std::vector<std::string> pgOledbRows{pgTitles, join(PgStoredDateTexts(true), "\x05")};

    for (Target target : {Target::OdbcSqlite, Target::OleDbSqlite, Target::OdbcPg, Target::OleDbPg})
    {
        SCOPED_TRACE(Name(target));
        Terminal t;
        ASSERT_TRUE(Open(t, target));
        const bool oledb = target == Target::OleDbSqlite || target == Target::OleDbPg;
        std::vector<std::string> rows;
        if (IsPg(target))
        {
            EXPECT_EQ(t.Statement(PgStoredDatesSelect(), &rows), "OK1");
            EXPECT_EQ(rows, oledb ? pgOledbRows : pgOdbcRows);
            // What psqlODBC cannot give fails the statement, and the session goes on.
            for (const PgStoredDate& c : kPgStoredDates)
                if (c.refused)
                {
                    const std::string answer = t.Statement(std::string("SELECT ") + c.expression + " AS v");
                    EXPECT_EQ(answer.rfind("NOTOK", 0), 0u) << c.expression << ": " << answer;
                    EXPECT_NE(answer.find(kPgRefusal), std::string::npos) << c.expression << ": " << answer;
                }
            rows.clear();
            EXPECT_EQ(t.Statement("SELECT 5 AS five", &rows), "OK1");
            EXPECT_EQ(rows, (std::vector<std::string>{"five", "5"}));
        }
        else
        {
            EXPECT_EQ(t.Statement(kSqliteStoredDatesSelect, &rows),
                      "OK" + std::to_string(std::size(kSqliteStoredDates)));
            EXPECT_EQ(rows, oledb ? oledbRows : odbcRows);
        }
        EXPECT_TRUE(End(t));
    }
    // psqlODBC's ANSI driver, through "18".
    {
        Terminal t;
        ASSERT_TRUE(Identify(t, 2));
        t.Send("18", std::string(Env::kPgAnsiDsn) + "|" + Env::kPgUser + "|" + Scrambled(Env::kPgPassword));
        ClientFrame f = t.Next();
        ASSERT_EQ(f.Code + f.Payload, "12OK");
        std::vector<std::string> rows;
        EXPECT_EQ(t.Statement(PgStoredDatesSelect(), &rows), "OK1");
        EXPECT_EQ(rows, pgOdbcRows);
        EXPECT_TRUE(End(t));
    }
    // "08" reads its rows as "13" over ODBC does.
    std::string pgOnline = "c0";
    for (size_t k = 1; k < PgStoredDatesColumns(); ++k)
        pgOnline += "|c" + std::to_string(k);
    pgOnline += "\r" + join(PgStoredDateTexts(false), "|") + "\r";
    for (bool pg : {false, true})
    {
        Terminal t;
        ASSERT_TRUE(Identify(t, 2));
        std::string word;
        EXPECT_EQ(t.Online(pg ? PgOnline(PgStoredDatesSelect())
                              : std::string(Env::kSqliteDsn) + "|||" + kSqliteStoredDatesSelect,
                           word),
                  pg ? pgOnline : onlineRows);
        EXPECT_EQ(word, "OK");
    }
}

// A terminal sets its session's DateStyle: psqlODBC reads every date as year-month-day, so in
// the Postgres style 01-02-2024 (2 January 2024) used to reach the terminal as 00010220. A date
// the driver cannot have read whole fails the statement; in ISO order the same dates (a year of
// one digit among them) reach it as themselves, on each psqlODBC flavour and back end.
TEST_F(DatabaseRequests, ADateInAnotherDateStyleFailsTheStatementAndNeverArrivesAsAnother)
{
    StartEngine(2);
    struct Case
    {
        const char* style;
        const char* date;
        const char* text; // null: the statement fails naming the driver's text
    };
    const Case cases[] = {
        {"Postgres, MDY", "2024-01-02", nullptr}, {"Postgres, DMY", "2024-01-02", nullptr},
        {"Postgres, MDY", "2024-01-15", nullptr}, {"SQL, DMY", "2024-01-02", nullptr},
        {"German", "2024-01-02", nullptr},        {"ISO, DMY", "2024-01-02", "20240102"},
        {"ISO, MDY", "0001-02-20", "00010220"},     {"Postgres, MDY", "2024-01-02", nullptr},
    };
    auto run = [&](Terminal& t)
    {
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(c.style) + " " + c.date);
            EXPECT_EQ(t.Statement(std::string("SET DateStyle = '") + c.style + "'"), "OK0");
            std::vector<std::string> rows;
            const std::string answer = t.Statement(std::string("SELECT '") + c.date + "'::date AS d", &rows);
            if (c.text != nullptr)
            {
                EXPECT_EQ(answer, "OK1");
                EXPECT_EQ(rows, (std::vector<std::string>{"d", c.text}));
            }
            else
            {
                EXPECT_EQ(answer.rfind("NOTOK", 0), 0u) << answer;
                EXPECT_NE(answer.find(kPgRefusal), std::string::npos) << answer;
            }
        }
        // Many such dates in one result, in ISO order.
        EXPECT_EQ(t.Statement("SET DateStyle = 'ISO'"), "OK0");
        std::vector<std::string> rows;
        EXPECT_EQ(t.Statement("SELECT d::date AS d FROM (VALUES ('0001-01-01'), ('0044-03-15'), ('0001-01-01')) "
                              "AS v(d)",
                              &rows),
                  "OK3");
        EXPECT_EQ(rows, (std::vector<std::string>{"d", "00010101", "00440315", "00010101"}));
    };
    for (Target target : {Target::OdbcPg, Target::OleDbPg})
    {
        SCOPED_TRACE(Name(target));
        Terminal t;
        ASSERT_TRUE(Open(t, target));
        run(t);
        EXPECT_TRUE(End(t));
    }
    Terminal t;
    ASSERT_TRUE(Identify(t, 2));
    t.Send("18", std::string(Env::kPgAnsiDsn) + "|" + Env::kPgUser + "|" + Scrambled(Env::kPgPassword));
    ClientFrame f = t.Next();
    ASSERT_EQ(f.Code + f.Payload, "12OK");
    run(t);
    EXPECT_TRUE(End(t));
}

// A server goes silent behind the pool's two idle connections while a third terminal holds the
// pool's last place: the two terminals for that server take both places for their checks, and
// still every other data source (another PostgreSQL data source, SQLite, the same server
// reached directly, over ODBC and OLE DB) is served before either of them is answered: a
// request that finds no place takes the place of a check that runs long. Each silent terminal
// is answered "12" NOTOK within its one time-out, and the given-up connections' threads end
// (their sockets shut down) and are joined. (The others used to wait for both checks and a
// fresh connect on each of their places.)
TEST_F(DatabaseRequests, TwoSilentTerminalsFillingThePoolHoldUpNoOtherDataSource)
{
    StartEngine(3);
    CODBC_Manager& pool = *configuration->ConnectionPool;
    pool.SetCheckBound(std::chrono::seconds(8));
    SilencingRelay relay(Env::Get().SocketFolder() + "/.s.PGSQL.5432");
    ASSERT_GT(relay.Port(), 0);
    const std::string relayed = "Provider=PGPROV;Data Source=127.0.0.1," + std::to_string(relay.Port()) +
                                ";Initial Catalog=tess;User ID=tess;Password=\"" + Env::kPgPassword + "\"";
    auto openRelayed = [&](Terminal& t) {
        return Identify(t, 2) && AskOleDb(t, relayed);
    };
    Terminal keeper;
    ASSERT_TRUE(Open(keeper, Target::OdbcSqlite));
    {
        Terminal a, b;
        ASSERT_TRUE(openRelayed(a));
        ASSERT_EQ(a.Next().Code + "", "12");
        ASSERT_TRUE(openRelayed(b));
        ASSERT_EQ(b.Next().Code + "", "12");
        EXPECT_EQ(a.Statement("SELECT 1 AS one"), "OK1");
        EXPECT_EQ(b.Statement("SELECT 2 AS two"), "OK1");
        EXPECT_TRUE(End(a));
        EXPECT_TRUE(End(b));
    }
    ASSERT_TRUE(WaitUntil([&] { return pool.UseCount() == 1; }, kHangCeilingMs));
    relay.Silence();
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // past the fresh-reset moment

    // Events in the order they happened.
    std::mutex lock;
    std::vector<std::string> events;
    auto note = [&](const std::string& e) {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(e);
    };
    Terminal silent[2];
    std::string answers[2];
    std::vector<std::thread> readers;
    for (int k = 0; k < 2; ++k)
    {
        ASSERT_TRUE(openRelayed(silent[k]));
        readers.emplace_back([&, k] {
            ClientFrame f = silent[k].Next(kHangCeilingMs * 2);
            answers[k] = f.Code + f.Payload;
            note("silent answered");
        });
    }
    // Both idle connections are being checked against the silent server now.
    ASSERT_TRUE(WaitUntil([&] { return relay.UnansweredBytes() > 0; }, kHangCeilingMs));
    ASSERT_TRUE(WaitUntil([&] { return pool.WaitingCount() == 0 && pool.UseCount() == 3; }, kHangCeilingMs));

    std::vector<std::thread> others;
    std::atomic<int> failures{0};
    for (Target target : {Target::OdbcPg, Target::OdbcSqlite, Target::OleDbPg, Target::OleDbSqlite})
        others.emplace_back([&, target] {
            Terminal t;
            if (!Open(t, target) || t.Statement("SELECT 2 AS two") != "OK1" || !End(t))
                ++failures;
            note(std::string("served ") + Name(target));
        });
    // The keeper's terminal stays busy: its place stays taken.
    std::atomic<bool> othersDone{false};
    std::thread keeping([&] {
        while (!othersDone)
        {
            if (keeper.Statement("SELECT 1 AS one") != "OK1")
                ++failures;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    for (std::thread& t : others)
        t.join();
    note("others done");
    othersDone = true;
    keeping.join();
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(failures.load(), 0) << Log();
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[4], "others done") << "a silent terminal was answered before the others were served";
    for (const std::string& answer : answers)
        EXPECT_EQ(answer.rfind("12NOTOK", 0), 0u) << answer;
    // The given-up connections leave nothing running.
    EXPECT_TRUE(WaitUntil([&] { return pool.OutsideCount() == 0; }, kHangCeilingMs)) << pool.OutsideCount();
}

// With the pool, a connect to a server that takes the link and never answers is one request's
// one time-out in all: the terminal gets "12" NOTOK while the server still holds the link, and
// the given-up connect's thread ends (its socket shut down) and is joined, whatever login
// time-out the connection string asks the driver for. (It used to wait that long.)
TEST_F(DatabaseRequests, APooledConnectThatHangsEndsWithinTheRequestsTimeOut)
{
    clientTimeout = 2; // keep-alives come while it hangs
    StartEngine(1);
    CODBC_Manager& pool = *configuration->ConnectionPool;
    pool.SetCheckBound(std::chrono::seconds(3));
    SilentServer silent;
    ASSERT_GT(silent.Port(), 0);
    Terminal hanging;
    ASSERT_TRUE(Identify(hanging, 2));
    const std::string connectionString = "Provider=PGPROV;Data Source=127.0.0.1," + std::to_string(silent.Port()) +
                                         ";Initial Catalog=tess;User ID=tess;Password=x;Connect Timeout=300";
    ASSERT_TRUE(AskOleDb(hanging, connectionString));
    std::atomic<bool> answered{false};
    std::string answer;
    std::thread reader([&] {
        const ClientFrame f = hanging.Next(kHangCeilingMs * 20);
        answer = f.Code + f.Payload;
        answered = true;
    });
    ASSERT_TRUE(silent.AwaitClient());
    EXPECT_TRUE(WaitUntil([&] { return answered.load(); }, kHangCeilingMs)) << "no answer while the server hangs";
    silent.Close(); // ends the wait of a connect that was not given up
    reader.join();
    EXPECT_EQ(answer.substr(0, 7), "12NOTOK") << answer;
    EXPECT_GT(hanging.keepAlives, 0);
    EXPECT_TRUE(WaitUntil([&] { return pool.OutsideCount() == 0; }, kHangCeilingMs)) << pool.OutsideCount();
    // The one place serves the next terminal.
    Terminal next;
    ASSERT_TRUE(Open(next, Target::OdbcSqlite));
    EXPECT_EQ(next.Statement("SELECT 1 AS one"), "OK1");
    EXPECT_TRUE(End(next));
}

// The engine stops while a terminal's pooled connect hangs on a server that took the link and
// never answers, and while another terminal's idle connection is being checked against a server
// gone silent: the sessions end at the stop, not after the request's time-out. (The stop used
// to wait for that time-out.)
TEST_F(DatabaseRequests, TheStopEndsRequestsHangingOnASilentServer)
{
    StartEngine(3);
    CODBC_Manager& pool = *configuration->ConnectionPool;
    pool.SetCheckBound(std::chrono::milliseconds(kHangCeilingMs * 4));
    Terminal keeper; // keeps the relayed connection open once its terminal ended
    ASSERT_TRUE(Open(keeper, Target::OdbcSqlite));
    SilentServer silent;
    ASSERT_GT(silent.Port(), 0);
    SilencingRelay relay(Env::Get().SocketFolder() + "/.s.PGSQL.5432");
    ASSERT_GT(relay.Port(), 0);
    auto open = [&](Terminal& t, const std::string& where, const std::string& password) {
        return Identify(t, 2) && t.Send("19", "2\x08"
                                              "2\x08\x08\x08\x08\x08\x08" +
                                                  Scrambled("Provider=PGPROV;Data Source=127.0.0.1," + where +
                                                            ";Initial Catalog=tess;User ID=tess;Password=\"" +
                                                            password + "\"") +
                                                  "\x08"
                                                  "1\x08"
                                                  "1");
    };
    const std::string relayed = std::to_string(relay.Port());
    {
        Terminal first;
        ASSERT_TRUE(open(first, relayed, Env::kPgPassword));
        const ClientFrame f = first.Next();
        ASSERT_EQ(f.Code + f.Payload, "12OK");
        EXPECT_TRUE(End(first));
    }
    ASSERT_TRUE(WaitUntil([&] { return pool.UseCount() == 1; }, kHangCeilingMs));
    relay.Silence();
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // past the fresh-reset moment
    Terminal checked, hanging;
    ASSERT_TRUE(open(checked, relayed, Env::kPgPassword));
    ASSERT_TRUE(WaitUntil([&] { return relay.UnansweredBytes() > 0; }, kHangCeilingMs));
    ASSERT_TRUE(open(hanging, std::to_string(silent.Port()), "x"));
    ASSERT_TRUE(silent.AwaitClient());
    ASSERT_TRUE(WaitUntil([&] { return pool.UseCount() == 3; }, kHangCeilingMs));
    EXPECT_TRUE(worker->Stop(kHangCeiling)) << "the sessions waited for their requests' time-out";
    worker.reset();
    configuration.reset();
}

namespace
{
// PostgreSQL with the user and password kept in the data source: the terminal gives none. And a
// SQLite database that another program locks.
const bool kMoreSources = []
{
    Env::MoreDataSources() +=
        std::string("[tess_pg_stored]\nDriver=PostgreSQL\nServername={folder}/pg\nPort=5432\n"
                    "Database=tess\nUsername=") +
        Env::kPgUser + "\nPassword=" + Env::kPgPassword +
        "\n\n[tess_sqlite_held]\nDriver=SQLite3\nDatabase={folder}/held.db\n\n"
        "[tess_alias]\nDriver=Ferrous\nDatabase={folder}/held.db\n\n";
    // The SQLite driver under names that say nothing of SQLite.
    static TempFolder aliasFolder;
    const std::string alias = aliasFolder.Path() + "/libferrous.so";
    std::filesystem::create_symlink(kSqliteOdbcDriver, alias);
    Env::MoreDrivers() += "[Ferrous]\nDriver=" + alias + "\n\n";
    return true;
}();
} // namespace

// A server goes silent behind the pool's two idle connections, and keeps taking new links without
// answering them; more terminals ask for it than it has idle connections (3, then 6), and a new
// one asks again before each of the others. Every other data source (PostgreSQL with and without
// a password from the terminal, SQLite, an OLE DB connection string) is served while all of the
// silent server's terminals still wait: their requests take no place from the others. (The
// others used to wait for the silent server's requests to time out.)
TEST_F(DatabaseRequests, RequestsWaitingOnASilentServerHoldUpNoOtherDataSource)
{
    StartEngine(3);
    CODBC_Manager& pool = *configuration->ConnectionPool;
    // Far above what the others need on any machine: the silent terminals are answered once the
    // server drops its links.
    pool.SetCheckBound(std::chrono::milliseconds(kHangCeilingMs * 4));
    for (int crowd : {3, 6})
    {
        SCOPED_TRACE(crowd);
        // A terminal that keeps the pool's connections open and holds its third place; it stays
        // busy, or its session would end as idle.
        Terminal keeper;
        ASSERT_TRUE(Open(keeper, Target::OdbcSqlite));
        std::atomic<bool> kept{true}, keeping{true};
        std::thread keeperThread([&] {
            while (keeping)
            {
                if (keeper.Statement("SELECT 1 AS one") != "OK1")
                    kept = false;
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
        });
        struct Joiner
        {
            std::atomic<bool>& flag;
            std::thread& thread;
            ~Joiner()
            {
                flag = false;
                if (thread.joinable())
                    thread.join();
            }
        } joinKeeper{keeping, keeperThread};
        SilencingRelay relay(Env::Get().SocketFolder() + "/.s.PGSQL.5432", true);
        ASSERT_GT(relay.Port(), 0);
        // No driver time-out ends a connect to it before the links drop.
        const std::string relayed = "Provider=PGPROV;Data Source=127.0.0.1," + std::to_string(relay.Port()) +
                                    ";Initial Catalog=tess;User ID=tess;Password=\"" + Env::kPgPassword +
                                    "\";Connect Timeout=600";
        auto openRelayed = [&](Terminal& t) {
            return Identify(t, 2) && AskOleDb(t, relayed);
        };
        {
            Terminal a, b;
            ASSERT_TRUE(openRelayed(a));
            const ClientFrame fa = a.Next();
            ASSERT_EQ(fa.Code + fa.Payload, "12OK");
            ASSERT_TRUE(openRelayed(b));
            const ClientFrame fb = b.Next();
            ASSERT_EQ(fb.Code + fb.Payload, "12OK");
            EXPECT_TRUE(End(a));
            EXPECT_TRUE(End(b));
        }
        ASSERT_TRUE(WaitUntil([&] { return pool.UseCount() == 1; }, kHangCeilingMs))
            << pool.UseCount() << " in use, " << pool.WaitingCount() << " waiting, " << pool.OutsideCount()
            << " outside";
        relay.Silence();
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // past the fresh-reset moment

        std::mutex lock;
        std::vector<std::string> events;
        auto note = [&](const std::string& e) {
            std::lock_guard<std::mutex> guard(lock);
            events.push_back(e);
        };
        std::vector<std::unique_ptr<Terminal>> silent;
        std::vector<std::string> answers(crowd + 5);
        std::vector<std::thread> readers;
        auto askSilent = [&] {
            silent.push_back(std::make_unique<Terminal>());
            Terminal& t = *silent.back();
            if (!openRelayed(t))
                return false;
            const size_t k = silent.size() - 1;
            readers.emplace_back([&, k, p = &t] {
                const ClientFrame f = p->Next(kHangCeilingMs * 8);
                answers[k] = f.Code + f.Payload;
                note("silent answered");
            });
            return true;
        };
        for (int k = 0; k < crowd; ++k)
            ASSERT_TRUE(askSilent());
        // Two check the idle connections against the silent server, the rest wait for a place.
        ASSERT_TRUE(WaitUntil([&] { return relay.UnansweredBytes() > 0 && pool.WaitingCount() == crowd - 2; },
                              kHangCeilingMs));

        int failures = 0;
        const std::pair<const char*, std::function<bool(Terminal&)>> others[] = {
            {"ODBC/PostgreSQL", [&](Terminal& t) { return Open(t, Target::OdbcPg); }},
            {"ODBC/PostgreSQL, password in the data source",
             [&](Terminal& t) {
                 if (!Identify(t, 2) || !t.Send("18", "tess_pg_stored||"))
                     return false;
                 const ClientFrame f = t.Next();
                 return f.Code + f.Payload == "12OK";
             }},
            {"ODBC/SQLite", [&](Terminal& t) { return Open(t, Target::OdbcSqlite); }},
            {"OLE DB/PostgreSQL", [&](Terminal& t) { return Open(t, Target::OleDbPg); }},
            {"OLE DB/SQLite", [&](Terminal& t) { return Open(t, Target::OleDbSqlite); }},
        };
        for (const auto& [name, open] : others)
        {
            ASSERT_TRUE(askSilent()); // the silent server is asked again
            Terminal t;
            if (!open(t) || t.Statement("SELECT 2 AS two") != "OK1" || !End(t))
            {
                ADD_FAILURE() << name << " was not served";
                ++failures;
            }
        }
        note("others served");
        relay.Drop(); // the silent terminals' wait ends with the links
        for (std::thread& t : readers)
            t.join();
        EXPECT_EQ(failures, 0) << Log();
        ASSERT_EQ(events.size(), silent.size() + 1);
        EXPECT_EQ(events[0], "others served") << "a silent terminal was answered before the others were served";
        for (size_t k = 0; k < silent.size(); ++k)
            EXPECT_EQ(answers[k].rfind("12NOTOK", 0), 0u) << answers[k];
        silent.clear();
        keeping = false;
        keeperThread.join();
        EXPECT_TRUE(kept.load()) << "a statement of the keeper's session failed";
        EXPECT_TRUE(End(keeper));
        ASSERT_TRUE(WaitUntil([&] { return pool.UseCount() == 0 && pool.OutsideCount() == 0; }, kHangCeilingMs * 4))
            << pool.UseCount() << " in use, " << pool.OutsideCount() << " outside";
    }
}


namespace
{
// A new SQLite file held.db in the test folder, its table t holding one row; empty on failure.
std::string FreshHeldDatabase()
{
    const std::string path = Env::Get().Folder() + "/held.db";
    for (const char* end : {"", "-journal", "-wal", "-shm"})
        std::remove((path + end).c_str());
    int status = -1;
    const std::string said =
        CommandOutput("sqlite3 '" + path + "' 'CREATE TABLE t(a); INSERT INTO t VALUES (1);' 2>&1", &status);
    EXPECT_EQ(said, "");
    return said.empty() && status == 0 ? path : std::string();
}

// The "19" request that opens an OLE DB connection string, scrambled as terminals send it.
std::string OleDbOpen(const std::string& connectString)
{
    return "2\x08"
           "2\x08\x08\x08\x08\x08\x08" +
           Scrambled(connectString) +
           "\x08"
           "1\x08"
           "1";
}

// The held database opened through ODBC ("18") and through OLE DB ("19").
std::vector<std::pair<const char*, std::string>> HeldOpens(const std::string& path)
{
    return {{"18", "tess_sqlite_held||"}, {"19", OleDbOpen("Provider=LITEPROV;Initial Catalog=" + path)}};
}
} // namespace

// Terminals ask for a SQLite database another program holds locked: each is answered "12" NOTOK
// within the request's time-out, with the reason that the database is locked (the second one,
// without a place, waits for the first's connect meanwhile), and once the lock is gone a
// terminal is served. (The reason used to be that the server did not answer.)
TEST_F(DatabaseRequests, ALockedSqliteDatabaseIsReportedAsLocked)
{
    StartEngine(1);
    CODBC_Manager& pool = *configuration->ConnectionPool;
    pool.SetCheckBound(std::chrono::seconds(3));
    const std::string path = FreshHeldDatabase();
    ASSERT_FALSE(path.empty());
    SqliteLockHolder holder(path);
    ASSERT_TRUE(holder.Held());

    Terminal first, second;
    ASSERT_TRUE(Identify(first, 2));
    ASSERT_TRUE(Identify(second, 2));
    ASSERT_TRUE(first.Send("18", "tess_sqlite_held||"));
    ASSERT_TRUE(second.Send("18", "tess_sqlite_held||"));
    const std::string expected = "12NOTOKNo database connection could be had within 3 s: the database is locked by "
                                 "another program.";
    for (Terminal* t : {&first, &second})
    {
        const ClientFrame f = t->Next(kHangCeilingMs * 4);
        EXPECT_EQ(f.Code + f.Payload, expected);
    }

    holder.Release();
    ASSERT_TRUE(WaitUntil([&] { return pool.OutsideCount() == 0; }, kOtherProcessCeilingMs)) << pool.OutsideCount();
    Terminal after;
    ASSERT_TRUE(Identify(after, 2));
    ASSERT_TRUE(after.Send("18", "tess_sqlite_held||"));
    const ClientFrame f = after.Next(kHangCeilingMs * 4);
    ASSERT_EQ(f.Code + f.Payload, "12OK");
    ExpectHeldRowAndEnd(after);
}

namespace
{
// The next frame other than a keep-alive (which come while a statement waits) within
// `ceilingMs`; code "--" when none came.
ClientFrame AnswerPastKeepAlives(Terminal& t, int ceilingMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ceilingMs);
    ClientFrame f{"--", "", ""};
    for (;;)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !ReadClientFrame(t.fd, f, static_cast<int>(left.count())))
            return ClientFrame{"--", "", ""};
        if (f.Code != "96")
            return f;
    }
}

// A statement on the held database while another program locks it ends naming the lock.
void ExpectLockNamed(Terminal& t, int ceilingMs)
{
    ASSERT_TRUE(t.Send("13", "SELECT count(*) AS n FROM t"));
    const ClientFrame f = AnswerPastKeepAlives(t, ceilingMs);
    EXPECT_EQ(f.Code, "15");
    EXPECT_EQ(f.Payload.rfind("NOTOK", 0), 0u) << f.Payload;
    EXPECT_NE(f.Payload.find("The database is locked by another program."), std::string::npos) << f.Payload;
}
} // namespace

// A terminal's SQLite session was connected before another program took the database's lock:
// its statement is answered NOTOK, naming the lock, while that program still holds it (within
// the connection's time-out), and once the lock is gone the same session goes on. (It used to
// wait twice the driver's own 100 s, and said only "database is locked".)
TEST_F(DatabaseRequests, AStatementOnADatabaseLockedSinceTheConnectEndsNamingTheLock)
{
    StartEngine(1);
    const std::string path = FreshHeldDatabase();
    ASSERT_FALSE(path.empty());
    auto oleDb = [&](const std::string& more) {
        return OleDbOpen("Provider=LITEPROV;Initial Catalog=" + path + more);
    };
    struct Open
    {
        const char* name;
        std::string request;
        int ceilingMs; // a connection time-out of its own well below the hang ceiling shows the bound
    };
    const Open opens[] = {
        {"OLE DB, 2 s", oleDb(";Connect Timeout=2"), kHangCeilingMs},
        {"ODBC", "tess_sqlite_held||", kOtherProcessCeilingMs},
        // The SQLite driver under a name that does not say so keeps the same bound.
        {"ODBC alias", "tess_alias||", kHangCeilingMs * 4},
        {"OLE DB", oleDb(""), kOtherProcessCeilingMs},
        // Asks for 100000 s: it gets the engine's own 30 s, not the driver's longest wait (its
        // own 100 s, twice).
        {"OLE DB, 100000 s", oleDb(";Connect Timeout=100000"), kHangCeilingMs * 4},
    };
    for (const auto& [name, request, ceilingMs] : opens)
    {
        SCOPED_TRACE(name);
        Terminal t;
        ASSERT_TRUE(OpenHeld(t, std::string(name).rfind("ODBC", 0) == 0 ? "18" : "19", request));
        {
            SqliteLockHolder holder(path);
            ASSERT_TRUE(holder.Held());
            ASSERT_NO_FATAL_FAILURE(ExpectLockNamed(t, ceilingMs));
        }
        ExpectHeldRowAndEnd(t);
    }
}

// A terminal's statement naming SQLite's busy_timeout would replace the session's bounded wait
// for a locked database (PRAGMA busy_timeout=100000000 makes it about 28 hours), in a statement
// of its own or before another one in the same text (the driver runs all the statements of a
// text beginning with CREATE TRIGGER). It is refused, and the session's next statement on the
// locked database still ends naming the lock.
TEST_F(DatabaseRequests, ASqliteSessionCannotLengthenItsWaitForALock)
{
    StartEngine(1);
    const std::string path = FreshHeldDatabase();
    ASSERT_FALSE(path.empty());
    const auto opens = HeldOpens(path);
    const char* const attacks[] = {
        "PRAGMA busy_timeout=100000000",
        "pragma main.\"Busy_Timeout\" = 100000000",
        ("CREATE TEMP TRIGGER x_t AFTER INSERT ON x BEGIN SELECT 1; END; PRAGMA busy_timeout=100000000; "
         "SELECT count(*) AS n FROM t"),
    };
    const std::string refused = "not authorized";
    for (const auto& [code, request] : opens)
    {
        SCOPED_TRACE(code);
        Terminal t;
        ASSERT_TRUE(OpenHeld(t, code, request));
        ASSERT_EQ(t.Statement("CREATE TEMP TABLE x(a)"), "OK0");
        {
            SqliteLockHolder holder(path);
            ASSERT_TRUE(holder.Held());
            for (const char* attack : attacks)
            {
                ASSERT_TRUE(t.Send("13", attack));
                const ClientFrame f = AnswerPastKeepAlives(t, kOtherProcessCeilingMs);
                EXPECT_EQ(f.Code, "15") << attack;
                EXPECT_EQ(f.Payload.rfind("NOTOK", 0), 0u) << attack << "\n" << f.Payload;
                EXPECT_NE(f.Payload.find(refused), std::string::npos) << attack << "\n" << f.Payload;
                if (f.Code == "15" && f.Payload.rfind("OK", 0) == 0) // its rows, to go on in step
                    for (ClientFrame d = t.Next(); d.Code == "14"; d = t.Next())
                        ;
            }
            ASSERT_NO_FATAL_FAILURE(ExpectLockNamed(t, kOtherProcessCeilingMs));
        }
        ExpectHeldRowAndEnd(t);
    }
}

// The SQLite driver leaves load_extension on: a terminal's SELECT load_extension('libc.so.6',
// 'abort') ended the engine, and any library the terminal could put on the host would run in it.
// fts3_tokenizer('x', X'4141414141414141') registers an address that SQLite calls when a table
// uses that tokenizer (the engine fell on a bad address). SQLite's authorizer refuses both, and
// the session goes on. (The harmless forms here show what used to reach SQLite.)
TEST_F(DatabaseRequests, ASqliteSessionRunsNoCodeOfItsChoosing)
{
    StartEngine(1);
    const std::string path = FreshHeldDatabase();
    ASSERT_FALSE(path.empty());
    const auto opens = HeldOpens(path);
    const std::pair<const char*, const char*> attacks[] = {
        {"SELECT load_extension('/no/such/folder/tess')", "not authorized to use function: load_extension"},
        {"select \"LOAD_EXTENSION\"('/no/such/folder/tess', 'tess_init') AS x",
         "not authorized to use function: LOAD_EXTENSION"},
        {"SELECT length(fts3_tokenizer('simple')) AS n", "not authorized to use function: fts3_tokenizer"},
    };
    for (const auto& [code, request] : opens)
    {
        SCOPED_TRACE(code);
        Terminal t;
        ASSERT_TRUE(OpenHeld(t, code, request));
        for (const auto& [attack, refused] : attacks)
        {
            const std::string answer = t.Statement(attack);
            EXPECT_EQ(answer.rfind("NOTOK", 0), 0u) << attack << "\n" << answer;
            EXPECT_NE(answer.find(refused), std::string::npos) << attack << "\n" << answer;
        }
        ExpectHeldRowAndEnd(t);
    }
}

// SQLite keeps in the engine's memory what a session asks it to: an attached in-memory database
// (20 statements of 50 MB zeroblobs held 1 GB until the session ended), temporary tables once the
// temporary store is in memory, the pages of any size of cache, a cache that never spills, a
// journal in memory. The settings that move those into memory are refused; reading them, and
// settings that keep them on disk, are served.
TEST_F(DatabaseRequests, ASqliteSessionKeepsNothingInMemoryOfItsChoosing)
{
    StartEngine(1);
    const std::string path = FreshHeldDatabase();
    ASSERT_FALSE(path.empty());
    const auto opens = HeldOpens(path);
    const char* refused[] = {
        "ATTACH ':memory:' AS mem",
        "ATTACH \":memory:\" AS mem",
        "PRAGMA temp_store = MEMORY",
        "PRAGMA temp_store = 2",
        "PRAGMA main.cache_size = -4000000",
        "PRAGMA temp.CACHE_SIZE = 1000000",
        "PRAGMA default_cache_size = 4000000",
        "PRAGMA cache_spill = 0",
        "PRAGMA journal_mode = MEMORY",
        "PRAGMA main.journal_mode = 'memory'",
    };
    const char* served[] = {
        "PRAGMA temp_store",
        "PRAGMA cache_size",
        "PRAGMA journal_mode = DELETE",
        "ATTACH '' AS scratch",
        "CREATE TABLE scratch.s AS SELECT 1 AS a",
    };
    for (const auto& [code, request] : opens)
    {
        SCOPED_TRACE(code);
        Terminal t;
        ASSERT_TRUE(OpenHeld(t, code, request));
        for (const char* sql : refused)
        {
            const std::string answer = t.Statement(sql);
            EXPECT_EQ(answer.rfind("NOTOK", 0), 0u) << sql << "\n" << answer;
            EXPECT_NE(answer.find("not authorized"), std::string::npos) << sql << "\n" << answer;
        }
        for (const char* sql : served)
        {
            const std::string answer = t.Statement(sql);
            EXPECT_EQ(answer.rfind("OK", 0), 0u) << sql << "\n" << answer;
        }
        ExpectHeldRowAndEnd(t);
    }
}

// A terminal granted one SQLite source reaches nothing beyond that source's database: not through
// the driver's own functions (blob_import reads, blob_export writes any file the engine can),
// called in a statement, a view or a trigger; not through ATTACH or VACUUM INTO; not through the
// "19" database field or an OLE DB Database= naming another file or the engine's own database;
// not through the driver under a name that does not say SQLite. Nothing is read, made or
// changed, and the session goes on; ordinary names and literals that name those words are served.
TEST_F(DatabaseRequests, ASqliteSourceReachesItsOwnDatabaseOnly)
{
    StartEngine(1);
    const std::string path = FreshHeldDatabase();
    ASSERT_FALSE(path.empty());
    const std::string dir = Env::Get().Folder();
    const std::string secret = dir + "/outside.txt";
    WriteFile(secret, "outside-secret");
    const std::string secretHex = "6F7574736964652D736563726574"; // what blob_import would give
    const std::string made = dir + "/made-by-terminal";
    const std::string other = dir + "/other.db";
    std::filesystem::create_directories(prog + "/Log");
    const std::string logDb = prog + "/Log/LogDB.sdf";
    const std::string statusDb = prog + "/TessalineStatus.sdf";
    for (const std::string& db : {other, logDb, statusDb})
    {
        std::remove(db.c_str());
        ASSERT_EQ(
            CommandOutput("sqlite3 '" + db + "' 'CREATE TABLE l(a); INSERT INTO l VALUES (1), (2);' 2>&1"),
            "");
    }
    const std::string before[] = {ReadFile(other), ReadFile(logDb), ReadFile(statusDb)};
    auto untouched = [&]
    {
        EXPECT_FALSE(std::filesystem::exists(made));
        EXPECT_EQ(ReadFile(other), before[0]);
        EXPECT_EQ(ReadFile(logDb), before[1]);
        EXPECT_EQ(ReadFile(statusDb), before[2]);
    };
    auto quoted = [](const std::string& p) { return "'" + p + "'"; };
    struct Case
    {
        const char* name;
        std::vector<std::string> statements; // the last one is the one that must fail
    };
    const Case statements[] = {
        {"blob_import of a file outside", {"SELECT hex(blob_import(" + quoted(secret) + ")) AS x"}},
        {"blob_export to a path", {"SELECT blob_export(x'41', " + quoted(made) + ") AS x"}},
        {"blob_import from a view",
         {"CREATE VIEW IF NOT EXISTS vi AS SELECT hex(blob_import(" + quoted(secret) + ")) AS x",
          "SELECT x FROM vi"}},
        {"blob_export from a view",
         {"CREATE VIEW IF NOT EXISTS ve AS SELECT blob_export(x'41', " + quoted(made) + ") AS x",
          "SELECT x FROM ve"}},
        {"blob_export from a trigger",
         {"CREATE TABLE IF NOT EXISTS w(a)",
          "CREATE TRIGGER IF NOT EXISTS wt AFTER INSERT ON w BEGIN SELECT blob_export(x'41', " +
              quoted(made) + "); END",
          "INSERT INTO w VALUES (1)"}},
        {"blob_import from a trigger",
         {"CREATE TABLE IF NOT EXISTS r(a)", "CREATE TABLE IF NOT EXISTS leak(b)",
          "CREATE TRIGGER IF NOT EXISTS rt AFTER INSERT ON r BEGIN INSERT INTO leak SELECT hex(blob_import(" +
              quoted(secret) + ")); END",
          "INSERT INTO r VALUES (1)"}},
        {"ATTACH of another file", {"ATTACH " + quoted(other) + " AS o"}},
        {"ATTACH of a file made there", {"ATTACH " + quoted(made) + " AS m"}},
        {"ATTACH of the engine's log database", {"ATTACH " + quoted(logDb) + " AS l"}},
        {"VACUUM INTO", {"VACUUM INTO " + quoted(made)}},
        // A file named by an expression reaches the authorizer without its name.
        {"ATTACH of the log database by an expression",
         {"ATTACH " + quoted(logDb) + " || '' AS le", "DELETE FROM le.l"}},
        {"ATTACH of a file made there by an expression", {"ATTACH " + quoted(made) + " || '' AS me"}},
        {"ATTACH of a file named in parts",
         {"ATTACH " + quoted(dir) + " || '/other.db' AS op", "DELETE FROM op.l"}},
    };
    const std::pair<const char*, std::string> opens[] = {
        {"18", "tess_sqlite_held||"},
        {"19", OleDbOpen("Provider=LITEPROV;Initial Catalog=" + path)},
        {"18", "tess_alias||"},
    };
    for (const auto& [code, request] : opens)
    {
        SCOPED_TRACE(request);
        Terminal t;
        ASSERT_TRUE(OpenHeld(t, code, request));
        for (const Case& c : statements)
        {
            SCOPED_TRACE(c.name);
            std::string answer;
            std::vector<std::string> rows;
            for (const std::string& sql : c.statements)
                answer = t.Statement(sql, &rows);
            EXPECT_EQ(answer.rfind("NOTOK", 0), 0u) << answer;
            for (const std::string& row : rows)
                EXPECT_EQ(row.find(secretHex), std::string::npos) << row;
            untouched();
        }
        std::vector<std::string> rows;
        EXPECT_EQ(t.Statement("SELECT count(*) AS n FROM leak", &rows), "OK1");
        EXPECT_EQ(rows, (std::vector<std::string>{"n", "0"}));
        // What only named those words is served.
        rows.clear();
        EXPECT_EQ(t.Statement("CREATE TABLE IF NOT EXISTS attachments(a)"), "OK0");
        EXPECT_EQ(t.Statement("INSERT INTO attachments VALUES ('load_extension')"), "OK0");
        EXPECT_EQ(t.Statement("SELECT a, 'blob_export' AS b FROM attachments", &rows), "OK1");
        EXPECT_EQ(rows, (std::vector<std::string>{std::string("a\x05") + "b",
                                                  std::string("load_extension\x05") + "blob_export"}));
        EXPECT_EQ(t.Statement("DROP TABLE attachments"), "OK0");
        EXPECT_TRUE(End(t));
    }
    // Opens that name another database than the source's own: refused before it is opened.
    const std::string tail = std::string("\x08\x08\x08") + "1\x08" + "1"; // no user, password; trims
    const std::pair<const char*, std::string> elsewhere[] = {
        {"19", "1\x08tess_sqlite_held\x08" + other + tail},
        {"19", "1\x08tess_sqlite_held\x08" + statusDb + tail},
        {"19", OleDbOpen("Provider=LITEPROV;Database=" + statusDb)},
        {"19", OleDbOpen("Provider=LITEPROV;Initial Catalog=" + logDb)},
    };
    for (const auto& [code, request] : elsewhere)
    {
        SCOPED_TRACE(request);
        Terminal t;
        ASSERT_TRUE(Identify(t, 2));
        ASSERT_TRUE(t.Send(code, request));
        const ClientFrame opened = t.Next(kHangCeilingMs);
        EXPECT_EQ((opened.Code + opened.Payload).rfind("12NOTOK", 0), 0u) << opened.Code << opened.Payload;
        EXPECT_NE(opened.Payload.find("not this data source's own"), std::string::npos) << opened.Payload;
        t.Send("98", "");
        untouched();
    }
}

// A terminal's user, password or database that holds ";" comes to the SQLite driver braced, but
// that driver does not know braces: what follows the ";" would be a keyword of its own (a trace
// file written where the terminal says, a library loaded, its lock wait). The user and password,
// which that driver never reads, are left out and the connect goes on; another such value refuses
// the connect. Either way the driver sees none of it.
TEST_F(DatabaseRequests, ASqliteConnectValueHoldingASemicolonNamesNoKeywordOfItsOwn)
{
    StartEngine(1);
    const std::string path = FreshHeldDatabase();
    ASSERT_FALSE(path.empty());
    const std::string trace = Env::Get().Folder() + "/terminal-trace";
    const std::string injected = "x;Tracefile=" + trace;
    struct Open
    {
        const char* name;
        const char* code;
        std::string request;
        std::string answer;
    };
    const std::string refused = "12NOTOK-1 - Error opening database connection!\r\nA connection value "
                                "holds \";\", which the SQLite driver cannot take.\r\nSQLSTATE: HY000";
    const Open opens[] = {
        // The driver reads no user or password: they are left out, and the connect goes on.
        {"ODBC password", "18", "tess_sqlite_held||" + Scrambled(injected), "12OK"},
        {"ODBC user", "18", "tess_sqlite_held|" + injected + "|", "12OK"},
        // The driver under a name that says nothing of SQLite, at its first connect too.
        {"ODBC user, the driver under another name", "18", "tess_alias|" + injected + "|", "12OK"},
        {"ODBC password, the driver under another name", "18", "tess_alias||" + Scrambled(injected), "12OK"},
        {"OLE DB password", "19",
         OleDbOpen("Provider=LITEPROV;Initial Catalog=" + path + ";Password=\"" + injected + "\""), "12OK"},
        {"OLE DB catalog", "19",
         OleDbOpen("Provider=LITEPROV;Initial Catalog=\"" + path + ";Tracefile=" + trace + "\""), refused},
    };
    for (const auto& [name, code, request, answer] : opens)
    {
        SCOPED_TRACE(name);
        std::remove((trace + "}").c_str());
        Terminal t;
        ASSERT_TRUE(Identify(t, 2));
        ASSERT_TRUE(t.Send(code, request));
        const ClientFrame opened = t.Next(kHangCeilingMs);
        EXPECT_EQ(opened.Code + opened.Payload, answer);
        EXPECT_FALSE(std::filesystem::exists(trace + "}"));
        t.Send("98", "");
    }
}

namespace
{
// Many loopback listeners that take links and never answer: as many silent servers, each its
// own data source for a terminal that names its address. Counts the links taken.
class SilentServers
{
  public:
    explicit SilentServers(int count)
    {
        for (int k = 0; k < count; ++k)
        {
            int port = 0;
            const int listener = ListenOnLoopback(port);
            if (listener < 0)
                return;
            m_listeners.push_back(listener);
            m_ports.push_back(port);
        }
        if (::pipe2(m_wake, O_CLOEXEC) != 0)
            return;
        m_thread = std::thread([this] {
            for (;;)
            {
                std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}};
                for (int l : m_listeners)
                    fds.push_back({l, POLLIN, 0});
                if (::poll(fds.data(), fds.size(), -1) < 0 || fds[0].revents != 0)
                    return;
                for (size_t i = 1; i < fds.size(); ++i)
                {
                    if ((fds[i].revents & POLLIN) == 0)
                        continue;
                    const int client = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (client >= 0)
                    {
                        m_clients.push_back(client);
                        ++m_taken;
                    }
                }
            }
        });
    }
    ~SilentServers() { Drop(); }
    SilentServers(const SilentServers&) = delete;
    SilentServers& operator=(const SilentServers&) = delete;
    int Port(size_t k) const { return k < m_ports.size() ? m_ports[k] : 0; }
    int Taken() const { return m_taken.load(); }
    // Drops every link and stops listening: the clients' waits end.
    void Drop()
    {
        if (m_wake[1] >= 0)
            (void)!::write(m_wake[1], "x", 1);
        if (m_thread.joinable())
            m_thread.join();
        for (std::vector<int>* fds : {&m_clients, &m_listeners})
        {
            for (int fd : *fds)
                ::close(fd);
            fds->clear();
        }
        for (int* fd : {&m_wake[0], &m_wake[1]})
        {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }

  private:
    std::vector<int> m_listeners, m_ports, m_clients;
    std::atomic<int> m_taken{0};
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
};

// Terminals that each ask (`ask`: the request of terminal k on an identified link) and, each time
// one is answered, come again on a new link, until the crowd goes: `end` then ends their waits
// (the silent servers drop their links) and their readers are joined.
class AskingCrowd
{
  public:
    using Identify = std::function<bool(Terminal&)>;
    using Ask = std::function<bool(Terminal&, int)>;
    using Answered = std::function<void(const ClientFrame&)>;
    AskingCrowd(int size, Identify identify, Ask ask, std::function<void()> end, Answered answered = {})
        : m_terminals(static_cast<size_t>(size)), m_identify(std::move(identify)), m_ask(std::move(ask)),
          m_end(std::move(end)), m_answered(std::move(answered))
    {
    }
    ~AskingCrowd()
    {
        m_asking = false;
        m_end();
        for (std::thread& t : m_readers)
            t.join();
    }
    AskingCrowd(const AskingCrowd&) = delete;
    AskingCrowd& operator=(const AskingCrowd&) = delete;
    // Terminal k is identified and asks at once (a terminal quiet for long is let go); its
    // answers are read from then on.
    bool Join(int k)
    {
        Terminal& t = m_terminals[static_cast<size_t>(k)];
        if (!m_identify(t) || !m_ask(t, k))
            return false;
        m_readers.emplace_back([this, &t, k] {
            for (;;)
            {
                const ClientFrame f = t.Next(kOtherProcessCeilingMs);
                if (m_answered)
                    m_answered(f);
                // The answer ends the session: the terminal comes again on a new link.
                ::close(t.fd);
                t.fd = -1;
                if (!m_asking || !m_identify(t) || !m_ask(t, k))
                    return;
            }
        });
        return true;
    }

  private:
    std::vector<Terminal> m_terminals;
    Identify m_identify;
    Ask m_ask;
    std::function<void()> m_end;
    Answered m_answered;
    std::atomic<bool> m_asking{true};
    std::vector<std::thread> m_readers;
};
} // namespace

// Terminals name many silent servers (an address each, so each is a data source of its own) and
// queue up for the pool's two places before a terminal asks again for a data source that has
// answered. While grace after grace passes, the places go to that terminal before the silent
// servers' requests queued ahead of it, and the links the silent servers keep the engine holding
// outside the pool's count stay within an engine-wide bound however many servers are named.
// (That terminal used to wait for every request ahead of it to get a place, and every silent
// server kept its own links outside the count.)
TEST_F(DatabaseRequests, ManySilentServersHoldUpNoAnsweringDataSourceNorPileUpLinks)
{
    StartEngine(2);
    CODBC_Manager& pool = *configuration->ConnectionPool;
    // Past any machine's run of the test: every silent request is answered by its server's end.
    pool.SetCheckBound(std::chrono::milliseconds(kOtherProcessCeilingMs));
    // No place changes hands until every request has queued.
    pool.SetDisplaceAfter(std::chrono::milliseconds(kOtherProcessCeilingMs));
    {
        Terminal t;
        ASSERT_TRUE(Open(t, Target::OdbcSqlite));
        ASSERT_EQ(t.Statement("SELECT 1 AS one"), "OK1");
        ASSERT_TRUE(End(t));
    }
    ASSERT_TRUE(WaitUntil([&] { return pool.UseCount() == 0; }, kHangCeilingMs));

    constexpr int kServers = 24;
    SilentServers servers(kServers);
    ASSERT_GT(servers.Port(kServers - 1), 0);
    std::vector<Terminal> silent(kServers);
    for (int k = 0; k < kServers; ++k)
    {
        ASSERT_TRUE(Identify(silent[k], 2));
        ASSERT_TRUE(AskSilent(silent[k], "127.0.0.1", servers.Port(k)));
    }
    ASSERT_TRUE(
        WaitUntil([&] { return servers.Taken() == 2 && pool.WaitingCount() == kServers - 2; }, kHangCeilingMs))
        << servers.Taken() << " links, " << pool.WaitingCount() << " waiting";

    Terminal answering;
    ASSERT_TRUE(Identify(answering, 2));
    ASSERT_TRUE(answering.Send("18", std::string(Env::kSqliteDsn) + "||"));
    ASSERT_TRUE(WaitUntil([&] { return pool.WaitingCount() == kServers - 1; }, kHangCeilingMs));

    // Links outside the count, watched from now on.
    std::atomic<bool> watching{true};
    std::atomic<int> mostOutside{0};
    std::thread watcher([&] {
        while (watching)
        {
            mostOutside = std::max(mostOutside.load(), pool.OutsideCount());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // A grace of 5 s, not 1: another link is had each time a grace passes before the answer is
    // read, so a slow machine needs a minute, not ten seconds, to miss the bound below.
    pool.SetDisplaceAfter(std::chrono::milliseconds(5000));
    const ClientFrame f = answering.Next(kHangCeilingMs * 4);
    const int takenBefore = servers.Taken();
    EXPECT_EQ(f.Code + f.Payload, "12OK");
    // The two places' work passes the grace together: at most one other request gets a place
    // beside the answering terminal's, and another each time a grace passes before it is read.
    EXPECT_LT(takenBefore, kServers / 2) << "silent servers got " << takenBefore << " links first";
    EXPECT_EQ(answering.Statement("SELECT 2 AS two"), "OK1");
    EXPECT_TRUE(End(answering));

    // Every silent request gets its place in turn, and is answered with its driver's error when
    // its link ends (the bound's or the server's end), never for want of a place.
    ASSERT_TRUE(WaitUntil([&] { return pool.WaitingCount() == 0; }, kOtherProcessCeilingMs));
    servers.Drop();
    for (Terminal& t : silent)
    {
        const ClientFrame g = t.Next(kOtherProcessCeilingMs);
        EXPECT_EQ((g.Code + g.Payload).rfind("12NOTOK", 0), 0u) << g.Code << g.Payload;
        EXPECT_EQ(g.Payload.find("could be had within"), std::string::npos) << g.Payload;
    }
    watching = false;
    watcher.join();
    EXPECT_LE(mostOutside.load(), 2 * 2 + 1) << "links held outside the pool's count";
    silent.clear();
    ASSERT_TRUE(WaitUntil([&] { return pool.UseCount() == 0 && pool.OutsideCount() == 0; }, kOtherProcessCeilingMs))
        << pool.UseCount() << " in use, " << pool.OutsideCount() << " outside";
}

// Terminals wait on a silent server (its first request holds a place, the rest are passed over)
// while another data source is served beside them: the waiting requests are woken when the pool
// changes for them, and do not look at the pool again and again meanwhile. (They used to look
// every 100 ms each, under the pool's lock: a core's worth of work with a few hundred.)
TEST_F(DatabaseRequests, RequestsWaitingOnASilentServerDoNotKeepLookingAtThePool)
{
    StartEngine(2);
    CODBC_Manager& pool = *configuration->ConnectionPool;
    pool.SetCheckBound(std::chrono::milliseconds(kOtherProcessCeilingMs));
    // A work is past the grace as soon as it runs: no moment to wait for.
    pool.SetDisplaceAfter(std::chrono::milliseconds(0));
    constexpr int kWaiting = 30;
    SilentServers server(1);
    ASSERT_GT(server.Port(0), 0);
    std::vector<Terminal> silent(kWaiting + 1);
    for (Terminal& t : silent)
    {
        ASSERT_TRUE(Identify(t, 2));
        ASSERT_TRUE(AskSilent(t, "127.0.0.1", server.Port(0)));
    }
    ASSERT_TRUE(WaitUntil([&] { return server.Taken() == 1 && pool.WaitingCount() == kWaiting; }, kHangCeilingMs))
        << server.Taken() << " links, " << pool.WaitingCount() << " waiting";
    {
        Terminal t;
        ASSERT_TRUE(Open(t, Target::OdbcSqlite));
        EXPECT_EQ(t.Statement("SELECT 1 AS one"), "OK1");
        EXPECT_TRUE(End(t));
    }
    ASSERT_TRUE(WaitUntil([&] { return pool.UseCount() == kWaiting + 1; }, kHangCeilingMs));
    const int64_t before = pool.WaiterLooks();
    // A stretch in which nothing changes for them (any length shows it).
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int64_t looks = pool.WaiterLooks() - before;
    EXPECT_LT(looks, kWaiting) << looks << " looks by " << kWaiting << " waiting requests";
    EXPECT_EQ(pool.WaitingCount(), kWaiting);

    server.Drop();
    for (Terminal& t : silent)
    {
        const ClientFrame g = t.Next(kOtherProcessCeilingMs);
        EXPECT_EQ((g.Code + g.Payload).rfind("12", 0), 0u) << g.Code << g.Payload;
    }
    silent.clear();
    ASSERT_TRUE(WaitUntil([&] { return pool.UseCount() == 0 && pool.OutsideCount() == 0; }, kOtherProcessCeilingMs))
        << pool.UseCount() << " in use, " << pool.OutsideCount() << " outside";
}

// Terminals of a data source that answers keep the pool's one place busy, one session after
// another, while a terminal asks for a data source the pool has not seen yet: it is served
// while they go on, not after them. (Requests of data sources known to answer must go before
// those of servers never seen to answer, yet not forever.)
TEST_F(DatabaseRequests, ADataSourceNotSeenYetIsServedWhileOthersKeepThePoolBusy)
{
    StartEngine(1);
    CODBC_Manager& pool = *configuration->ConnectionPool;
    pool.SetCheckBound(std::chrono::milliseconds(kOtherProcessCeilingMs));
    constexpr int kBusy = 12;
    std::atomic<bool> newcomerServed{false};
    std::atomic<int> sessionsAfter{0}; // the busy terminals' sessions once the newcomer waits
    std::atomic<bool> newcomerWaits{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> busy;
    for (int k = 0; k < kBusy; ++k)
        busy.emplace_back([&] {
            // Bounded: the newcomer is served long before, or the fault shows.
            for (int n = 0; n < 400 && !newcomerServed; ++n)
            {
                Terminal t;
                if (!Open(t, Target::OdbcSqlite) || t.Statement("SELECT 1 AS one") != "OK1" || !End(t))
                    ++failures;
                if (newcomerWaits)
                    ++sessionsAfter;
            }
        });
    // The busy terminals queue for the place before the newcomer comes.
    ASSERT_TRUE(WaitUntil([&] { return pool.WaitingCount() >= 1; }, kHangCeilingMs));
    Terminal newcomer;
    ASSERT_TRUE(Identify(newcomer, 2));
    const std::string text = "Provider=LITEPROV;Initial Catalog=" + Env::Get().SqlitePath();
    ASSERT_TRUE(AskOleDb(newcomer, text));
    newcomerWaits = true;
    const ClientFrame f = newcomer.Next(kOtherProcessCeilingMs);
    newcomerServed = true;
    const int after = sessionsAfter.load();
    EXPECT_EQ(f.Code + f.Payload, "12OK");
    EXPECT_TRUE(End(newcomer)); // before its session is ended as idle
    for (std::thread& t : busy)
        t.join();
    // Each busy terminal has at most a turn or two before it (they take turns with it).
    EXPECT_LT(after, 100) << after << " sessions of the busy terminals went first";
    EXPECT_EQ(failures.load(), 0);
}

namespace
{
struct SilentCrowd
{
    int servers;
    bool warm; // the silent terminals have been refused and asked again before the others come
};

std::string CrowdName(const ::testing::TestParamInfo<SilentCrowd>& info)
{
    return std::to_string(info.param.servers) + (info.param.warm ? "Warm" : "Fresh");
}

class SilentCrowds : public DatabaseRequests, public ::testing::WithParamInterface<SilentCrowd>
{
};
} // namespace

// Terminals name as many silent servers (an address each) and keep the pool's three places busy,
// each asking again as soon as it is refused, when terminals ask for data sources the pool has
// not seen answer yet (right after the start, or once the silent ones have been refused and
// asked again): these take the next places before the silent requests queued ahead of them, so
// the silent servers get no further link while they wait. (They used to queue behind every
// silent request, and were served only when those reached their bound.)
TEST_P(SilentCrowds, DataSourcesNotSeenYetGoBeforeRequestsToSilentServers)
{
    const SilentCrowd crowd = GetParam();
    constexpr int kPlaces = 3;
    StartEngine(kPlaces);
    CODBC_Manager& pool = *configuration->ConnectionPool;
    // Past any machine's run of the test: no silent request ends by its bound.
    pool.SetCheckBound(std::chrono::milliseconds(kOtherProcessCeilingMs));
    // Room to queue the new terminals between two displacements on a slow machine.
    pool.SetDisplaceAfter(std::chrono::milliseconds(3000));

    SilentServers servers(crowd.servers);
    ASSERT_GT(servers.Port(crowd.servers - 1), 0);
    std::atomic<int> refused{0}, wrong{0};
    AskingCrowd silent(
        crowd.servers, [&](Terminal& t) { return Identify(t, 2); },
        [&](Terminal& t, int k) { return AskSilent(t, "127.0.0.1", servers.Port(k)); },
        [&] { servers.Drop(); },
        [&](const ClientFrame& f) {
            if ((f.Code + f.Payload).rfind("12NOTOK", 0) != 0 && wrong++ == 0)
            {
                const std::string log = Log();
                ADD_FAILURE() << "a silent terminal was answered " << f.Code << f.Payload << "\n"
                              << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
            }
            ++refused;
        });
    for (int k = 0; k < crowd.servers; ++k)
        ASSERT_TRUE(silent.Join(k));
    // The places' first work has passed the grace and gone on outside the count: the requests
    // queued first have had their places, and the rest have waited past the grace.
    ASSERT_TRUE(WaitUntil([&] { return servers.Taken() >= 2 * kPlaces; }, kOtherProcessCeilingMs))
        << servers.Taken() << " links";
    if (crowd.warm)
    {
        // Three graces on, the outside bound was reached: the oldest were refused (and have come
        // again) and their ends let the next requests in (a link each).
        ASSERT_TRUE(WaitUntil([&] { return refused.load() >= kPlaces && servers.Taken() >= 4 * kPlaces; },
                              kOtherProcessCeilingMs))
            << refused.load() << " silent terminals refused, " << servers.Taken() << " links";
    }
    // Every silent terminal has its request in the pool (one at a time each), and each has waited
    // past a grace and a half there before the others come: then order alone, not the pace of
    // the machine, says who goes first.
    ASSERT_TRUE(WaitUntil([&] { return pool.UseCount() >= crowd.servers; }, kOtherProcessCeilingMs))
        << pool.UseCount() << " requests in the pool";
    std::this_thread::sleep_for(std::chrono::milliseconds(3000 * 3 / 2 + 500));
    const Target targets[] = {Target::OdbcPg, Target::OdbcSqlite, Target::OleDbPg};
    // The links when the last of them has asked: a place taken before may still be making its
    // link then, one at most per place; and while a request travels to the pool a place may be
    // displaced once more for the silent ones.
    std::mutex asked;
    int askedCount = 0, linksBefore = 0;
    std::vector<std::future<bool>> served;
    for (Target target : targets)
        served.push_back(std::async(std::launch::async, [&, target] {
            Terminal t;
            const bool ok = Open(t, target, [&] {
                std::lock_guard<std::mutex> guard(asked);
                if (++askedCount == static_cast<int>(std::size(targets)))
                    linksBefore = servers.Taken();
            });
            const int links = servers.Taken();
            const bool used = ok && t.Statement("SELECT 12 AS twelve") == "OK1" && End(t);
            std::lock_guard<std::mutex> guard(asked);
            // Served before the last one asked: no link of a later silent request came first.
            if (askedCount == static_cast<int>(std::size(targets)))
            {
                EXPECT_LE(links - linksBefore, 2 * kPlaces)
                    << Name(target) << " waited while the silent servers got " << links - linksBefore
                    << " more links";
            }
            return used;
        }));
    for (size_t i = 0; i < served.size(); ++i)
        EXPECT_TRUE(served[i].get()) << Name(targets[i]) << " was not served\n" << Log();
}

INSTANTIATE_TEST_SUITE_P(Table, SilentCrowds,
                         ::testing::Values(SilentCrowd{12, false}, SilentCrowd{12, true}, SilentCrowd{24, false},
                                           SilentCrowd{24, true}, SilentCrowd{100, false},
                                           SilentCrowd{100, true}),
                         CrowdName);

namespace
{
struct GraceOrderCase
{
    const char* name;
    bool servedBefore; // its data source served once and was slow since
    int untriedBefore; // untried silent servers' requests queued before it
    int untriedAfter;  // and after it
};

class GraceOrder : public DatabaseRequests, public ::testing::WithParamInterface<GraceOrderCase>
{
};

std::string GraceOrderName(const ::testing::TestParamInfo<GraceOrderCase>& info)
{
    return info.param.name;
}
} // namespace

// Terminals of untried silent servers queue while a session holds the pool's one place, and a
// terminal of an answering data source queues among them; all wait past a grace and a half. When
// the place comes free it goes to that terminal first:
// - a data source not seen yet, queued behind them all, as the latest of those that waited that
//   long, not the oldest (it fell behind every older untried request, and was served only after
//   each of them had had its place and its link);
// - one that served before and was slow last time, between older and newer untried ones (turn
//   about the latest and the first, it waited for every older one).
TEST_P(GraceOrder, AnAnsweringDataSourceGoesBeforeTheUntriedAroundIt)
{
    const GraceOrderCase c = GetParam();
    const int silentCount = c.untriedBefore + c.untriedAfter;
    SilentServers servers(silentCount);
    ASSERT_GT(servers.Port(silentCount - 1), 0);
    Terminal holder;
    ASSERT_NO_FATAL_FAILURE(HoldTheOnePlace(holder, [&] {
        if (c.servedBefore)
            ServeOnceSlowly(Target::OleDbPg);
    }));
    CODBC_Manager& pool = *configuration->ConnectionPool;
    std::vector<Terminal> silent(static_cast<size_t>(silentCount));
    struct Dropper
    {
        SilentServers& servers;
        ~Dropper() { servers.Drop(); }
    } dropper{servers};
    int waiting = 0;
    auto queued = [&] {
        ++waiting;
        ASSERT_TRUE(WaitUntil([&] { return pool.WaitingCount() == waiting; }, kOtherProcessCeilingMs))
            << pool.WaitingCount() << " waiting";
    };
    auto ask = [&](int k) {
        ASSERT_TRUE(Identify(silent[k], 2));
        ASSERT_TRUE(AskSilent(silent[k], "127.0.0.1", servers.Port(k)));
        queued();
    };
    for (int k = 0; k < c.untriedBefore; ++k)
        ASSERT_NO_FATAL_FAILURE(ask(k));
    Overdue();
    Terminal answering;
    std::future<bool> opened = std::async(std::launch::async, [&] { return Open(answering, Target::OleDbPg); });
    ASSERT_NO_FATAL_FAILURE(queued());
    for (int k = c.untriedBefore; k < silentCount; ++k)
        ASSERT_NO_FATAL_FAILURE(ask(k));
    Overdue();
    EXPECT_EQ(servers.Taken(), 0);
    ASSERT_TRUE(End(holder));
    ASSERT_TRUE(opened.get());
    EXPECT_EQ(servers.Taken(), 0) << "links to untried silent servers before the answering data source";
    EXPECT_EQ(answering.Statement("SELECT 12 AS twelve"), "OK1");
    EXPECT_TRUE(End(answering));
    servers.Drop();
    for (Terminal& t : silent)
        ExpectRefused(t);
}

INSTANTIATE_TEST_SUITE_P(Table, GraceOrder,
                         ::testing::Values(GraceOrderCase{"NewBehindUntried", false, 4, 0},
                                           GraceOrderCase{"ServedBetweenUntried", true, 2, 2}),
                         GraceOrderName);

// A terminal of an untried silent server waits for the pool's one place; after it, hostile terminals
// queue requests to a server that served once and was slow since, each naming a database that
// is not there (a refusal costs them nothing and keeps that server from counting as answering).
// All wait past a grace and a half. When the place comes free, the first of those later requests
// may go first, but the one asked first has the next turn. (Every request of a server that had
// served went before it, so terminals that kept asking there kept it out until its bound.)
TEST_F(DatabaseRequests, RequestsOfADataSourceThatServedOnceDoNotKeepOutTheOneAskedFirst)
{
    constexpr int kLater = 3;
    SilentServers servers(1);
    ASSERT_GT(servers.Port(0), 0);
    Terminal holder;
    ASSERT_NO_FATAL_FAILURE(HoldTheOnePlace(holder, [&] { ServeOnceSlowly(Target::OleDbPg); }));
    CODBC_Manager& pool = *configuration->ConnectionPool;
    struct Dropper
    {
        SilentServers& servers;
        ~Dropper() { servers.Drop(); }
    } dropper{servers};
    Terminal first;
    ASSERT_TRUE(Identify(first, 2));
    ASSERT_TRUE(AskSilent(first, "127.0.0.1", servers.Port(0)));
    ASSERT_TRUE(WaitUntil([&] { return pool.WaitingCount() == 1; }, kOtherProcessCeilingMs));
    std::vector<Terminal> later(kLater);
    for (int k = 0; k < kLater; ++k)
    {
        ASSERT_TRUE(Identify(later[k], 2));
        ASSERT_TRUE(AskOleDb(later[k], "Provider=PGPROV;Data Source=" + Env::Get().SocketFolder() +
                                           ",5432;Initial Catalog=nosuchdb" + std::to_string(k) +
                                           ";User ID=tess;Password=\"" + Env::kPgPassword + "\""));
        ASSERT_TRUE(WaitUntil([&] { return pool.WaitingCount() == k + 2; }, kOtherProcessCeilingMs))
            << pool.WaitingCount() << " waiting";
    }
    Overdue();
    ASSERT_TRUE(End(holder));
    // Its link holds the place for a grace (its server never answers) while the others wait.
    ASSERT_TRUE(WaitUntil([&] { return servers.Taken() == 1; }, kOtherProcessCeilingMs));
    EXPECT_GE(pool.WaitingCount(), kLater - 1) << "later requests went before the one asked first";
    servers.Drop();
    ExpectRefused(first);
    for (Terminal& t : later)
        ExpectRefused(t);
}

// A terminal that leaves while its request waits for the pool's one place: its request leaves the
// queue, and when the place comes free it goes to the next terminal, with no link to the server
// the one that left named. (It stayed queued until a keep-alive could not be sent, half its
// time-out, and the freed place went to it first.)
TEST_F(DatabaseRequests, ARequestOfATerminalThatLeftLeavesThePoolsQueue)
{
    // Keep-alives every 150 s: a request noticed gone only by them outlasts the wait below.
    clientTimeout = 600;
    SilentServers server(1);
    ASSERT_GT(server.Port(0), 0);
    Terminal holder;
    ASSERT_NO_FATAL_FAILURE(HoldTheOnePlace(holder));
    CODBC_Manager& pool = *configuration->ConnectionPool;
    Terminal leaving;
    ASSERT_TRUE(Identify(leaving, 2));
    ASSERT_TRUE(AskSilent(leaving, "127.0.0.1", server.Port(0)));
    ASSERT_TRUE(WaitUntil([&] { return pool.WaitingCount() == 1; }, kOtherProcessCeilingMs))
        << pool.WaitingCount() << " waiting";
    ::close(leaving.fd);
    leaving.fd = -1;
    EXPECT_TRUE(WaitUntil([&] { return pool.WaitingCount() == 0; }, kHangCeilingMs))
        << "the request of a terminal that left still waits for a place";
    ASSERT_TRUE(End(holder));
    Terminal next;
    ASSERT_TRUE(Open(next, Target::OdbcSqlite));
    EXPECT_EQ(next.Statement("SELECT 12 AS twelve"), "OK1");
    EXPECT_TRUE(End(next));
    EXPECT_EQ(server.Taken(), 0) << "a link to the server of a terminal that left";
}

// A crowd of terminals each ask for a place while the pool's one place is held, and leave at once,
// by a close or a reset: every one of their requests ends (a worker that starts late among them
// too), none keeps or takes a place, and the place goes on to the next terminal with no link to
// the server the crowd named.
TEST_F(DatabaseRequests, ACrowdOfTerminalsThatLeaveAtOnceLeaveNoRequestBehind)
{
    clientTimeout = 600; // keep-alives every 150 s: only the hang-up ends these requests in time
    SilentServers server(1);
    ASSERT_GT(server.Port(0), 0);
    Terminal holder;
    ASSERT_NO_FATAL_FAILURE(HoldTheOnePlace(holder));
    CODBC_Manager& pool = *configuration->ConnectionPool;
    const int32_t workBefore = DriverWork::Running();
    constexpr int kCrowd = 24;
    std::vector<Terminal> crowd(kCrowd);
    for (Terminal& t : crowd)
    {
        ASSERT_TRUE(Identify(t, 2));
        ASSERT_TRUE(AskSilent(t, "127.0.0.1", server.Port(0)));
    }
    // Each session is at its request (its first "96" came) when its terminal leaves; half leave
    // by a reset, half by a plain close.
    for (size_t k = 0; k < crowd.size(); ++k)
    {
        ClientFrame f;
        ASSERT_TRUE(ReadClientFrame(crowd[k].fd, f, kHangCeilingMs) && f.Code == "96") << k;
        if (k % 2 == 0)
        {
            const linger reset{1, 0};
            ::setsockopt(crowd[k].fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        ::close(crowd[k].fd);
        crowd[k].fd = -1;
    }
    EXPECT_TRUE(WaitUntil(
        [&] { return DriverWork::Running() <= workBefore && pool.WaitingCount() == 0 && pool.UseCount() == 1; },
        kHangCeilingMs))
        << pool.WaitingCount() << " waiting, " << pool.UseCount() << " uses, "
        << DriverWork::Running() - workBefore << " workers";
    ASSERT_TRUE(End(holder));
    Terminal next;
    ASSERT_TRUE(Open(next, Target::OdbcSqlite));
    EXPECT_EQ(next.Statement("SELECT 12 AS twelve"), "OK1");
    EXPECT_TRUE(End(next));
    EXPECT_EQ(server.Taken(), 0) << "a link to the server of the terminals that left";
}

// A terminal that leaves while a program it started with "20" runs inside its database session:
// the session's connection goes back to the pool at once, for the next terminal that waits for
// the pool's one place, and the program runs on to its own end. (The place was held until a
// keep-alive could not be sent, a quarter of the terminal's time-out.)
TEST_F(DatabaseRequests, AProgramRunOfATerminalThatLeftGivesItsPoolPlaceBackAndRunsOn)
{
    clientTimeout = 600; // keep-alives every 150 s: only the hang-up frees the place in time
    StartEngine(1);
    CODBC_Manager& pool = *configuration->ConnectionPool;
    const std::string started = folder.Path() + "/started", stop = folder.Path() + "/stop",
                      ended = folder.Path() + "/ended";
    Terminal leaving;
    ASSERT_TRUE(Open(leaving, Target::OdbcSqlite));
    // It ends when told, or when the test's folder goes (a test that failed early).
    ASSERT_TRUE(leaving.Send("20", "1" + std::string(10, '0') + "sh -c \"touch " + started + "; until [ -e " +
                                       stop + " ] || [ ! -e " + started + " ]; do sleep 0.1; done; touch " + ended +
                                       "\""));
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(started); }, kHangCeilingMs)) << Log();
    ::close(leaving.fd);
    leaving.fd = -1;
    EXPECT_TRUE(WaitUntil([&] { return pool.UseCount() == 0; }, kHangCeilingMs))
        << "the place of a terminal that left is held while its program runs";
    Terminal next;
    ASSERT_TRUE(Open(next, Target::OdbcSqlite));
    EXPECT_EQ(next.Statement("SELECT 12 AS twelve"), "OK1");
    EXPECT_TRUE(End(next));
    EXPECT_FALSE(std::filesystem::exists(ended)) << "the program did not run on";
    WriteFile(stop, "");
    EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(ended); }, kHangCeilingMs));
}

// A terminal that leaves while its statement runs inside a transaction it began, with a
// temporary table and a row of its own: the one pooled connection goes on to the next terminal
// as a new one would be, over either back end and either server (no temporary table, no
// transaction to commit the row by, the server's statement ended).
TEST_F(DatabaseRequests, ATerminalThatLeavesMidStatementLeavesNothingToTheNext)
{
    clientTimeout = 600; // keep-alives every 150 s: only the hang-up ends the statement in time
    StartEngine(1);
    Env::Get().Psql("CREATE TABLE IF NOT EXISTS tx_probe (tag varchar(40))");
    Env::Get().Sqlite("CREATE TABLE IF NOT EXISTS tx_probe (tag varchar(40))");
    constexpr char kPgLong[] = "select 8 as left_mid, pg_sleep(600)";
    constexpr char kSqliteLong[] =
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
    auto running = [] {
        // Inside a transaction the driver may put a savepoint before the statement's text.
        return Env::Get().Psql("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%select 8 as left_mid%' "
                               "AND pid <> pg_backend_pid()");
    };
    int n = 0;
    for (Target target : {Target::OdbcPg, Target::OleDbPg, Target::OdbcSqlite, Target::OleDbSqlite})
    {
        SCOPED_TRACE(Name(target));
        const std::string tag = "mid" + std::to_string(++n);
        Terminal leaving;
        ASSERT_TRUE(Open(leaving, target));
        EXPECT_EQ(leaving.Statement("BEGIN"), "OK0");
        EXPECT_EQ(leaving.Statement("CREATE TEMP TABLE left_behind (a integer)"), "OK0");
        EXPECT_EQ(leaving.Statement("INSERT INTO tx_probe VALUES ('" + tag + "')"), "OK0");
        ASSERT_TRUE(leaving.Send("13", IsPg(target) ? kPgLong : kSqliteLong));
        if (IsPg(target))
        {
            ASSERT_TRUE(WaitUntil([&] { return running() == "1\n"; }, kOtherProcessCeilingMs)) << running();
        }
        ::close(leaving.fd);
        leaving.fd = -1;
        Terminal next;
        ASSERT_TRUE(Open(next, target));
        const std::string temp = next.Statement("SELECT count(*) FROM left_behind");
        EXPECT_EQ(temp.substr(0, 5), "NOTOK") << "the temporary table of the terminal that left: " << temp;
        next.Statement("COMMIT"); // nothing of its own to commit: either answer will do
        EXPECT_TRUE(End(next));
        EXPECT_EQ(OnServer(target, "SELECT count(*) FROM tx_probe WHERE tag = '" + tag + "'"), "0\n");
        if (IsPg(target))
        {
            EXPECT_TRUE(WaitUntil([&] { return running() == "0\n"; }, kOtherProcessCeilingMs)) << running();
        }
        EXPECT_TRUE(WaitUntil([&] { return configuration->ConnectionPool->UseCount() == 0; }, kHangCeilingMs));
    }
}

// Clerks with user names of their own ask one silent server: it stalls as one data source, so
// once its first requests' work runs past the grace the others wait for that work and take no
// place, and the places the terminals of an answering data source give back stay free for them
// instead of making more links to the silent server. (The user named another data source each,
// and every clerk's request took a place and a link in turn.)
TEST_F(DatabaseRequests, ClerksOfOneSilentServerStallAsOneDataSource)
{
    constexpr int kPlaces = 3;
    constexpr int kClerks = 30;
    StartEngine(kPlaces);
    CODBC_Manager& pool = *configuration->ConnectionPool;
    pool.SetCheckBound(std::chrono::milliseconds(kOtherProcessCeilingMs));
    SilentServers server(1);
    ASSERT_GT(server.Port(0), 0);
    std::vector<Terminal> clerks(kClerks);
    for (int k = 0; k < kClerks; ++k)
    {
        ASSERT_TRUE(Identify(clerks[k], 2));
        ASSERT_TRUE(AskSilent(clerks[k], "127.0.0.1", server.Port(0), "clerk" + std::to_string(k)));
    }
    ASSERT_TRUE(WaitUntil([&] { return server.Taken() == kPlaces && pool.WaitingCount() == kClerks - kPlaces; },
                          kHangCeilingMs))
        << server.Taken() << " links, " << pool.WaitingCount() << " waiting";
    // The first session displaces a silent work once it passes the grace; the place it gives back
    // and the next session's find no clerk to go to.
    for (Target target : {Target::OdbcSqlite, Target::OdbcPg})
    {
        Terminal t;
        ASSERT_TRUE(Open(t, target));
        EXPECT_EQ(t.Statement("SELECT 12 AS twelve"), "OK1") << Name(target);
        EXPECT_TRUE(End(t));
    }
    EXPECT_EQ(server.Taken(), kPlaces) << "links to the silent server";
    server.Drop();
    for (Terminal& t : clerks)
        ExpectRefused(t);
    clerks.clear();
    ASSERT_TRUE(WaitUntil([&] { return pool.UseCount() == 0 && pool.OutsideCount() == 0; }, kOtherProcessCeilingMs))
        << pool.UseCount() << " in use, " << pool.OutsideCount() << " outside";
}

// Right after the start, terminals name one silent server in a new spelling each time they ask
// (0177.0.0.1, 00177.0.0.1, ...: all the loopback address) and ask again as soon as they are
// refused, so every request of theirs is a data source not seen yet. Terminals of configured data
// sources that ask behind them get a place before the silent server gets a few more links. (Once
// these had waited a grace and a half, each newer spelling went first, until their bound.)
TEST_F(DatabaseRequests, ConfiguredDataSourcesAreServedWhileTerminalsRespellASilentServer)
{
    constexpr int kPlaces = 3;
    constexpr int kCrowd = 24;
    StartEngine(kPlaces);
    CODBC_Manager& pool = *configuration->ConnectionPool;
    pool.SetCheckBound(std::chrono::milliseconds(kOtherProcessCeilingMs));
    // Room to queue the configured sources' terminals between two displacements on a slow machine.
    pool.SetDisplaceAfter(std::chrono::milliseconds(3000));
    SilentServers server(1);
    ASSERT_GT(server.Port(0), 0);
    std::atomic<int> spelling{0};
    AskingCrowd silent(
        kCrowd, [&](Terminal& t) { return Identify(t, 2); },
        [&](Terminal& t, int) { return AskSilent(t, Respelled(spelling++), server.Port(0)); }, [&] { server.Drop(); });
    for (int k = 0; k < kCrowd; ++k)
        ASSERT_TRUE(silent.Join(k));
    // Every silent terminal has its request in the pool (one at a time each; places change hands
    // meanwhile, so no count of waiters is sure to be seen).
    ASSERT_TRUE(WaitUntil([&] { return pool.UseCount() >= kCrowd; }, kOtherProcessCeilingMs))
        << pool.UseCount() << " requests in the pool";
    const int before = server.Taken();
    const Target targets[] = {Target::OdbcPg, Target::OdbcSqlite};
    std::vector<Terminal> users(std::size(targets));
    std::vector<std::future<bool>> opened;
    for (size_t i = 0; i < std::size(targets); ++i)
        opened.push_back(std::async(std::launch::async, [&, i] { return Open(users[i], targets[i]); }));
    auto ready = [](std::future<bool>& f) { return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; };
    // The places taken before they asked, and the next rounds', may make their links first (a
    // slow machine may queue them a round or two late); a starved request sees no end of them.
    constexpr int kAllowed = kCrowd;
    WaitUntil([&] { return (ready(opened[0]) && ready(opened[1])) || server.Taken() - before > kAllowed; },
              kOtherProcessCeilingMs);
    for (size_t i = 0; i < std::size(targets); ++i)
    {
        SCOPED_TRACE(Name(targets[i]));
        if (!ready(opened[i]))
        {
            ::shutdown(users[i].fd, SHUT_RDWR); // its wait ends with its link
            opened[i].get();
            ADD_FAILURE() << "still waiting while the silent server got " << server.Taken() - before
                          << " more links";
            continue;
        }
        ASSERT_TRUE(opened[i].get());
        EXPECT_EQ(users[i].Statement("SELECT 12 AS twelve"), "OK1");
        EXPECT_TRUE(End(users[i]));
    }
}

namespace
{
struct RespelledCrowdCase
{
    const char* name;
    int target;       // a DatabaseRequests::Target
    bool onceSilent;  // its last work ran past the grace before the crowd came
};

class RespelledCrowds : public DatabaseRequests, public ::testing::WithParamInterface<RespelledCrowdCase>
{
};

std::string RespelledName(const ::testing::TestParamInfo<RespelledCrowdCase>& info)
{
    return info.param.name;
}
} // namespace

// Terminals name one silent server in a new spelling each time they ask, and ask again as soon as
// they are refused, while a terminal asks for a data source that answers: one named by an OLE DB
// text the pool has not seen yet, or one whose last work ran past the grace (a slow connect, a
// server that was down a moment). It gets a place before the silent server gets a few more links,
// not only at its bound.
TEST_P(RespelledCrowds, ADataSourceThatAnswersIsServedWhileTerminalsRespellASilentServer)
{
    const RespelledCrowdCase c = GetParam();
    const Target target = static_cast<Target>(c.target);
    constexpr int kPlaces = 3;
    constexpr int kCrowd = 24;
    StartEngine(kPlaces);
    CODBC_Manager& pool = *configuration->ConnectionPool;
    pool.SetCheckBound(std::chrono::milliseconds(kOtherProcessCeilingMs));
    if (c.onceSilent)
    {
        // Every work runs past a grace of nothing: the data source is now known as one whose
        // last work did not end in time.
        pool.SetDisplaceAfter(std::chrono::milliseconds(0));
        Terminal t;
        ASSERT_TRUE(Open(t, target));
        ASSERT_EQ(t.Statement("SELECT 1 AS one"), "OK1");
        ASSERT_TRUE(End(t));
        ASSERT_TRUE(WaitUntil([&] { return pool.UseCount() == 0; }, kHangCeilingMs));
    }
    pool.SetDisplaceAfter(std::chrono::milliseconds(3000));
    SilentServers server(1);
    ASSERT_GT(server.Port(0), 0);
    std::atomic<int> spelling{0};
    AskingCrowd silent(
        kCrowd, [&](Terminal& t) { return Identify(t, 2); },
        [&](Terminal& t, int) { return AskSilent(t, Respelled(spelling++), server.Port(0)); }, [&] { server.Drop(); });
    for (int k = 0; k < kCrowd; ++k)
        ASSERT_TRUE(silent.Join(k));
    // Every silent terminal has its request in the pool (places change hands meanwhile).
    ASSERT_TRUE(WaitUntil([&] { return pool.UseCount() >= kCrowd; }, kOtherProcessCeilingMs))
        << pool.UseCount() << " requests in the pool";
    const int before = server.Taken();
    // A text never seen, which nothing tells from the crowd's spellings, may wait past its grace
    // and a half for the untried requests queued before it: each has one of every other turn of
    // the requests that waited that long, and those come after a place per slot to fresh ones.
    // The others go before the crowd's within a few turns.
    const bool untried = !c.onceSilent && (target == Target::OleDbPg || target == Target::OleDbSqlite);
    const int allowed = untried ? 2 * (kPlaces + 1) * (static_cast<int>(pool.WaitingCount()) + 1) : kCrowd;
    Terminal user;
    std::future<bool> opened = std::async(std::launch::async, [&] { return Open(user, target); });
    auto ready = [&] { return opened.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; };
    WaitUntil([&] { return ready() || server.Taken() - before > allowed; }, kOtherProcessCeilingMs);
    if (!ready())
    {
        const int links = server.Taken() - before;
        ::shutdown(user.fd, SHUT_RDWR);
        opened.get();
        FAIL() << Name(target) << " still waiting while the silent server got " << links << " more links";
    }
    ASSERT_TRUE(opened.get());
    EXPECT_EQ(user.Statement("SELECT 12 AS twelve"), "OK1");
    EXPECT_TRUE(End(user));
}

INSTANTIATE_TEST_SUITE_P(Table, RespelledCrowds,
                         ::testing::Values(RespelledCrowdCase{"NewOleDbPg", 2, false},
                                           RespelledCrowdCase{"NewOleDbSqlite", 3, false},
                                           RespelledCrowdCase{"OnceSilentOdbcPg", 0, true},
                                           RespelledCrowdCase{"OnceSilentOdbcSqlite", 1, true},
                                           RespelledCrowdCase{"OnceSilentOleDbPg", 2, true}),
                         RespelledName);

// The mirror of the case above: a terminal of a data source not seen yet waits past its grace and
// a half while a session holds the pool's one place, and terminals that name a silent server in a
// new spelling each time come after it and wait that long too, asking again as soon as they are
// refused. When the place comes free the waiter asked first still has its place within a turn
// or two, not only after every later spelling has had a place and a link (until its bound).
TEST_F(DatabaseRequests, ANewDataSourceThatWaitedItsGraceIsNotPassedByEveryLaterSpelling)
{
    constexpr int kCrowd = 6;
    SilentServers server(1);
    ASSERT_GT(server.Port(0), 0);
    Terminal holder;
    ASSERT_NO_FATAL_FAILURE(HoldTheOnePlace(holder));
    CODBC_Manager& pool = *configuration->ConnectionPool;
    Terminal newcomer;
    std::future<bool> served = std::async(std::launch::async, [&] { return Open(newcomer, Target::OleDbPg); });
    ASSERT_TRUE(WaitUntil([&] { return pool.WaitingCount() == 1; }, kOtherProcessCeilingMs))
        << pool.WaitingCount() << " waiting";
    Overdue();
    std::atomic<int> spelling{0};
    AskingCrowd silent(
        kCrowd, [&](Terminal& t) { return Identify(t, 2); },
        [&](Terminal& t, int) { return AskSilent(t, Respelled(spelling++), server.Port(0)); }, [&] { server.Drop(); });
    for (int k = 0; k < kCrowd; ++k)
        ASSERT_TRUE(silent.Join(k));
    ASSERT_TRUE(WaitUntil([&] { return pool.WaitingCount() == kCrowd + 1; }, kOtherProcessCeilingMs))
        << pool.WaitingCount() << " waiting";
    Overdue();
    EXPECT_EQ(server.Taken(), 0);
    ASSERT_TRUE(End(holder));
    auto ready = [&] { return served.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; };
    WaitUntil([&] { return ready() || server.Taken() > kCrowd; }, kOtherProcessCeilingMs);
    const int links = server.Taken();
    if (!ready())
    {
        ::shutdown(newcomer.fd, SHUT_RDWR);
        served.get();
        FAIL() << "still waiting while the silent server got " << links << " links";
    }
    ASSERT_TRUE(served.get());
    EXPECT_LE(links, 1) << "links to the silent server before the new data source was served";
    EXPECT_EQ(newcomer.Statement("SELECT 12 AS twelve"), "OK1");
    EXPECT_TRUE(End(newcomer));
}

// A terminal of a data source not seen yet waits past its grace and a half while a session holds
// the pool's one place; hostile terminals then keep a request for a silent server in a new
// spelling always freshly queued (each leaves before its own grace and a half and asks anew).
// When the place comes free the waiter asked first still has its place within a few turns.
// (Fresh requests always went before it: it waited until its bound while every new spelling had
// a place and a link.)
TEST_F(DatabaseRequests, ANewDataSourceThatWaitedItsGraceIsNotKeptOutByEverFreshSpellings)
{
    constexpr int kHostile = 4;
    SilentServers server(1);
    ASSERT_GT(server.Port(0), 0);
    Terminal holder;
    ASSERT_NO_FATAL_FAILURE(HoldTheOnePlace(holder));
    CODBC_Manager& pool = *configuration->ConnectionPool;
    Terminal newcomer;
    std::future<bool> served = std::async(std::launch::async, [&] { return Open(newcomer, Target::OleDbPg); });
    ASSERT_TRUE(WaitUntil([&] { return pool.WaitingCount() == 1; }, kOtherProcessCeilingMs))
        << pool.WaitingCount() << " waiting";
    Overdue();
    std::atomic<int> spelling{0};
    std::atomic<bool> asking{true};
    std::vector<std::thread> hostile;
    struct Joiner
    {
        std::atomic<bool>& asking;
        SilentServers& server;
        std::vector<std::thread>& threads;
        ~Joiner()
        {
            asking = false;
            server.Drop();
            for (std::thread& t : threads)
                t.join();
        }
    } joiner{asking, server, hostile};
    // Each asks, stays a grace (well within its grace and a half), leaves and asks again; the
    // four are spread over that grace so that one has always just asked.
    for (int k = 0; k < kHostile; ++k)
        hostile.emplace_back([&, k] {
            std::this_thread::sleep_for(std::chrono::milliseconds(kGraceMs / kHostile * k));
            while (asking)
            {
                Terminal t;
                if (!Identify(t, 2) || !AskSilent(t, Respelled(spelling++), server.Port(0)))
                    return;
                for (int slept = 0; asking && slept < kGraceMs; slept += 50)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(kGraceMs));
    EXPECT_EQ(server.Taken(), 0);
    ASSERT_TRUE(End(holder));
    auto ready = [&] { return served.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; };
    WaitUntil([&] { return ready() || server.Taken() > 8; }, kOtherProcessCeilingMs);
    const int links = server.Taken();
    if (!ready())
    {
        ::shutdown(newcomer.fd, SHUT_RDWR);
        served.get();
        FAIL() << "still waiting while the silent server got " << links << " links";
    }
    ASSERT_TRUE(served.get());
    // A fresh one, the latest overdue (a terminal that left is seen gone only at its next
    // keep-alive: its request waits on), then it, the first overdue.
    EXPECT_LE(links, 4) << "links to the silent server before the new data source was served";
    EXPECT_EQ(newcomer.Statement("SELECT 12 AS twelve"), "OK1");
    EXPECT_TRUE(End(newcomer));
}

// A result far beyond [Database] MaxResultMB, over every path that holds one ("08", and "13" over
// both back ends, PostgreSQL and SQLite, many rows or one large value): the engine counts it as
// it arrives and stops at the bound, holding at most about the terminal's share, never the
// result. "08" answers in the form of its other failures (number, ":", text), and log 1.11
// carries the reason; everything held goes back.
TEST_F(DatabaseRequests, AResultFarBeyondItsBoundIsHeldOnlyUpToIt)
{
    databaseSettings = "ResultMemoryMB=64\r\nTerminalResultMemoryMB=3\r\n";
    StartEngine(1, 1);
    CResultMemory& memory = configuration->DatabaseResultMemory;
    constexpr int64_t kShare = int64_t{3} << 20;
    // 20 MB of UTF-16 in rows of 1000 characters, and a value of 16 MB.
    const std::string pgRows = "SELECT repeat('y', 1000) AS v FROM generate_series(1, 10000)";
    const std::string pgValue = "SELECT repeat('y', 8000000) AS v";
    const std::string liteRows =
        "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 10000) "
        "SELECT replace(hex(zeroblob(500)), '0', 'y') AS v FROM r";
    const std::string liteValue = "SELECT replace(hex(zeroblob(4000000)), '0', 'y') AS v";
    struct Case
    {
        bool online; // "08", else "13"
        Target target;
        std::string sql;
    } cases[] = {
        {true, Target::OdbcPg, pgRows},         {true, Target::OdbcPg, pgValue},
        {true, Target::OdbcSqlite, liteRows},   {true, Target::OdbcSqlite, liteValue},
        {false, Target::OdbcPg, pgRows},        {false, Target::OdbcPg, pgValue},
        {false, Target::OdbcSqlite, liteRows},  {false, Target::OdbcSqlite, liteValue},
        {false, Target::OleDbPg, pgRows},       {false, Target::OleDbPg, pgValue},
        {false, Target::OleDbSqlite, liteRows}, {false, Target::OleDbSqlite, liteValue},
    };
    int online = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.online ? "08 " : "13 ") + Name(c.target) + ": " + c.sql);
        const int64_t before = memory.Peak();
        Terminal t;
        if (c.online)
        {
            ASSERT_TRUE(Identify(t, 2));
            const std::string dsn = IsPg(c.target) ? Env::kPgDsn : Env::kSqliteDsn;
            const std::string password = IsPg(c.target) ? Scrambled(Env::kPgPassword) : "";
            const std::string user = IsPg(c.target) ? Env::kPgUser : "";
            std::string word;
            const std::string text = t.Online(dsn + "|" + user + "|" + password + "|" + c.sql, word);
            EXPECT_EQ(word, "NOTOK");
            EXPECT_EQ(text.rfind("-105:-18 - The result is larger than 1 MiB ([Database] MaxResultMB)", 0),
                      0u)
                << text.substr(0, 300);
            ++online;
        }
        else
        {
            ASSERT_TRUE(Open(t, c.target));
            const std::string answer = t.Statement(c.sql);
            EXPECT_EQ(answer.rfind("NOTOK", 0), 0u) << answer.substr(0, 300);
            EXPECT_NE(answer.find("MaxResultMB"), std::string::npos) << answer.substr(0, 300);
            // The session serves on.
            std::vector<std::string> rows;
            EXPECT_EQ(t.Statement("SELECT 5 AS five", &rows), "OK1");
            EXPECT_TRUE(End(t));
        }
        // Counted, and never beyond the share: the result was never held whole.
        EXPECT_GT(memory.Peak(), 0);
        EXPECT_LE(memory.Peak(), kShare);
        EXPECT_LE(before, memory.Peak());
        EXPECT_TRUE(WaitUntil([&] { return memory.Budget().InUse() == 0; }, kHangCeilingMs))
            << memory.Budget().InUse();
    }
    // Log 1.11 of each "08" names the reason.
    const std::string log = Log();
    int reasons = 0;
    for (size_t at = log.find("-105:-18 - The result is larger than 1 MiB ([Database] MaxResultMB)");
         at != std::string::npos; at = log.find("-105:-18 - The result is larger than 1 MiB", at + 1))
        ++reasons;
    EXPECT_EQ(reasons, online) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
}

// A binary value reaches an ODBC terminal as empty text: it is never read, however large, and
// the row arrives ("08" and "13", both servers) while the engine holds next to nothing for it.
// The SQLite driver reads the value into a copy of its own all the same, which the result memory
// counts: the bounds leave room for it.
TEST_F(DatabaseRequests, ABinaryValueIsNeverReadForTheEmptyTextItBecomes)
{
    databaseSettings = "ResultMemoryMB=64\r\nTerminalResultMemoryMB=48\r\n";
    StartEngine(1, 16);
    CResultMemory& memory = configuration->DatabaseResultMemory;
    const std::string pg = "SELECT 1 AS n, decode(repeat('ab', 8000000), 'hex') AS b, 'z' AS z";
    // A column the SQLite driver describes as binary: one of a table, declared so.
    Env::Get().Sqlite("DROP TABLE IF EXISTS dr_blob; CREATE TABLE dr_blob (n int, b blob, z text); "
                      "INSERT INTO dr_blob VALUES (1, zeroblob(8000000), 'z')");
    const std::string lite = "SELECT n, b, z FROM dr_blob";
    for (const bool isPg : {true, false})
    {
        SCOPED_TRACE(isPg ? "PostgreSQL" : "SQLite");
        const std::string& sql = isPg ? pg : lite;
        {
            Terminal t;
            ASSERT_TRUE(Identify(t, 2));
            std::string word;
            const std::string text =
                t.Online(isPg ? PgOnline(sql) : std::string(Env::kSqliteDsn) + "|||" + sql, word);
            EXPECT_EQ(word, "OK") << text.substr(0, 300);
            EXPECT_EQ(text, "n|b|z\r1||z\r");
        }
        {
            Terminal t;
            ASSERT_TRUE(Open(t, isPg ? Target::OdbcPg : Target::OdbcSqlite));
            std::vector<std::string> rows;
            EXPECT_EQ(t.Statement(sql, &rows), "OK1");
            EXPECT_EQ(rows, (std::vector<std::string>{"n\x05"
                                                      "b\x05z",
                                                      "1\x05\x05z"}));
            EXPECT_TRUE(End(t));
        }
        EXPECT_GT(memory.Peak(), 0);
        if (isPg)
            EXPECT_LT(memory.Peak(), int64_t{64} << 10);
        else
            EXPECT_GE(memory.Budget().Peak(), 8000000); // the driver's copy, counted
    }
}

// A failed allocation in a request's work is that request's failure answer: "08" is answered
// NOTOK, a database session ends and gives its pool place back, the log names it, and the
// engine serves the next requests. (It used to end the engine.)
TEST_F(DatabaseRequests, AFailedAllocationIsTheRequestsFailureAndTheEngineServesOn)
{
    StartEngine(1);
    std::atomic<int> failing{0}; // takes that fail from now
    configuration->DatabaseResultMemory.AfterTake = [&failing](int64_t)
    {
        if (failing.load() > 0)
        {
            --failing;
            throw std::bad_alloc();
        }
    };
    for (const Target target : {Target::OdbcPg, Target::OdbcSqlite, Target::OleDbSqlite})
    {
        SCOPED_TRACE(Name(target));
        {
            Terminal t;
            ASSERT_TRUE(Open(t, target));
            failing = 1;
            ASSERT_TRUE(t.Send("13", "SELECT 'x' AS v"));
            const ClientFrame f = t.Next();
            EXPECT_EQ(f.Code, "12");
            EXPECT_EQ(f.Payload.rfind("NOTOK", 0), 0u) << f.Payload;
            EXPECT_EQ(t.Next().Code, "--"); // the session is over
        }
        EXPECT_TRUE(
            WaitUntil([&] { return configuration->ConnectionPool->UseCount() == 0; }, kHangCeilingMs));
        Terminal again;
        ASSERT_TRUE(Open(again, target));
        std::vector<std::string> rows;
        EXPECT_EQ(again.Statement("SELECT 'x' AS v", &rows), "OK1");
        EXPECT_TRUE(End(again));
    }
    {
        Terminal t;
        ASSERT_TRUE(Identify(t, 2));
        failing = 1;
        std::string word;
        const std::string text = t.Online(PgOnline("SELECT 'x' AS v"), word);
        EXPECT_EQ(text, "");
        EXPECT_EQ(word.rfind("NOTOK", 0), 0u) << word;
    }
    Terminal next;
    ASSERT_TRUE(Identify(next, 2));
    std::string word;
    EXPECT_EQ(next.Online(PgOnline("SELECT 'x' AS v"), word), "v\rx\r");
    EXPECT_EQ(word, "OK");
    EXPECT_EQ(configuration->DatabaseResultMemory.Budget().InUse(), 0);
    EXPECT_NE(Log().find("out of memory"), std::string::npos);
}

// With no room engine-wide, a result waits for it within its terminal's time-out and is then
// refused in "08"'s failure form; room that comes back serves the next request.
TEST_F(DatabaseRequests, AResultWithoutRoomWaitsItsTimeOutAndIsRefused)
{
    clientTimeout = 2;
    databaseSettings = "ResultMemoryMB=1\r\nTerminalResultMemoryMB=1\r\n";
    StartEngine(0);
    auto taken = std::make_unique<CSharedHold>(configuration->DatabaseResultMemory.Budget(), -1);
    ASSERT_EQ(taken->TryTake(int64_t{1} << 20, std::chrono::milliseconds(0)), CSharedHold::Take::Taken);
    {
        Terminal t;
        ASSERT_TRUE(Identify(t, 2));
        std::string word;
        const std::string text = t.Online(PgOnline("SELECT 'x' AS v"), word);
        EXPECT_EQ(word, "NOTOK");
        EXPECT_EQ(text.rfind("-105:-18 - The results of other terminals left no room", 0), 0u) << text;
        EXPECT_GT(t.keepAlives, 0); // it waited, keeping its terminal
    }
    taken.reset();
    Terminal t;
    ASSERT_TRUE(Identify(t, 2));
    std::string word;
    EXPECT_EQ(t.Online(PgOnline("SELECT 'x' AS v"), word), "v\rx\r");
    EXPECT_EQ(word, "OK");
}

// The SQLite driver reads a whole result into memory of its own before the engine sees a row:
// that copy is taken from the budget and the terminal's share the rows take from. A result whose
// copy is far beyond the share ("08", "13" over ODBC and OLE DB; one of text, and one of binary
// values the terminal would get as empty texts) is refused with the share's text, the driver
// never holds it whole, the session serves on, another terminal's small query is
// served while this terminal's share is full, and the log says why. A result within the share
// is served as before.
TEST_F(DatabaseRequests, ASqliteDriversCopyOfAResultCountsAgainstTheResultMemory)
{
    ASSERT_TRUE(odbc::SqliteMemoryCounted());
    databaseSettings = "ResultMemoryMB=16\r\nTerminalResultMemoryMB=8\r\n";
    StartEngine(2, 64);
    CSharedBudget& budget = configuration->DatabaseResultMemory.Budget();
    constexpr int64_t kShare = int64_t{8} << 20;
    // 64 MB of text in rows of 50000 characters.
    const std::string large = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 1300) "
                              "SELECT replace(hex(zeroblob(25000)), '0', 'y') AS v FROM c";
    const std::string beyondShare =
        "The result is larger than the 8 MiB the results of one terminal may hold "
        "([Database] TerminalResultMemoryMB); it was not sent.";
    // 24 MB of binary values the terminal would get as empty texts: only the driver's copy is large.
    Env::Get().Sqlite("DROP TABLE IF EXISTS dr_blobs; CREATE TABLE dr_blobs (b blob); INSERT INTO dr_blobs "
                      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 480) "
                      "SELECT zeroblob(50000) FROM c");
    const std::string blobs = "SELECT b FROM dr_blobs";
    sqlite3_int64 used = 0, highest = 0;
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &highest, 1);
    for (const std::string& sql : {large, blobs})
    {
        Terminal t;
        ASSERT_TRUE(Identify(t, 2));
        std::string word;
        EXPECT_EQ(t.Online(std::string(Env::kSqliteDsn) + "|||" + sql, word), "-105:-18 - " + beyondShare);
        EXPECT_EQ(word, "NOTOK");
    }
    for (const Target target : {Target::OdbcSqlite, Target::OleDbSqlite})
    {
        SCOPED_TRACE(Name(target));
        Terminal t;
        ASSERT_TRUE(Open(t, target));
        EXPECT_EQ(t.Statement(large), "NOTOK" + beyondShare);
        EXPECT_EQ(t.Statement(blobs), "NOTOK" + beyondShare);
        std::vector<std::string> rows;
        EXPECT_EQ(t.Statement("SELECT 5 AS five", &rows), "OK1");
        EXPECT_EQ(rows, (std::vector<std::string>{"five", "5"}));
        EXPECT_TRUE(End(t));
    }
    // The driver's copies were counted, within the bounds, and never held whole.
    EXPECT_GT(budget.Peak(), kShare / 2);
    EXPECT_LE(budget.Peak(), kShare);
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &highest, 0);
    EXPECT_LT(highest, int64_t{32} << 20);
    EXPECT_TRUE(WaitUntil([&] { return budget.InUse() == 0; }, kHangCeilingMs)) << budget.InUse();

    // Terminal 7's share full: its own small query is refused at once, another terminal's served.
    {
        CSharedHold full(budget, 7);
        ASSERT_EQ(full.TryTake(kShare, std::chrono::milliseconds(0)), CSharedHold::Take::Taken);
        Terminal other;
        ASSERT_TRUE(Identify(other, 2, false, 8));
        std::string word;
        EXPECT_EQ(other.Online(std::string(Env::kSqliteDsn) + "|||SELECT 'b' AS v", word), "v\rb\r");
        EXPECT_EQ(word, "OK");
        Terminal same;
        ASSERT_TRUE(Identify(same, 2));
        EXPECT_EQ(same.Online(std::string(Env::kSqliteDsn) + "|||SELECT 'b' AS v", word),
                  "-105:-18 - " + beyondShare);
        EXPECT_EQ(word, "NOTOK");
    }
    // Two other terminals hold all the room there is: the driver's memory, which never waits, is
    // refused at once, and the answer names no time-out.
    {
        CSharedHold nine(budget, 9), ten(budget, 10);
        ASSERT_EQ(nine.TryTake(kShare, std::chrono::milliseconds(0)), CSharedHold::Take::Taken);
        ASSERT_EQ(ten.TryTake(kShare, std::chrono::milliseconds(0)), CSharedHold::Take::Taken);
        Terminal t;
        ASSERT_TRUE(Identify(t, 2));
        std::string word;
        EXPECT_EQ(t.Online(std::string(Env::kSqliteDsn) + "|||SELECT 'b' AS v", word),
                  "-105:-18 - The results of other terminals left no room for this one ([Database] "
                  "ResultMemoryMB); it was not sent.");
        EXPECT_EQ(word, "NOTOK");
    }
    // Room again: served as before.
    {
        Terminal t;
        ASSERT_TRUE(Identify(t, 2));
        std::string word;
        EXPECT_EQ(t.Online(std::string(Env::kSqliteDsn) + "|||SELECT 'b' AS v", word), "v\rb\r");
        EXPECT_EQ(word, "OK");
    }
    // Log 1.11 of each "08" and 1.133 of each "13" name the reason.
    const std::string log = Log();
    const std::string reason = "The result is larger than the 8 MiB the results of one terminal may hold";
    auto count = [&](const std::string& text)
    {
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("-105:-18 - " + reason), 3) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_EQ(count(reason), 7) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
}

// What a SQLite session keeps in its connection between statements (temporary views, tables and
// triggers: their parsed schema lives in SQLite's memory, not on disk) stays the terminal's for
// as long as the session lasts, so it stays within the terminal's share: a terminal cannot make
// the engine hold many times its share through statements each within the bounds. Each view here
// keeps about 40 kB; 400 of them would keep twice the share. All of it goes when the session ends.
TEST_F(DatabaseRequests, WhatASqliteSessionKeepsBetweenStatementsStaysWithinItsShare)
{
    databaseSettings = "ResultMemoryMB=16\r\nTerminalResultMemoryMB=8\r\n";
    StartEngine(1, 1);
    constexpr int64_t kShare = int64_t{8} << 20;
    std::string columns = "1 AS z";
    for (int i = 0; i < 600; ++i)
        columns += ", " + std::to_string(i) + " AS c" + std::to_string(i);
    for (const Target target : {Target::OdbcSqlite, Target::OleDbSqlite})
    {
        SCOPED_TRACE(Name(target));
        Terminal t;
        ASSERT_TRUE(Open(t, target));
        sqlite3_int64 before = 0, highest = 0;
        sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &before, &highest, 0);
        int refused = 0;
        for (int i = 0; i < 400 && refused == 0; ++i)
        {
            const std::string answer =
                t.Statement("CREATE TEMP VIEW kept" + std::to_string(i) + " AS SELECT " + columns);
            if (answer != "OK0")
            {
                EXPECT_EQ(answer.rfind("NOTOKThe result", 0), 0u) << answer;
                ++refused;
            }
        }
        sqlite3_int64 now = 0;
        sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &now, &highest, 0);
        EXPECT_LE(now - before, kShare) << refused;
        // All of it goes with the session, and the next one serves.
        EXPECT_TRUE(End(t));
        Terminal next;
        ASSERT_TRUE(Open(next, target));
        EXPECT_EQ(next.Statement("SELECT 5 AS five"), "OK1");
        EXPECT_TRUE(End(next));
        EXPECT_TRUE(WaitUntil(
            [&]
            {
                sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &now, &highest, 0);
                return now - before < int64_t{1} << 20;
            },
            kHangCeilingMs))
            << now - before;
    }
}
