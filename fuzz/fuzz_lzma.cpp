// The LZMA package decoder on any bytes. An unpack either succeeds within the size bound or
// leaves no target; the source stays.
#include "common/TextHelpers.h"
#include "common/TransferCompression.h"
#include "fuzz/FuzzSupport.h"

#include <string>
#include <sys/stat.h>

using namespace tess;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr uint64_t kMaxUnpacked = 1 << 20;
    const std::string root = fuzz::ScratchFolder::Path();
    const std::string source = root + "/in.lzma";
    const std::string target = root + "/out.bin";
    fuzz::WriteFile(source, data, size);

    std::u16string error = UncompressFile(kCompressionLzma, FromUtf8(source), FromUtf8(target), kMaxUnpacked);
    struct stat st
    {
    };
    bool exists = ::lstat(target.c_str(), &st) == 0;
    if (!error.empty())
    {
        fuzz::Check(!exists, "a failed unpack left a target");
    }
    else
    {
        fuzz::Check(exists && S_ISREG(st.st_mode), "a successful unpack left no file");
        fuzz::Check(static_cast<uint64_t>(st.st_size) <= kMaxUnpacked, "target above the size bound");
    }
    fuzz::Check(::lstat(source.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == size, "source changed");
    ::unlink(target.c_str());
    return 0;
}
