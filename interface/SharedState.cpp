#include "interface/SharedState.h"

#include "common/FileHelpers.h"
#include "common/Ini.h"
#include "platform/ServiceControl.h"
#include "common/sqlite/DataBase.h"

#include <algorithm>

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

CDataBaseConnection& CDadosCarregados::StatusDatabase()
{
    std::lock_guard lock(m_databaseLock);
    auto& connection = m_statusDatabases[std::this_thread::get_id()];
    if (!connection)
    {
        connection = std::make_unique<CDataBaseConnection>();
        connection->SetBusyTimeout(kStatusBusyTimeoutMs);
        // The wrapper remembers the path: a failed open is tried again by the next statement.
        connection->Open(StatusDatabasePath(), u"", false);
        CDataBaseRecordset journal(*connection);
        journal.Execute(u"PRAGMA journal_mode=WAL", true);
    }
    return *connection;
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
        connection = std::move(found->second);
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
    if (status.LoadState == "not-found")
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
