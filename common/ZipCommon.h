// Handle and result codes shared by the ZIP reader and writer (PKWARE APPNOTE archives,
// stored and deflated entries, no ZIP64, no encryption).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace tess
{

// Results: 0 is success. Code 1, handed to a text function, stands for the module's last result.
inline constexpr int32_t kZipOk = 0;
inline constexpr int32_t kZipLastResult = 1;
inline constexpr int32_t kZipDupHandle = 0x100;
inline constexpr int32_t kZipNoFile = 0x200;
inline constexpr int32_t kZipNoAlloc = 0x300;
inline constexpr int32_t kZipWrite = 0x400;
inline constexpr int32_t kZipNotFound = 0x500;
inline constexpr int32_t kZipMore = 0x600;
inline constexpr int32_t kZipCorrupt = 0x700;
inline constexpr int32_t kZipRead = 0x800;
inline constexpr int32_t kZipArgs = 0x10000;
inline constexpr int32_t kZipNotMem = 0x20000;
inline constexpr int32_t kZipMemSize = 0x30000;
inline constexpr int32_t kZipEnded = 0x40000;
inline constexpr int32_t kZipEnded2 = 0x50000;
inline constexpr int32_t kZipSize = 0x60000;
inline constexpr int32_t kZipPartUnz = 0x70000;
inline constexpr int32_t kZipMixed = 0x80000;
inline constexpr int32_t kZipNotInited = 0x1000000;
inline constexpr int32_t kZipSeek = 0x2000000;
inline constexpr int32_t kZipNoChange = 0x4000000;
inline constexpr int32_t kZipFlate = 0x5000000;
// Archive-level results of opening a reader (their text is "unknown zip result code").
inline constexpr int32_t kZipOpenReadFailed = -1;
inline constexpr int32_t kZipOpenInvalid = -103;
// Packing or unpacking ended early because its stop flag was raised (CompressionStopScope).
inline constexpr int32_t kZipStopped = 0x8000000;

// Upper bound on what an unpack may write ([General] MaxUnpackedSize). Files of 2 GiB or more
// are outside the transfer protocol (32-bit sizes and counts), so the default stays below.
inline constexpr uint64_t kDefaultMaxUnpackedSize = (uint64_t(2) << 30) - 1;

// Packing and unpacking on the calling thread (ZIP and LZMA) end early, as failures, once `flag`
// is raised while the scope lives: a session hands in its engine's stop flag, so a long pack
// never holds up the engine's stop.
class CompressionStopScope
{
public:
    explicit CompressionStopScope(const std::atomic<bool>* flag);
    ~CompressionStopScope();
    CompressionStopScope(const CompressionStopScope&) = delete;
    CompressionStopScope& operator=(const CompressionStopScope&) = delete;

private:
    const std::atomic<bool>* previous_;
};

// True when the calling thread's stop flag is raised.
bool CompressionStopped();

// One handle type for readers and writers; every operation checks the kind.
struct ZipHandle;

// The English text of a result code ("unknown zip result code" for anything not in the table).
std::u16string ZipResultText(int32_t code);

} // namespace tess
