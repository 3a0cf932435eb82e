#include "engine/services/EngineFiles.h"

#include "common/Ini.h"
#include "common/PathMapper.h"
#include "common/TextHelpers.h"
#include "common/tls/TlsLoader.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace tess
{
namespace
{

// Names in the program folder; each protects everything below it too.
constexpr const char* kOwnNames[] = {
    "Configurations.ini", "Connections.ini", "Products.ini", "UserProducts.ini", "MultiInstanceLock.txt",
    "TessalineStatus.sdf", "TessalineStatus.sdf-wal", "TessalineStatus.sdf-shm", "TessalineStatus.sdf-journal",
    "Log", "RemoteControlTemp", "TessalineEngine", "TessalineInterface", "TessalineMonitor",
    "TessalineServiceHelper", "Ferrowell", "FerrowellLog", "OEM", "PDF_PRINT", "TessalineMonitor_Log.txt",
    "TLANM1.TLF", "TLANM2.TLF", "temp.ini"};

// Links followed before a path counts as looping.
constexpr int kMaxLinks = 40;

std::string Parent(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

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
    std::string current = path;
    for (int links = 0; links < kMaxLinks; ++links) {
        char resolved[PATH_MAX];
        if (::realpath(current.c_str(), resolved) != nullptr)
            return resolved;
        if (current.empty() || current[0] != '/' || current == "/")
            return current;
        // The last part is missing, or a link whose target is missing: resolve what exists.
        const std::string name = current.substr(current.rfind('/') + 1);
        const std::string folder = LooseRealPath(Parent(current));
        const std::string joined = Join(folder, name);
        char target[PATH_MAX];
        const ssize_t n = ::readlink(joined.c_str(), target, sizeof target - 1);
        if (n <= 0)
            return joined;
        target[n] = '\0';
        current = target[0] == '/' ? std::string(target) : Join(folder, target);
    }
    return current;
}

EngineOwnFiles::EngineOwnFiles(std::u16string_view programFolder, const PathMapper& drives)
{
    const std::string folder = ToUtf8(programFolder);
    for (const char* name : kOwnNames)
        Add(Join(folder, name));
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
