// The image kit on any bytes (BMP, GIF, PCX, JPEG): the first byte picks the format the caller
// names (or Detect), the rest is the file. A decoded picture is within the bounds and whole; a
// refused one leaves nothing and says why.
#include "fuzz/FuzzSupport.h"
#include "platform/ImageKit.h"

#include <string_view>

using namespace tess;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    static constexpr ImageFormat kFormats[] = {ImageFormat::Detect, ImageFormat::Bmp, ImageFormat::Jpeg,
                                               ImageFormat::Gif, ImageFormat::Pcx};
    const ImageFormat format = kFormats[data[0] % 5];
    const std::string_view file(reinterpret_cast<const char*>(data + 1), size - 1);

    DecodedImage image;
    std::string error;
    const bool decoded = DecodeImage(file, format, image, &error);
    if (decoded)
    {
        fuzz::Check(image.IsValid(), "decoded picture is not whole");
        fuzz::Check(ImageSizeAllowed(image.width, image.height), "decoded picture above the bounds");
        for (uint32_t pixel : image.pixels)
        {
            fuzz::Check((pixel & 0xFF000000u) == 0, "pixel with bits above 0x00RRGGBB");
        }
    }
    else
    {
        fuzz::Check(image.pixels.empty() && image.width == 0 && image.height == 0, "refused picture left pixels");
        fuzz::Check(!error.empty(), "refusal without a reason");
    }

    return 0;
}
