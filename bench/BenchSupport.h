// What the benchmark programs share: a terminal's side of the frame protocol over loopback TCP,
// an in-process engine in a private temporary folder, and the SQLite data source the ODBC
// figures read. Kept out of tests/support: that one needs GoogleTest.
#pragma once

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

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tess::bench
{

constexpr char kPassword[] = "secret";
constexpr char kProduct[] = "NV41";

// Four length digits, or 0x05 and nine digits from 10,000 bytes on.
inline std::string Frame(const std::string& code, const char* data, size_t size)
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
inline std::string Frame(const std::string& code, const std::string& payload)
{
    return Frame(code, payload.data(), payload.size());
}

inline bool SendAll(int fd, const char* data, size_t size)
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
inline bool SendAll(int fd, const std::string& bytes) { return SendAll(fd, bytes.data(), bytes.size()); }

// A blocking socket connected to the loopback port, or -1.
inline int Connect(int port)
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

// A connected loopback pair of plain blocking sockets.
inline bool LoopbackPair(int& a, int& b)
{
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (listener >= 0)
            ::close(listener);
        return false;
    }
    a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = a >= 0 && ::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    b = ok ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ::close(listener);
    return ok && b >= 0;
}

// The identification a terminal of kProduct sends with kPassword; the proof is made once.
inline std::string Identification(int terminal, int compressionType = 1)
{
    static const std::string proof = ToUtf8(MakeCommunicationProof(Widen(kPassword), u"PQRSTU"));
    return "\x08" "2\x08" + std::string(kProduct) + "\x08" + std::to_string(terminal) + "\x08" "dev\x08" "5.1\x08" +
           proof + "\x08" + std::to_string(compressionType) + "\x08\x08\x08" "ann\x08" "0";
}

// The terminal's side of one connection: frames read through a buffer of the given size (small
// for many short sessions, large for long answers), keep-alives skipped, each read waiting at
// most timeoutMs. Closes the socket unless Release() handed it over.
class Terminal
{
public:
    Terminal(int port, int timeoutMs, size_t bufferSize)
        : fd_(Connect(port)), timeoutMs_(timeoutMs), buffer_(bufferSize)
    {
    }
    ~Terminal()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool Ok() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    // Leaves the connection open and gives its socket to the caller.
    int Release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    bool Send(const std::string& bytes) { return SendAll(fd_, bytes); }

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

    // "01", true when "02" "OK" came back.
    bool Identify(int terminal, int compressionType = 1)
    {
        std::string code, payload;
        return Send(Frame("01", Identification(terminal, compressionType))) && Read(code, payload) &&
               code == "02" && payload == "OK";
    }

