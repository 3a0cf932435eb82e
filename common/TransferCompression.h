// Packing and unpacking of the files that travel between terminals and the server.
// Type 2: LZMA stand-alone (.lzma) package; any other type: a ZIP archive with one entry.
#pragma once

#include "common/ZipCommon.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tess
{

inline constexpr int32_t kCompressionLzma = 2;

// Packs sourcePath into targetPath (POSIX paths). Level 0 to 9 (clamped) sets the LZMA
// dictionary, mode and fast bytes; ZIP packing ignores it. Returns the error text, empty on
// success. The package is written beside the target and renamed into place, so a failure
// leaves no target.
std::u16string CompressFile(int32_t compressionType, int32_t level, std::u16string_view sourcePath,
                            std::u16string_view targetPath);

// Asked for the bytes an LZMA encoder at `level` will hold (its window, match finder and the
// pack's buffers) before they are allocated: first for the level asked, with `wait` true (it may
// wait for room), then for each lower level with `wait` false until one is granted. None
// granted refuses the pack with "Not enough pack memory".
using PackMemoryAdmit = std::function<bool(int32_t level, uint64_t bytes, bool wait)>;

// CompressFile with the encoder's memory asked of `admit` (when set).
std::u16string CompressFile(int32_t compressionType, int32_t level, std::u16string_view sourcePath,
                            std::u16string_view targetPath, const PackMemoryAdmit& admit);

// CompressFile from an open source, read from where it stands (the descriptor stays open): what
// is packed is the file the caller opened and judged, whatever its name leads to meanwhile.
// `sourcePath` names the ZIP entry. With `packageFd`, a descriptor of the package as written is
// left there on success (-1 otherwise), for a caller that reads it without opening it again.
std::u16string CompressFile(int32_t compressionType, int32_t level, int sourceFd, std::u16string_view sourcePath,
                            std::u16string_view targetPath, const PackMemoryAdmit& admit,
                            int* packageFd = nullptr);

// Unpacks the package sourcePath into targetPath. Accepts LZMA packages with a known size and
// with the unknown size and an end marker; never writes more than the declared size, nor more
// than maxUnpacked ([General] MaxUnpackedSize). The decoder's window is the header's dictionary
// held to the declared size (or to maxUnpacked without one); a window above 64 MiB, the largest
// a level writes, is refused before any memory is taken. A ZIP package unpacks its first entry
// and nothing else: a folder entry makes no folder anywhere and fails ("File not found in the
// zipfile"). Returns the error text, empty on success; a failure leaves no target. The source
// stays in place.
std::u16string UncompressFile(int32_t compressionType, std::u16string_view sourcePath,
                              std::u16string_view targetPath,
                              uint64_t maxUnpacked = kDefaultMaxUnpackedSize);

// Room an unpack leaves on the disks it writes to: every file system of the target's folder and
// of `Folders` keeps more than `Reserve` free bytes. A package whose declared size does not fit
// is refused before anything is written; one without a declared size stops once the free space
// reaches the reserve. Both fail with "Not enough free disk space".
struct UnpackSpace
{
    uint64_t Reserve = 0;
    std::vector<std::string> Folders; // POSIX folders the unpacked file is moved or copied to
};

// The one rule of the free-space reserve, for unpacking and receiving alike: true when the file
// system of `fd` (or of `folder` when `fd` is negative) keeps at least `reserve` free bytes once
// `size` more are written there. True when the file system cannot be asked: the write itself
// then reports a full disk.
bool KeepsFreeSpaceReserve(int fd, const std::string& folder, uint64_t size, uint64_t reserve);

// Asked for the bytes an LZMA decoder will hold (its window, its state and the unpack's buffers)
// before they are allocated; false refuses the package with "Not enough unpack memory".
using UnpackMemoryAdmit = std::function<bool(uint64_t bytes)>;

// UncompressFile with the free-space bound (`space` may be null: no bound) and the decoder's
// memory asked of `admit` (when set).
std::u16string UncompressFile(int32_t compressionType, std::u16string_view sourcePath,
                              std::u16string_view targetPath, uint64_t maxUnpacked, const UnpackSpace* space,
                              const UnpackMemoryAdmit& admit = {});

// UncompressFile from an open package, read from where it stands (the descriptor stays open):
// what is unpacked is the file the caller wrote or opened, whatever its name leads to meanwhile.
std::u16string UncompressFile(int32_t compressionType, int sourceFd, std::u16string_view targetPath,
                              uint64_t maxUnpacked, const UnpackSpace* space, const UnpackMemoryAdmit& admit = {});

// The dictionary size the encoder uses at a level (0 to 9).
uint32_t LzmaDictionarySize(int32_t level);
// The header's dictionary field: the smallest 2 * 2^i or 3 * 2^i (i 11 to 30) not below size.
uint32_t LzmaHeaderDictionarySize(uint32_t size);

} // namespace tess
