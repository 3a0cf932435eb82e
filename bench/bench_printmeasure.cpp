// Concurrent text measurements ("HDC GetTextHeight" of a long word-broken text), as several print
// sessions on the measuring surface run them at once: each thread opens its own measuring device
// and lays out the same text of "word " again and again in a place 500 units wide.
// Arguments: how many measurements run at once; the text's length in characters.
// Counters: per_measure_s, the wall time of the round divided by the measurements in it (what
// the round costs each of them); work_s, one measurement alone before the round (its own work);
// cpu_s, the CPU seconds the whole round took (about at_once times one's when they run side by
// side), and cpu_alone_s, those of the measurement alone.
#include "engine/services/PrintDevice.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <sys/resource.h>
#include <string>
#include <thread>
#include <vector>

using namespace tess;

namespace
{

std::u16string Words(size_t characters)
{
    std::u16string text;
    text.reserve(characters);
    while (text.size() + 5 <= characters)
        text += u"word ";
    return text;
}

bool MeasureOnce(const std::u16string& text)
{
    std::string error;
    auto dc = CPrintDevice::OpenMeasuring(error);
    if (!dc)
        return false;
    DeviceRect r{0, 0, 500, 0};
    return dc->DrawText(text, r, kDtWordBreak | kDtCalcRect) > 0;
}

// The process's CPU seconds so far (user and system, all threads).
double CpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double Seconds(const std::chrono::steady_clock::time_point& since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void ConcurrentMeasurements(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    const std::u16string text = Words(static_cast<size_t>(state.range(1)));
    const auto alone = std::chrono::steady_clock::now();
    const double cpuBefore = CpuSeconds();
    if (!MeasureOnce(text)) {
        state.SkipWithError("no measuring device");
        return;
    }
    const double work = Seconds(alone);
    const double cpuAlone = CpuSeconds() - cpuBefore;
    double round = 0, cpu = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = CpuSeconds();
        std::vector<std::thread> threads;
        for (int n = 0; n < count; ++n)
            threads.emplace_back([&] { MeasureOnce(text); });
        for (std::thread& t : threads)
            t.join();
        round = Seconds(start);
        cpu = CpuSeconds() - cpuStart;
    }
    state.counters["per_measure_s"] = round / count;
    state.counters["work_s"] = work;
    state.counters["cpu_s"] = cpu;
    state.counters["cpu_alone_s"] = cpuAlone;
}

} // namespace

// The first row is the default: one measurement alone; then 2, 4 and 8 at once, for a text of
// 400,000 and of 4 million characters.
BENCHMARK(ConcurrentMeasurements)
    ->ArgNames({"at_once", "chars"})
    ->Args({1, 400'000})
    ->Args({2, 400'000})
    ->Args({4, 400'000})
    ->Args({8, 400'000})
    ->Args({1, 4'000'000})
    ->Args({2, 4'000'000})
    ->Args({4, 4'000'000})
    ->Args({8, 4'000'000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

BENCHMARK_MAIN();
