// One database session's whole use of a pooled PostgreSQL connection (the test programs' server
// set-up on a unix socket): taken (an idle connection is checked with a round trip), then ended,
// which is a ROLLBACK and the reset (DISCARD ALL, the connect's settings put back) on the same
// server process before the slot is free again; beside a new connect. A program of its own:
// unixODBC keeps the first odbc.ini it read, and bench_odbc has its own.
#include "common/TextHelpers.h"
#include "engine/database/ODBCManager.h"
#include "tests/support/PostgresFixture.h"

#include <benchmark/benchmark.h>

#include <optional>
#include <string>

using namespace tess;

namespace
{
struct Server
{
    tess::test::OdbcTestEnvironment env;
    bool ok = false;
    Server()
    {
        env.SetUp();
        int status = -1;
        env.Psql("SELECT 1", &status);
        ok = status == 0;
    }
    ~Server() { env.TearDown(); }
};

Server& Pg()
{
    static Server server;
    return server;
}

struct Login
{
    std::u16string dsn, user, password;
};
// The test server's login; nothing (and the run marked skipped) when the server did not start.
std::optional<Login> ServerLogin(benchmark::State& state)
{
    if (!Pg().ok)
    {
        state.SkipWithError("no PostgreSQL");
        return std::nullopt;
    }
    using Env = tess::test::OdbcTestEnvironment;
    return Login{FromUtf8(Env::kPgDsn), FromUtf8(Env::kPgUser), FromUtf8(Env::kPgPassword)};
}

void PooledSessionUsePostgres(benchmark::State& state)
{
    const std::optional<Login> login = ServerLogin(state);
    if (!login)
        return;
    const auto& [dsn, user, password] = *login;
    CODBC_Manager pool;
    pool.Initialize(1, false);
    CDB_Interface* first = pool.AcquireConnection(1, dsn, u"", user, password, 0, u"", 0, u"", false, 2);
    first->ConnectODBC(dsn, u"", user, password);
    pool.ReleaseConnection(first, 2);
    int64_t reconnects = 0;
    for (auto _ : state)
    {
        CDB_Interface* session = pool.AcquireConnection(1, dsn, u"", user, password, 0, u"", 0, u"", false, 1);
        if (session != nullptr && !session->IsConnected())
        {
            ++reconnects;
            session->ConnectODBC(dsn, u"", user, password);
        }
        if (session == nullptr || !session->IsConnected())
        {
            const std::string error = session != nullptr ? ToUtf8(session->GetLastErrorText()) : "";
            pool.EndConnectionUse(session, 1);
            pool.EndConnectionUse(nullptr, 2);
            state.SkipWithError(("no connection: " + error).c_str());
            return;
        }
        pool.EndConnectionUse(session, 1);
    }
    state.counters["reconnects"] = static_cast<double>(reconnects);
    pool.EndConnectionUse(nullptr, 2);
}

void NewConnectPostgres(benchmark::State& state)
{
    const std::optional<Login> login = ServerLogin(state);
    if (!login)
        return;
    const auto& [dsn, user, password] = *login;
    for (auto _ : state)
    {
        CDB_Interface db;
        if (db.ConnectODBC(dsn, u"", user, password) != 0)
        {
            state.SkipWithError("connect failed");
            return;
        }
        db.Disconnect();
    }
}
// One terminal's whole database session: the connection taken (connected when it is not),
// one SELECT, the session's end. `keeper`: another session stays on the pool meanwhile, so the
// pool keeps its connections between sessions; without it every session is the last one and
// the pool closes its connections at its end.
void Sessions(benchmark::State& state, int32_t slots, bool keeper)
{
    const std::optional<Login> login = ServerLogin(state);
    if (!login)
        return;
    const auto& [dsn, user, password] = *login;
    CODBC_Manager pool;
    pool.Initialize(slots, false);
    CDB_Interface* kept = nullptr;
    if (keeper)
    {
        kept = pool.AcquireConnection(1, dsn, u"", user, password, 0, u"", 0, u"", false, 2);
        kept->ConnectODBC(dsn, u"", user, password);
        pool.ReleaseConnection(kept, 2);
    }
    for (auto _ : state)
    {
        CDB_Interface* session = pool.AcquireConnection(1, dsn, u"", user, password, 0, u"", 0, u"", false, 1);
        if (session != nullptr && !session->IsConnected())
            session->ConnectODBC(dsn, u"", user, password);
        if (session == nullptr || session->ExecuteSQL(u"SELECT 1", true) != 0)
        {
            pool.EndConnectionUse(session, 1);
            if (keeper)
                pool.EndConnectionUse(nullptr, 2);
            state.SkipWithError("no connection");
            return;
        }
        session->CloseRecordset();
        pool.ReleaseConnection(session, 1);
        pool.EndConnectionUse(nullptr, 1);
    }
    state.SetItemsProcessed(state.iterations());
    if (keeper)
        pool.EndConnectionUse(nullptr, 2);
}

void SessionsPooledOverlapping(benchmark::State& state) { Sessions(state, 2, true); }
void SessionsPooledOneAtATime(benchmark::State& state) { Sessions(state, 2, false); }
void SessionsPoolOff(benchmark::State& state) { Sessions(state, 0, false); }

// The same session on a connection of its own, without the pool.
void SessionsPlainConnect(benchmark::State& state)
{
    const std::optional<Login> login = ServerLogin(state);
    if (!login)
        return;
    const auto& [dsn, user, password] = *login;
    for (auto _ : state)
    {
        CDB_Interface db;
        if (db.ConnectODBC(dsn, u"", user, password) != 0 || db.ExecuteSQL(u"SELECT 1", true) != 0)
        {
            state.SkipWithError("connect failed");
            return;
        }
        db.CloseRecordset();
        db.Disconnect();
    }
    state.SetItemsProcessed(state.iterations());
}
} // namespace

BENCHMARK(SessionsPooledOverlapping)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SessionsPooledOneAtATime)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SessionsPoolOff)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SessionsPlainConnect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PooledSessionUsePostgres)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(NewConnectPostgres)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
