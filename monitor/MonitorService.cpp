#include "monitor/MonitorService.h"

#include "common/FileHelpers.h"
#include "common/Ini.h"
#include "common/TextHelpers.h"
#include "monitor/MonitorWorker.h"
#include "platform/ServiceControl.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tess
{

MonitorNames ReadMonitorNames(const std::u16string& programFolder)
{
    CIni ini;
    ini.SetFileName(programFolder + u"/Configurations.ini");
    MonitorNames names;
    names.EngineServiceName = ServiceKeyName(ini.GetString(u"Service", u"Name", u"Tessaline"));
    names.MonitorServiceName = MonitorServiceKeyName(names.EngineServiceName);
    names.IntervalSeconds = std::max(StringToInt(ini.GetString(u"Service", u"MonitorInterval", u"1")), 1);
    return names;
}

int RunMonitorProcess(int, char**)
{
    ::umask(007);
    // The stop signals are read through a descriptor; every thread started later inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    int signals = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signals < 0)
    {
        std::perror("TessalineMonitor: signalfd");
        return 1;
    }

    const std::u16string folder = GetProgramFolder();
    if (folder.empty())
    {
        std::fprintf(stderr, "TessalineMonitor: the program folder cannot be read.\n");
        return 1;
    }
    const MonitorNames names = ReadMonitorNames(folder);
    if (!IsValidServiceKeyName(names.EngineServiceName))
    {
        std::fprintf(stderr,
                     "TessalineMonitor: [Service] Name of Configurations.ini is not a valid service name "
                     "(letters, digits and _ . : - only).\n");
        return 1;
    }

    int status = 0;
    {
        CTessalineMonitorWorker worker(names.EngineServiceName, names.MonitorServiceName, folder,
                                       names.IntervalSeconds);
        // Unreadable or too large, it would look like no file: its defaults apply, said once.
        const std::u16string configuration = folder + u"/Configurations.ini";
        if (const std::u16string problem = IniReadProblem(configuration); !problem.empty())
        {
            const std::u16string text = u"Unable to read " + configuration + u": " + problem + u"! Its defaults apply.";
            std::fprintf(stderr, "TessalineMonitor: %s\n", ToUtf8(text).c_str());
            worker.WriteLog(text);
        }
        if (worker.StartMonitoring() != 0)
        {
            std::fprintf(stderr, "TessalineMonitor: a watchdog thread could not be started.\n");
            status = 1;
        }
        else
        {
            signalfd_siginfo info{};
            while (::read(signals, &info, sizeof info) < 0 && errno == EINTR)
            {
            }
        }
        worker.Stop();
    }
    ::close(signals);
    return status;
}

} // namespace tess
