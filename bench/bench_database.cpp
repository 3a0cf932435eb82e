// A terminal fetching a 100,000-row, 8-column SELECT through a database session ("18", then
// "13" answered by "15", 100,001 "14" frames and "17") from an in-process engine over loopback
// TCP, the same SQLite table and driver as bench_odbc's direct back-end figure. Default
// configuration (log table on, no pool).
#include "common/Scrambler.h"
#include "common/SecuritySettings.h"
#include "common/TextHelpers.h"
#include "engine/database/ODBCManager.h"
#include "engine/host/DadosCarregados.h"
#include "engine/host/EngineConnections.h"
#include "engine/host/TessalineWorker.h"
#include "engine/link/TcpTransport.h"
#include "engine/session/LoginCrypto.h"
#include "engine/session/RequestDispatch.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace tess;

namespace
{

constexpr char kPassword[] = "secret";
constexpr int kRows = 100000;
const char* kQuery = "SELECT id, qty, price, name, note, born, stamp, missing FROM items";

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

// Frames from one socket, read in large pieces.
struct Reader
{
    int fd = -1;
    std::string buffer;
    size_t at = 0;
    bool Next(std::string& code, std::string& payload)
    {
        for (;;) {
            const size_t have = buffer.size() - at;
            if (have >= 7) {
                const bool large = buffer[at + 3] == '\x05';
                const size_t head = large ? 13 : 7;
                if (have >= head) {
                    const size_t length =
                        std::strtoul(buffer.substr(at + (large ? 4 : 3), large ? 9 : 4).c_str(), nullptr, 10);
                    if (have >= head + length + 1) {
                        code.assign(buffer, at + 1, 2);
                        payload.assign(buffer, at + head, length);
                        at += head + length + 1;
                        if (code == "96")
                            continue;
                        return true;
                    }
                }
            }
            buffer.erase(0, at);
            at = 0;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0)
                return false;
            char chunk[65536];
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return false;
            buffer.append(chunk, static_cast<size_t>(n));
        }
    }
};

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

struct Engine
{
    Engine()
    {
        char pattern[] = "/tmp/tess-bench-database-XXXXXX";
        folder = ::mkdtemp(pattern);
        std::filesystem::create_directories(folder + "/c/nv");
        std::ofstream(folder + "/odbcinst.ini")
            << "[SQLite3]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so\n";
        std::ofstream(folder + "/odbc.ini") << "[bench]\nDriver=SQLite3\nDatabase=" << folder << "/bench.db\n";
        ::setenv("ODBCSYSINI", folder.c_str(), 1);
        ::setenv("ODBCINSTINI", "odbcinst.ini", 1);
        ::setenv("ODBCINI", (folder + "/odbc.ini").c_str(), 1);
        const std::string sql =
            "CREATE TABLE items (id INTEGER, qty SMALLINT, price DECIMAL(12,2), name VARCHAR(40), note VARCHAR(80), "
            "born DATE, stamp TIMESTAMP, missing INTEGER);"
            "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
            std::to_string(kRows) +
            ") INSERT INTO items SELECT i, (i % 2000) - 1000, (i * 37 % 100000) / 100.0 - 250, 'name ' || i, "
            "'a longer note for row ' || i || ' with some words', date('1890-01-01', '+' || (i % 40000) || ' days'), "
            "datetime('2020-01-01 00:00:00', '+' || i || ' seconds'), NULL FROM c;";
        if (std::system(("sqlite3 '" + folder + "/bench.db' \"" + sql + "\"").c_str()) != 0)
            return;
        {
            CTcpListener probe;
            if (probe.TryOpen(0))
                port = probe.BoundPort();
        }
        std::ofstream(folder + "/Configurations.ini") << "[Drives]\r\nC=" << folder << "/c\r\n";
        std::ofstream(folder + "/Connections.ini")
            << "[Connection_1]\r\nActive=1\r\nType=3\r\nPort=" << port << "\r\nTimeout=3600\r\nTries=1\r\nPassword="
            << ToUtf8(Scramble(Widen(kPassword), kDefaultConnectionKey)) << "\r\nPermissions=0\r\n";
        std::ofstream(folder + "/Products.ini") << "[Product_1]\r\nCode=NV41\r\nPath=C:\\nv\r\n";
        configuration = std::make_unique<CDadosCarregados>(Widen(folder));
        StartConnectionPool(*configuration);
        worker = std::make_unique<CTessalineWorker>(configuration.get());
        auto dispatcher = std::make_shared<CRequestDispatcher>(*configuration);
        worker->SetConnectionRunner(
            MakeConnectionRunner(*configuration, MakeSessionRunnerFactory(*configuration, dispatcher->AsFunction())));
        if (worker->Start() != 0)
            return;
        for (int i = 0; i < 200; ++i) {
            int fd = Connect(port);
            if (fd >= 0) {
                ::close(fd);
                ok = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Engine()
    {
        if (worker)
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

void SessionFetch(benchmark::State& state)
{
    static Engine engine;
    if (!engine.ok) {
        state.SkipWithError("engine or data source not ready");
        return;
    }
    Reader r;
    r.fd = Connect(engine.port);
    const std::string proof = ToUtf8(MakeCommunicationProof(Widen(kPassword), u"PQRSTU"));
    const std::string identification = "\x08" "2\x08" "NV41\x08" "7\x08" "dev\x08" "5.1\x08" + proof +
                                       "\x08" "1\x08\x08\x08" "ann\x08" "0";
    std::string code, payload;
    if (r.fd < 0 || !SendAll(r.fd, Frame("01", identification)) || !r.Next(code, payload) || payload != "OK" ||
        !SendAll(r.fd, Frame("18", "bench||")) || !r.Next(code, payload) || payload != "OK") {
        state.SkipWithError("database session not opened");
        return;
    }
    int64_t rows = 0;
    for (auto _ : state) {
        if (!SendAll(r.fd, Frame("13", kQuery)) || !r.Next(code, payload) || code != "15") {
            state.SkipWithError("statement failed");
            break;
        }
        while (r.Next(code, payload) && code == "14")
            ++rows;
        --rows; // the title frame
        if (code != "17") {
            state.SkipWithError("answer cut short");
            break;
        }
    }
    SendAll(r.fd, Frame("16", ""));
    SendAll(r.fd, Frame("98", ""));
    r.Next(code, payload);
    ::close(r.fd);
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(SessionFetch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

BENCHMARK_MAIN();
