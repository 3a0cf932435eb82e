// The image kit against real encoders: ImageMagick writes each format and depth, and the
// pixels we decode must equal what ImageMagick (djpeg for JPEG) decodes from the same file.
#include "platform/ImageKit.h"

#include "tests/support/GradientJpeg.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

using namespace tess;
using namespace tess::test;

namespace
{

// A binary PPM (or PGM for grey JPEGs) as ImageMagick and djpeg write it.
bool ParsePpm(const std::string& data, DecodedImage& out)
{
    std::istringstream in(data);
    std::string magic;
    int w = 0, h = 0, max = 0;
    in >> magic >> w >> h >> max;
    in.get();
    const size_t channels = magic == "P5" ? 1 : 3;
    if ((magic != "P6" && magic != "P5") || w <= 0 || h <= 0 || max != 255)
        return false;
    const size_t at = static_cast<size_t>(in.tellg());
    if (data.size() < at + size_t(w) * h * channels)
        return false;
    out.width = w;
    out.height = h;
    out.pixels.resize(size_t(w) * h);
    for (size_t i = 0; i < out.pixels.size(); ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at + i * channels);
        const uint32_t r = p[0], g = p[channels == 3 ? 1 : 0], b = p[channels == 3 ? 2 : 0];
        out.pixels[i] = (r << 16) | (g << 8) | b;
    }
    return true;
}

// A 7 x 5 picture of 35 different colours (odd width: every row needs padding).
std::string SourcePpm(int w = 7, int h = 5)
{
    std::string data = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            data += char((x * 37 + y * 11) % 256);
            data += char((x * 91 + y * 53) % 256);
            data += char((y * 67 + x * 7) % 256);
        }
    return data;
}

class ImageKit : public ::testing::Test
{
protected:
    void SetUp() override { WriteFile(folder / "src.ppm", SourcePpm()); }

    // Writes the picture with ImageMagick; the file's path.
    std::string Make(const std::string& options, const std::string& target)
    {
        const std::string path = folder / target.substr(target.find(':') + 1);
        EXPECT_EQ(RunCommand("convert '" + (folder / "src.ppm") + "' " + options + " '" + target.substr(0, target.find(':')) +
                             ":" + path + "' 2>&1"),
                  0);
        return path;
    }

    TempFolder folder;
};

struct Case
{
    const char* Options;
    const char* Target;
    ImageFormat Format;
    bool Exact; // lossless with every colour kept: the decoded pixels are the source's
};

class ImageFiles : public ImageKit
{
protected:
    void Check(const std::vector<Case>& cases)
    {
        DecodedImage source;
        ASSERT_TRUE(ParsePpm(SourcePpm(), source));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.Target);
            const std::string path = Make(c.Options, c.Target);
            const bool jpeg = c.Format == ImageFormat::Jpeg;
            DecodedImage expected = source;
            if (!c.Exact) {
                ASSERT_TRUE(ParsePpm(CommandOutput(jpeg ? "djpeg -ppm '" + path + "'"
                                                        : "convert '" + path +
                                                              "' -background white -flatten -depth 8 ppm:-"),
                                     expected));
            }
            for (ImageFormat format : {c.Format, ImageFormat::Detect}) {
                DecodedImage image;
                std::string why;
                ASSERT_TRUE(LoadImageFile(path, format, image, &why)) << why;
                ASSERT_EQ(image.width, expected.width);
                ASSERT_EQ(image.height, expected.height);
                for (size_t i = 0; i < image.pixels.size(); ++i)
                    ASSERT_EQ(image.pixels[i], expected.pixels[i]) << "pixel " << i;
            }
            // Cut short, every format is refused rather than printed half.
            const std::string whole = ReadFile(path);
            for (size_t keep : {whole.size() / 2, whole.size() - 3}) {
                DecodedImage image;
                EXPECT_FALSE(DecodeImage(std::string_view(whole).substr(0, keep), c.Format, image)) << keep;
                EXPECT_FALSE(image.IsValid());
            }
        }
    }
};

