#include "engine/services/RunApplication.h"

#include "common/TextHelpers.h"
#include "engine/services/ProcessRequests.h"
#include "platform/Process.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace tess
{

namespace
{

using Clock = std::chrono::steady_clock;

int64_t ElapsedMs(Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

} // namespace

int32_t RunApplication(const std::vector<std::u16string>& argv, const RunApplicationOptions& options,
                       std::mutex& startLock, const KeepAliveSender& keepAlive, std::u16string& exitCodeText,
                       std::u16string& errorText)
{
    exitCodeText.clear();
    errorText.clear();

    SpawnRequest request;
    for (const auto& arg : argv)
        request.argv.push_back(ToUtf8(arg));
    if (request.argv.empty() || request.argv[0].empty())
    {
        errorText = u"No program to start!";
        return RunNotStarted;
    }
    const std::string& program = request.argv[0];
    request.workingFolder = options.workingFolder;
    if (size_t slash = program.rfind('/'); slash != std::string::npos && request.workingFolder.empty())
        request.workingFolder = slash == 0 ? "/" : program.substr(0, slash);

    const int64_t limitMs = options.timeoutSeconds > 0 ? int64_t{options.timeoutSeconds} * 1000 : 0;
    const int64_t instanceLimitMs =
        limitMs > 0 ? limitMs : (options.instanceWaitSeconds > 0 ? int64_t{options.instanceWaitSeconds} * 1000 : 0);

    ChildProcess child;
    std::string spawnError;
    if (options.parallel)
    {
        child = ChildProcess::Spawn(request, spawnError);
    }
    else
    {
        const auto start = Clock::now();
        for (;;)
        {
            {
                std::lock_guard lock(startLock);
                int32_t count = 0;
                std::u16string countError;
                if (!IsProcessRunning(countError, argv[0], count).empty())
                {
                    errorText = kRunCheckErrorText + countError;
                    return RunNotStarted;
                }
                if (count == 0)
                {
                    child = ChildProcess::Spawn(request, spawnError);
                    break;
                }
            }
            // Another instance runs: wait outside the lock so other sessions can start programs.
            if (instanceLimitMs > 0 && ElapsedMs(start) > instanceLimitMs)
            {
                errorText = kRunAlreadyRunningText;
                return RunNotStarted;
            }
            if (options.keepAlives && keepAlive && !keepAlive(KeepAlivePhase::WaitingForInstance))
                return RunLinkLost;
            if (!options.waits.Sleep(std::min(options.waits.KeepAlivePace(), CSessionWait::Ms(2500))))
            {
                errorText = kRunStoppingText;
                return RunEngineStopping;
            }
        }
    }
    if (!child.Valid())
    {
        errorText = FromUtf8(spawnError);
        return RunNotStarted;
    }
    if (!options.wait)
        return RunStarted; // the reaper collects it when it ends

    WaitResult result;
    std::function<bool()> sendKeepAlive;
    if (options.keepAlives && keepAlive)
        sendKeepAlive = [&keepAlive] { return keepAlive(KeepAlivePhase::WaitingForProgram); };
    bool left = false;
    SessionWaitEnd end = options.waits.Until(
        [&](CSessionWait::Ms slice) {
            result = child.Wait(static_cast<int>(slice.count()));
            if (result.status == WaitStatus::Exited || result.status == WaitStatus::Failed)
                return true;
            left = options.gone && options.gone();
            return left;
        },
        sendKeepAlive, CSessionWait::Ms(limitMs));
    if (end == SessionWaitEnd::Done && left)
        end = SessionWaitEnd::LinkLost;
    switch (end)
    {
    case SessionWaitEnd::Done:
        if (result.status == WaitStatus::Failed)
        {
            // Its end cannot be told: an error, never an exit code made up from a failed wait.
            errorText = u"Error waiting for application to exit!\r\n" + FromUtf8(result.error);
            return RunNotStarted;
        }
        exitCodeText = UIntToString(static_cast<uint32_t>(result.exitCode));
        return RunStarted;
    case SessionWaitEnd::TimedOut:
        errorText = kRunTimeoutText;
        return RunTimedOut;
    case SessionWaitEnd::Stopped:
        // The program goes on running (the reaper collects it); the session ends.
        errorText = kRunStoppingText;
        return RunEngineStopping;
    case SessionWaitEnd::LinkLost:
        break;
    }
    return RunLinkLost;
}

} // namespace tess
