// Receive memory claims: what one 256 KiB step costs with many frames under way at once, and how
// fast terminals blocked on a full budget get in as memory comes back.
#include "common/MemoryBudget.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <sys/resource.h>
#include <thread>
#include <vector>

using namespace tess;

namespace
{

constexpr int64_t kStep = 256 * 1024;
constexpr int64_t kDefaultCapacity = 256LL * 1024 * 1024;
constexpr std::chrono::milliseconds kNow{0};

// CPU seconds of every thread of the process so far: a woken waiter's work is on its own thread.
double ProcessCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// n frames of 1 MiB each under way on the default budget; each takes its next step in turn.
// Beyond 256 frames the budget is tight and most steps are refused after the safety check.
void ClaimSteps(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    CMemoryBudget budget(kDefaultCapacity);
    std::vector<std::unique_ptr<CMemoryClaim>> claims;
    for (int i = 0; i < n; ++i)
        claims.push_back(std::make_unique<CMemoryClaim>());
    int64_t steps = 0;
    int64_t granted = 0;
    for (auto _ : state) {
        for (auto& c : claims)
            c->Open(budget, 4 * kStep);
        for (int round = 0; round < 4; ++round)
            for (auto& c : claims) {
                granted += c->TryTake(kStep, kNow) ? 1 : 0;
                ++steps;
            }
        for (auto& c : claims)
            c->Close();
    }
    state.SetItemsProcessed(steps);
    state.counters["granted"] = benchmark::Counter(static_cast<double>(granted) / static_cast<double>(steps));
}

// n terminals each hold one step of a two-step frame and wait for the second on a full budget.
// Steps come back one at a time, each time one waiter gets one. Timed: from the first step given
// back until every waiter has its memory; "cpu_ms" is what all threads spent meanwhile.
void BlockedWaitersDrain(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        CMemoryBudget budget(2 * n * kStep);
        std::vector<std::unique_ptr<CMemoryClaim>> claims;
        for (int i = 0; i < n; ++i) {
            claims.push_back(std::make_unique<CMemoryClaim>());
            claims.back()->Open(budget, 2 * kStep);
            claims.back()->TryTake(kStep, kNow);
        }
        budget.TryTake(n * kStep, kNow); // nothing left free
        std::vector<std::thread> waiters;
        for (int i = 0; i < n; ++i)
            waiters.emplace_back([&, i] { claims[i]->TryTake(kStep, std::chrono::minutes(10)); });
        while (budget.Waiting() < n)
            std::this_thread::yield();
        state.ResumeTiming();
        const double before = ProcessCpuSeconds();
        for (int left = n - 1; left >= 0; --left) {
            budget.Give(kStep);
            while (budget.Waiting() > left)
                std::this_thread::yield();
        }
        cpu += ProcessCpuSeconds() - before;
        state.PauseTiming();
        for (auto& t : waiters)
            t.join();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["cpu_ms"] = 1000.0 * cpu / static_cast<double>(state.iterations());
}

} // namespace

BENCHMARK(ClaimSteps)->Arg(1)->Arg(64)->Arg(512)->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BlockedWaitersDrain)->Arg(1)->Arg(64)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