TEST_F(ImageFiles, BmpAsImageMagickWritesIt)
{
    Check({
        {"", "BMP3:rgb24.bmp", ImageFormat::Bmp, true},
        {"-type Palette", "BMP3:rle8.bmp", ImageFormat::Bmp, true},
        {"-type Palette -compress None", "BMP3:pal8.bmp", ImageFormat::Bmp, true},
        {"-colors 12 -compress None", "BMP3:pal4.bmp", ImageFormat::Bmp, false},
        {"-monochrome", "BMP3:mono.bmp", ImageFormat::Bmp, false},
        {"-alpha on", "BMP:argb32.bmp", ImageFormat::Bmp, true},
        {"-define bmp:subtype=RGB565", "BMP:rgb565.bmp", ImageFormat::Bmp, false},
        {"-define bmp:subtype=RGB555", "BMP:rgb555.bmp", ImageFormat::Bmp, false},
    });
}

TEST_F(ImageFiles, PcxGifAndJpegAsImageMagickWritesThem)
{
    Check({
        {"", "PCX:rgb.pcx", ImageFormat::Pcx, true},
        {"-type Palette", "PCX:pal.pcx", ImageFormat::Pcx, true},
        {"-monochrome -type Bilevel", "PCX:mono.pcx", ImageFormat::Pcx, false},
        {"", "GIF:plain.gif", ImageFormat::Gif, true},
        {"-interlace GIF", "GIF:interlaced.gif", ImageFormat::Gif, true},
        {"-transparent-color white -page 9x8+1+2", "GIF:offset.gif", ImageFormat::Gif, false},
        {"-quality 90", "JPEG:colour.jpg", ImageFormat::Jpeg, false},
        {"-colorspace Gray", "JPEG:grey.jpg", ImageFormat::Jpeg, false},
        {"-interlace JPEG", "JPEG:progressive.jpg", ImageFormat::Jpeg, false},
    });
}

TEST_F(ImageKit, FormatByNameAndByData)
{
    EXPECT_EQ(FormatFromName("a.JPG"), ImageFormat::Jpeg);
    EXPECT_EQ(FormatFromName("a.jpeg"), ImageFormat::Jpeg);
    EXPECT_EQ(FormatFromName("x/a.Gif"), ImageFormat::Gif);
    EXPECT_EQ(FormatFromName("a.pcx"), ImageFormat::Pcx);
    EXPECT_EQ(FormatFromName("a.bmp"), ImageFormat::Bmp);
    EXPECT_EQ(FormatFromName("a.png"), ImageFormat::Detect);
    EXPECT_EQ(FormatFromName("VDI123456"), ImageFormat::Detect);

    // A JPEG named .bmp is refused when the name decides, read when the data does.
    const std::string jpeg = Make("", "JPEG:named.bmp");
    DecodedImage image;
    EXPECT_FALSE(LoadImageFile(jpeg, ImageFormat::Bmp, image));
    EXPECT_TRUE(LoadImageFile(jpeg, ImageFormat::Detect, image));
    EXPECT_EQ(image.width, 7);

    WriteFile(folder / "text.bmp", "hello, not a picture");
    EXPECT_FALSE(LoadImageFile(folder / "text.bmp", ImageFormat::Detect, image));
    WriteFile(folder / "empty.gif", "");
    EXPECT_FALSE(LoadImageFile(folder / "empty.gif", ImageFormat::Gif, image));
    EXPECT_FALSE(LoadImageFile(folder / "missing.gif", ImageFormat::Gif, image));
}

// Headers that claim a huge picture are refused before anything is allocated for it.
// Bit-field masks must be one run of bits: a mask with a gap once gave channel values above
// 255 that spilled into the neighbouring colour (a fuzzing finding). Such a file is refused;
// the same file with its masks intact decodes.
TEST_F(ImageKit, BitFieldMaskWithAGapIsRefused)
{
    const std::string good = ReadFile(Make("-define bmp:subtype=RGB565", "BMP:masks.bmp"));
    ASSERT_GE(good.size(), 66u);
    ASSERT_EQ(good[30], 3) << "not a bit-field BMP";
    DecodedImage image;
    std::string why;
    ASSERT_TRUE(DecodeImage(good, ImageFormat::Bmp, image, &why)) << why;
    const struct
    {
        size_t At;
        uint32_t Mask;
    } cases[] = {{54, 0x0000F801}, {58, 0x000007A0}, {62, 0xFFFF0003}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.At);
        std::string bad = good;
        for (int i = 0; i < 4; ++i)
            bad[c.At + i] = char((c.Mask >> (8 * i)) & 0xFF);
        EXPECT_FALSE(DecodeImage(bad, ImageFormat::Detect, image, &why));
        EXPECT_EQ(why, "BMP colour mask with gaps");
        EXPECT_TRUE(image.pixels.empty());
    }
}

