// What the main window does to the engine outside Qt: finding the desktop engine of the program
// folder (by /proc/PID/exe, the folder compared exactly) and holding it as a pidfd, starting it,
// stopping it cleanly, and the local address line (the elevated service helper: Elevation.h).
// Every call here may block; the window runs them off its own thread.
#pragma once

#include "platform/NetworkAdapters.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace tess::ui
{

inline constexpr char16_t kEngineProgramName[] = u"TessalineEngine";

// A running engine held through a pidfd: the pid cannot be reused while this lives.
class EngineProcess
{
  public:
    EngineProcess() = default;
    EngineProcess(pid_t pid, int pidfd) : m_pid(pid), m_pidfd(pidfd) {}
    EngineProcess(EngineProcess&& other) noexcept;
    EngineProcess& operator=(EngineProcess&& other) noexcept;
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;
    ~EngineProcess();

    bool Valid() const { return m_pidfd >= 0; }
    pid_t Pid() const { return m_pid; }
    int Fd() const { return m_pidfd; }
    void Close();

  private:
    pid_t m_pid = 0;
    int m_pidfd = -1;
};

// The first process whose executable is exactly folder + "/" + programName.
EngineProcess FindEngineProcess(const std::u16string& folder, std::u16string_view programName = kEngineProgramName);

class CDadosCarregados;

// An engine runs on the holder's files: its desktop engine, or its service active.
bool EngineRunningIn(CDadosCarregados& holder);

// Starts folder/TessalineEngine as a desktop process (new session, streams on /dev/null, reaped).
bool StartDesktopEngine(const std::u16string& folder, std::string& error);

// SIGTERM to the folder's engine so it ends its sessions and closes its databases, then SIGKILL
// when it has not ended within graceMs. False when no engine of the folder runs.
bool TerminateEngineProcess(const std::u16string& folder, int graceMs = 15000);


// "Local IP: " + the first IPv4 address of each adapter with a hardware address whose link is
// up, testing, dormant or lower-layer-down (or of unknown state while the kernel counts it as
// running), joined by ", "; "Local IP: None detected" when none.
std::u16string FormatLocalAddresses(const std::vector<NetworkAdapter>& adapters);
std::u16string LocalAddressLine();

} // namespace tess::ui
