// Whole terminal sessions against an in-process engine (worker, connection thread, session
// object, dispatcher) over loopback TCP: identify, "30" PING, "98".
// Targets: at least 2,000 sessions per second from many client threads; under 200 KiB of
// resident memory per idle identified session (1,000 of them waiting for their request).
#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tess::bench;

namespace
{

// Session answers are short: a small buffer, as many client threads read at once.
constexpr size_t kReadBuffer = 512;
constexpr int kReadTimeoutMs = 10000;

bool FullSession(int port, int terminal)
{
    Terminal client(port, kReadTimeoutMs, kReadBuffer);
    std::string code, payload;
    return client.Ok() && client.Identify(terminal) && client.Send(Frame("30", "PING")) &&
           client.Read(code, payload) && payload == "PING REPLY" && client.End();
}

long ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// How the engine logs: the default configuration (the log table on), no logging at all, or
// the log table and the text log.
enum LogSetting : int64_t
{
    LogTable = 0,
    LogOff = 1,
    LogTableAndText = 2,
};

// One engine per log setting: status rows on, a connection whose sessions may stay idle for an
// hour.
struct Engine
{
    explicit Engine(LogSetting logging)
    {
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);

        const char* log = logging == LogOff            ? "LogToDatabase=0\r\nLogToFile=0\r\n"
                          : logging == LogTableAndText ? "LogToFile=1\r\n"
                                                       : "";
        ok = engine.Start({.Timeout = 3600,
                           .Permissions = 14,
                           .Configuration = std::string("[Log]\r\n") + log +
                                            "[Synchronization]\r\nSendDateTimeToNVX=1\r\n"});
        // TESS_BENCH_NO_STATUS=1: no status rows, to tell their share of the cost.
        if (ok && std::getenv("TESS_BENCH_NO_STATUS"))
            engine.Configuration().StatusCommit = nullptr;
    }
    int Port() const { return engine.Port(); }

    InProcessEngine engine{"sessions"};
    bool ok = false;
};

Engine& TheEngine(LogSetting logging = LogTable)
{
    // One at a time: the previous engine stops before the next one starts.
    static std::unique_ptr<Engine> engine;
    static LogSetting current = LogTable;
    if (!engine || current != logging) {
        engine.reset();
        engine = std::make_unique<Engine>(logging);
        current = logging;
    }
    return *engine;
}

// Every client thread runs whole sessions back to back, each with its own terminal number.
void Sessions(benchmark::State& state)
{
    Engine& engine = TheEngine(static_cast<LogSetting>(state.range(1)));
    if (!engine.ok) {
        state.SkipWithError("engine did not start");
        return;
    }
    const int clients = static_cast<int>(state.range(0));
    constexpr int kPerClient = 200;
    int64_t total = 0;
    int64_t failed = 0;
    double seconds = 0;
    for (auto _ : state) {
        std::atomic<int64_t> bad{0};
        auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c] {
                for (int i = 0; i < kPerClient; ++i)
                    if (!FullSession(engine.Port(), 1 + c))
                        ++bad;
            });
        for (auto& t : threads)
            t.join();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        total += int64_t{clients} * kPerClient;
        failed += bad.load();
    }
    state.counters["sessions_per_s"] = static_cast<double>(total) / seconds;
    state.counters["failed"] = static_cast<double>(failed);
}
// Second argument: 0 the default (log table on), 1 logging off, 2 log table and text log.
BENCHMARK(Sessions)
    ->ArgNames({"clients", "log"})
    ->Args({32, LogTable})
    ->Args({32, LogOff})
    ->Args({32, LogTableAndText})
    ->Args({8, LogTable})
    ->Args({64, LogTable})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// 1,000 identified terminals that have not sent their request yet: the engine's resident
// memory before and with them.
void IdleSessions(benchmark::State& state)
{
    Engine& engine = TheEngine();
    if (!engine.ok) {
        state.SkipWithError("engine did not start");
        return;
    }
    const int count = static_cast<int>(state.range(0));
    double perSession = 0;
    long before = 0;
    long with = 0;
    int identified = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // earlier sessions' threads reaped
        before = ResidentKiB();
        std::vector<int> fds;
        identified = 0;
        for (int i = 0; i < count; ++i) {
            Terminal client(engine.Port(), kReadTimeoutMs, kReadBuffer);
            if (!client.Ok())
                break;
            if (client.Identify(1000 + i))
                ++identified;
            fds.push_back(client.Release());
        }
        with = ResidentKiB();
        perSession = identified ? static_cast<double>(with - before) / identified : 0;
        for (int fd : fds)
            ::close(fd);
    }
    state.counters["identified"] = identified;
    state.counters["rss_before_KiB"] = static_cast<double>(before);
    state.counters["rss_idle_KiB"] = static_cast<double>(with);
    state.counters["KiB_per_idle_session"] = perSession;
}
BENCHMARK(IdleSessions)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