TEST_F(ImageKit, HugeHeadersAreRefusedNotAllocated)
{
    auto le16 = [](std::string& s, size_t at, uint32_t v) {
        s[at] = char(v & 0xFF);
        s[at + 1] = char((v >> 8) & 0xFF);
    };
    auto le32 = [&](std::string& s, size_t at, uint32_t v) {
        le16(s, at, v & 0xFFFF);
        le16(s, at + 2, v >> 16);
    };
    std::vector<std::pair<std::string, std::string>> files;

    std::string bmp = ReadFile(Make("", "BMP3:big.bmp"));
    le32(bmp, 18, 100000);
    le32(bmp, 22, 100000);
    files.push_back({"bmp", bmp});
    std::string bmpRle = ReadFile(Make("-type Palette", "BMP3:bigrle.bmp"));
    le32(bmpRle, 18, 100000);
    le32(bmpRle, 22, 100000);
    files.push_back({"bmp rle", bmpRle});

    std::string pcx = ReadFile(Make("", "PCX:big.pcx"));
    le16(pcx, 8, 65535);
    le16(pcx, 10, 65535);
    le16(pcx, 66, 65535);
    files.push_back({"pcx", pcx});

    std::string gif = ReadFile(Make("", "GIF:big.gif"));
    le16(gif, 6, 65535); // logical screen
    le16(gif, 8, 65535);
    const size_t desc = gif.find(',');
    ASSERT_NE(desc, std::string::npos);
    le16(gif, desc + 5, 65535); // the picture itself
    le16(gif, desc + 7, 65535);
    files.push_back({"gif", gif});

    std::string jpeg = ReadFile(Make("", "JPEG:big.jpg"));
    const size_t sof = jpeg.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    jpeg[sof + 5] = char(0xFD); // 65000 x 65000
    jpeg[sof + 6] = char(0xE8);
    jpeg[sof + 7] = char(0xFD);
    jpeg[sof + 8] = char(0xE8);
    files.push_back({"jpeg", jpeg});

    for (const auto& [name, data] : files) {
        SCOPED_TRACE(name);
        DecodedImage image;
        std::string why;
        EXPECT_FALSE(DecodeImage(data, ImageFormat::Detect, image, &why));
        EXPECT_EQ(why, "picture size out of bounds");
        EXPECT_TRUE(image.pixels.empty());
    }
    EXPECT_TRUE(ImageSizeAllowed(8000, 8000));
    EXPECT_FALSE(ImageSizeAllowed(100000, 100000));
    EXPECT_FALSE(ImageSizeAllowed(30001, 10));
    EXPECT_FALSE(ImageSizeAllowed(0, 10));
}

// A header may claim any side up to 2^31 (or a negative one): the probe and the loader refuse
// it without a product that overflows (the sanitizer build stops on one).
TEST_F(ImageKit, HeadersOfAnySideAreProbedWithoutOverflow)
{
    auto le32 = [](std::string& s, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            s[at + i] = char((v >> (8 * i)) & 0xFF);
    };
    const std::string small = ReadFile(Make("", "BMP3:small.bmp"));
    struct Case
    {
        const char* Name;
        uint32_t Width, Height;
    } cases[] = {
        {"letters", 1633771873u, 1633771873u},
        {"largest", 0x7FFFFFFFu, 0x7FFFFFFFu},
        {"most negative width", 0x80000000u, 1000u},
        {"most negative height", 1000u, 0x80000000u},
        {"wide and top down", 0x7FFFFFFFu, 0x80000001u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string bmp = small;
        le32(bmp, 18, c.Width);
        le32(bmp, 22, c.Height);
        const std::string path = folder / "huge.bmp";
        WriteFile(path, bmp);
        for (ImageFormat format : {ImageFormat::Bmp, ImageFormat::Detect}) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            PictureHeader header;
            EXPECT_FALSE(ProbePictureFile(fd, int64_t(bmp.size()), format, header));
            ::close(fd);
            DecodedImage image;
            std::string why;
            EXPECT_FALSE(LoadImageFile(path, format, image, &why));
            EXPECT_EQ(why, "not a picture of a known format and size");
            EXPECT_FALSE(DecodeImage(bmp, format, image, &why));
            EXPECT_EQ(why, "picture size out of bounds");
        }
    }
}

} // namespace

