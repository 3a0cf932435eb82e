// ZIP archive writer: stores or deflates files into a new archive.
#pragma once

#include "common/ZipCommon.h"

#include <string_view>

namespace tess
{

// Creates (or replaces) the archive file. No handle on failure; the last result is then 0x200.
ZipHandle* ZipWriterCreate(std::u16string_view archivePath);

// Adds the source file under entryName (converted to code page 850, "\" becoming "/"). Names
// ending in .Z, .zip, .zoo, .arc, .lzh, .arj, .gz or .tgz (any case) are stored, others deflated.
// 0x200: source not openable; 0x400: write error; 0x800: read error of the source;
// 0x10000: bad handle, bad name, or a source of 4 GiB or more; 0x80000: a reader's handle;
// 0x40000: an earlier failure of the archive; 0x50000: the archive is already closed.
// A failed addition leaves the archive as it was before it.
int32_t ZipWriterAddFile(ZipHandle* handle, std::u16string_view entryName,
                         std::u16string_view sourcePath);
// The same from an open source, read from where it stands; the descriptor stays open.
int32_t ZipWriterAddFile(ZipHandle* handle, std::u16string_view entryName, int sourceFd);

// Writes the central directory (unless written), closes the file and frees the handle.
// 0 or 0x400; 0x10000 for no handle, 0x80000 for a reader's handle.
int32_t ZipWriterClose(ZipHandle* handle);

std::u16string ZipWriterResultText(int32_t code);
int32_t ZipWriterLastResult();

} // namespace tess
