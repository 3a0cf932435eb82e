// File requests against an in-process engine over loopback TCP, with 64 MiB of mixed data:
// "36" (the engine packs the file and sends the package in 1000-byte pieces) and "35" (the
// terminal sends a package in 1000-byte pieces, the engine unpacks and stores it), each beside
// the same work done alone in the same run: packing (or unpacking) the file, and a plain socket
// copy of the package.
// Target: each request takes at most 1.2 times that work alone (counter vs_alone, the fastest
// of three rounds of each; cpu_vs_alone compares the process's CPU time likewise).
#include "common/Scrambler.h"
#include "common/SecuritySettings.h"
#include "common/TextHelpers.h"
#include "common/TransferCompression.h"
#include "engine/host/DadosCarregados.h"
#include "engine/host/EngineConnections.h"
#include "engine/host/TessalineWorker.h"
#include "engine/link/TcpTransport.h"
#include "engine/session/LoginCrypto.h"
#include "engine/session/RequestDispatch.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace tess;

namespace
{

constexpr char kPassword[] = "secret";
constexpr size_t kFileSize = 64u << 20;
constexpr int kDefaultLevel = 4;

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string Frame(const std::string& code, const char* data, size_t size)
{
    char length[32];
    if (size < 10000)
        std::snprintf(length, sizeof length, "%04zu", size);
    else
        std::snprintf(length, sizeof length, "\x05%09zu", size);
    std::string frame = "\x16" + code + length;
    frame.append(data, size);
    frame += '\x17';
    return frame;
}
std::string Frame(const std::string& code, const std::string& payload)
{
    return Frame(code, payload.data(), payload.size());
}

bool SendAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}
bool SendAll(int fd, const std::string& bytes) { return SendAll(fd, bytes.data(), bytes.size()); }

int Connect(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// The terminal's side: frames read through a buffer, keep-alives skipped.
class Terminal
{
public:
    explicit Terminal(int port) : fd_(Connect(port)), buffer_(1 << 20) {}
    ~Terminal()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int Fd() const { return fd_; }

    bool Read(std::string& code, std::string& payload)
    {
        do {
            char head[3];
            if (!Exact(head, 1))
                return false;
            if (head[0] != '\x16')
                continue;
            if (!Exact(head, 3))
                return false;
            code.assign(head, 2);
            std::string digits(head[2] == '\x05' ? 9 : 3, '\0');
            if (!Exact(digits.data(), digits.size()))
                return false;
            const size_t length = std::stoul(head[2] == '\x05' ? digits : std::string(1, head[2]) + digits);
            payload.resize(length);
            char end = 0;
            if (!Exact(payload.data(), length) || !Exact(&end, 1) || end != '\x17')
                return false;
        } while (code == "96");
        return true;
    }

    bool Identify(int compressionType)
    {
        const std::string proof = ToUtf8(MakeCommunicationProof(Widen(kPassword), u"PQRSTU"));
        const std::string ident = "\x08" "2\x08" "NV41\x08" "7\x08" "dev\x08" "5.1\x08" + proof + "\x08" +
                                  std::to_string(compressionType) + "\x08\x08\x08" "ann\x08" "0";
        std::string code, payload;
        return SendAll(fd_, Frame("01", ident)) && Read(code, payload) && code == "02" && payload == "OK";
    }

    bool End()
    {
        std::string code, payload;
        return SendAll(fd_, Frame("98", "")) && Read(code, payload) && code == "98";
    }

private:
    bool Exact(char* out, size_t n)
    {
        while (n > 0) {
            if (pos_ == end_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 120000) <= 0)
                    return false;
                ssize_t got = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
                if (got <= 0)
                    return false;
                pos_ = 0;
                end_ = static_cast<size_t>(got);
            }
            const size_t take = std::min(n, end_ - pos_);
            std::memcpy(out, buffer_.data() + pos_, take);
            pos_ += take;
            out += take;
            n -= take;
        }
        return true;
    }

    int fd_;
    std::vector<char> buffer_;
    size_t pos_ = 0;
    size_t end_ = 0;
};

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

