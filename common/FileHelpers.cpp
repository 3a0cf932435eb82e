#include "common/FileHelpers.h"

#include "common/TextHelpers.h"
#include "common/UniqueFd.h"

#include <algorithm>
#include <fstream>
#include <cstdlib>
#include <csignal>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tess
{

namespace
{

bool IsSeparator(char16_t c)
{
    return c == u'\\' || c == u'/';
}

size_t FindLastSeparator(std::u16string_view text)
{
    for (size_t i = text.size(); i > 0; --i)
    {
        if (IsSeparator(text[i - 1]))
        {
            return i - 1;
        }
    }
    return std::u16string_view::npos;
}

bool HasWildcard(std::u16string_view text)
{
    return text.find_first_of(u"*?") != std::u16string_view::npos;
}

struct DirEntry
{
    std::string name;
    unsigned char type; // DT_* of the entry itself (links not followed)
};

// What a name of `units` characters holds beside its string: nothing while it fits in the string
// itself.
template <class Char> size_t NameHeapBytes(size_t units)
{
    static const size_t inlineUnits = std::basic_string<Char>().capacity();
    return units > inlineUnits ? (units + 1) * sizeof(Char) : 0;
}

// What one entry read holds: its name and its slot, twice over since a vector grows by doubling.
size_t EntryBytes(size_t nameBytes)
{
    return 2 * sizeof(DirEntry) + NameHeapBytes<char>(nameBytes);
}

// Reads every entry of an open folder (takes the descriptor). False when reading failed, or when
// `admit` (when set) refused an entry's bytes (EntryBytes) before it was kept.
bool ReadFolder(int fd, std::vector<DirEntry>& entries, const std::function<bool(size_t)>& admit = {})
{
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr)
    {
        ::close(fd);
        return false;
    }
    bool ok = true;
    for (;;)
    {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (entry == nullptr)
        {
            ok = errno == 0;
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
        {
            continue;
        }
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN)
        {
            struct stat st
            {
            };
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            {
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
            }
        }
        if (admit && !admit(EntryBytes(std::strlen(entry->d_name))))
        {
            ok = false;
            break;
        }
        entries.push_back({entry->d_name, type});
    }
    ::closedir(dir);
    return ok;
}

using FolderId = std::pair<dev_t, ino_t>;

// Opens a folder below `parent` (or a path when parent is AT_FDCWD) without following a link.
int OpenFolderNoFollow(int parent, const std::string& name)
{
    return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// One folder of a depth-first walk, from the walk's top folder down. Every kKeptLevel-th level
// keeps its descriptor; a folder between two kept ones is reached again from the nearest kept
// one above it, a level at a time and never through a link. So a walk holds few descriptors
// however deep the tree is, and nothing recurses: a deep tree costs heap, never stack.
constexpr size_t kKeptLevel = 32;

struct WalkLevel
{
    int fd = -1; // kept, or -1
    FolderId id{};
    std::string name;                    // in the level above; empty for the top folder
    std::vector<std::string> children;   // sub-folders to visit, in order
    std::vector<std::u16string> wide;    // their names as listed (ListFolder only)
    size_t next = 0;                     // next child to visit
    size_t pathLength = 0;               // the listed path's length down to this folder
    size_t nativeLength = 0;             // the file system path's length down to this folder
    size_t counted = 0;                  // what its sub-folders' names hold (ListFolder only)
};

class FolderWalk
{
public:
    FolderWalk() = default;
    FolderWalk(const FolderWalk&) = delete;
    FolderWalk& operator=(const FolderWalk&) = delete;
    ~FolderWalk()
    {
        while (!levels.empty())
        {
            Pop();
        }
    }
    // Takes `fd` as the next level down.
    WalkLevel& Push(int fd, FolderId id, std::string name)
    {
        WalkLevel level;
        level.id = id;
        level.name = std::move(name);
        if (levels.size() % kKeptLevel == 0)
        {
            level.fd = fd;
        }
        else
        {
            ::close(fd);
        }
        levels.push_back(std::move(level));
        return levels.back();
    }
    void Pop()
    {
        if (levels.back().fd >= 0)
        {
            ::close(levels.back().fd);
        }
        levels.pop_back();
    }
    // A descriptor of the deepest level's folder: its kept one (`owned` -1) or a new one that
    // the caller closes (`owned`); -1 when it is no longer where the walk found it.
    int Current(int& owned) const
    {
        owned = -1;
        size_t anchor = levels.size() - 1;
        if (levels[anchor].fd >= 0)
        {
            return levels[anchor].fd;
        }
        while (levels[anchor].fd < 0)
        {
            --anchor; // the top level always keeps its descriptor
        }
        int fd = levels[anchor].fd;
        for (size_t i = anchor + 1; i < levels.size(); ++i)
        {
            const int next = OpenFolderNoFollow(fd, levels[i].name);
            if (fd != levels[anchor].fd)
            {
                ::close(fd);
            }
            fd = next;
            struct stat st
            {
            };
            if (fd >= 0 && (::fstat(fd, &st) != 0 || FolderId{st.st_dev, st.st_ino} != levels[i].id))
            {
                ::close(fd);
                fd = -1;
            }
            if (fd < 0)
            {
                return -1;
            }
        }
        owned = fd;
        return fd;
    }

    std::vector<WalkLevel> levels;
};

// Empties the open folder `fd` (taken): files and links go, sub-folders are emptied and go,
// nothing is followed. A folder met again on the way down (a bind mount) is not walked.
bool EmptyFolder(int fd)
{
    FolderWalk walk;
    std::set<FolderId> onPath;
    // 1 entered, 0 met again (nothing to walk), -1 failed; takes `folder`.
    auto enter = [&](int folder, std::string name) {
        struct stat st
        {
        };
        if (::fstat(folder, &st) != 0)
        {
            ::close(folder);
            return -1;
        }
        const FolderId id{st.st_dev, st.st_ino};
        if (onPath.count(id) != 0)
        {
            ::close(folder);
            return 0;
        }
        const int listFd = ::dup(folder);
        std::vector<DirEntry> entries;
        if (listFd < 0 || !ReadFolder(listFd, entries))
        {
            ::close(folder);
            return -1;
        }
        std::vector<std::string> children;
        for (DirEntry& entry : entries)
        {
            if (entry.type == DT_DIR)
            {
                children.push_back(std::move(entry.name));
            }
            else
            {
                ::unlinkat(folder, entry.name.c_str(), 0);
            }
        }
        onPath.insert(id);
        walk.Push(folder, id, std::move(name)).children = std::move(children);
        return 1;
    };
    const int top = enter(fd, std::string());
    if (top <= 0)
    {
        return top == 0;
    }
    bool ok = true;
    while (!walk.levels.empty())
    {
        WalkLevel& level = walk.levels.back();
        if (!ok || level.next >= level.children.size())
        {
            // Emptied (or given up): the folder goes from the one above.
            const std::string name = level.name;
            onPath.erase(level.id);
            walk.Pop();
            if (!walk.levels.empty())
            {
                int owned = -1;
                const int parent = walk.Current(owned);
                // A folder that keeps what cannot be deleted stays; that counts as done.
                if (parent < 0)
                {
                    ok = false;
                }
                else
                {
                    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
                }
                if (owned >= 0)
                {
                    ::close(owned);
                }
            }
            continue;
        }
        const std::string name = level.children[level.next++];
        int owned = -1;
        const int parent = walk.Current(owned);
        if (parent < 0)
        {
            ok = false;
            continue;
        }
        const int child = OpenFolderNoFollow(parent, name);
        if (child < 0)
        {
            // Replaced by a link or a file meanwhile: remove that, never follow it.
            ::unlinkat(parent, name.c_str(), 0);
        }
        if (owned >= 0)
        {
            ::close(owned);
        }
        if (child < 0)
        {
            continue;
        }
        const int entered = enter(child, name);
        if (entered <= 0)
        {
            const int again = walk.Current(owned);
            if (again >= 0)
            {
                ::unlinkat(again, name.c_str(), AT_REMOVEDIR);
            }
            if (owned >= 0)
            {
                ::close(owned);
            }
            ok = ok && entered == 0;
        }
    }
    return ok;
}

struct ListState
{
    const std::function<bool(std::u16string_view)>* listed = nullptr;
    IListingMemory* memory = nullptr;
    size_t held = 0; // taken from `memory` and not given back yet
    bool ended = false;
    std::set<FolderId> visited;

    bool Take(size_t bytes)
    {
        if (ended)
        {
            return false;
        }
        if (memory != nullptr && bytes > 0)
        {
            if (!memory->Take(bytes))
            {
                ended = true;
                return false;
            }
            held += bytes;
        }
        return true;
    }
    void Give(size_t bytes)
    {
        bytes = std::min(bytes, held);
        if (memory != nullptr && bytes > 0)
        {
            held -= bytes;
            memory->Give(bytes);
        }
    }
    // Hands `path` on; it is held (counted) only while it is handed on.
    void List(std::u16string_view path)
    {
        const size_t bytes = NameHeapBytes<char16_t>(path.size());
        if (!Take(bytes))
        {
            return;
        }
        if (!(*listed)(path))
        {
            ended = true;
        }
        Give(bytes);
    }
};

// A node of the visited set, as the set holds it.
constexpr size_t kVisitedNodeBytes = sizeof(FolderId) + 4 * sizeof(void*);

bool LessNoCase(const std::u16string& a, const std::u16string& b)
{
    int c = CompareNoCase(a, b);
    return c != 0 ? c < 0 : a < b;
}

// The folder the caller named is followed when it is a link (a Log folder on another disk);
// links below it never are.
int OpenNamedFolder(const std::string& path)
{
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Lists `folder`, and with `recursive` its sub-folders depth first. A folder whose path reaches
// PATH_MAX is not entered: no request could name a file in it. Stops at once when the state ends.
void ListFolder(const std::u16string& folder, std::u16string_view filePattern, bool recursive,
                ListState& state, bool named = false, size_t folderBytes = SIZE_MAX)
{
    const std::string native = ToUtf8(folder.empty() ? std::u16string(u"/") : folder);
    const int fd = named ? OpenNamedFolder(native) : OpenFolderNoFollow(AT_FDCWD, native);
    if (fd < 0)
    {
        return;
    }
    FolderWalk walk;
    std::u16string path = folder;
    std::u16string listed;
    // Lists the folder `dir` (taken) at `path` and makes it the deepest level.
    auto enter = [&](int dir, std::string name, size_t nativeLength) {
        struct stat st
        {
        };
        if (::fstat(dir, &st) != 0 || !state.Take(kVisitedNodeBytes))
        {
            ::close(dir);
            return;
        }
        if (!state.visited.insert(FolderId{st.st_dev, st.st_ino}).second)
        {
            state.Give(kVisitedNodeBytes);
            ::close(dir);
            return;
        }
        const int listFd = ::dup(dir);
        if (listFd < 0)
        {
            ::close(dir);
            return;
        }
        // What this folder's names hold until they are listed; the sub-folders' names stay with
        // their level.
        size_t read = 0;
        size_t kept = 0;
        std::vector<DirEntry> entries;
        // A failed read lists what was gathered.
        ReadFolder(listFd, entries,
                   [&](size_t bytes)
                   {
                       if (!state.Take(bytes))
                       {
                           return false;
                       }
                       read += bytes;
                       return true;
                   });

        std::vector<std::u16string> files;
        std::vector<std::pair<std::u16string, std::string>> folders;
        for (DirEntry& entry : entries)
        {
            if (state.ended)
            {
                break;
            }
            if (entry.type == DT_DIR && !recursive)
            {
                continue;
            }
            const size_t wideBytes = NameHeapBytes<char16_t>(entry.name.size());
            std::u16string wide;
            bool isLinkToFolder = false;
            if (entry.type == DT_LNK)
            {
                struct stat target
                {
                };
                isLinkToFolder = ::fstatat(dir, entry.name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode);
            }
            if (entry.type == DT_DIR)
            {
                const size_t bytes = 2 * (sizeof(folders[0]) + sizeof(std::u16string) + sizeof(std::string)) +
                                     wideBytes + NameHeapBytes<char>(entry.name.size());
                if (!state.Take(bytes))
                {
                    break;
                }
                kept += bytes;
                folders.emplace_back(FromUtf8(entry.name), std::move(entry.name));
            }
            else if (!isLinkToFolder)
            {
                const size_t bytes = 2 * sizeof(std::u16string) + wideBytes;
                if (!state.Take(bytes))
                {
                    break;
                }
                wide = FromUtf8(entry.name);
                if (MatchWildcard(filePattern, wide))
                {
                    read += bytes;
                    files.push_back(std::move(wide));
                }
                else
                {
                    state.Give(bytes);
                }
            }
        }
        std::sort(files.begin(), files.end(), LessNoCase);
        for (const std::u16string& file : files)
        {
            if (state.ended)
            {
                break;
            }
            listed.assign(path);
            listed += u'/';
            listed += file;
            state.List(listed);
        }
        std::sort(folders.begin(), folders.end(),
                  [](const auto& a, const auto& b) { return LessNoCase(a.first, b.first); });
        WalkLevel& level = walk.Push(dir, FolderId{st.st_dev, st.st_ino}, std::move(name));
        level.pathLength = path.size();
        level.nativeLength = nativeLength;
        level.counted = kept;
        for (auto& [wideName, nativeName] : folders)
        {
            level.wide.push_back(std::move(wideName));
            level.children.push_back(std::move(nativeName));
        }
        state.Give(read);
    };
    enter(fd, std::string(), folderBytes != SIZE_MAX ? folderBytes : native.size());
    while (!walk.levels.empty() && !state.ended)
    {
        WalkLevel& level = walk.levels.back();
        if (level.next >= level.children.size())
        {
            state.Give(level.counted);
            walk.Pop();
            continue;
        }
        const size_t at = level.next++;
        const size_t nativeLength = level.nativeLength + 1 + level.children[at].size();
        if (nativeLength >= PATH_MAX)
        {
            continue;
        }
        std::string name = level.children[at];
        path.resize(level.pathLength);
        path += u'/';
        path += level.wide[at];
        int owned = -1;
        const int parent = walk.Current(owned);
        const int child = parent >= 0 ? OpenFolderNoFollow(parent, name) : -1;
        if (owned >= 0)
        {
            ::close(owned);
        }
        if (child >= 0)
        {
            enter(child, std::move(name), nativeLength);
        }
    }
}


bool AllDigitsText(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Temporary files are named "." + name + "." + pid + "." + counter + "." + ticks + ".tmp". A
// writer killed between creating and renaming one leaves it behind; the next write removes
// those whose process no longer exists.
void RemoveStaleTemporaries(int folder, const std::string& name)
{
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (dir == nullptr)
    {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    const std::string prefix = "." + name + ".";
    const std::string suffix = ".tmp";
    while (dirent* entry = ::readdir(dir))
    {
        std::string_view file(entry->d_name);
        if (file.size() <= prefix.size() + suffix.size() || file.substr(0, prefix.size()) != prefix ||
            file.substr(file.size() - suffix.size()) != suffix)
        {
            continue;
        }
        std::string_view middle = file.substr(prefix.size(), file.size() - prefix.size() - suffix.size());
        size_t first = middle.find('.');
        size_t second = first == std::string_view::npos ? first : middle.find('.', first + 1);
        if (second == std::string_view::npos || !AllDigitsText(middle.substr(0, first)) ||
            !AllDigitsText(middle.substr(first + 1, second - first - 1)) || !AllDigitsText(middle.substr(second + 1)) ||
            first > 9)
        {
            continue;
        }
        pid_t pid = static_cast<pid_t>(std::strtol(std::string(middle.substr(0, first)).c_str(), nullptr, 10));
        if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH)
        {
            continue; // a live writer (or one we may not signal) may still rename it
        }
        ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

// "text" + the system's reason + "!", e.g. "Error writing temporary INI file: No space left on device (28)!"
std::u16string WithReason(std::u16string_view text, int error)
{
    return std::u16string(text) + u": " + FromUtf8(std::strerror(error)) + u" (" + IntToString(error) + u")!";
}

} // namespace

bool WriteFully(int fd, std::string_view data)
{
    size_t done = 0;
    while (done < data.size())
    {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::u16string GetFileNameFromPath(std::u16string_view path)
{
    size_t pos = FindLastSeparator(path);
    return std::u16string(pos == std::u16string_view::npos ? path : path.substr(pos + 1));
}

PathResult CanonicalizePath(std::u16string_view path)
{
    if (path.find(u'\0') != std::u16string_view::npos)
    {
        return PathResult::Failure(u"Invalid path!");
    }
    // Root part: "X:", "\\server\share", "\" or nothing (relative).
    std::u16string root;
    size_t pos = 0;
    if (path.size() >= 2 && path[1] == u':')
    {
        root = path.substr(0, 2);
        pos = 2;
        if (pos < path.size() && IsSeparator(path[pos]))
        {
            root += u'\\';
            ++pos;
        }
    }
    else if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]))
    {
        root = u"\\\\";
        pos = 2;
        // Server and share belong to the root.
        for (int part = 0; part < 2 && pos < path.size(); ++part)
        {
            size_t end = pos;
            while (end < path.size() && !IsSeparator(path[end]))
            {
                ++end;
            }
            std::u16string_view segment = path.substr(pos, end - pos);
            if (segment == u"." || segment == u"..")
            {
                return PathResult::Failure(u"Invalid path!");
            }
            root += segment;
            pos = end;
            if (pos < path.size())
            {
                root += u'\\';
                ++pos;
            }
        }
    }
    else if (!path.empty() && IsSeparator(path[0]))
    {
        root = u"\\";
        pos = 1;
    }

    std::vector<std::u16string_view> segments;
    bool trailing = false;
    while (pos < path.size())
    {
        size_t end = pos;
        while (end < path.size() && !IsSeparator(path[end]))
        {
            ++end;
        }
        std::u16string_view segment = path.substr(pos, end - pos);
        trailing = end < path.size();
        pos = end < path.size() ? end + 1 : end;
        if (segment.empty() || segment == u".")
        {
            continue;
        }
        if (segment == u"..")
        {
            if (segments.empty())
            {
                return PathResult::Failure(u"Path leaves its root!");
            }
            segments.pop_back();
            continue;
        }
        segments.push_back(segment);
    }
    std::u16string result = root;
    for (size_t i = 0; i < segments.size(); ++i)
    {
        if (i > 0)
        {
            result += u'\\';
        }
        result += segments[i];
    }
    if (trailing && !segments.empty())
    {
        result += u'\\';
    }
    return PathResult::Success(std::move(result));
}

std::u16string AddTrailingBackslash(std::u16string_view text)
{
    std::u16string result(text);
    if (result.empty() || result.back() != u'\\')
    {
        result += u'\\';
    }
    return result;
}

std::u16string AddTrailingSeparator(std::u16string_view text)
{
    std::u16string result(text);
    if (result.empty() || result.back() != u'/')
    {
        result += u'/';
    }
    return result;
}

std::u16string GetCommandProgram(std::u16string_view commandLine)
{
    if (!commandLine.empty() && commandLine[0] == u'"')
    {
        size_t close = commandLine.find(u'"', 1);
        if (close != std::u16string_view::npos)
        {
            return std::u16string(commandLine.substr(1, close - 1));
        }
    }
    size_t blank = commandLine.find(u' ');
    if (blank != std::u16string_view::npos && blank > 0)
    {
        return std::u16string(commandLine.substr(0, blank));
    }
    return std::u16string(commandLine);
}

std::u16string GetCommandFolder(std::u16string_view commandLine)
{
    std::u16string_view program = commandLine;
    if (!commandLine.empty() && commandLine[0] == u'"')
    {
        size_t close = commandLine.find(u'"', 1);
        program = close != std::u16string_view::npos ? commandLine.substr(1, close - 1) : commandLine;
    }
    else
    {
        size_t blank = commandLine.find(u' ');
        if (blank != std::u16string_view::npos && blank > 0)
        {
            program = commandLine.substr(0, blank);
        }
    }
    size_t pos = FindLastSeparator(program);
    return pos == std::u16string_view::npos ? std::u16string() : std::u16string(program.substr(0, pos));
}

bool MatchWildcard(std::u16string_view pattern, std::u16string_view name)
{
    if (pattern == u"*.*" || pattern == u"*")
    {
        return true;
    }
    // Iterative glob with one back-tracking point for the last "*".
    auto match = [](std::u16string_view p, std::u16string_view n)
    {
        size_t pi = 0, ni = 0;
        size_t starP = std::u16string_view::npos, starN = 0;
        while (ni < n.size())
        {
            if (pi < p.size() && p[pi] == u'*')
            {
                starP = pi++;
                starN = ni;
            }
            else if (pi < p.size() && (p[pi] == u'?' || ToUpperChar(p[pi]) == ToUpperChar(n[ni])))
            {
                ++pi;
                ++ni;
            }
            else if (starP != std::u16string_view::npos)
            {
                pi = starP + 1;
                ni = ++starN;
            }
            else
            {
                return false;
            }
        }
        while (pi < p.size() && p[pi] == u'*')
        {
            ++pi;
        }
        return pi == p.size();
    };
    if (match(pattern, name))
    {
        return true;
    }
    if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == u".*" &&
        name.find(u'.') == std::u16string_view::npos)
    {
        return match(pattern.substr(0, pattern.size() - 2), name);
    }
    return false;
}

bool DeleteFolderTree(std::u16string_view folder)
{
    std::u16string path(folder);
    while (path.size() > 1 && path.back() == u'/')
    {
        path.pop_back();
    }
    if (path.empty())
    {
        return true;
    }
    if (path == u"/")
    {
        return false; // never the whole system
    }
    // The folders above are reached as FilePlace reaches them: a link a member of the service's
    // group put on the way (a terminal's folder swapped for one) leads no removal elsewhere.
    FilePlace place;
    if (!place.Open(ToUtf8(path), false))
    {
        return errno == ENOENT || errno == ENOTDIR; // nothing to walk
    }
    return DeleteFolderTreeAt(place.Folder(), place.Name());
}

bool DeleteFolderTreeAt(int parent, const std::string& name)
{
    int fd = OpenFolderNoFollow(parent, name);
    if (fd < 0)
    {
        int error = errno;
        if (error == ENOENT)
        {
            return true; // nothing to walk
        }
        // A link in its place is removed, never followed; a file in its place stays.
        struct stat st
        {
        };
        if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        {
            ::unlinkat(parent, name.c_str(), 0);
            return true;
        }
        return error == ENOTDIR;
    }
    bool ok = EmptyFolder(fd);
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    return ok;
}

int OpenFolderInPlace(const std::string& path)
{
    std::string refusedLink;
    return OpenFolderInPlace(path, refusedLink);
}

int OpenFolderInPlace(const std::string& path, std::string& refusedLink)
{
    FilePlace place;
    const bool reached = place.Open(path);
    const int error = errno;
    refusedLink = place.RefusedLink();
    if (!reached)
    {
        errno = error;
        return -1;
    }
    return OpenFolderNoFollow(place.Folder(), place.Name());
}

bool EmptyFolderBehindLink(const std::string& folder, mode_t mode)
{
    std::string target = folder;
    struct stat st
    {
    };
    if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    {
        // One link, made by whoever owns the folder that holds it; what it leads to may lie in
        // a folder others write, so nothing there is followed.
        std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t length = ::readlink(folder.c_str(), link.data(), link.size());
        if (length <= 0 || static_cast<size_t>(length) >= link.size())
            return false;
        link.resize(static_cast<size_t>(length));
        if (link[0] != '/')
        {
            const size_t slash = folder.rfind('/');
            link = (slash == std::string::npos ? std::string() : folder.substr(0, slash + 1)) + link;
        }
        target = std::move(link);
    }
    int fd = OpenFolderNoFollow(AT_FDCWD, target);
    if (fd < 0 && errno == ENOENT && ::mkdir(target.c_str(), 0770) == 0)
        fd = OpenFolderNoFollow(AT_FDCWD, target);
    if (fd < 0)
        return false;
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != mode)
        (void)::fchmod(fd, mode);
    return EmptyFolder(fd);
}

bool FileExists(std::u16string_view path)
{
    if (path.empty() || path.back() == u'/')
    {
        return false;
    }
    size_t slash = path.rfind(u'/');
    std::u16string_view name = slash == std::u16string_view::npos ? path : path.substr(slash + 1);
    if (!HasWildcard(name))
    {
        struct stat st
        {
        };
        return ::lstat(ToUtf8(path).c_str(), &st) == 0;
    }
    std::u16string folder = slash == std::u16string_view::npos
                                ? std::u16string(u".")
                                : std::u16string(slash == 0 ? u"/" : path.substr(0, slash));
    int fd = OpenNamedFolder(ToUtf8(folder));
    if (fd < 0)
    {
        return false;
    }
    std::vector<DirEntry> entries;
    ReadFolder(fd, entries);
    for (const DirEntry& entry : entries)
    {
        if (MatchWildcard(name, FromUtf8(entry.name)))
        {
            return true;
        }
    }
    return false;
}

bool ListFilesEach(std::u16string_view pattern, bool recursive, size_t folderBytes,
                   const std::function<bool(std::u16string_view path)>& listed, IListingMemory* memory)
{
    size_t slash = pattern.rfind(u'/');
    std::u16string folder =
        slash == std::u16string_view::npos ? std::u16string() : std::u16string(pattern.substr(0, slash));
    std::u16string_view filePattern =
        slash == std::u16string_view::npos ? pattern : pattern.substr(slash + 1);
    ListState state;
    state.memory = memory;
    // A bare pattern lists the current folder; names come back without a folder part.
    const std::function<bool(std::u16string_view)> bare = [&listed](std::u16string_view path)
    { return listed(path.substr(path.rfind(u"./", 0) == 0 ? 2 : 0)); };
    state.listed = slash == std::u16string_view::npos ? &bare : &listed;
    if (slash == std::u16string_view::npos)
    {
        ListFolder(u".", filePattern, recursive, state, true);
    }
    else if (folder.empty())
    {
        // "/pattern": the root folder; its entries are "/name".
        ListFolder(u"", filePattern, recursive, state, true);
    }
    else
    {
        ListFolder(folder, filePattern, recursive, state, true, folderBytes);
    }
    state.Give(state.held);
    return !state.ended;
}

std::u16string ListFiles(std::u16string_view pattern, bool recursive, size_t folderBytes)
{
    std::u16string result;
    ListFilesEach(pattern, recursive, folderBytes,
                  [&result](std::u16string_view path)
                  {
                      if (!result.empty())
                      {
                          result += u'\r';
                      }
                      result += path;
                      return true;
                  });
    return result;
}

std::u16string GetLastErrorText(int errorCode, std::u16string_view serverResponse)
{
    char buffer[256];
    // GNU strerror_r: returns the text, which may or may not be in the buffer.
    const char* text = ::strerror_r(errorCode, buffer, sizeof(buffer));
    std::u16string result = FromUtf8(text != nullptr ? text : "");
    if (!serverResponse.empty())
    {
        result += u'\n';
        result += serverResponse;
    }
    result += u'(';
    result += IntToString(errorCode);
    result += u')';
    return result;
}

std::u16string GetLastErrorText()
{
    int code = errno;
    return GetLastErrorText(code);
}

std::u16string GetProgramPath()
{
    std::string buffer(256, '\0');
    for (;;)
    {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0)
        {
            return {};
        }
        if (static_cast<size_t>(length) < buffer.size())
        {
            buffer.resize(static_cast<size_t>(length));
            return FromUtf8(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::u16string GetProgramFolder()
{
    const std::u16string path = GetProgramPath();
    const size_t slash = path.rfind(u'/');
    if (slash == std::u16string::npos)
    {
        return {};
    }
    return slash == 0 ? std::u16string(u"/") : path.substr(0, slash);
}

namespace
{

// A descriptor opened with O_NONBLOCK, kept only when it is a regular file; `blocking` gives it
// back its usual waits.
int KeepRegularFile(int fd, bool blocking)
{
    if (fd < 0)
        return -1;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        const int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        errno = error;
        return -1;
    }
    if (blocking)
    {
        const int status = ::fcntl(fd, F_GETFL);
        if (status >= 0)
            ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    }
    return fd;
}

} // namespace

int OpenRegularFileInPlace(const std::string& path, int flags)
{
    FilePlace place;
    if (!place.Open(path, (flags & O_NOFOLLOW) == 0))
        return -1;
    const int fd = KeepRegularFile(::openat(place.Folder(), place.Name().c_str(),
                                            flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0660),
                                   false);
    if (fd < 0 && errno == EISDIR)
        errno = EINVAL;
    return fd;
}

int OpenRegularFileForReading(const std::string& path, int flags)
{
    return KeepRegularFile(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | flags), true);
}

int OpenLogForAppend(const std::string& path, int flags)
{
    return OpenRegularFileInPlace(path, flags | O_APPEND | O_CREAT);
}

bool MakeFolderInPlace(const std::string& path, mode_t mode)
{
    FilePlace place;
    if (!place.Open(path))
        return false;
    if (::mkdirat(place.Folder(), place.Name().c_str(), mode) == 0)
        return true;
    if (errno != EEXIST)
        return false;
    struct stat st{};
    if (::fstatat(place.Folder(), place.Name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (S_ISDIR(st.st_mode))
        return true;
    errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    return false;
}

mode_t CurrentUmask()
{
    // umask() itself would change the mask for a moment under other threads.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("Umask:", 0) == 0)
        {
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
        }
    }
    return 022;
}


namespace
{

constexpr int kMaxLinks = 40;

// A link in this folder was put there by its owner alone: root or we.
bool OwnerAloneWrites(const struct stat& folder)
{
    return (folder.st_uid == 0 || folder.st_uid == ::geteuid()) && (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether only root may write what `st` describes: root's, and writable by neither others nor a
// group but root's own (gid 0, which root alone is in; what root makes under the engine's umask
// 007 is group-writable).
bool OnlyRootWrites(const struct stat& st)
{
    return st.st_uid == 0 && (st.st_mode & S_IWOTH) == 0 && ((st.st_mode & S_IWGRP) == 0 || st.st_gid == 0);
}

// POSIX ACLs as the kernel stores them in their extended attributes: a version 2 header, then
// entries of {tag, permissions, id}, little-endian.
constexpr uint16_t kAclUser = 0x02;
constexpr uint16_t kAclGroupObject = 0x04;
constexpr uint16_t kAclGroup = 0x08;
constexpr uint16_t kAclMask = 0x10;
constexpr uint16_t kAclOther = 0x20;
constexpr uint16_t kAclWrite = 0x02;

uint32_t LittleEndian(std::string_view bytes, size_t at, size_t size)
{
    uint32_t value = 0;
    for (size_t i = size; i-- > 0;)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Whether an ACL gives any of `permissions` to anyone but root (and `alsoGroup`): a user or
// group it names other than those, the owning group when it is neither, each as far as the mask
// lets them, or others. One that cannot be read counts as giving them.
bool AclGivesOthers(std::string_view acl, uint32_t permissions, gid_t owningGroup, gid_t alsoGroup = 0)
{
    if (acl.size() < 4 || (acl.size() - 4) % 8 != 0 || LittleEndian(acl, 0, 4) != 2)
        return true;
    uint32_t mask = 07;
    for (size_t at = 4; at < acl.size(); at += 8)
        if (LittleEndian(acl, at, 2) == kAclMask)
            mask = LittleEndian(acl, at + 2, 2);
    for (size_t at = 4; at < acl.size(); at += 8)
    {
        const uint32_t tag = LittleEndian(acl, at, 2);
        const uint32_t id = LittleEndian(acl, at + 4, 4);
        const uint32_t given = LittleEndian(acl, at + 2, 2) & permissions;
        const bool masked = (given & mask) != 0;
        const bool ours = (tag == kAclGroup ? id == 0 || id == alsoGroup : id == 0);
        if ((tag == kAclOther && given != 0) || ((tag == kAclUser || tag == kAclGroup) && !ours && masked) ||
            (tag == kAclGroupObject && owningGroup != 0 && owningGroup != alsoGroup && masked))
            return true;
    }
    return false;
}

// The ACL `name` of the file open at `fd` (an O_PATH descriptor too), empty when it has none.
// False when it cannot be read.
bool ReadAcl(int fd, const char* name, std::string& acl)
{
    for (int tries = 0; tries < 8; ++tries)
    {
        acl.assign(acl.size() < 4096 ? 4096 : acl.size() * 2, '\0');
        ssize_t got = ::fgetxattr(fd, name, acl.data(), acl.size());
        // An O_PATH descriptor reads no attribute itself; its file does through /proc.
        if (got < 0 && errno == EBADF)
            got = ::getxattr(("/proc/self/fd/" + std::to_string(fd)).c_str(), name, acl.data(), acl.size());
        if (got >= 0)
        {
            acl.resize(static_cast<size_t>(got));
            return true;
        }
        if (errno == ENODATA || errno == ENOTSUP)
        {
            acl.clear();
            return true;
        }
        if (errno != ERANGE)
            return false;
    }
    return false;
}

// Whether an ACL lets others than root change the file open at `fd` (`st`: its fstat) beyond what
// its mode bits show, or, for a folder, its default ACL lets them change what is made in it later.
// With an ACL the group bits are its mask: without the group's write bit no entry it names may
// write, and others' entry is the others' bits.
bool AclLetsOthersChange(int fd, const struct stat& st, bool defaultToo = true)
{
    if (S_ISLNK(st.st_mode))
        return false;
    std::string acl;
    if ((st.st_mode & S_IWGRP) != 0 &&
        (!ReadAcl(fd, "system.posix_acl_access", acl) || (!acl.empty() && AclGivesOthers(acl, kAclWrite, st.st_gid))))
        return true;
    // What root makes in the folder gets root's group, or the folder's where that is inherited.
    return defaultToo && S_ISDIR(st.st_mode) &&
           (!ReadAcl(fd, "system.posix_acl_default", acl) ||
            (!acl.empty() && AclGivesOthers(acl, kAclWrite, (st.st_mode & S_ISGID) != 0 ? st.st_gid : 0)));
}

// OnlyRootWrites with the ACLs of the file open at `fd`.
bool OnlyRootWritesFile(int fd, const struct stat& st, bool defaultToo = true)
{
    return OnlyRootWrites(st) && !AclLetsOthersChange(fd, st, defaultToo);
}

enum class EntryWriters
{
    RootOnly,
    Others,
    Replaced, // the name no longer names the entry `st` describes
};

// OnlyRootWritesFile for the entry `name` of the folder open at `folderFd`, never through a link.
EntryWriters WhoWritesEntry(int folderFd, const std::string& name, const struct stat& st)
{
    if (!OnlyRootWrites(st))
        return EntryWriters::Others;
    if (S_ISLNK(st.st_mode) || ((st.st_mode & S_IWGRP) == 0 && !S_ISDIR(st.st_mode)))
        return EntryWriters::RootOnly;
    UniqueFd entry(::openat(folderFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat now{};
    if (entry.Get() < 0 || ::fstat(entry.Get(), &now) != 0)
        return errno == ENOENT ? EntryWriters::Replaced : EntryWriters::Others;
    // A freed inode's number is soon given to whatever is made next: a link made where the file
    // was may carry the file's number, and is no file to judge by its mode.
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino || (now.st_mode & S_IFMT) != (st.st_mode & S_IFMT))
        return EntryWriters::Replaced;
    return OnlyRootWritesFile(entry.Get(), now) ? EntryWriters::RootOnly : EntryWriters::Others;
}

// How often a name in a folder only root changes is looked at again when it was replaced while
// it was judged: root's own programs swap files there, and only root can. A busy machine may
// let a program swapping in a loop run between any two looks, many times over.
constexpr int kSwapLooks = 64;

// Nobody but root may change which entries this folder (open at `fd`) holds.
bool OnlyRootChangesEntries(int fd, const struct stat& folder)
{
    return OnlyRootWritesFile(fd, folder, false) || (folder.st_uid == 0 && (folder.st_mode & S_ISVTX) != 0);
}

// The parts of a path in the order they are walked, last part first (taken from the back).
void PushParts(std::vector<std::string>& pending, std::string_view path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size())
    {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start && path.substr(start, end - start) != ".")
            parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

std::string JoinPath(const std::string& folder, const std::string& name)
{
    if (folder.empty())
        return name;
    return folder == "/" ? "/" + name : folder + "/" + name;
}

} // namespace

FilePlace::~FilePlace()
{
    if (m_folder >= 0)
        ::close(m_folder);
}

std::string FilePlace::Path() const { return JoinPath(m_folderPath, m_name); }

int FilePlace::OpenForReading() const
{
    return ::openat(m_folder, m_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

bool FilePlace::Open(const std::string& path, bool followLast)
{
    if (m_folder >= 0)
        ::close(m_folder);
    m_folder = -1;
    m_name.clear();
    m_refusedLink.clear();
    m_onlyRoot = true;
    std::vector<std::string> pending;
    PushParts(pending, path);
    if (pending.empty())
    {
        errno = EINVAL;
        return false;
    }
    const bool absolute = path[0] == '/';
    UniqueFd current(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    m_folderPath = absolute ? "/" : "";
    struct stat folder
    {
    };
    if (current.Get() < 0 || ::fstat(current.Get(), &folder) != 0)
        return false;
    m_onlyRoot = OnlyRootChangesEntries(current.Get(), folder);
    int links = 0;
    while (!pending.empty())
    {
        const std::string part = std::move(pending.back());
        pending.pop_back();
        struct stat st
        {
        };
        const bool present = ::fstatat(current.Get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!present && (errno != ENOENT || !pending.empty()))
            return false;
        if (present && S_ISLNK(st.st_mode) && OwnerAloneWrites(folder) && (followLast || !pending.empty()))
        {
            if (++links > kMaxLinks)
            {
                errno = ELOOP;
                return false;
            }
            std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
            const ssize_t length = ::readlinkat(current.Get(), part.c_str(), target.data(), target.size());
            if (length <= 0 || static_cast<size_t>(length) >= target.size())
            {
                errno = length < 0 ? errno : ELOOP; // changed while it was read
                return false;
            }
            target.resize(static_cast<size_t>(length));
            if (target[0] == '/')
            {
                UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (root.Get() < 0 || ::fstat(root.Get(), &folder) != 0)
                    return false;
                current = std::move(root);
                m_folderPath = "/";
                m_onlyRoot = m_onlyRoot && OnlyRootChangesEntries(current.Get(), folder);
            }
            PushParts(pending, target);
            // A last link to its own folder (".") or to "/" names that folder: its "." entry.
            if (pending.empty())
                pending.emplace_back(".");
            continue;
        }
        if (pending.empty())
        {
            // The last part: a file, none yet, or a link not to be followed.
            m_name = part;
            if (present && S_ISLNK(st.st_mode) && followLast)
                m_refusedLink = Path();
            m_folder = current.Release();
            return true;
        }
        if (present && S_ISLNK(st.st_mode))
        {
            m_refusedLink = JoinPath(m_folderPath, part);
            errno = ELOOP;
            return false;
        }
        UniqueFd next(::openat(current.Get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.Get() < 0 || ::fstat(next.Get(), &folder) != 0)
            return false;
        current = std::move(next);
        m_onlyRoot = m_onlyRoot && OnlyRootChangesEntries(current.Get(), folder);
        if (part != "..")
            m_folderPath = JoinPath(m_folderPath, part);
        else if (m_folderPath.empty() || m_folderPath.ends_with(".."))
            m_folderPath = JoinPath(m_folderPath, part);
        else if (m_folderPath != "/")
        {
            const size_t slash = m_folderPath.rfind('/');
            m_folderPath = slash == std::string::npos ? "" : slash == 0 ? "/" : m_folderPath.substr(0, slash);
        }
    }
    errno = EINVAL;
    return false;
}

bool OnlyRootChangesItself(int fd, const struct stat& st)
{
    return OnlyRootWritesFile(fd, st);
}

bool AclOpensToOthers(int fd, const struct stat& st, gid_t alsoGroup)
{
    // Without group bits the mask lets no entry the ACL names open it.
    std::string acl;
    return (st.st_mode & S_IRWXG) != 0 && !S_ISLNK(st.st_mode) &&
           (!ReadAcl(fd, "system.posix_acl_access", acl) ||
            (!acl.empty() && AclGivesOthers(acl, 07, st.st_gid, alsoGroup)));
}

namespace
{
std::string JudgedInPlaceOf(const std::string& path);
} // namespace

bool OthersThanRootCanChange(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return true;
    // A name swapped between a link and a file while the path is followed (by root's own program,
    // where only root changes the folders) makes a link read fail or leaves a link as the name:
    // the path is looked up again, a few times.
    std::string judged = path;
    for (int attempt = 1;; ++attempt)
    {
        FilePlace place;
        if (!place.Open(judged))
        {
            if ((errno == EINVAL || errno == ELOOP) && attempt < kSwapLooks)
                continue;
            // A folder on the way is missing (root's program removing and making it again): only
            // who may make it there could make the path. Back meanwhile: looked up again.
            if ((errno == ENOENT || errno == ENOTDIR) && attempt < kSwapLooks)
            {
                judged = JudgedInPlaceOf(judged);
                continue;
            }
            return true;
        }
        if (!place.OnlyRootCanChangeFolders())
            return true;
        struct stat st{};
        if (::fstatat(place.Folder(), place.Name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        {
            if (errno != ENOENT)
                return true;
            // Missing: only who may add entries to its folder could make it. A folder removed
            // meanwhile (by root: only root changes the folders above) is looked up again.
            struct stat folder{};
            if (::fstat(place.Folder(), &folder) != 0)
                return true;
            if (folder.st_nlink == 0 && attempt < kSwapLooks)
                continue;
            return !OnlyRootWritesFile(place.Folder(), folder);
        }
        struct stat folder{};
        if (S_ISLNK(st.st_mode) && attempt < kSwapLooks && ::fstat(place.Folder(), &folder) == 0 &&
            OwnerAloneWrites(folder))
            continue;
        // A link left as the name lies where FilePlace follows none: others may have put it there.
        if (S_ISLNK(st.st_mode))
            return true;
        const EntryWriters writers = WhoWritesEntry(place.Folder(), place.Name(), st);
        if (writers == EntryWriters::Replaced && attempt < kSwapLooks)
            continue;
        return writers != EntryWriters::RootOnly;
    }
}

std::string FirstInFolderOthersCanChange(const std::string& folder, size_t maxEntries)
{
    TreeWalk walk;
    walk.EntriesLeft = maxEntries;
    return FirstInFolderOthersCanChange(folder, walk);
}

std::string FirstInFolderOthersCanChange(const std::string& folder, TreeWalk& walk)
{
    if (OthersThanRootCanChange(folder))
        return folder;
    // The whole tree, walked with a list rather than recursion: a root-only folder may hold a
    // folder the group writes, and what the engine writes there (a terminal's ToPC, a log) is
    // as much the group's choice as an entry at the top. Folders reached through links are
    // walked once each.
    struct Pending
    {
        std::string Shown; // as the caller names it
        std::string Real;  // with its final links followed
    };
    std::vector<Pending> pending{{folder, FollowFinalLinks(folder)}};
    std::set<std::pair<dev_t, ino_t>>& walked = walk.Walked;
    while (!pending.empty())
    {
        const Pending current = std::move(pending.back());
        pending.pop_back();
        // One lookup of the folder's path, then each entry relative to it: the work stays linear
        // in the tree, however deep.
        const int dirFd = ::open(current.Real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0)
        {
            if (errno == ENOENT && current.Shown == folder)
                return {};
            // A folder below that root removed or replaced since it was listed (a session's
            // work folder): whatever the name holds now is judged in its place.
            if ((errno == ENOENT || errno == ENOTDIR || errno == ELOOP) && current.Shown != folder &&
                !OthersThanRootCanChange(current.Real))
                continue;
            return current.Shown;
        }
        struct stat self{};
        if (::fstat(dirFd, &self) != 0)
        {
            ::close(dirFd);
            return current.Shown;
        }
        if (!walked.insert({self.st_dev, self.st_ino}).second)
        {
            ::close(dirFd);
            continue;
        }
        DIR* dir = ::fdopendir(::dup(dirFd));
        if (dir == nullptr)
        {
            ::close(dirFd);
            return current.Shown;
        }
        std::vector<std::string> names;
        bool tooMany = false;
        while (const dirent* entry = ::readdir(dir))
        {
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..")
                continue;
            if (walk.EntriesLeft == 0)
            {
                tooMany = true;
                break;
            }
            --walk.EntriesLeft;
            names.emplace_back(name);
        }
        ::closedir(dir);
        if (tooMany)
        {
            ::close(dirFd);
            return folder;
        }
        for (const std::string& name : names)
        {
            const std::string entry = JoinPath(current.Real, name);
            const std::string shown = JoinPath(current.Shown, name);
            // The folders above are root's alone, checked on the way down: a plain entry is
            // judged by itself, a link by where it leads, and a name replaced meanwhile (by root)
            // is looked at again.
            struct stat st{};
            bool gone = false;
            EntryWriters writers = EntryWriters::Replaced;
            for (int look = 1; writers == EntryWriters::Replaced && look <= kSwapLooks; ++look)
            {
                if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                {
                    gone = errno == ENOENT;
                    writers = EntryWriters::Others;
                    break;
                }
                if (S_ISLNK(st.st_mode))
                    writers = OthersThanRootCanChange(entry) ? EntryWriters::Others : EntryWriters::RootOnly;
                else
                    writers = WhoWritesEntry(dirFd, name, st);
            }
            if (gone)
                continue; // gone meanwhile: nothing to change
            if (writers != EntryWriters::RootOnly)
            {
                ::close(dirFd);
                return shown;
            }
            // A folder whose path reaches PATH_MAX is not entered: nothing the programs name can
            // lie in it.
            if (entry.size() + 2 >= PATH_MAX)
                continue;
            if (S_ISDIR(st.st_mode))
                pending.push_back({shown, entry});
            else if (S_ISLNK(st.st_mode) && ::stat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                pending.push_back({shown, FollowFinalLinks(entry)});
        }
        ::close(dirFd);
    }
    return {};
}

std::string FolderAbove(std::string_view path)
{
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0)
        return "/";
    return std::string(path.substr(0, slash));
}

std::u16string FolderAbove(std::u16string_view path)
{
    return FromUtf8(FolderAbove(ToUtf8(path)));
}

namespace
{

// `path` if it is there (or is a link), else the missing entry of its nearest existing folder:
// whoever may add that entry (a folder others write, or a sticky one) may make the path.
std::string JudgedInPlaceOf(const std::string& path)
{
    std::string missing;
    std::string at = path;
    struct stat st{};
    while (at != "/" && ::lstat(at.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
    {
        missing = at;
        at = FolderAbove(at);
    }
    return missing.empty() ? path : missing;
}

// The first thing of `served` others than root can change, `there` in place of its path (see
// JudgedInPlaceOf; `missing` when it is not there), or empty.
std::string FirstChangeable(const ServedPath& served, const std::string& there, bool missing, TreeWalk& walk)
{
    struct stat st{};
    std::string found;
    if (missing)
        found = OthersThanRootCanChange(there) ? served.Path : std::string();
    else if (served.What == ServedPath::Kind::Tree)
    {
        const size_t left = walk.EntriesLeft;
        const size_t allowed = std::min<size_t>(left, 100000);
        walk.EntriesLeft = allowed;
        found = FirstInFolderOthersCanChange(there, walk);
        walk.EntriesLeft = left - (allowed - walk.EntriesLeft);
    }
    else if (served.What == ServedPath::Kind::Device)
    {
        // Root's node in folders only root changes (a link to it only from such folders): a
        // plain file or a FIFO there is no device of the system's.
        // Every link on the way is followed by itself: one in a folder others change stays the name.
        std::string node = there;
        if (::lstat(node.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        {
            FilePlace place;
            node = place.Open(there) && place.OnlyRootCanChangeFolders() ? place.Path() : std::string();
        }
        const bool device = !node.empty() && ::lstat(node.c_str(), &st) == 0 &&
                            (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) && st.st_uid == 0;
        found = !device || OthersThanRootCanChange(FolderAbove(node)) ? there : std::string();
    }
    else
        found = OthersThanRootCanChange(there) ? there : std::string();
    return found;
}

} // namespace

std::string FirstServedPathOthersCanChange(const std::vector<ServedPath>& paths, size_t maxEntries)
{
    TreeWalk walk;
    walk.EntriesLeft = maxEntries;
    std::set<std::pair<std::string, ServedPath::Kind>> judged;
    for (const ServedPath& served : paths)
    {
        if (!judged.insert({served.Path, served.What}).second)
            continue;
        if (served.What == ServedPath::Kind::Unresolved)
            return served.Path;
        if (served.Path.empty() || served.Path[0] != '/')
            return served.Path.empty() ? std::string("(an empty path)") : served.Path;
        // What is missing may change while it is judged (root's program making a folder on the
        // way again): the path is judged again in the new place of what is missing. A tree once
        // walked is not: its folders count as walked.
        std::string found;
        for (int look = 1;; ++look)
        {
            const std::string there = JudgedInPlaceOf(served.Path);
            struct stat st{};
            const bool missing = there != served.Path || ::lstat(there.c_str(), &st) != 0;
            found = FirstChangeable(served, there, missing, walk);
            if (found.empty() || (!missing && served.What == ServedPath::Kind::Tree) || look == kSwapLooks ||
                JudgedInPlaceOf(served.Path) == there)
                break;
        }
        if (!found.empty())
            return found;
    }
    return {};
}

std::u16string RegularFileProblem(const std::string& path)
{
    // Looked at, never opened: closing a descriptor of a database file would drop every POSIX
    // lock this process's SQLite connections hold on it.
    FilePlace place;
    struct stat st{};
    if (!place.Open(path) || ::fstatat(place.Folder(), place.Name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? std::u16string() : GetLastErrorText(errno);
    if (S_ISLNK(st.st_mode))
        return GetLastErrorText(ELOOP);
    if (!S_ISREG(st.st_mode))
        return u"not a regular file";
    return {};
}

std::string FollowFinalLinks(const std::string& path)
{
    FilePlace place;
    return place.Open(path) ? place.Path() : path;
}

namespace
{

enum class Replace
{
    Anything, // whatever file is there (never a link)
    Nothing,  // only where no file is
    Opened,   // only the file the caller opened
};

// Writes `data` to a new temporary file in the place's folder, syncs it, gives it `mode` and
// renames it over the place's name. The target is never seen half-written, never written through
// a link, and never replaced when it is not what `replace` allows.
bool WriteThroughTemporary(const FilePlace& place, Replace replace, const struct stat* opened, std::string_view data,
                           mode_t mode, const struct stat* owner, std::u16string& error, int& errorNumber,
                           std::u16string_view what)
{
    errorNumber = 0;
    const int folder = place.Folder();
    const std::string& name = place.Name();
    static std::atomic<unsigned> counter{0};

    // What lies there now may not be a link: the rename would put our file in its place,
    // never behind it, but it is not the file the caller means.
    auto check = [&](std::u16string_view step) {
        struct stat st
        {
        };
        const bool present = ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        int reason = 0;
        if (present && S_ISLNK(st.st_mode))
            reason = ELOOP;
        else if (replace == Replace::Opened &&
                 (!present || st.st_dev != opened->st_dev || st.st_ino != opened->st_ino))
            reason = ESTALE;
        if (reason == 0)
            return true;
        errorNumber = reason;
        error = WithReason(std::u16string(step) + std::u16string(what), reason);
        return false;
    };
    if (!check(u"Error replacing "))
        return false;

    RemoveStaleTemporaries(folder, name);

    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt)
    {
        auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
        temp = "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + "." +
               std::to_string(ticks % 1000000) + ".tmp";
        fd = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
        {
            break;
        }
    }
    if (fd < 0)
    {
        errorNumber = errno;
        error = WithReason(u"Error creating temporary " + std::u16string(what), errorNumber);
        return false;
    }
    bool ok = WriteFully(fd, data);
    if (ok && owner != nullptr)
    {
        // Keeps the owner when we may (root); otherwise the file stays ours.
        if (::fchown(fd, owner->st_uid, owner->st_gid) != 0)
        {
            // Not root: the group alone may still be ours to give (a group we belong to).
            if (::fchown(fd, static_cast<uid_t>(-1), owner->st_gid) != 0)
            {
                (void)0;
            }
        }
    }
    ok = ok && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    int reason = ok ? 0 : errno;
    if (::close(fd) != 0 && ok)
    {
        ok = false;
        reason = errno;
    }
    if (!ok)
    {
        ::unlinkat(folder, temp.c_str(), 0);
        errorNumber = reason;
        error = WithReason(u"Error writing temporary " + std::u16string(what), reason);
        return false;
    }
    const bool noReplace = replace == Replace::Nothing;
    if (!check(u"Error replacing "))
    {
        ::unlinkat(folder, temp.c_str(), 0);
        return false;
    }
    const int renamed = ::renameat2(folder, temp.c_str(), folder, name.c_str(), noReplace ? RENAME_NOREPLACE : 0);
    if (renamed != 0)
    {
        reason = errno;
        ::unlinkat(folder, temp.c_str(), 0);
        errorNumber = reason;
        error = WithReason(noReplace ? u"Error creating " + std::u16string(what) : u"Error replacing " + std::u16string(what),
                           reason);
        return false;
    }
    const int dirFd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0)
    {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

// The place of `target`, or false with the error of a writer that cannot begin.
bool OpenPlace(FilePlace& place, const std::string& target, std::u16string& error, int& errorNumber,
               std::u16string_view what)
{
    if (place.Open(target))
        return true;
    errorNumber = errno;
    error = WithReason(u"Error creating temporary " + std::u16string(what), errorNumber);
    return false;
}

} // namespace

bool ReplaceFileAtomically(const std::string& target, std::string_view data, mode_t mode, const struct stat* owner,
                           std::u16string& error, std::u16string_view what)
{
    int errorNumber = 0;
    FilePlace place;
    return OpenPlace(place, target, error, errorNumber, what) &&
           WriteThroughTemporary(place, Replace::Anything, nullptr, data, mode, owner, error, errorNumber, what);
}

bool ReplaceOpenedFile(const FilePlace& place, const struct stat* opened, std::string_view data, mode_t mode,
                       const struct stat* owner, std::u16string& error, std::u16string_view what)
{
    int errorNumber = 0;
    return WriteThroughTemporary(place, opened != nullptr ? Replace::Opened : Replace::Nothing, opened, data, mode,
                                 owner, error, errorNumber, what);
}

bool CreateFileAtomically(const std::string& target, std::string_view data, mode_t mode, std::u16string& error,
                          int& errorNumber, std::u16string_view what)
{
    FilePlace place;
    return OpenPlace(place, target, error, errorNumber, what) &&
           WriteThroughTemporary(place, Replace::Nothing, nullptr, data, mode, nullptr, error, errorNumber, what);
}

bool ReplaceFileKeepingAccess(const std::string& target, std::string_view data, mode_t widest,
                              std::u16string& error, std::u16string_view what, const std::string& groupFolder)
{
    int errorNumber = 0;
    FilePlace place;
    if (!OpenPlace(place, target, error, errorNumber, what))
        return false;
    // The owner and mode of the very file that is replaced, never of one a link leads to.
    struct stat current{};
    if (::fstatat(place.Folder(), place.Name().c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0)
    {
        if (S_ISLNK(current.st_mode))
        {
            error = WithReason(u"Error replacing " + std::u16string(what), ELOOP);
            return false;
        }
        return WriteThroughTemporary(place, Replace::Opened, &current, data, current.st_mode & widest & 07777,
                                     &current, error, errorNumber, what);
    }
    if (errno != ENOENT)
    {
        error = WithReason(u"Error reading " + std::u16string(what), errno);
        return false;
    }
    // A new file belongs to us and to the group of the folder it really lands in: through a link
    // (the installed program folder's Connections.ini), that of the data folder, not the link's
    // own root:root folder. The service account reads it through that group.
    struct stat folderStat{};
    const int statted = groupFolder.empty() ? ::fstat(place.Folder(), &folderStat)
                                            : ::stat(groupFolder.c_str(), &folderStat);
    if (statted != 0)
    {
        error = WithReason(u"Error creating temporary " + std::u16string(what), errno);
        return false;
    }
    struct stat owner{};
    owner.st_uid = ::geteuid();
    owner.st_gid = folderStat.st_gid;
    return WriteThroughTemporary(place, Replace::Nothing, nullptr, data, widest & 07777, &owner, error, errorNumber,
                                 what);
}

} // namespace tess
