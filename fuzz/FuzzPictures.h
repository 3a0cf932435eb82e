// The picture targets' input: the first byte picks the format the caller names (or Detect), the
// rest is the file.
#pragma once

#include "platform/ImageKit.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tess::fuzz
{

struct PictureInput
{
    ImageFormat Format = ImageFormat::Detect;
    std::string_view File;
};

// False for an empty input.
inline bool ReadPictureInput(const uint8_t* data, size_t size, PictureInput& input)
{
    if (size == 0)
    {
        return false;
    }
    static constexpr ImageFormat kFormats[] = {ImageFormat::Detect, ImageFormat::Bmp, ImageFormat::Jpeg,
                                               ImageFormat::Gif, ImageFormat::Pcx};
    input.Format = kFormats[data[0] % 5];
    input.File = std::string_view(reinterpret_cast<const char*>(data + 1), size - 1);
    return true;
}

} // namespace tess::fuzz
