#include "platform/ImageKit.h"

#include "common/FileHelpers.h"
#include "common/UniqueFd.h"
#include "platform/JpegGuard.h"

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>

namespace tess
{

namespace
{

uint16_t U16(std::string_view d, size_t at)
{
    return static_cast<uint16_t>(uint8_t(d[at]) | (uint8_t(d[at + 1]) << 8));
}

uint32_t U32(std::string_view d, size_t at)
{
    return uint32_t(uint8_t(d[at])) | (uint32_t(uint8_t(d[at + 1])) << 8) | (uint32_t(uint8_t(d[at + 2])) << 16) |
           (uint32_t(uint8_t(d[at + 3])) << 24);
}

uint32_t Rgb(uint32_t r, uint32_t g, uint32_t b)
{
    return (r << 16) | (g << 8) | b;
}

bool Fail(std::string* error, const char* why)
{
    if (error != nullptr)
        *error = why;
    return false;
}

// Pixels filled, or bytes read, between two stop checks.
constexpr size_t kFillSlice = size_t(4) << 20;

// The check before a row or a run of runs (`slice` false), or before a slice of kFillSlice
// pixels or bytes (`slice` true).
bool Stopped(const DecodeLimits& limits, bool slice = false)
{
    if (limits.Stop != nullptr && limits.Stop->load(std::memory_order_relaxed))
        return true;
    if (!limits.Gone)
        return false;
    // Gone may cost a system call: a row of a narrow picture costs far less, so rows ask it only
    // every kGoneLooks-th check. A slice costs far more than the call: it always asks.
    thread_local unsigned looks = 0;
    return (slice || ++looks % kGoneLooks == 0) && limits.Gone();
}

// Sets `items` to `count` copies of `value` a slice at a time: a large picture's memory takes
// long to touch, and a stop or a gone terminal ends it before the next slice.
template <typename T>
bool FillSliced(std::vector<T>& items, size_t count, T value, const DecodeLimits& limits)
{
    items.clear();
    items.reserve(count);
    while (items.size() < count)
    {
        if (Stopped(limits, true))
            return false;
        items.resize(std::min(count, items.size() + kFillSlice), value);
    }
    return true;
}

bool Allocate(DecodedImage& image, const DecodeLimits& limits, int64_t width, int64_t height, std::string* error,
              int64_t decoderBytes = 0)
{
    if (!ImageSizeAllowed(width, height))
        return Fail(error, "picture size out of bounds");
    if (limits.Admit &&
        !limits.Admit(width * height * (int64_t(sizeof(uint32_t)) + std::max<int64_t>(0, limits.ExtraPerPixel)) +
                      decoderBytes))
        return Fail(error, "no memory for the picture now");
    // White, as the paper the picture leaves open.
    if (!FillSliced<uint32_t>(image.pixels, size_t(width) * size_t(height), 0x00FFFFFF, limits))
    {
        image = {};
        return Fail(error, "decoding stopped");
    }
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    return true;
}

// --- BMP -------------------------------------------------------------------------------------

struct Mask
{
    uint32_t mask = 0;
    int shift = 0;
    uint32_t max = 0;

