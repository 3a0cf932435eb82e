// The block walk of a GIF file and the cutting of an animated GIF into one stand-alone GIF stream
// per frame (header, logical screen, global colour table, the frame's blocks, trailer). Decoding
// of each stream is left to the caller. Every read is checked against the data's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tess
{

inline constexpr int32_t kGifMaxSide = 4096;
inline constexpr size_t kGifMaxFrames = 1000;
// Delay of a frame without a graphic control extension.
inline constexpr uint32_t kGifNoDelay = 0xFFFFFFFFu;

struct GifScreen
{
    int32_t width = 0;
    int32_t height = 0;
    // Bytes of the global colour table; 0 when there is none.
    int32_t colorTableSize = 0;
};

struct GifFrameStream
{
    std::vector<uint8_t> bytes; // a stand-alone GIF
    int32_t left = 0;
    int32_t top = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t delay = kGifNoDelay; // hundredths of a second
    uint32_t disposal = 0;        // 0 to 7
};

// True when the data starts with "GIF".
bool IsGifData(const uint8_t* data, size_t size);

// Reads the header and logical screen descriptor. False when they or the global colour table
// are cut short, or the screen is empty or larger than kGifMaxSide in either direction.
bool ReadGifScreen(const uint8_t* data, size_t size, GifScreen& screen);

// Length of the block at offset (0 when unrecognised or not within the data).
size_t GifBlockLength(const uint8_t* data, size_t size, size_t offset);

// Number of displayable blocks (extensions, an optional control extension, then an image or
// plain-text block), stopping at the trailer, an unrecognised block or one that does not fit.
size_t CountGifBlocks(const uint8_t* data, size_t size, const GifScreen& screen);

// Cuts at most maxFrames frame streams, in file order, until extraction yields none.
std::vector<GifFrameStream> CutGifFrames(const uint8_t* data, size_t size, const GifScreen& screen,
                                         size_t maxFrames = kGifMaxFrames);

} // namespace tess
