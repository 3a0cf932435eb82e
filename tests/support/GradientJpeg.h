// A smooth JPEG made in memory, for tests and benchmarks that need large pictures without a
// large tool run.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
#include <string>
#include <vector>

namespace tess::test
{

// w x h pixels, written a row at a time (in several scans when `progressive`).
inline std::string GradientJpeg(int w, int h, int quality = 60, bool progressive = false)
{
    jpeg_compress_struct info{};
    jpeg_error_mgr err{};
    info.err = jpeg_std_error(&err);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long length = 0;
    jpeg_mem_dest(&info, &buffer, &length);
    info.image_width = static_cast<JDIMENSION>(w);
    info.image_height = static_cast<JDIMENSION>(h);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    if (progressive)
        jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    std::vector<unsigned char> row(size_t(w) * 3);
    while (info.next_scanline < info.image_height) {
        for (int x = 0; x < w; ++x) {
            row[size_t(x) * 3] = static_cast<unsigned char>(x * 255 / w);
            row[size_t(x) * 3 + 1] = static_cast<unsigned char>(info.next_scanline * 255 / info.image_height);
            row[size_t(x) * 3 + 2] = static_cast<unsigned char>((x + info.next_scanline) % 256);
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string out(reinterpret_cast<const char*>(buffer), length);
    std::free(buffer);
    return out;
}

// A progressive JPEG with `extra` empty AC scans of its first component before its end (each
// walks the whole picture again and adds nothing).
inline std::string JpegWithEmptyScans(const std::string& jpeg, int extra)
{
    const size_t sof = jpeg.find("\xFF\xC2");
    const size_t eoi = jpeg.rfind("\xFF\xD9");
    if (sof == std::string::npos || eoi == std::string::npos)
        return {};
    const char component = jpeg[sof + 10];
    std::string scan("\xFF\xDA\x00\x08\x01", 5);
    scan += component;
    scan += std::string("\x00\x01\x3F\x00", 4);
    std::string out = jpeg.substr(0, eoi);
    out.reserve(out.size() + scan.size() * size_t(extra) + 2);
    for (int i = 0; i < extra; ++i)
        out += scan;
    return out + "\xFF\xD9";
}

} // namespace tess::test