    // "98" answered by "98".
    bool End()
    {
        std::string code, payload;
        return Send(Frame("98", "")) && Read(code, payload) && code == "98";
    }

private:
    bool Exact(char* out, size_t n)
    {
        while (n > 0) {
            if (pos_ == end_) {
                pollfd p{fd_, POLLIN, 0};
                if (fd_ < 0 || ::poll(&p, 1, timeoutMs_) <= 0)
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
    int timeoutMs_;
    std::vector<char> buffer_;
    size_t pos_ = 0;
    size_t end_ = 0;
};

// A private unixODBC configuration in `folder` with one SQLite data source "bench" holding the
// table `items` of ItemsQuery's eight columns and `rows` rows. Needs the sqlite3 program.
inline bool MakeItemsDataSource(const std::string& folder, int rows)
{
    std::ofstream(folder + "/odbcinst.ini") << "[SQLite3]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so\n";
    std::ofstream(folder + "/odbc.ini") << "[bench]\nDriver=SQLite3\nDatabase=" << folder << "/bench.db\n";
    ::setenv("ODBCSYSINI", folder.c_str(), 1);
    ::setenv("ODBCINSTINI", "odbcinst.ini", 1);
    ::setenv("ODBCINI", (folder + "/odbc.ini").c_str(), 1);
    const std::string sql =
        "CREATE TABLE items (id INTEGER, qty SMALLINT, price DECIMAL(12,2), name VARCHAR(40), note VARCHAR(80), "
        "born DATE, stamp TIMESTAMP, missing INTEGER);"
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
        std::to_string(rows) +
        ") INSERT INTO items SELECT i, (i % 2000) - 1000, (i * 37 % 100000) / 100.0 - 250, 'name ' || i, "
        "'a longer note for row ' || i || ' with some words', date('1890-01-01', '+' || (i % 40000) || ' days'), "
        "datetime('2020-01-01 00:00:00', '+' || i || ' seconds'), NULL FROM c;";
    return std::system(("sqlite3 '" + folder + "/bench.db' \"" + sql + "\"").c_str()) == 0;
}
constexpr char kItemsQuery[] = "SELECT id, qty, price, name, note, born, stamp, missing FROM items";

// Where the bench engines differ; the rest is the default configuration with one TCP
// connection on a free port and the product kProduct in C:\nv.
struct EngineSettings
{
    int Timeout = 3600;           // Connections.ini Timeout
    int Permissions = 0;          // Connections.ini Permissions
    std::string Configuration;    // sections added to Configurations.ini
    bool ConnectionPool = false;  // StartConnectionPool, for database sessions
};

// An in-process engine (worker, connection thread, sessions, dispatcher) in a temporary folder
// whose drive C holds nv/. The folder exists from construction, so a benchmark can put its
// data there before Start.
class InProcessEngine
{
public:
    // `name` goes into the folder's name (/tmp/tess-bench-<name>-XXXXXX).
    explicit InProcessEngine(const std::string& name)
    {
        std::string pattern = "/tmp/tess-bench-" + name + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            return;
        folder_ = pattern;
        std::filesystem::create_directories(folder_ + "/c/nv");
    }
    ~InProcessEngine()
    {
        if (worker_)
            worker_->Stop(std::chrono::seconds(30));
        worker_.reset();
        configuration_.reset();
        if (!folder_.empty())
            std::filesystem::remove_all(folder_);
    }
    InProcessEngine(const InProcessEngine&) = delete;
    InProcessEngine& operator=(const InProcessEngine&) = delete;

    // Writes the three ini files, starts the worker and waits until the port answers (4 s).
    bool Start(const EngineSettings& settings)
    {
        if (folder_.empty())
            return false;
        {
            CTcpListener probe;
            if (probe.TryOpen(0))
                port_ = probe.BoundPort();
        }
        std::ofstream(folder_ + "/Configurations.ini")
            << "[Drives]\r\nC=" << folder_ << "/c\r\n" << settings.Configuration;
        std::ofstream(folder_ + "/Connections.ini")
            << "[Connection_1]\r\nActive=1\r\nType=3\r\nPort=" << port_ << "\r\nTimeout=" << settings.Timeout
            << "\r\nTries=1\r\nPassword=" << ToUtf8(Scramble(Widen(kPassword), kDefaultConnectionKey))
            << "\r\nPermissions=" << settings.Permissions << "\r\n";
        std::ofstream(folder_ + "/Products.ini") << "[Product_1]\r\nCode=" << kProduct << "\r\nPath=C:\\nv\r\n";
        configuration_ = std::make_unique<CDadosCarregados>(Widen(folder_));
        if (settings.ConnectionPool)
            StartConnectionPool(*configuration_);
        worker_ = std::make_unique<CTessalineWorker>(configuration_.get());
        auto dispatcher = std::make_shared<CRequestDispatcher>(*configuration_);
        worker_->SetConnectionRunner(MakeConnectionRunner(
            *configuration_, MakeSessionRunnerFactory(*configuration_, dispatcher->AsFunction())));
        if (worker_->Start() != 0)
            return false;
        for (int i = 0; i < 200; ++i) {
            int fd = Connect(port_);
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    const std::string& Folder() const { return folder_; }
    int Port() const { return port_; }
    CDadosCarregados& Configuration() { return *configuration_; }

private:
    std::string folder_;
    int port_ = 0;
    std::unique_ptr<CDadosCarregados> configuration_;
    std::unique_ptr<CTessalineWorker> worker_;
};

} // namespace tess::bench
