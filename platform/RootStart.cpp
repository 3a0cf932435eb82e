#include "platform/RootStart.h"

#include "common/FileHelpers.h"
#include "common/Ini.h"
#include "common/TextHelpers.h"
#include "platform/ServiceControl.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace tess
{

namespace
{

// The capability sets of this process are all empty.
bool HoldsNoCapability()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    int seen = 0;
    while (std::getline(status, line))
        for (const char* field : {"CapInh:", "CapPrm:", "CapEff:", "CapAmb:"})
            if (line.rfind(field, 0) == 0)
            {
                ++seen;
                if (line.find_first_not_of("0 \t", std::char_traits<char>::length(field)) != std::string::npos)
                    return false;
            }
    // CapAmb is missing on kernels before 4.3.
    return seen >= 3;
}

} // namespace

bool RunsAsRoot() { return ::getuid() == 0 || ::geteuid() == 0; }

bool ResolveRootStartAccount(const std::string& programFolder, const std::string& configurationPath,
                             ServiceAccountIds& account, std::u16string& error)
{
    std::u16string userSetting;
    std::u16string groupSetting;
    if (!OthersThanRootCanChange(configurationPath))
    {
        CIni ini;
        ini.SetFileName(FromUtf8(configurationPath));
        userSetting = ini.GetString(u"Service", u"User", u"");
        groupSetting = ini.GetString(u"Service", u"Group", u"");
    }
    std::string user;
    std::string groupName;
    std::u16string why;
    if (!ResolveServiceAccount(programFolder, userSetting, groupSetting, user, groupName, why))
    {
        // The 1057 text without the install step's lead.
        const size_t lead = why.find(u"\r\n");
        error = u"no account to serve as: " + (lead == std::u16string::npos ? why : why.substr(lead + 2));
        return false;
    }
    std::vector<char> buffer(65536);
    passwd pw{};
    passwd* foundUser = nullptr;
    struct group gr{};
    struct group* foundGroup = nullptr;
    if (::getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &foundUser) != 0 || foundUser == nullptr)
    {
        error = u"the account \"" + FromUtf8(user) + u"\" cannot be read!";
        return false;
    }
    account.User = user;
    account.Uid = foundUser->pw_uid;
    if (::getgrnam_r(groupName.c_str(), &gr, buffer.data(), buffer.size(), &foundGroup) != 0 || foundGroup == nullptr)
    {
        error = u"the group \"" + FromUtf8(groupName) + u"\" cannot be read!";
        return false;
    }
    account.Gid = foundGroup->gr_gid;
    if (account.Uid == 0 || account.Gid == 0)
    {
        error = u"the account \"" + FromUtf8(user) + u"\" (group \"" + FromUtf8(groupName) +
                u"\") is root, which must not serve on files others than root can change!";
        return false;
    }
    return true;
}

bool SwitchToAccount(const ServiceAccountIds& account, std::u16string& error)
{
    if (account.Uid == 0 || account.Gid == 0)
    {
        error = u"root is no account to serve as!";
        return false;
    }
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (::getgrouplist(account.User.c_str(), account.Gid, groups.data(), &count) < 0)
    {
        if (count <= 0 || count > 65536)
        {
            error = u"the groups of \"" + FromUtf8(account.User) + u"\" cannot be read!";
            return false;
        }
        groups.resize(static_cast<size_t>(count));
        if (::getgrouplist(account.User.c_str(), account.Gid, groups.data(), &count) < 0)
        {
            error = u"the groups of \"" + FromUtf8(account.User) + u"\" cannot be read!";
            return false;
        }
    }
    groups.resize(static_cast<size_t>(count));
    std::erase(groups, gid_t{0});
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(account.Gid, account.Gid, account.Gid) != 0 ||
        ::setresuid(account.Uid, account.Uid, account.Uid) != 0)
    {
        error = u"unable to take the account \"" + FromUtf8(account.User) + u"\": " + GetLastErrorText() + u"!";
        return false;
    }
    // No way back: every id is the account's, root's cannot be taken again, and no capability
    // survived the change of user.
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    bool left = ::getresuid(&ruid, &euid, &suid) == 0 && ::getresgid(&rgid, &egid, &sgid) == 0 &&
                ruid == account.Uid && euid == account.Uid && suid == account.Uid && rgid == account.Gid &&
                egid == account.Gid && sgid == account.Gid && ::setresuid(0, 0, 0) != 0 && ::setgid(0) != 0 &&
                HoldsNoCapability();
    if (left)
    {
        const int n = ::getgroups(0, nullptr);
        std::vector<gid_t> now(static_cast<size_t>(n > 0 ? n : 0));
        left = n >= 0 && ::getgroups(n, now.data()) == n && std::find(now.begin(), now.end(), gid_t{0}) == now.end();
    }
    if (!left)
    {
        error = u"root's rights are still held after taking the account \"" + FromUtf8(account.User) + u"\"!";
        return false;
    }
    return true;
}

bool LeaveRootForChangeableFiles(const std::string& changeable, const std::string& programFolder,
                                 const std::string& configurationPath, std::u16string& said)
{
    said.clear();
    if (changeable.empty())
        return true;
    const std::u16string lead = u"Started as root, and others than root may change " + FromUtf8(changeable) + u": ";
    ServiceAccountIds account;
    std::u16string error;
    if (!ResolveRootStartAccount(programFolder, configurationPath, account, error) || !SwitchToAccount(account, error))
    {
        said = lead + error + u" Not started.";
        return false;
    }
    said = lead + u"serving as \"" + FromUtf8(account.User) + u"\".";
    return true;
}

} // namespace tess
