#include "common/TransferCompression.h"

#include "common/FileHelpers.h"
#include "common/TextHelpers.h"
#include "common/UniqueFd.h"
#include "common/ZipInternal.h"
#include "common/ZipReader.h"
#include "common/ZipWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace tess
{

using namespace zipdetail;

namespace
{

constexpr size_t kLzmaBuffer = 1 << 16;

// Outcomes of the LZMA routines; the numbered ones are the LZMA SDK's result codes.
enum LzmaOutcome : int32_t
{
    kLzmaOk = 0,
    kLzmaData = 1,
    kLzmaMem = 2,
    kLzmaUnsupported = 4,
    kLzmaShortHeader = 6,
    kLzmaRead = 8,
    kLzmaWrite = 9,
    kLzmaFail = 11,
    kLzmaOpenIn = -1,
    kLzmaOpenOut = -2,
    kLzmaTooLarge = -3,
    kLzmaStopped = -4,
    kLzmaDictionaryTooLarge = -5,
    kLzmaNoSpace = -6,
    kLzmaNoMemory = -7,
    kLzmaNoPackMemory = -8,
};

constexpr uint32_t kMaxLzmaDictionary = uint32_t(64) << 20;
// How often (bytes written) an unpack asks for the free space.
constexpr uint64_t kSpaceCheckEvery = uint64_t(1) << 20;

std::u16string LzmaMessage(int32_t outcome)
{
    auto error = [](const char* text) { return u"\nError: " + Widen(text) + u"\n"; };
    switch (outcome)
    {
    case kLzmaOpenIn: return error("Can not open input file");
    case kLzmaOpenOut: return error("Can not open output file");
    case kLzmaData: return error("Data error");
    case kLzmaMem: return error("Can not allocate memory");
    case kLzmaRead: return error("Can not read input file");
    case kLzmaWrite: return error("Can not write output file");
    case kLzmaTooLarge: return error("Unpacked size exceeds the limit");
    case kLzmaStopped: return error("Stopped: the engine is stopping");
    case kLzmaDictionaryTooLarge: return error("Dictionary size exceeds the limit");
    case kLzmaNoSpace: return error("Not enough free disk space");
    case kLzmaNoMemory: return error("Not enough unpack memory: the engine's unpack memory is in use");
    case kLzmaNoPackMemory: return error("Not enough pack memory: the engine's pack memory is in use");
    default: break;
    }
    char hex[16];
    snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(outcome));
    return u"\nError code: " + Widen(hex) + u"\n";
}

// Reads up to size bytes (short only at the end); -1 on error.
ssize_t ReadSome(int fd, unsigned char* buffer, size_t size)
{
    size_t got = 0;
    while (got < size)
    {
        ssize_t n = read(fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

int32_t FromLzmaRet(lzma_ret ret)
{
    switch (ret)
    {
    case LZMA_MEM_ERROR: return kLzmaMem;
    case LZMA_OPTIONS_ERROR: return kLzmaUnsupported;
    case LZMA_DATA_ERROR:
    case LZMA_FORMAT_ERROR:
    case LZMA_BUF_ERROR: return kLzmaData;
    default: return kLzmaFail;
    }
}

struct LzmaStream
{
    lzma_stream strm = LZMA_STREAM_INIT;
    ~LzmaStream() { lzma_end(&strm); }
};

// Free bytes for an unprivileged writer on the file system of `fd` or `folder`; UINT64_MAX when
// it cannot be asked (the write itself then reports a full disk).
uint64_t FreeBytes(int fd, const std::string& folder)
{
    if (fd < 0 && folder.empty())
        return UINT64_MAX;
    struct statvfs sv = {};
    const int rc = fd >= 0 ? fstatvfs(fd, &sv) : statvfs(folder.c_str(), &sv);
    if (rc != 0)
        return UINT64_MAX;
    return static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize);
}

// True while every file system the unpacked file is written to keeps more than the reserve:
// the one being written shrinks as `written` grows; one the file is copied to later must still
// take all of it.
bool SpaceLeft(const UnpackSpace& space, int outFd, uint64_t written)
{
    if (FreeBytes(outFd, {}) <= space.Reserve)
        return false;
    struct stat out = {};
    const bool outKnown = fstat(outFd, &out) == 0;
    for (const std::string& folder : space.Folders)
    {
        const uint64_t free = FreeBytes(-1, folder);
        struct stat sb = {};
        const bool same = outKnown && stat(folder.c_str(), &sb) == 0 && sb.st_dev == out.st_dev;
        if (free <= space.Reserve || (!same && free - space.Reserve <= written))
            return false;
    }
    return true;
}

// A declared size fits when every file system keeps the reserve after it.
bool SizeFits(const UnpackSpace& space, uint64_t size, int outFd)
{
    if (!KeepsFreeSpaceReserve(outFd, {}, size, space.Reserve))
        return false;
    for (const std::string& folder : space.Folders)
        if (!KeepsFreeSpaceReserve(-1, folder, size, space.Reserve))
            return false;
    return true;
}

// The encoder's options at a level, for a source of `size` bytes (known) or of unknown size.
bool LzmaEncoderOptions(int32_t level, bool known, uint64_t size, lzma_options_lzma& opt)
{
    opt = {};
    if (lzma_lzma_preset(&opt, 6))
        return false;
    uint32_t dict = LzmaDictionarySize(level);
    // Matches never reach further back than the data, so a small file needs no large window.
    if (known && size < dict)
        opt.dict_size = std::max<uint32_t>(static_cast<uint32_t>(size), LZMA_DICT_SIZE_MIN);
    else
        opt.dict_size = dict;
    opt.lc = 3;
    opt.lp = 0;
    opt.pb = 2;
    bool fast = level <= 4;
    opt.mode = fast ? LZMA_MODE_FAST : LZMA_MODE_NORMAL;
    opt.mf = fast ? LZMA_MF_HC4 : LZMA_MF_BT4;
    opt.nice_len = level < 7 ? 32 : 64;
    // Match-finder cycles: the SDK's count for hash chains, a lighter one for binary trees.
    opt.depth = fast ? (16 + opt.nice_len / 2) / 2 : 16 + opt.nice_len / 4;
    // With a known size the stream carries no end marker.
    opt.ext_flags = known ? 0 : LZMA_LZMA1EXT_ALLOW_EOPM;
    return true;
}

// The encoder's state and the two buffers of EncodeLzma.
constexpr uint64_t kEncodeBuffers = 2 * 4 * kLzmaBuffer;

uint64_t LzmaEncoderBytes(int32_t level, bool known, uint64_t size)
{
    lzma_options_lzma opt;
    if (!LzmaEncoderOptions(level, known, size, opt))
        return UINT64_MAX;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    const uint64_t bytes = lzma_raw_encoder_memusage(filters);
    return bytes == UINT64_MAX ? bytes : bytes + kEncodeBuffers;
}

int32_t EncodeLzma(int32_t level, int in, int outFd, const PackMemoryAdmit& admit)
{
    SequentialWriter out(outFd);
    struct stat sb = {};
    if (fstat(in, &sb) != 0)
        return kLzmaRead;
    bool known = S_ISREG(sb.st_mode);
    uint64_t size = known ? static_cast<uint64_t>(sb.st_size) : UINT64_MAX;

    if (admit) {
        // The level asked for first, waiting for room; then, without waiting, the largest that fits;
        // when none fits now, the smallest, waiting again: a busy engine packs late, never refuses.
        int32_t chosen = -1;
        for (int32_t l = level; l >= 0 && chosen < 0; --l) {
            const uint64_t bytes = LzmaEncoderBytes(l, known, size);
            if (bytes == UINT64_MAX)
                return kLzmaUnsupported;
            if (admit(l, bytes, l == level) || (l == 0 && level > 0 && admit(0, bytes, true)))
                chosen = l;
        }
        if (chosen < 0)
            return kLzmaNoPackMemory;
        level = chosen;
    }

    lzma_options_lzma opt;
    if (!LzmaEncoderOptions(level, known, size, opt))
        return kLzmaFail;
    const uint32_t dict = LzmaDictionarySize(level);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};

    LzmaStream s;
    lzma_ret ret = lzma_raw_encoder(&s.strm, filters);
    if (ret != LZMA_OK)
        return FromLzmaRet(ret);

    unsigned char header[13];
    header[0] = 0x5D;
    uint32_t headerDict = LzmaHeaderDictionarySize(dict);
    for (int i = 0; i < 4; ++i)
        header[1 + i] = static_cast<unsigned char>(headerDict >> (8 * i));
    for (int i = 0; i < 8; ++i)
        header[5 + i] = static_cast<unsigned char>(size >> (8 * i));
    if (!out.Write(header, sizeof header))
        return kLzmaWrite;

    std::vector<unsigned char> inBuf(kLzmaBuffer * 4), outBuf(kLzmaBuffer * 4);
    uint64_t left = size;
    bool end = false;
    while (!end)
    {
        if (CompressionStopped())
            return kLzmaStopped;
        size_t want = static_cast<size_t>(std::min<uint64_t>(left, inBuf.size()));
        ssize_t n = want ? ReadSome(in, inBuf.data(), want) : 0;
        if (n < 0)
            return kLzmaRead;
        if (known && static_cast<size_t>(n) < want)
            return kLzmaRead; // the file shrank while it was packed
        left -= known ? static_cast<uint64_t>(n) : 0;
        end = known ? left == 0 : n == 0;
        if (known && end)
        {
            // The declared size must be all there is: a file that grew, or whose size the
            // system does not know, is not packed with a wrong header.
            unsigned char extra = 0;
            if (ReadSome(in, &extra, 1) != 0)
                return kLzmaRead;
        }
        s.strm.next_in = inBuf.data();
        s.strm.avail_in = static_cast<size_t>(n);
        lzma_action action = end ? LZMA_FINISH : LZMA_RUN;
        for (;;)
        {
            s.strm.next_out = outBuf.data();
            s.strm.avail_out = outBuf.size();
            ret = lzma_code(&s.strm, action);
            size_t produced = outBuf.size() - s.strm.avail_out;
            if (produced > 0 && !out.Write(outBuf.data(), produced))
                return kLzmaWrite;
            if (ret == LZMA_STREAM_END)
                break;
            if (ret != LZMA_OK)
                return FromLzmaRet(ret);
            if (s.strm.avail_in == 0 && s.strm.avail_out != 0)
                break;
        }
    }
    return kLzmaOk;
}

int32_t DecodeLzma(int in, int outFd, uint64_t maxUnpacked, const UnpackSpace* space, const UnpackMemoryAdmit& admit)
{
    SequentialWriter out(outFd);
    unsigned char header[13];
    ssize_t got = ReadSome(in, header, sizeof header);
    if (got < 0)
        return kLzmaRead;
    if (got < 13)
        return kLzmaShortHeader;
    if (header[0] >= 9 * 5 * 5)
        return kLzmaUnsupported;
    uint32_t dict = 0;
    for (int i = 0; i < 4; ++i)
        dict |= uint32_t(header[1 + i]) << (8 * i);
    uint64_t size = 0;
    for (int i = 0; i < 8; ++i)
        size |= uint64_t(header[5 + i]) << (8 * i);
    bool known = size != UINT64_MAX;
    if (known && size > maxUnpacked)
        return kLzmaTooLarge;
    // The window never needs to exceed what may be produced, so a small file announced with a
    // large dictionary still unpacks. No level writes a window above 64 MiB: a package that
    // would need more only asks for memory, and both figures come from the terminal.
    const uint64_t cap = std::max<uint64_t>(known ? size : maxUnpacked, LZMA_DICT_SIZE_MIN);
    const uint64_t window = std::min<uint64_t>(std::max<uint32_t>(dict, LZMA_DICT_SIZE_MIN), cap);
    if (window > kMaxLzmaDictionary)
        return kLzmaDictionaryTooLarge;
    if (space != nullptr && known && !SizeFits(*space, size, outFd))
        return kLzmaNoSpace;

    lzma_options_lzma opt = {};
    opt.lc = header[0] % 9;
    opt.lp = (header[0] / 9) % 5;
    opt.pb = header[0] / 45;
    opt.dict_size = static_cast<uint32_t>(window);
    opt.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    opt.ext_size_low = static_cast<uint32_t>(size);
    opt.ext_size_high = static_cast<uint32_t>(size >> 32);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};

    // What the decoder and the buffers below will hold, asked for before any of it is taken.
    const uint64_t decoderBytes = lzma_raw_decoder_memusage(filters);
    if (decoderBytes == UINT64_MAX)
        return kLzmaUnsupported;
    if (admit && !admit(decoderBytes + kLzmaBuffer + kLzmaBuffer * 16))
        return kLzmaNoMemory;

    LzmaStream s;
    lzma_ret ret = lzma_raw_decoder(&s.strm, filters);
    if (ret != LZMA_OK)
        return FromLzmaRet(ret);

    std::vector<unsigned char> inBuf(kLzmaBuffer), outBuf(kLzmaBuffer * 16);
    uint64_t total = 0;
    uint64_t nextSpaceCheck = 0;
    bool eof = false;
    for (;;)
    {
        if (CompressionStopped())
            return kLzmaStopped;
        // A stream without a declared size ends where it ends: the disk's reserve bounds it.
        if (space != nullptr && total >= nextSpaceCheck)
        {
            if (!SpaceLeft(*space, outFd, total))
                return kLzmaNoSpace;
            nextSpaceCheck = total + kSpaceCheckEvery;
        }
        if (s.strm.avail_in == 0 && !eof)
        {
            ssize_t n = ReadSome(in, inBuf.data(), inBuf.size());
            if (n < 0)
                return kLzmaRead;
            eof = n == 0;
            s.strm.next_in = inBuf.data();
            s.strm.avail_in = static_cast<size_t>(n);
        }
        s.strm.next_out = outBuf.data();
        s.strm.avail_out = outBuf.size();
        ret = lzma_code(&s.strm, eof ? LZMA_FINISH : LZMA_RUN);
        size_t produced = outBuf.size() - s.strm.avail_out;
        if (produced > maxUnpacked - total)
            return kLzmaTooLarge;
        if (produced > 0 && !out.Write(outBuf.data(), produced))
            return kLzmaWrite;
        total += produced;
        if (ret == LZMA_STREAM_END)
            return kLzmaOk;
        if (ret != LZMA_OK)
            return FromLzmaRet(ret);
        if (eof && produced == 0 && s.strm.avail_in == 0)
            return kLzmaData; // the stream ends before its data does
    }
}

void CreateParentFolders(const std::string& path)
{
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        mkdir(path.substr(0, pos).c_str(), 0777);
}

// Writes through a new file beside the target; it replaces the target only on success.
// With `kept`, a descriptor of the file written is left there on success.
template <typename Body>
int32_t WriteBeside(const std::string& target, Body body, int* kept = nullptr)
{
    std::string temp;
    UniqueFd out(CreateTempBeside(target, temp));
    if (!out)
        return kLzmaOpenOut;
    int32_t rc = body(out.Get());
    if (rc == kLzmaOk && fsync(out.Get()) != 0)
        rc = kLzmaWrite;
    UniqueFd keep(rc == kLzmaOk && kept != nullptr ? fcntl(out.Get(), F_DUPFD_CLOEXEC, 0) : -1);
    if (rc == kLzmaOk && kept != nullptr && !keep)
        rc = kLzmaWrite;
    if (out.Close() != 0 && rc == kLzmaOk)
        rc = kLzmaWrite;
    if (rc == kLzmaOk && rename(temp.c_str(), target.c_str()) != 0)
        rc = kLzmaWrite;
    if (rc != kLzmaOk)
        unlink(temp.c_str());
    else if (kept != nullptr)
        *kept = keep.Release();
    return rc;
}

// Step one of both directions: an old target must go first.
bool RemoveOldTarget(const std::string& target, std::u16string& error)
{
    if (unlink(target.c_str()) == 0 || errno == ENOENT)
        return true;
    error = u"Error deleting existing target file!\r\n" + GetLastErrorText(errno);
    return false;
}

void MakeWritable(const std::string& target)
{
    struct stat sb = {};
    if (stat(target.c_str(), &sb) == 0)
        chmod(target.c_str(), (sb.st_mode & 07777) | S_IWUSR);
}

} // namespace

