// Counting and killing the running instances of a program.
// The program is a POSIX path or a bare executable name (Windows-form paths are mapped by the
// caller). Matching: a trailing ".exe" (any case) is ignored on both sides, so "app.exe" names
// the executable "app"; the rest compares exactly, as Linux names do. A program with a folder
// matches only executables in that folder (the folder is resolved through symbolic links first).
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace tess
{

// True when the executable path exePath is an instance of the requested program.
bool ProcessMatches(std::string_view requested, std::string_view exePath);

// The full path of the process's executable, or an empty text.
std::u16string GetProcessModulePath(pid_t pid);

// Returns the error text (also stored in error), empty on success; count is set only on success.
std::u16string IsProcessRunning(std::u16string& error, std::u16string program, int32_t& count);

// Kills (SIGKILL) the first matching process, never the engine itself. Returns the error text
// (also stored in error), empty when a process was killed.
std::u16string KillProcess(std::u16string& error, std::u16string program);

} // namespace tess
