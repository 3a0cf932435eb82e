// Runs the built TessalineEngine from a temporary program folder, as an operator would: a copy
// of the binary in bin/, another working folder, readiness through a real NOTIFY_SOCKET.
#pragma once

#include "common/Scrambler.h"
#include "common/SecuritySettings.h"
#include "common/TextHelpers.h"
#include "tests/support/EventNamespace.h"
#include "tests/support/FreePort.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tess::test
{

// The engine writes its databases meanwhile: a read waits for its lock as long as a loaded
// machine may hold it.
inline std::string Sqlite(const std::string& file, const std::string& sql)
{
    return CommandOutput("sqlite3 -cmd '.timeout " + std::to_string(kUntestedTimeOutMs) + "' '" + file + "' \"" +
                         sql + "\" 2>&1");
}

// A field of /proc/<pid>/status ("Threads", "VmRSS" in kB), or -1.
inline long ProcStatusField(pid_t pid, const std::string& field)
{
    std::string text = ReadFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = text.find("\n" + field + ":");
    return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + field.size() + 2, nullptr, 10);
}

// Open descriptors of another process, or -1.
inline long ProcDescriptorCount(pid_t pid)
{
    std::error_code error;
    long n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
         it.increment(error))
        ++n;
    return error ? -1 : n;
}

// The sanitizers' allocators keep freed memory in quarantine: the engine's memory figure says
// something only in the normal build.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kCheckMemory = false;
#else
inline constexpr bool kCheckMemory = true;
#endif

// The sanitizers slow the engine's own code several times over and leave the system's libraries
// (zlib, pixman, libjpeg) as fast as ever: how one piece of work compares with another says
// nothing there, so such comparisons are made in the normal build.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define TESS_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TESS_TEST_SANITIZED 1
#endif
#endif
#if defined(TESS_TEST_SANITIZED)
inline constexpr bool kCompareWork = false;
#else
inline constexpr bool kCompareWork = true;
#endif

// What an engine process holds: threads, open descriptors, resident memory.
struct Figures
{
    long threads = -1;
    long descriptors = -1;
    long rssKb = -1;
};

inline Figures Measure(pid_t pid)
{
    return {ProcStatusField(pid, "Threads"), ProcDescriptorCount(pid), ProcStatusField(pid, "VmRSS")};
}

// A TCP connection from the loopback address `source` (127.0.0.x) to `port`, or -1.
inline int ConnectFrom(const std::string& source, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class EngineProcessFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        test::UseOwnEventNamespace();
        std::filesystem::create_directories(bin());
        std::filesystem::create_directories(work());
        // A copy, not a link: the engine finds its folder through /proc/self/exe.
        std::filesystem::copy_file(std::string(TESS_BINARY_DIR) + "/bin/TessalineEngine", engine());
        notifyPath = root.Path() + "/notify";
        notifyFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", notifyPath.c_str());
        ASSERT_EQ(::bind(notifyFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    }

    void TearDown() override
    {
        for (pid_t pid : started)
            if (::kill(pid, 0) == 0)
            {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        ::close(notifyFd);
    }

    std::string bin() { return root.Path() + "/bin"; }
    std::string work() { return root.Path() + "/work"; }
    std::string engine() { return bin() + "/TessalineEngine"; }

    pid_t Start(std::vector<std::string> arguments = {}, const std::string& errorFile = "")
    {
        std::string errors = errorFile.empty() ? root.Path() + "/stderr.txt" : errorFile;
        const pid_t parent = ::getpid();
        pid_t pid = ::fork();
        if (pid == 0)
        {
            // A test program that dies (a failed check past a running thread) takes its engine
            // with it; else the engine holds CTest's output pipe until CTest's own time-out.
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
                ::_exit(122);
            if (::chdir(work().c_str()) != 0)
                ::_exit(120);
            int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(fd, STDERR_FILENO);
            ::setenv("NOTIFY_SOCKET", notifyPath.c_str(), 1);
            if (childSoftFdLimit > 0)
            {
                rlimit limit{};
                ::getrlimit(RLIMIT_NOFILE, &limit);
                limit.rlim_cur = std::min<rlim_t>(static_cast<rlim_t>(childSoftFdLimit), limit.rlim_max);
                if (childFdLimitIsHard)
                    limit.rlim_max = limit.rlim_cur;
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            std::vector<char*> argv{const_cast<char*>(engine().c_str())};
            static std::string program;
            program = engine();
            argv[0] = program.data();
            for (auto& argument : arguments)
                argv.push_back(argument.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(121);
        }
        started.push_back(pid);
        return pid;
    }

    // The next notification the engine sends, or "" after the time-out.
    std::string Notification(std::chrono::seconds timeout = std::chrono::seconds(30))
    {
        pollfd p{notifyFd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(timeout).count())) != 1)
            return "";
        char buffer[512];
        ssize_t n = ::recv(notifyFd, buffer, sizeof(buffer), 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
    }

    // Whether any engine this fixture started still runs (a reaped one has ended).
    bool AnyStartedRuns()
    {
        for (pid_t pid : started)
        {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == 0)
                return true;
        }
        return false;
    }

    // A start runs at the pace of the machine's whole load (the sanitizers, a busy two-core
    // machine): the wait for READY ends early only when no engine started here runs any more.
    bool WaitReady()
    {
        const auto ceiling =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kOtherProcessCeilingMs);
        while (std::chrono::steady_clock::now() < ceiling)
        {
            const bool ran = AnyStartedRuns();
            std::string message = Notification(std::chrono::seconds(1));
            if (message.find("READY=1") != std::string::npos)
                return true;
            if (message.empty() && !ran)
                return false;
        }
        return false;
    }

    // Exit status, or -1 when the process has not ended within the time-out.
    int WaitExit(pid_t pid, std::chrono::seconds timeout)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline)
        {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    // bin()'s ini files for one TCP connection on a free loopback port, which it returns (0 when
    // there is none): Connection_1 with the scrambled `password`, then `connection`; drive C: is
    // bin()/c, the product NV41 in `productPath`.
    int WriteProgramFolder(const std::string& password, const std::string& connection, bool logToDatabase,
                           const std::string& moreConfiguration = "", const std::string& productPath = "C:\\nv")
    {
        const int port = FreePort();
        if (port == 0)
            return 0;
        std::filesystem::create_directories(bin() + "/c/nv");
        WriteFile(bin() + "/Connections.ini", "[Connection_1]\r\nActive=1\r\nType=3\r\nPort=" + std::to_string(port) +
                                                  "\r\nPassword=" +
                                                  ToUtf8(Scramble(Widen(password), kDefaultConnectionKey)) + "\r\n" +
                                                  connection);
        WriteFile(bin() + "/Products.ini", "[Product_1]\r\nCode=NV41\r\nPath=" + productPath + "\r\n");
        WriteFile(bin() + "/Configurations.ini", std::string("[Log]\r\nLogToDatabase=") + (logToDatabase ? "1" : "0") +
                                                     "\r\nLogToFile=1\r\n[Drives]\r\nC=" + bin() + "/c\r\n" +
                                                     moreConfiguration);
        return port;
    }

    TempFolder root;
    std::string notifyPath;
    int notifyFd = -1;
    std::vector<pid_t> started;
    // When set, the engine starts with this soft descriptor limit (as under a service manager).
    int childSoftFdLimit = 0;
    // The limit above is the hard one too (the engine raises its soft limit to the hard one).
    bool childFdLimitIsHard = false;
};

} // namespace tess::test