uint32_t LzmaDictionarySize(int32_t level)
{
    level = std::clamp(level, 0, 9);
    if (level <= 5)
        return uint32_t(1) << (2 * level + 14);
    return level == 6 ? uint32_t(32) << 20 : uint32_t(64) << 20;
}

uint32_t LzmaHeaderDictionarySize(uint32_t size)
{
    for (int i = 11; i <= 30; ++i)
    {
        if ((uint32_t(2) << i) >= size)
            return uint32_t(2) << i;
        if ((uint32_t(3) << i) >= size)
            return uint32_t(3) << i;
    }
    return size;
}

std::u16string CompressFile(int32_t compressionType, int32_t level, std::u16string_view sourcePath,
                            std::u16string_view targetPath)
{
    return CompressFile(compressionType, level, sourcePath, targetPath, {});
}

std::u16string CompressFile(int32_t compressionType, int32_t level, std::u16string_view sourcePath,
                            std::u16string_view targetPath, const PackMemoryAdmit& admit)
{
    const UniqueFd in(open(ToUtf8(sourcePath).c_str(), O_RDONLY | O_CLOEXEC));
    return CompressFile(compressionType, level, in.Get(), sourcePath, targetPath, admit);
}

std::u16string CompressFile(int32_t compressionType, int32_t level, int sourceFd, std::u16string_view sourcePath,
                            std::u16string_view targetPath, const PackMemoryAdmit& admit, int* packageFd)
{
    if (packageFd != nullptr)
        *packageFd = -1;
    int kept = -1;
    std::string target = ToUtf8(targetPath);
    std::u16string error;
    if (!RemoveOldTarget(target, error))
        return error;

    if (compressionType == kCompressionLzma)
    {
        struct stat sb = {};
        int32_t rc = kLzmaOpenIn;
        if (sourceFd >= 0 && fstat(sourceFd, &sb) == 0 && !S_ISDIR(sb.st_mode))
            rc = WriteBeside(
                target, [&](int out) { return EncodeLzma(std::clamp(level, 0, 9), sourceFd, out, admit); },
                packageFd != nullptr ? &kept : nullptr);
        if (rc != kLzmaOk)
            error = u"Error compressing file!\r\n" + LzmaMessage(rc);
    }
    else
    {
        std::string temp;
        int fd = CreateTempBeside(target, temp);
        if (fd >= 0 && packageFd != nullptr)
            kept = fd; // the archive is this file, whatever its name leads to later
        else if (fd >= 0)
            close(fd);
        ZipHandle* zip = fd >= 0 ? ZipWriterCreate(FromUtf8(temp)) : nullptr;
        if (!zip)
            error = u"Error opening file for compression!\r\n" + ZipResultText(kZipNoFile);
        else
        {
            // The entry is named after the source; a relative name keeps the archive conforming.
            std::u16string name = ReplaceAll(sourcePath, u"\\", u"/");
            size_t first = name.find_first_not_of(u'/');
            name.erase(0, first == std::u16string::npos ? name.size() : first);
            int32_t rc = ZipWriterAddFile(zip, name, sourceFd);
            int32_t closed = ZipWriterClose(zip);
            if (rc == kZipOk)
                rc = closed;
            if (rc != kZipOk)
                error = u"Error compressing file!\r\n" + ZipWriterResultText(rc);
            else if (rename(temp.c_str(), target.c_str()) != 0)
                error = u"Error compressing file!\r\n" + ZipWriterResultText(kZipWrite);
        }
        if (!error.empty() && !temp.empty())
            unlink(temp.c_str());
    }
    if (error.empty()) {
        MakeWritable(target);
        if (packageFd != nullptr)
            *packageFd = kept;
    } else {
        unlink(target.c_str());
        if (kept >= 0)
            close(kept);
    }
    return error;
}

