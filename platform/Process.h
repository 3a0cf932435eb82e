// Starting, waiting for, listing and killing processes.
// Children start through posix_spawn in a new session, with the standard streams on /dev/null and
// no descriptor of the engine; a child nobody waits for is reaped by a small reaper thread.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace tess
{

struct SpawnRequest
{
    // UTF-8; argv[0] is the program. Without a '/' it is looked up in PATH.
    std::vector<std::string> argv;
    // Empty: the engine's current folder.
    std::string workingFolder;
    // When set, the child's standard input comes from this descriptor instead of /dev/null.
    int inputFd = -1;
    // When set, the child's standard output / error go to these descriptors (pipes the caller
    // reads) instead of /dev/null.
    int outputFd = -1;
    int errorFd = -1;
};

enum class WaitStatus
{
    Exited,   // exitCode is set
    TimedOut, // still running
    Failed    // error is set; the exit is unknown
};

struct WaitResult
{
    WaitStatus status = WaitStatus::Failed;
    // The exit status, or 128 + the signal number.
    int exitCode = -1;
    std::string error;
};

class ChildProcess
{
  public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    // A child that was not waited for to its end is handed to the reaper.
    ~ChildProcess();

    // On failure the result is not Valid() and error holds the reason.
    static ChildProcess Spawn(const SpawnRequest& request, std::string& error);

    bool Valid() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

    // timeoutMs < 0 waits without limit. After Exited (or a Failed reap) the object is empty.
    WaitResult Wait(int timeoutMs);

    // Gives the child up without waiting; the reaper collects it when it ends.
    void Release();

  private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
};

struct ProcessEntry
{
    pid_t pid = 0;
    // Target of /proc/PID/exe, without the " (deleted)" mark.
    std::string exePath;
};

// Every process whose executable can be read (kernel threads and processes of other users that
// we may not inspect are left out). False with error when /proc cannot be read.
bool ListProcesses(std::vector<ProcessEntry>& entries, std::string& error);

// Target of /proc/PID/exe, or empty.
std::string ProcessExePath(pid_t pid);

enum class KillStage
{
    None,  // killed
    Open,  // the process could not be reached (gone, or no right to signal it)
    Signal // the signal failed otherwise
};

struct KillOutcome
{
    KillStage failedAt = KillStage::None;
    int error = 0; // errno of the failure
};

// SIGKILL through a pidfd, after checking that the pid still runs expectedExe (when not empty),
// so a recycled pid is never hit; then waits up to a second for it to end. Allocates nothing.
KillOutcome KillProcessId(pid_t pid, const char* expectedExe);

// A pidfd for a running process (not necessarily our child), or -1 with errno. It becomes
// readable when the process ends, and pins the pid against reuse for SignalProcessHandle.
int OpenProcessHandle(pid_t pid);
// Sends a signal through a pidfd; 0 or -1 with errno.
int SignalProcessHandle(int pidfd, int signalNumber);
// Waits up to timeoutMs (< 0: without limit) for the process behind a pidfd to end.
bool WaitProcessHandle(int pidfd, int timeoutMs);

// Children handed to the reaper that have not ended yet (for tests and diagnostics).
size_t PendingReapCount();

// A program run to its end with its standard output and error read into memory (each kept up to
// maxOutput bytes; the rest is read and dropped so the program never blocks on a full pipe).
struct CapturedRun
{
    bool spawnFailed = false; // err says why
    bool timedOut = false;    // killed after timeoutMs
    int exitCode = -1;        // the exit status, or 128 + signal
    std::string out;
    std::string err;
};
// timeoutMs < 0 waits without limit.
CapturedRun RunCaptured(const std::vector<std::string>& argv, int timeoutMs, size_t maxOutput = 1 << 20);

} // namespace tess
