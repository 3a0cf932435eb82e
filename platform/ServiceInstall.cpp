// Install and removal of the engine's and the monitor's systemd units.
#include "common/FileHelpers.h"
#include "common/TextHelpers.h"
#include "platform/ServiceControl.h"
#include "platform/UnitTemplates.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tess
{

namespace
{

constexpr const char16_t* kManagerError = u"Error accessing windows service manager!\r\n";
constexpr const char16_t* kServiceError = u"Error accessing service!\r\n";
constexpr const char16_t* kCreateError = u"Error creating windows service!\r\n";
constexpr const char16_t* kDeleteError = u"Error deleting the service!\r\n";
constexpr const char16_t* kStartError = u"The service was installed, but there was an error staring the service!\r\n";

// A unit or rule file is small; anything bigger is not ours.
constexpr size_t kMaxUnitFile = 64 * 1024;

std::u16string Text(const char16_t* lead, uint32_t code, std::u16string_view systemText = {})
{
    return std::u16string(lead) + GetLastErrorTextWithCode(code, systemText);
}

// Replaces `lead` of a platform text ("Error accessing service!\r\n..."): the rest (system
// text and code) stays.
std::u16string Relead(const char16_t* lead, const std::u16string& text)
{
    size_t at = text.find(u"\r\n");
    return std::u16string(lead) + (at == std::u16string::npos ? text : text.substr(at + 2));
}

bool IsRightsError(int error) { return error == EACCES || error == EPERM || error == EROFS; }

std::string FolderFromEnvironment(const char* variable, const char* fallback)
{
    const char* value = std::getenv(variable);
    return value != nullptr && *value == '/' ? std::string(value) : std::string(fallback);
}

bool HasControlCharacter(std::string_view text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

// U+2028 and U+2029 end a line in JavaScript: in the folder line of the monitor's polkit rule
// they would end the comment and make the rest of the folder's name code that polkitd runs.
bool HasScriptLineBreak(std::string_view text)
{
    return text.find("\xE2\x80\xA8") != std::string_view::npos ||
           text.find("\xE2\x80\xA9") != std::string_view::npos;
}

// A user or group name systemd accepts and that needs no quoting anywhere.
bool IsPlainAccountName(std::string_view name)
{
    if (name.empty() || name.size() > 32 || name[0] == '-' || (name[0] >= '0' && name[0] <= '9'))
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.'))
            return false;
    return true;
}

bool UserExists(const std::string& name, gid_t* primaryGroup = nullptr)
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return false;
    if (primaryGroup != nullptr)
        *primaryGroup = found->pw_gid;
    return true;
}

std::string UserName(uid_t uid)
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return {};
    return found->pw_name;
}

bool GroupExists(const std::string& name)
{
    std::vector<char> buffer(65536);
    group entry{};
    group* found = nullptr;
    return ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
}

std::string GroupName(gid_t gid)
{
    std::vector<char> buffer(65536);
    group entry{};
    group* found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return {};
    return found->gr_name;
}

// "%" is systemd's specifier character in every value we fill in.
std::string EscapeSpecifiers(std::string_view text)
{
    std::string out;
    for (char c : text)
    {
        out += c;
        if (c == '%')
            out += '%';
    }
    return out;
}

// One word of a command line or path list: double-quoted with "\" and """ escaped; with
// `command`, "$" doubled as well (ExecStart expands variables).
std::string QuoteWord(std::string_view text, bool command)
{
    std::string out = "\"";
    for (char c : text)
    {
        if (c == '\\' || c == '"')
            out += '\\';
        else if (c == '$' && command)
            out += '$';
        else if (c == '%')
            out += '%';
        out += c;
    }
    return out + "\"";
}

void ReplaceAllIn(std::string& text, const std::string& mark, const std::string& value)
{
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
        text.replace(at, mark.size(), value);
}

std::string UnitPath(std::u16string_view keyName) { return ServiceUnitFolder() + "/" + ToUtf8(ServiceUnitName(keyName)); }

std::string RulePath(std::u16string_view engineKeyName)
{
    return PolkitRulesFolder() + "/50-tessaline-" + ToUtf8(engineKeyName) + "-monitor.rules";
}

// The first line of a file we wrote for this key name.
std::string MarkerLine(std::u16string_view keyName) { return std::string(kUnitMarker) + ToUtf8(keyName); }
std::string RuleMarkerLine(std::u16string_view keyName) { return "// " + MarkerLine(keyName); }

enum class FileKind
{
    Missing,
    Ours,
    Foreign,
    Unreadable
};

// The program folder as units record it: the folder's real path (no link, no "..").
std::string CanonicalFolder(const std::string& folder)
{
    char* real = ::realpath(folder.c_str(), nullptr);
    if (real == nullptr)
    {
        std::string plain = folder;
        while (plain.size() > 1 && plain.back() == '/')
            plain.pop_back();
        return plain;
    }
    std::string result(real);
    std::free(real);
    return result;
}

// The line after the marker: which installation wrote the file.
std::string FolderLine(const std::string& canonicalFolder)
{
    return std::string(kUnitFolderMarker) + canonicalFolder;
}

// Units written before the folder line was: their WorkingDirectory (specifiers doubled) is the
// program folder, as the package's maintainer scripts read their ExecStart.
std::string LegacyUnitFolder(const std::string& text)
{
    const std::string key = "\nWorkingDirectory=";
    size_t at = text.find(key);
    if (at == std::string::npos)
        return {};
    at += key.size();
    const std::string value = text.substr(at, text.find('\n', at) - at);
    std::string folder;
    for (size_t i = 0; i < value.size(); ++i)
    {
        folder += value[i];
        if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%')
            ++i;
    }
    return folder;
}

// Whether `path` is a regular file whose first line is `marker` (never follows a link). For
// such a file, `folder` is the program folder it records (`comment` leads the folder line),
// empty when it records none.
FileKind ClassifyFile(const std::string& path, const std::string& marker, int& error,
                      std::string* folder = nullptr, const std::string& comment = {})
{
    error = 0;
    if (folder != nullptr)
        folder->clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
    {
        error = errno;
        if (error == ENOENT)
            return FileKind::Missing;
        return error == ELOOP ? FileKind::Foreign : FileKind::Unreadable;
    }
    struct stat st
    {
    };
    std::string text(kMaxUnitFile, '\0');
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kMaxUnitFile)
        n = ::pread(fd, text.data(), text.size(), 0);
    ::close(fd);
    if (n < 0)
        return FileKind::Foreign;
    text.resize(static_cast<size_t>(n));
    if (text.compare(0, marker.size() + 1, marker + "\n") != 0)
        return FileKind::Foreign;
    if (folder != nullptr)
    {
        const size_t start = marker.size() + 1;
        const std::string line = text.substr(start, text.find('\n', start) - start);
        const std::string lead = comment + kUnitFolderMarker;
        if (line.compare(0, lead.size(), lead) == 0)
            *folder = line.substr(lead.size());
        else if (comment.empty())
            *folder = LegacyUnitFolder(text);
    }
    return FileKind::Ours;
}

