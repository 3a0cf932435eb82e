// Rows of a 100,000-row, 8-column SELECT through the SQLite ODBC driver, fetched and rendered by
// the engine's ODBC back end, beside unixODBC's own isql printing the same query to /dev/null.
// Target: the back end at least as fast as `isql -b -x0x05`. Also the hand-over of a pooled
// connection beside a new connect.
#include "bench/BenchSupport.h"
#include "engine/database/ODBCInterface.h"
#include "engine/database/ODBCManager.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

using namespace tess;
using tess::bench::kItemsQuery;

namespace
{
constexpr int kRows = 100000;

// A private unixODBC configuration with one SQLite data source holding the table.
struct Setup
{
    std::string folder;
    bool ok = false;
    Setup()
    {
        char pattern[] = "/tmp/tess_bench_odbc_XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            return;
        folder = pattern;
        ok = bench::MakeItemsDataSource(folder, kRows);
    }
    ~Setup() { std::filesystem::remove_all(folder); }
};

Setup& Data()
{
    static Setup setup;
    return setup;
}

void EngineBackEnd(benchmark::State& state)
{
    if (!Data().ok)
    {
        state.SkipWithError("no data source");
        return;
    }
    CODBC_Interface db(false);
    if (db.Connect(u"bench", u"", u"", u"") != 0)
    {
        state.SkipWithError("connect failed");
        return;
    }
    std::u16string query(kItemsQuery, kItemsQuery + std::char_traits<char>::length(kItemsQuery));
    int64_t rows = 0;
    for (auto _ : state)
    {
        if (db.ExecuteSQL(query, true) != 0)
        {
            state.SkipWithError("query failed");
            return;
        }
        std::u16string line;
        db.GetColumnTitles('\x05', line);
        while (db.IsEOF() == 0)
        {
            db.GetRecordValues('\x05', false, false, line);
            benchmark::DoNotOptimize(line.data());
            db.MoveNext();
            ++rows;
        }
        db.CloseRecordset();
    }
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

void IsqlToDevNull(benchmark::State& state)
{
    if (!Data().ok)
    {
        state.SkipWithError("no data source");
        return;
    }
    std::string command = std::string("echo '") + kItemsQuery + "' | isql -b -x0x05 bench > /dev/null";
    int64_t rows = 0;
    for (auto _ : state)
    {
        if (std::system(command.c_str()) != 0)
        {
            state.SkipWithError("isql failed");
            return;
        }
        rows += kRows;
    }
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

// A pool of one slot holding the data source's connection, opened by `owner` and handed back.
void OpenPooledConnection(CODBC_Manager& pool, PoolOwner owner)
{
    pool.Initialize(1, false);
    CDB_Interface* db = pool.AcquireConnection(1, u"bench", u"", u"", u"", 0, u"", 0, u"", false, owner);
    db->ConnectODBC(u"bench", u"", u"", u"");
    pool.ReleaseConnection(db, owner);
}

void PooledHandOver(benchmark::State& state)
{
    if (!Data().ok)
    {
        state.SkipWithError("no data source");
        return;
    }
    CODBC_Manager pool;
    OpenPooledConnection(pool, 1);
    for (auto _ : state)
    {
        CDB_Interface* again = pool.AcquireConnection(1, u"bench", u"", u"", u"", 0, u"", 0, u"", true, 1);
        if (again == nullptr || !again->IsConnected())
        {
            state.SkipWithError("pool lost its connection");
            return;
        }
        pool.ReleaseConnection(again, 1);
    }
    pool.EndConnectionUse(nullptr, 1);
}

// One database session's whole use of a pooled connection: taken (and connected when the pool
// closed it), then ended, which rolls back whatever the session may have left and then resets
// the connection, or closes it where the database has no reset (SQLite), before the slot is
// free again. Another session stays registered, so the pool keeps its connection open.
void PooledSessionUse(benchmark::State& state)
{
    if (!Data().ok)
    {
        state.SkipWithError("no data source");
        return;
    }
    CODBC_Manager pool;
    OpenPooledConnection(pool, 2);
    for (auto _ : state)
    {
        CDB_Interface* session = pool.AcquireConnection(1, u"bench", u"", u"", u"", 0, u"", 0, u"", false, 1);
        if (session == nullptr || (!session->IsConnected() && session->ConnectODBC(u"bench", u"", u"", u"") != 0))
        {
            pool.EndConnectionUse(session, 1);
            pool.EndConnectionUse(nullptr, 2);
            state.SkipWithError("no connection");
            return;
        }
        pool.EndConnectionUse(session, 1);
    }
    pool.EndConnectionUse(nullptr, 2);
}

void NewConnect(benchmark::State& state)
{
    if (!Data().ok)
    {
        state.SkipWithError("no data source");
        return;
    }
    for (auto _ : state)
    {
        CDB_Interface db;
        if (db.ConnectODBC(u"bench", u"", u"", u"") != 0)
        {
            state.SkipWithError("connect failed");
            return;
        }
        db.Disconnect();
    }
}
} // namespace

BENCHMARK(EngineBackEnd)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(IsqlToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(PooledHandOver)->Unit(benchmark::kMicrosecond);
BENCHMARK(PooledSessionUse)->Unit(benchmark::kMicrosecond);
BENCHMARK(NewConnect)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