// Each scan of a JPEG walks the whole picture, so their number is bounded: a file of thousands
// of empty scans is refused as soon as it passes the bound, while an ordinary progressive
// picture, even with a few dozen scans more, decodes.
TEST_F(ImageKit, JpegScansAreBounded)
{
    WriteFile(folder / "src.ppm", SourcePpm(64, 48));
    const std::string progressive = ReadFile(Make("-quality 90 -interlace Plane", "JPEG:prog.jpg"));
    const std::string grey = ReadFile(Make("-quality 90 -interlace Plane -colorspace Gray", "JPEG:grey.jpg"));
    struct Case
    {
        const char* Name;
        const std::string& Jpeg;
        int Extra;
        bool Decodes;
    } cases[] = {
        {"colour as written", progressive, 0, true},
        {"colour, some scans more", progressive, 50, true},
        {"colour, thousands of scans", progressive, 5000, false},
        {"grey, some scans more", grey, 50, true},
        {"grey, thousands of scans", grey, 5000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string jpeg = JpegWithEmptyScans(c.Jpeg, c.Extra);
        ASSERT_FALSE(jpeg.empty());
        const std::string path = folder / "scans.jpg";
        WriteFile(path, jpeg);
        DecodedImage image;
        std::string why;
        EXPECT_EQ(LoadImageFile(path, ImageFormat::Jpeg, image, &why), c.Decodes) << why;
        EXPECT_EQ(image.IsValid(), c.Decodes);
        if (c.Decodes)
            EXPECT_EQ(image.width, 64);
        else
            EXPECT_EQ(why, "JPEG with too many scans");
    }
}

// A stop of the engine ends a picture's load under way, in every format: once its file's bytes
// are admitted (before they are read) and once its pixels are (before they are made, and in the
// middle of a JPEG's decode). The picture is refused; without the stop it loads.
TEST_F(ImageKit, EngineStopEndsAPictureLoad)
{
    WriteFile(folder / "src.ppm", SourcePpm(64, 48));
    const struct
    {
        const char* Options;
        const char* Target;
        ImageFormat Format;
    } files[] = {
        {"-quality 90", "JPEG:stop.jpg", ImageFormat::Jpeg},
        {"-quality 90 -interlace Plane", "JPEG:stop-progressive.jpg", ImageFormat::Jpeg},
        {"", "BMP3:stop.bmp", ImageFormat::Bmp},
        {"", "PCX:stop.pcx", ImageFormat::Pcx},
        {"", "GIF:stop.gif", ImageFormat::Gif},
        {"-interlace GIF", "GIF:stop-interlaced.gif", ImageFormat::Gif},
    };
    for (const auto& file : files) {
        const std::string path = Make(file.Options, file.Target);
        for (int stopAt : {1, 2}) { // the file's bytes, the pixels
            SCOPED_TRACE(std::string(file.Target) + ", stop at admission " + std::to_string(stopAt));
            std::atomic<bool> stop{false};
            DecodeLimits limits;
            limits.Stop = &stop;
            int asked = 0;
            limits.Admit = [&](int64_t) {
                if (++asked == stopAt)
                    stop = true;
                return true;
            };
            DecodedImage image;
            std::string why;
            EXPECT_FALSE(LoadImageFile(path, file.Format, image, &why, limits));
            EXPECT_EQ(why, "decoding stopped");
            EXPECT_FALSE(image.IsValid());

            // Without the stop the same picture loads.
            stop = false;
            limits.Admit = [](int64_t) { return true; };
            EXPECT_TRUE(LoadImageFile(path, file.Format, image, &why, limits)) << why;
            EXPECT_EQ(image.width, 64);
        }
    }
}

// The one the picture is for has gone (a terminal that closed its link) once its pixels are
// admitted: the decode under way ends as at a stop, in every format, with the check looked at
// every so often (not at every row). Without it the same picture loads.
TEST_F(ImageKit, ADecodeEndsWhenItsTerminalIsGone)
{
    WriteFile(folder / "src.ppm", SourcePpm(64, 640));
    const struct
    {
        const char* Options;
        const char* Target;
        ImageFormat Format;
    } files[] = {
        {"-quality 90", "JPEG:gone.jpg", ImageFormat::Jpeg},
        {"-quality 90 -interlace Plane", "JPEG:gone-progressive.jpg", ImageFormat::Jpeg},
        {"", "BMP3:gone.bmp", ImageFormat::Bmp},
        {"-compress RLE", "BMP3:gone-rle.bmp", ImageFormat::Bmp},
        {"", "PCX:gone.pcx", ImageFormat::Pcx},
        {"-interlace GIF", "GIF:gone-interlaced.gif", ImageFormat::Gif},
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.Target);
        const std::string path = Make(file.Options, file.Target);
        bool gone = false;
        int asked = 0, admitted = 0;
        DecodeLimits limits;
        limits.Admit = [&](int64_t) {
            gone = ++admitted == 2; // the pixels
            return true;
        };
        limits.Gone = [&] {
            ++asked;
            return gone;
        };
        DecodedImage image;
        std::string why;
        EXPECT_FALSE(LoadImageFile(path, file.Format, image, &why, limits));
        EXPECT_EQ(why, "decoding stopped");
        EXPECT_FALSE(image.IsValid());
        EXPECT_GE(asked, 1);

        asked = 0;
        gone = false;
        limits.Admit = [](int64_t) { return true; };
        EXPECT_TRUE(LoadImageFile(path, file.Format, image, &why, limits)) << why;
        EXPECT_EQ(image.height, 640);
        EXPECT_LT(asked, 640 / 8) << "the check is asked at every row";
    }
}

