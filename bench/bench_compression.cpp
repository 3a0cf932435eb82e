// Transfer packing and unpacking of 64 MiB of mixed data at levels 1, 4 and 9, beside
// `xz --format=lzma` and Info-ZIP's `zip`/`unzip` at the same levels, in the same run.
// Target: LZMA packing and unpacking at least as fast as xz at every level.
//
// Each measured pass runs in a child process; its peak resident set is the peak_RSS_MiB
// counter. Peak memory measured on these 64 MiB:
//   LZMA pack    level 1: ~4 MiB (64 KiB window, hash chains)
//                level 4: ~33 MiB (4 MiB window, hash chains)
//                level 9: ~642 MiB (64 MiB window, binary trees; xz -9 needs 674 MiB)
//   LZMA unpack  level 1: ~3 MiB, level 4: ~6 MiB, level 9: ~66 MiB (the window)
//   ZIP pack and unpack: ~2 MiB at every level (deflate state and 64 KiB buffers)
// Files smaller than the level's window get a window of their own size, and less memory.
// docs/PERFORMANCE.md keeps the same table.
#include "common/TransferCompression.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

constexpr size_t kDataSize = size_t(64) << 20;

struct Files
{
    std::string dir;
    std::string source;
    Files()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tess_bench_XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        dir = pattern;
        source = dir + "/mixed.dat";
        // Text, numbers, runs and random blocks.
        std::mt19937 random(42);
        std::string data;
        data.reserve(kDataSize);
        static const char* kWords[] = {"terminal ", "session ", "frame ", "0042;", "OK\r\n", "product ", "sync "};
        while (data.size() < kDataSize)
        {
            switch (random() % 4)
            {
            case 0:
                for (int i = 0; i < 400; ++i)
                    data += kWords[random() % 7];
                break;
            case 1: data.append(1000 + random() % 8000, static_cast<char>(random())); break;
            case 2:
                for (int i = 0; i < 8192; ++i)
                    data.push_back(static_cast<char>(random()));
                break;
            default:
                for (int i = 0; i < 4000; ++i)
                    data += std::to_string(random() % 100000) + ",";
                break;
            }
        }
        data.resize(kDataSize);
        std::ofstream(source, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    ~Files() { std::filesystem::remove_all(dir); }
    std::u16string W(const std::string& s) const { return std::u16string(s.begin(), s.end()); }
    std::string P(const std::string& name) const { return dir + "/" + name; }
};

Files& TheFiles()
{
    static Files files;
    return files;
}

// Peak resident memory of running `work` once in a child process, in MiB.
template <typename Work>
double PeakMiB(Work work)
{
    pid_t pid = fork();
    if (pid == 0)
    {
        work();
        _exit(0);
    }
    int status = 0;
    struct rusage usage = {};
    wait4(pid, &status, 0, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void Shell(const std::string& command)
{
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "failed: %s\n", command.c_str());
}

void Report(benchmark::State& state, double peak)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataSize));
    state.counters["MB/s"] =
        benchmark::Counter(static_cast<double>(kDataSize) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    if (peak > 0)
        state.counters["peak_RSS_MiB"] = peak;
}

void BM_LzmaPack(benchmark::State& state)
{
    Files& f = TheFiles();
    int level = static_cast<int>(state.range(0));
    double peak = 0;
    for (auto _ : state)
        peak = PeakMiB([&] {
            tess::CompressFile(2, level, f.W(f.source), f.W(f.P("ours" + std::to_string(level) + ".lzm")));
        });
    Report(state, peak);
}

void BM_LzmaUnpack(benchmark::State& state)
{
    Files& f = TheFiles();
    int level = static_cast<int>(state.range(0));
    // The package of the packing run just before, when it is there.
    std::string package = f.P("ours" + std::to_string(level) + ".lzm");
    if (access(package.c_str(), F_OK) != 0)
        tess::CompressFile(2, level, f.W(f.source), f.W(package));
    double peak = 0;
    for (auto _ : state)
        peak = PeakMiB([&] { tess::UncompressFile(2, f.W(package), f.W(f.P("ours.out"))); });
    Report(state, peak);
}

void BM_XzPack(benchmark::State& state)
{
    Files& f = TheFiles();
    std::string level = std::to_string(state.range(0));
    for (auto _ : state)
        Shell("xz --format=lzma -" + level + " -c " + f.source + " > " + f.P("xz" + level + ".lzma"));
    Report(state, 0);
}

void BM_XzUnpack(benchmark::State& state)
{
    Files& f = TheFiles();
    std::string level = std::to_string(state.range(0));
    std::string package = f.P("xz" + level + ".lzma");
    if (access(package.c_str(), F_OK) != 0)
        Shell("xz --format=lzma -" + level + " -c " + f.source + " > " + package);
    for (auto _ : state)
        Shell("xz --format=lzma -d -c " + package + " > " + f.P("xz.out"));
    Report(state, 0);
}

// Our ZIP packing always deflates at level 8; the level argument only lines it up with zip's.
void BM_ZipPack(benchmark::State& state)
{
    Files& f = TheFiles();
    double peak = 0;
    for (auto _ : state)
        peak = PeakMiB([&] { tess::CompressFile(1, 0, f.W(f.source), f.W(f.P("ours.zip"))); });
    Report(state, peak);
}

void BM_ZipUnpack(benchmark::State& state)
{
    Files& f = TheFiles();
    tess::CompressFile(1, 0, f.W(f.source), f.W(f.P("in.zip")));
    double peak = 0;
    for (auto _ : state)
        peak = PeakMiB([&] { tess::UncompressFile(1, f.W(f.P("in.zip")), f.W(f.P("ours.zout"))); });
    Report(state, peak);
}

void BM_ZipToolPack(benchmark::State& state)
{
    Files& f = TheFiles();
    std::string level = std::to_string(state.range(0));
    for (auto _ : state)
    {
        std::remove(f.P("tool.zip").c_str());
        Shell("zip -q -j -" + level + " " + f.P("tool.zip") + " " + f.source);
    }
    Report(state, 0);
}

void BM_ZipToolUnpack(benchmark::State& state)
{
    Files& f = TheFiles();
    std::string level = std::to_string(state.range(0));
    std::remove(f.P("toolin.zip").c_str());
    Shell("zip -q -j -" + level + " " + f.P("toolin.zip") + " " + f.source);
    for (auto _ : state)
        Shell("unzip -p " + f.P("toolin.zip") + " > " + f.P("tool.out"));
    Report(state, 0);
}

// Ours and the tool run next to each other, level by level, so that both see the same load.
#define ONE(fn, level) BENCHMARK(fn)->Arg(level)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)
#define LEVEL(level)                                                                              \
    ONE(BM_LzmaPack, level);                                                                      \
    ONE(BM_XzPack, level);                                                                        \
    ONE(BM_LzmaUnpack, level);                                                                    \
    ONE(BM_XzUnpack, level);                                                                      \
    ONE(BM_ZipPack, level);                                                                       \
    ONE(BM_ZipToolPack, level);                                                                   \
    ONE(BM_ZipUnpack, level);                                                                     \
    ONE(BM_ZipToolUnpack, level)
LEVEL(1);
LEVEL(4);
LEVEL(9);

} // namespace

BENCHMARK_MAIN();
