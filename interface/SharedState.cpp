#include "interface/SharedState.h"

#include "common/FileHelpers.h"

#include <algorithm>

namespace tess::ui
{

CDadosCarregados::CDadosCarregados(std::u16string programFolder)
    : m_programFolder(std::move(programFolder)),
      m_remoteControlTempFolder(AddTrailingSeparator(m_programFolder) + u"RemoteControlTemp")
{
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
