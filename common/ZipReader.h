// ZIP archive reader: opens an archive and extracts its first entry.
#pragma once

#include "common/ZipCommon.h"

#include <string_view>

namespace tess
{

// Opens the archive (POSIX path) and reads its end record and first central record. The base
// folder is where folder entries are created; an empty one creates none. No handle on failure; the reader's last result is
// then 0x200, -1 (unreadable, not seekable, no end record) or -103 (not a valid archive).
ZipHandle* ZipReaderOpen(std::u16string_view archivePath, std::u16string_view baseFolder);
// The same for an archive the caller holds open, read from where the descriptor stands: what is
// read is the file the caller opened, whatever its name leads to meanwhile. The handle keeps a
// descriptor of its own; the caller's stays open.
ZipHandle* ZipReaderOpenFd(int archiveFd, std::u16string_view baseFolder);

// Extracts the first entry to targetPath. The data goes to a temporary file beside the target,
// which replaces the target only when everything succeeded, so a failure leaves no target.
// Never writes more than the entry's declared size, and refuses entries larger than maxUnpacked.
// 0x700: corrupt, encrypted or ZIP64 entry, CRC-32 or inflate failure, unsafe folder name.
// 0x200: target not creatable. 0x400: read or write failure. 0x10000: no handle or no entries.
// 0x80000: a writer's handle. The result also becomes the reader's last result.
int32_t ZipReaderExtractEntry(ZipHandle* handle, std::u16string_view targetPath,
                              uint64_t maxUnpacked = kDefaultMaxUnpackedSize);

// The declared (uncompressed) size of the first entry; false without a reader's handle.
bool ZipReaderEntrySize(ZipHandle* handle, uint64_t& size);

// Closes the archive and frees the handle: 0, 0x10000 (no handle) or 0x80000 (a writer's handle).
int32_t ZipReaderClose(ZipHandle* handle);

// Text of a code; kZipLastResult gives the text of this thread's last reader result.
std::u16string ZipReaderResultText(int32_t code);
int32_t ZipReaderLastResult();

} // namespace tess
