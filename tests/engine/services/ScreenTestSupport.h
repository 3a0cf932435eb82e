// JPEG images made and read by the real tools (ImageMagick's convert, libjpeg-turbo's djpeg).
#pragma once

#include "tests/support/TestSupport.h"

#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

namespace tess::test
{

struct Rgb
{
    int R = 0, G = 0, B = 0;
};

// A JPEG of w x h pixels in one colour, made by ImageMagick.
inline std::string SolidJpeg(const TempFolder& folder, int w, int h, Rgb c, const std::string& extra = "")
{
    static int counter = 0;
    const std::string path = folder / ("solid" + std::to_string(++counter) + ".jpg");
    const std::string color = "rgb(" + std::to_string(c.R) + "," + std::to_string(c.G) + "," + std::to_string(c.B) + ")";
    if (RunCommand("convert -size " + std::to_string(w) + "x" + std::to_string(h) + " 'xc:" + color + "' " + extra +
                   " -quality 95 '" + path + "' 2>&1") != 0)
        return {};
    return ReadFile(path);
}

struct DecodedImage
{
    int Width = 0, Height = 0;
    std::vector<uint8_t> Pixels;
    Rgb At(int x, int y) const
    {
        const size_t i = (static_cast<size_t>(y) * Width + x) * 3;
        return {Pixels[i], Pixels[i + 1], Pixels[i + 2]};
    }
};

// Decodes a JPEG file with djpeg to a binary PPM and reads it.
inline bool DecodeWithDjpeg(const std::string& jpegPath, DecodedImage& out)
{
    std::string ppm;
    if (RunCommand("djpeg -pnm '" + jpegPath + "' 2>/dev/null", &ppm) != 0 || ppm.size() < 2 || ppm[0] != 'P' ||
        ppm[1] != '6')
        return false;
    size_t pos = 2;
    int fields[3] = {};
    for (int& field : fields) {
        while (pos < ppm.size() && std::isspace(static_cast<unsigned char>(ppm[pos])))
            ++pos;
        field = std::atoi(ppm.c_str() + pos);
        while (pos < ppm.size() && std::isdigit(static_cast<unsigned char>(ppm[pos])))
            ++pos;
    }
    ++pos; // the one blank after the maximum value
    out.Width = fields[0];
    out.Height = fields[1];
    const size_t size = static_cast<size_t>(out.Width) * out.Height * 3;
    if (fields[2] != 255 || ppm.size() < pos + size)
        return false;
    out.Pixels.assign(ppm.begin() + static_cast<std::ptrdiff_t>(pos),
                      ppm.begin() + static_cast<std::ptrdiff_t>(pos + size));
    return true;
}

// Within JPEG tolerance of the colour.
inline bool Near(Rgb a, Rgb b, int tolerance = 16)
{
    return std::abs(a.R - b.R) <= tolerance && std::abs(a.G - b.G) <= tolerance && std::abs(a.B - b.B) <= tolerance;
}

inline std::string Describe(Rgb c)
{
    return "(" + std::to_string(c.R) + "," + std::to_string(c.G) + "," + std::to_string(c.B) + ")";
}

} // namespace tess::test
