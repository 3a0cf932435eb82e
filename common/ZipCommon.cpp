#include "common/ZipInternal.h"

#include "common/TextHelpers.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <unistd.h>

namespace tess
{

std::u16string ZipResultText(int32_t code)
{
    const char* text = "unknown zip result code";
    switch (code)
    {
    case kZipOk: text = "Success"; break;
    case kZipDupHandle: text = "Culdn't duplicate handle"; break;
    case kZipNoFile: text = "Couldn't create/open file"; break;
    case kZipNoAlloc: text = "Failed to allocate memory"; break;
    case kZipWrite: text = "Error writing to file"; break;
    case kZipNotFound: text = "File not found in the zipfile"; break;
    case kZipMore: text = "Still more data to unzip"; break;
    case kZipCorrupt: text = "Zipfile is corrupt or not a zipfile"; break;
    case kZipRead: text = "Error reading file"; break;
    case kZipArgs: text = "Caller: faulty arguments"; break;
    case kZipNotMem: text = "Caller: can only get memory of a memory zipfile"; break;
    case kZipMemSize: text = "Caller: not enough space allocated for memory zipfile"; break;
    case kZipEnded: text = "Caller: there was a previous error"; break;
    case kZipEnded2: text = "Caller: additions to the zip have already been ended"; break;
    case kZipSize: text = "Zip-bug: the anticipated size turned out wrong"; break;
    case kZipPartUnz: text = "Caller: the file had already been partially unzipped"; break;
    case kZipMixed: text = "Caller: mixing creation and opening of zip"; break;
    case kZipNotInited: text = "Zip-bug: internal initialisation not completed"; break;
    case kZipSeek: text = "Zip-bug: trying to seek the unseekable"; break;
    case kZipNoChange: text = "Zip-bug: tried to change mind, but not allowed"; break;
    case kZipFlate: text = "Zip-bug: an internal error during flation"; break;
    case kZipStopped: text = "Stopped: the engine is stopping"; break;
    default: break;
    }
    return Widen(text);
}

namespace
{
thread_local const std::atomic<bool>* g_stopFlag = nullptr;
} // namespace

CompressionStopScope::CompressionStopScope(const std::atomic<bool>* flag) : previous_(g_stopFlag)
{
    g_stopFlag = flag;
}

CompressionStopScope::~CompressionStopScope() { g_stopFlag = previous_; }

bool CompressionStopped() { return g_stopFlag != nullptr && g_stopFlag->load(std::memory_order_relaxed); }

namespace zipdetail
{

bool ReadAt(int fd, void* buffer, size_t size, uint64_t offset, size_t& got)
{
    got = 0;
    auto* p = static_cast<char*>(buffer);
    while (got < size)
    {
        ssize_t n = pread(fd, p + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return true;
}


bool WriteAt(int fd, const void* buffer, size_t size, uint64_t offset)
{
    auto* p = static_cast<const char*>(buffer);
    while (size > 0)
    {
        ssize_t n = pwrite(fd, p, size, static_cast<off_t>(offset));
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

bool SequentialWriter::Write(const void* buffer, size_t size)
{
    if (!WriteFully(fd_, buffer, size))
        return false;
    written_ += size;
    constexpr uint64_t kStep = uint64_t(8) << 20;
    if (written_ - started_ >= kStep)
    {
        // Only a hint: a failure here shows up again at fsync.
        sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                        SYNC_FILE_RANGE_WRITE);
        started_ = written_;
    }
    return true;
}

time_t DosToUnix(uint32_t dos)
{
    uint32_t date = dos >> 16;
    uint32_t time = dos & 0xFFFF;
    struct tm tm = {};
    tm.tm_year = static_cast<int>((date >> 9) + 80);
    tm.tm_mon = static_cast<int>(((date >> 5) & 15)) - 1;
    tm.tm_mday = static_cast<int>(date & 31);
    tm.tm_hour = static_cast<int>(time >> 11);
    tm.tm_min = static_cast<int>((time >> 5) & 63);
    tm.tm_sec = static_cast<int>((time & 31) * 2);
    tm.tm_isdst = -1;
    if (tm.tm_mday == 0)
        tm.tm_mday = 1;
    if (tm.tm_mon < 0)
        tm.tm_mon = 0;
    // mktime re-reads the zone and rewrites glibc's zone state under a lock of glibc's own that
    // the thread checker cannot see: parallel unpacks take turns here.
    static std::mutex zone;
    std::lock_guard<std::mutex> guard(zone);
    return mktime(&tm);
}

uint32_t UnixToDos(time_t t)
{
    struct tm tm = {};
    if (!localtime_r(&t, &tm) || tm.tm_year < 80)
        return (uint32_t(1) << 5 | 1) << 16; // 1 January 1980, the earliest DOS date
    if (tm.tm_year > 207)
        return ((uint32_t(127) << 9 | 12 << 5 | 31) << 16) | (23u << 11 | 59u << 5 | 29u);
    uint32_t date = (uint32_t(tm.tm_year - 80) << 9) | (uint32_t(tm.tm_mon + 1) << 5) |
                    uint32_t(tm.tm_mday);
    uint32_t time = (uint32_t(tm.tm_hour) << 11) | (uint32_t(tm.tm_min) << 5) | uint32_t(tm.tm_sec / 2);
    return date << 16 | time;
}

int CreateTempBeside(const std::string& path, std::string& tempPath)
{
    std::string folder;
    std::string name = path;
    size_t slash = path.rfind('/');
    if (slash != std::string::npos)
    {
        folder = path.substr(0, slash + 1);
        name = path.substr(slash + 1);
    }
    thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
        std::string suffix;
        uint64_t r = random();
        for (int i = 0; i < 8; ++i, r /= 36)
            suffix.push_back(kDigits[r % 36]);
        tempPath = folder + "." + name.substr(0, 200) + "." + suffix + ".tmp";
        int fd = open(tempPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

} // namespace zipdetail
} // namespace tess
