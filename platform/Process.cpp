#include "platform/Process.h"

#include "common/FileHelpers.h"
#include "common/TextHelpers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace tess
{

namespace
{

int OpenPidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

int SendSignalPidfd(int pidfd, int sig)
{
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
    (void)pidfd;
    (void)sig;
    errno = ENOSYS;
    return -1;
#endif
}

int ExitCodeOf(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Reaps the children nobody waits for. Only pids handed over here are ever waited for, so the
// exit status of a child that someone else waits for is never taken.
class Reaper
{
  public:
    static Reaper& Instance()
    {
        static Reaper reaper;
        return reaper;
    }

    void Adopt(pid_t pid, int pidfd)
    {
        // An already ended child is collected at once.
        if (TryReap(pid))
        {
            if (pidfd >= 0)
                close(pidfd);
            return;
        }
        std::lock_guard lock(mutex_);
        children_.push_back({pid, pidfd});
        if (!thread_.joinable() && !stopping_)
            thread_ = std::thread([this] { Run(); });
        Wake();
    }

    size_t Pending()
    {
        std::lock_guard lock(mutex_);
        return children_.size();
    }

    ~Reaper()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            Wake();
        }
        if (thread_.joinable())
            thread_.join();
        for (auto& child : children_)
            if (child.pidfd >= 0)
                close(child.pidfd);
        if (wakeFd_ >= 0)
            close(wakeFd_);
    }

  private:
    struct Child
    {
        pid_t pid;
        int pidfd;
    };

    Reaper() { wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

    static bool TryReap(pid_t pid)
    {
        int status = 0;
        pid_t r;
        do
            r = waitpid(pid, &status, WNOHANG);
        while (r < 0 && errno == EINTR);
        // ECHILD: nothing left to collect (SIGCHLD ignored, or already collected).
        return r == pid || (r < 0 && errno == ECHILD);
    }

    void Wake()
    {
        if (wakeFd_ >= 0)
        {
            uint64_t one = 1;
            ssize_t ignored = write(wakeFd_, &one, sizeof one);
            (void)ignored;
        }
    }

    void Run()
    {
        std::vector<pollfd> fds;
        for (;;)
        {
            bool polling = true;
            {
                std::lock_guard lock(mutex_);
                if (stopping_)
                    return;
                // Collect whatever has ended; the rest is watched through its pidfd.
                for (size_t i = 0; i < children_.size();)
                {
                    if (TryReap(children_[i].pid))
                    {
                        if (children_[i].pidfd >= 0)
                            close(children_[i].pidfd);
                        children_[i] = children_.back();
                        children_.pop_back();
                    }
                    else
                    {
                        ++i;
                    }
                }
                fds.clear();
                fds.push_back({wakeFd_, POLLIN, 0});
                for (const auto& child : children_)
                {
                    if (child.pidfd >= 0)
                        fds.push_back({child.pidfd, POLLIN, 0});
                    else
                        polling = false; // no pidfd: look again after a while
                }
            }
            int timeout = polling ? -1 : 200;
            if (wakeFd_ < 0)
                timeout = 200;
            int r = poll(fds.data(), fds.size(), timeout);
            if (r > 0 && (fds[0].revents & POLLIN))
            {
                uint64_t value = 0;
                ssize_t ignored = read(wakeFd_, &value, sizeof value);
                (void)ignored;
            }
        }
    }

    std::mutex mutex_;
    std::vector<Child> children_;
    std::thread thread_;
    bool stopping_ = false;
    int wakeFd_ = -1;
};

bool ReadExe(pid_t pid, char* buffer, size_t size, size_t& length)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    ssize_t n = readlink(link, buffer, size - 1);
    if (n <= 0)
        return false;
    buffer[n] = '\0';
    static const char deleted[] = " (deleted)";
    const size_t mark = sizeof deleted - 1;
    if (static_cast<size_t>(n) > mark && std::strcmp(buffer + n - mark, deleted) == 0)
    {
        n -= static_cast<ssize_t>(mark);
        buffer[n] = '\0';
    }
    length = static_cast<size_t>(n);
    return true;
}

std::string ErrorText(int error)
{
    return ToUtf8(GetLastErrorText(error));
}

} // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1))
{
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other)
    {
        Release();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
    }
    return *this;
}

ChildProcess::~ChildProcess()
{
    Release();
}

void ChildProcess::Release()
{
    if (pid_ > 0)
        Reaper::Instance().Adopt(pid_, pidfd_);
    else if (pidfd_ >= 0)
        close(pidfd_);
    pid_ = -1;
    pidfd_ = -1;
}

