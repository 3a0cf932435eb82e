// A real PostgreSQL 15 server and a private unixODBC configuration for the test programs that
// reach databases through ODBC. The server runs from a temporary folder as an unprivileged user
// (nobody when the tests run as root), listening only on a unix socket in that folder; it starts
// once per test program and stops at its end. odbcinst.ini and odbc.ini live in the same folder
// (ODBCSYSINI/ODBCINI), never in the machine's own files.
//
// Use: `static auto* const kOdbc = tess::test::OdbcTestEnvironment::Register();` in one source
// file of the test program, then OdbcTestEnvironment::Get() in the tests.
#pragma once

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tess::test
{

inline const char* kPgBin = "/usr/lib/postgresql/15/bin";
inline const char* kPsqlOdbcDriver = "/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so";
inline const char* kPsqlOdbcAnsiDriver = "/usr/lib/x86_64-linux-gnu/odbc/psqlodbca.so";
inline const char* kSqliteOdbcDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";

class OdbcTestEnvironment : public ::testing::Environment
{
  public:
    // Data sources made by the environment.
    static constexpr const char* kPgDsn = "tess_pg";         // PostgreSQL, database "tess"
    static constexpr const char* kSqliteDsn = "tess_sqlite"; // SQLite file sqlite.db in the folder
    // PostgreSQL through a server-side cursor one row at a time: rows are read while fetching, so
    // a row that fails does so in the fetch, not in the execute.
    static constexpr const char* kPgCursorDsn = "tess_pg_cursor";
    // PostgreSQL through psqlODBC's narrow (ANSI) driver: database "tess" (UTF8), and database
    // "tess_latin1" (LATIN1) with the client encoding the driver takes under a locale that is
    // not UTF-8 (SQL_ASCII: the server stores the bytes it gets as they are).
    static constexpr const char* kPgAnsiDsn = "tess_pg_ansi";
    static constexpr const char* kPgAnsiLatin1Dsn = "tess_pg_ansi_latin1";
    static constexpr const char* kPgLatin1Database = "tess_latin1";
    struct PgSource
    {
        const char* Dsn;
        const char* Database;
    };
    static constexpr PgSource kPgAnsiSources[] = {{kPgAnsiDsn, "tess"}, {kPgAnsiLatin1Dsn, kPgLatin1Database}};
    static constexpr const char* kPgUser = "tess";
    static constexpr const char* kPgPassword = "s3cret;pw";
    // A second role with its own password (for pools with different credentials).
    static constexpr const char* kPgUser2 = "clerk";
    static constexpr const char* kPgPassword2 = "clerk-pw";

    static OdbcTestEnvironment* Register()
    {
        auto* env = new OdbcTestEnvironment();
        ::testing::AddGlobalTestEnvironment(env);
        Instance() = env;
        return env;
    }
    static OdbcTestEnvironment& Get() { return *Instance(); }
    // Sections a test program adds to odbcinst.ini and odbc.ini before the environment starts
    // (unixODBC reads each file once per process); "{folder}" stands for Folder().
    static std::string& MoreDrivers()
    {
        static std::string text;
        return text;
    }
    static std::string& MoreDataSources()
    {
        static std::string text;
        return text;
    }

    const std::string& Folder() const { return m_folder->Path(); }
    std::string SqlitePath() const { return m_folder->Path() + "/sqlite.db"; }
    std::string SocketFolder() const { return m_folder->Path() + "/pg"; }

    // Runs SQL through psql as the first role; returns psql's output (tuples only, unaligned).
    std::string Psql(const std::string& sql, int* status = nullptr, const std::string& database = "tess") const
    {
        std::string command = "PGPASSWORD='" + std::string(kPgPassword) + "' " + kPgBin + "/psql -X -q -t -A -h " +
                              SocketFolder() + " -p 5432 -U " + kPgUser + " -d " + database + " -v ON_ERROR_STOP=1 -c \"" +
                              sql + "\" 2>&1";
        return CommandOutput(command, status);
    }
    // Runs SQL on the SQLite file with the sqlite3 shell.
    std::string Sqlite(const std::string& sql, int* status = nullptr) const
    {
        return CommandOutput("sqlite3 '" + SqlitePath() + "' \"" + sql + "\" 2>&1", status);
    }

    void SetUp() override
    {
        m_folder = std::make_unique<TempFolder>();
        const std::string& dir = m_folder->Path();
        // The server's user must reach its folders below ours.
        ::chmod(dir.c_str(), 0711);
        WriteFile(dir + "/odbcinst.ini", std::string("[PostgreSQL]\nDriver=") + kPsqlOdbcDriver +
                                             "\n\n[PostgreSQL ANSI]\nDriver=" + kPsqlOdbcAnsiDriver +
                                             "\n\n[SQLite3]\nDriver=" + kSqliteOdbcDriver + "\n\n" + MoreDrivers());
        WriteFile(dir + "/odbc.ini", std::string("[") + kPgDsn + "]\nDriver=PostgreSQL\nServername=" + dir +
                                         "/pg\nPort=5432\nDatabase=tess\n\n[" + kPgCursorDsn + "]\nDriver=PostgreSQL\nServername=" +
                                         dir + "/pg\nPort=5432\nDatabase=tess\nUseDeclareFetch=1\nFetch=1\n\n[" +
                                         kSqliteDsn +
                                         "]\nDriver=SQLite3\nDatabase=" + dir + "/sqlite.db\n\n[" + kPgAnsiDsn +
                                         "]\nDriver=PostgreSQL ANSI\nServername=" + dir +
                                         "/pg\nPort=5432\nDatabase=tess\n\n[" + kPgAnsiLatin1Dsn +
                                         "]\nDriver=PostgreSQL ANSI\nServername=" + dir + "/pg\nPort=5432\nDatabase=" +
                                         kPgLatin1Database + "\nConnSettings=SET client_encoding TO 'SQL_ASCII'\n\n" +
                                         InFolder(MoreDataSources()));
        ::setenv("ODBCSYSINI", dir.c_str(), 1);
        ::setenv("ODBCINSTINI", "odbcinst.ini", 1);
        ::setenv("ODBCINI", (dir + "/odbc.ini").c_str(), 1);

        std::string runAs;
        std::string pg = dir + "/pg";
        std::filesystem::create_directory(pg);
        if (::geteuid() == 0)
        {
            runAs = "runuser -u nobody -- ";
            if (::chown(pg.c_str(), 65534, 65534) != 0)
                GTEST_FAIL() << "cannot hand " << pg << " to nobody";
        }
        ::chmod(pg.c_str(), 0755);
        WriteFile(pg + "/pw", std::string(kPgPassword) + "\n");
        ::chmod((pg + "/pw").c_str(), 0644);
        int status = -1;
        std::string out = CommandOutput(runAs + kPgBin + "/initdb -D " + pg + "/data -U " + kPgUser +
                                            " --pwfile=" + pg + "/pw -A scram-sha-256 -E UTF8 --locale=C.UTF-8 "
                                            "--no-sync 2>&1",
                                        &status);
        if (status != 0)
            GTEST_FAIL() << "initdb failed: " << out;
        out = CommandOutput(runAs + kPgBin + "/pg_ctl -D " + pg + "/data -l " + pg + "/server.log -w " + PgCtlWait() +
                                ServerOptions() + " start 2>&1",
                            &status);
        if (status != 0)
            GTEST_FAIL() << "pg_ctl start failed: " << out << ReadFile(pg + "/server.log");
        m_started = true;
        m_runAs = runAs;
        out = Psql("CREATE DATABASE tess", &status, "postgres");
        if (status != 0)
            GTEST_FAIL() << "cannot create the database: " << out;
        out = Psql(std::string("CREATE DATABASE ") + kPgLatin1Database +
                       " ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0",
                   &status, "postgres");
        if (status != 0)
            GTEST_FAIL() << "cannot create the LATIN1 database: " << out;
        out = Psql(std::string("CREATE ROLE ") + kPgUser2 + " LOGIN PASSWORD '" + kPgPassword2 + "'", &status);
        if (status != 0)
            GTEST_FAIL() << "cannot create the second role: " << out;
    }

    // Stops the server (fast shutdown: open connections are cut) and starts it again on the
    // same socket; the stop's and start's output when either fails, else "".
    std::string Restart(int pauseMs = 0)
    {
        int status = -1;
        const std::string data = SocketFolder() + "/data";
        std::string out =
            CommandOutput(m_runAs + kPgBin + "/pg_ctl -D " + data + " -m fast -w " + PgCtlWait() + "stop 2>&1", &status);
        if (status != 0)
            return "pg_ctl stop failed: " + out;
        if (pauseMs > 0)
            ::usleep(static_cast<useconds_t>(pauseMs) * 1000);
        out = CommandOutput(m_runAs + kPgBin + "/pg_ctl -D " + data + " -l " + SocketFolder() +
                                "/server.log -w " + PgCtlWait() + ServerOptions() + " start 2>&1",
                            &status);
        return status == 0 ? std::string() : "pg_ctl start failed: " + out;
    }

    void TearDown() override
    {
        if (m_started)
            CommandOutput(m_runAs + kPgBin + "/pg_ctl -D " + SocketFolder() + "/data -m immediate -w stop 2>&1");
        m_started = false;
        m_folder.reset();
    }

  private:
    std::string InFolder(std::string text) const
    {
        for (size_t at = text.find("{folder}"); at != std::string::npos; at = text.find("{folder}", at))
            text.replace(at, 8, m_folder->Path());
        return text;
    }
    // pg_ctl's own wait (60 s unless told): the server starts and stops at the pace of the
    // machine's whole load.
    static std::string PgCtlWait() { return "-t " + std::to_string(kOtherProcessCeilingMs / 1000) + " "; }
    std::string ServerOptions() const
    {
        return "-o \"-k " + SocketFolder() +
               " -p 5432 -c listen_addresses='' -c fsync=off -c synchronous_commit=off "
               "-c full_page_writes=off -c max_connections=60\"";
    }
    static OdbcTestEnvironment*& Instance()
    {
        static OdbcTestEnvironment* env = nullptr;
        return env;
    }
    std::unique_ptr<TempFolder> m_folder;
    bool m_started = false;
    std::string m_runAs;
};

} // namespace tess::test
