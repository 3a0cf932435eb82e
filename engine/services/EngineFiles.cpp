#include "engine/services/EngineFiles.h"
#include "engine/services/FileTransfer.h"

#include "common/Ini.h"
#include "common/PathMapper.h"
#include "common/TextHelpers.h"
#include "common/tls/TlsLoader.h"
#include "common/sqlite/SqliteFiles.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tess
{
namespace
{

// Names in the program folder; each protects everything below it too.
constexpr const char* kOwnNames[] = {
    "Configurations.ini", "Connections.ini", "Products.ini", "UserProducts.ini", "MultiInstanceLock.txt",
    "TessalineStatus.sdf",
    "Log", "RemoteControlTemp", "TessalineEngine", "TessalineInterface", "TessalineMonitor",
    "TessalineServiceHelper", "Ferrowell", "FerrowellLog", "OEM", "PDF_PRINT", "TessalineMonitor_Log.txt",
    "TLANM1.TLF", "TLANM2.TLF", "temp.ini"};

// Links followed before a path counts as looping.
constexpr int kMaxLinks = 40;

std::string Join(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

bool Inside(const std::string& path, const std::string& folder)
{
    if (path == folder)
        return true;
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

} // namespace

std::string LooseRealPath(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return path;
    // One step per part, each relative to the folder already reached: the work grows with the
    // path's length, never with its square, and nothing here recurses. Parts still to walk are
    // kept last-first; a link's target goes in front of them.
    std::vector<std::string> pending;
    auto push = [&pending](std::string_view text) {
        size_t end = text.size();
        while (end > 0) {
            const size_t slash = text.rfind('/', end - 1);
            const size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
            if (end > begin)
                pending.emplace_back(text.substr(begin, end - begin));
            if (slash == std::string_view::npos)
                break;
            end = slash;
        }
    };
    push(path);
    std::string resolved; // "" is the root
    int folder = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    auto moveTo = [&folder](int next) {
        if (folder >= 0)
            ::close(folder);
        folder = next;
    };
    // What is missing (or cannot be looked into) stays as written.
    auto rest = [&]() {
        while (!pending.empty()) {
            resolved += '/';
            resolved += pending.back();
            pending.pop_back();
        }
    };
    int links = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.back());
        pending.pop_back();
        if (name == ".")
            continue;
        if (name == "..") {
            // What is resolved so far has no links: its parent is the real one.
            if (resolved.empty())
                continue;
            const int up = folder < 0 ? -1 : ::openat(folder, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (up < 0) {
                pending.push_back(name);
                rest();
                break;
            }
            moveTo(up);
            resolved.erase(resolved.rfind('/'));
            continue;
        }
        struct stat info = {};
        if (folder < 0 || ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            pending.push_back(name);
            rest();
            break;
        }
        if (S_ISLNK(info.st_mode) && links < kMaxLinks) {
            ++links;
            char target[PATH_MAX];
            const ssize_t n = ::readlinkat(folder, name.c_str(), target, sizeof target);
            if (n <= 0 || static_cast<size_t>(n) >= sizeof target) {
                pending.push_back(name);
                rest();
                break;
            }
            push(std::string_view(target, static_cast<size_t>(n)));
            if (target[0] == '/') {
                resolved.clear();
                moveTo(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            }
            continue;
        }
        resolved += '/';
        resolved += name;
        if (S_ISDIR(info.st_mode))
            moveTo(::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        else if (!pending.empty()) {
            // Nothing lies below a file.
            rest();
            break;
        }
    }
    moveTo(-1);
    return resolved.empty() ? std::string("/") : resolved;
}

EngineWorkName EngineWorkNameOf(std::string_view nameOnDisk)
{
    auto madeFrom = [nameOnDisk](std::string_view prefix) {
        if (nameOnDisk.size() != prefix.size() + 6 || nameOnDisk.substr(0, prefix.size()) != prefix)
            return false;
        for (const char c : nameOnDisk.substr(prefix.size()))
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
                return false;
        return true;
    };
    if (madeFrom(kSentAsideFilePrefix))
        return EngineWorkName::SentAside;
    if (madeFrom(kWorkCopyFilePrefix))
        return EngineWorkName::Copy;
    return EngineWorkName::None;
}

bool IsEngineWorkName(std::string_view nameOnDisk) { return EngineWorkNameOf(nameOnDisk) != EngineWorkName::None; }

bool IsEngineWorkName(std::u16string_view name)
{
    return IsEngineWorkName(std::string_view(ToUtf8(name)));
}

bool IsReservedEngineName(std::u16string_view folder, std::u16string_view name)
{
    return IsEngineWorkName(name) || TakesEngineWorkFolderName(folder, name);
}

bool TakesEngineWorkFolderName(std::u16string_view folder, std::u16string_view name)
{
    const bool workName = EqualsNoCase(name, u"Temp") || (name.size() >= 6 && EqualsNoCase(name.substr(0, 6), u"TempR_"));
    return workName && InEngineWorkFolder(std::u16string(folder) + u"/Temp");
}

bool InEngineWorkFolder(std::u16string_view heldOrReal)
{
    // A held folder is judged by its real name: /proc/self/fd/N names no terminal folder.
    const std::u16string real = ShownWorkPaths(heldOrReal);
    const std::u16string_view folder = real;
    // The last three parts seen: terminal folder, ToPC/ToPDA, work folder.
    std::u16string_view parts[3];
    size_t pos = 0;
    while (pos < folder.size()) {
        size_t end = folder.find(u'/', pos);
        if (end == std::u16string_view::npos)
            end = folder.size();
        const std::u16string_view part = folder.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty())
            continue;
        parts[0] = parts[1];
        parts[1] = parts[2];
        parts[2] = part;
        const bool work = parts[2] == u"Temp" || parts[2].substr(0, 6) == u"TempR_";
        if (work && (parts[1] == u"ToPC" || parts[1] == u"ToPDA") && parts[0].substr(0, 2) == u"TR")
            return true;
    }
    return false;
}

EngineOwnFiles::EngineOwnFiles(std::u16string_view programFolder, const PathMapper& drives)
{
    const std::string folder = ToUtf8(programFolder);
    for (const char* name : kOwnNames)
        Add(Join(folder, name));
    for (const char* suffix : kSqliteSideFileSuffixes)
        Add(Join(folder, std::string("TessalineStatus.sdf") + suffix));
    // The certificate (with its key) and CA list of every connection, as the TLS loader maps them.
    CIni connections;
    connections.SetFileName(std::u16string(programFolder) + u"/Connections.ini");
    for (int n = 1;; ++n) {
        // One read of the file per section: INI keys compare without regard to case.
        const auto entries = connections.GetSectionEntries(u"Connection_" + Widen(std::to_string(n)));
        if (entries.empty())
            break;
        for (const auto& [key, value] : entries) {
            const std::u16string trimmed = Trim(key);
            if (!EqualsNoCase(trimmed, u"ServerCertificateFile") && !EqualsNoCase(trimmed, u"ClientCertificateCAListFile"))
                continue;
            const std::u16string name = Trim(value);
            std::string mapped;
            if (!name.empty() && MapTlsFile(drives, programFolder, name, mapped))
                Add(mapped);
        }
    }
}

void EngineOwnFiles::Add(const std::string& path)
{
    // Only a file or a folder below the root can be the engine's: never "/" itself.
    if (path.size() > 1 && path[0] == '/')
        m_paths.push_back(path);
    const std::string real = LooseRealPath(path);
    if (real != path && real.size() > 1 && real[0] == '/')
        m_paths.push_back(real);
}

bool EngineOwnFiles::Holds(std::u16string_view posixPath) const
{
    const std::string written = ToUtf8(posixPath);
    const std::string real = LooseRealPath(written);
    for (const std::string& own : m_paths)
        if (Inside(real, own) || Inside(written, own))
            return true;
    return false;
}

} // namespace tess
