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

#include "engine/services/ImageMemory.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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
    // Set when the engine stops: a decode under way ends at once (DecodeFailed).
    const std::atomic<bool>* Stop = nullptr;
};

enum class ScreenResult
{
    Applied,
    Refused,      // dimensions or size above the limits: not decoded
    DecodeFailed, // not a JPEG libjpeg can read
    NoScreen,     // a rectangle before any whole screen
    NoRoom,       // the engine's screen memory is taken: not decoded
};

// [General] RemoteScreenMemory: MiB that remote-control screens may hold together (the held
// screens, the images being decoded with their decoders' coefficients, the received JPEG
// bytes).
inline constexpr int64_t kDefaultRemoteScreenMemoryMiB = 256;
// The engine's one budget for them.
CMemoryBudget& RemoteScreenMemory();
// The setting in bytes (a positive number of MiB; the default otherwise).
int64_t ReadRemoteScreenMemory(std::u16string_view configurationsIniPath);

// The bytes decoding a JPEG holds: its RGB pixels and, for an image of several scans
// (progressive), the coefficients the decoder keeps for the whole image. -1 when the header
// cannot be read.
int64_t JpegDecodeBytes(const uint8_t* data, size_t size);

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
    // With a budget, every image takes its bytes from it before it is decoded (refused at once
    // when they do not fit: a wait would hold up the terminal) and the held screen keeps its
    // own until it is replaced.
    explicit CScreenComposer(ScreenLimits limits = {}, CMemoryBudget* budget = nullptr)
        : m_limits(limits), m_budget(budget)
    {
    }

    // The terminal's announced screen size (the "40" request, each whole-screen header).
    // Sizes beyond the limits are held to them.
    void SetScreenSize(int width, int height);
    int ScreenWidth() const { return m_screenWidth; }
    int ScreenHeight() const { return m_screenHeight; }

    // A whole screen replaces the held one, whatever size was announced; only the limits bound it.
    ScreenResult ApplyWhole(const uint8_t* data, size_t size);
    // A rectangle with its top left corner at column x and row y of a screen of the announced
    // height laid over the bottom of the held screen (the same rows when the two heights
    // agree); what falls outside the held screen is cut. Bounded on each side by the larger of
    // the announced and the held screen, and in pixels like a whole screen.
    ScreenResult ApplyPartial(const uint8_t* data, size_t size, int x, int y);

    const RgbImage& Screen() const { return m_screen; }
    const ScreenLimits& Limits() const { return m_limits; }
    void SetStop(const std::atomic<bool>* stop) { m_limits.Stop = stop; }

    // Writes the held screen as JPEG (quality 90) straight to a temporary name in the target's
    // folder (no copy in memory) and renames it over the target, so a reader never sees half a
    // file. An empty screen writes nothing (false). The folder is reached as FilePlace reaches it:
    // behind a link planted where others write, nothing is written (false, errno ELOOP).
    bool Save(const std::string& path, int quality = 90) const;

private:
    // Decodes within `maxWidth` x `maxHeight` and the pixel limit, with the image's bytes taken
    // from the budget into `held`.
    ScreenResult Decode(const uint8_t* data, size_t size, int maxWidth, int maxHeight, RgbImage& image,
                        CMemoryReservation& held);

    ScreenLimits m_limits;
    CMemoryBudget* m_budget = nullptr;
    CMemoryReservation m_held; // the held screen's pixels
    int m_screenWidth = 0;
    int m_screenHeight = 0;
    RgbImage m_screen;
};

} // namespace tess
