// The terminal's screen during remote control: whole screens and changed rectangles arrive as
// JPEG images and are composed into one RGB image in memory, which is saved as a whole JPEG
// file for the operator's program after every complete update.
//
//     CScreenComposer screen;
//     screen.SetScreenSize(240, 320);
//     screen.ApplyWhole(bytes, count);            // a "41" kind 1 screen
//     screen.ApplyPartial(bytes, count, x, y);    // a changed rectangle
//     screen.Save(folder + "/" + id + ".jpg");     // temporary name, then rename
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tess
{

struct RgbImage
{
    int Width = 0;
    int Height = 0;
    std::vector<uint8_t> Pixels; // Width x Height x 3, rows from the top

    bool Empty() const { return Width <= 0 || Height <= 0; }
};

// Limits on what a terminal may send: no screen side and no encoded image above these.
struct ScreenLimits
{
    int MaxSide = 8192;
    int64_t MaxPixels = 16LL * 1024 * 1024;
    size_t MaxBytes = 32u * 1024 * 1024;
};

enum class ScreenResult
{
    Applied,
    Refused,      // dimensions or size above the limits: not decoded
    DecodeFailed, // not a JPEG libjpeg can read
    NoScreen,     // a rectangle before any whole screen
};

// Decodes a JPEG (grey or colour) to RGB. Refused (false, `refused` set) without decoding when
// its header announces a width above maxWidth, a height above maxHeight or (maxPixels > 0)
// more pixels than maxPixels.
bool DecodeJpeg(const uint8_t* data, size_t size, int maxWidth, int maxHeight, RgbImage& out, bool* refused,
                std::string* error, int64_t maxPixels = 0);
// Encodes an RGB image as baseline JPEG.
bool EncodeJpeg(const RgbImage& image, int quality, std::string& out, std::string* error);

class CScreenComposer
{
public:
    explicit CScreenComposer(ScreenLimits limits = {}) : m_limits(limits) {}

    // The terminal's announced screen size (the "40" request, each whole-screen header).
    // Sizes beyond the limits are held to them.
    void SetScreenSize(int width, int height);
    int ScreenWidth() const { return m_screenWidth; }
    int ScreenHeight() const { return m_screenHeight; }

    // A whole screen replaces the held one, whatever size was announced; only the limits bound it.
    ScreenResult ApplyWhole(const uint8_t* data, size_t size);
    // A rectangle with its top left corner at column x and row y of a screen of the announced
    // height laid over the bottom of the held screen (the same rows when the two heights
    // agree); what falls outside the held screen is cut.
    ScreenResult ApplyPartial(const uint8_t* data, size_t size, int x, int y);

    const RgbImage& Screen() const { return m_screen; }
    const ScreenLimits& Limits() const { return m_limits; }

    // Writes the held screen as JPEG (quality 90) to a temporary name in the target's folder
    // and renames it over the target, so a reader never sees half a file. An empty screen
    // writes nothing (false).
    bool Save(const std::string& path, int quality = 90) const;

private:
    ScreenLimits m_limits;
    int m_screenWidth = 0;
    int m_screenHeight = 0;
    RgbImage m_screen;
};

} // namespace tess
