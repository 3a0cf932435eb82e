// The image kit on any bytes (BMP, GIF, PCX, JPEG): the first byte picks the format the caller
// names (or Detect), the rest is the file. A decoded picture is within the bounds and whole; a
// refused one leaves nothing and says why.
#include "fuzz/FuzzPictures.h"
#include "fuzz/FuzzSupport.h"
#include "platform/ImageKit.h"

#include <string_view>

using namespace tess;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::PictureInput input;
    if (!fuzz::ReadPictureInput(data, size, input))
    {
        return 0;
    }

    DecodedImage image;
    std::string error;
    const bool decoded = DecodeImage(input.File, input.Format, image, &error);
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