// A large picture's pixels are filled, and its file read, in slices of 4 Mi; between two
// slices the gone check is always asked, not only every so often as between rows: a terminal
// that left after sending an 8000 x 8000 picture has its decode end at the next slice. Here it
// leaves after the first slice of the fill (or of the read), seen by the fill's progress when
// the check answers true (or by the pixels never being admitted).
TEST_F(ImageKit, AGoneTerminalEndsALargePictureBetweenSlices)
{
    constexpr int64_t kSide = 4096; // four slices of pixels
    constexpr int64_t kSlice = int64_t(4) << 20;
    const struct
    {
        const char* Options;
        const char* Target;
        ImageFormat Format;
    } files[] = {
        {"-quality 90", "JPEG:large.jpg", ImageFormat::Jpeg},
        {"-quality 90 -interlace Plane", "JPEG:large-progressive.jpg", ImageFormat::Jpeg},
        {"", "BMP3:large.bmp", ImageFormat::Bmp}, // 48 MiB: several slices of its file too
        {"+dither -colors 16 -compress RLE", "BMP3:large-rle.bmp", ImageFormat::Bmp},
        {"", "PCX:large.pcx", ImageFormat::Pcx},
        {"+dither -colors 16", "GIF:large.gif", ImageFormat::Gif},
        {"+dither -colors 16 -interlace GIF", "GIF:large-interlaced.gif", ImageFormat::Gif},
    };
    ASSERT_EQ(RunCommand("convert -size " + std::to_string(kSide) + "x" + std::to_string(kSide) +
                         " gradient:red-blue '" + (folder / "src.ppm") + "' 2>&1"),
              0);
    for (const auto& file : files)
    {
        SCOPED_TRACE(file.Target);
        const std::string path = Make(file.Options, file.Target);
        const int64_t fileBytes = int64_t(std::filesystem::file_size(path));
        // Gone from the second look after the file's bytes (1) or the pixels (2) were admitted.
        for (int leaveAt : {1, 2})
        {
            SCOPED_TRACE("gone after admission " + std::to_string(leaveAt));
            if (leaveAt == 1 && fileBytes <= kSlice)
                continue; // read in one slice
            DecodedImage image;
            int admitted = 0, looks = 0;
            size_t filledAtLeave = 0;
            DecodeLimits limits;
            limits.Admit = [&](int64_t)
            {
                ++admitted;
                return true;
            };
            limits.Gone = [&]
            {
                if (admitted < leaveAt || ++looks < 2)
                    return false;
                filledAtLeave = image.pixels.size();
                return true;
            };
            std::string why;
            EXPECT_FALSE(LoadImageFile(path, file.Format, image, &why, limits));
            EXPECT_EQ(why, "decoding stopped");
            EXPECT_FALSE(image.IsValid());
            EXPECT_EQ(looks, 2);
            if (leaveAt == 1)
                EXPECT_EQ(admitted, 1) << "the pixels were admitted after the file was read whole";
            else
                EXPECT_LT(filledAtLeave, size_t(kSide * kSide)) << "the fill ran to its end";
        }
    }
}

