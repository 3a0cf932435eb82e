#include "interface/EngineControl.h"

#include "common/FileHelpers.h"
#include "common/TextHelpers.h"
#include "interface/SharedState.h"
#include "platform/Process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <unistd.h>

namespace tess::ui
{

EngineProcess::EngineProcess(EngineProcess&& other) noexcept : m_pid(other.m_pid), m_pidfd(other.m_pidfd)
{
    other.m_pid = 0;
    other.m_pidfd = -1;
}

EngineProcess& EngineProcess::operator=(EngineProcess&& other) noexcept
{
    if (this != &other)
    {
        Close();
        m_pid = other.m_pid;
        m_pidfd = other.m_pidfd;
        other.m_pid = 0;
        other.m_pidfd = -1;
    }
    return *this;
}

EngineProcess::~EngineProcess()
{
    Close();
}

void EngineProcess::Close()
{
    if (m_pidfd >= 0)
    {
        ::close(m_pidfd);
    }
    m_pidfd = -1;
    m_pid = 0;
}

namespace
{

std::string ProgramPath(const std::u16string& folder, std::u16string_view name)
{
    std::u16string path = folder;
    while (path.size() > 1 && path.back() == u'/')
    {
        path.pop_back();
    }
    return ToUtf8(path + u"/" + std::u16string(name));
}

} // namespace

EngineProcess FindEngineProcess(const std::u16string& folder, std::u16string_view programName)
{
    const std::string wanted = ProgramPath(folder, programName);
    std::vector<ProcessEntry> entries;
    std::string error;
    if (!ListProcesses(entries, error))
    {
        return {};
    }
    for (const ProcessEntry& entry : entries)
    {
        if (entry.exePath != wanted)
        {
            continue;
        }
        int pidfd = OpenProcessHandle(entry.pid);
        if (pidfd < 0)
        {
            continue;
        }
        // Read again behind the pidfd: the pid may have been reused since the listing.
        if (ProcessExePath(entry.pid) != wanted || WaitProcessHandle(pidfd, 0))
        {
            ::close(pidfd);
            continue;
        }
        return EngineProcess(entry.pid, pidfd);
    }
    return {};
}

bool EngineRunningIn(CDadosCarregados& holder)
{
    return FindEngineProcess(holder.ProgramFolder()).Valid() || holder.GetServiceState() == 2;
}

bool StartDesktopEngine(const std::u16string& folder, std::string& error)
{
    SpawnRequest request;
    request.argv = {ProgramPath(folder, kEngineProgramName)};
    ChildProcess child = ChildProcess::Spawn(request, error);
    if (!child.Valid())
    {
        return false;
    }
    child.Release();
    return true;
}

bool TerminateEngineProcess(const std::u16string& folder, int graceMs)
{
    EngineProcess engine = FindEngineProcess(folder);
    if (!engine.Valid())
    {
        return false;
    }
    if (SignalProcessHandle(engine.Fd(), SIGTERM) != 0)
    {
        return false;
    }
    if (!WaitProcessHandle(engine.Fd(), graceMs))
    {
        SignalProcessHandle(engine.Fd(), SIGKILL);
        WaitProcessHandle(engine.Fd(), 5000);
    }
    return true;
}

std::u16string FormatLocalAddresses(const std::vector<NetworkAdapter>& adapters)
{
    std::u16string line;
    for (const NetworkAdapter& adapter : adapters)
    {
        if (!adapter.HasAdapterAddress)
        {
            continue;
        }
        bool listed = false;
        switch (adapter.OperState)
        {
        case AdapterOperState::Up:
        case AdapterOperState::Testing:
        case AdapterOperState::Dormant:
        case AdapterOperState::LowerLayerDown:
            listed = true;
            break;
        case AdapterOperState::Unknown:
            // Drivers that report no carrier (dummy and many virtual links) stay "unknown"; the
            // kernel counts them as running when they are up.
            listed = (adapter.Flags & IFF_RUNNING) != 0;
            break;
        default:
            break;
        }
        if (!listed)
        {
            continue;
        }
        std::u16string address = Widen(adapter.FirstIpv4);
        if (address.size() > 64)
        {
            address.resize(64);
        }
        line += line.empty() ? u"Local IP: " + address : u", " + address;
    }
    return line.empty() ? u"Local IP: None detected" : line;
}

std::u16string LocalAddressLine()
{
    std::vector<NetworkAdapter> adapters;
    std::string error;
    if (!ListNetworkAdapters(adapters, error))
    {
        return u"Local IP: None detected";
    }
    return FormatLocalAddresses(adapters);
}

} // namespace tess::ui
