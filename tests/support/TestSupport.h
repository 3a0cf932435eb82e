// Helpers shared by all test programs: a private temporary folder, whole-file reads and writes,
// shell commands with their output and exit status, and plain loopback sockets.
#pragma once

#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tess::test
{

// A unique folder under $TMPDIR (or /tmp), removed with everything in it afterwards. Path() is
// the resolved path, so tests can compare it with paths the code under test resolves.
class TempFolder
{
  public:
    TempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tess_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
        {
            ADD_FAILURE() << "mkdtemp failed for " << pattern;
            return;
        }
        char* real = ::realpath(pattern.c_str(), nullptr);
        m_path = real != nullptr ? real : pattern;
        std::free(real);
    }
    ~TempFolder()
    {
        if (m_path.empty())
            return;
        std::error_code error;
        // A test may have taken the write right away to provoke errors.
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     error);
        // A program a test started may still be ending and removing or writing its own files
        // (its lock, a WAL): an entry that vanishes or appears during the walk is walked again.
        for (int attempt = 0; attempt < 100; ++attempt) {
            error.clear();
            std::filesystem::remove_all(m_path, error);
            if (!error || (error != std::errc::no_such_file_or_directory && error != std::errc::directory_not_empty))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (error)
            ADD_FAILURE() << "cannot remove " << m_path << ": " << error.message();
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return m_path; }
    std::u16string Path16() const { return std::u16string(m_path.begin(), m_path.end()); }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

  private:
    std::string m_path;
};

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A sparse file of `declared` bytes whose last bytes are `tail` (the rest are holes): large to
// whoever trusts its size, a few blocks on disk.
inline void WriteSparseFile(const std::filesystem::path& path, std::uintmax_t declared, const std::string& tail)
{
    WriteFile(path, "");
    std::filesystem::resize_file(path, declared - tail.size());
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
}

// The whole file, or "" when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path)
{
    // In blocks: a byte-at-a-time copy costs seconds on the tens of megabytes some tests hold
    // when the test's own code runs instrumented and unoptimised.
    std::ifstream in(path, std::ios::binary);
    std::string bytes;
    char block[1 << 16];
    while (in.read(block, sizeof block) || in.gcount() > 0)
        bytes.append(block, static_cast<size_t>(in.gcount()));
    return bytes;
}

// Runs a shell command line built by the test from its own values. Returns the exit status (-1
// when it could not run or was killed); its standard output goes to `output` when given.
inline int RunCommand(const std::string& command, std::string* output = nullptr)
{
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    int status = ::pclose(pipe);
    if (output != nullptr)
        *output = std::move(text);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The standard output of a command line; its exit status in `exitStatus` when given.
inline std::string CommandOutput(const std::string& command, int* exitStatus = nullptr)
{
    std::string output;
    int status = RunCommand(command, &output);
    if (exitStatus != nullptr)
        *exitStatus = status;
    return output;
}

// The output without its trailing line ends.
inline std::string CommandLine(const std::string& command)
{
    std::string out = CommandOutput(command);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// A TCP connection to a port on the loopback address, or -1. `ipv4Source` (another loopback
// address, 127.0.1.1 say) makes it come from another network.
inline int ConnectTo(int port, bool ipv6 = false, const char* ipv4Source = nullptr)
{
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (!ipv6 && ipv4Source != nullptr)
    {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (::inet_pton(AF_INET, ipv4Source, &from.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
        {
            ::close(fd);
            return -1;
        }
    }
    int r;
    if (ipv6)
    {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    else
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (r != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// All bytes to a socket or a terminal; false when the peer is gone. Sockets never raise SIGPIPE.
inline bool WriteAll(int fd, const std::string& bytes)
{
    bool socket = true;
    size_t done = 0;
    while (done < bytes.size())
    {
        ssize_t r = socket ? ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL) : -1;
        if (socket && r < 0 && errno == ENOTSOCK)
            socket = false;
        if (!socket)
            r = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (r <= 0)
            return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

// Exactly n bytes within timeoutMs; false on close or time-out.
inline bool ReadExact(int fd, char* out, size_t n, int timeoutMs = kHangCeilingMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t have = 0;
    while (have < n)
    {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        ssize_t r = ::read(fd, out + have, n - have);
        if (r <= 0)
            return false;
        have += static_cast<size_t>(r);
    }
    return true;
}

// Whatever arrives within timeoutMs (for "nothing was sent" checks).
inline std::string ReadAvailable(int fd, int timeoutMs)
{
    std::string out;
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return out;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r <= 0)
            return out;
        out.append(buf, static_cast<size_t>(r));
    }
}

// A thread running `body(stop)` until `stop` is set. It is stopped and joined however the test
// leaves the scope: an ASSERT that returns early past a joinable std::thread ends the program.
class StoppingThread
{
  public:
    template <typename Body> explicit StoppingThread(Body body) : m_thread([this, body] { body(m_stop); }) {}
    ~StoppingThread() { Stop(); }
    StoppingThread(const StoppingThread&) = delete;
    StoppingThread& operator=(const StoppingThread&) = delete;
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

  private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace tess::test
