#include "common/sqlite/SqliteFiles.h"

#include "common/FileHelpers.h"
#include "common/TextHelpers.h"

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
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

// What SQLite itself deletes: a side file, a super-journal ("-mj", six hex digits, '9', two hex
// digits) or one of its temporary files. A hot journal names its super-journal by any path, and
// SQLite deletes that file after the rollback: planted, it would delete whatever the name says.
bool IsSqliteOwnName(const std::string& path)
{
    for (const char* suffix : kSqliteSideFileSuffixes)
        if (path.ends_with(suffix))
            return true;
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.starts_with("etilqs_"))
        return true;
    if (name.size() < 13)
        return false;
    const std::string tail = name.substr(name.size() - 12);
    if (!tail.starts_with("-mj") || tail[9] != '9')
        return false;
    for (std::size_t i = 3; i < tail.size(); ++i)
        if (i != 9 && !IsHexDigit(tail[i]))
            return false;
    return true;
}

int GuardedUnlink(const char* path)
{
    const std::string name = path != nullptr ? path : "";
    if (!IsSqliteOwnName(name))
    {
        t_refused = "Unable to delete " + name + ": not a file of SQLite's!";
        errno = EPERM;
        return -1;
    }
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