    explicit Mask(uint32_t m = 0) : mask(m)
    {
        if (m != 0) {
            shift = std::countr_zero(m);
            const int bits = std::popcount(m);
            max = bits >= 32 ? 0xFFFFFFFFu : ((1u << bits) - 1);
        }
    }
    // One run of set bits (or none): a mask with gaps would give values above its width.
    bool Contiguous() const
    {
        const uint32_t run = mask >> shift;
        return (run & (run + 1)) == 0;
    }
    // Fewer than 8 bits are widened by repeating them (5 bits abcde -> abcdeabc), more are cut.
    uint32_t Channel(uint32_t v) const
    {
        if (mask == 0 || max == 0)
            return 0;
        const uint32_t value = (v & mask) >> shift;
        const int bits = std::popcount(max);
        if (bits >= 8)
            return value >> (bits - 8);
        uint32_t out = 0;
        int filled = 0;
        while (filled < 8) {
            out = (out << bits) | value;
            filled += bits;
        }
        return out >> (filled - 8);
    }
};

bool DecodeBmp(std::string_view d, DecodedImage& image, std::string* error, const DecodeLimits& limits)
{
    if (d.size() < 26 || d[0] != 'B' || d[1] != 'M')
        return Fail(error, "not a BMP file");
    const uint32_t offBits = U32(d, 10);
    const uint32_t infoSize = U32(d, 14);
    int64_t width = 0, height = 0;
    uint32_t bpp = 0, compression = 0, colours = 0;
    size_t paletteAt = 0;
    size_t paletteEntry = 4;
    if (infoSize == 12) {
        width = U16(d, 18);
        height = U16(d, 20);
        bpp = U16(d, 24);
        paletteAt = 26;
        paletteEntry = 3;
    } else if (infoSize >= 40 && d.size() >= 14 + size_t(40)) {
        width = static_cast<int32_t>(U32(d, 18));
        height = static_cast<int32_t>(U32(d, 22));
        bpp = U16(d, 28);
        compression = U32(d, 30);
        colours = U32(d, 46);
        paletteAt = 14 + size_t(infoSize);
    } else {
        return Fail(error, "unknown BMP header");
    }
    const bool topDown = height < 0;
    height = height < 0 ? -height : height;
    if (width <= 0 || height <= 0 || !ImageSizeAllowed(width, height))
        return Fail(error, "picture size out of bounds");

    Mask r, g, b;
    if (compression == 3 && (bpp == 16 || bpp == 32)) {
        const size_t masksAt = 14 + 40;
        if (d.size() < masksAt + 12)
            return Fail(error, "truncated BMP");
        r = Mask(U32(d, masksAt));
        g = Mask(U32(d, masksAt + 4));
        b = Mask(U32(d, masksAt + 8));
        if (!r.Contiguous() || !g.Contiguous() || !b.Contiguous())
            return Fail(error, "BMP colour mask with gaps");
        if (infoSize == 40)
            paletteAt += 12;
    } else if ((compression == 1 && bpp == 8) || (compression == 2 && bpp == 4)) {
        // run-length coded palette pictures, handled below
    } else if (compression != 0) {
        return Fail(error, "unsupported BMP compression");
    } else if (bpp == 16) {
        r = Mask(0x7C00);
        g = Mask(0x03E0);
        b = Mask(0x001F);
    }
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
        return Fail(error, "unsupported BMP depth");

    std::vector<uint32_t> palette;
    if (bpp <= 8) {
        const uint32_t count = colours != 0 ? std::min<uint32_t>(colours, 1u << bpp) : (1u << bpp);
        if (paletteAt + size_t(count) * paletteEntry > d.size())
            return Fail(error, "truncated BMP palette");
        palette.resize(1u << bpp, 0);
        for (uint32_t i = 0; i < count; ++i) {
            const size_t at = paletteAt + i * paletteEntry;
            palette[i] = Rgb(uint8_t(d[at + 2]), uint8_t(d[at + 1]), uint8_t(d[at]));
        }
    }
    if (compression == 1 || compression == 2) {
        if (topDown || offBits >= d.size())
            return Fail(error, "malformed BMP");
        // The palette index of every pixel is held beside the pixels while the runs are read.
        if (!Allocate(image, limits, width, height, error, width * height))
            return false;
        std::vector<uint8_t> index;
        if (!FillSliced<uint8_t>(index, size_t(width) * size_t(height), 0, limits))
            return Fail(error, "decoding stopped");
        size_t pos = offBits;
        int64_t x = 0, y = 0; // y counts from the bottom row
        auto put = [&](uint32_t value) {
            if (x < width && y < height)
                index[size_t((height - 1 - y) * width + x)] = static_cast<uint8_t>(value);
            ++x;
        };
        const bool four = compression == 2;
        // Runs may go on past a row's end: the stop is checked per row and per slice of runs,
        // and before every slice of pixels the runs cover (255 a run, as many as the file holds).
        constexpr uint32_t kRunsBetweenChecks = 4096;
        uint32_t runs = 0;
        size_t covered = 0;
        while (y < height) {
            if (++runs == kRunsBetweenChecks) {
                runs = 0;
                const bool slice = covered >= kFillSlice;
                if (slice)
                    covered = 0;
                if (Stopped(limits, slice))
                    return Fail(error, "decoding stopped");
            }
            if (pos + 2 > d.size())
                return Fail(error, "truncated BMP");
            const uint8_t count = uint8_t(d[pos]), value = uint8_t(d[pos + 1]);
            pos += 2;
            if (count > 0) {
                covered += count;
                for (int i = 0; i < count; ++i)
                    put(four ? (i % 2 == 0 ? value >> 4 : value & 0x0F) : value);
                continue;
            }
            if (value == 0) { // end of line
                x = 0;
                ++y;
                if (Stopped(limits))
                    return Fail(error, "decoding stopped");
            } else if (value == 1) { // end of picture
                break;
            } else if (value == 2) {
                if (pos + 2 > d.size())
                    return Fail(error, "truncated BMP");
                x += uint8_t(d[pos]);
                y += uint8_t(d[pos + 1]);
                pos += 2;
            } else {
                const size_t bytes = four ? (size_t(value) + 1) / 2 : value;
                if (pos + bytes > d.size())
                    return Fail(error, "truncated BMP");
                covered += value;
                for (int i = 0; i < value; ++i) {
                    const uint8_t b = uint8_t(d[pos + (four ? size_t(i) / 2 : size_t(i))]);
                    put(four ? (i % 2 == 0 ? b >> 4 : b & 0x0F) : b);
                }
                pos += bytes + (bytes % 2); // runs keep 16-bit alignment
            }
        }
        for (int64_t row = 0; row < height; ++row) {
            if (Stopped(limits))
                return Fail(error, "decoding stopped");
            for (size_t i = size_t(row * width), end = i + size_t(width); i < end; ++i)
                image.pixels[i] = palette[index[i]];
        }
        return true;
    }
    const uint64_t stride = ((uint64_t(width) * bpp + 31) / 32) * 4;
    if (uint64_t(offBits) + stride * uint64_t(height) > d.size())
        return Fail(error, "truncated BMP");
    if (!Allocate(image, limits, width, height, error))
        return false;
    for (int64_t y = 0; y < height; ++y) {
        if (Stopped(limits))
            return Fail(error, "decoding stopped");
        const char* row = d.data() + offBits + stride * uint64_t(y);
        const int64_t outY = topDown ? y : height - 1 - y;
        uint32_t* out = image.pixels.data() + outY * width;
        for (int64_t x = 0; x < width; ++x) {
            uint32_t px = 0;
            switch (bpp) {
            case 1:
                px = palette[(uint8_t(row[x / 8]) >> (7 - x % 8)) & 1];
                break;
            case 4:
                px = palette[(uint8_t(row[x / 2]) >> (x % 2 == 0 ? 4 : 0)) & 0x0F];
                break;
            case 8:
                px = palette[uint8_t(row[x])];
                break;
            case 16: {
                const uint32_t v = uint8_t(row[x * 2]) | (uint8_t(row[x * 2 + 1]) << 8);
                px = Rgb(r.Channel(v), g.Channel(v), b.Channel(v));
                break;
            }
            case 24:
                px = Rgb(uint8_t(row[x * 3 + 2]), uint8_t(row[x * 3 + 1]), uint8_t(row[x * 3]));
                break;
            default: {
                const uint32_t v = U32(std::string_view(row + x * 4, 4), 0);
                px = compression == 3 ? Rgb(r.Channel(v), g.Channel(v), b.Channel(v))
                                      : Rgb((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
                break;
            }
            }
            out[x] = px;
        }
    }
    return true;
}

// --- PCX -------------------------------------------------------------------------------------

bool DecodePcx(std::string_view d, DecodedImage& image, std::string* error, const DecodeLimits& limits)
{
    if (d.size() < 128 || uint8_t(d[0]) != 0x0A || uint8_t(d[2]) > 1)
        return Fail(error, "not a PCX file");
    const bool rle = d[2] == 1;
    const int bpp = uint8_t(d[3]);
    const int64_t width = int64_t(U16(d, 8)) - U16(d, 4) + 1;
    const int64_t height = int64_t(U16(d, 10)) - U16(d, 6) + 1;
    const int planes = uint8_t(d[65]);
    const size_t bytesPerLine = U16(d, 66);
    if (width <= 0 || height <= 0 || !ImageSizeAllowed(width, height))
        return Fail(error, "picture size out of bounds");
    const bool indexed = (planes == 1 && (bpp == 1 || bpp == 2 || bpp == 4 || bpp == 8)) ||
                         (bpp == 1 && planes >= 2 && planes <= 4);
    const bool trueColour = bpp == 8 && (planes == 3 || planes == 4);
    if (!indexed && !trueColour)
        return Fail(error, "unsupported PCX layout");
    if (bytesPerLine < size_t((width * bpp + 7) / 8))
        return Fail(error, "PCX line too short");

    std::vector<uint32_t> palette(256, 0);
    if (bpp == 8 && planes == 1) {
        if (d.size() >= 128 + 769 && uint8_t(d[d.size() - 769]) == 0x0C) {
            const size_t at = d.size() - 768;
            for (int i = 0; i < 256; ++i)
                palette[i] = Rgb(uint8_t(d[at + i * 3]), uint8_t(d[at + i * 3 + 1]), uint8_t(d[at + i * 3 + 2]));
        } else if (uint8_t(d[1]) >= 5) {
            return Fail(error, "truncated PCX palette"); // version 5 always ends with it
        } else {
            for (uint32_t i = 0; i < 256; ++i)
                palette[i] = Rgb(i, i, i);
        }
    } else if (bpp == 1 && planes == 1) {
        palette[0] = 0;
        palette[1] = 0xFFFFFF;
    } else {
        for (int i = 0; i < 16; ++i)
            palette[i] = Rgb(uint8_t(d[16 + i * 3]), uint8_t(d[16 + i * 3 + 1]), uint8_t(d[16 + i * 3 + 2]));
    }
    if (!Allocate(image, limits, width, height, error))
        return false;

    const size_t lineBytes = bytesPerLine * size_t(planes);
    std::vector<uint8_t> line(lineBytes);
    size_t pos = 128;
    uint8_t runValue = 0;
    size_t runLeft = 0; // a run may go on into the next line
    for (int64_t y = 0; y < height; ++y) {
        if (Stopped(limits))
            return Fail(error, "decoding stopped");
        for (size_t i = 0; i < lineBytes; ++i) {
            if (runLeft == 0) {
                if (pos >= d.size())
                    return Fail(error, "truncated PCX");
                const uint8_t c = uint8_t(d[pos++]);
                if (rle && (c & 0xC0) == 0xC0) {
                    if (pos >= d.size())
                        return Fail(error, "truncated PCX");
                    runLeft = c & 0x3F;
                    runValue = uint8_t(d[pos++]);
                    if (runLeft == 0) {
                        --i;
                        continue;
                    }
                } else {
                    runLeft = 1;
                    runValue = c;
                }
            }
            line[i] = runValue;
            --runLeft;
        }
        uint32_t* out = image.pixels.data() + y * width;
        for (int64_t x = 0; x < width; ++x) {
            if (trueColour) {
                out[x] = Rgb(line[x], line[bytesPerLine + x], line[2 * bytesPerLine + x]);
                continue;
            }
            uint32_t index = 0;
            if (planes == 1) {
                const int perByte = 8 / bpp;
                const int shift = (perByte - 1 - int(x % perByte)) * bpp;
                index = (line[x / perByte] >> shift) & ((1u << bpp) - 1);
            } else {
                for (int p = 0; p < planes; ++p)
                    index |= uint32_t((line[p * bytesPerLine + x / 8] >> (7 - x % 8)) & 1) << p;
            }
            out[x] = palette[index];
        }
    }
    return true;
}

// --- JPEG ------------------------------------------------------------------------------------

struct JpegError
{
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool truncated;
};

void JpegExit(j_common_ptr info)
{
    auto* err = reinterpret_cast<JpegError*>(info->err);
    info->err->format_message(info, err->message);
    std::longjmp(err->jump, 1);
}

// libjpeg pads a cut-off file with grey and only warns; a cut-off picture is not printed.
void JpegMessage(j_common_ptr info, int level)
{
    if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF)
        reinterpret_cast<JpegError*>(info->err)->truncated = true;
}

bool DecodeJpeg(std::string_view d, DecodedImage& image, std::string* error, const DecodeLimits& limits)
{
    jpeg_decompress_struct info{};
    JpegError err{};
    std::vector<uint8_t> row;
    info.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = JpegExit;
    err.mgr.emit_message = JpegMessage;
    JpegGuard guard(limits.Stop, limits.Gone);
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&info);
        image = {};
        if (error != nullptr)
            *error = guard.Reason() != nullptr ? guard.Reason() : err.message;
        return false;
    }
    jpeg_create_decompress(&info);
    guard.Attach(info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(d.data()), static_cast<unsigned long>(d.size()));
    jpeg_read_header(&info, TRUE);
    if (!ImageSizeAllowed(info.image_width, info.image_height)) {
        jpeg_destroy_decompress(&info);
        return Fail(error, "picture size out of bounds");
    }
    const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    // A picture larger than its place is decoded at the smallest of libjpeg's scales (n/8)
    // that still gives at least one pixel per pixel of the place.
    if (limits.FitWidth > 0 && limits.FitHeight > 0) {
        auto covers = [&](unsigned num) {
            return (uint64_t(info.image_width) * num + 7) / 8 >= uint64_t(limits.FitWidth) &&
                   (uint64_t(info.image_height) * num + 7) / 8 >= uint64_t(limits.FitHeight);
        };
        unsigned num = 1;
        while (num < 8 && !covers(num))
            ++num;
        info.scale_num = num;
        info.scale_denom = 8;
    }
    jpeg_calc_output_dimensions(&info);
    // A progressive picture keeps the coefficients of the whole image while it is decoded.
    int64_t coefficients = 0;
    if (jpeg_has_multiple_scans(&info)) {
        for (int c = 0; c < info.num_components; ++c)
            coefficients += int64_t(info.comp_info[c].width_in_blocks + 1) *
                            int64_t(info.comp_info[c].height_in_blocks + 1) * int64_t(sizeof(JBLOCK));
    }
    if (!ImageSizeAllowed(info.output_width, info.output_height) ||
        !Allocate(image, limits, info.output_width, info.output_height, error, coefficients)) {
        jpeg_destroy_decompress(&info);
        if (error != nullptr && error->empty())
            *error = "picture size out of bounds";
        return false;
    }
    // libjpeg takes no more than was granted for it.
    info.mem->max_memory_to_use = static_cast<long>(coefficients + 16 * 1024 * 1024);
    jpeg_start_decompress(&info);
    if (int64_t(info.output_width) != image.width || int64_t(info.output_height) != image.height) {
        jpeg_destroy_decompress(&info);
        image = {};
        return Fail(error, "picture size changed while decoding");
    }
    row.resize(size_t(info.output_width) * size_t(info.output_components));
    while (info.output_scanline < info.output_height) {
        JSAMPROW rows[1] = {row.data()};
        const JDIMENSION y = info.output_scanline;
        if (jpeg_read_scanlines(&info, rows, 1) != 1)
            break;
        uint32_t* out = image.pixels.data() + size_t(y) * info.output_width;
        for (JDIMENSION x = 0; x < info.output_width; ++x) {
            const uint8_t* p = row.data() + size_t(x) * info.output_components;
            if (cmyk) {
                // Adobe writes inverted CMYK; the product with K gives the colour.
                const uint32_t k = p[3];
                out[x] = Rgb(p[0] * k / 255, p[1] * k / 255, p[2] * k / 255);
            } else if (info.output_components >= 3) {
                out[x] = Rgb(p[0], p[1], p[2]);
            } else {
                out[x] = Rgb(p[0], p[0], p[0]);
            }
        }
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    if (err.truncated)
        return Fail(error, "truncated JPEG");
    return true;
}

// --- GIF -------------------------------------------------------------------------------------

struct GifSource
{
    std::string_view data;
    const DecodeLimits& limits;
    size_t pos = 0;
    bool stopped = false;
};

// giflib reads a block at a time, and one row's codes may run on over the whole file (clear codes
// make no pixels), so the stop is checked at every read: a refused read ends giflib's work.
int GifRead(GifFileType* gif, GifByteType* out, int want)
{
    auto* src = static_cast<GifSource*>(gif->UserData);
    if (src->stopped || Stopped(src->limits))
    {
        src->stopped = true;
        return 0;
    }
    const size_t n = std::min(size_t(want < 0 ? 0 : want), src->data.size() - src->pos);
    std::memcpy(out, src->data.data() + src->pos, n);
    src->pos += n;
    return static_cast<int>(n);
}

bool DecodeGif(std::string_view d, DecodedImage& image, std::string* error, const DecodeLimits& limits)
{
    GifSource src{d, limits};
    // A read refused at a stop fails giflib's call as a cut-off file would.
    auto failed = [&](const char* why) { return Fail(error, src.stopped ? "decoding stopped" : why); };
    int code = 0;
    GifFileType* gif = DGifOpen(&src, GifRead, &code);
    if (gif == nullptr)
        return failed("not a GIF file");
    struct Closer
    {
        GifFileType* gif;
        ~Closer()
        {
            int ignored = 0;
            DGifCloseFile(gif, &ignored);
        }
    } closer{gif};

    int transparent = -1;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR)
            return failed("truncated GIF");
        if (type == TERMINATE_RECORD_TYPE)
            return Fail(error, "GIF without a picture");
        if (type == EXTENSION_RECORD_TYPE) {
            int function = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif, &function, &ext) == GIF_ERROR)
                return failed("truncated GIF");
            if (function == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
                GraphicsControlBlock gcb{};
                if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK)
                    transparent = gcb.TransparentColor;
            }
            while (ext != nullptr)
                if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR)
                    return failed("truncated GIF");
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE)
            continue;
        if (DGifGetImageDesc(gif) == GIF_ERROR)
            return failed("truncated GIF");
        const GifImageDesc& desc = gif->Image;
        if (desc.Width <= 0 || desc.Height <= 0 || !ImageSizeAllowed(desc.Width, desc.Height))
            return Fail(error, "picture size out of bounds");
        const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
        if (map == nullptr)
            return Fail(error, "GIF without colours");
        const int64_t canvasW = gif->SWidth > 0 ? gif->SWidth : desc.Width;
        const int64_t canvasH = gif->SHeight > 0 ? gif->SHeight : desc.Height;
        if (!Allocate(image, limits, canvasW, canvasH, error))
            return false;
        // Allocate made the canvas white: what the picture leaves open (transparent or outside
        // it) stays white.
        std::vector<GifPixelType> line(size_t(desc.Width));
        auto put = [&](int row) {
            const int64_t y = int64_t(desc.Top) + row;
            if (y < 0 || y >= canvasH)
                return;
            for (int x = 0; x < desc.Width; ++x) {
                const int64_t cx = int64_t(desc.Left) + x;
                const int index = line[size_t(x)];
                if (cx < 0 || cx >= canvasW || index == transparent || index >= map->ColorCount)
                    continue;
                const GifColorType& c = map->Colors[index];
                image.pixels[size_t(y * canvasW + cx)] = Rgb(c.Red, c.Green, c.Blue);
            }
        };
        if (desc.Interlace) {
            static constexpr int start[] = {0, 4, 2, 1};
            static constexpr int step[] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass)
                for (int row = start[pass]; row < desc.Height; row += step[pass]) {
                    if (Stopped(limits))
                        return Fail(error, "decoding stopped");
                    if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR)
                        return failed("truncated GIF");
                    put(row);
                }
        } else {
            for (int row = 0; row < desc.Height; ++row) {
                if (Stopped(limits))
                    return Fail(error, "decoding stopped");
                if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR)
                    return failed("truncated GIF");
                put(row);
            }
        }
        return true; // the first picture is the one printed
    }
}

} // namespace