// Work that is not a row's width: a GIF row whose codes are clear codes (which make no pixels)
// over many blocks, and BMP runs of 255 pixels each going on past a small picture's rows. A
// terminal that leaves once the pixels are admitted has the decode end inside that work, at the
// third look (the fill asks once, the rows at most once in the few checks there are); without
// it the GIF runs out of codes and the runs end the BMP.
TEST_F(ImageKit, AGoneTerminalEndsWorkBetweenRows)
{
    auto le = [](std::string& s, uint32_t v, int bytes)
    {
        for (int i = 0; i < bytes; ++i)
            s.push_back(char((v >> (8 * i)) & 0xFF));
    };
    // 16 x 1, two colours, 2-bit codes: clear is 4, three bits a code, eight in three bytes.
    std::string gif = "GIF89a";
    le(gif, 16, 2);
    le(gif, 1, 2);
    gif += std::string_view("\x80\x00\x00\x00\x00\x00\xFF\xFF\xFF", 9); // screen flags, white and black
    gif += ',';
    le(gif, 0, 4);
    le(gif, 16, 2);
    le(gif, 1, 2);
    gif += std::string_view("\x00\x02", 2);
    for (int block = 0; block < 256; ++block) // 64 KiB of clear codes, no pixel
    {
        gif += char(255);
        for (int i = 0; i < 85; ++i)
            gif += std::string_view("\x24\x49\x92", 3);
    }
    gif += std::string_view("\x00;", 2);

    // 8 x 8, RLE8: runs covering four slices of 4 Mi pixels, in 64 Ki runs.
    std::string bmp = "BM";
    bmp += std::string(8, '\0'); // file size, reserved
    le(bmp, 62, 4);
    le(bmp, 40, 4);
    le(bmp, 8, 4);
    le(bmp, 8, 4);
    le(bmp, 1, 2);
    le(bmp, 8, 2);
    le(bmp, 1, 4);
    bmp += std::string(12, '\0'); // image size, resolutions
    le(bmp, 2, 4);
    le(bmp, 0, 4);
    le(bmp, 0x000000, 4);
    le(bmp, 0xFF0000, 4);
    for (size_t i = 0; i < (size_t(64) << 10); ++i)
        bmp += std::string_view("\xFF\x01", 2);
    bmp += std::string_view("\x00\x01", 2);

    const struct
    {
        const char* Name;
        const std::string& Data;
        ImageFormat Format;
        int LeaveAtLook;
        const char* Otherwise;
    } cases[] = {
        {"clear codes", gif, ImageFormat::Gif, 3, "truncated GIF"},
        // The palette index of every pixel is filled too: a look more.
        {"long runs", bmp, ImageFormat::Bmp, 4, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.Name);
        bool admitted = false;
        int looks = 0;
        DecodeLimits limits;
        limits.Admit = [&](int64_t)
        {
            admitted = true;
            return true;
        };
        limits.Gone = [&] { return admitted && ++looks >= c.LeaveAtLook; };
        DecodedImage image;
        std::string why;
        EXPECT_FALSE(DecodeImage(c.Data, c.Format, image, &why, limits));
        EXPECT_EQ(why, "decoding stopped");
        EXPECT_FALSE(image.IsValid());

        limits.Gone = [] { return false; };
        why.clear();
        EXPECT_EQ(DecodeImage(c.Data, c.Format, image, &why, limits), *c.Otherwise == '\0');
        EXPECT_EQ(why, c.Otherwise);
    }
}

