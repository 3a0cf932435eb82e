// A terminal fetching a 100,000-row, 8-column SELECT through a database session ("18", then
// "13" answered by "15", 100,001 "14" frames and "17") from an in-process engine over loopback
// TCP, the same SQLite table and driver as bench_odbc's direct back-end figure. Default
// configuration (log table on, no pool). "held MiB": the most the result held, as counted.
#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <string>

using namespace tess::bench;

namespace
{

constexpr int kRows = 100000;

// The data source in the engine's folder; the pool manager started as the engine's main starts
// it; sessions may stay an hour.
struct Engine
{
    Engine()
    {
        EngineSettings settings;
        settings.Timeout = 3600;
        settings.ConnectionPool = true;
        ok = !engine.Folder().empty() && MakeItemsDataSource(engine.Folder(), kRows) && engine.Start(settings);
    }
    InProcessEngine engine{"database"};
    bool ok = false;
};

void SessionFetch(benchmark::State& state)
{
    static Engine engine;
    if (!engine.ok) {
        state.SkipWithError("engine or data source not ready");
        return;
    }
    Terminal terminal(engine.engine.Port(), 30000, 65536);
    std::string code, payload;
    if (!terminal.Ok() || !terminal.Identify(7) || !terminal.Send(Frame("18", "bench||")) ||
        !terminal.Read(code, payload) || payload != "OK") {
        state.SkipWithError("database session not opened");
        return;
    }
    int64_t rows = 0;
    for (auto _ : state) {
        if (!terminal.Send(Frame("13", kItemsQuery)) || !terminal.Read(code, payload) || code != "15") {
            state.SkipWithError("statement failed");
            break;
        }
        while (terminal.Read(code, payload) && code == "14")
            ++rows;
        --rows; // the title frame
        if (code != "17") {
            state.SkipWithError("answer cut short");
            break;
        }
    }
    terminal.Send(Frame("16", ""));
    terminal.Send(Frame("98", ""));
    terminal.Read(code, payload);
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
    // The most the engine's results held at once, as counted against [Database] ResultMemoryMB.
    state.counters["held MiB"] =
        static_cast<double>(engine.engine.Configuration().DatabaseResultMemory.Peak()) / (1 << 20);
}

} // namespace

BENCHMARK(SessionFetch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

BENCHMARK_MAIN();
