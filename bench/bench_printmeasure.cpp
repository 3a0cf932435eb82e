// Concurrent text layouts ("HDC GetTextHeight" of a long word-broken text), as several print
// sessions run them at once: each thread opens its own device and lays out the same text of
// "word " again and again (see Layout for how).
// Arguments: how many measurements run at once; the text's length in characters; the layout.
// Counters: per_measure_s, the wall time of the round divided by the measurements in it (what
// the round costs each of them); work_s, one measurement alone before the round (its own work);
// cpu_s, the CPU seconds the whole round took (about at_once times one's when they run side by
// side), and cpu_alone_s, those of the measurement alone.
#include "engine/services/PrintDevice.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <sys/resource.h>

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

// How a round lays its text out: measured (CALCRECT) 500 units wide, as "HDC DrawText" on the
// measuring surface does; word-broken without CALCRECT in a place of no width (a line per word),
// as "HDC GetTextHeight" does with a format of only DT_WORDBREAK; the same drawn on a PDF page.
enum Layout
{
    kCalcRect = 0,
    kLinePerWord = 1,
    kLinePerWordOnAPage = 2,
};

std::string g_pdfFolder;

bool LayOutOnce(const std::u16string& text, int layout)
{
    std::string error;
    std::unique_ptr<CPrintDevice> dc;
    if (layout == kLinePerWordOnAPage) {
        static std::atomic<int> documents{0};
        dc = CPrintDevice::OpenDocument(g_pdfFolder + "/" + std::to_string(documents++) + ".pdf", 100, 100, 300, 300,
                                        error);
    } else {
        dc = CPrintDevice::OpenMeasuring(error);
    }
    if (!dc)
        return false;
    DeviceRect r{0, 0, layout == kCalcRect ? 500 : 0, layout == kCalcRect ? 0 : 1000};
    return dc->DrawText(text, r, layout == kCalcRect ? kDtWordBreak | kDtCalcRect : kDtWordBreak) > 0;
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
    const int layout = static_cast<int>(state.range(2));
    const auto alone = std::chrono::steady_clock::now();
    const double cpuBefore = CpuSeconds();
    if (!LayOutOnce(text, layout)) {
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
            threads.emplace_back([&] { LayOutOnce(text, layout); });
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
// 400,000 and of 4 million characters; then the layouts of a line per word.
BENCHMARK(ConcurrentMeasurements)
    ->ArgNames({"at_once", "chars", "layout"})
    ->ArgsProduct({{1, 2, 4, 8}, {400'000, 4'000'000}, {kCalcRect}})
    ->ArgsProduct({{1, 2, 4, 8}, {400'000}, {kLinePerWord, kLinePerWordOnAPage}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

int main(int argc, char** argv)
{
    char folder[] = "/tmp/bench_printmeasure_XXXXXX";
    if (::mkdtemp(folder) == nullptr)
        return 1;
    g_pdfFolder = folder;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(g_pdfFolder);
    return 0;
}
