// A program started as root on files that others than root can change (the installed layout,
// whose data folder the service's group writes) must not serve as root: whatever those files
// say would be done with root's rights. Such a start serves as the service account instead, or
// does not happen.
#pragma once

#include <string>
#include <sys/types.h>

namespace tess
{

// Real or effective user id 0.
bool RunsAsRoot();

// The account a root start serves as. `configurationPath` is Configurations.ini: its [Service]
// User and Group count only when OthersThanRootCanChange it not (an administrator's choice);
// otherwise the account is chosen as for a unit (ResolveServiceAccount: "tessaline", else the
// owner of the program folder when that is not root). Root, as account or group, is refused. False with the reason.
struct ServiceAccountIds
{
    std::string User;
    uid_t Uid = 0;
    gid_t Gid = 0;
};
bool ResolveRootStartAccount(const std::string& programFolder, const std::string& configurationPath,
                             ServiceAccountIds& account, std::u16string& error);

// Takes the account's groups (its supplementary groups as the group database lists them, gid 0
// left out), then its group, then its user, for good: afterwards no user or group id of the
// process is 0 and no capability is left, which is checked. Call it before any thread exists.
// False with the reason; the process must then end.
bool SwitchToAccount(const ServiceAccountIds& account, std::u16string& error);

// The whole decision for a program that runs as root: when `changeable` (the first path others
// than root can change, found by the caller) is empty, nothing happens; else the account is
// resolved and taken. `said` gets the line to show either way ("... serving as tessaline." or the
// refusal). False when the program must not start.
bool LeaveRootForChangeableFiles(const std::string& changeable, const std::string& programFolder,
                                 const std::string& configurationPath, std::u16string& said);

} // namespace tess
