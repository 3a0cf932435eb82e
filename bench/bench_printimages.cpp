// One large print picture: a JPEG of 8000 x 8000 pixels (a few hundred KB) decoded for its place
// on the page and drawn on a PDF page at 300 dpi, which is then shown, as "HDC DrawImage" does.
// Arguments: the place's side in printer dots (8000 = the picture's full size).
// Counters: peak_MiB, how far the process's peak resident size rose during one picture
// (VmHWM, reset through /proc/self/clear_refs before it); decoded_MiB, the pixels the picture
// held, which the engine's picture memory ([General] PrintImageMemory) accounts for.
#include "engine/services/PrintDevice.h"
#include "platform/ImageKit.h"
#include "tests/support/GradientJpeg.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

using namespace tess;

namespace
{

constexpr int kSide = 8000;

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
    static const std::string jpeg = test::GradientJpeg(kSide, kSide);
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
