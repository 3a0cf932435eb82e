#include "platform/NamedEvent.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tess
{

namespace
{

constexpr char kShmFolder[] = "/dev/shm/";

std::string BackingFile(const std::string& name)
{
    return kShmFolder + std::string("sem.") + name.substr(1);
}

timespec DeadlineAfter(int timeoutMs)
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long ns = static_cast<long long>(now.tv_nsec) + static_cast<long long>(timeoutMs % 1000) * 1000000LL;
    now.tv_sec += timeoutMs / 1000 + static_cast<time_t>(ns / 1000000000LL);
    now.tv_nsec = static_cast<long>(ns % 1000000000LL);
    return now;
}

// Inodes of /dev/shm files that some live process has mapped. sem_open maps the file under a
// temporary name that it then links to the event's name, so the maps show that temporary name
// as "(deleted)": the inode, not the name, tells which event it is.
std::set<unsigned long long> MappedShmInodes()
{
    std::set<unsigned long long> mapped;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return mapped;
    while (dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::ifstream maps(std::string("/proc/") + entry->d_name + "/maps");
        std::string line;
        while (std::getline(maps, line)) {
            if (line.find(" /dev/shm/") == std::string::npos)
                continue;
            // address perms offset dev inode path
            std::istringstream fields(line);
            std::string address, perms, offset, device;
            unsigned long long inode = 0;
            if (fields >> address >> perms >> offset >> device >> inode)
                mapped.insert(inode);
        }
    }
    ::closedir(proc);
    return mapped;
}

} // namespace

bool IsValidNamedEventName(std::string_view name)
{
    if (name.size() < 2 || name.size() > 241 || name[0] != '/')
        return false;
    for (char c : name.substr(1)) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

CNamedEvent::~CNamedEvent() { Close(); }

bool CNamedEvent::Fail()
{
    m_error = std::strerror(errno);
    return false;
}

bool CNamedEvent::Create(const std::string& name, NamedEventReset reset)
{
    Close();
    if (!IsValidNamedEventName(name)) {
        m_error = "Invalid event name";
        return false;
    }
    // sem_open narrows the mode by the umask, and a chmod after it would leave a moment in which
    // the operators' group finds the name but cannot open it. So the event is made under a
    // private name, given its mode there, and only then renamed to its own (never over another).
    static std::atomic<unsigned> staged{0};
    const std::string staging = name.substr(0, 200) + ".new" + std::to_string(::getpid()) + "." +
                                std::to_string(staged.fetch_add(1));
    sem_t* sem = ::sem_open(staging.c_str(), O_CREAT | O_EXCL, 0600, 0);
    if (sem == SEM_FAILED)
        return Fail();
    if (::chmod(BackingFile(staging).c_str(), 0660) != 0 ||
        ::renameat2(AT_FDCWD, BackingFile(staging).c_str(), AT_FDCWD, BackingFile(name).c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        ::sem_close(sem);
        ::sem_unlink(staging.c_str());
        errno = error;
        return Fail();
    }
    m_sem = sem;
    m_name = name;
    m_reset = reset;
    m_owner = true;
    m_error.clear();
    return true;
}

bool CNamedEvent::Open(const std::string& name, NamedEventReset reset)
{
    Close();
    if (!IsValidNamedEventName(name)) {
        m_error = "Invalid event name";
        return false;
    }
    sem_t* sem = ::sem_open(name.c_str(), 0);
    if (sem == SEM_FAILED)
        return Fail();
    m_sem = sem;
    m_name = name;
    m_reset = reset;
    m_owner = false;
    m_error.clear();
    return true;
}

void CNamedEvent::Close()
{
    if (!m_sem)
        return;
    ::sem_close(m_sem);
    if (m_owner)
        ::sem_unlink(m_name.c_str());
    m_sem = nullptr;
    m_owner = false;
}

bool CNamedEvent::Set()
{
    if (!m_sem)
        return false;
    int value = 0;
    if (::sem_getvalue(m_sem, &value) == 0 && value > 0)
        return true; // already set; two racing Sets at worst wake the reader once more
    return ::sem_post(m_sem) == 0 || Fail();
}

bool CNamedEvent::Reset()
{
    if (!m_sem)
        return false;
    while (::sem_trywait(m_sem) == 0) {
    }
    return errno == EAGAIN || Fail();
}

bool CNamedEvent::Wait(int timeoutMs)
{
    if (!m_sem)
        return false;
    const timespec deadline = DeadlineAfter(timeoutMs < 0 ? 0 : timeoutMs);
    while (::sem_clockwait(m_sem, CLOCK_MONOTONIC, &deadline) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != ETIMEDOUT)
            Fail();
        return false;
    }
    if (m_reset == NamedEventReset::Manual)
        ::sem_post(m_sem); // stays set until Reset
    return true;
}

bool CNamedEvent::WaitAndReset(int timeoutMs)
{
    if (!Wait(timeoutMs))
        return false;
    Reset();
    return true;
}

int RemoveStaleNamedEvents(std::string_view prefix)
{
    const std::string lead = "sem." + std::string(prefix);
    DIR* shm = ::opendir(kShmFolder);
    if (!shm)
        return 0;
    std::set<std::string> candidates;
    while (dirent* entry = ::readdir(shm)) {
        if (std::string_view(entry->d_name).starts_with(lead))
            candidates.insert(entry->d_name);
    }
    ::closedir(shm);
    if (candidates.empty())
        return 0;
    const std::set<unsigned long long> mapped = MappedShmInodes();
    int removed = 0;
    for (const std::string& file : candidates) {
        struct stat st{};
        if (::stat((kShmFolder + file).c_str(), &st) != 0 || mapped.count(st.st_ino) != 0)
            continue;
        if (::sem_unlink(("/" + file.substr(4)).c_str()) == 0)
            ++removed;
    }
    return removed;
}

unsigned NamedEventMode(const std::string& name)
{
    struct stat st{};
    if (!IsValidNamedEventName(name) || ::stat(BackingFile(name).c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

} // namespace tess
