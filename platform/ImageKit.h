// Our image kit: decodes BMP, JPEG (libjpeg), GIF (giflib) and PCX files into one pixel
// buffer that a drawing surface can take as it is (32 bits per pixel, 0x00RRGGBB, rows top
// down, no padding). Sizes are checked against the bounds below before any buffer is made, so
// a header that claims a huge picture is refused, never allocated.
//
//     ImageFormat f = FormatForPrintType(type, path);
//     DecodedImage image;
//     if (LoadImageFile(path, f, image, &why)) draw(image.pixels.data(), image.width, ...);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tess
{

enum class ImageFormat
{
    Detect, // from the data
    Bmp,
    Jpeg,
    Gif,
    Pcx,
};

struct DecodedImage
{
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels; // width * height, 0x00RRGGBB, top row first

    bool IsValid() const { return width > 0 && height > 0 && pixels.size() == size_t(width) * size_t(height); }
};

// Bounds of a picture we agree to decode: each side and the whole pixel count.
inline constexpr int kMaxImageSide = 30000;
inline constexpr int64_t kMaxImagePixels = 64LL * 1024 * 1024;

// True when a width x height picture lies within the bounds.
bool ImageSizeAllowed(int64_t width, int64_t height);

// Stop checks between rows of a decode per look at DecodeLimits::Gone.
inline constexpr unsigned kGoneLooks = 64;

// What a caller asks of one decode.
struct DecodeLimits
{
    // Called before bytes are held, with how many: by LoadImageFile for the file's bytes it
    // reads, then once the picture's size is known and before its pixels are made, for what the
    // decode will hold (the pixels and ExtraPerPixel for each, plus what the decoder keeps
    // while it works); false refuses the picture. What was admitted adds up.
    std::function<bool(int64_t bytes)> Admit;
    // Bytes a pixel will cost the caller beside its 4 decoded bytes (a copy it makes later).
    int64_t ExtraPerPixel = 0;
    // The size of the picture's place in pixels: a JPEG larger than that is decoded at the
    // smallest n/8 scale that still covers it (never below one pixel of the picture per pixel
    // of the place). 0: full size.
    int FitWidth = 0;
    int FitHeight = 0;
    // Set when the engine stops: a decode under way ends at once, refused.
    const std::atomic<bool>* Stop = nullptr;
    // Asked before every slice of 4 Mi pixels or bytes and at every kGoneLooks-th check between
    // rows (or a GIF's reads), on the decoding thread: true (the one the picture is for has gone)
    // ends the decode as a stop does.
    std::function<bool()> Gone;
};

// The format a name's end gives ("JPG"/"JPEG", "GIF", "PCX", "BMP", without regard to case);
// Detect for any other name.
ImageFormat FormatFromName(std::string_view path);
// The format the first bytes give; Detect when they match none.
ImageFormat FormatFromData(std::string_view head);

// Decodes a whole file held in memory. Detect looks at the data. False (with a reason) for a
// truncated, malformed, unsupported or oversized picture; `image` is then empty.
bool DecodeImage(std::string_view data, ImageFormat format, DecodedImage& image, std::string* error = nullptr,
                 const DecodeLimits& limits = {});
// What a picture file's header says, read before anything else of it.
struct PictureHeader
{
    ImageFormat Format = ImageFormat::Detect;
    int64_t Width = 0;
    int64_t Height = 0;
    int Components = 3;
    // The most bytes a file with this picture can need: headers, tables and palettes aside, the
    // worst coding of its pixels.
    int64_t MaxFileBytes = 0;
};
// Room for headers, palettes, tables and markers beside the coded pixels.
inline constexpr int64_t kPictureFileSlack = 1024 * 1024;

// Reads the format's header from an open file; false when it gives no picture of allowed size.
bool ProbePictureFile(int fd, int64_t fileSize, ImageFormat format, PictureHeader& header);

// The same for a file. Its header is read first; the file is read only up to what its picture
// can need (a larger BMP or PCX file is refused, the rest of a JPEG or GIF is not looked at),
// and `limits.Admit` is asked for those bytes before they are read, then again for the pixels.
bool LoadImageFile(const std::string& path, ImageFormat format, DecodedImage& image, std::string* error = nullptr,
                   const DecodeLimits& limits = {});

} // namespace tess
