#include "platform/ServiceControl.h"

#include "common/TextHelpers.h"
#include "platform/Deadline.h"
#include "platform/Process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace tess
{

namespace
{

std::mutex g_boundsLock;
ServiceControlBounds g_bounds;

// A stuck systemctl must not fill our memory either.
constexpr size_t kMaxOutput = 1 << 20;

const char* SystemText(uint32_t code)
{
    switch (code)
    {
    case kErrorAccessDenied:
        return "Access is denied.";
    case kErrorInvalidName:
        return "The filename, directory name, or volume label syntax is incorrect.";
    case kErrorServiceRequestTimeout:
        return "The service did not respond to the start or control request in a timely fashion.";
    case kErrorServiceAlreadyRunning:
        return "An instance of the service is already running.";
    case kErrorServiceDoesNotExist:
        return "The specified service does not exist as an installed service.";
    case kErrorServiceNotActive:
        return "The service has not been started.";
    case kErrorServiceSpecificError:
        return "The service has returned a service-specific error code.";
    case kErrorServiceManagerUnavailable:
        return "The RPC server is unavailable.";
    case kErrorInvalidServiceAccount:
        return "The account name is invalid or does not exist, or the password is invalid for the account name "
               "specified.";
    case kErrorServiceMarkedForDelete:
        return "The specified service has been marked for deletion.";
    case kErrorServiceExists:
        return "The specified service already exists.";
    default:
        return "";
    }
}

// The first executable "systemctl" in PATH, or empty.
std::string FindSystemctl()
{
    const char* path = std::getenv("PATH");
    std::string list = path != nullptr ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    size_t start = 0;
    for (;;)
    {
        size_t end = list.find(':', start);
        std::string folder = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (folder.empty())
            folder = ".";
        std::string candidate = folder + "/systemctl";
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            return {};
        start = end + 1;
    }
}

struct CommandResult
{
    bool noProgram = false; // no systemctl on PATH
    bool spawnFailed = false;
    bool timedOut = false;
    int exitCode = -1;
    std::string out;
    std::string err;
};

CommandResult RunSystemctl(const std::vector<std::string>& arguments)
{
    CommandResult result;
    const std::string program = FindSystemctl();
    if (program.empty())
    {
        result.noProgram = true;
        return result;
    }
    std::vector<std::string> argv{program,
                                  // A service cannot answer a password prompt; polkit must decide at once.
                                  "--no-ask-password"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    CapturedRun run = RunCaptured(argv, GetServiceControlBounds().commandMs, kMaxOutput);
    result.spawnFailed = run.spawnFailed;
    result.timedOut = run.timedOut;
    result.exitCode = run.exitCode;
    result.out = std::move(run.out);
    result.err = std::move(run.err);
    return result;
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

bool NoServiceManager(const CommandResult& r)
{
    return r.noProgram || Contains(r.err, "has not been booted with systemd") ||
           Contains(r.err, "Failed to connect to bus") || Contains(r.err, "Failed to connect to system scope bus");
}

bool AccessDenied(const CommandResult& r)
{
    return r.exitCode == 4 || Contains(r.err, "Access denied") || Contains(r.err, "Interactive authentication required");
}

bool UnitNotFound(const CommandResult& r)
{
    return r.exitCode == 5 || Contains(r.err, "not found") || Contains(r.err, "not loaded");
}

// systemctl's first line of complaint, for texts that have no system message of their own.
std::u16string FirstLine(const CommandResult& r)
{
    const std::string& text = !r.err.empty() ? r.err : r.out;
    size_t end = text.find('\n');
    std::string line = text.substr(0, end);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    if (line.empty())
        line = r.spawnFailed ? "systemctl could not be started." : "systemctl ended with status " +
                                                                       std::to_string(r.exitCode) + ".";
    return FromUtf8(line);
}

std::u16string Text(const char16_t* lead, uint32_t code, std::u16string_view systemText = {})
{
    return std::u16string(lead) + GetLastErrorTextWithCode(code, systemText);
}

constexpr const char16_t* kManagerError = u"Error accessing windows service manager!\r\n";
constexpr const char16_t* kServiceError = u"Error accessing service!\r\n";

// The failure of a manager or service step: the code and text of the first step that failed.
bool ClassifyAccessFailure(const CommandResult& r, uint32_t& errorCode, std::u16string& errorText)
{
    if (NoServiceManager(r))
    {
        errorCode = kErrorServiceManagerUnavailable;
        errorText = Text(kManagerError, errorCode);
        return true;
    }
    if (r.timedOut)
    {
        errorCode = kErrorServiceRequestTimeout;
        errorText = Text(kManagerError, errorCode);
        return true;
    }
    if (AccessDenied(r))
    {
        errorCode = kErrorAccessDenied;
        errorText = Text(kServiceError, errorCode);
        return true;
    }
    if (UnitNotFound(r))
    {
        errorCode = kErrorServiceDoesNotExist;
        errorText = Text(kServiceError, errorCode);
        return true;
    }
    return false;
}

bool IsRunningState(const std::string& activeState)
{
    return !(activeState == "inactive" || activeState == "failed" || activeState == "deactivating");
}

bool IsStoppedState(const std::string& activeState) { return activeState == "inactive" || activeState == "failed"; }

bool RefuseName(std::u16string_view keyName, uint32_t& errorCode, std::u16string& errorText)
{
    if (IsValidServiceKeyName(keyName))
        return false;
    errorCode = kErrorInvalidName;
    errorText = Text(kServiceError, errorCode);
    return true;
}

} // namespace

std::u16string ServiceKeyName(std::u16string_view name) { return ReplaceAll(name, u" ", u"_"); }

std::u16string MonitorServiceKeyName(std::u16string_view engineKeyName)
{
    return std::u16string(engineKeyName) + u"_Monitor";
}

bool IsValidServiceKeyName(std::u16string_view keyName)
{
    // systemd's limit on a unit name.
    constexpr size_t kMaxUnitName = 255;
    if (keyName.empty() || keyName.size() + std::u16string_view(u".service").size() > kMaxUnitName)
        return false;
    for (char16_t c : keyName)
    {
        bool ok = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_' ||
                  c == u'.' || c == u':' || c == u'-';
        if (!ok)
            return false;
    }
    return true;
}

bool IsValidServiceName(std::u16string_view name)
{
    const std::u16string key = ServiceKeyName(name);
    return IsValidServiceKeyName(key) && IsValidServiceKeyName(MonitorServiceKeyName(key));
}

bool ServiceNameCollides(std::u16string_view name)
{
    const std::u16string key = ServiceKeyName(name);
    const std::u16string_view suffix = u"_Monitor";
    return key.size() >= suffix.size() && EqualsNoCase(std::u16string_view(key).substr(key.size() - suffix.size()), suffix);
}

std::u16string ServiceUnitName(std::u16string_view keyName)
{
    return IsValidServiceKeyName(keyName) ? std::u16string(keyName) + u".service" : std::u16string();
}

std::u16string GetLastErrorTextWithCode(uint32_t code, std::u16string_view systemText)
{
    std::u16string text = systemText.empty() ? Widen(SystemText(code)) : std::u16string(systemText);
    return text + u"\r\n(" + UIntToString(code) + u")";
}

void SetServiceControlBounds(const ServiceControlBounds& bounds)
{
    std::lock_guard<std::mutex> guard(g_boundsLock);
    g_bounds = bounds;
}

ServiceControlBounds GetServiceControlBounds()
{
    std::lock_guard<std::mutex> guard(g_boundsLock);
    return g_bounds;
}

bool QueryServiceStatus(std::u16string_view keyName, ServiceStatus& status, uint32_t& errorCode,
                        std::u16string& errorText)
{
    errorCode = 0;
    status = ServiceStatus{};
    if (RefuseName(keyName, errorCode, errorText))
        return false;
    CommandResult r =
        RunSystemctl({"show", "--property=LoadState,ActiveState,SubState,MainPID", ToUtf8(ServiceUnitName(keyName))});
    if (r.exitCode != 0)
    {
        if (!ClassifyAccessFailure(r, errorCode, errorText))
            errorText = Text(kServiceError, kErrorServiceSpecificError, FirstLine(r));
        return false;
    }
    // key=value lines in whatever order systemctl prints them.
    size_t start = 0;
    while (start < r.out.size())
    {
        size_t end = r.out.find('\n', start);
        std::string line = r.out.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? r.out.size() : end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        if (key == "LoadState")
            status.LoadState = value;
        else if (key == "ActiveState")
            status.ActiveState = value;
        else if (key == "SubState")
            status.SubState = value;
        else if (key == "MainPID")
            status.MainPid = static_cast<pid_t>(std::strtol(value.c_str(), nullptr, 10));
    }
    if (status.LoadState.empty() || status.ActiveState.empty())
    {
        errorText = Text(kServiceError, kErrorServiceSpecificError, u"Unreadable answer of systemctl show.");
        return false;
    }
    return true;
}

namespace
{

// The state of an installed unit; false with the service manager's error for a missing one.
bool QueryInstalledService(std::u16string_view keyName, ServiceStatus& status, uint32_t& errorCode,
                           std::u16string& errorText)
{
    errorCode = 0;
    if (!QueryServiceStatus(keyName, status, errorCode, errorText))
        return false;
    if (status.LoadState == "not-found")
    {
        errorCode = kErrorServiceDoesNotExist;
        errorText = Text(kServiceError, errorCode);
        return false;
    }
    return true;
}

} // namespace

bool StartServiceByName(std::u16string_view keyName, uint32_t& errorCode, std::u16string& errorText)
{
    ServiceStatus status;
    if (!QueryInstalledService(keyName, status, errorCode, errorText))
        return false;
    if (IsRunningState(status.ActiveState))
    {
        errorText = Text(u"Error starting the service!\r\n", kErrorServiceAlreadyRunning);
        return false;
    }
    CommandResult r = RunSystemctl({"start", ToUtf8(ServiceUnitName(keyName))});
    if (r.exitCode == 0)
        return true;
    if (r.timedOut)
        errorText = Text(u"Error starting the service!\r\n", kErrorServiceRequestTimeout);
    else if (!ClassifyAccessFailure(r, errorCode, errorText))
        errorText = Text(u"Error starting the service!\r\n", kErrorServiceSpecificError, FirstLine(r));
    return false;
}

bool StopServiceByName(std::u16string_view keyName, uint32_t& errorCode, std::u16string& errorText)
{
    ServiceStatus status;
    if (!QueryInstalledService(keyName, status, errorCode, errorText))
        return false;
    if (IsStoppedState(status.ActiveState))
    {
        errorText = Text(u"Error stopping the service!\r\n", kErrorServiceNotActive);
        return false;
    }
    const std::string unit = ToUtf8(ServiceUnitName(keyName));
    CommandResult r = RunSystemctl({"stop", unit});
    if (r.exitCode != 0)
    {
        if (r.timedOut)
            errorText = Text(u"Error stopping the service!\r\n", kErrorServiceRequestTimeout);
        else if (!ClassifyAccessFailure(r, errorCode, errorText))
            errorText = Text(u"Error stopping the service!\r\n", kErrorServiceSpecificError, FirstLine(r));
        return false;
    }
    // The stop job may end before the process has (a queued job, --no-block elsewhere): a start
    // must never meet the old engine still holding its lock and ports.
    const ServiceControlBounds bounds = GetServiceControlBounds();
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(bounds.stopWaitMs);
    for (;;)
    {
        uint32_t code = 0;
        std::u16string text;
        if (!QueryServiceStatus(keyName, status, code, text))
        {
            errorText = u"Error stopping the service!\r\n" + text.substr(text.find(u"\r\n") + 2);
            return false;
        }
        if (IsStoppedState(status.ActiveState) || status.LoadState == "not-found")
            return true;
        if (RemainingMs(deadline) == 0)
        {
            errorText = Text(u"Error stopping the service!\r\n", kErrorServiceRequestTimeout);
            return false;
        }
        ::usleep(static_cast<useconds_t>(std::min(bounds.pollMs, std::max(RemainingMs(deadline), 1)) * 1000));
    }
}

int GetServiceState(std::u16string_view keyName)
{
    if (!IsValidServiceKeyName(keyName))
        return -1;
    ServiceStatus status;
    uint32_t code = 0;
    std::u16string text;
    if (!QueryServiceStatus(keyName, status, code, text))
        return code == kErrorServiceManagerUnavailable ? 0 : -1;
    if (status.LoadState == "not-found")
        return 0;
    return IsRunningState(status.ActiveState) ? 2 : 1;
}

bool ReloadServiceManager(uint32_t& errorCode, std::u16string& errorText)
{
    errorCode = 0;
    CommandResult r = RunSystemctl({"daemon-reload"});
    if (r.exitCode == 0)
        return true;
    if (!ClassifyAccessFailure(r, errorCode, errorText))
    {
        errorCode = kErrorServiceSpecificError;
        errorText = Text(kManagerError, errorCode, FirstLine(r));
    }
    return false;
}

bool EnableServiceByName(std::u16string_view keyName, bool enable, uint32_t& errorCode, std::u16string& errorText)
{
    errorCode = 0;
    if (RefuseName(keyName, errorCode, errorText))
        return false;
    CommandResult r = RunSystemctl({enable ? "enable" : "disable", ToUtf8(ServiceUnitName(keyName))});
    if (r.exitCode == 0)
        return true;
    if (!ClassifyAccessFailure(r, errorCode, errorText))
        errorText = Text(kServiceError, kErrorServiceSpecificError, FirstLine(r));
    return false;
}

bool RequestServiceStop(std::u16string_view keyName, uint32_t& errorCode, std::u16string& errorText)
{
    errorCode = 0;
    if (RefuseName(keyName, errorCode, errorText))
        return false;
    CommandResult r = RunSystemctl({"stop", "--no-block", ToUtf8(ServiceUnitName(keyName))});
    if (r.exitCode == 0)
        return true;
    if (!ClassifyAccessFailure(r, errorCode, errorText))
        errorText = Text(u"Error stopping the service!\r\n", kErrorServiceSpecificError, FirstLine(r));
    return false;
}

} // namespace tess
