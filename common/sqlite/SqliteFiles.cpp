#include "common/sqlite/SqliteFiles.h"

#include "common/FileHelpers.h"
#include "common/TextHelpers.h"

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace tess
{

namespace
{

using OpenCall = int (*)(const char* path, int flags, int mode);
using UnlinkCall = int (*)(const char* path);

// SQLite's own open(), set once before the guard is installed. Atomic: a thread may reach the
// guard through SQLite's table without any other ordering with the installing thread.
std::atomic<OpenCall> g_sqliteOpen{nullptr};
std::atomic<UnlinkCall> g_sqliteUnlink{nullptr};

thread_local std::string t_refused;

void NoteOpened(const char* path, int flags);

int GuardedOpen(const char* path, int flags, int mode)
{
    const int fd = g_sqliteOpen.load(std::memory_order_acquire)(path, flags | O_NONBLOCK | O_NOCTTY, mode);
    if (fd < 0)
        return fd;
    struct stat st{};
    if (::fstat(fd, &st) == 0)
    {
        // SQLite opens its own files with O_NOFOLLOW; without it only the database's folder (for
        // an fsync) and its source of random bytes, neither of which a group member can replace.
        const bool ownFile = (flags & O_NOFOLLOW) != 0;
        if (S_ISREG(st.st_mode) || (!ownFile && (S_ISDIR(st.st_mode) || S_ISCHR(st.st_mode))))
        {
            if (S_ISREG(st.st_mode))
                NoteOpened(path, flags);
            if ((flags & O_NONBLOCK) == 0)
            {
                const int status = ::fcntl(fd, F_GETFL);
                if (status >= 0)
                    ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
            }
            return fd;
        }
    }
    // Nothing of ours holds a lock on a FIFO or device: closing this descriptor drops none.
    ::close(fd);
    t_refused = std::string("Unable to read ") + (path != nullptr ? path : "") + ": not a regular file!";
    errno = EPERM;
    return -1;
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// A super-journal's tail after "<database>-mj": six hex digits, '9', two hex digits.
bool IsSuperJournalTail(std::string_view tail)
{
    if (tail.size() != 9 || tail[6] != '9')
        return false;
    for (std::size_t i = 0; i < tail.size(); ++i)
        if (i != 6 && !IsHexDigit(tail[i]))
            return false;
    return true;
}

// Whether `path` is a side file or a super-journal of some database, by its name alone.
bool IsSideFileName(std::string_view path)
{
    for (const char* suffix : kSqliteSideFileSuffixes)
        if (path.ends_with(suffix))
            return true;
    return path.size() > 12 && path.substr(path.size() - 12, 3) == "-mj" &&
           IsSuperJournalTail(path.substr(path.size() - 9));
}

// The databases this process opened for writing, as SQLite names them (their side files and
// super-journals are named after them). A few per process, kept for its life.
std::mutex g_databasesLock;
std::set<std::string>& Databases()
{
    static std::set<std::string> databases;
    return databases;
}

// The file this thread last made anew (O_CREAT | O_EXCL): SQLite's temporary files are deleted
// right after their open, on the same thread.
thread_local std::string t_made;

void NoteOpened(const char* path, int flags)
{
    if (path == nullptr)
        return;
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
        t_made = path;
        return;
    }
    // A planted hot journal makes SQLite read its super-journal, whatever it names, read-only:
    // only a file SQLite opens for writing counts as a database.
    if ((flags & O_ACCMODE) != O_RDWR || IsSideFileName(path))
        return;
    const std::lock_guard<std::mutex> lock(g_databasesLock);
    Databases().insert(path);
}

} // namespace

bool SqliteMayDelete(std::string_view path)
{
    if (!t_made.empty() && path == t_made)
        return true;
    const std::lock_guard<std::mutex> lock(g_databasesLock);
    for (const std::string& database : Databases()) {
        if (path.size() <= database.size() || path.substr(0, database.size()) != database)
            continue;
        const std::string_view tail = path.substr(database.size());
        for (const char* suffix : kSqliteSideFileSuffixes)
            if (tail == suffix)
                return true;
        if (tail.starts_with("-mj") && IsSuperJournalTail(tail.substr(3)))
            return true;
    }
    return false;
}

namespace
{

int GuardedUnlink(const char* path)
{
    const std::string name = path != nullptr ? path : "";
    // A hot journal names its super-journal by any path, and SQLite deletes that file after the
    // rollback: planted, it would delete whatever the name says.
    if (!SqliteMayDelete(name))
    {
        t_refused = "Unable to delete " + name + ": not a file of SQLite's!";
        errno = EPERM;
        return -1;
    }
    if (name == t_made)
        t_made.clear();
    return g_sqliteUnlink.load(std::memory_order_acquire)(path);
}

void InstallGuard()
{
    sqlite3_initialize();
    // Every unix VFS ("unix", "unix-excl", "unix-dotfile", ...) shares one table of system calls.
    sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xGetSystemCall == nullptr || vfs->xSetSystemCall == nullptr)
        return;
    sqlite3_syscall_ptr current = vfs->xGetSystemCall(vfs, "open");
    if (current == nullptr)
        return;
    g_sqliteOpen.store(reinterpret_cast<OpenCall>(current), std::memory_order_release);
    vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&GuardedOpen));
    if (sqlite3_syscall_ptr unlinkCall = vfs->xGetSystemCall(vfs, "unlink"); unlinkCall != nullptr)
    {
        g_sqliteUnlink.store(reinterpret_cast<UnlinkCall>(unlinkCall), std::memory_order_release);
        vfs->xSetSystemCall(vfs, "unlink", reinterpret_cast<sqlite3_syscall_ptr>(&GuardedUnlink));
    }
}

} // namespace

std::u16string SqliteFilesProblem(const std::u16string& path)
{
    FilePlace place;
    if (!place.Open(ToUtf8(path)))
        return u"Unable to open " + path + u": " + GetLastErrorText() + u"!";
    const std::string reached = place.Path();
    if (const std::u16string problem = RegularFileProblem(reached); !problem.empty())
        return u"Unable to read " + path + u": " + problem + u"!";
    // SQLite names the side files after the file a permitted link leads to.
    const std::string real = FollowFinalLinks(reached);
    for (const char* suffix : kSqliteSideFileSuffixes)
        if (const std::u16string problem = RegularFileProblem(real + suffix); !problem.empty())
            return u"Unable to read " + path + FromUtf8(suffix) + u": " + problem + u"!";
    return {};
}

void GuardSqliteOpens()
{
    static std::once_flag once;
    std::call_once(once, InstallGuard);
}

std::u16string TakeSqliteOpenRefusal()
{
    if (t_refused.empty())
        return {};
    const std::u16string text = FromUtf8(t_refused);
    t_refused.clear();
    return text;
}

} // namespace tess