ChildProcess ChildProcess::Spawn(const SpawnRequest& request, std::string& error)
{
    error.clear();
    ChildProcess child;
    if (request.argv.empty() || request.argv[0].empty())
    {
        error = ErrorText(ENOENT);
        return child;
    }

    std::vector<char*> argv;
    argv.reserve(request.argv.size() + 1);
    for (const auto& arg : request.argv)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);

    int rc = 0;
    const int redirect[3] = {request.inputFd, request.outputFd, request.errorFd};
    for (int fd = 0; fd < 3 && rc == 0; ++fd)
        rc = redirect[fd] >= 0 ? posix_spawn_file_actions_adddup2(&actions, redirect[fd], fd)
                               : posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                                                  fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // Nothing of the engine (sockets, databases, pidfds) reaches the program.
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (rc == 0 && !request.workingFolder.empty())
        rc = posix_spawn_file_actions_addchdir_np(&actions, request.workingFolder.c_str());

    // The engine's own signal handling (blocked or ignored signals) is not passed on.
    sigset_t empty;
    sigset_t all;
    sigemptyset(&empty);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(&attr, &empty);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attr,
                                      POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    if (rc == 0)
    {
        const bool search = request.argv[0].find('/') == std::string::npos;
        rc = search ? posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ)
                    : posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
    {
        error = ErrorText(rc);
        return child;
    }
    child.pid_ = pid;
    // Our own unreaped child: its pid cannot be reused, so the pidfd names it for sure.
    child.pidfd_ = OpenPidfd(pid);
    return child;
}

WaitResult ChildProcess::Wait(int timeoutMs)
{
    WaitResult result;
    if (pid_ <= 0)
    {
        result.error = "No process to wait for.";
        return result;
    }

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    auto remaining = [&]() -> int
    {
        if (timeoutMs < 0)
            return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return left > 0 ? static_cast<int>(left) : 0;
    };

    int status = 0;
    if (pidfd_ >= 0)
    {
        for (;;)
        {
            pollfd fd{pidfd_, POLLIN, 0};
            int r = poll(&fd, 1, remaining());
            if (r > 0)
                break;
            if (r == 0)
            {
                result.status = WaitStatus::TimedOut;
                return result;
            }
            if (errno != EINTR)
            {
                result.error = "Error waiting for the process: " + ErrorText(errno);
                return result;
            }
        }
        pid_t r;
        do
            r = waitpid(pid_, &status, 0);
        while (r < 0 && errno == EINTR);
        if (r != pid_)
        {
            int err = errno;
            result.error = "Error reading the exit code: " + ErrorText(err);
            if (err == ECHILD)
            {
                close(pidfd_);
                pidfd_ = -1;
                pid_ = -1;
            }
            return result;
        }
    }
    else
    {
        // Kernel without pidfds: look in short steps.
        for (;;)
        {
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_)
                break;
            if (r < 0 && errno != EINTR)
            {
                int err = errno;
                result.error = "Error reading the exit code: " + ErrorText(err);
                if (err == ECHILD)
                    pid_ = -1;
                return result;
            }
            int left = remaining();
            if (left == 0)
            {
                result.status = WaitStatus::TimedOut;
                return result;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(left < 0 || left > 20 ? 20 : left));
        }
    }

    if (pidfd_ >= 0)
        close(pidfd_);
    pidfd_ = -1;
    pid_ = -1;
    result.status = WaitStatus::Exited;
    result.exitCode = ExitCodeOf(status);
    return result;
}

std::string ProcessExePath(pid_t pid)
{
    char buffer[PATH_MAX + 16];
    size_t length = 0;
    if (!ReadExe(pid, buffer, sizeof buffer, length))
        return {};
    return std::string(buffer, length);
}

bool ListProcesses(std::vector<ProcessEntry>& entries, std::string& error)
{
    entries.clear();
    error.clear();
    DIR* dir = opendir("/proc");
    if (!dir)
    {
        error = ErrorText(errno);
        return false;
    }
    while (dirent* entry = readdir(dir))
    {
        const char* name = entry->d_name;
        if (*name < '1' || *name > '9')
            continue;
        char* end = nullptr;
        long pid = std::strtol(name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid > INT_MAX)
            continue;
        std::string exe = ProcessExePath(static_cast<pid_t>(pid));
        if (!exe.empty())
            entries.push_back({static_cast<pid_t>(pid), std::move(exe)});
    }
    closedir(dir);
    return true;
}

