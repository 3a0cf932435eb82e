#include "interface/SharedState.h"

#include "common/FileHelpers.h"
#include "common/Ini.h"
#include "platform/ServiceControl.h"
#include "common/sqlite/DataBase.h"
#include "common/sqlite/SqliteFiles.h"

#include "common/TextHelpers.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tess::ui
{

CDadosCarregados::CDadosCarregados(std::u16string programFolder)
    : m_programFolder(std::move(programFolder)),
      m_remoteControlTempFolder(AddTrailingSeparator(m_programFolder) + u"RemoteControlTemp")
{
}

CDadosCarregados::~CDadosCarregados() = default;

std::u16string CDadosCarregados::StatusDatabasePath() const
{
    return ProgramFile(u"TessalineStatus.sdf");
}

namespace
{

// A file of the database that this program may not read (mode 000, another account's) fails
// every statement as silently as a FIFO would. A missing one is no problem: SQLite makes it.
// Asked without opening it: closing any descriptor of the file would drop the POSIX locks that
// SQLite's own connections of this process hold on it.
std::u16string UnreadableFileProblem(const std::u16string& path)
{
    if (::faccessat(AT_FDCWD, ToUtf8(path).c_str(), R_OK, AT_EACCESS) == 0 || errno == ENOENT)
        return {};
    return u"Unable to read " + path + u": " + GetLastErrorText() + u"!";
}

} // namespace

std::u16string CDadosCarregados::StatusDatabaseProblem() const
{
    const std::u16string path = StatusDatabasePath();
    std::u16string problem = SqliteFilesProblem(path);
    if (problem.empty())
        problem = UnreadableFileProblem(path);
    for (const char* suffix : kSqliteSideFileSuffixes)
        if (problem.empty())
            problem = UnreadableFileProblem(path + FromUtf8(suffix));
    return problem.empty() ? problem : u"The status database cannot be read!\r\n" + problem;
}

namespace
{

bool FileIdentity(const std::u16string& path, unsigned long long& device, unsigned long long& inode)
{
    struct stat st{};
    if (::stat(ToUtf8(path).c_str(), &st) != 0)
        return false;
    device = st.st_dev;
    inode = st.st_ino;
    return true;
}

} // namespace

CDataBaseConnection& CDadosCarregados::StatusDatabase()
{
    std::lock_guard lock(m_databaseLock);
    StatusConnection& entry = m_statusDatabases[std::this_thread::get_id()];
    const std::u16string path = StatusDatabasePath();
    unsigned long long device = 0;
    unsigned long long inode = 0;
    const bool present = FileIdentity(path, device, inode);
    if (entry.Connection && present && (device != entry.Device || inode != entry.Inode))
    {
        // Another file took the name: the old one's rows (and its -wal) are no one's any more.
        entry.Connection->Close();
    }
    else if (entry.Connection)
    {
        return *entry.Connection;
    }
    if (!entry.Connection)
    {
        entry.Connection = std::make_unique<CDataBaseConnection>();
        entry.Connection->SetBusyTimeout(kStatusBusyTimeoutMs);
    }
    // The wrapper remembers the path: a failed open is tried again by the next statement.
    entry.Connection->Open(path, u"", false);
    CDataBaseRecordset journal(*entry.Connection);
    journal.Execute(u"PRAGMA journal_mode=WAL", true);
    if (!FileIdentity(path, entry.Device, entry.Inode))
        entry.Device = entry.Inode = 0;
    return *entry.Connection;
}

void CDadosCarregados::ReleaseStatusDatabase()
{
    std::unique_ptr<CDataBaseConnection> connection;
    {
        std::lock_guard lock(m_databaseLock);
        auto found = m_statusDatabases.find(std::this_thread::get_id());
        if (found == m_statusDatabases.end())
        {
            return;
        }
        connection = std::move(found->second.Connection);
        m_statusDatabases.erase(found);
    }
}

std::u16string CDadosCarregados::EngineServiceKeyName() const
{
    CIni ini;
    ini.SetFileName(ProgramFile(u"Configurations.ini"));
    return ServiceKeyName(ini.GetString(u"Service", u"Name", u"Tessaline"));
}

void CDadosCarregados::SetErrorReporter(ErrorReporter reporter)
{
    std::lock_guard lock(m_reporterLock);
    m_reporter = std::move(reporter);
}

int CDadosCarregados::GetServiceState()
{
    const std::u16string keyName = EngineServiceKeyName();
    ServiceStatus status;
    uint32_t code = 0;
    std::u16string text;
    if (!QueryServiceStatus(keyName, status, code, text))
    {
        if (code == kErrorServiceManagerUnavailable)
        {
            return 0; // a machine without systemd has no services to show
        }
        ErrorReporter reporter;
        {
            std::lock_guard lock(m_reporterLock);
            reporter = m_reporter;
        }
        if (reporter)
        {
            reporter(text);
        }
        return -1;
    }
    // Another program's unit of that name (dbus-org.freedesktop.login1), or another
    // installation's units (its monitor "X_Monitor", or its engine of the same name), is none of ours to show
    // as installed, nor to offer for removal.
    if (status.LoadState == "not-found" || ServiceNameCollides(keyName) ||
        !IsOurServiceUnit(keyName, ToUtf8(m_programFolder)))
    {
        return 0;
    }
    const std::string& state = status.ActiveState;
    return state == "inactive" || state == "failed" || state == "deactivating" ? 1 : 2;
}

std::u16string CDadosCarregados::ProgramFile(std::u16string_view name) const
{
    return AddTrailingSeparator(m_programFolder) + std::u16string(name);
}

std::optional<std::u16string> CDadosCarregados::FindRemoteController(const std::u16string& sessionId) const
{
    std::lock_guard lock(m_remoteControllerLock);
    for (const auto& [session, window] : m_remoteControllers)
    {
        if (session == sessionId)
        {
            return window;
        }
    }
    return std::nullopt;
}

bool CDadosCarregados::RegisterRemoteController(const std::u16string& sessionId)
{
    std::lock_guard lock(m_remoteControllerLock);
    for (const auto& entry : m_remoteControllers)
    {
        if (entry.first == sessionId)
        {
            return false;
        }
    }
    m_remoteControllers.emplace_back(sessionId, sessionId);
    return true;
}

bool CDadosCarregados::BindRemoteController(const std::u16string& sessionId, const std::u16string& windowKey)
{
    std::lock_guard lock(m_remoteControllerLock);
    for (auto& entry : m_remoteControllers)
    {
        if (entry.first == sessionId)
        {
            entry.second = windowKey;
            return true;
        }
    }
    return false;
}

bool CDadosCarregados::RemoveRemoteController(const std::u16string& sessionId)
{
    std::lock_guard lock(m_remoteControllerLock);
    auto found = std::find_if(m_remoteControllers.begin(), m_remoteControllers.end(),
                              [&](const auto& entry) { return entry.first == sessionId; });
    if (found == m_remoteControllers.end())
    {
        return false;
    }
    m_remoteControllers.erase(found);
    return true;
}

std::vector<std::pair<std::u16string, std::u16string>> CDadosCarregados::RemoteControllers() const
{
    std::lock_guard lock(m_remoteControllerLock);
    return m_remoteControllers;
}

} // namespace tess::ui
