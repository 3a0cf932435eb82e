// Receive memory claims: what one 256 KiB step costs with many frames under way at once, and how
// fast terminals blocked on a full budget get in as memory comes back.
#include "common/MemoryBudget.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace tess;

namespace
{

constexpr int64_t kStep = 256 * 1024;
constexpr int64_t kDefaultCapacity = 256LL * 1024 * 1024;
constexpr std::chrono::milliseconds kNow{0};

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
// One step comes back; each frame that completes then closes and lets the next ones in. Timed:
// from the first step given back until every waiter has its memory.
void BlockedWaitersDrain(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        CMemoryBudget budget((n + 1) * kStep);
        std::vector<std::unique_ptr<CMemoryClaim>> claims;
        for (int i = 0; i < n; ++i) {
            claims.push_back(std::make_unique<CMemoryClaim>());
            claims.back()->Open(budget, 2 * kStep);
            claims.back()->TryTake(kStep, kNow);
        }
        budget.TryTake(kStep, kNow); // the last free step
        std::vector<std::thread> waiters;
        for (int i = 0; i < n; ++i)
            waiters.emplace_back([&, i] {
                if (claims[i]->TryTake(kStep, std::chrono::minutes(10)))
                    claims[i]->Close();
            });
        while (budget.Waiting() < n)
            std::this_thread::yield();
        state.ResumeTiming();
        budget.Give(kStep);
        for (auto& t : waiters)
            t.join();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

} // namespace

BENCHMARK(ClaimSteps)->Arg(1)->Arg(64)->Arg(512)->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BlockedWaitersDrain)->Arg(1)->Arg(64)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
