// Frames through the frame layer over loopback, beside a plain socket copy of the same bytes.
// Target: the frame layer keeps at least 80% of the plain copy's MB/s for 1 MiB frames.
#include "bench/BenchSupport.h"
#include "engine/link/FrameLayer.h"
#include "engine/link/TcpTransport.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace tess;
using tess::bench::LoopbackPair;
using tess::bench::SendAll;

namespace
{

constexpr size_t kBatchBytes = 64u << 20; // bytes moved per iteration

std::map<int64_t, double> g_plainBytesPerSecond;

void PlainCopy(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    const size_t count = kBatchBytes / size;
    int a = -1, b = -1;
    if (!LoopbackPair(a, b)) {
        state.SkipWithError("no loopback pair");
        return;
    }
    // The same bytes a frame carries: header, payload, trailer.
    std::string bytes(size + (size < 10000 ? 8 : 14), 'p');
    std::string in(bytes.size(), '\0');
    auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::thread sender([&] {
            for (size_t i = 0; i < count; ++i)
                if (!SendAll(a, bytes))
                    return;
        });
        for (size_t i = 0; i < count; ++i) {
            size_t done = 0;
            while (done < in.size()) {
                ssize_t r = ::recv(b, in.data() + done, in.size() - done, 0);
                if (r <= 0)
                    break;
                done += static_cast<size_t>(r);
            }
        }
        sender.join();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ::close(a);
    ::close(b);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * size));
    if (seconds > 0)
        g_plainBytesPerSecond[state.range(0)] = static_cast<double>(state.iterations() * count * size) / seconds;
}

void FrameLayer(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    const size_t count = kBatchBytes / size;
    int a = -1, b = -1;
    if (!LoopbackPair(a, b)) {
        state.SkipWithError("no loopback pair");
        return;
    }
    CConnectionSettings settings;
    settings.Type = ConnectionTypeTcp;
    settings.Timeout = 10;
    CTcpLink sendLink(a), receiveLink(b);
    CSessionInfo sender, receiver;
    sender.AttachSettings(&settings);
    receiver.AttachSettings(&settings);
    sender.Link = &sendLink;
    receiver.Link = &receiveLink;
    CFrameLayer out(sender), in(receiver);
    std::string payload(size, 'f');
    bool ok = true;
    auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::thread t([&] {
            for (size_t i = 0; i < count; ++i)
                if (!out.SendFrame(u"35", payload.data(), static_cast<int32_t>(size), 1))
                    return;
        });
        for (size_t i = 0; i < count; ++i)
            ok = in.ReceiveFrame() && in.PayloadLength() == static_cast<int32_t>(size) && ok;
        t.join();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!ok)
        state.SkipWithError("a frame was lost");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * size));
    // Share of the plain copy's speed for the same frame size in this run (target >= 0.8 at 1 MiB).
    auto plain = g_plainBytesPerSecond.find(state.range(0));
    if (plain != g_plainBytesPerSecond.end() && seconds > 0)
        state.counters["vs_plain"] = static_cast<double>(state.iterations() * count * size) / seconds / plain->second;
}

} // namespace

// Plain copies first, so each frame result can be shown beside the plain figure of its size.
BENCHMARK(PlainCopy)->Arg(1024)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(FrameLayer)->Arg(1024)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
