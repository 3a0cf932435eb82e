// File requests against an in-process engine over loopback TCP, with 64 MiB of mixed data:
// "36" (the engine packs the file and sends the package in 1000-byte pieces) and "35" (the
// terminal sends a package in 1000-byte pieces, the engine unpacks and stores it), each beside
// the same work done alone in the same run: packing (or unpacking) the file, and a plain socket
// copy of the package.
// Target: each request takes at most 1.2 times that work alone (counter vs_alone, the fastest
// of three rounds of each; cpu_vs_alone compares the process's CPU time likewise).
#include "bench/BenchSupport.h"
#include "common/TextHelpers.h"
#include "common/TransferCompression.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace tess;
using namespace tess::bench;

namespace
{

constexpr size_t kFileSize = 64u << 20;
constexpr int kDefaultLevel = 4;

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The terminal reads 1 MiB at a time and waits generously while the engine packs 64 MiB.
constexpr size_t kReadBuffer = 1 << 20;
constexpr int kReadTimeoutMs = 120000;
constexpr int kTerminal = 7; // its folder is TR0007

// Text lines with numbers, byte runs and random blocks, like the files terminals exchange.
std::string MixedData(size_t size)
{
    std::mt19937 random(20);
    std::string data;
    data.reserve(size + 8192);
    uint32_t line = 0;
    while (data.size() < size) {
        const uint32_t kind = random() % 10;
        if (kind < 6) {
            for (int i = 0; i < 40; ++i)
                data += "ITEM;" + std::to_string(++line) + ";" + std::to_string(random() % 100000) +
                        ";Article description " + std::to_string(random() % 5000) + ";EUR\r\n";
        } else if (kind < 8) {
            data.append(1024 + random() % 4096, static_cast<char>(random()));
        } else {
            for (int i = 0; i < 4096; ++i)
                data += static_cast<char>(random());
        }
    }
    data.resize(size);
    return data;
}

// Seconds to copy the file's bytes through a loopback socket.
double PlainSocketCopy(const std::string& path)
{
    int a = -1, b = -1;
    if (!LoopbackPair(a, b))
        return -1;
    const auto start = Clock::now();
    std::thread sender([&] {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> chunk(1 << 16);
        while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
            if (!SendAll(a, chunk.data(), static_cast<size_t>(in.gcount())))
                break;
        ::shutdown(a, SHUT_WR);
    });
    std::vector<char> in(1 << 16);
    while (::recv(b, in.data(), in.size(), 0) > 0) {
    }
    sender.join();
    const double seconds = Since(start);
    ::close(a);
    ::close(b);
    return seconds;
}

// The engine with the default configuration (log table on, status rows on), a product with its
// terminal folders, a 64 MiB file in ToPDA and a package of it for "35".
struct Setup
{
    Setup()
    {
        if (engine.Folder().empty())
            return;
        const std::string terminalFolder = engine.Folder() + "/c/nv/TR0007";
        std::filesystem::create_directories(terminalFolder + "/ToPDA");
        std::filesystem::create_directories(terminalFolder + "/ToPC");
        file = terminalFolder + "/ToPDA/BIG.BIN";
        {
            const std::string data = MixedData(kFileSize);
            std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
        }
        EngineSettings settings;
        settings.Timeout = 60;
        ok = engine.Start(settings);
    }

    // The terminal's package of the file for a compression type (made once).
    const std::string& Package(int type)
    {
        std::string& path = packages[type];
        if (path.empty()) {
            path = engine.Folder() + "/package" + std::to_string(type);
            if (!CompressFile(type, kDefaultLevel, Widen(file), Widen(path)).empty())
                path.clear();
        }
        return path;
    }

