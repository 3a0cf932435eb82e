// The GIF block walk and frame cutting on any bytes: every stream it cuts must be a screen, the
// frame's blocks and a trailer, all taken from inside the data.
#include "fuzz/FuzzSupport.h"
#include "interface/core/GifWalk.h"

#include <cstring>

using namespace tess;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    GifScreen screen;
    if (!ReadGifScreen(data, size, screen))
    {
        return 0;
    }
    fuzz::Check(screen.width > 0 && screen.width <= kGifMaxSide, "screen width out of bounds");
    fuzz::Check(screen.height > 0 && screen.height <= kGifMaxSide, "screen height out of bounds");
    const size_t head = 13 + static_cast<size_t>(screen.colorTableSize);
    fuzz::Check(head <= size, "colour table past the data");
    const size_t count = CountGifBlocks(data, size, screen);
    const auto frames = CutGifFrames(data, size, screen, 64);
    fuzz::Check(frames.size() == (count < 64 ? count : 64), "cut and counted frames differ");
    for (const GifFrameStream& frame : frames)
    {
        fuzz::Check(frame.bytes.size() >= head + 2 && frame.bytes.size() <= head + size + 1, "frame size");
        fuzz::Check(std::memcmp(frame.bytes.data(), data, head) == 0, "frame does not start with the screen");
        fuzz::Check(frame.bytes.back() == 0x3B, "frame without trailer");
        fuzz::Check(frame.disposal <= 7, "disposal out of range");
    }
    return 0;
}
