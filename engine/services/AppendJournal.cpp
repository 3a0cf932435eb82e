#include "engine/services/AppendJournal.h"

#include "common/FileHelpers.h"
#include "common/TextHelpers.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tess
{
namespace
{

constexpr char kRecordHead[] = "TessalineAppend 1";
constexpr char kRecordPrefix[] = "append-";
constexpr char kTempPrefix[] = ".append-";
constexpr size_t kMaxRecord = 16 * 1024;

void SyncFolder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

bool ParseNumber(const std::string& text, uint64_t& value)
{
    if (text.empty() || text.size() > 20)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

struct Record
{
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t length = 0;
    std::string target;
};

bool ReadRecord(int folderFd, const char* name, Record& record)
{
    const int fd = ::openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st = {};
    std::string text;
    // Only the engine's own records are trusted: the folder may be writable by the operators' group.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_size > 0 &&
        static_cast<size_t>(st.st_size) <= kMaxRecord) {
        text.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        text.resize(got);
    }
    ::close(fd);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines.size() == 5 && lines[0] == kRecordHead && ParseNumber(lines[1], record.device) &&
           ParseNumber(lines[2], record.inode) && ParseNumber(lines[3], record.length) && !lines[4].empty() &&
           lines[4][0] == '/' && (record.target = lines[4], true);
}

// Cuts the file `fd` back to `length` when it is longer; true when it is at most that long.
bool CutBack(int fd, uint64_t length)
{
    struct stat st = {};
    if (::fstat(fd, &st) != 0)
        return false;
    if (static_cast<uint64_t>(st.st_size) <= length)
        return true;
    return ::ftruncate(fd, static_cast<off_t>(length)) == 0 && ::fsync(fd) == 0;
}

} // namespace

std::u16string AppendJournalFolder(std::u16string_view logFolder)
{
    return std::u16string(logFolder) + u"/PendingAppends";
}

CPendingAppend::~CPendingAppend()
{
    if (Pending())
        Undo();
}

CPendingAppend::CPendingAppend(CPendingAppend&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), length_(other.length_), record_(std::move(other.record_)),
      folder_(std::move(other.folder_))
{
    other.record_.clear();
}

CPendingAppend& CPendingAppend::operator=(CPendingAppend&& other) noexcept
{
    if (this != &other) {
        if (Pending())
            Undo();
        fd_ = std::exchange(other.fd_, -1);
        length_ = other.length_;
        record_ = std::move(other.record_);
        folder_ = std::move(other.folder_);
        other.record_.clear();
    }
    return *this;
}

bool CPendingAppend::Begin(std::u16string_view journalFolder, std::u16string_view target, int fd, int64_t length)
{
    if (Pending())
        Undo();
    fd_ = fd;
    length_ = length;
    folder_ = ToUtf8(journalFolder);
    record_.clear();
    struct stat st = {};
    if (::fstat(fd, &st) != 0)
        return false;
    if (folder_.empty())
        return true;
    if (::mkdir(folder_.c_str(), 0770) != 0 && errno != EEXIST)
        return false;
    std::string temp = folder_ + "/" + kTempPrefix + "XXXXXX";
    const int out = ::mkostemp(temp.data(), O_CLOEXEC);
    if (out < 0)
        return false;
    const std::string text = std::string(kRecordHead) + "\n" + std::to_string(st.st_dev) + "\n" +
                             std::to_string(st.st_ino) + "\n" + std::to_string(length) + "\n" + ToUtf8(target) + "\n";
    bool ok = WriteFully(out, text) && ::fsync(out) == 0;
    int error = ok ? 0 : errno;
    ::close(out);
    // The record takes its real name whole: the start reads only complete records.
    std::string record = folder_ + "/" + kRecordPrefix + temp.substr(temp.size() - 6);
    if (ok && ::rename(temp.c_str(), record.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        errno = error;
        return false;
    }
    SyncFolder(folder_);
    record_ = std::move(record);
    return true;
}

void CPendingAppend::Keep()
{
    if (!record_.empty()) {
        ::unlink(record_.c_str());
        SyncFolder(folder_);
    }
    Release();
}

bool CPendingAppend::Undo()
{
    const bool cut = fd_ < 0 || CutBack(fd_, static_cast<uint64_t>(length_));
    if (cut && !record_.empty()) {
        ::unlink(record_.c_str());
        SyncFolder(folder_);
    }
    Release();
    return cut;
}

void CPendingAppend::Release()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    record_.clear();
}

int RestorePendingAppends(std::u16string_view journalFolder)
{
    const std::string folder = ToUtf8(journalFolder);
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return 0;
    const int folderFd = ::dirfd(dir);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind(kRecordPrefix, 0) == 0 || name.rfind(kTempPrefix, 0) == 0)
            names.push_back(name);
    }
    int undone = 0;
    for (const std::string& name : names) {
        Record record;
        if (name.rfind(kRecordPrefix, 0) == 0 && ReadRecord(folderFd, name.c_str(), record)) {
            const int fd = ::open(record.target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            struct stat st = {};
            // Only the very file appended to: one that took its name since is left alone.
            if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                static_cast<uint64_t>(st.st_dev) == record.device && static_cast<uint64_t>(st.st_ino) == record.inode &&
                static_cast<uint64_t>(st.st_size) > record.length) {
                if (CutBack(fd, record.length))
                    ++undone;
            }
            if (fd >= 0)
                ::close(fd);
        }
        ::unlinkat(folderFd, name.c_str(), 0);
    }
    ::closedir(dir);
    if (!names.empty())
        SyncFolder(folder);
    return undone;
}

} // namespace tess