    InProcessEngine engine{"transfers"};
    std::string file;
    std::map<int, std::string> packages;
    bool ok = false;
};

Setup& TheSetup()
{
    static Setup setup;
    return setup;
}

// Wall and CPU seconds of one step (CPU: the whole process, the in-process engine included).
struct Timing
{
    double Wall = 0;
    double Cpu = 0;
};

double ProcessCpuSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

template <typename Step>
bool Timed(Timing& timing, Step step)
{
    const double cpu = ProcessCpuSeconds();
    const auto start = Clock::now();
    const bool ok = step();
    timing.Wall = Since(start);
    timing.Cpu = ProcessCpuSeconds() - cpu;
    return ok;
}

// "36": identification, the request, the package's frames and the confirmation.
bool Get36(Setup& setup, int type)
{
    Terminal terminal(setup.engine.Port(), kReadTimeoutMs, kReadBuffer);
    std::string code, payload;
    size_t received = 0;
    bool ok = terminal.Identify(kTerminal, type) && SendAll(terminal.Fd(), Frame("36", "RBIG.BIN")) &&
              terminal.Read(code, payload) && code == "03";
    while (ok && terminal.Read(code, payload) && code == "04")
        received += payload.size();
    return ok && received > 0 && code == "05" && SendAll(terminal.Fd(), Frame("06", "OK")) && terminal.End();
}

// "35": identification, the header, the package in 1000-byte frames, "05" and the "06".
bool Send35(Setup& setup, int type, const std::string& package)
{
    Terminal terminal(setup.engine.Port(), kReadTimeoutMs, kReadBuffer);
    char header[32];
    std::snprintf(header, sizeof header, "R%010zuBIG.BIN.PKG", package.size());
    bool ok = terminal.Identify(kTerminal, type) && SendAll(terminal.Fd(), Frame("35", header));
    std::thread sender([&] {
        std::string out;
        size_t frames = 0;
        for (size_t at = 0; at < package.size(); at += 1000) {
            out += Frame("04", package.data() + at, std::min<size_t>(1000, package.size() - at));
            ++frames;
            if (out.size() >= (1u << 20)) {
                SendAll(terminal.Fd(), out);
                out.clear();
            }
        }
        out += Frame("05", std::to_string(frames));
        SendAll(terminal.Fd(), out);
    });
    std::string code, payload;
    ok = terminal.Read(code, payload) && ok && code == "06" && payload == "OK";
    sender.join();
    return ok && terminal.End();
}

// Rounds of: the work alone (packing or unpacking, then a plain socket copy of the package),
// then the whole request. The machine is shared, so the fastest round of each is compared.
void Request(benchmark::State& state, bool get)
{
    Setup& setup = TheSetup();
    const int type = static_cast<int>(state.range(0));
    const std::string& package = setup.Package(type);
    if (!setup.ok || package.empty()) {
        state.SkipWithError("engine or package not ready");
        return;
    }
    std::string packageBytes;
    if (!get) {
        std::ifstream in(package, std::ios::binary);
        packageBytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::string alone = setup.engine.Folder() + "/alone";
    Timing best, bestAlone, bestWork;
    double bestCopy = 0;
    bool first = true;
    for (auto _ : state) {
        Timing work, request;
        bool ok = Timed(work, [&] {
            return (get ? CompressFile(type, kDefaultLevel, Widen(setup.file), Widen(alone))
                        : UncompressFile(type, Widen(package), Widen(alone)))
                .empty();
        });
        std::filesystem::remove(alone);
        const double copy = PlainSocketCopy(package);
        ok = ok && copy >= 0 && Timed(request, [&] { return get ? Get36(setup, type) : Send35(setup, type, packageBytes); });
        if (!ok) {
            state.SkipWithError("the request failed");
            return;
        }
        state.SetIterationTime(request.Wall);
        if (first || request.Wall < best.Wall)
            best = request;
        if (first || work.Wall + copy < bestAlone.Wall) {
            bestAlone = {work.Wall + copy, work.Cpu};
            bestWork = work;
            bestCopy = copy;
        }
        first = false;
    }
    state.SetBytesProcessed(static_cast<int64_t>(kFileSize) * state.iterations());
    state.counters["package_MiB"] = static_cast<double>(std::filesystem::file_size(package)) / (1 << 20);
    state.counters["request_s"] = best.Wall;
    state.counters["pack_or_unpack_s"] = bestWork.Wall;
    state.counters["plain_copy_s"] = bestCopy;
    state.counters["vs_alone"] = best.Wall / bestAlone.Wall;
    state.counters["cpu_vs_alone"] = best.Cpu / bestAlone.Cpu;
}

void Get36(benchmark::State& state) { Request(state, true); }
void Send35(benchmark::State& state) { Request(state, false); }

} // namespace

// LZMA (2) and ZIP (1); three rounds each.
BENCHMARK(Get36)->Arg(2)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Send35)->Arg(2)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