// A run-length coded BMP's runs are decoded with stop checks between them: a stop raised while
// they are decoded ends the decode, however long the runs go on (here far past a small
// picture's rows, long after its pixels were made).
TEST_F(ImageKit, EngineStopEndsARunLengthBmpDecode)
{
    auto le = [](std::string& s, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            s.push_back(char((v >> (8 * i)) & 0xFF));
    };
    std::string bmp = "BM";
    le(bmp, 0, 4);      // file size, unused
    le(bmp, 0, 4);      // reserved
    le(bmp, 62, 4);     // pixels after the headers and a palette of 2
    le(bmp, 40, 4);     // info header
    le(bmp, 8, 4);      // width
    le(bmp, 8, 4);      // height
    le(bmp, 1, 2);      // planes
    le(bmp, 8, 2);      // bits a pixel
    le(bmp, 1, 4);      // RLE8
    le(bmp, 0, 4);      // image size
    le(bmp, 0, 4);      // horizontal resolution
    le(bmp, 0, 4);      // vertical resolution
    le(bmp, 2, 4);      // colours used
    le(bmp, 0, 4);      // important colours
    le(bmp, 0x000000, 4);
    le(bmp, 0xFF0000, 4);
    constexpr size_t kRuns = size_t(4) << 20;
    bmp.reserve(bmp.size() + 2 * kRuns + 2);
    for (size_t i = 0; i < kRuns; ++i)
        bmp += std::string_view("\xFF\x01", 2);
    bmp += std::string_view("\x00\x01", 2); // end of picture

    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable admittedOrDone;
    bool admitted = false, done = false;
    // Raised from another thread once the pixels are admitted, as the engine's stop comes.
    std::thread stopper([&] {
        std::unique_lock lock(mutex);
        admittedOrDone.wait(lock, [&] { return admitted || done; });
        stop = true;
    });
    DecodeLimits limits;
    limits.Stop = &stop;
    limits.Admit = [&](int64_t) {
        const std::lock_guard lock(mutex);
        admitted = true;
        admittedOrDone.notify_all();
        return true;
    };
    DecodedImage image;
    std::string why;
    const bool decoded = DecodeImage(bmp, ImageFormat::Bmp, image, &why, limits);
    {
        const std::lock_guard lock(mutex);
        done = true;
        admittedOrDone.notify_all();
    }
    stopper.join();
    EXPECT_FALSE(decoded);
    EXPECT_EQ(why, "decoding stopped");
    EXPECT_FALSE(image.IsValid());

    // Without the stop the same picture decodes: its first row red, the rest as the runs left it.
    stop = false;
    limits.Admit = [](int64_t) { return true; };
    ASSERT_TRUE(DecodeImage(bmp, ImageFormat::Bmp, image, &why, limits)) << why;
    EXPECT_EQ(image.width, 8);
    EXPECT_EQ(image.pixels[7 * 8], 0xFF0000u);
}

