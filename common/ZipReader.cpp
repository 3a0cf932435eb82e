#include "common/ZipReader.h"

#include "common/CodePage850.h"
#include "common/TextHelpers.h"
#include "common/UniqueFd.h"
#include "common/ZipInternal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace tess
{

using namespace zipdetail;

struct ZipReaderState
{
    int fd = -1;
    uint64_t start = 0;     // file position where the archive starts
    uint64_t fileSize = 0;
    uint32_t entries = 0;
    uint64_t centralOffset = 0; // as stored in the end record
    int64_t shift = 0;          // bytes in front of the archive proper
    std::string baseFolder;     // UTF-8, POSIX
};

namespace
{

thread_local int32_t g_readerLast = 0;

int32_t SetLast(int32_t code)
{
    g_readerLast = code;
    return code;
}

constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr size_t kBufferSize = 16384;
constexpr size_t kOutBufferSize = 65536;

struct CentralRecord
{
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t dosTime = 0;
    uint32_t crc = 0;
    uint32_t compressedSize = 0;
    uint32_t size = 0;
    uint16_t nameLength = 0;
    uint32_t externalAttributes = 0;
    uint32_t localOffset = 0;
    std::string name;
};

// The end record nearest the end of the file, searched over the last 65535 bytes; -1 if none.
int64_t FindEndRecord(int fd, uint64_t start, uint64_t size)
{
    if (size < start + 22)
        return -1;
    uint64_t span = std::min<uint64_t>(size - start, 65535);
    std::vector<unsigned char> tail(span);
    size_t got = 0;
    if (!ReadAt(fd, tail.data(), span, size - span, got) || got != span)
        return -1;
    for (int64_t i = static_cast<int64_t>(span) - 22; i >= 0; --i)
    {
        if (Get32(&tail[static_cast<size_t>(i)]) == kEndSig)
        {
            uint64_t pos = size - span + static_cast<uint64_t>(i);
            // An end record at the very start leaves no room for an archive.
            return pos == start ? -1 : static_cast<int64_t>(pos);
        }
    }
    return -1;
}

int32_t ReadCentral(ZipReaderState& st, CentralRecord& rec)
{
    unsigned char h[46];
    size_t got = 0;
    uint64_t pos = st.start + static_cast<uint64_t>(static_cast<int64_t>(st.centralOffset) + st.shift);
    if (!ReadAt(st.fd, h, sizeof h, pos, got))
        return kZipOpenReadFailed;
    if (got != sizeof h || Get32(h) != kCentralSig)
        return kZipOpenInvalid;
    rec.flags = Get16(h + 8);
    rec.method = Get16(h + 10);
    rec.dosTime = Get32(h + 12);
    rec.crc = Get32(h + 16);
    rec.compressedSize = Get32(h + 20);
    rec.size = Get32(h + 24);
    rec.nameLength = Get16(h + 28);
    rec.externalAttributes = Get32(h + 38);
    rec.localOffset = Get32(h + 42);
    rec.name.resize(rec.nameLength);
    if (!ReadAt(st.fd, rec.name.data(), rec.nameLength, pos + sizeof h, got))
        return kZipOpenReadFailed;
    if (got != rec.nameLength)
        return kZipOpenInvalid;
    return 0;
}

// Folder segments of an entry name, or false when the name could reach outside the base folder.
bool SafeFolderSegments(const std::string& name, std::vector<std::string>& segments)
{
    if (name.empty() || name[0] == '/' || name[0] == '\\')
        return false;
    if (name.find('\0') != std::string::npos || name.find(':') != std::string::npos)
        return false;
    std::string seg;
    auto flush = [&]() {
        if (seg == "..")
            return false;
        if (!seg.empty() && seg != ".")
            segments.push_back(seg);
        seg.clear();
        return true;
    };
    for (char c : name)
    {
        if (c == '/' || c == '\\')
        {
            if (!flush())
                return false;
        }
        else
            seg.push_back(c);
    }
    return flush();
}

// Creates the folders one level at a time below the base, never following a link.
void CreateFolders(const std::string& base, const std::vector<std::string>& segments)
{
    if (base.empty())
        return; // no base folder: nothing is created anywhere else
    UniqueFd dir(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const std::string& seg : segments)
    {
        if (!dir)
            return;
        if (mkdirat(dir.Get(), seg.c_str(), 0777) != 0 && errno != EEXIST)
            break;
        dir.Reset(openat(dir.Get(), seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
}

// Times of the "UT" block of a local extra field, when present.
void ApplyUnixTimes(const std::string& extra, time_t& modified, time_t& accessed)
{
    size_t pos = 0;
    // A block may declare more bytes than the field holds: pos can pass the end.
    while (pos < extra.size() && extra.size() - pos > 4)
    {
        auto* p = reinterpret_cast<const unsigned char*>(extra.data() + pos);
        uint16_t tag = Get16(p);
        size_t blockSize = Get16(p + 2);
        size_t end = std::min(extra.size(), pos + 4 + blockSize);
        if (tag == 0x5455)
        {
            size_t q = pos + 4;
            if (q >= end)
                return;
            unsigned flags = static_cast<unsigned char>(extra[q++]);
            if ((flags & 1) && q + 4 <= end)
            {
                modified = static_cast<time_t>(Get32(reinterpret_cast<const unsigned char*>(extra.data() + q)));
                q += 4;
            }
            if ((flags & 2) && q + 4 <= end)
                accessed = static_cast<time_t>(Get32(reinterpret_cast<const unsigned char*>(extra.data() + q)));
            return;
        }
        pos += 4 + blockSize;
    }
}

// Copies (or inflates) exactly rec.size bytes to `out`, checking the stream and its CRC-32.
int32_t CopyEntryData(ZipReaderState& st, const CentralRecord& rec, uint64_t dataPos, int outFd)
{
    SequentialWriter out(outFd);
    std::vector<unsigned char> in(kBufferSize);
    std::vector<unsigned char> buffer(kOutBufferSize);
    uint64_t compressedLeft = rec.compressedSize;
    uint64_t left = rec.size;
    uLong crc = crc32(0L, Z_NULL, 0);
    size_t got = 0;

    if (rec.method == 0)
    {
        while (left > 0)
        {
            if (CompressionStopped())
                return kZipStopped;
            size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
            if (!ReadAt(st.fd, buffer.data(), want, dataPos, got))
                return kZipWrite;
            if (got != want)
                return kZipCorrupt;
            crc = crc32(crc, buffer.data(), static_cast<uInt>(got));
            if (!out.Write(buffer.data(), got))
                return kZipWrite;
            dataPos += got;
            left -= got;
        }
        return crc == rec.crc ? kZipOk : kZipCorrupt;
    }

    z_stream zs = {};
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK)
        return kZipNoAlloc;
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
    bool ended = false;
    unsigned char probe = 0;
    while (!ended)
    {
        if (CompressionStopped())
            return kZipStopped;
        if (zs.avail_in == 0 && compressedLeft > 0)
        {
            size_t want = static_cast<size_t>(std::min<uint64_t>(compressedLeft, in.size()));
            if (!ReadAt(st.fd, in.data(), want, dataPos, got))
                return kZipWrite;
            if (got != want)
                return kZipCorrupt;
            dataPos += got;
            compressedLeft -= got;
            zs.next_in = in.data();
            zs.avail_in = static_cast<uInt>(got);
        }
        // Once the declared size is produced, a one-byte probe shows whether the stream ends.
        bool probing = left == 0;
        zs.next_out = probing ? &probe : buffer.data();
        zs.avail_out = probing ? 1 : static_cast<uInt>(std::min<uint64_t>(left, buffer.size()));
        uInt before = zs.avail_out;
        int rc = inflate(&zs, Z_NO_FLUSH);
        size_t produced = before - zs.avail_out;
        if (rc == Z_MEM_ERROR)
            return kZipNoAlloc;
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
            return kZipCorrupt;
        if (probing && produced > 0)
            return kZipCorrupt; // more data than the header declares
        if (produced > 0)
        {
            crc = crc32(crc, buffer.data(), static_cast<uInt>(produced));
            if (!out.Write(buffer.data(), produced))
                return kZipWrite;
            left -= produced;
        }
        if (rc == Z_STREAM_END)
            ended = true;
        else if (produced == 0 && zs.avail_in == 0 && compressedLeft == 0)
            return kZipCorrupt; // the compressed data ends before the stream does
    }
    if (left != 0)
        return kZipCorrupt;
    return crc == rec.crc ? kZipOk : kZipCorrupt;
}

} // namespace

ZipHandle* ZipReaderOpen(std::u16string_view archivePath, std::u16string_view baseFolder)
{
    std::string path = ToUtf8(archivePath);
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
    {
        SetLast(kZipNoFile);
        return nullptr;
    }
    return ZipReaderOpenFd(fd.Get(), baseFolder);
}

ZipHandle* ZipReaderOpenFd(int archiveFd, std::u16string_view baseFolder)
{
    int fd = archiveFd >= 0 ? fcntl(archiveFd, F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0)
    {
        SetLast(kZipNoFile);
        return nullptr;
    }
    auto st = std::make_unique<ZipReaderState>();
    st->fd = fd;
    st->baseFolder = ToUtf8(baseFolder);
    struct stat sb = {};
    off_t here = lseek(fd, 0, SEEK_CUR);
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || here < 0)
    {
        close(fd);
        SetLast(kZipOpenReadFailed);
        return nullptr;
    }
    st->start = static_cast<uint64_t>(here);
    st->fileSize = static_cast<uint64_t>(sb.st_size);

    int64_t endPos = FindEndRecord(fd, st->start, st->fileSize);
    int32_t rc = 0;
    unsigned char e[22];
    size_t got = 0;
    if (endPos < 0)
        rc = kZipOpenReadFailed;
    else if (!ReadAt(fd, e, sizeof e, static_cast<uint64_t>(endPos), got) || got != sizeof e)
        rc = kZipOpenReadFailed;
    else
    {
        uint16_t thisDisk = Get16(e + 4), centralDisk = Get16(e + 6);
        uint16_t onDisk = Get16(e + 8), total = Get16(e + 10);
        uint32_t centralSize = Get32(e + 12), centralOffset = Get32(e + 16);
        uint64_t relEnd = static_cast<uint64_t>(endPos) - st->start;
        // ZIP64 archives mark their end record with all-ones values; they are not supported.
        if (thisDisk != 0 || centralDisk != 0 || onDisk != total || centralSize == 0xFFFFFFFF ||
            centralOffset == 0xFFFFFFFF || uint64_t(centralOffset) + centralSize > relEnd)
            rc = kZipOpenInvalid;
        else
        {
            st->entries = total;
            st->centralOffset = centralOffset;
            st->shift = static_cast<int64_t>(relEnd - centralOffset - centralSize);
            if (st->entries > 0)
            {
                CentralRecord first;
                rc = ReadCentral(*st, first);
            }
        }
    }
    if (rc != 0)
    {
        close(fd);
        SetLast(rc);
        return nullptr;
    }
    auto* handle = new ZipHandle;
    handle->kind = ZipHandle::kReader;
    handle->reader = st.release();
    SetLast(kZipOk);
    return handle;
}

bool ZipReaderEntrySize(ZipHandle* handle, uint64_t& size)
{
    if (!handle || handle->kind != ZipHandle::kReader || !handle->reader || handle->reader->entries == 0)
        return false;
    CentralRecord rec;
    if (ReadCentral(*handle->reader, rec) != 0)
        return false;
    size = rec.size;
    return true;
}

int32_t ZipReaderExtractEntry(ZipHandle* handle, std::u16string_view targetPath, uint64_t maxUnpacked)
{
    if (!handle)
        return SetLast(kZipArgs);
    if (handle->kind != ZipHandle::kReader || !handle->reader)
        return SetLast(kZipMixed);
    ZipReaderState& st = *handle->reader;
    if (st.entries == 0)
        return SetLast(kZipArgs);

    CentralRecord rec;
    if (ReadCentral(st, rec) != 0)
        return SetLast(kZipCorrupt);
    // Encrypted (bit 0, bit 6) and ZIP64 entries are refused rather than unpacked wrongly.
    if ((rec.flags & 0x41) != 0 || (rec.method != 0 && rec.method != 8) ||
        rec.compressedSize == 0xFFFFFFFF || rec.size == 0xFFFFFFFF || rec.localOffset == 0xFFFFFFFF)
        return SetLast(kZipCorrupt);

    unsigned char h[30];
    size_t got = 0;
    uint64_t localPos = st.start + static_cast<uint64_t>(int64_t(rec.localOffset) + st.shift);
    if (!ReadAt(st.fd, h, sizeof h, localPos, got) || got != sizeof h || Get32(h) != kLocalSig)
        return SetLast(kZipCorrupt);
    uint16_t localFlags = Get16(h + 6);
    uint16_t localMethod = Get16(h + 8);
    uint16_t localNameLength = Get16(h + 26);
    uint16_t localExtraLength = Get16(h + 28);
    if (localMethod != rec.method || localNameLength != rec.nameLength || (localFlags & 0x41) != 0)
        return SetLast(kZipCorrupt);
    if ((localFlags & 8) == 0 &&
        (Get32(h + 14) != rec.crc || Get32(h + 18) != rec.compressedSize || Get32(h + 22) != rec.size))
        return SetLast(kZipCorrupt);
    std::string extra(localExtraLength, '\0');
    if (!ReadAt(st.fd, extra.data(), extra.size(), localPos + 30 + localNameLength, got) ||
        got != extra.size())
        return SetLast(kZipRead);
    uint64_t dataPos = localPos + 30 + localNameLength + localExtraLength;
    if (dataPos + rec.compressedSize > st.fileSize)
        return SetLast(kZipCorrupt);

    time_t modified = DosToUnix(rec.dosTime);
    time_t accessed = modified;
    ApplyUnixTimes(extra, modified, accessed);

    if ((rec.externalAttributes & 0x40000010) != 0)
    {
        std::vector<std::string> segments;
        if (!SafeFolderSegments(rec.name, segments))
            return SetLast(kZipCorrupt);
        std::vector<std::string> utf8;
        for (const std::string& seg : segments)
            utf8.push_back(ToUtf8(FromCodePage850(seg)));
        CreateFolders(st.baseFolder, utf8);
        return SetLast(kZipOk);
    }

    if (rec.size > maxUnpacked || (rec.method == 0 && rec.compressedSize != rec.size))
        return SetLast(kZipCorrupt);

    std::string target = ToUtf8(targetPath);
    std::string temp;
    UniqueFd out(CreateTempBeside(target, temp));
    if (!out)
        return SetLast(kZipNoFile);

    int32_t rc = CopyEntryData(st, rec, dataPos, out.Get());
    if (rc == kZipOk)
    {
        struct timespec times[2] = {{accessed, 0}, {modified, 0}};
        futimens(out.Get(), times);
        // Archive attributes only ever take write permission away, never add execute.
        struct stat sb = {};
        if ((rec.externalAttributes & 0x01) != 0 && fstat(out.Get(), &sb) == 0)
            fchmod(out.Get(), sb.st_mode & 0444);
        if (fsync(out.Get()) != 0)
            rc = kZipWrite;
    }
    if (out.Close() != 0 && rc == kZipOk)
        rc = kZipWrite;
    if (rc == kZipOk && rename(temp.c_str(), target.c_str()) != 0)
        rc = kZipWrite;
    if (rc != kZipOk)
        unlink(temp.c_str());
    return SetLast(rc);
}

int32_t ZipReaderClose(ZipHandle* handle)
{
    if (!handle)
        return SetLast(kZipArgs);
    if (handle->kind != ZipHandle::kReader)
        return SetLast(kZipMixed);
    if (handle->reader)
    {
        if (handle->reader->fd >= 0)
            close(handle->reader->fd);
        delete handle->reader;
    }
    delete handle;
    return SetLast(kZipOk);
}

std::u16string ZipReaderResultText(int32_t code)
{
    return ZipResultText(code == kZipLastResult ? g_readerLast : code);
}

int32_t ZipReaderLastResult()
{
    return g_readerLast;
}

} // namespace tess
