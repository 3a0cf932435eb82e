#include "engine/session/SecurityPolicy.h"

#include "common/CommandLine.h"
#include "common/TextHelpers.h"
#include "engine/session/HttpGrant.h"

namespace tess
{

namespace
{

bool ValidType(int32_t type) { return type >= 0 && type < kPermissionTypeCount; }


bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix)
{
    return text.size() >= prefix.size() && EqualsAsciiNoCase(text.substr(0, prefix.size()), prefix);
}

// Both resolved to the spelling on disk (ResolveNameCase) where they differ from it only in
// case: what the detail names on disk must hold what the request names on disk.
bool RealInsideNoCase(std::u16string_view path, std::u16string_view folder)
{
    return CheckInside(ResolveNameCase(path), ResolveNameCase(folder)).ok;
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

std::u16string ParentOf(std::u16string_view posixPath)
{
    const size_t slash = posixPath.rfind(u'/');
    if (slash == std::u16string_view::npos || slash == 0)
        return u"/";
    return std::u16string(posixPath.substr(0, slash));
}

std::u16string WithSlash(std::u16string_view path)
{
    std::u16string s(path);
    if (s.empty() || s.back() != u'/')
        s += u'/';
    return s;
}

bool FolderGrants(std::u16string_view detail, std::u16string_view folder, const PathMapper& mapper)
{
    if (!detail.empty() && detail.back() == u'*') {
        std::u16string_view stem = detail.substr(0, detail.size() - 1);
        if (stem.empty())
            return false;
        if (IsSeparator(stem.back())) {
            // "folder\*": the folder and everything below it.
            PathResult root = mapper.MapPath(stem, u"/");
            if (!root)
                return false;
            if (!EqualsAsciiNoCase(folder, root.path) && !StartsWithNoCase(WithSlash(folder), WithSlash(root.path)))
                return false;
            return RealInsideNoCase(folder, root.path);
        }
        // "folder\abc*": every folder whose path begins so.
        PathResult start = mapper.MapPath(stem, u"/");
        if (!start || start.path == u"/")
            return false;
        if (!StartsWithNoCase(WithSlash(folder), start.path))
            return false;
        const std::u16string parent = ResolveNameCase(ParentOf(start.path));
        const std::u16string namePrefix = start.path.substr(start.path.rfind(u'/') + 1);
        PathResult realParent = CheckInside(parent, parent);
        PathResult real = CheckInside(ResolveNameCase(folder), parent);
        if (!realParent || !real)
            return false;
        return StartsWithNoCase(WithSlash(real.path), WithSlash(realParent.path) + namePrefix);
    }
    PathResult exact = mapper.MapPath(detail, u"/");
    if (!exact || !EqualsAsciiNoCase(folder, exact.path))
        return false;
    return RealInsideNoCase(folder, exact.path);
}

bool FileGrants(std::u16string_view detail, std::u16string_view file, const PathMapper& mapper)
{
    PathResult allowed = mapper.MapPath(detail, u"/");
    if (!allowed || !EqualsAsciiNoCase(file, allowed.path))
        return false;
    return RealInsideNoCase(file, ParentOf(allowed.path));
}

bool TextGrants(std::u16string_view detail, std::u16string_view exact, std::u16string_view prefix)
{
    if (!exact.empty() && EqualsAsciiNoCase(exact, detail))
        return true;
    if (!prefix.empty())
        return EqualsAsciiNoCase(prefix.substr(0, std::min(prefix.size(), detail.size())), detail);
    return false;
}

// An HTTP detail without "/" is canonicalised like a path first (dot segments resolved), as such
// grants always were; one with "/" names a server and path and is read by HttpGrantCovers.
std::u16string CanonicalHttpDetail(std::u16string_view detail)
{
    if (detail.find(u'/') != std::u16string_view::npos)
        return std::u16string(detail);
    PathResult canonical = CanonicalizePath(detail);
    return canonical ? canonical.path : ToBackslashes(detail);
}

// Walks the list; `grants` decides an entry of the requested type whose detail matters.
template <typename Grants>
bool Walk(const std::vector<PermissionEntry>& list, int32_t type, Grants grants)
{
    if (list.empty() || type < 1 || type >= kPermissionTypeCount)
        return false;
    for (const PermissionEntry& entry : list) {
        if (entry.Type == PermissionAll)
            return true;
        if (entry.Type != type)
            continue;
        const std::u16string detail = type == PermissionHttp ? CanonicalHttpDetail(entry.Detail) : entry.Detail;
        if (PermissionTakesDetail[static_cast<size_t>(type)] == 0 || detail == u"*")
            return true;
        if (grants(detail))
            return true;
    }
    return false;
}

} // namespace

bool IsTextPermissionType(int32_t type)
{
    return ValidType(type) && PermissionTakesDetail[static_cast<size_t>(type)] == 1 &&
           PermissionDetailIsFolder[static_cast<size_t>(type)] == 0 &&
           PermissionDetailIsFile[static_cast<size_t>(type)] == 0;
}

bool CheckPathPermission(const std::vector<PermissionEntry>& list, int32_t type, std::u16string_view posixPath,
                         const PathMapper& mapper)
{
    if (!ValidType(type))
        return false;
    PathResult path = NormalizePosixPath(posixPath);
    const bool isFolder = PermissionDetailIsFolder[static_cast<size_t>(type)] == 1;
    const bool isFile = PermissionDetailIsFile[static_cast<size_t>(type)] == 1;
    return Walk(list, type, [&](std::u16string_view detail) {
        if (!path || (!isFolder && !isFile))
            return false;
        return isFolder ? FolderGrants(detail, path.path, mapper) : FileGrants(detail, path.path, mapper);
    });
}

bool CheckPermission(const std::vector<PermissionEntry>& list, int32_t type, std::u16string_view exact,
                     std::u16string_view prefix, std::u16string_view folder, std::u16string_view file,
                     std::u16string_view command, const PathMapper& mapper, std::u16string_view base)
{
    if (!ValidType(type))
        return false;
    if (type == PermissionHttp)
    {
        // Only the prefix text is known here: a detail naming a server and path never matches it.
        HttpTarget target;
        target.Prefix = std::u16string(prefix);
        return CheckHttpPermission(list, target);
    }
    if (IsTextPermissionType(type))
        return Walk(list, type, [&](std::u16string_view detail) { return TextGrants(detail, exact, prefix); });

    const bool isFolder = PermissionDetailIsFolder[static_cast<size_t>(type)] == 1;
    const bool isFile = PermissionDetailIsFile[static_cast<size_t>(type)] == 1;
    if (!isFolder && !isFile)
        return Walk(list, type, [](std::u16string_view) { return false; });

    auto map = [&](std::u16string_view text) -> std::u16string {
        if (text.empty())
            return {};
        PathResult p = mapper.MapPath(text, base);
        return p ? p.path : std::u16string();
    };
    if (isFolder) {
        const std::u16string target = map(folder);
        return Walk(list, type, [&](std::u16string_view detail) {
            return !target.empty() && FolderGrants(detail, target, mapper);
        });
    }
    const std::u16string target = map(file);
    std::u16string program;
    if (!command.empty()) {
        std::vector<std::u16string> argv = SplitCommandLine(command);
        if (!argv.empty())
            program = map(argv[0]);
    }
    return Walk(list, type, [&](std::u16string_view detail) {
        return (!target.empty() && FileGrants(detail, target, mapper)) ||
               (!program.empty() && FileGrants(detail, program, mapper));
    });
}

bool CheckHttpPermission(const std::vector<PermissionEntry>& list, const HttpTarget& target)
{
    return Walk(list, PermissionHttp,
                [&](std::u16string_view detail) { return HttpGrantCovers(detail, target); });
}

bool CheckProgramNamePermission(const std::vector<PermissionEntry>& list, int32_t type, std::u16string_view name)
{
    if (!ValidType(type) || PermissionDetailIsFile[static_cast<size_t>(type)] != 1)
        return false;
    return Walk(list, type, [&](std::u16string_view detail) { return !name.empty() && EqualsAsciiNoCase(detail, name); });
}

} // namespace tess
