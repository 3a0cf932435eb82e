// Process entry of TessalineEngine: the single-instance lock, desktop or service mode, start-up,
// readiness for systemd, and the clean stop on SIGTERM/SIGINT.
#pragma once

#include "common/FileHelpers.h"
#include "engine/host/TessalineWorker.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tess
{

class CDadosCarregados;

// flock on a file in the program folder, held for the life of the process.
class CSingleInstanceLock
{
public:
    CSingleInstanceLock() = default;
    ~CSingleInstanceLock();
    CSingleInstanceLock(const CSingleInstanceLock&) = delete;
    CSingleInstanceLock& operator=(const CSingleInstanceLock&) = delete;

    // Tries `attempts` times, waiting `pause` after every failed try, fewer once `stop` (null:
    // none) is true. False when another process holds the lock (or the file cannot be opened;
    // GetError says which).
    bool Acquire(const std::u16string& path, int attempts, std::chrono::milliseconds pause,
                 const std::atomic<bool>* stop = nullptr);
    void Release();
    bool IsHeld() const { return m_Fd >= 0; }
    const std::u16string& GetError() const { return m_Error; }

private:
    int m_Fd = -1;
    std::u16string m_Error;
};

inline constexpr const char16_t* MultiInstanceLockName = u"MultiInstanceLock.txt";
inline constexpr int LockAttempts = 10;
inline constexpr std::chrono::milliseconds LockPause{250};
// How long a stop waits for the sessions to end.
inline constexpr std::chrono::milliseconds StopBound{10000};

// The arguments after the program's name, joined by blanks, select service mode when their
// first seven characters are "SERVICE" in any case.
bool IsServiceCommandLine(std::u16string_view arguments);

// [Service] Name of Configurations.ini (default "Tessaline"), blanks replaced by "_".
std::u16string ReadServiceName(const CDadosCarregados& configuration);

// Sends one datagram to $NOTIFY_SOCKET ("READY=1", "STOPPING=1", "STATUS=..."). False when the
// variable is not set or the send fails.
bool NotifyServiceManager(std::string_view state);

// Every path outside the program folder that the INI files of `programFolder` have the engine
// open, run or write: the [Drives] folders and every product's path (whole trees); the programs
// of each connection's and product's Application1 and Application2 (a bare name as PATH finds it,
// the interpreter of a "#!" line) and every argument that may name a path (a value after "=" or
// glued to an option, each part of a ":" list, each word of a shell's command text, a relative
// one from the program's working folder); each served
// connection's TLS certificate and CA list, serial device, and the folders and programs its
// permissions grant terminals; what the uses after the start open again of [General]
// (ReopenedSettingPaths). A setting added later that names a path belongs here.
std::vector<ServedPath> EngineNamedPaths(const std::u16string& programFolder);

// The first file or folder of the engine in `programFolder` that others than root can change:
// the folder (and every folder above it), each entry in it (through the folder's links), then
// EngineNamedPaths. Empty when only root can change all of them. The INI files are read only
// when only root can change them.
std::string FirstEngineFileOthersCanChange(const std::u16string& programFolder);

using ConnectionRunnerFactory = std::function<std::unique_ptr<IConnectionRunner>(CDadosCarregados&)>;

// Raises the soft limit of open descriptors to the hard limit: every terminal holds one, and
// the usual soft default of 1024 would refuse terminals long before the machine runs short.
// Returns the soft limit in force afterwards, or -1 when it cannot be read.
int64_t RaiseDescriptorLimit();

// The whole life of the engine process; returns the exit status (0 after a clean stop).
int RunEngineProcess(int argc, char** argv, const ConnectionRunnerFactory& makeRunner);

} // namespace tess
