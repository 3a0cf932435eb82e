#include "engine/host/EngineApp.h"
#include "engine/host/HeapRetention.h"
#include "engine/host/CommandLinePaths.h"

#include "common/CommandLine.h"
#include "common/ConnectionList.h"
#include "common/PermissionTypes.h"
#include "common/FileHelpers.h"
#include "common/Ini.h"
#include "common/TextHelpers.h"
#include "common/odbc/SqliteMemory.h"
#include "common/sqlite/SqliteFiles.h"
#include "engine/database/ODBCManager.h"
#include "engine/host/DadosCarregados.h"
#include "common/tls/TlsLoader.h"
#include "engine/link/ConnectionSettings.h"
#include "engine/services/HttpForward.h"
#include "engine/session/EndOfSession.h"
#include "engine/session/ProductConfig.h"
#include "platform/SerialPort.h"
#include "platform/RootStart.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <optional>
#include <thread>
#include <unistd.h>

namespace tess
{

CSingleInstanceLock::~CSingleInstanceLock()
{
    Release();
}

bool CSingleInstanceLock::Acquire(const std::u16string& path, int attempts, std::chrono::milliseconds pause,
                                  const std::atomic<bool>* stop)
{
    Release();
    m_Error.clear();
    std::string file = ToUtf8(path);
    for (int attempt = 0; attempt < attempts && (attempt == 0 || stop == nullptr || !stop->load()); ++attempt)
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
    // Never waits: a listener that reads nothing must not hold a start or a stop.
    ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                            reinterpret_cast<sockaddr*>(&address), size);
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

std::vector<ServedPath> EngineNamedPaths(const std::u16string& programFolder)
{
    const std::u16string configurations = programFolder + u"/Configurations.ini";
    const std::u16string products = programFolder + u"/Products.ini";
    std::vector<ServedPath> paths;
    PathMapper drives;
    drives.LoadDrives(configurations);
    for (char16_t letter = u'A'; letter <= u'Z'; ++letter)
        if (const std::u16string drive = drives.GetDrive(letter); !drive.empty())
            paths.push_back({ToUtf8(drive), ServedPath::Kind::Tree});
    for (const std::string& base : TerminalBases(products, drives, programFolder))
        paths.push_back({base, ServedPath::Kind::Tree});
    for (const std::u16string& commandLine : ProductCommandLines(products))
        AddCommandLinePaths(commandLine, drives, paths);

    CIni settings;
    settings.SetFileName(configurations);
    const IniLookup configurationLookup = [&settings](std::u16string_view s, std::u16string_view k,
                                                      std::u16string_view d) { return settings.GetString(s, k, d); };
    // Mapped as the print session maps it.
    std::u16string redirectFile;
    if (const std::u16string redirect = settings.GetString(u"General", u"PrintOnPCRedirectFile", u""); !redirect.empty())
        if (const PathResult mapped = drives.MapPath(redirect, u"/"); mapped)
            redirectFile = mapped.path;
    const HttpServiceSettings http = ReadHttpServiceSettings(configurations, drives);
    // Configurations.ini itself lies in the program folder, judged before these.
    for (const SettingReopen use : kSettingReopens)
        for (ServedPath& served : ReopenedSettingPaths(use, u"", redirectFile, http))
            paths.push_back(std::move(served));

    CIni connections;
    connections.SetFileName(programFolder + u"/Connections.ini");
    const IniLookup lookup = [&connections](std::u16string_view s, std::u16string_view k, std::u16string_view d) {
        return connections.GetString(s, k, d);
    };
    for (int n = 1;; ++n)
    {
        const std::u16string active = lookup(ConnectionSection(n), u"Active", kAbsentActive);
        if (!ContinuesConnectionList(active))
            break;
        if (!IsServedConnection(active))
            continue;
        CConnectionSettings connection;
        LoadConnectionSettings(connection, n, lookup, nullptr); // no secret is needed here
        for (const std::u16string* file : {&connection.ServerCertificateFile, &connection.ClientCertificateCAListFile})
            if (std::string mapped; MapTlsFile(drives, programFolder, *file, mapped))
                paths.push_back({mapped, ServedPath::Kind::File});
        for (const std::u16string* commandLine : {&connection.Application1, &connection.Application2})
            AddCommandLinePaths(*commandLine, drives, paths);
        for (const PermissionEntry& permission : connection.Permissions)
            AddPermissionPaths(permission, drives, paths);
        if (connection.Type == ConnectionTypeSerial)
            for (ServedPath& served :
                 ReopenedSettingPaths(SettingReopen::SerialPort, u"", u"", HttpServiceSettings{},
                                      SerialDevicePath(connection.Port, configurationLookup)))
                paths.push_back(std::move(served));
    }
    return paths;
}

std::string FirstEngineFileOthersCanChange(const std::u16string& programFolder)
{
    const std::string folder = ToUtf8(programFolder);
    std::string found = FirstInFolderOthersCanChange(folder);
    if (!found.empty())
        return found;
    // The entries passed: the INI files are root's alone, so what they name may be read.
    return FirstServedPathOthersCanChange(EngineNamedPaths(programFolder));
}

namespace
{

void Say(const std::u16string& text)
{
    std::string line = "TessalineEngine: " + ToUtf8(text) + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

// Watches the stop signals while the engine starts, before the main loop reads them: a stop then
// cuts the start's waits short (other processes' locks, pauses between tries), and a start still
// running StopBound later ends the process, as a stop whose sessions do not end does.
class CStartWatch
{
  public:
    explicit CStartWatch(int signalFd) : m_Wake(::eventfd(0, EFD_CLOEXEC))
    {
        if (m_Wake < 0)
            return;
        try
        {
            m_Thread = std::thread(&CStartWatch::Run, this, signalFd);
        }
        catch (const std::system_error&)
        {
        }
    }
    ~CStartWatch()
    {
        End();
        if (m_Wake >= 0)
            ::close(m_Wake);
    }
    CStartWatch(const CStartWatch&) = delete;
    CStartWatch& operator=(const CStartWatch&) = delete;

    // The start is over: the main loop reads the signals from here on.
    void End()
    {
        if (!m_Thread.joinable())
            return;
        const uint64_t one = 1;
        (void)!::write(m_Wake, &one, sizeof(one));
        m_Thread.join();
    }
    const std::atomic<bool>& Stop() const { return m_Stop; }

  private:
    void Run(int signalFd)
    {
        pollfd waits[2] = {{m_Wake, POLLIN, 0}, {signalFd, POLLIN, 0}};
        for (;;)
        {
            const int n = ::poll(waits, 2, -1);
            if (n < 0 && errno != EINTR)
                return;
            if (n <= 0)
                continue;
            if (waits[0].revents != 0)
                return;
            signalfd_siginfo info{};
            if (::read(signalFd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info)))
                break;
        }
        m_Stop = true;
        Say(u"Stopping during the start.");
        const auto deadline = std::chrono::steady_clock::now() + StopBound;
        for (;;)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            const int n = ::poll(waits, 1, static_cast<int>(left.count()));
            if (n > 0)
                return;
            if (n < 0 && errno != EINTR)
                break;
        }
        Say(u"The start did not end within " + IntToString(static_cast<int32_t>(StopBound.count() / 1000)) +
            u" s of the stop; ending the process.");
        std::_Exit(1);
    }