// A connected loopback pair of plain blocking sockets.
bool SocketPair(int& a, int& b)
{
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return false;
    a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = a >= 0 && ::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    b = ok ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ::close(listener);
    return ok && b >= 0;
}

// Seconds to copy the file's bytes through a loopback socket.
double PlainSocketCopy(const std::string& path)
{
    int a = -1, b = -1;
    if (!SocketPair(a, b))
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
        char pattern[] = "/tmp/tess-bench-transfers-XXXXXX";
        folder = ::mkdtemp(pattern);
        std::filesystem::create_directories(folder + "/c/nv/TR0007/ToPDA");
        std::filesystem::create_directories(folder + "/c/nv/TR0007/ToPC");
        {
            CTcpListener probe;
            if (probe.TryOpen(0))
                port = probe.BoundPort();
        }
        std::ofstream(folder + "/Configurations.ini") << "[Drives]\r\nC=" << folder << "/c\r\n";
        std::ofstream(folder + "/Connections.ini")
            << "[Connection_1]\r\nActive=1\r\nType=3\r\nPort=" << port << "\r\nTimeout=60\r\nTries=1\r\nPassword="
            << ToUtf8(Scramble(Widen(kPassword), kDefaultConnectionKey)) << "\r\nPermissions=0\r\n";
        std::ofstream(folder + "/Products.ini") << "[Product_1]\r\nCode=NV41\r\nPath=C:\\nv\r\n";
        file = folder + "/c/nv/TR0007/ToPDA/BIG.BIN";
        {
            const std::string data = MixedData(kFileSize);
            std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
        }
        configuration = std::make_unique<CDadosCarregados>(Widen(folder));
        worker = std::make_unique<CTessalineWorker>(configuration.get());
        auto dispatcher = std::make_shared<CRequestDispatcher>(*configuration);
        worker->SetConnectionRunner(
            MakeConnectionRunner(*configuration, MakeSessionRunnerFactory(*configuration, dispatcher->AsFunction())));
        ok = worker->Start() == 0;
        for (int i = 0; ok && i < 200; ++i) {
            int fd = Connect(port);
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ok = false;
    }
    ~Setup()
    {
        worker->Stop(std::chrono::seconds(30));
        worker.reset();
        configuration.reset();
        std::filesystem::remove_all(folder);
    }

    // The terminal's package of the file for a compression type (made once).
    const std::string& Package(int type)
    {
        std::string& path = packages[type];
        if (path.empty()) {
            path = folder + "/package" + std::to_string(type);
            if (!CompressFile(type, kDefaultLevel, Widen(file), Widen(path)).empty())
                path.clear();
        }
        return path;
    }

    std::string folder;
    std::string file;
    std::map<int, std::string> packages;
    int port = 0;
    bool ok = false;
    std::unique_ptr<CDadosCarregados> configuration;
    std::unique_ptr<CTessalineWorker> worker;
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
    Terminal terminal(setup.port);
    std::string code, payload;
    size_t received = 0;
    bool ok = terminal.Identify(type) && SendAll(terminal.Fd(), Frame("36", "RBIG.BIN")) &&
              terminal.Read(code, payload) && code == "03";
    while (ok && terminal.Read(code, payload) && code == "04")
        received += payload.size();
    return ok && received > 0 && code == "05" && SendAll(terminal.Fd(), Frame("06", "OK")) && terminal.End();
}

// "35": identification, the header, the package in 1000-byte frames, "05" and the "06".
bool Send35(Setup& setup, int type, const std::string& package)
{
    Terminal terminal(setup.port);
    char header[32];
    std::snprintf(header, sizeof header, "R%010zuBIG.BIN.PKG", package.size());
    bool ok = terminal.Identify(type) && SendAll(terminal.Fd(), Frame("35", header));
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
    const std::string alone = setup.folder + "/alone";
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
