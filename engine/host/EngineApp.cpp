#include "engine/host/EngineApp.h"
#include "engine/host/HeapRetention.h"

#include "common/FileHelpers.h"
#include "common/Ini.h"
#include "common/TextHelpers.h"
#include "engine/host/DadosCarregados.h"
#include "engine/session/ProductConfig.h"
#include "platform/RootStart.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace tess
{

CSingleInstanceLock::~CSingleInstanceLock()
{
    Release();
}

bool CSingleInstanceLock::Acquire(const std::u16string& path, int attempts, std::chrono::milliseconds pause)
{
    Release();
    m_Error.clear();
    std::string file = ToUtf8(path);
    for (int attempt = 0; attempt < attempts; ++attempt)
    {
        // Never through a link planted in a folder the group writes, nor into anything but a file.
        int fd = OpenRegularFileInPlace(file, O_RDWR | O_CREAT);
        if (fd < 0)
            m_Error = u"Unable to open " + path + u": " +
                      (errno == EINVAL ? std::u16string(u"it is not a regular file!") : GetLastErrorText());
        else if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        {
            m_Fd = fd;
            return true;
        }
        else
        {
            m_Error = u"Another engine is running from this program folder (" + path + u" is locked)!";
            ::close(fd);
        }
        std::this_thread::sleep_for(pause);
    }
    return false;
}

void CSingleInstanceLock::Release()
{
    if (m_Fd >= 0)
    {
        ::close(m_Fd);
        m_Fd = -1;
    }
}

bool IsServiceCommandLine(std::u16string_view arguments)
{
    return arguments.size() >= 7 && EqualsNoCase(arguments.substr(0, 7), u"SERVICE");
}

std::u16string ReadServiceName(const CDadosCarregados& configuration)
{
    CIni ini;
    ini.SetFileName(configuration.ConfigurationsIniPath);
    return ReplaceAll(ini.GetString(u"Service", u"Name", u"Tessaline"), u" ", u"_");
}

bool NotifyServiceManager(std::string_view state)
{
    const char* socketPath = std::getenv("NOTIFY_SOCKET");
    if (socketPath == nullptr || socketPath[0] == 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t length = std::strlen(socketPath);
    if (length >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, socketPath, length);
    if (address.sun_path[0] == '@')
        address.sun_path[0] = 0; // abstract socket
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), size);
    ::close(fd);
    return sent == static_cast<ssize_t>(state.size());
}

int64_t RaiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur < limit.rlim_max)
    {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? INT64_MAX : static_cast<int64_t>(limit.rlim_cur);
}

std::string FirstEngineFileOthersCanChange(const std::u16string& programFolder)
{
    const std::string folder = ToUtf8(programFolder);
    std::string found = FirstInFolderOthersCanChange(folder);
    if (!found.empty())
        return found;
    // The entries passed: the INI files are root's alone, so what they name may be read.
    PathMapper drives;
    drives.LoadDrives(programFolder + u"/Configurations.ini");
    std::vector<std::string> places;
    for (char16_t letter = u'A'; letter <= u'Z'; ++letter)
        if (const std::u16string drive = drives.GetDrive(letter); !drive.empty())
            places.push_back(ToUtf8(drive));
    for (const std::string& base : TerminalBases(programFolder + u"/Products.ini", drives, programFolder))
        places.push_back(base);
    for (const std::string& place : places)
        if (std::string below = FirstInFolderOthersCanChange(place); !below.empty())
            return below;
    return {};
}

namespace
{

void Say(const std::u16string& text)
{
    std::string line = "TessalineEngine: " + ToUtf8(text) + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

} // namespace

int RunEngineProcess(int argc, char** argv, const ConnectionRunnerFactory& makeRunner)
{
    // Files the engine creates are shared with the operator's group, never with everybody.
    ::umask(007);
    BoundHeapRetention();
    std::signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();
    std::srand(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));

    // Before any thread exists, so that every thread inherits the mask and only signalfd sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signalFd < 0)
    {
        Say(u"Unable to watch the stop signals: " + GetLastErrorText());
        return 1;
    }

    std::u16string folder = GetProgramFolder();
    if (folder.empty())
    {
        Say(u"Unable to find the program folder: " + GetLastErrorText());
        return 1;
    }

    // Root never serves on files others may change: what they say would be done as root. Before
    // any of them is opened, and before any thread exists.
    if (RunsAsRoot())
    {
        std::u16string said;
        const std::string folderText = ToUtf8(folder);
        const bool leave = LeaveRootForChangeableFiles(FirstEngineFileOthersCanChange(folder), folderText,
                                                       folderText + "/Configurations.ini", said);
        if (!said.empty())
            Say(said);
        if (!leave)
        {
            NotifyServiceManager("STATUS=" + ToUtf8(said));
            return 1;
        }
    }

    // Taken before anything else: a second start must not touch the running engine's files.
    CSingleInstanceLock lock;
    if (!lock.Acquire(folder + u"/" + MultiInstanceLockName, LockAttempts, LockPause))
    {
        Say(lock.GetError() + u" Not started.");
        return 1;
    }

    std::u16string arguments;
    for (int i = 1; i < argc; ++i)
        arguments += (i > 1 ? u" " : u"") + FromUtf8(argv[i]);
    bool serviceMode = IsServiceCommandLine(arguments);

    int status = 0;
    {
        CDadosCarregados configuration(folder);
        std::u16string serviceName = serviceMode ? ReadServiceName(configuration) : u"";
        configuration.ServiceMode = serviceMode;
        CTessalineWorker worker(&configuration);
        if (makeRunner)
            worker.SetConnectionRunner(makeRunner(configuration));

        int result = worker.Start();
        if (result != 0)
        {
            std::u16string why = u"Start-up failed (" + IntToString(result) + u"): " + worker.GetStartError();
            Say(why);
            NotifyServiceManager("STATUS=" + ToUtf8(why));
            if (!worker.Stop(StopBound))
            {
                Say(u"Connection threads did not end; leaving.");
                lock.Release();
                std::_Exit(1);
            }
            return 1;
        }

        if (serviceMode)
            Say(u"Service " + serviceName + u" running in " + folder + u".");
        else
            Say(u"Running in " + folder + u" (desktop mode); stop with Ctrl+C.");
        NotifyServiceManager("READY=1\nSTATUS=Running");

        signalfd_siginfo info{};
        for (;;)
        {
            ssize_t n = ::read(signalFd, &info, sizeof(info));
            if (n == static_cast<ssize_t>(sizeof(info)))
                break;
            if (n < 0 && errno != EINTR)
            {
                Say(u"Unable to wait for the stop signals: " + GetLastErrorText());
                break;
            }
        }
        NotifyServiceManager("STOPPING=1");
        Say(u"Stopping.");

        if (!worker.Stop(StopBound))
        {
            // Sessions still run: nothing they use may be freed, so the process ends here.
            Say(u"Sessions did not end within " + IntToString(static_cast<int32_t>(StopBound.count() / 1000)) +
                u" s; ending the process.");
            lock.Release();
            std::_Exit(1);
        }
    }
    ::close(signalFd);
    lock.Release();
    Say(u"Stopped.");
    return status;
}

} // namespace tess