    int m_Wake;
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

} // namespace

int RunEngineProcess(int argc, char** argv, const ConnectionRunnerFactory& makeRunner)
{
    // Files the engine creates are shared with the operator's group, never with everybody.
    ::umask(007);
    BoundHeapRetention();
    std::signal(SIGPIPE, SIG_IGN);
    // Before any thread: SQLite, here and under the ODBC drivers, takes only regular files.
    GuardSqliteOpens();
    // The SQLite driver's copies of results count against [Database] ResultMemoryMB only when
    // SQLite's allocator was wrapped before SQLite started.
    if (!odbc::SqliteMemoryCounted())
        Say(u"SQLite started before its allocations could be counted: the SQLite ODBC driver's results are "
            u"not "
            u"bounded by [Database] ResultMemoryMB.");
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

    CStartWatch startWatch(signalFd);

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
    if (!lock.Acquire(folder + u"/" + MultiInstanceLockName, LockAttempts, LockPause, &startWatch.Stop()))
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

        int result = startWatch.Stop() ? CTessalineWorker::StartStopped : worker.Start(&startWatch.Stop());
        startWatch.End();
        if (result == CTessalineWorker::StartStopped)
        {
            NotifyServiceManager("STOPPING=1");
            if (!worker.Stop(StopBound))
            {
                Say(u"Connection threads did not end; leaving.");
                lock.Release();
                std::_Exit(1);
            }
            Say(u"Stopped during the start.");
            return 0;
        }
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
        // A stop that came as the start ended was read by the start's watch.
        while (!startWatch.Stop())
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
    if (AbandonedRunnerThreads() > 0 || DriverWork::Running() > 0)
    {
        // A driver still runs for a connection given up, or for a session that ended under its
        // work: nothing it may use is torn down.
        Say(AbandonedRunnerThreads() > 0
                ? u"Stopped; a database driver was still busy with a connection given up."
                : u"Stopped; a database driver was still busy with the work of a session that ended.");
        std::fflush(nullptr);
        std::_Exit(status);
    }
    Say(u"Stopped.");
    return status;
}

} // namespace tess