bool ImageSizeAllowed(int64_t width, int64_t height)
{
    return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
           width * height <= kMaxImagePixels;
}

ImageFormat FormatFromName(std::string_view path)
{
    auto endsWith = [&](std::string_view suffix) {
        if (path.size() < suffix.size())
            return false;
        for (size_t i = 0; i < suffix.size(); ++i) {
            char c = path[path.size() - suffix.size() + i];
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
            if (c != suffix[i])
                return false;
        }
        return true;
    };
    if (endsWith("JPG") || endsWith("JPEG"))
        return ImageFormat::Jpeg;
    if (endsWith("GIF"))
        return ImageFormat::Gif;
    if (endsWith("PCX"))
        return ImageFormat::Pcx;
    if (endsWith("BMP"))
        return ImageFormat::Bmp;
    return ImageFormat::Detect;
}

ImageFormat FormatFromData(std::string_view head)
{
    if (head.size() >= 2 && head[0] == 'B' && head[1] == 'M')
        return ImageFormat::Bmp;
    if (head.size() >= 3 && uint8_t(head[0]) == 0xFF && uint8_t(head[1]) == 0xD8 && uint8_t(head[2]) == 0xFF)
        return ImageFormat::Jpeg;
    if (head.size() >= 4 && head.substr(0, 4) == "GIF8")
        return ImageFormat::Gif;
    if (head.size() >= 4 && uint8_t(head[0]) == 0x0A && uint8_t(head[1]) <= 5 && uint8_t(head[2]) <= 1)
        return ImageFormat::Pcx;
    return ImageFormat::Detect;
}