// A marked file of this key name and where it came from.
struct MarkedFile
{
    FileKind Kind = FileKind::Missing;
    int Error = 0;
    std::string Folder; // recorded, canonical
    bool Here = false;  // recorded folder is this installation's
};

MarkedFile ClassifyUnit(std::u16string_view keyName, const std::string& canonicalFolder)
{
    MarkedFile file;
    file.Kind = ClassifyFile(UnitPath(keyName), MarkerLine(keyName), file.Error, &file.Folder);
    if (!file.Folder.empty())
        file.Folder = CanonicalFolder(file.Folder);
    file.Here = file.Kind == FileKind::Ours && !file.Folder.empty() && file.Folder == canonicalFolder;
    return file;
}

// The monitor's rule of an engine's key name. A rule written before rules recorded a folder is
// this installation's when the monitor's unit is.
MarkedFile ClassifyRule(std::u16string_view engineKeyName, const std::string& canonicalFolder)
{
    MarkedFile file;
    file.Kind =
        ClassifyFile(RulePath(engineKeyName), RuleMarkerLine(engineKeyName), file.Error, &file.Folder, "// ");
    if (file.Kind != FileKind::Ours)
        return file;
    if (file.Folder.empty())
    {
        const MarkedFile monitor = ClassifyUnit(MonitorServiceKeyName(engineKeyName), canonicalFolder);
        file.Folder = monitor.Folder;
        file.Here = monitor.Here;
        return file;
    }
    file.Here = file.Folder == canonicalFolder;
    return file;
}

