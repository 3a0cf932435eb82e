#include "common/ZipWriter.h"

#include "common/CodePage850.h"
#include "common/TextHelpers.h"
#include "common/UniqueFd.h"
#include "common/ZipInternal.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace tess
{

using namespace zipdetail;

namespace
{

struct EntryRecord
{
    uint16_t flags = 8;
    uint16_t method = 8;
    uint32_t dosTime = 0;
    uint32_t crc = 0;
    uint32_t compressedSize = 0;
    uint32_t size = 0;
    uint32_t externalAttributes = 0;
    uint32_t localOffset = 0;
    std::string name;
    uint32_t modified = 0, accessed = 0, created = 0;
};

} // namespace

struct ZipWriterState
{
    int fd = -1;
    uint64_t written = 0;
    int32_t archiveError = 0;
    bool centralWritten = false;
    std::vector<EntryRecord> entries;
};

namespace
{

thread_local int32_t g_writerLast = 0;

int32_t SetLast(int32_t code)
{
    g_writerLast = code;
    return code;
}

constexpr size_t kBufferSize = 65536;
constexpr uint64_t kMaxZipSize = 0xFFFFFFFFull;

bool IsStoredName(std::u16string_view name)
{
    size_t dot = name.rfind(u'.');
    if (dot == std::u16string_view::npos)
        return false;
    std::u16string_view ext = name.substr(dot);
    for (const char16_t* stored : {u".Z", u".zip", u".zoo", u".arc", u".lzh", u".arj", u".gz", u".tgz"})
        if (EqualsNoCase(ext, stored))
            return true;
    return false;
}

// A Windows program: "MZ", then at the offset stored at 60 a "PE", "NE", "LE" or "MZ" header.
bool IsProgram(int fd, uint64_t size)
{
    if (size <= 40)
        return false;
    unsigned char head[64] = {};
    size_t got = 0;
    if (!ReadAt(fd, head, sizeof head, 0, got) || got < 2 || head[0] != 'M' || head[1] != 'Z')
        return false;
    if (got < 64)
        return false;
    uint64_t at = Get32(head + 60);
    if (at + 52 >= size)
        return false;
    unsigned char sig[4] = {};
    if (!ReadAt(fd, sig, 4, at, got) || got != 4 || sig[2] != 0 || sig[3] != 0)
        return false;
    return (sig[0] == 'P' && sig[1] == 'E') || (sig[0] == 'M' && sig[1] == 'Z') ||
           (sig[0] == 'N' && sig[1] == 'E') || (sig[0] == 'L' && sig[1] == 'E');
}

// Unix time of a local time, with the year kept between 1970 and 2037 (time of day kept).
uint32_t ClampedUnixTime(time_t t)
{
    struct tm tm = {};
    if (!localtime_r(&t, &tm))
        return 0;
    if (tm.tm_year < 70)
    {
        tm.tm_year = 70;
        tm.tm_mon = 0;
        tm.tm_mday = 1;
    }
    else if (tm.tm_year > 137)
    {
        tm.tm_year = 137;
        tm.tm_mon = 11;
        tm.tm_mday = 31;
    }
    tm.tm_isdst = -1;
    time_t back = mktime(&tm);
    return back < 0 ? 0 : static_cast<uint32_t>(std::min<time_t>(back, 0xFFFFFFFF));
}

std::string LocalHeader(const EntryRecord& e)
{
    std::string h;
    Put32(h, 0x04034b50);
    Put16(h, 20);
    Put16(h, e.flags);
    Put16(h, e.method);
    Put32(h, e.dosTime);
    Put32(h, e.crc);
    Put32(h, e.compressedSize);
    Put32(h, e.size);
    Put16(h, static_cast<uint32_t>(e.name.size()));
    Put16(h, 17);
    h += e.name;
    h += "UT";
    Put16(h, 13);
    h.push_back(7);
    Put32(h, e.modified);
    Put32(h, e.accessed);
    Put32(h, e.created);
    return h;
}

std::string CentralRecord(const EntryRecord& e)
{
    std::string h;
    Put32(h, 0x02014b50);
    Put16(h, 0x0B17);
    Put16(h, 20);
    Put16(h, e.flags);
    Put16(h, e.method);
    Put32(h, e.dosTime);
    Put32(h, e.crc);
    Put32(h, e.compressedSize);
    Put32(h, e.size);
    Put16(h, static_cast<uint32_t>(e.name.size()));
    Put16(h, 9);
    Put16(h, 0);
    Put16(h, 0);
    Put16(h, 0);
    Put32(h, e.externalAttributes);
    Put32(h, e.localOffset);
    h += e.name;
    h += "UT";
    Put16(h, 5);
    h.push_back(7);
    Put32(h, e.modified);
    return h;
}

struct Source
{
    int fd = -1;
    uint64_t read = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    bool failed = false;
    bool tooLarge = false;

    // Bytes read, 0 at the end; a read error or growth past 4 GiB is remembered and ends it.
    size_t Read(unsigned char* buffer, size_t size)
    {
        for (;;)
        {
            ssize_t n = ::read(fd, buffer, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
            {
                failed = true;
                return 0;
            }
            read += static_cast<uint64_t>(n);
            if (read > kMaxZipSize)
            {
                tooLarge = true;
                return 0;
            }
            crc = crc32(crc, buffer, static_cast<uInt>(n));
            return static_cast<size_t>(n);
        }
    }
};

// Writes the entry's data; returns 0 or a result code, and the compressed size.
int32_t WriteData(ZipWriterState& st, Source& src, bool deflated, uint64_t& compressed)
{
    std::vector<unsigned char> in(kBufferSize);
    std::vector<unsigned char> out(kBufferSize);
    compressed = 0;
    if (!deflated)
    {
        for (;;)
        {
            if (CompressionStopped())
                return kZipStopped;
            size_t n = src.Read(in.data(), in.size());
            if (n == 0)
                break;
            if (!WriteFully(st.fd, in.data(), n))
                return kZipWrite;
            compressed += n;
        }
        return 0;
    }
    z_stream zs = {};
    // Raw deflate at level 8 (good 32, lazy 128, nice 258, chain 1024) with a 32 KiB window.
    if (deflateInit2(&zs, 8, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return kZipNoAlloc;
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, deflateEnd);
    if (deflateTune(&zs, 32, 128, 258, 1024) != Z_OK)
        return kZipFlate;
    bool end = false;
    while (!end)
    {
        if (CompressionStopped())
            return kZipStopped;
        size_t n = src.Read(in.data(), in.size());
        end = n == 0;
        zs.next_in = in.data();
        zs.avail_in = static_cast<uInt>(n);
        do
        {
            zs.next_out = out.data();
            zs.avail_out = static_cast<uInt>(out.size());
            int rc = deflate(&zs, end ? Z_FINISH : Z_NO_FLUSH);
            if (rc == Z_STREAM_ERROR)
                return kZipFlate;
            size_t produced = out.size() - zs.avail_out;
            if (produced > 0 && !WriteFully(st.fd, out.data(), produced))
                return kZipWrite;
            compressed += produced;
        } while (zs.avail_out == 0);
    }
    return 0;
}

} // namespace

ZipHandle* ZipWriterCreate(std::u16string_view archivePath)
{
    std::string path = ToUtf8(archivePath);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
    {
        SetLast(kZipNoFile);
        return nullptr;
    }
    auto* handle = new ZipHandle;
    handle->kind = ZipHandle::kWriter;
    handle->writer = new ZipWriterState;
    handle->writer->fd = fd;
    SetLast(kZipOk);
    return handle;
}

namespace
{

// `noSource`: no source was named at all (kZipArgs), as opposed to one that did not open.
int32_t AddFile(ZipHandle* handle, std::u16string_view entryName, int sourceFd, bool noSource)
{
    if (!handle)
        return SetLast(kZipArgs);
    if (handle->kind != ZipHandle::kWriter)
        return SetLast(kZipMixed);
    if (!handle->writer || handle->writer->fd < 0)
    {
        if (handle->writer)
            handle->writer->archiveError = kZipNotInited;
        return SetLast(kZipNotInited);
    }
    ZipWriterState& st = *handle->writer;

    std::u16string wideName = ReplaceAll(entryName, u"\\", u"/");
    std::string name = ToCodePage850(wideName);
    // The name's length field has 16 bits; Linux paths have no 260-character limit.
    if (name.empty() || name.size() > 0xFFFF)
        return SetLast(kZipArgs);
    if (st.archiveError != 0)
        return SetLast(kZipEnded);
    if (st.centralWritten)
        return SetLast(kZipEnded2);
    if (st.entries.size() >= 0xFFFF)
        return SetLast(kZipArgs);
    bool deflated = !IsStoredName(wideName);

    if (noSource)
        return SetLast(kZipArgs);
    Source src;
    src.fd = sourceFd;
    if (src.fd < 0)
        return SetLast(kZipNoFile);
    struct statx sx = {};
    if (statx(src.fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return SetLast(kZipNoFile);
    if (S_ISDIR(sx.stx_mode))
        return SetLast(kZipNoFile);

    EntryRecord e;
    e.name = name;
    e.method = deflated ? 8 : 0;
    bool known = S_ISREG(sx.stx_mode);
    uint64_t size = known ? sx.stx_size : kMaxZipSize;
    if (known && size >= kMaxZipSize)
        return SetLast(kZipArgs); // no ZIP64: sizes must fit in 32 bits
    if (st.written + 30 + name.size() + 17 + (known ? size : 0) > kMaxZipSize)
        return SetLast(kZipArgs);
    time_t modified, accessed, created;
    if (known)
    {
        bool readOnly = (sx.stx_mode & S_IWUSR) == 0;
        e.externalAttributes = 0x20u | (readOnly ? 0x01u : 0u) | 0x80000000u | 0x01000000u |
                               (readOnly ? 0u : 0x00800000u) | (IsProgram(src.fd, size) ? 0x00400000u : 0u);
        modified = sx.stx_mtime.tv_sec;
        accessed = sx.stx_atime.tv_sec;
        created = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : modified;
    }
    else
    {
        e.externalAttributes = 0x80000000u;
        modified = accessed = created = time(nullptr);
    }
    e.dosTime = UnixToDos(modified);
    e.modified = ClampedUnixTime(modified);
    e.accessed = ClampedUnixTime(accessed);
    e.created = ClampedUnixTime(created);
    e.size = static_cast<uint32_t>(size);
    e.compressedSize = (!deflated && known) ? e.size : 0;
    e.localOffset = static_cast<uint32_t>(st.written);

    uint64_t entryStart = st.written;
    // A failed addition is cut off again so that the archive stays as it was.
    auto rollBack = [&](int32_t code) {
        if (ftruncate(st.fd, static_cast<off_t>(entryStart)) != 0 ||
            lseek(st.fd, static_cast<off_t>(entryStart), SEEK_SET) < 0)
            st.archiveError = code;
        st.written = entryStart;
        return SetLast(code);
    };

    std::string header = LocalHeader(e);
    if (!WriteFully(st.fd, header.data(), header.size()))
        return rollBack(kZipWrite);
    uint64_t compressed = 0;
    int32_t rc = WriteData(st, src, deflated, compressed);
    if (rc == 0 && src.failed)
        rc = kZipRead;
    if (rc == 0 && src.tooLarge)
        rc = kZipArgs;
    if (rc == 0 && entryStart + header.size() + compressed > kMaxZipSize)
        rc = kZipArgs;
    if (rc != 0)
        return rollBack(rc);

    e.crc = static_cast<uint32_t>(src.crc);
    e.compressedSize = static_cast<uint32_t>(compressed);
    e.size = static_cast<uint32_t>(src.read);
    e.flags = deflated ? 2 : 0; // bit 1: maximum compression
    header = LocalHeader(e);
    if (!WriteAt(st.fd, header.data(), header.size(), entryStart))
        return rollBack(kZipWrite);
    st.written = entryStart + header.size() + compressed;
    st.entries.push_back(std::move(e));
    return SetLast(kZipOk);
}

} // namespace

int32_t ZipWriterAddFile(ZipHandle* handle, std::u16string_view entryName, std::u16string_view sourcePath)
{
    const UniqueFd fd(sourcePath.empty() ? -1 : open(ToUtf8(sourcePath).c_str(), O_RDONLY | O_CLOEXEC));
    return AddFile(handle, entryName, fd.Get(), sourcePath.empty());
}

int32_t ZipWriterAddFile(ZipHandle* handle, std::u16string_view entryName, int sourceFd)
{
    return AddFile(handle, entryName, sourceFd, false);
}

int32_t ZipWriterClose(ZipHandle* handle)
{
    if (!handle)
        return SetLast(kZipArgs);
    if (handle->kind != ZipHandle::kWriter)
        return SetLast(kZipMixed);
    std::unique_ptr<ZipHandle> owned(handle);
    std::unique_ptr<ZipWriterState> st(handle->writer);
    int32_t rc = 0;
    if (!st || st->fd < 0)
        return SetLast(kZipNotInited);
    if (!st->centralWritten)
    {
        std::string central;
        for (const EntryRecord& e : st->entries)
            central += CentralRecord(e);
        std::string end;
        Put32(end, 0x06054b50);
        Put16(end, 0);
        Put16(end, 0);
        Put16(end, static_cast<uint32_t>(st->entries.size()));
        Put16(end, static_cast<uint32_t>(st->entries.size()));
        Put32(end, static_cast<uint32_t>(central.size()));
        Put32(end, static_cast<uint32_t>(st->written));
        Put16(end, 0);
        central += end;
        if (st->written + central.size() > kMaxZipSize || !WriteFully(st->fd, central.data(), central.size()))
            rc = kZipWrite;
        st->centralWritten = true;
    }
    if (fsync(st->fd) != 0 && rc == 0)
        rc = kZipWrite;
    if (close(st->fd) != 0 && rc == 0)
        rc = kZipWrite;
    return SetLast(rc);
}

std::u16string ZipWriterResultText(int32_t code)
{
    return ZipResultText(code == kZipLastResult ? g_writerLast : code);
}

int32_t ZipWriterLastResult()
{
    return g_writerLast;
}

} // namespace tess
