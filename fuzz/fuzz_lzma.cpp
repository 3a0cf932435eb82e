// The LZMA package decoder. Most arbitrary bytes die at the 13-byte header, so the first byte
// chooses how the package is made:
//   shape 0: the rest is the whole package, header included, as a terminal could send it;
//   shape 1: a header from the fuzzer's properties, dictionary and size, then its stream;
//   shape 2: the same with the encoder's properties (lc 3, lp 0, pb 2), the common case;
//   shape 3: the rest is plain data, packed at the level of the next byte and unpacked again.
// Header bytes of shapes 1 and 2: properties (shape 1 only), dictionary, size kind and three
// size bytes (see BuildHeader). Seeds in fuzz/corpus/fuzz_lzma/ carry real streams.
// liblzma is not instrumented, so a stream that decodes further looks no different to libFuzzer
// than one that dies at its first byte; a probe decoding the same package marks how far it got
// (bytes read and written, in powers of two, and how it ended) in extra counters, so inputs
// that go deeper into the decoder are kept.
// Invariants: an unpack either succeeds within the declared size and the size bound or leaves
// no target; the source stays; what is packed unpacks to the same bytes.
#include "common/TextHelpers.h"
#include "common/TransferCompression.h"
#include "fuzz/FuzzSupport.h"

#include <algorithm>
#include <bit>
#include <fcntl.h>
#include <lzma.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace tess;

namespace
{

constexpr uint64_t kMaxUnpacked = 1 << 20;
constexpr uint64_t kUnknownSize = ~uint64_t{0};

// Progress of the probe, one counter per (how it ended, log2 of bytes read, log2 of bytes
// written) and per properties byte.
constexpr size_t kEnds = 4;
constexpr size_t kLog = 22;
__attribute__((used, section("__libfuzzer_extra_counters"))) uint8_t g_progress[kEnds * kLog * kLog + 256];

size_t Log2Bucket(uint64_t n) { return std::min<size_t>(kLog - 1, static_cast<size_t>(std::bit_width(n))); }

// Decodes `package` as the unpacker does, only to see how far the stream gets.
void Probe(const uint8_t* package, size_t size)
{
    if (size < 13 || package[0] >= 225)
        return;
    g_progress[kEnds * kLog * kLog + package[0]] = 1;
    uint32_t dict = 0;
    for (int i = 0; i < 4; ++i)
        dict |= uint32_t(package[1 + i]) << (8 * i);
    uint64_t declared = 0;
    for (int i = 0; i < 8; ++i)
        declared |= uint64_t(package[5 + i]) << (8 * i);
    lzma_options_lzma opt = {};
    opt.lc = package[0] % 9;
    opt.lp = (package[0] / 9) % 5;
    opt.pb = package[0] / 45;
    opt.dict_size = std::clamp<uint32_t>(dict, LZMA_DICT_SIZE_MIN, uint32_t(kMaxUnpacked));
    opt.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    opt.ext_size_low = static_cast<uint32_t>(declared);
    opt.ext_size_high = static_cast<uint32_t>(declared >> 32);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&strm, filters) != LZMA_OK)
        return;
    static std::vector<uint8_t> out(kMaxUnpacked);
    strm.next_in = package + 13;
    strm.avail_in = size - 13;
    strm.next_out = out.data();
    strm.avail_out = out.size();
    const lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    const size_t end = ret == LZMA_STREAM_END ? 0 : ret == LZMA_DATA_ERROR ? 1 : ret == LZMA_BUF_ERROR ? 2 : 3;
    g_progress[(end * kLog + Log2Bucket(strm.total_in)) * kLog + Log2Bucket(strm.total_out)] = 1;
    lzma_end(&strm);
}

struct Header
{
    unsigned char bytes[13] = {};
    uint64_t size = kUnknownSize;
};

