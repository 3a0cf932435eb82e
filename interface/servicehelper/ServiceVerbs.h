// The six service verbs, shared by the operator's program (which runs them itself first) and by
// TessalineServiceHelper (which runs one of them with administrator rights through pkexec). No Qt.
//
//   "INSTALL_SERVICE"           install and start the engine's unit
//   "UNINSTALL_SERVICE"         remove it, and the monitor's too when ActivateMonitor is "1"
//   "INSTALL_MONITOR_SERVICE"   install and start the monitor's unit
//   "UNINSTALL_MONITOR_SERVICE" remove it
//   "START_SERVICE"             start the engine, then the monitor when ActivateMonitor is "1"
//   "STOP_SERVICE"              stop the monitor when it runs, then the engine
#pragma once

#include "interface/servicehelper/ServiceHelperExit.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess::servicehelper
{

enum class ServiceVerb
{
    InstallService,
    UninstallService,
    InstallMonitorService,
    UninstallMonitorService,
    StartService,
    StopService,
};

const char* ServiceVerbText(ServiceVerb verb);

// The helper's argument: exactly one of the six verbs, byte for byte.
std::optional<ServiceVerb> ParseExactVerb(std::string_view argument);

// The operator's program's command line: its first as many characters as a verb has equal the
// verb without regard to case, tried in the order "INSTALL_SERVICE", "UNINSTALL_SERVICE",
// "INSTALL_MONITOR_SERVICE", "UNINSTALL_MONITOR_SERVICE" (only these four).
std::optional<ServiceVerb> MatchInstallVerb(std::u16string_view commandLine);

// [Service] of <program folder>/Configurations.ini, as the verbs use it.
struct ServiceSettings
{
    std::u16string Name = u"Tessaline";
    std::u16string User;
    std::u16string Group;
    std::u16string ActivateMonitor = u"0";
    // User and Group came from the helper's own command line (an administrator's choice), not
    // from the file.
    bool AccountFromCommandLine = false;
    // Only root could have written the file these settings were read from: that open file and
    // every folder passed on the way from "/" belong to root, and none of them is writable by
    // group or others, nor by anyone but root that an ACL names (a sticky folder excepted). A missing file counts when only root may make
    // it there.
    bool FromRootOnlyFile = false;
};
// Opens the file once (FilePlace: the program folder's own link into the data folder is
// followed, no link inside a folder others may write), checks that open file and reads every
// value from its bytes. A file that cannot be opened so gives the defaults.
ServiceSettings ReadServiceSettings(const std::string& programFolder);

// The account the package's units run as; the only one a file that others than root may change
// can choose for a unit that root writes.
inline constexpr const char16_t* kPackageAccount = u"tessaline";

// Empty when root may write a unit with the settings' User and Group; else the refusal the
// operator sees. `configurationPath`: where they were read.
std::u16string CheckAccountForRoot(const ServiceSettings& settings, const std::string& configurationPath);

// Empty when root may install the monitor for the settings' Name: the engine's unit of that name
// is one the install step of this program folder wrote, or only root could have chosen the name. Else the
// refusal: the monitor's polkit rule would give the service account control of any unit the file names.
std::u16string CheckMonitorTargetForRoot(const ServiceSettings& settings, const std::string& programFolder,
                                         const std::string& configurationPath);

struct VerbResult
{
    int Exit = kHelperDone;   // HelperExit
    uint32_t ErrorCode = 0;   // the first failure's code; 5: administrator rights would help
    std::vector<std::u16string> Messages; // what the operator is shown, in order
    bool MonitorTouched = false; // UNINSTALL_SERVICE also removed (or tried to remove) the monitor

    bool NeedsRights() const;
};

// Runs the verb on this installation's units. programFolder: absolute, without a trailing "/".
VerbResult RunServiceVerb(ServiceVerb verb, const std::string& programFolder, const ServiceSettings& settings);

// The whole helper program: argv as main received it. Prints the messages on standard output
// (UTF-8, separated by an empty line) and returns the exit status.
int RunHelper(int argc, char** argv);

} // namespace tess::servicehelper
