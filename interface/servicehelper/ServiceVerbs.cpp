#include "interface/servicehelper/ServiceVerbs.h"

#include "common/FileHelpers.h"
#include "common/Ini.h"
#include "common/TextHelpers.h"
#include "platform/ServiceControl.h"

#include <cstdio>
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

bool Uninstall(VerbResult& result, const std::u16string& keyName)
{
    uint32_t code = 0;
    std::u16string text;
    bool ok = UninstallService(keyName, code, text);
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
    CIni ini;
    ini.SetFileName(FromUtf8(programFolder + "/Configurations.ini"));
    ServiceSettings settings;
    settings.Name = ini.GetString(u"Service", u"Name", u"Tessaline");
    settings.User = ini.GetString(u"Service", u"User", u"");
    settings.Group = ini.GetString(u"Service", u"Group", u"");
    settings.ActivateMonitor = ini.GetString(u"Service", u"ActivateMonitor", u"0");
    return settings;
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
        if (Uninstall(result, key) && settings.ActivateMonitor == u"1")
        {
            result.MonitorTouched = true;
            Uninstall(result, monitorKey);
        }
        break;
    case ServiceVerb::UninstallMonitorService:
        Uninstall(result, monitorKey);
        break;
    case ServiceVerb::StartService:
        if (!StartServiceByName(key, code, text))
        {
            Add(result, kHelperFailed, code, text);
            break;
        }
        if (settings.ActivateMonitor == u"1" && !StartServiceByName(monitorKey, code, text))
            Add(result, kHelperFailed, code, text);
        break;
    case ServiceVerb::StopService:
        // The monitor first, so it never restarts the engine it sees going down.
        if (GetServiceState(monitorKey) == 2 && !StopServiceByName(monitorKey, code, text))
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
    if (argc != 2)
        return refuse("Usage: TessalineServiceHelper INSTALL_SERVICE|UNINSTALL_SERVICE|INSTALL_MONITOR_SERVICE|"
                      "UNINSTALL_MONITOR_SERVICE|START_SERVICE|STOP_SERVICE");
    const std::optional<ServiceVerb> verb = ParseExactVerb(argv[1]);
    if (!verb)
        return refuse("Unknown verb!");
    // Which installation: only the folder of this very executable and its Configurations.ini,
    // never an argument or the environment.
    const std::u16string folder = GetProgramFolder();
    if (folder.empty())
        return refuse("The program folder cannot be read!");
    const std::string programFolder = ToUtf8(folder);
    VerbResult result = RunServiceVerb(*verb, programFolder, ReadServiceSettings(programFolder));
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
