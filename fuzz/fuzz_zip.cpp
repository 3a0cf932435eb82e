// The ZIP reader on any archive bytes: open, extract the first entry, close. An extraction
// either succeeds within the size bound or leaves no target.
#include "common/TextHelpers.h"
#include "common/ZipReader.h"
#include "fuzz/FuzzSupport.h"

#include <string>
#include <sys/stat.h>

using namespace tess;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr uint64_t kMaxUnpacked = 1 << 20;
    const std::string root = fuzz::ScratchFolder::Path();
    const std::string archive = root + "/in.zip";
    const std::string base = root + "/base";
    const std::string target = root + "/out/entry.bin";
    fuzz::RemoveTree(base);
    fuzz::RemoveTree(root + "/out");
    ::mkdir(base.c_str(), 0700);
    ::mkdir((root + "/out").c_str(), 0700);
    fuzz::WriteFile(archive, data, size);

    ZipHandle* zip = ZipReaderOpen(FromUtf8(archive), FromUtf8(base));
    if (zip == nullptr)
    {
        (void)ZipReaderResultText(kZipLastResult);
        return 0;
    }
    int32_t rc = ZipReaderExtractEntry(zip, FromUtf8(target), kMaxUnpacked);
    (void)ZipReaderResultText(rc);
    struct stat st
    {
    };
    bool exists = ::lstat(target.c_str(), &st) == 0;
    if (rc != kZipOk)
    {
        fuzz::Check(!exists, "a failed extraction left a target");
    }
    else if (exists)
    {
        fuzz::Check(S_ISREG(st.st_mode), "target is not a regular file");
        fuzz::Check(static_cast<uint64_t>(st.st_size) <= kMaxUnpacked, "target above the size bound");
    }
    // A second extraction through the same handle must be as safe as the first.
    (void)ZipReaderExtractEntry(zip, FromUtf8(target), kMaxUnpacked);
    fuzz::Check(ZipReaderClose(zip) == kZipOk, "close failed");
    return 0;
}
