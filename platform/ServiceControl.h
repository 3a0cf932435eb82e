// Service control over systemd: the one place that starts, stops and queries the engine's and
// the monitor's services. Every call runs `systemctl` (found on PATH, never through a shell) and
// reads its own output formats; tests put a stand-in `systemctl` first on PATH.
//
// Names: a service's key name is [Service] Name with every blank as "_" (the monitor's adds
// "_Monitor"); its unit is the key name + ".service". A key name holding anything outside
// [A-Za-z0-9_.:-] is refused before systemctl runs.
//
// Failures carry the error codes the callers test, as the service control manager gives them:
//   1722 no service manager (no systemctl, or systemd is not running), 5 access denied,
//   1060 no such unit, 1056 start of an active unit, 1062 stop of an inactive unit,
//   1053 no answer within the bound, 1066 the unit's job failed.
// The error code is set only for the "manager" and "service" steps (1722, 5, 1060; for a refused
// name 123); the failure of the start or stop itself leaves it 0 and says why in the text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tess
{

inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidName = 123;
inline constexpr uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceNotActive = 1062;
inline constexpr uint32_t kErrorServiceSpecificError = 1066;
inline constexpr uint32_t kErrorServiceManagerUnavailable = 1722;
inline constexpr uint32_t kErrorInvalidServiceAccount = 1057;
inline constexpr uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr uint32_t kErrorServiceExists = 1073;

// [Service] Name to the engine's key name: every blank becomes "_".
std::u16string ServiceKeyName(std::u16string_view name);
// The monitor's key name: the engine's key name + "_Monitor".
std::u16string MonitorServiceKeyName(std::u16string_view engineKeyName);
// Non-empty, only [A-Za-z0-9_.:-], and with ".service" at most 255 characters.
bool IsValidServiceKeyName(std::u16string_view keyName);
// [Service] Name that gives both valid unit names: the engine's key name is valid and
// key name + "_Monitor.service" is at most 255 characters.
bool IsValidServiceName(std::u16string_view name);
// Whether the engine's or the monitor's unit of this [Service] Name could be another
// installation's: an engine key name ending in "_Monitor" (any case) is the monitor's unit of the
// name before it, and removing it would take that monitor's polkit rule. Install refuses such names.
bool ServiceNameCollides(std::u16string_view name);
// What install and every other verb ask first of [Service] Name: a name that collides
// (ServiceNameCollides) would reach another installation's monitor unit and polkit rule, which
// carry our marker for that key name too. False with 123 and the text the operator sees, led by
// "Error creating windows service!" for an install, else "Error accessing service!".
bool CheckServiceNameIsOwn(std::u16string_view name, bool install, uint32_t& errorCode, std::u16string& errorText);
// key name + ".service", or empty when the key name is not valid.
std::u16string ServiceUnitName(std::u16string_view keyName);

// The system's text for a code, then "\r\n(" + code + ")". `systemText` replaces the built-in
// text (systemctl's own words for a failed job).
std::u16string GetLastErrorTextWithCode(uint32_t code, std::u16string_view systemText = {});

// Bounds of the calls; the defaults suit production, tests shorten them.
struct ServiceControlBounds
{
    int commandMs = 120000; // one systemctl run (a start waits for the unit's readiness)
    int stopWaitMs = 45000; // after the stop job, until the unit is really inactive
    int pollMs = 100;       // pace of the state checks while waiting
};
void SetServiceControlBounds(const ServiceControlBounds& bounds);
ServiceControlBounds GetServiceControlBounds();

// One look at a unit through `systemctl show`.
struct ServiceStatus
{
    std::string LoadState;   // "loaded", "not-found", "masked", ...
    std::string ActiveState; // "active", "inactive", "failed", "activating", "deactivating", ...
    std::string SubState;
    pid_t MainPid = 0;
};

// False with the code and text of the failing step (1722, 5, 123, or 0 for an unreadable answer).
bool QueryServiceStatus(std::u16string_view keyName, ServiceStatus& status, uint32_t& errorCode,
                        std::u16string& errorText);

// Starts the unit. True when systemctl started it. The error text begins "Error accessing windows
// service manager!\r\n", "Error accessing service!\r\n" or "Error starting the service!\r\n".
bool StartServiceByName(std::u16string_view keyName, uint32_t& errorCode, std::u16string& errorText);

// Stops the unit and waits (bounded) until it is really inactive or failed, so a start that follows
// never meets the old process. "Error stopping the service!\r\n" for a failed stop.
bool StopServiceByName(std::u16string_view keyName, uint32_t& errorCode, std::u16string& errorText);

// 0 no such unit (or no service manager at all, silently), 1 inactive, failed or deactivating,
// 2 any other state (running, starting, reloading), -1 when the state cannot be read.
int GetServiceState(std::u16string_view keyName);

// Install and uninstall (the operator's program) build on these: `systemctl daemon-reload`,
// `enable` and `disable` of a unit whose file the caller wrote into the unit folder.
bool ReloadServiceManager(uint32_t& errorCode, std::u16string& errorText);
bool EnableServiceByName(std::u16string_view keyName, bool enable, uint32_t& errorCode, std::u16string& errorText);

// Asks the unit to stop and returns at once (`systemctl stop --no-block`), as a removal does.
bool RequestServiceStop(std::u16string_view keyName, uint32_t& errorCode, std::u16string& errorText);

// ---- Install and removal (ServiceInstall.cpp) ----
//
// A unit file is rendered from the templates of packaging/ (built into the program), written into
// the unit folder (temporary file, fsync, rename that never replaces a file), then
// `daemon-reload`, `enable` and `start`. Its first line is kUnitMarker + the key name, its second
// kUnitFolderMarker + the installation's program folder (its real path); the monitor's polkit
// rule carries both after "// ". Two installations may give the same key name (the default name,
// or "A B" beside "A_B"): a file is this installation's only when both lines match, and
// every check, removal and rule touches only those. A failure after the file was written takes
// it back.

// The first line of every unit file the install step writes, followed by its key name.
inline constexpr const char* kUnitMarker = "# Installed by the Tessaline operator's program for ";
// The second line, followed by the program folder. Units written before it existed record the
// folder only in WorkingDirectory, which is read in its place.
inline constexpr const char* kUnitFolderMarker = "# Program folder: ";

// /etc/systemd/system, or $TESS_SYSTEMD_UNIT_DIR when set (tests; pkexec passes no such
// variable on, so an elevated helper always uses the system folder).
std::string ServiceUnitFolder();
// /etc/polkit-1/rules.d, or $TESS_POLKIT_RULES_DIR when set (tests).
std::string PolkitRulesFolder();

struct ServiceInstallRequest
{
    std::u16string Name;       // [Service] Name: the display name; blanks as "_" give the key name
    bool Monitor = false;      // the monitor's unit instead of the engine's
    std::string ProgramFolder; // absolute, without a trailing "/"
    std::string User;          // an existing account (see ResolveServiceAccount)
    std::string Group;         // an existing group
};

// The account of the units: `userSetting` when given (it must exist; root only this way), else
// the account "tessaline" when it exists, else the owner of the program folder when that is not
// root. `groupSetting` when given (it must exist), else the primary group of that account
// (root only when the settings name root). False with
// "Error creating windows service!\r\n" + the 1057 text and a reason.
bool ResolveServiceAccount(const std::string& programFolder, std::u16string_view userSetting,
                           std::u16string_view groupSetting, std::string& user, std::string& group,
                           std::u16string& errorText);

// The unit file's text, or empty with the reason in errorText (a name that gives no valid unit
// name, a folder or account holding control characters or that systemd cannot take).
std::string RenderServiceUnit(const ServiceInstallRequest& request, std::u16string& errorText);

enum class InstallResult
{
    Installed,           // "Service installed!"
    InstalledNotStarted, // "The service was installed, but there was an error staring the service!..."
    Failed,              // the message says why; errorCode 5 means rights are missing
};

// Installs and starts the unit. `message` is the text the operator sees; `errorCode` the code of
// the first failure (5 access denied, 1073 a unit of that name exists, 1057 account, 123 name).
// A unit or rule of the key name that another installation wrote is refused with 1073 and a
// message naming that installation's folder.
InstallResult InstallService(const ServiceInstallRequest& request, uint32_t& errorCode, std::u16string& message);

// Whether the unit folder holds this key name's unit as the install step of the installation in
// `programFolder` wrote it: a regular file (no link) with the marker and that folder. Every start,
// stop, restart, removal and shown state acts only on such units.
bool IsOurServiceUnit(std::u16string_view keyName, const std::string& programFolder);
// IsOurServiceUnit, or false with 1060 and "Error accessing service!\r\n...": what a start, stop
// or restart asks first, so that a [Service] Name from the group-writable configuration never
// reaches another unit (ssh.service, dbus.service) or another installation's. The text names the
// other installation's folder.
bool CheckOurServiceUnit(std::u16string_view keyName, const std::string& programFolder, uint32_t& errorCode,
                         std::u16string& errorText);

// Stops the unit without waiting, disables it, deletes its file and reloads. Only a file with
// the marker of this program folder is removed: any other unit of that name (or none) is "Error
// accessing service!" with 1060, untouched. True with "Service uninstalled!".
bool UninstallService(std::u16string_view keyName, const std::string& programFolder, uint32_t& errorCode,
                      std::u16string& message);

} // namespace tess