bool DecodeImage(std::string_view data, ImageFormat format, DecodedImage& image, std::string* error,
                 const DecodeLimits& limits)
{
    image = {};
    if (format == ImageFormat::Detect)
        format = FormatFromData(data);
    bool ok = false;
    switch (format) {
    case ImageFormat::Bmp:
        ok = DecodeBmp(data, image, error, limits);
        break;
    case ImageFormat::Jpeg:
        ok = DecodeJpeg(data, image, error, limits);
        break;
    case ImageFormat::Gif:
        ok = DecodeGif(data, image, error, limits);
        break;
    case ImageFormat::Pcx:
        ok = DecodePcx(data, image, error, limits);
        break;
    default:
        return Fail(error, "unknown picture format");
    }
    if (!ok || !image.IsValid()) {
        image = {};
        return ok ? Fail(error, "empty picture") : false;
    }
    return true;
}

namespace
{

bool ReadAt(int fd, char* out, size_t count, int64_t at)
{
    while (count > 0) {
        const ssize_t n = ::pread(fd, out, count, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        out += n;
        count -= size_t(n);
        at += n;
    }
    return true;
}

// A JPEG's size from its frame header, found by walking the markers before it.
bool ProbeJpeg(int fd, int64_t fileSize, PictureHeader& header)
{
    int64_t pos = 2;
    for (int segments = 0; segments < 100000 && pos + 4 <= fileSize; ++segments) {
        unsigned char m[4];
        if (!ReadAt(fd, reinterpret_cast<char*>(m), 2, pos) || m[0] != 0xFF)
            return false;
        if (m[1] == 0xFF) { // fill byte
            ++pos;
            continue;
        }
        if (m[1] == 0x01 || (m[1] >= 0xD0 && m[1] <= 0xD7)) {
            pos += 2;
            continue;
        }
        if (m[1] == 0xDA || m[1] == 0xD9)
            return false; // scan data or the end before any frame
        if (!ReadAt(fd, reinterpret_cast<char*>(m + 2), 2, pos + 2))
            return false;
        const int length = (m[2] << 8) | m[3];
        if (length < 2)
            return false;
        const bool frame = m[1] >= 0xC0 && m[1] <= 0xCF && m[1] != 0xC4 && m[1] != 0xC8 && m[1] != 0xCC;
        if (frame) {
            unsigned char f[6];
            if (length < 8 || !ReadAt(fd, reinterpret_cast<char*>(f), 6, pos + 4))
                return false;
            header.Height = (f[1] << 8) | f[2];
            header.Width = (f[3] << 8) | f[4];
            header.Components = std::max(1, int(f[5]));
            return true;
        }
        pos += 2 + length;
    }
    return false;
}

} // namespace

bool ProbePictureFile(int fd, int64_t fileSize, ImageFormat format, PictureHeader& header)
{
    header = {};
    char head[128] = {};
    const size_t got = size_t(std::min<int64_t>(fileSize, sizeof head));
    if (got == 0 || !ReadAt(fd, head, got, 0))
        return false;
    const std::string_view d(head, got);
    if (format == ImageFormat::Detect)
        format = FormatFromData(d);
    header.Format = format;
    int64_t body = 0;
    switch (format) {
    case ImageFormat::Bmp: {
        if (got < 26 || d[0] != 'B' || d[1] != 'M')
            return false;
        const uint32_t infoSize = U32(d, 14);
        if (infoSize == 12) {
            header.Width = U16(d, 18);
            header.Height = U16(d, 20);
        } else if (infoSize >= 40 && got >= 54) {
            header.Width = static_cast<int32_t>(U32(d, 18));
            const int64_t h = static_cast<int32_t>(U32(d, 22));
            header.Height = h < 0 ? -h : h;
        } else {
            return false;
        }
        // The header's sides may be anything up to 2^31: the bound comes before any product.
        if (!ImageSizeAllowed(header.Width, header.Height))
            return false;
        // Rows of at most 32 bits a pixel; RLE at worst two bytes a pixel and an end of line.
        body = header.Height * (4 * header.Width + 4);
        break;
    }
    case ImageFormat::Pcx: {
        if (got < 128 || uint8_t(d[0]) != 0x0A)
            return false;
        header.Width = int64_t(U16(d, 8)) - U16(d, 4) + 1;
        header.Height = int64_t(U16(d, 10)) - U16(d, 6) + 1;
        // RLE at worst doubles a line; the palette follows.
        body = 2 * header.Height * int64_t(U16(d, 66)) * int64_t(uint8_t(d[65])) + 769;
        break;
    }
    case ImageFormat::Gif: {
        if (got < 10 || d.substr(0, 4) != "GIF8")
            return false;
        header.Width = U16(d, 6);
        header.Height = U16(d, 8);
        // LZW codes are at most 12 bits a pixel, in blocks of 255 bytes.
        const int64_t pixels = header.Width * header.Height > 0 ? header.Width * header.Height : kMaxImagePixels;
        body = 2 * pixels;
        break;
    }
    case ImageFormat::Jpeg:
        if (!ProbeJpeg(fd, fileSize, header))
            return false;
        // Far above what any quality gives: two bytes a sample, beside the tables and markers.
        body = 2 * header.Width * header.Height * header.Components;
        break;
    default:
        return false;
    }
    if (!ImageSizeAllowed(header.Width, header.Height) && !(format == ImageFormat::Gif && header.Width * header.Height == 0))
        return false;
    header.MaxFileBytes = kPictureFileSlack + body;
    return true;
}

bool LoadImageFile(const std::string& path, ImageFormat format, DecodedImage& image, std::string* error,
                   const DecodeLimits& limits)
{
    image = {};
    const int fd = OpenRegularFileForReading(path);
    if (fd < 0)
        return Fail(error, "cannot open the picture file");
    const UniqueFd closer(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return Fail(error, "cannot open the picture file");
    if (st.st_size == 0)
        return Fail(error, "empty picture file");
    // The header first: the file is read only as far as its picture can need, and never more
    // than was admitted for it.
    PictureHeader header;
    if (!ProbePictureFile(fd, st.st_size, format, header))
        return Fail(error, "not a picture of a known format and size");
    int64_t length = st.st_size;
    if (length > header.MaxFileBytes) {
        // A JPEG ends at its end marker and only the first picture of a GIF is read, so what
        // follows is never looked at; BMP and PCX files (the palette at the end) are refused.
        if (header.Format != ImageFormat::Jpeg && header.Format != ImageFormat::Gif)
            return Fail(error, "picture file larger than its picture");
        length = header.MaxFileBytes;
    }
    if (limits.Admit && !limits.Admit(length))
        return Fail(error, "no memory for the picture file now");
    // Read a slice at a time (and not zeroed first), so that a stop ends a large file's read.
    const auto data = std::make_unique_for_overwrite<char[]>(size_t(length));
    for (int64_t at = 0; at < length;) {
        if (Stopped(limits, true))
            return Fail(error, "decoding stopped");
        const size_t n = size_t(std::min<int64_t>(length - at, int64_t(kFillSlice)));
        if (!ReadAt(fd, data.get() + at, n, at))
            return Fail(error, "cannot read the picture file");
        at += int64_t(n);
    }
    return DecodeImage(std::string_view(data.get(), size_t(length)), header.Format, image, error, limits);
}

} // namespace tess