// A marked file of another installation: "... is installed from <folder>".
bool OfAnotherInstallation(const MarkedFile& file)
{
    return file.Kind == FileKind::Ours && !file.Here;
}

std::u16string AnotherInstallationText(std::u16string_view keyName, const MarkedFile& file)
{
    return u"The service \"" + std::u16string(keyName) + u"\" belongs to the installation in " +
           (file.Folder.empty() ? std::u16string(u"an unknown folder") : FromUtf8(file.Folder)) +
           u", not to this one.";
}

std::string RenderRule(std::u16string_view engineKeyName, const std::string& user,
                       const std::string& canonicalFolder)
{
    std::string text = unit_templates::kMonitorRule;
    ReplaceAllIn(text, "@SERVICE_NAME@", ToUtf8(engineKeyName));
    ReplaceAllIn(text, "@USER@", user);
    return RuleMarkerLine(engineKeyName) + "\n// " + FolderLine(canonicalFolder) + "\n" + text;
}

// Unlinks the monitor's rule when it is this installation's; a missing file is fine.
bool RemoveOurRule(std::u16string_view engineKeyName, const std::string& canonicalFolder)
{
    if (!ClassifyRule(engineKeyName, canonicalFolder).Here)
        return true;
    return ::unlink(RulePath(engineKeyName).c_str()) == 0 || errno == ENOENT;
}

