// A picture file as the print session gets it: the first byte picks the format the caller names
// (or Detect), the rest is the file on disk. The probe reads only the header and never claims a
// picture beyond the bounds; the loader asks for every byte it holds before it holds it, reads
// no more of the file than the probe allows, and leaves a whole picture or nothing.
#include "fuzz/FuzzPictures.h"
#include "fuzz/FuzzSupport.h"
#include "platform/ImageKit.h"

#include <fcntl.h>
#include <string>
#include <unistd.h>

using namespace tess;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::PictureInput input;
    if (!fuzz::ReadPictureInput(data, size, input))
    {
        return 0;
    }
    const ImageFormat format = input.Format;
    static const std::string path = fuzz::ScratchFolder::Path() + "/picture";
    fuzz::WriteFile(path, reinterpret_cast<const uint8_t*>(input.File.data()), input.File.size());

    PictureHeader header;
    bool probed = false;
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        fuzz::Check(fd >= 0, "cannot open the scratch picture");
        probed = ProbePictureFile(fd, static_cast<int64_t>(input.File.size()), format, header);
        ::close(fd);
    }
    if (probed)
    {
        fuzz::Check(ImageSizeAllowed(header.Width, header.Height) ||
                        (header.Format == ImageFormat::Gif && header.Width * header.Height == 0),
                    "probe passed a picture beyond the bounds");
        fuzz::Check(header.MaxFileBytes >= kPictureFileSlack, "probe gave no room for the file");
    }

    int64_t admitted = 0;
    DecodeLimits limits;
    limits.Admit = [&](int64_t bytes) {
        fuzz::Check(bytes >= 0, "negative bytes asked for");
        admitted += bytes;
        return true;
    };
    DecodedImage image;
    std::string error;
    if (LoadImageFile(path, format, image, &error, limits))
    {
        fuzz::Check(probed, "a picture loaded that the probe refused");
        fuzz::Check(image.IsValid(), "loaded picture is not whole");
        fuzz::Check(ImageSizeAllowed(image.width, image.height), "loaded picture above the bounds");
        fuzz::Check(admitted >= int64_t(image.pixels.size()) * 4, "pixels held beyond what was admitted");
    }
    else
    {
        fuzz::Check(image.pixels.empty() && image.width == 0 && image.height == 0, "refused picture left pixels");
        fuzz::Check(!error.empty(), "refusal without a reason");
    }
    return 0;
}
