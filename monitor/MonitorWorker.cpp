#include "monitor/MonitorWorker.h"

#include "common/ConnectionList.h"
#include "common/DateHelpers.h"
#include "common/FileHelpers.h"
#include "common/Ini.h"
#include "common/TextHelpers.h"
#include "monitor/EngineProbe.h"
#include "platform/ServiceControl.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tess
{

CTessalineMonitorWorker::CTessalineMonitorWorker(std::u16string engineServiceName, std::u16string monitorServiceName,
                                                 std::u16string programFolder, int intervalSeconds)
    : m_engineServiceName(std::move(engineServiceName)), m_monitorServiceName(std::move(monitorServiceName)),
      m_interval(std::max(intervalSeconds, 1)), m_programFolder(std::move(programFolder))
{
}

CTessalineMonitorWorker::~CTessalineMonitorWorker() { Stop(); }

std::u16string CTessalineMonitorWorker::LogPath() const
{
    std::u16string path = m_programFolder;
    if (path.empty() || path.back() != u'/')
        path += u'/';
    return path + kMonitorLogName;
}

int CTessalineMonitorWorker::StartMonitoring()
{
    m_stop = false;
    CIni ini;
    std::u16string folder = m_programFolder;
    if (folder.empty() || folder.back() != u'/')
        folder += u'/';
    const std::u16string path = folder + u"Connections.ini";
    ini.SetFileName(path);
    m_watched.clear();
    // No file means nothing to watch; a file the monitor's account cannot read would look the
    // same, so that one is said in the journal and in the log.
    if (const std::u16string problem = IniReadProblem(path); !problem.empty())
    {
        const std::u16string text = u"Unable to read " + path + u": " + problem + u"! No connection is watched.";
        std::fprintf(stderr, "TessalineMonitor: %s\n", ToUtf8(text).c_str());
        WriteLog(text);
    }
    // Sections 1, 2, ... up to the first one without Active.
    for (uint32_t n = 1;; ++n)
    {
        const std::u16string section = ConnectionSectionName(static_cast<int>(n));
        const std::u16string active = ini.GetString(section, u"Active", kAbsentActive);
        if (!ContinuesConnectionList(active))
            break;
        if (!IsServedConnection(active) || StringToInt(ini.GetString(section, u"Type", u"0")) != 3)
            continue;
        WatchedConnection c;
        c.Number = n;
        c.Port = StringToInt(ini.GetString(section, u"Port", u"0"));
        c.TimeoutSeconds = StringToInt(ini.GetString(section, u"Timeout", u"10"));
        c.Tries = StringToInt(ini.GetString(section, u"Tries", u"1"));
        c.Tls = StringToInt(ini.GetString(section, u"Encrypted", u"0")) == 2;
        m_watched.push_back(c);
    }
    for (const WatchedConnection& c : m_watched)
    {
        try
        {
            m_threads.emplace_back([this, c] { MonitorConnection(c); });
        }
        catch (const std::system_error&)
        {
            Stop();
            return kMonitorThreadFailed;
        }
    }
    return 0;
}

void CTessalineMonitorWorker::Stop()
{
    {
        std::lock_guard<std::mutex> guard(m_wakeLock);
        m_stop = true;
    }
    m_wake.notify_all();
    for (std::thread& t : m_threads)
        if (t.joinable())
            t.join();
    m_threads.clear();
}

bool CTessalineMonitorWorker::Pause(std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> guard(m_wakeLock);
    return !m_wake.wait_for(guard, std::max(duration, std::chrono::milliseconds(0)), [this] { return m_stop.load(); });
}

void CTessalineMonitorWorker::MonitorConnection(WatchedConnection connection)
{
    ProbeSettings settings;
    settings.Port = connection.Port;
    settings.Tls = connection.Tls;
    settings.TimeoutSeconds = connection.TimeoutSeconds;
    // Tries below 0 still makes one attempt.
    const int attempts = std::max(connection.Tries, 0) + 1;
    while (!m_stop)
    {
        if (!Pause(std::chrono::seconds(m_interval)))
            return;
        std::lock_guard<std::mutex> check(m_checkLock);
        if (m_stop)
            return;
        ProbeResult result;
        for (int attempt = 0; attempt < attempts; ++attempt)
        {
            result = ProbeEngine(settings, &m_stop);
            if (result.Alive || m_stop)
                break;
            if (!Pause(std::chrono::milliseconds(m_timing.attemptPauseMs)))
                break;
        }
        // A check cut short by the monitor's own stop says nothing about the engine.
        if (m_stop)
            return;
        if (!result.Alive)
        {
            WriteLog(result.Error);
            RestartEngineService();
        }
    }
}

void CTessalineMonitorWorker::RestartEngineService()
{
    uint32_t code = 0;
    std::u16string error;
    // Only a unit this installation's install step wrote, never another installation's: the name
    // comes from a file the group writes, and the monitor may run as root. Returns only when the
    // unit is really down (or with the reason).
    const auto ours = [&]
    {
        return CheckServiceNameIsOwn(m_engineServiceName, false, code, error) &&
               CheckOurServiceUnit(m_engineServiceName, ToUtf8(m_programFolder), code, error);
    };
    if (ours() && StopServiceByName(m_engineServiceName, code, error))
        WriteLog(u"Tessaline service stopped!");
    else
        WriteLog(u"Error stopping Tessaline service!\r\n" + error);
    // A stop of the monitor shortens this wait but never skips the start below.
    Pause(std::chrono::milliseconds(m_timing.restartPauseMs));
    if (ours() && StartServiceByName(m_engineServiceName, code, error))
        WriteLog(u"Tessaline service started!");
    else
        WriteLog(u"Error starting Tessaline service!\r\n" + error);
    Pause(std::chrono::milliseconds(m_timing.settlePauseMs));
}

void CTessalineMonitorWorker::WriteLog(std::u16string_view text)
{
    std::u16string date;
    std::u16string time;
    GetLocalDateTimeText(&date, &time);
    const std::string entry =
        ToAnsi(FormatDateText(date) + u" " + FormatTimeText(time) + u"\r\n" + std::u16string(text) + u"\r\n\r\n");
    std::lock_guard<std::mutex> guard(m_logLock);
    // The installed program folder's link into the data folder is followed; a link planted in
    // the data folder never is (OpenLogForAppend).
    const std::string path = ToUtf8(LogPath());
    int fd = OpenLogForAppend(path, O_WRONLY);
    if (fd < 0)
    {
        // The entry is lost; the journal at least says why.
        const std::u16string reason = errno == EINVAL ? u"it is not a regular file" : GetLastErrorText();
        std::fprintf(stderr, "TessalineMonitor: Unable to open the log file %s: %s!\n", path.c_str(),
                     ToUtf8(reason).c_str());
        return;
    }
    // One write of the whole entry: with O_APPEND no other writer can split it.
    WriteFully(fd, entry);
    ::close(fd);
}

} // namespace tess
