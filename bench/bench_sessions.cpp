// Whole terminal sessions against an in-process engine (worker, connection thread, session
// object, dispatcher) over loopback TCP: identify, "30" PING, "98".
// Targets: at least 2,000 sessions per second from many client threads; under 200 KiB of
// resident memory per idle identified session (1,000 of them waiting for their request); a log
// line or status change visible to another connection within 100 ms under load.
#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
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
                           // Every client thread connects from the one loopback address.
                           .Configuration = std::string("[Log]\r\n") + log +
                                            "[Synchronization]\r\nSendDateTimeToNVX=1\r\n"
                                            "[General]\r\nMaxUnidentifiedPerSource=256\r\n"});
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

// How soon the operator's program can see a log line or a status change while 32 client threads
// run sessions back to back (default configuration): a probe thread writes a line or a status
// row through the engine's writers, then reads it back on a connection of its own, as the
// operator's program does (the log viewer asks for the rows after the last it showed). The time
// counts from the call to the row read back; a row that was not there when the call returned
// counts as unseen. Target: within 100 ms.
double Percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(share * static_cast<double>(values.size())))];
}

void Visibility(benchmark::State& state)
{
    Engine& engine = TheEngine(LogTable);
    if (!engine.ok) {
        state.SkipWithError("engine did not start");
        return;
    }
    tess::CDadosCarregados& configuration = engine.engine.Configuration();
    tess::CDataBaseConnection logReader;
    tess::CDataBaseConnection statusReader;
    if (!logReader.OpenReadOnly(configuration.LogDatabasePath) ||
        !statusReader.OpenReadOnly(configuration.StatusDatabasePath)) {
        state.SkipWithError("cannot open the databases for reading");
        return;
    }
    logReader.SetBusyTimeout(5000);
    statusReader.SetBusyTimeout(5000);
    const int clients = static_cast<int>(state.range(0));
    constexpr int kProbes = 300;
    std::vector<double> logMs;
    std::vector<double> statusMs;
    int64_t unseen = 0;
    int64_t sessions = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<int64_t> done{0};
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c] {
                while (!stop.load())
                    if (FullSession(engine.Port(), 1 + c))
                        ++done;
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the load is running
        for (int n = 0; n < kProbes; ++n) {
            const std::u16string text = u"probe " + tess::IntToString(n);
            // Only the rows after this one are searched: the table grows by thousands a second.
            tess::CDataBaseRecordset last(logReader);
            const std::u16string before =
                last.Execute(u"Select Coalesce(Max(rowid), 0) From Log", false) && last.MoveNext()
                    ? last.GetFieldValue(0)
                    : u"0";
            auto start = std::chrono::steady_clock::now();
            configuration.WriteLog(u"", 0, u"9.1", text, u"");
            tess::CDataBaseRecordset lines(logReader);
            if (!lines.Execute(u"Select Count(*) From Log Where rowid>? And Description=?",
                               {tess::SqlValue(int64_t{tess::StringToInt(before)}), tess::SqlValue(text)}, false) ||
                !lines.MoveNext() || lines.GetFieldValue(0) != u"1")
                ++unseen;
            logMs.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());

            start = std::chrono::steady_clock::now();
            configuration.SetSessionStatus(u"99999999", 0, u"NV41", u"probe", text, u"", u"", u"");
            tess::CDataBaseRecordset row(statusReader);
            if (!row.Execute(u"Select Status From CurrentStatus Where SessionID='99999999'", false) ||
                !row.MoveNext() || row.GetFieldValue(0) != text)
                ++unseen;
            statusMs.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        stop = true;
        for (auto& t : threads)
            t.join();
        sessions += done.load();
    }
    configuration.RemoveSessionStatus(u"99999999");
    state.counters["log_p50_ms"] = Percentile(logMs, 0.5);
    state.counters["log_p99_ms"] = Percentile(logMs, 0.99);
    state.counters["log_max_ms"] = Percentile(logMs, 1.0);
    state.counters["status_p50_ms"] = Percentile(statusMs, 0.5);
    state.counters["status_p99_ms"] = Percentile(statusMs, 0.99);
    state.counters["status_max_ms"] = Percentile(statusMs, 1.0);
    state.counters["unseen"] = static_cast<double>(unseen);
    state.counters["sessions_meanwhile"] = static_cast<double>(sessions);
}
BENCHMARK(Visibility)->ArgName("clients")->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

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
