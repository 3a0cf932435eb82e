// Starting a program for a terminal's session, optionally waiting for its end while keep-alive
// frames hold the link. The program is never started through a shell: the caller hands over the
// argv it split once (PrepareCommand) and checked.
#pragma once

#include "common/CommandLine.h"
#include "engine/link/SessionWait.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tess
{

enum class KeepAlivePhase
{
    WaitingForInstance, // another instance still runs (log 1.153)
    WaitingForProgram   // the started program still runs (log 1.154)
};

// Sends one "96" frame (and logs it when the session logs keep-alives); false when the link is
// lost. Called from the calling thread between waits.
using KeepAliveSender = std::function<bool(KeepAlivePhase)>;

struct RunApplicationOptions
{
    bool wait = false;
    // Start even when the program already runs, without the engine-wide start lock.
    bool parallel = false;
    // 0 or less: no limit; else the longest wait for another instance and for the program.
    int32_t timeoutSeconds = 0;
    // Without a time-out: the longest wait for another instance to end (0 or less: none).
    int32_t instanceWaitSeconds = 0;
    bool keepAlives = false;
    // The session's waits: the pace of the keep-alives and the engine's stop.
    CSessionWait waits;
    // POSIX folder to start in; empty: the folder of argv[0] (the engine's own when it has none).
    std::string workingFolder;
    // When set and true, the wait for the program ends as at a lost link (the program runs on):
    // a terminal that has left no longer holds what its session holds until a keep-alive fails.
    std::function<bool()> gone;
};

enum RunApplicationResult : int32_t
{
    RunEngineStopping = -2, // the engine stops: the session ends without a further frame
    RunLinkLost = -1,
    RunNotStarted = 0,
    RunStarted = 1,
    RunTimedOut = 2
};

inline constexpr char16_t kRunStoppingText[] = u"The engine is stopping!";
inline constexpr char16_t kRunTimeoutText[] = u"Timeout waiting for application to exit!";
inline constexpr char16_t kRunCheckErrorText[] = u"Error checking if application is already running!\r\n";
inline constexpr char16_t kRunAlreadyRunningText[] =
    u"Application already running. Timeout waiting for application to exit!\r\n";

// argv[0] is the program as a POSIX path (or a bare name looked up in PATH); the working folder
// is its folder. startLock is the engine's `ApplicationStartLock`: it is held only while the
// running instances are counted and, when none runs, while the program is started.
// Results: see RunApplicationResult; both texts are cleared first. A wait that fails gives
// RunNotStarted with the reason, never an exit code.
int32_t RunApplication(const std::vector<std::u16string>& argv, const RunApplicationOptions& options,
                       std::mutex& startLock, const KeepAliveSender& keepAlive, std::u16string& exitCodeText,
                       std::u16string& errorText);

// Splits a configured command line once by the Windows rules, then replaces the placeholders
// inside each element (blanks of the version become "_"), so a value can never add an argument.
// The caller maps argv[0] to a POSIX path and checks it before the start. The values come from
// the terminal, so each must leave what the line does as the operator wrote it:
// - in argv[0], one file name (no separator or ":", not "." or "..");
// - in any other argument, no "/", not "." or "..", and no leading "-" where it starts the
//   argument: it names no path and makes no option;
// - in shell text (ArgumentUses), a plain word (IsPlainShellWord); in an interpreter's inline
//   code, digits only;
// - never NUL.
// Otherwise the result is empty and `refusal` names the placeholder, the argument and why.
// Elsewhere a value reaches the program as it is (a domain user's backslash too).
std::vector<std::u16string> PrepareCommand(std::u16string_view commandLine, const CommandPlaceholders& values,
                                           std::u16string* refusal = nullptr);

} // namespace tess