// `p` holds at least 5 bytes (properties only when `ownProperties`): the header they describe.
Header BuildHeader(const uint8_t* p, bool ownProperties)
{
    Header h;
    size_t at = 0;
    // Properties: mostly a valid lc/lp/pb triple, now and then the raw byte (above 224 is refused).
    if (ownProperties) {
        const uint8_t raw = p[at++];
        h.bytes[0] = raw >= 225 && (raw & 1) ? raw : static_cast<unsigned char>(raw % 225);
    } else {
        h.bytes[0] = 0x5D;
    }
    // Dictionary: 2 or 3 times a power of two from 1 KiB to beyond what any level writes.
    const uint8_t d = p[at++];
    const uint64_t dict = uint64_t((d & 0x80) ? 3 : 2) << (9 + (d & 0x1F));
    const uint32_t dict32 = static_cast<uint32_t>(std::min<uint64_t>(dict, 0xFFFFFFFFu));
    for (int i = 0; i < 4; ++i)
        h.bytes[1 + i] = static_cast<unsigned char>(dict32 >> (8 * i));
    // Size: unknown (end marker), a small size, a size near the bound, or a huge one.
    const uint8_t kind = p[at++];
    const uint64_t low = uint64_t(p[at]) | uint64_t(p[at + 1]) << 8;
    switch (kind % 4) {
    case 0: h.size = kUnknownSize; break;
    case 1: h.size = low; break;
    case 2: h.size = kMaxUnpacked - 0x8000 + low; break;
    default: h.size = low << (16 + kind % 48); break;
    }
    for (int i = 0; i < 8; ++i)
        h.bytes[5 + i] = static_cast<unsigned char>(h.size >> (8 * i));
    return h;
}

void CheckUnpack(const std::string& source, const std::string& target, size_t sourceSize, uint64_t declared)
{
    const std::u16string error = UncompressFile(kCompressionLzma, FromUtf8(source), FromUtf8(target), kMaxUnpacked);
    struct stat st = {};
    const bool exists = ::lstat(target.c_str(), &st) == 0;
    if (!error.empty()) {
        fuzz::Check(!exists, "a failed unpack left a target");
    } else {
        fuzz::Check(exists && S_ISREG(st.st_mode), "a successful unpack left no file");
        const uint64_t written = static_cast<uint64_t>(st.st_size);
        fuzz::Check(written <= kMaxUnpacked, "target above the size bound");
        fuzz::Check(declared == kUnknownSize || written == declared, "target differs from the declared size");
    }
    fuzz::Check(::lstat(source.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == sourceSize, "source changed");
}

std::string ReadAll(const std::string& path)
{
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return bytes;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string root = fuzz::ScratchFolder::Path();
    const std::string source = root + "/in.lzma";
    const std::string target = root + "/out.bin";
    const uint8_t shape = data[0] % 4;
    ++data;
    --size;

    if (shape == 0) {
        Probe(data, size);
        fuzz::WriteFile(source, data, size);
        uint64_t declared = kUnknownSize;
        if (size >= 13) {
            declared = 0;
            for (int i = 0; i < 8; ++i)
                declared |= uint64_t(data[5 + i]) << (8 * i);
        }
        CheckUnpack(source, target, size, declared);
    } else if (shape == 1 || shape == 2) {
        const size_t headerBytes = shape == 1 ? 5 : 4;
        if (size < headerBytes)
            return 0;
        const Header h = BuildHeader(data, shape == 1);
        std::vector<uint8_t> package(h.bytes, h.bytes + sizeof h.bytes);
        package.insert(package.end(), data + headerBytes, data + size);
        Probe(package.data(), package.size());
        fuzz::WriteFile(source, package.data(), package.size());
        CheckUnpack(source, target, package.size(), h.size);
    } else {
        if (size < 1)
            return 0;
        const int level = data[0] % 10;
        const std::string plain = root + "/plain.bin";
        fuzz::WriteFile(plain, data + 1, size - 1);
        fuzz::Check(CompressFile(kCompressionLzma, level, FromUtf8(plain), FromUtf8(source)).empty(),
                    "packing failed");
        const std::string package = ReadAll(source);
        CheckUnpack(source, target, package.size(), size - 1);
        fuzz::Check(ReadAll(target) == std::string(reinterpret_cast<const char*>(data + 1), size - 1),
                    "unpacked bytes differ from the packed ones");
        ::unlink(plain.c_str());
    }
    ::unlink(target.c_str());
    return 0;
}
