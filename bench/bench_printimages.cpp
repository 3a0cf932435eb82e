// One large print picture: a JPEG of 8000 x 8000 pixels (a few hundred KB) decoded for its place
// on the page and drawn on a PDF page at 300 dpi, which is then shown, as "HDC DrawImage" does.
// Arguments: the place's side in printer dots (8000 = the picture's full size).
// Counters: peak_MiB, how far the process's peak resident size rose during one picture
// (VmHWM, reset through /proc/self/clear_refs before it); decoded_MiB, the pixels the picture
// held, which the engine's picture memory ([General] PrintImageMemory) accounts for.
#include "engine/services/PrintDevice.h"
#include "platform/ImageKit.h"

#include <benchmark/benchmark.h>

#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <unistd.h>

using namespace tess;

namespace
{

constexpr int kSide = 8000;

// A smooth picture, written a row at a time so the benchmark itself stays small.
std::string MakeJpeg()
{
    jpeg_compress_struct info{};
    jpeg_error_mgr err{};
    info.err = jpeg_std_error(&err);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long length = 0;
    jpeg_mem_dest(&info, &buffer, &length);
    info.image_width = kSide;
    info.image_height = kSide;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 60, TRUE);
    jpeg_start_compress(&info, TRUE);
    std::vector<unsigned char> row(size_t(kSide) * 3);
    while (info.next_scanline < info.image_height) {
        for (int x = 0; x < kSide; ++x) {
            row[size_t(x) * 3] = static_cast<unsigned char>(x * 255 / kSide);
            row[size_t(x) * 3 + 1] = static_cast<unsigned char>(info.next_scanline * 255 / kSide);
            row[size_t(x) * 3 + 2] = 128;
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

long StatusKiB(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(std::string(key).size()));
    return 0;
}

void ResetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

void LargePicture(benchmark::State& state)
{
    static const std::string jpeg = MakeJpeg();
    const int place = static_cast<int>(state.range(0));
    const std::string pdf =
        (std::filesystem::temp_directory_path() / ("bench_printimages_" + std::to_string(::getpid()) + ".pdf")).string();
    double peak = 0, decoded = 0;
    for (auto _ : state) {
        ResetPeak();
        const long before = StatusKiB("VmRSS:");
        std::string error;
        auto dc = CPrintDevice::OpenDocument(pdf, 800, 800, 300, 300, error);
        DecodeLimits limits;
        limits.FitWidth = place;
        limits.FitHeight = place;
        DecodedImage image;
        if (!dc || !DecodeImage(jpeg, ImageFormat::Jpeg, image, &error, limits)) {
            state.SkipWithError(error.c_str());
            break;
        }
        decoded = double(image.pixels.size()) * 4 / (1 << 20);
        dc->DrawImage(std::move(image), 100, 100, place, place);
        dc->EndPage();
        dc->Finish(error);
        dc.reset();
        peak = double(StatusKiB("VmHWM:") - before) / 1024;
    }
    std::filesystem::remove(pdf);
    state.counters["peak_MiB"] = peak;
    state.counters["decoded_MiB"] = decoded;
    state.counters["jpeg_KiB"] = double(jpeg.size()) / 1024;
}

} // namespace

BENCHMARK(LargePicture)->Arg(400)->Arg(1000)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
