// Whole terminal sessions against an in-process engine (worker, connection thread, session
// object, dispatcher) over loopback TCP: identify, "30" PING, "98".
// Targets: at least 2,000 sessions per second from many client threads; under 200 KiB of
// resident memory per idle identified session (1,000 of them waiting for their request).
#include "common/Scrambler.h"
#include "common/SecuritySettings.h"
#include "common/TextHelpers.h"
#include "engine/host/DadosCarregados.h"
#include "engine/host/EngineConnections.h"
#include "engine/link/TcpTransport.h"
#include "engine/host/TessalineWorker.h"
#include "engine/session/LoginCrypto.h"
#include "engine/session/RequestDispatch.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tess;

namespace
{

constexpr char kPassword[] = "secret";

std::string Frame(const std::string& code, const std::string& payload)
{
    char length[8];
    std::snprintf(length, sizeof length, "%04zu", payload.size());
    return "\x16" + code + length + payload + "\x17";
}

bool SendAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads one frame; returns its code and payload.
bool ReadFrame(int fd, std::string& code, std::string& payload)
{
    std::string buffer;
    char chunk[512];
    for (;;) {
        if (buffer.size() >= 7) {
            size_t length = std::strtoul(buffer.substr(3, 4).c_str(), nullptr, 10);
            if (buffer.size() >= 8 + length) {
                code = buffer.substr(1, 2);
                payload = buffer.substr(7, length);
                return buffer[7 + length] == '\x17';
            }
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            return false;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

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

std::string Identification(int terminal)
{
    static const std::string proof = ToUtf8(MakeCommunicationProof(Widen(kPassword), u"PQRSTU"));
    return "\x08" "2\x08" "NV41\x08" + std::to_string(terminal) + "\x08" "dev\x08" "5.1\x08" + proof +
           "\x08" "1\x08\x08\x08" "ann\x08" "0";
}

// Identifies; true when "02" "OK" came back.
bool Identify(int fd, int terminal)
{
    std::string code, payload;
    return SendAll(fd, Frame("01", Identification(terminal))) && ReadFrame(fd, code, payload) && code == "02" &&
           payload == "OK";
}

bool FullSession(int port, int terminal)
{
    int fd = Connect(port);
    if (fd < 0)
        return false;
    std::string code, payload;
    bool ok = Identify(fd, terminal) && SendAll(fd, Frame("30", "PING")) && ReadFrame(fd, code, payload) &&
              payload == "PING REPLY" && SendAll(fd, Frame("98", "")) && ReadFrame(fd, code, payload) && code == "98";
    ::close(fd);
    return ok;
}

long ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// One engine for the whole program: status rows on, a connection whose sessions may stay idle
// for an hour. Logging is off unless TESS_BENCH_LOG=1 turns on the log table.
struct Engine
{
    Engine()
    {
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);

        char pattern[] = "/tmp/tess-bench-sessions-XXXXXX";
        folder = ::mkdtemp(pattern);
        std::filesystem::create_directories(folder + "/c/nv");
        {
            CTcpListener probe;
            if (probe.TryOpen(0))
                port = probe.BoundPort();
        }
        std::ofstream(folder + "/Configurations.ini")
            << "[Log]\r\nLogToDatabase=" << (std::getenv("TESS_BENCH_LOG") ? 1 : 0)
            << "\r\nLogToFile=0\r\n[Drives]\r\nC=" << folder
            << "/c\r\n[Synchronization]\r\nSendDateTimeToNVX=1\r\n";
        std::ofstream(folder + "/Connections.ini")
            << "[Connection_1]\r\nActive=1\r\nType=3\r\nPort=" << port << "\r\nTimeout=3600\r\nTries=1\r\nPassword="
            << ToUtf8(Scramble(Widen(kPassword), kDefaultConnectionKey)) << "\r\nPermissions=14\r\n";
        std::ofstream(folder + "/Products.ini") << "[Product_1]\r\nCode=NV41\r\nPath=C:\\nv\r\n";

        configuration = std::make_unique<CDadosCarregados>(Widen(folder));
        worker = std::make_unique<CTessalineWorker>(configuration.get());
        auto dispatcher = std::make_shared<CRequestDispatcher>(*configuration);
        worker->SetConnectionRunner(
            MakeConnectionRunner(*configuration, MakeSessionRunnerFactory(*configuration, dispatcher->AsFunction())));
        ok = worker->Start() == 0;
        // TESS_BENCH_NO_STATUS=1: no status rows, to tell their share of the cost.
        if (std::getenv("TESS_BENCH_NO_STATUS"))
            configuration->StatusDatabase = nullptr;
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
    ~Engine()
    {
        worker->Stop(std::chrono::seconds(30));
        worker.reset();
        configuration.reset();
        std::filesystem::remove_all(folder);
    }

    std::string folder;
    int port = 0;
    bool ok = false;
    std::unique_ptr<CDadosCarregados> configuration;
    std::unique_ptr<CTessalineWorker> worker;
};

Engine& TheEngine()
{
    static Engine engine;
    return engine;
}

// Every client thread runs whole sessions back to back, each with its own terminal number.
void Sessions(benchmark::State& state)
{
    Engine& engine = TheEngine();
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
                    if (!FullSession(engine.port, 1 + c))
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
BENCHMARK(Sessions)->Arg(8)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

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
            int fd = Connect(engine.port);
            if (fd < 0)
                break;
            fds.push_back(fd);
            if (Identify(fd, 1000 + i))
                ++identified;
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