std::u16string UncompressFile(int32_t compressionType, std::u16string_view sourcePath,
                              std::u16string_view targetPath, uint64_t maxUnpacked)
{
    return UncompressFile(compressionType, sourcePath, targetPath, maxUnpacked, nullptr);
}

std::u16string UncompressFile(int32_t compressionType, std::u16string_view sourcePath,
                              std::u16string_view targetPath, uint64_t maxUnpacked, const UnpackSpace* space,
                              const UnpackMemoryAdmit& admit)
{
    const UniqueFd in(open(ToUtf8(sourcePath).c_str(), O_RDONLY | O_CLOEXEC));
    if (!in && compressionType != kCompressionLzma)
    {
        // The reader's own text for a package that is not there.
        std::u16string error;
        if (!RemoveOldTarget(ToUtf8(targetPath), error))
            return error;
        return u"Error opening file for uncompression!\r\n" + ZipReaderResultText(kZipNoFile);
    }
    return UncompressFile(compressionType, in.Get(), targetPath, maxUnpacked, space, admit);
}

std::u16string UncompressFile(int32_t compressionType, int sourceFd, std::u16string_view targetPath,
                              uint64_t maxUnpacked, const UnpackSpace* space, const UnpackMemoryAdmit& admit)
{
    std::string target = ToUtf8(targetPath);
    std::u16string error;
    if (!RemoveOldTarget(target, error))
        return error;

    if (compressionType == kCompressionLzma)
    {
        const int in = sourceFd;
        int32_t rc = in < 0 ? kLzmaOpenIn
                           : WriteBeside(target, [&](int out) { return DecodeLzma(in, out, maxUnpacked, space, admit); });
        if (rc != kLzmaOk)
            error = u"Error uncompressing file!\r\n" + LzmaMessage(rc);
    }
    else
    {
        // No base folder: a package names no folder of its own anywhere, and a folder entry
        // (nothing to store) makes nothing.
        ZipHandle* zip = ZipReaderOpenFd(sourceFd, u"");
        if (!zip)
            error = u"Error opening file for uncompression!\r\n" + ZipReaderResultText(kZipLastResult);
        else
        {
            CreateParentFolders(target);
            // An entry always declares its size: it must fit before anything is written.
            uint64_t size = 0;
            UnpackSpace here;
            if (space != nullptr)
            {
                here = *space;
                here.Folders.push_back(target.rfind('/') == std::string::npos ? std::string(".")
                                                                               : target.substr(0, target.rfind('/') + 1));
            }
            if (space != nullptr && ZipReaderEntrySize(zip, size) && !SizeFits(here, size, -1))
                error = u"Error uncompressing file!\r\n" + LzmaMessage(kLzmaNoSpace);
            else
            {
                int32_t rc = ZipReaderExtractEntry(zip, targetPath, maxUnpacked);
                struct stat made = {};
                if (rc == kZipOk && ::lstat(target.c_str(), &made) != 0)
                    rc = kZipNotFound; // a folder entry: no file in the package
                if (rc != kZipOk)
                    error = u"Error uncompressing file!\r\n" + ZipReaderResultText(rc);
            }
            ZipReaderClose(zip);
        }
    }
    if (error.empty())
        MakeWritable(target);
    else
        unlink(target.c_str());
    return error;
}

bool KeepsFreeSpaceReserve(int fd, const std::string& folder, uint64_t size, uint64_t reserve)
{
    const uint64_t free = FreeBytes(fd, folder);
    return free >= reserve && free - reserve >= size;
}

} // namespace tess
