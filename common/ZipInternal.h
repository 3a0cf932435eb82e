// Pieces shared by the ZIP reader and writer; not for other callers.
#pragma once

#include "common/FileHelpers.h"
#include "common/ZipCommon.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace tess
{

struct ZipReaderState;
struct ZipWriterState;

struct ZipHandle
{
    enum Kind : int32_t { kReader = 1, kWriter = 2 };
    int32_t kind = 0;
    ZipReaderState* reader = nullptr;
    ZipWriterState* writer = nullptr;
};

namespace zipdetail
{

inline uint16_t Get16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t Get32(const unsigned char* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void Put16(std::string& out, uint32_t v)
{
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void Put32(std::string& out, uint32_t v)
{
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// Full read/write at an offset; false on error. `got` receives the bytes read (short at the end).
bool ReadAt(int fd, void* buffer, size_t size, uint64_t offset, size_t& got);
bool WriteAt(int fd, const void* buffer, size_t size, uint64_t offset);

// Writes a new file front to back and starts the disk write-back every few MiB, so that the
// fsync before the rename finds little left to do.
class SequentialWriter
{
public:
    explicit SequentialWriter(int fd) : fd_(fd) {}
    bool Write(const void* buffer, size_t size);

private:
    int fd_;
    uint64_t written_ = 0;
    uint64_t started_ = 0;
};

// DOS date (high 16 bits) and time (low 16 bits), local time, and back.
time_t DosToUnix(uint32_t dosDateTime);
uint32_t UnixToDos(time_t t);

// Creates a new, empty file beside `path` (same folder) with a name no other file has.
// Returns the descriptor or -1 (errno set) and fills tempPath.
int CreateTempBeside(const std::string& path, std::string& tempPath);

} // namespace zipdetail
} // namespace tess
