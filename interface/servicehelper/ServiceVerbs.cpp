#include "interface/servicehelper/ServiceVerbs.h"

#include "common/FileHelpers.h"
#include "common/Ini.h"
#include "common/TextHelpers.h"
#include "platform/ServiceControl.h"

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace tess::servicehelper
{

namespace
{

struct VerbName
{
    ServiceVerb verb;
    const char* text;
};

// The order matters for the prefix match of the interface's command line.
constexpr VerbName kVerbs[] = {
    {ServiceVerb::InstallService, "INSTALL_SERVICE"},
    {ServiceVerb::UninstallService, "UNINSTALL_SERVICE"},
    {ServiceVerb::InstallMonitorService, "INSTALL_MONITOR_SERVICE"},
    {ServiceVerb::UninstallMonitorService, "UNINSTALL_MONITOR_SERVICE"},
    {ServiceVerb::StartService, "START_SERVICE"},
    {ServiceVerb::StopService, "STOP_SERVICE"},
};

void Add(VerbResult& result, int exitCode, uint32_t errorCode, std::u16string message)
{
    // The first failure decides the status and the code.
    if (result.Exit == kHelperDone || (result.Exit == kHelperInstalledNotStarted && exitCode == kHelperFailed))
    {
        result.Exit = exitCode;
        if (exitCode != kHelperDone)
            result.ErrorCode = errorCode;
    }
    if (!message.empty())
        result.Messages.push_back(std::move(message));
}

bool IsRootAccount(const std::string& user, const std::string& group)
{
    const passwd* account = ::getpwnam(user.c_str());
    const struct group* primary = ::getgrnam(group.c_str());
    return account == nullptr || account->pw_uid == 0 || primary == nullptr || primary->gr_gid == 0;
}

void Install(VerbResult& result, bool monitor, const std::string& folder, const ServiceSettings& settings)
{
    ServiceInstallRequest request;
    request.Name = settings.Name;
    request.Monitor = monitor;
    request.ProgramFolder = folder;
    std::u16string text;
    if (!ResolveServiceAccount(folder, settings.User, settings.Group, request.User, request.Group, text))
    {
        Add(result, kHelperFailed, kErrorInvalidServiceAccount, text);
        return;
    }
    // Root serves only where nobody else can change what it reads (the engine refuses anyway).
    if (IsRootAccount(request.User, request.Group))
        if (const std::string changeable = FirstInFolderOthersCanChange(folder); !changeable.empty())
        {
            Add(result, kHelperRefused, kErrorInvalidServiceAccount,
                u"Error creating windows service!\r\nThe account \"" + FromUtf8(request.User) + u"\" (group \"" +
                    FromUtf8(request.Group) + u"\") is root, and others than root may change " + FromUtf8(changeable) +
                    u": nothing was installed. Give the service account instead.");
            return;
        }
    uint32_t code = 0;
    switch (InstallService(request, code, text))
    {
    case InstallResult::Installed:
        Add(result, kHelperDone, 0, text);
        break;
    case InstallResult::InstalledNotStarted:
        Add(result, kHelperInstalledNotStarted, code, text);
        break;
    case InstallResult::Failed:
        Add(result, kHelperFailed, code, text);
        break;
    }
}

// Start and stop through the helper touch only units the install step wrote: a [Service] Name
// from the group-writable configuration must not reach any other unit (ssh.service, say).
bool Ours(VerbResult& result, const std::u16string& keyName, const std::string& folder)
{
    uint32_t code = 0;
    std::u16string text;
    if (CheckOurServiceUnit(keyName, folder, code, text))
        return true;
    Add(result, kHelperFailed, code, text);
    return false;
}

bool Uninstall(VerbResult& result, const std::u16string& keyName, const std::string& folder)
{
    uint32_t code = 0;
    std::u16string text;
    bool ok = UninstallService(keyName, folder, code, text);
    Add(result, ok ? kHelperDone : kHelperFailed, code, text);
    return ok;
}

} // namespace

bool VerbResult::NeedsRights() const { return Exit == kHelperFailed && ErrorCode == kErrorAccessDenied; }

const char* ServiceVerbText(ServiceVerb verb)
{
    for (const VerbName& v : kVerbs)
        if (v.verb == verb)
            return v.text;
    return "";
}

std::optional<ServiceVerb> ParseExactVerb(std::string_view argument)
{
    for (const VerbName& v : kVerbs)
        if (argument == v.text)
            return v.verb;
    return std::nullopt;
}

std::optional<ServiceVerb> MatchInstallVerb(std::u16string_view commandLine)
{
    for (const VerbName& v : kVerbs)
    {
        if (v.verb == ServiceVerb::StartService || v.verb == ServiceVerb::StopService)
            continue;
        const std::u16string verb = Widen(v.text);
        if (commandLine.size() >= verb.size() && EqualsNoCase(commandLine.substr(0, verb.size()), verb))
            return v.verb;
    }
    return std::nullopt;
}

ServiceSettings ReadServiceSettings(const std::string& programFolder)
{
    ServiceSettings settings;
    // One open file, checked and read once: a file swapped meanwhile can neither pass the check
    // for another nor give some values of its own.
    FilePlace place;
    if (!place.Open(programFolder + "/Configurations.ini"))
        return settings;
    const int fd = place.OpenForReading();
    if (fd < 0)
    {
        // Missing: whoever may make it there may have made it.
        settings.FromRootOnlyFile = errno == ENOENT && place.OnlyRootCanChangeFolders();
        return settings;
    }
    struct stat st
    {
    };
    CIni ini;
    const bool read = ::fstat(fd, &st) == 0 && ini.ReadFromOpenFile(fd);
    const bool onlyRoot = read && OnlyRootChangesItself(fd, st);
    ::close(fd);
    if (!read)
        return settings;
    settings.FromRootOnlyFile = place.OnlyRootCanChangeFolders() && onlyRoot;
    settings.Name = ini.GetString(u"Service", u"Name", u"Tessaline");
    settings.User = ini.GetString(u"Service", u"User", u"");
    settings.Group = ini.GetString(u"Service", u"Group", u"");
    settings.ActivateMonitor = ini.GetString(u"Service", u"ActivateMonitor", u"0");
    return settings;
}

std::u16string CheckAccountForRoot(const ServiceSettings& settings, const std::string& configurationPath)
{
    if (settings.AccountFromCommandLine)
        return {};
    const std::u16string user(Trim(settings.User));
    const std::u16string group(Trim(settings.Group));
    const bool packageAccount = (user.empty() || user == kPackageAccount) && (group.empty() || group == kPackageAccount);
    if (packageAccount || settings.FromRootOnlyFile)
        return {};
    return u"Error creating windows service!\r\n[Service] User \"" + user + u"\" and Group \"" + group + u"\" of " +
           FromUtf8(configurationPath) + u" are not the package's account \"" + kPackageAccount +
           u"\", and others than root may change that file: nothing was installed. An administrator gives another "
           u"account on the helper's command line: TessalineServiceHelper INSTALL_SERVICE --user=NAME [--group=NAME]";
}

std::u16string CheckMonitorTargetForRoot(const ServiceSettings& settings, const std::string& programFolder,
                                         const std::string& configurationPath)
{
    const std::u16string key = ServiceKeyName(settings.Name);
    if (settings.FromRootOnlyFile || IsOurServiceUnit(key, programFolder))
        return {};
    return u"Error creating windows service!\r\n[Service] Name \"" + settings.Name + u"\" of " +
           FromUtf8(configurationPath) + u" names no engine's service that this program installed, and others than "
           u"root may change that file: nothing was installed. Install the engine's service first.";
}

VerbResult RunServiceVerb(ServiceVerb verb, const std::string& programFolder, const ServiceSettings& settings)
{
    VerbResult result;
    if (!IsValidServiceName(settings.Name))
    {
        // Refused before anything runs: no unit name can be made from it.
        Add(result, kHelperRefused, kErrorInvalidName,
            u"Error accessing service!\r\n" + GetLastErrorTextWithCode(kErrorInvalidName));
        return result;
    }
    const bool install = verb == ServiceVerb::InstallService || verb == ServiceVerb::InstallMonitorService;
    // Another installation's monitor unit and rule carry our marker for such a name too
    // (install refuses it in InstallService, after the account checks below).
    uint32_t nameCode = 0;
    std::u16string nameRefusal;
    if (!install && !CheckServiceNameIsOwn(settings.Name, false, nameCode, nameRefusal))
    {
        Add(result, kHelperRefused, nameCode, nameRefusal);
        return result;
    }
    if (install && ::geteuid() == 0)
    {
        // Root writes the unit: the account must not come from a file the service's group may
        // change (the helper under pkexec, or the operator's program run as root).
        const std::string configuration = programFolder + "/Configurations.ini";
        const std::u16string refusal = CheckAccountForRoot(settings, configuration);
        if (!refusal.empty())
        {
            Add(result, kHelperRefused, kErrorInvalidServiceAccount, refusal);
            return result;
        }
        // The monitor's unit and polkit rule name the engine's unit: only ours.
        const std::u16string target = verb == ServiceVerb::InstallMonitorService
                                          ? CheckMonitorTargetForRoot(settings, programFolder, configuration)
                                          : u"";
        if (!target.empty())
        {
            Add(result, kHelperRefused, kErrorServiceDoesNotExist, target);
            return result;
        }
    }
    const std::u16string key = ServiceKeyName(settings.Name);
    const std::u16string monitorKey = MonitorServiceKeyName(key);
    uint32_t code = 0;
    std::u16string text;
    switch (verb)
    {
    case ServiceVerb::InstallService:
        Install(result, false, programFolder, settings);
        break;
    case ServiceVerb::InstallMonitorService:
        Install(result, true, programFolder, settings);
        break;
    case ServiceVerb::UninstallService:
        if (Uninstall(result, key, programFolder) && settings.ActivateMonitor == u"1")
        {
            result.MonitorTouched = true;
            Uninstall(result, monitorKey, programFolder);
        }
        break;
    case ServiceVerb::UninstallMonitorService:
        Uninstall(result, monitorKey, programFolder);
        break;
    case ServiceVerb::StartService:
        if (!Ours(result, key, programFolder))
            break;
        if (!StartServiceByName(key, code, text))
        {
            Add(result, kHelperFailed, code, text);
            break;
        }
        if (settings.ActivateMonitor == u"1" && Ours(result, monitorKey, programFolder) &&
            !StartServiceByName(monitorKey, code, text))
            Add(result, kHelperFailed, code, text);
        break;
    case ServiceVerb::StopService:
        if (!Ours(result, key, programFolder))
            break;
        // The monitor first, so it never restarts the engine it sees going down.
        if (IsOurServiceUnit(monitorKey, programFolder) && GetServiceState(monitorKey) == 2 &&
            !StopServiceByName(monitorKey, code, text))
            Add(result, kHelperFailed, code, text);
        if (!StopServiceByName(key, code, text))
            Add(result, kHelperFailed, code, text);
        break;
    }
    return result;
}

int RunHelper(int argc, char** argv)
{
    auto refuse = [](const char* text) {
        std::fprintf(stdout, "%s\n", text);
        std::fflush(stdout);
        return static_cast<int>(kHelperRefused);
    };
    constexpr const char* kUsage = "Usage: TessalineServiceHelper INSTALL_SERVICE|UNINSTALL_SERVICE|"
                                   "INSTALL_MONITOR_SERVICE|UNINSTALL_MONITOR_SERVICE|START_SERVICE|STOP_SERVICE "
                                   "(the install verbs: [--user=NAME] [--group=NAME])";
    if (argc < 2)
        return refuse(kUsage);
    const std::optional<ServiceVerb> verb = ParseExactVerb(argv[1]);
    if (!verb)
        return refuse("Unknown verb!");
    // The services' account, given by the administrator who runs the helper: it needs no
    // trust in Configurations.ini, which the service's group may write.
    const bool install = *verb == ServiceVerb::InstallService || *verb == ServiceVerb::InstallMonitorService;
    std::optional<std::string> user;
    std::optional<std::string> group;
    for (int i = 2; i < argc; ++i)
    {
        const std::string_view argument = argv[i];
        if (install && !user && argument.rfind("--user=", 0) == 0)
            user = std::string(argument.substr(7));
        else if (install && !group && argument.rfind("--group=", 0) == 0)
            group = std::string(argument.substr(8));
        else
            return refuse(kUsage);
    }
    // Which installation: only the folder of this very executable and its Configurations.ini,
    // never an argument or the environment.
    const std::u16string folder = GetProgramFolder();
    if (folder.empty())
        return refuse("The program folder cannot be read!");
    const std::string programFolder = ToUtf8(folder);
    ServiceSettings settings = ReadServiceSettings(programFolder);
    if (user || group)
    {
        settings.User = user ? FromUtf8(*user) : u"";
        settings.Group = group ? FromUtf8(*group) : u"";
        settings.AccountFromCommandLine = true;
    }
    VerbResult result = RunServiceVerb(*verb, programFolder, settings);
    std::string out;
    for (const std::u16string& message : result.Messages)
    {
        if (!out.empty())
            out += "\n";
        out += ToUtf8(message) + "\n";
    }
    if (!out.empty() && ::write(STDOUT_FILENO, out.data(), out.size()) < 0)
        return kHelperFailed;
    return result.Exit;
}

} // namespace tess::servicehelper