// The caller admits a picture's bytes before its pixels are made, and has a JPEG decoded at the
// scale of its place: the pixels equal what djpeg gives at the same scale.
TEST_F(ImageKit, DecodeLimitsAdmitBytesAndScaleJpegs)
{
    WriteFile(folder / "src.ppm", SourcePpm(160, 96));
    const std::string baseline = Make("-quality 90", "JPEG:base.jpg");
    const std::string progressive = Make("-quality 90 -interlace Plane", "JPEG:prog.jpg");
    const std::string bmp = Make("", "BMP3:p.bmp");
    const std::string rle = Make("-type Palette", "BMP3:rle.bmp");
    struct Case
    {
        std::string Path;
        ImageFormat Format;
        int FitW, FitH;
        int Width, Height; // decoded
        std::string Djpeg; // the scale djpeg is asked for, or empty
    } cases[] = {
        {baseline, ImageFormat::Jpeg, 0, 0, 160, 96, ""},
        {baseline, ImageFormat::Jpeg, 20, 12, 20, 12, "1/8"},
        {baseline, ImageFormat::Jpeg, 21, 12, 40, 24, "2/8"},
        {baseline, ImageFormat::Jpeg, 20, 60, 100, 60, "5/8"},
        {progressive, ImageFormat::Jpeg, 50, 10, 60, 36, "3/8"},
        {bmp, ImageFormat::Bmp, 20, 12, 160, 96, ""}, // only JPEGs have scales
        {rle, ImageFormat::Bmp, 0, 0, 160, 96, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Path + " for " + std::to_string(c.FitW) + "x" + std::to_string(c.FitH));
        DecodeLimits limits;
        limits.FitWidth = c.FitW;
        limits.FitHeight = c.FitH;
        int64_t admitted = -1;
        limits.Admit = [&](int64_t bytes) {
            admitted = bytes;
            return true;
        };
        DecodedImage image;
        ASSERT_TRUE(LoadImageFile(c.Path, c.Format, image, nullptr, limits));
        EXPECT_EQ(image.width, c.Width);
        EXPECT_EQ(image.height, c.Height);
        const int64_t pixels = int64_t(c.Width) * c.Height * 4;
        if (c.Path == progressive)
            EXPECT_GT(admitted, pixels) << "the coefficients of the whole picture are kept while it decodes";
        else if (c.Path == rle)
            EXPECT_EQ(admitted, pixels + int64_t(c.Width) * c.Height) << "a palette index a pixel while it decodes";
        else
            EXPECT_EQ(admitted, pixels);
        if (!c.Djpeg.empty()) {
            std::string ppm;
            ASSERT_EQ(RunCommand("djpeg -scale " + c.Djpeg + " '" + c.Path + "'", &ppm), 0);
            DecodedImage expected;
            ASSERT_TRUE(ParsePpm(ppm, expected));
            EXPECT_EQ(image.pixels, expected.pixels);
        }

        // Refused before any pixel is made.
        limits.Admit = [](int64_t) { return false; };
        std::string why;
        EXPECT_FALSE(LoadImageFile(c.Path, c.Format, image, &why, limits));
        EXPECT_FALSE(image.IsValid());
        EXPECT_FALSE(why.empty());
    }
}

// A picture file is looked at from its header: it is read only as far as its picture can need,
// and those bytes are admitted before they are read. A small picture followed by a long tail of
// zeros: a JPEG or GIF decodes from what its picture needs (the tail is never read), a BMP or
// PCX (whose palette may be at the end) is refused unread.
TEST_F(ImageKit, PictureFilesAreReadOnlyAsFarAsTheirPictureNeeds)
{
    constexpr uintmax_t kTail = 64ull * 1024 * 1024;
    struct Case
    {
        const char* Target;
        ImageFormat Format;
        bool Decodes;
    } cases[] = {
        {"JPEG:p.jpg", ImageFormat::Jpeg, true},
        {"GIF:p.gif", ImageFormat::Gif, true},
        {"BMP3:p.bmp", ImageFormat::Bmp, false},
        {"PCX:p.pcx", ImageFormat::Pcx, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Target);
        const std::string path = Make("", c.Target);
        const uintmax_t size = std::filesystem::file_size(path);
        for (ImageFormat format : {c.Format, ImageFormat::Detect}) {
            // As it is: the whole file is admitted, then the pixels.
            std::vector<int64_t> admitted;
            DecodeLimits limits;
            limits.Admit = [&](int64_t bytes) {
                admitted.push_back(bytes);
                return true;
            };
            DecodedImage image;
            std::filesystem::resize_file(path, size);
            ASSERT_TRUE(LoadImageFile(path, format, image, nullptr, limits));
            EXPECT_EQ(admitted, (std::vector<int64_t>{int64_t(size), 7 * 5 * 4}));

            // With the tail (a sparse file: cheap to make).
            admitted.clear();
            std::filesystem::resize_file(path, size + kTail);
            std::string why;
            EXPECT_EQ(LoadImageFile(path, format, image, &why, limits), c.Decodes) << why;
            if (c.Decodes) {
                ASSERT_EQ(admitted.size(), 2u);
                EXPECT_LE(admitted[0], kPictureFileSlack + 7 * 5 * 2 * 3) << "read beyond what the picture needs";
                EXPECT_EQ(image.width, 7);
            } else {
                EXPECT_TRUE(admitted.empty()) << "refused before anything was read";
                EXPECT_EQ(why, "picture file larger than its picture");
            }
        }
    }
}
