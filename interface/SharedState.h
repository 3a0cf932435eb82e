// The few things every window of the operator's program shares: the program folder, the
// remote-control exchange folder and the list of open remote-controller windows.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

namespace tess
{
class CDataBaseConnection;
}

namespace tess::ui
{

// How long a statement on the status database waits for the engine's writer.
inline constexpr int kStatusBusyTimeoutMs = 1000;

class CDadosCarregados
{
  public:
    // programFolder: the running program's folder (never empty; the caller ends the program
    // when there is none), without a trailing "/".
    explicit CDadosCarregados(std::u16string programFolder);
    virtual ~CDadosCarregados();
    CDadosCarregados(const CDadosCarregados&) = delete;
    CDadosCarregados& operator=(const CDadosCarregados&) = delete;

    const std::u16string& ProgramFolder() const { return m_programFolder; }
    const std::u16string& RemoteControlTempFolder() const { return m_remoteControlTempFolder; }
    // ProgramFolder + "/" + name.
    std::u16string ProgramFile(std::u16string_view name) const;

    // The calling thread's own connection to ProgramFolder/TessalineStatus.sdf (opened on first
    // use, in WAL mode, busy time-out 1 s; a failed open is retried by every later statement).
    // When the file at the path is no longer the one the connection opened (the engine made a
    // new one), the same connection object is closed and opened again on the new file.
    CDataBaseConnection& StatusDatabase();
    // Closes the calling thread's connection; a thread calls it before it ends.
    void ReleaseStatusDatabase();
    std::u16string StatusDatabasePath() const;
    // Why the status database cannot be read ("The status database cannot be read!\r\nUnable to
    // read <file>: <reason>!"): something other than a regular file at its path or a side file's
    // (a FIFO, a folder), or a file of it this program may not open (mode 000). Empty when nothing
    // stands in the way. The windows that read it say this once instead of showing an empty list.
    std::u16string StatusDatabaseProblem() const;

    // The engine service's key name: [Service] Name of Configurations.ini (default
    // "Tessaline") with every blank as "_".
    std::u16string EngineServiceKeyName() const;
    // The engine service's state: 0 not installed (a unit of that name that the install step did
    // not write counts as none; no service manager at all, silently),
    // 1 inactive, failed or stopping, 2 any other state, -1 when it cannot be read (the error
    // reporter gets the text; the main window shows it).
    int GetServiceState();
    using ErrorReporter = std::function<void(const std::u16string& text)>;
    void SetErrorReporter(ErrorReporter reporter);

    // Remote-controller windows: (session id, window key) pairs in opening order. Until the
    // window exists its key is the session id itself.
    std::optional<std::u16string> FindRemoteController(const std::u16string& sessionId) const;
    // False (nothing added) when the session already has an entry.
    bool RegisterRemoteController(const std::u16string& sessionId);
    bool BindRemoteController(const std::u16string& sessionId, const std::u16string& windowKey);
    bool RemoveRemoteController(const std::u16string& sessionId);
    std::vector<std::pair<std::u16string, std::u16string>> RemoteControllers() const;

  private:
    std::u16string m_programFolder;
    std::u16string m_remoteControlTempFolder;
    mutable std::mutex m_remoteControllerLock;
    std::vector<std::pair<std::u16string, std::u16string>> m_remoteControllers;
    std::mutex m_reporterLock;
    ErrorReporter m_reporter;
    std::mutex m_databaseLock;
    struct StatusConnection
    {
        std::unique_ptr<CDataBaseConnection> Connection;
        // The file it opened (device, inode); 0 when the file was not there yet.
        unsigned long long Device = 0;
        unsigned long long Inode = 0;
    };
    std::map<std::thread::id, StatusConnection> m_statusDatabases;
};

} // namespace tess::ui
