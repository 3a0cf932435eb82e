// The end of a session: the terminal's end frame ("98", "90" or anything else) and the
// Application2 programs that run after "98" once a synchronisation has sent its last files.
#pragma once

#include "common/CommandLine.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tess
{

// One of the two Application2 lists (the connection's or the product's): 0x08-separated
// entries, one per command, in the same order in the four texts.
struct Application2List
{
    std::u16string Commands;
    std::u16string Timeouts;
    std::u16string Parallel;
    std::u16string IgnoreExitCode;
};

struct Application2Entry
{
    std::u16string Command;
    int32_t TimeoutSeconds = 0; // 0 or less: no limit on the program's run
    bool Parallel = false;
    bool IgnoreExitCode = false;
};

// The entries that run: up to (not including) the first empty command. A list whose first
// command is empty gives none.
std::vector<Application2Entry> ParseApplication2List(const Application2List& list);

// What running the lists needs from the session.
struct Application2Host
{
    // A log entry ("1.94"...), written only when logging is on.
    std::function<void(std::u16string_view number, std::u16string_view description,
                       std::u16string_view additional)>
        log;
    // Status and File of the status row (Progress and Speed empty); published at once.
    std::function<void(std::u16string_view status, std::u16string_view file)> setStatus;
    // Runs one command (argv split once, placeholders already in place) and waits for it:
    // RunApplicationResult (1 ran, 2 timed out, 0 not started, -1 link lost).
    std::function<int32_t(const std::vector<std::u16string>& argv, const Application2Entry& entry,
                          std::u16string& exitCode, std::u16string& error)>
        run;
};

// Runs the connection's list, then the product's. 0 when every command finished as allowed;
// -1 when one stopped the lists (no later command of either list runs).
int32_t RunApplication2Lists(const Application2List& connection, const Application2List& product,
                             const CommandPlaceholders& values, const Application2Host& host);

// The command text with the placeholders in place, as the log and the status row show it.
std::u16string ShowCommand(std::u16string_view command, const CommandPlaceholders& values);

} // namespace tess
