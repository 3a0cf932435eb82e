#include "engine/session/ProductConfig.h"

#include "common/FileHelpers.h"
#include "common/Ini.h"
#include "common/TextHelpers.h"
#include "engine/services/EngineFiles.h"
#include "engine/services/FileTransfer.h"

#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tess
{
namespace
{

bool StartsWithExact(std::u16string_view text, std::u16string_view prefix)
{
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Makes `name` in the folder open at `parent` (when missing) and opens it, never through a link:
// one planted there leads nowhere (ELOOP). -1 when no real folder is there.
int MakeAndOpenFolderAt(int parent, const char* name)
{
    if (parent < 0)
        return -1;
    ::mkdirat(parent, name, 0777);
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A terminal's folder and its ToPDA and ToPC (and ToPDA_BO, ToPC_BO), each made from the
// descriptor of the folder above it: a link anyone put in the product's folder or in the
// terminal's is never followed, so a root engine makes nothing where it leads.
void MakeTerminalFolders(const std::u16string& base, std::u16string_view terminalName, bool plain,
                         bool backOffice)
{
    const int baseFd = ::open(ToUtf8(base).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (baseFd < 0)
        return;
    const int terminalFd = MakeAndOpenFolderAt(baseFd, ToUtf8(terminalName).c_str());
    ::close(baseFd);
    if (terminalFd < 0)
        return;
    std::vector<const char*> names;
    if (plain)
        names.insert(names.end(), {"ToPDA", "ToPC"});
    if (backOffice)
        names.insert(names.end(), {"ToPDA_BO", "ToPC_BO"});
    for (const char* name : names)
        if (const int fd = MakeAndOpenFolderAt(terminalFd, name); fd >= 0)
            ::close(fd);
    ::close(terminalFd);
}

} // namespace

ProductConfig LoadProductConfig(std::u16string_view productsIniPath, std::u16string_view code)
{
    CIni ini;
    ini.SetFileName(productsIniPath);
    for (int32_t n = 1;; ++n) {
        const std::u16string section = u"Product_" + IntToString(n);
        const std::u16string sectionCode = ini.GetString(section, u"Code", u"");
        if (sectionCode.empty()) {
            if (code.substr(0, std::min<size_t>(code.size(), 2)) == u"NL")
                return LoadProductConfig(productsIniPath, u"NV" + std::u16string(code.substr(2)));
            return ProductConfig{};
        }
        if (!EqualsNoCase(sectionCode, code))
            continue;
        ProductConfig config;
        config.Path = ini.GetString(section, u"Path", u"");
        config.Application1 = ini.GetString(section, u"Application1", u"");
        config.TimeoutApplication1 = ini.GetString(section, u"Timeout_Application1", u"0");
        config.ParallelApplication1 = ini.GetString(section, u"Parallel_Application1", u"0");
        config.IgnoreExitCodeApplication1 = ini.GetString(section, u"Ignore_Exit_Code_Application1", u"0");
        config.Application2 = ini.GetString(section, u"Application2", u"");
        config.TimeoutApplication2 = ini.GetString(section, u"Timeout_Application2", u"0");
        config.ParallelApplication2 = ini.GetString(section, u"Parallel_Application2", u"0");
        config.IgnoreExitCodeApplication2 = ini.GetString(section, u"Ignore_Exit_Code_Application2", u"0");
        return config;
    }
}

ProductLookup LookupProduct(std::u16string_view productsIniPath, std::u16string_view code,
                            const PathMapper& mapper, std::u16string_view programFolder)
{
    ProductLookup result;
    result.Config = LoadProductConfig(productsIniPath, code);
    if (result.Config.Path.empty()) {
        if (StartsWithExact(code, u"NV")) {
            result.Config = LoadProductConfig(productsIniPath, u"NV");
        } else if (StartsWithExact(code, u"NL")) {
            result.Config = LoadProductConfig(productsIniPath, u"NL");
            if (result.Config.Path.empty())
                result.Config = LoadProductConfig(productsIniPath, u"NV");
        } else if (StartsWithExact(code, u"VT")) {
            result.Config = LoadProductConfig(productsIniPath, u"VT");
        }
    }
    result.ProductPath = result.Config.Path;
    if (!result.ProductPath.empty() && (result.ProductPath.back() == u'\\' || result.ProductPath.back() == u'/'))
        result.ProductPath.pop_back();

    if (result.Config.Path.empty()) {
        result.Defined = !(StartsWithExact(code, u"NV") || StartsWithExact(code, u"NL"));
        result.BaseFolder = std::u16string(programFolder);
        return result;
    }
    // Products.ini is written by the operator: a POSIX path stays, a drive path maps.
    PathResult base = mapper.MapPath(result.Config.Path, u"/");
    result.Defined = base.ok;
    result.BaseFolder = base.ok ? base.path : std::u16string();
    return result;
}

std::u16string ProductNotDefinedReason(std::u16string_view code)
{
    return u"Product " + std::u16string(code) + u" or product path not defined!";
}

bool IsMaintenanceMode(std::u16string_view configurationsIniPath)
{
    CIni ini;
    ini.SetFileName(configurationsIniPath);
    return StringToInt(ini.GetString(u"Service", u"MaintenanceMode", u"0")) != 0;
}

std::vector<std::u16string> ProductCommandLines(std::u16string_view productsIniPath)
{
    std::vector<std::u16string> lines;
    CIni ini;
    ini.SetFileName(productsIniPath);
    for (int32_t n = 1;; ++n) {
        const std::u16string section = u"Product_" + IntToString(n);
        if (ini.GetString(section, u"Code", u"").empty())
            break;
        for (const char16_t* key : {u"Application1", u"Application2"})
            if (std::u16string line = ini.GetString(section, key, u""); !line.empty())
                lines.push_back(std::move(line));
    }
    return lines;
}

std::set<std::string> TerminalBases(std::u16string_view productsIniPath, const PathMapper& mapper,
                                    std::u16string_view programFolder)
{
    std::set<std::string> bases{ToUtf8(programFolder)};
    CIni ini;
    ini.SetFileName(productsIniPath);
    for (int32_t n = 1;; ++n) {
        const std::u16string section = u"Product_" + IntToString(n);
        if (ini.GetString(section, u"Code", u"").empty())
            break;
        const std::u16string path = ini.GetString(section, u"Path", u"");
        if (path.empty())
            continue;
        const PathResult base = mapper.MapPath(path, u"/");
        if (base.ok)
            bases.insert(ToUtf8(base.path));
    }
    return bases;
}

namespace
{

// A folder below the open folder `at`, opened without following a link; -1 when it is none.
int OpenSubFolder(int at, const std::string& name)
{
    return ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The entries of the open folder `at` whose names pass `keep`, listed through a descriptor of
// its own (the listing's position is not `at`'s).
template <typename Keep> std::vector<std::string> NamesAt(int at, Keep keep)
{
    std::vector<std::string> names;
    const int listFd = ::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (dir == nullptr) {
        if (listFd >= 0)
            ::close(listFd);
        return names;
    }
    while (const dirent* entry = ::readdir(dir))
        if (keep(std::string_view(entry->d_name)))
            names.emplace_back(entry->d_name);
    ::closedir(dir);
    return names;
}

bool IsSubFolder(int at, std::string_view name)
{
    struct stat info
    {
    };
    return name != "." && name != ".." &&
           ::fstatat(at, std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

// Calls `visit` with each terminal folder (TR...) of every base, each opened from the one above it
// without following a link: a member of the service's group who swaps a folder for a link leads
// no sweep elsewhere.
template <typename Visit>
void ForEachTerminalFolder(std::u16string_view productsIniPath, const PathMapper& mapper,
                           std::u16string_view programFolder, Visit visit)
{
    for (const std::string& base : TerminalBases(productsIniPath, mapper, programFolder)) {
        const int baseFd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (baseFd < 0)
            continue;
        for (const std::string& terminal :
             NamesAt(baseFd, [&](std::string_view n) { return n.substr(0, 2) == "TR" && IsSubFolder(baseFd, n); })) {
            const int terminalFd = OpenSubFolder(baseFd, terminal);
            if (terminalFd < 0)
                continue;
            visit(terminalFd);
            ::close(terminalFd);
        }
        ::close(baseFd);
    }
}

// Removes everything in the open folder `folder`: sub-folders with all in them, links
// themselves, never what they lead to. Returns how many entries went.
int EmptyFolderAt(int folder)
{
    int removed = 0;
    for (const std::string& name : NamesAt(folder, [](std::string_view n) { return n != "." && n != ".."; })) {
        struct stat info
        {
        };
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(info.st_mode) ? DeleteFolderTreeAt(folder, name) &&
                                        ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0
                                  : ::unlinkat(folder, name.c_str(), 0) == 0)
            ++removed;
    }
    return removed;
}

} // namespace

int SweepReceivingFolders(std::u16string_view productsIniPath, const PathMapper& mapper,
                          std::u16string_view programFolder)
{
    int removed = 0;
    ForEachTerminalFolder(productsIniPath, mapper, programFolder, [&](int terminalFd) {
        for (const char* sub : {"ToPC", "ToPDA"}) {
            const int folder = OpenSubFolder(terminalFd, sub);
            if (folder < 0)
                continue;
            struct stat info
            {
            };
            for (const std::string& name : NamesAt(folder, [&](std::string_view n) {
                     return n.substr(0, 6) == "TempR_" && IsSubFolder(folder, n);
                 }))
                if (DeleteFolderTreeAt(folder, name) &&
                    ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                    ++removed;
            // The synchronisation's work folder: packages and unpacks a killed run left.
            if (const int temp = OpenSubFolder(folder, "Temp"); temp >= 0) {
                removed += EmptyFolderAt(temp);
                ::close(temp);
            }
            ::close(folder);
        }
    });
    return removed;
}

int SweepSentAsideFiles(std::u16string_view productsIniPath, const PathMapper& mapper,
                        std::u16string_view programFolder)
{
    // Every folder is opened from the one above it without following a link, and the files go
    // from that descriptor: a member of the service's group who swaps a folder for a link
    // meanwhile leads no removal elsewhere.
    int removed = 0;
    auto sweep = [&](int folder, bool copies) {
        // A file on its way out goes only when its record says it is the one that was sent; any
        // other goes back under its name.
        removed += SettleSentAsideFiles(folder, "");
        if (!copies)
            return;
        for (const std::string& name : NamesAt(folder, [&](std::string_view n) {
                 return EngineWorkNameOf(n) == EngineWorkName::Copy;
             })) {
            struct stat info
            {
            };
            if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
                ::unlinkat(folder, name.c_str(), 0) == 0)
                ++removed;
        }
    };
    ForEachTerminalFolder(productsIniPath, mapper, programFolder, [&](int terminalFd) {
        // Copies on their way to their names: only in the folders the engine makes. A terminal
        // may store into other programs' folders, which the engine leaves alone.
        sweep(terminalFd, true);
        const auto isSubFolder = [&](std::string_view n) { return IsSubFolder(terminalFd, n); };
        for (const std::string& sub : NamesAt(terminalFd, isSubFolder)) {
            const int subFd = OpenSubFolder(terminalFd, sub);
            if (subFd < 0)
                continue;
            sweep(subFd, sub == "ToPC" || sub == "ToPDA" || sub == "ToPC_BO" || sub == "ToPDA_BO");
            ::close(subFd);
        }
    });
    return removed;
}

std::u16string TerminalFolderName(int32_t terminal)
{
    // Four characters at least, a minus sign counting as one, as "%04d" writes it.
    const int64_t value = terminal;
    std::u16string digits = Widen(std::to_string(value < 0 ? -value : value));
    const size_t width = terminal < 0 ? 3 : 4;
    if (digits.size() < width)
        digits.insert(0, width - digits.size(), u'0');
    return u"TR" + std::u16string(terminal < 0 ? u"-" : u"") + digits;
}

std::u16string TerminalFolderPath(std::u16string_view baseFolder, int32_t terminal)
{
    std::u16string base(baseFolder);
    while (base.size() > 1 && base.back() == u'/')
        base.pop_back();
    return (base == u"/" ? u"" : base) + u"/" + TerminalFolderName(terminal);
}

std::u16string CreateTerminalFolders(std::u16string_view baseFolder, std::u16string_view productCode,
                                     int32_t terminal)
{
    const std::u16string folder = TerminalFolderPath(baseFolder, terminal);
    const bool plain = productCode != u"QBRD";
    const bool backOffice = StartsWithExact(productCode, u"NV") || StartsWithExact(productCode, u"NL");
    if (plain || backOffice)
        MakeTerminalFolders(FolderAbove(folder), TerminalFolderName(terminal), plain, backOffice);
    return folder;
}

} // namespace tess