void SyncFolder(const std::string& folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

std::string ServiceUnitFolder() { return FolderFromEnvironment("TESS_SYSTEMD_UNIT_DIR", "/etc/systemd/system"); }

std::string PolkitRulesFolder() { return FolderFromEnvironment("TESS_POLKIT_RULES_DIR", "/etc/polkit-1/rules.d"); }

bool ResolveServiceAccount(const std::string& programFolder, std::u16string_view userSetting,
                           std::u16string_view groupSetting, std::string& user, std::string& group,
                           std::u16string& errorText)
{
    auto fail = [&](const std::string& reason) {
        errorText = Text(kCreateError, kErrorInvalidServiceAccount,
                         Widen("The account name is invalid or does not exist, or the password is invalid for the "
                               "account name specified. ") +
                             FromUtf8(reason));
        return false;
    };
    struct stat st
    {
    };
    const bool folderKnown = ::stat(programFolder.c_str(), &st) == 0;
    user = ToUtf8(Trim(userSetting));
    if (!user.empty())
    {
        if (!IsPlainAccountName(user) || !UserExists(user))
            return fail("[Service] User \"" + user + "\" does not exist.");
    }
    else if (UserExists("tessaline"))
        user = "tessaline";
    else
    {
        if (!folderKnown)
            return fail("The program folder cannot be read.");
        if (st.st_uid == 0)
            return fail("The program folder belongs to root: set [Service] User (root only when meant).");
        user = UserName(st.st_uid);
        if (user.empty() || !IsPlainAccountName(user))
            return fail("The owner of the program folder has no usable account name.");
    }
    group = ToUtf8(Trim(groupSetting));
    if (!group.empty())
    {
        if (!IsPlainAccountName(group) || !GroupExists(group))
            return fail("[Service] Group \"" + group + "\" does not exist.");
    }
    else
    {
        // The account's own primary group, never the program folder's: a packaged folder is
        // root:root, and with gid 0 systemd drops the account's supplementary groups (tessaline,
        // dialout, lp, shadow), so the engine could open nothing in its data folder.
        gid_t primary = 0;
        if (!UserExists(user, &primary))
            return fail("The account \"" + user + "\" cannot be read.");
        group = GroupName(primary);
        if (group.empty() || !IsPlainAccountName(group))
            return fail("The primary group of \"" + user + "\" has no usable name.");
    }
    return true;
}

std::string RenderServiceUnit(const ServiceInstallRequest& request, std::u16string& errorText)
{
    errorText.clear();
    if (!IsValidServiceName(request.Name))
    {
        errorText = Text(kCreateError, kErrorInvalidName);
        return {};
    }
    const std::string& folder = request.ProgramFolder;
    const std::string canonical = CanonicalFolder(folder);
    if (folder.empty() || folder[0] != '/' || folder.back() == '/' || folder.back() == '\\' ||
        HasControlCharacter(folder) || HasControlCharacter(canonical) || HasScriptLineBreak(folder) ||
        HasScriptLineBreak(canonical) || !IsPlainAccountName(request.User) ||
        !IsPlainAccountName(request.Group))
    {
        errorText = Text(kCreateError, kErrorInvalidName,
                         u"The program folder or the account cannot be written into a unit file.");
        return {};
    }
    const std::u16string key = ServiceKeyName(request.Name);
    const std::u16string unitKey = request.Monitor ? MonitorServiceKeyName(key) : key;
    std::string text = request.Monitor ? unit_templates::kMonitorUnit : unit_templates::kEngineUnit;

    // The template's leading comment describes the marks; the file gets the marker line instead.
    std::string body;
    size_t start = 0;
    bool leading = true;
    while (start < text.size())
    {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
        start = end == std::string::npos ? text.size() : end + 1;
        leading = leading && !line.empty() && line[0] == '#';
        if (!leading)
            body += line;
    }
    ReplaceAllIn(body, "@SERVICE_NAME@", ToUtf8(key));
    // The name holds only [A-Za-z0-9_.:-] and blanks (IsValidServiceName).
    ReplaceAllIn(body, "@DISPLAY_NAME@", ToUtf8(request.Name));
    ReplaceAllIn(body, "@ENGINE_PROGRAM@", QuoteWord(folder + "/TessalineEngine", true));
    ReplaceAllIn(body, "@MONITOR_PROGRAM@", QuoteWord(folder + "/TessalineMonitor", true));
    ReplaceAllIn(body, "@PROGRAM_FOLDER_QUOTED@", QuoteWord(folder, false));
    ReplaceAllIn(body, "@PROGRAM_FOLDER@", EscapeSpecifiers(folder));
    ReplaceAllIn(body, "@USER@", request.User);
    ReplaceAllIn(body, "@GROUP@", request.Group);
    return MarkerLine(unitKey) + "\n" + FolderLine(canonical) + "\n" + body;
}

InstallResult InstallService(const ServiceInstallRequest& request, uint32_t& errorCode, std::u16string& message)
{
    errorCode = 0;
    message.clear();
    const std::string unitText = RenderServiceUnit(request, message);
    if (unitText.empty())
    {
        errorCode = kErrorInvalidName;
        return InstallResult::Failed;
    }
    const std::u16string key = ServiceKeyName(request.Name);
    const std::u16string unitKey = request.Monitor ? MonitorServiceKeyName(key) : key;
    if (!CheckServiceNameIsOwn(request.Name, true, errorCode, message))
        return InstallResult::Failed;
    // Another installation's units or rule of this key name (the same [Service] Name in two
    // folders, or "A B" beside "A_B") are never taken over, replaced or named in our rule.
    const std::string canonical = CanonicalFolder(request.ProgramFolder);
    for (const auto& [name, file] :
         {std::pair{key, ClassifyUnit(key, canonical)},
          std::pair{MonitorServiceKeyName(key), ClassifyUnit(MonitorServiceKeyName(key), canonical)},
          std::pair{key, ClassifyRule(key, canonical)}})
        if (OfAnotherInstallation(file))
        {
            errorCode = kErrorServiceExists;
            message = Text(kCreateError, errorCode,
                           AnotherInstallationText(name, file) +
                               u" Nothing was installed: choose another [Service] Name.");
            return InstallResult::Failed;
        }

    // A name systemd already knows (a unit of any folder, loaded or not) is never taken over.
    ServiceStatus status;
    std::u16string text;
    if (!QueryServiceStatus(unitKey, status, errorCode, text))
    {
        if (errorCode == 0)
            errorCode = kErrorServiceSpecificError;
        message = Relead(kManagerError, text);
        return InstallResult::Failed;
    }
    const std::string path = UnitPath(unitKey);
    struct stat st
    {
    };
    if (status.LoadState != "not-found" || ::lstat(path.c_str(), &st) == 0)
    {
        errorCode = kErrorServiceExists;
        message = Text(kCreateError, errorCode);
        return InstallResult::Failed;
    }

    int fileError = 0;
    if (!CreateFileAtomically(path, unitText, 0644, text, fileError, u"unit file"))
    {
        if (fileError == EEXIST)
        {
            errorCode = kErrorServiceExists;
            message = Text(kCreateError, errorCode);
        }
        else if (IsRightsError(fileError))
        {
            errorCode = kErrorAccessDenied;
            message = Text(kManagerError, errorCode);
        }
        else
        {
            errorCode = kErrorServiceSpecificError;
            message = Text(kCreateError, errorCode, text);
        }
        return InstallResult::Failed;
    }
    // From here a failure takes the file back, so nothing half-installed stays.
    auto takeBack = [&](const char16_t* lead, uint32_t code, const std::u16string& failure) {
        ::unlink(path.c_str());
        SyncFolder(ServiceUnitFolder());
        uint32_t ignoredCode = 0;
        std::u16string ignoredText;
        ReloadServiceManager(ignoredCode, ignoredText);
        errorCode = code;
        message = Relead(lead, failure);
        return InstallResult::Failed;
    };

    // The monitor's account may restart the engine's unit (and nothing else) through polkit.
    std::string rulePath;
    if (request.Monitor && request.User != "root")
    {
        rulePath = RulePath(key);
        const std::string ruleText = RenderRule(key, request.User, canonical);
        const MarkedFile existing = ClassifyRule(key, canonical);
        const int ruleKindError = existing.Error;
        const FileKind kind =
            existing.Kind == FileKind::Ours && !existing.Here ? FileKind::Foreign : existing.Kind;
        bool ok = kind == FileKind::Missing || kind == FileKind::Ours;
        if (ok)
        {
            ok = kind == FileKind::Ours
                     ? ReplaceFileAtomically(rulePath, ruleText, 0644, nullptr, text, u"polkit rule")
                     : CreateFileAtomically(rulePath, ruleText, 0644, text, fileError, u"polkit rule");
        }
        else
            text = u"A polkit rule of that name exists and is not ours: " + FromUtf8(rulePath);
        if (!ok)
        {
            const bool rights = IsRightsError(fileError) || IsRightsError(ruleKindError);
            InstallResult result =
                takeBack(rights ? kManagerError : kCreateError, rights ? kErrorAccessDenied : kErrorServiceSpecificError,
                         Text(kCreateError, rights ? kErrorAccessDenied : kErrorServiceSpecificError,
                              rights ? std::u16string_view{} : std::u16string_view(text)));
            return result;
        }
    }
    auto takeBackAll = [&](const char16_t* lead, uint32_t code, const std::u16string& failure) {
        if (!rulePath.empty())
            RemoveOurRule(key, canonical);
        return takeBack(lead, code, failure);
    };

    uint32_t code = 0;
    if (!ReloadServiceManager(code, text))
        return takeBackAll(code == kErrorAccessDenied ? kManagerError : kCreateError,
                           code != 0 ? code : kErrorServiceSpecificError, text);
    if (!EnableServiceByName(unitKey, true, code, text))
        return takeBackAll(code == kErrorAccessDenied ? kManagerError : kCreateError,
                           code != 0 ? code : kErrorServiceSpecificError, text);
    if (!StartServiceByName(unitKey, code, text))
    {
        errorCode = code != 0 ? code : kErrorServiceSpecificError;
        message = Relead(kStartError, text);
        return InstallResult::InstalledNotStarted;
    }
    message = u"Service installed!";
    return InstallResult::Installed;
}

bool CheckServiceNameIsOwn(std::u16string_view name, bool install, uint32_t& errorCode, std::u16string& errorText)
{
    if (!ServiceNameCollides(name))
        return true;
    const std::u16string key = ServiceKeyName(name);
    errorCode = kErrorInvalidName;
    errorText = Text(install ? kCreateError : kServiceError, errorCode,
                     u"[Service] Name \"" + std::u16string(name) + u"\" gives the unit of the monitor of \"" +
                         key.substr(0, key.size() - 8) + u"\": choose a name that does not end in \"_Monitor\".");
    return false;
}

bool IsOurServiceUnit(std::u16string_view keyName, const std::string& programFolder)
{
    return IsValidServiceKeyName(keyName) && ClassifyUnit(keyName, CanonicalFolder(programFolder)).Here;
}

bool CheckOurServiceUnit(std::u16string_view keyName, const std::string& programFolder, uint32_t& errorCode,
                         std::u16string& errorText)
{
    MarkedFile file;
    if (IsValidServiceKeyName(keyName))
    {
        file = ClassifyUnit(keyName, CanonicalFolder(programFolder));
        if (file.Here)
            return true;
    }
    errorCode = kErrorServiceDoesNotExist;
    errorText = OfAnotherInstallation(file)
                    ? Text(kServiceError, errorCode, AnotherInstallationText(keyName, file))
                    : Text(kServiceError, errorCode);
    return false;
}

bool UninstallService(std::u16string_view keyName, const std::string& programFolder, uint32_t& errorCode,
                      std::u16string& message)
{
    errorCode = 0;
    message.clear();
    if (!IsValidServiceKeyName(keyName))
    {
        errorCode = kErrorInvalidName;
        message = Text(kServiceError, errorCode);
        return false;
    }
    const std::string path = UnitPath(keyName);
    const std::string canonical = CanonicalFolder(programFolder);
    const MarkedFile file = ClassifyUnit(keyName, canonical);
    switch (file.Kind)
    {
    case FileKind::Ours:
        if (file.Here)
            break;
        // Another installation's: it stays as it is.
        errorCode = kErrorServiceDoesNotExist;
        message = Text(kServiceError, errorCode, AnotherInstallationText(keyName, file));
        return false;
    case FileKind::Unreadable:
        errorCode = IsRightsError(file.Error) ? kErrorAccessDenied : kErrorServiceDoesNotExist;
        message = Text(errorCode == kErrorAccessDenied ? kManagerError : kServiceError, errorCode);
        return false;
    case FileKind::Missing:
    case FileKind::Foreign:
        // Not a unit this program installed: it stays as it is.
        errorCode = kErrorServiceDoesNotExist;
        message = Text(kServiceError, errorCode);
        return false;
    }

    std::u16string text;
    uint32_t code = 0;
    // Asked to stop without waiting; systemd finishes the stop after the file is gone.
    if (!RequestServiceStop(keyName, code, text) && code == kErrorAccessDenied)
    {
        errorCode = code;
        message = Relead(kManagerError, text);
        return false;
    }
    if (!EnableServiceByName(keyName, false, code, text))
    {
        errorCode = code != 0 ? code : kErrorServiceSpecificError;
        message = Relead(code == kErrorAccessDenied ? kManagerError : kDeleteError, text);
        return false;
    }
    // The monitor's polkit rule goes with its unit. Whose it is is asked while the unit is still
    // there: a rule written before rules named their folder is judged by its monitor's unit.
    const std::u16string monitorSuffix = u"_Monitor";
    const bool isMonitor = keyName.size() > monitorSuffix.size() &&
                           keyName.substr(keyName.size() - monitorSuffix.size()) == monitorSuffix;
    const std::u16string engineKey(isMonitor ? keyName.substr(0, keyName.size() - monitorSuffix.size())
                                             : u"");
    const bool ruleIsOurs = isMonitor && ClassifyRule(engineKey, canonical).Here;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    {
        const int unlinkError = errno;
        errorCode = IsRightsError(unlinkError) ? kErrorAccessDenied : kErrorServiceSpecificError;
        message = Text(errorCode == kErrorAccessDenied ? kManagerError : kDeleteError, errorCode,
                       errorCode == kErrorAccessDenied ? std::u16string_view{} : std::u16string_view(GetLastErrorText(unlinkError)));
        return false;
    }
    SyncFolder(ServiceUnitFolder());
    if (ruleIsOurs)
        ::unlink(RulePath(engineKey).c_str());
    if (!ReloadServiceManager(code, text))
    {
        // The file is gone; systemd forgets the unit at its next reload.
        message = u"Service uninstalled!";
        return true;
    }
    message = u"Service uninstalled!";
    return true;
}

} // namespace tess
