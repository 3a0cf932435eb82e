#include "common/PathMapper.h"

#include "common/Ini.h"
#include "common/TextHelpers.h"

#include <cerrno>
#include <dirent.h>
#include <string_view>
#include <sys/stat.h>
#include <climits>
#include <cstdlib>
#include <vector>

namespace tess
{

namespace
{

bool IsSeparator(char16_t c)
{
    return c == u'\\' || c == u'/';
}

bool IsDriveLetter(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

char16_t UpperLetter(char16_t c)
{
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
}

// Appends the segments of `rest` to `segments`, resolving "." and "..". `floor` segments
// belong to the root and cannot be removed. False when ".." would climb above them.
bool AddSegments(std::u16string_view rest, std::vector<std::u16string>& segments, size_t floor)
{
    size_t pos = 0;
    while (pos <= rest.size())
    {
        size_t end = pos;
        while (end < rest.size() && !IsSeparator(rest[end]))
        {
            ++end;
        }
        std::u16string_view segment = rest.substr(pos, end - pos);
        pos = end + 1;
        if (segment.empty() || segment == u".")
        {
            continue;
        }
        if (segment == u"..")
        {
            if (segments.size() <= floor)
            {
                return false;
            }
            segments.pop_back();
            continue;
        }
        segments.emplace_back(segment);
    }
    return true;
}

std::u16string JoinPosix(const std::vector<std::u16string>& segments)
{
    if (segments.empty())
    {
        return u"/";
    }
    std::u16string result;
    for (const std::u16string& segment : segments)
    {
        result += u'/';
        result += segment;
    }
    return result;
}

// The segments of an absolute POSIX path ("/" only separates here), resolved lexically.
bool SplitPosix(std::u16string_view path, std::vector<std::u16string>& segments)
{
    segments.clear();
    if (path.empty() || path[0] != u'/' || path.find(u'\0') != std::u16string_view::npos)
    {
        return false;
    }
    size_t pos = 1;
    while (pos <= path.size())
    {
        size_t end = path.find(u'/', pos);
        if (end == std::u16string_view::npos)
        {
            end = path.size();
        }
        std::u16string_view segment = path.substr(pos, end - pos);
        pos = end + 1;
        if (segment.empty() || segment == u".")
        {
            continue;
        }
        if (segment == u"..")
        {
            if (segments.empty())
            {
                return false;
            }
            segments.pop_back();
            continue;
        }
        segments.emplace_back(segment);
    }
    return true;
}

// `path` equals `folder` or lies below it (both normalised, "/" separated).
bool IsBelow(std::u16string_view path, std::u16string_view folder, std::u16string_view& rest)
{
    if (folder == u"/")
    {
        rest = path.substr(1);
        return true;
    }
    if (path.size() < folder.size() || path.substr(0, folder.size()) != folder)
    {
        return false;
    }
    if (path.size() == folder.size())
    {
        rest = {};
        return true;
    }
    if (path[folder.size()] != u'/')
    {
        return false;
    }
    rest = path.substr(folder.size() + 1);
    return true;
}

std::string RealPath(const std::string& path, int& error)
{
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr)
    {
        error = errno;
        return {};
    }
    error = 0;
    return buffer;
}

} // namespace

PathResult NormalizePosixPath(std::u16string_view path)
{
    std::vector<std::u16string> segments;
    if (path.empty() || path[0] != u'/' || path.find(u'\0') != std::u16string_view::npos)
    {
        return PathResult::Failure(u"Invalid path!");
    }
    if (!SplitPosix(path, segments))
    {
        return PathResult::Failure(u"Path leaves its root!");
    }
    return PathResult::Success(JoinPosix(segments));
}

bool PathMapper::SetDrive(char16_t letter, std::u16string_view folder)
{
    if (!IsDriveLetter(letter))
    {
        return false;
    }
    if (folder.empty())
    {
        m_drives.erase(UpperLetter(letter));
        return true;
    }
    PathResult normal = NormalizePosixPath(folder);
    if (!normal)
    {
        return false;
    }
    m_drives[UpperLetter(letter)] = std::move(normal.path);
    return true;
}

int PathMapper::LoadDrives(CIni& ini)
{
    int count = 0;
    for (const auto& [key, value] : ini.GetSectionEntries(u"Drives"))
    {
        if (key.size() == 1 && !value.empty() && SetDrive(key[0], value))
        {
            ++count;
        }
    }
    return count;
}

int PathMapper::LoadDrives(std::u16string_view iniPath)
{
    CIni ini;
    ini.SetFileName(iniPath);
    return LoadDrives(ini);
}

std::u16string PathMapper::GetDrive(char16_t letter) const
{
    auto it = m_drives.find(UpperLetter(letter));
    return it == m_drives.end() ? std::u16string() : it->second;
}

PathResult PathMapper::MapPath(std::u16string_view text, std::u16string_view base) const
{
    if (text.find(u'\0') != std::u16string_view::npos)
    {
        return PathResult::Failure(u"Invalid path!");
    }
    if (text.size() >= 2 && IsSeparator(text[0]) && IsSeparator(text[1]))
    {
        return PathResult::Failure(u"Network paths are not authorized!");
    }
    std::u16string root;
    std::u16string_view rest;
    if (text.size() >= 2 && text[1] == u':')
    {
        if (!IsDriveLetter(text[0]))
        {
            return PathResult::Failure(u"Invalid path!");
        }
        if (text.size() > 2 && !IsSeparator(text[2]))
        {
            return PathResult::Failure(u"Drive-relative paths are not authorized!");
        }
        auto it = m_drives.find(UpperLetter(text[0]));
        if (it == m_drives.end())
        {
            return PathResult::Failure(u"Drive not authorized!");
        }
        root = it->second;
        rest = text.substr(2);
    }
    else
    {
        if (base.empty())
        {
            return PathResult::Failure(u"Path not authorized!");
        }
        PathResult normal = NormalizePosixPath(base);
        if (!normal)
        {
            return PathResult::Failure(u"Invalid base folder!");
        }
        root = std::move(normal.path);
        rest = text;
    }
    std::vector<std::u16string> segments;
    SplitPosix(root, segments); // root is normalised already
    size_t floor = segments.size();
    if (!AddSegments(rest, segments, floor))
    {
        return PathResult::Failure(u"Path leaves its root!");
    }
    return PathResult::Success(JoinPosix(segments));
}

PathResult PathMapper::ToTerminalPath(std::u16string_view posixPath, std::u16string_view base) const
{
    PathResult normal = NormalizePosixPath(posixPath);
    if (!normal)
    {
        return normal;
    }
    std::u16string_view path = normal.path;
    const std::u16string* bestFolder = nullptr;
    char16_t bestLetter = 0;
    std::u16string_view bestRest;
    for (const auto& [letter, folder] : m_drives)
    {
        std::u16string_view rest;
        if (IsBelow(path, folder, rest) && (bestFolder == nullptr || folder.size() > bestFolder->size()))
        {
            bestFolder = &folder;
            bestLetter = letter;
            bestRest = rest;
        }
    }
    if (bestFolder != nullptr)
    {
        std::u16string result{bestLetter, u':', u'\\'};
        result += ToBackslashes(bestRest);
        return PathResult::Success(std::move(result));
    }
    if (!base.empty())
    {
        PathResult baseNormal = NormalizePosixPath(base);
        std::u16string_view rest;
        if (baseNormal && IsBelow(path, baseNormal.path, rest))
        {
            return PathResult::Success(u"\\" + ToBackslashes(rest));
        }
    }
    return PathResult::Failure(u"Path not authorized!");
}

bool IsSafeFileName(std::u16string_view name)
{
    return !name.empty() && name != u"." && name != u".." &&
           name.find_first_of(std::u16string_view(u"\\/:\0", 4)) == std::u16string_view::npos;
}

PathResult CheckInside(std::u16string_view path, std::u16string_view permittedFolder)
{
    std::vector<std::u16string> segments;
    if (path.empty() || path[0] != u'/' || path.find(u'\0') != std::u16string_view::npos)
    {
        return PathResult::Failure(u"Invalid path!");
    }
    for (size_t pos = 1; pos <= path.size();)
    {
        size_t end = path.find(u'/', pos);
        if (end == std::u16string_view::npos)
        {
            end = path.size();
        }
        std::u16string_view segment = path.substr(pos, end - pos);
        if (segment == u"." || segment == u"..")
        {
            return PathResult::Failure(u"Invalid path!");
        }
        if (!segment.empty())
        {
            segments.emplace_back(segment);
        }
        pos = end + 1;
    }
    PathResult folder = NormalizePosixPath(permittedFolder);
    if (!folder)
    {
        return PathResult::Failure(u"Invalid permitted folder!");
    }
    int error = 0;
    std::string realFolder = RealPath(ToUtf8(folder.path), error);
    if (realFolder.empty())
    {
        return PathResult::Failure(u"Permitted folder cannot be resolved!");
    }
    // The deepest part that exists is resolved by the kernel; the rest cannot hold links. The
    // parts that resolve are a leading run, so it is found by halving (a few kernel walks, not
    // one per level); every deeper part fails as the first one after it does.
    std::string whole = "/";
    std::vector<size_t> ends{1}; // length of the text of the first k parts
    for (const std::u16string& segment : segments)
    {
        if (whole.size() > 1)
        {
            whole += '/';
        }
        whole += ToUtf8(segment);
        ends.push_back(whole.size());
    }
    auto head = [&](size_t count, int& failure) { return RealPath(whole.substr(0, ends[count]), failure); };
    size_t existing = segments.size();
    std::string real = head(existing, error);
    if (real.empty())
    {
        size_t low = 0; // resolves ("/" always does)
        size_t high = existing; // fails
        while (high - low > 1)
        {
            const size_t middle = low + (high - low) / 2;
            int failure = 0;
            (head(middle, failure).empty() ? high : low) = middle;
        }
        existing = low;
        real = head(existing, error);
        int failure = 0;
        head(high, failure);
        // A name too long for the file system cannot exist either.
        if (real.empty() || (failure != ENOENT && failure != ENOTDIR && failure != ENAMETOOLONG))
        {
            return PathResult::Failure(u"Path cannot be resolved!");
        }
    }
    std::u16string result = FromUtf8(real);
    for (size_t i = existing; i < segments.size(); ++i)
    {
        if (result.back() != u'/')
        {
            result += u'/';
        }
        result += segments[i];
    }
    std::u16string realFolder16 = FromUtf8(realFolder);
    std::u16string_view rest;
    if (!IsBelow(result, realFolder16, rest))
    {
        return PathResult::Failure(u"Path not authorized!");
    }
    return PathResult::Success(std::move(result));
}

namespace
{

bool EqualsFoldingAscii(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
    {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i)
    {
        const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        const char y = (b[i] >= 'A' && b[i] <= 'Z') ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y)
        {
            return false;
        }
    }
    return true;
}

} // namespace