int OpenProcessHandle(pid_t pid)
{
    int fd = OpenPidfd(pid);
    if (fd >= 0)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

int SignalProcessHandle(int pidfd, int signalNumber)
{
    return SendSignalPidfd(pidfd, signalNumber);
}

bool WaitProcessHandle(int pidfd, int timeoutMs)
{
    pollfd fd{pidfd, POLLIN, 0};
    for (;;)
    {
        int r = poll(&fd, 1, timeoutMs);
        if (r > 0)
            return true;
        if (r == 0 || errno != EINTR)
            return false;
    }
}

KillOutcome KillProcessId(pid_t pid, const char* expectedExe)
{
    KillOutcome outcome;
    int pidfd = OpenPidfd(pid);
    if (pidfd < 0 && errno != ENOSYS)
    {
        outcome.failedAt = KillStage::Open;
        outcome.error = errno;
        return outcome;
    }
    if (expectedExe && *expectedExe)
    {
        // The pidfd pins the process: what runs now under this pid is what gets the signal.
        char buffer[PATH_MAX + 16];
        size_t length = 0;
        if (!ReadExe(pid, buffer, sizeof buffer, length) || std::strcmp(buffer, expectedExe) != 0)
        {
            if (pidfd >= 0)
                close(pidfd);
            outcome.failedAt = KillStage::Open;
            outcome.error = ESRCH;
            return outcome;
        }
    }
    int r = pidfd >= 0 ? SendSignalPidfd(pidfd, SIGKILL) : kill(pid, SIGKILL);
    int err = errno;
    if (pidfd >= 0)
    {
        // SIGKILL is delivered asynchronously: give the process a moment to be gone, so a count
        // right after the kill no longer sees it.
        if (r == 0)
        {
            pollfd fd{pidfd, POLLIN, 0};
            while (poll(&fd, 1, 1000) < 0 && errno == EINTR)
                ;
        }
        close(pidfd);
    }
    if (r != 0)
    {
        // No right to signal it counts as not being able to open it.
        outcome.failedAt = (err == EPERM || err == ESRCH) ? KillStage::Open : KillStage::Signal;
        outcome.error = err;
    }
    return outcome;
}

size_t PendingReapCount()
{
    return Reaper::Instance().Pending();
}

CapturedRun RunCaptured(const std::vector<std::string>& argv, int timeoutMs, size_t maxOutput)
{
    CapturedRun result;
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    auto closeFd = [](int& fd) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    };
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
    {
        result.err = "pipe: " + ErrorText(errno);
        closeFd(outPipe[0]);
        closeFd(outPipe[1]);
        result.spawnFailed = true;
        return result;
    }
    SpawnRequest request;
    request.argv = argv;
    request.outputFd = outPipe[1];
    request.errorFd = errPipe[1];
    std::string error;
    ChildProcess child = ChildProcess::Spawn(request, error);
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    if (!child.Valid())
    {
        closeFd(outPipe[0]);
        closeFd(errPipe[0]);
        result.spawnFailed = true;
        result.err = error;
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    auto remaining = [&]() -> int {
        if (timeoutMs < 0)
            return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    };
    int fds[2] = {outPipe[0], errPipe[0]};
    std::string* sinks[2] = {&result.out, &result.err};
    while (fds[0] >= 0 || fds[1] >= 0)
    {
        pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        int r = ::poll(p, 2, remaining());
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
        {
            result.timedOut = true;
            break;
        }
        for (int i = 0; i < 2; ++i)
        {
            if (fds[i] < 0 || p[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i], buffer, sizeof buffer);
            if (n > 0)
            {
                size_t room = maxOutput > sinks[i]->size() ? maxOutput - sinks[i]->size() : 0;
                sinks[i]->append(buffer, std::min(room, static_cast<size_t>(n)));
            }
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                closeFd(fds[i]);
        }
    }
    closeFd(fds[0]);
    closeFd(fds[1]);

    WaitResult wait;
    if (!result.timedOut)
    {
        wait = child.Wait(remaining());
        result.timedOut = wait.status == WaitStatus::TimedOut;
    }
    if (result.timedOut)
    {
        // Our own unreaped child: the pid cannot have been reused.
        ::kill(child.Pid(), SIGKILL);
        child.Wait(-1);
        return result;
    }
    result.exitCode = wait.status == WaitStatus::Exited ? wait.exitCode : -1;
    return result;
}

} // namespace tess