std::u16string ResolveNameCase(std::u16string_view path)
{
    if (path.empty() || path[0] != u'/')
    {
        return std::u16string(path);
    }
    const std::string text = ToUtf8(path);
    std::string resolved;
    size_t pos = 1;
    while (pos <= text.size())
    {
        size_t end = text.find('/', pos);
        if (end == std::string::npos)
        {
            end = text.size();
        }
        const std::string name = text.substr(pos, end - pos);
        pos = end + 1;
        if (name.empty())
        {
            continue;
        }
        const std::string folder = resolved.empty() ? std::string("/") : resolved;
        struct stat info = {};
        if (::lstat((folder == "/" ? "/" + name : folder + "/" + name).c_str(), &info) != 0 && errno == ENOENT)
        {
            std::string match;
            int matches = 0;
            if (DIR* dir = ::opendir(folder.c_str()))
            {
                while (const dirent* entry = ::readdir(dir))
                {
                    if (EqualsFoldingAscii(entry->d_name, name) && ++matches == 1)
                    {
                        match = entry->d_name;
                    }
                }
                ::closedir(dir);
            }
            if (matches != 1)
            {
                // Nothing, or more than one, to take the spelling from: the rest as written.
                resolved += "/" + name;
                if (pos <= text.size())
                {
                    resolved += "/" + text.substr(pos);
                }
                while (resolved.size() > 1 && resolved.back() == '/')
                {
                    resolved.pop_back();
                }
                return FromUtf8(resolved);
            }
            resolved += "/" + match;
            continue;
        }
        resolved += "/" + name;
    }
    if (resolved.empty())
    {
        resolved = "/";
    }
    return FromUtf8(resolved);
}

std::u16string ToBackslashes(std::u16string_view text)
{
    std::u16string result(text);
    for (char16_t& c : result)
    {
        if (c == u'/')
        {
            c = u'\\';
        }
    }
    return result;
}

} // namespace tess
