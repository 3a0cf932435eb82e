// Composing the terminal's screen from JPEGs that ImageMagick made, checked with djpeg.
#include "engine/services/ScreenComposer.h"

#include "ScreenTestSupport.h"
#include "tests/support/GradientJpeg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <tuple>
#include <sys/stat.h>

using namespace tess;
using namespace tess::test;

namespace
{

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

constexpr Rgb kRed{200, 30, 30};
constexpr Rgb kGreen{20, 200, 20};
constexpr Rgb kBlue{30, 30, 220};

class ScreenComposerTest : public ::testing::Test
{
protected:
    DecodedImage SavedScreen(const CScreenComposer& screen)
    {
        const std::string path = folder / "screen.jpg";
        EXPECT_TRUE(screen.Save(path));
        DecodedImage image;
        EXPECT_TRUE(DecodeWithDjpeg(path, image));
        return image;
    }

    TempFolder folder;
};

} // namespace

TEST_F(ScreenComposerTest, WholeScreenThenRectanglesLandWhereTheTerminalSaid)
{
    CScreenComposer screen;
    screen.SetScreenSize(240, 320);
    const std::string whole = SolidJpeg(folder, 240, 320, kRed);
    ASSERT_FALSE(whole.empty());
    ASSERT_EQ(screen.ApplyWhole(Bytes(whole), whole.size()), ScreenResult::Applied);
    const std::string green = SolidJpeg(folder, 48, 32, kGreen);
    ASSERT_EQ(screen.ApplyPartial(Bytes(green), green.size(), 0, 0), ScreenResult::Applied);
    // Reaches past the right and bottom edges: cut there, the screen keeps its size.
    const std::string blue = SolidJpeg(folder, 64, 64, kBlue);
    ASSERT_EQ(screen.ApplyPartial(Bytes(blue), blue.size(), 208, 288), ScreenResult::Applied);

    const DecodedImage image = SavedScreen(screen);
    ASSERT_EQ(image.Width, 240);
    ASSERT_EQ(image.Height, 320);
    struct Probe
    {
        int X, Y;
        Rgb Expected;
    } probes[] = {
        {2, 2, kGreen},     {45, 29, kGreen},   {52, 2, kRed},     {2, 36, kRed},
        {120, 160, kRed},   {212, 292, kBlue},  {239, 319, kBlue}, {204, 292, kRed},
        {212, 284, kRed},
    };
    for (const Probe& p : probes)
        EXPECT_TRUE(Near(image.At(p.X, p.Y), p.Expected))
            << p.X << "," << p.Y << " " << Describe(image.At(p.X, p.Y));
}

TEST_F(ScreenComposerTest, NegativeOffsetsAreCutNotWrapped)
{
    CScreenComposer screen;
    screen.SetScreenSize(100, 80);
    const std::string whole = SolidJpeg(folder, 100, 80, kRed);
    ASSERT_EQ(screen.ApplyWhole(Bytes(whole), whole.size()), ScreenResult::Applied);
    const std::string green = SolidJpeg(folder, 40, 40, kGreen);
    ASSERT_EQ(screen.ApplyPartial(Bytes(green), green.size(), -20, -30), ScreenResult::Applied);
    ASSERT_EQ(screen.ApplyPartial(Bytes(green), green.size(), 2000000000, 2000000000), ScreenResult::Applied);
    const DecodedImage image = SavedScreen(screen);
    EXPECT_TRUE(Near(image.At(5, 3), kGreen)) << Describe(image.At(5, 3));
    EXPECT_TRUE(Near(image.At(28, 20), kRed)) << Describe(image.At(28, 20));
    EXPECT_TRUE(Near(image.At(99, 79), kRed));
}

TEST_F(ScreenComposerTest, ImagesLargerThanTheScreenOrTheBoundsAreRefused)
{
    ScreenLimits limits;
    limits.MaxBytes = 10000;
    CScreenComposer screen(limits);
    screen.SetScreenSize(100, 80);
    const std::string whole = SolidJpeg(folder, 100, 80, kRed);
    ASSERT_EQ(screen.ApplyWhole(Bytes(whole), whole.size()), ScreenResult::Applied);

    struct Case
    {
        const char* What;
        std::string Jpeg;
        bool Whole;
    } cases[] = {
        {"rectangle larger than the screen", SolidJpeg(folder, 120, 10, kBlue), false},
        {"too many bytes", SolidJpeg(folder, 100, 80, kBlue, "+noise Random"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        ASSERT_FALSE(c.Jpeg.empty());
        if (std::string(c.What) == "too many bytes") {
            ASSERT_GT(c.Jpeg.size(), limits.MaxBytes);
        }
        const ScreenResult r = c.Whole ? screen.ApplyWhole(Bytes(c.Jpeg), c.Jpeg.size())
                                       : screen.ApplyPartial(Bytes(c.Jpeg), c.Jpeg.size(), 0, 0);
        EXPECT_EQ(r, ScreenResult::Refused);
        EXPECT_EQ(screen.Screen().Width, 100);
        EXPECT_EQ(screen.Screen().Height, 80);
    }
    const DecodedImage image = SavedScreen(screen);
    EXPECT_TRUE(Near(image.At(50, 40), kRed));

    // An announced size beyond the sane bound is held to it, so a header cannot open the door.
    ScreenLimits small;
    small.MaxSide = 64;
    CScreenComposer bounded(small);
    bounded.SetScreenSize(100000, 100000);
    EXPECT_EQ(bounded.ScreenWidth(), 64);
    const std::string big = SolidJpeg(folder, 65, 10, kRed);
    EXPECT_EQ(bounded.ApplyWhole(Bytes(big), big.size()), ScreenResult::Refused);
    // The pixel bound holds whatever the sides.
    ScreenLimits few;
    few.MaxPixels = 64 * 64;
    CScreenComposer counted(few);
    const std::string wide = SolidJpeg(folder, 65, 64, kRed);
    EXPECT_EQ(counted.ApplyWhole(Bytes(wide), wide.size()), ScreenResult::Refused);
    EXPECT_TRUE(counted.Screen().Empty());
}

// A whole screen of another size than its header (or a header of 0,0) replaces the held screen;
// the rectangles after it count their rows from the top of a screen of the header's height that
// ends at the held screen's bottom.
TEST_F(ScreenComposerTest, WholeScreenOfAnotherSizeThanItsHeaderReplacesTheScreen)
{
    struct Case
    {
        int HeaderW, HeaderH; // the "41" header of the whole screen
        int W, H;             // the JPEG's own size
        int PartX, PartY;     // a 10 x 10 rectangle after it
        int LandsAtY;         // its first row on the held screen, or -1 when outside
    } cases[] = {
        {32, 24, 64, 48, 4, 2, 26},  // taller than announced: 2 + 48 - 24
        {0, 0, 40, 30, 0, 0, -1},    // no size announced: below the bottom, cut away
        {0, 0, 40, 30, 5, -25, 5},
        {64, 48, 64, 48, 4, 2, 2},   // as announced: the rows the terminal named
        {100, 90, 50, 60, 3, 40, 10}, // smaller than announced: above the top cut away
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.HeaderW) + "x" + std::to_string(c.HeaderH) + " header, " +
                     std::to_string(c.W) + "x" + std::to_string(c.H) + " image");
        CScreenComposer screen;
        screen.SetScreenSize(240, 320);
        screen.SetScreenSize(c.HeaderW, c.HeaderH);
        const std::string whole = SolidJpeg(folder, c.W, c.H, kRed);
        ASSERT_EQ(screen.ApplyWhole(Bytes(whole), whole.size()), ScreenResult::Applied);
        const std::string green = SolidJpeg(folder, 10, 10, kGreen);
        ASSERT_EQ(screen.ApplyPartial(Bytes(green), green.size(), c.PartX, c.PartY), ScreenResult::Applied);
        const DecodedImage image = SavedScreen(screen);
        ASSERT_EQ(image.Width, c.W);
        ASSERT_EQ(image.Height, c.H);
        for (int y = 0; y < c.H; ++y) {
            const int first = c.LandsAtY < 0 ? c.H : std::max(0, c.LandsAtY);
            const int end = c.LandsAtY < 0 ? c.H : c.PartY + 10 + (c.H - c.HeaderH);
            const bool inside = y >= first && y < end;
            // Away from the rectangle's edges, where JPEG blurs the colours.
            if (std::abs(y - first) <= 2 || std::abs(y - end) <= 2)
                continue;
            const Rgb at = image.At(c.PartX + 5, y);
            EXPECT_TRUE(Near(at, inside ? kGreen : kRed)) << "row " << y << " " << Describe(at);
        }
    }
}

TEST_F(ScreenComposerTest, BrokenDataLeavesTheScreenAsItWas)
{
    CScreenComposer screen;
    screen.SetScreenSize(64, 48);
    const std::string green = SolidJpeg(folder, 16, 16, kGreen);
    // A rectangle before any whole screen has nothing to land on.
    EXPECT_EQ(screen.ApplyPartial(Bytes(green), green.size(), 0, 0), ScreenResult::NoScreen);
    EXPECT_FALSE(screen.Save(folder / "none.jpg"));
    EXPECT_FALSE(std::filesystem::exists(folder / "none.jpg"));

    const std::string whole = SolidJpeg(folder, 64, 48, kRed);
    ASSERT_EQ(screen.ApplyWhole(Bytes(whole), whole.size()), ScreenResult::Applied);
    const std::string garbage = "not a jpeg at all, just text";
    EXPECT_EQ(screen.ApplyWhole(Bytes(garbage), garbage.size()), ScreenResult::DecodeFailed);
    const std::string cut = SolidJpeg(folder, 64, 48, kBlue).substr(0, 40);
    EXPECT_EQ(screen.ApplyWhole(Bytes(cut), cut.size()), ScreenResult::DecodeFailed);
    EXPECT_EQ(screen.ApplyPartial(Bytes(garbage), garbage.size(), 0, 0), ScreenResult::DecodeFailed);
    EXPECT_EQ(screen.ApplyWhole(nullptr, 0), ScreenResult::DecodeFailed);
    const DecodedImage image = SavedScreen(screen);
    EXPECT_TRUE(Near(image.At(10, 10), kRed)) << Describe(image.At(10, 10));
}

TEST_F(ScreenComposerTest, GreyImagesAndSavesLeaveNoTemporaryFiles)
{
    CScreenComposer screen;
    screen.SetScreenSize(32, 32);
    const std::string grey = SolidJpeg(folder, 32, 32, {128, 128, 128}, "-colorspace Gray");
    ASSERT_EQ(screen.ApplyWhole(Bytes(grey), grey.size()), ScreenResult::Applied);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(screen.Save(folder / "s.jpg"));
    const DecodedImage image = SavedScreen(screen);
    EXPECT_TRUE(Near(image.At(16, 16), {128, 128, 128}));
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
        files += entry.path().filename().string().find(".part") != std::string::npos ? 1 : 0;
    EXPECT_EQ(files, 0);
    struct stat st{};
    ASSERT_EQ(::stat((folder / "s.jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u); // nothing for others
}

// A partial screen is held to the pixel bound like a whole one, even where the held screen
// and the announced one together allow its sides.
TEST_F(ScreenComposerTest, PartialScreensKeepThePixelBound)
{
    ScreenLimits few;
    few.MaxPixels = 64 * 64;
    CScreenComposer screen(few);
    screen.SetScreenSize(64, 64);
    const std::string tall = SolidJpeg(folder, 16, 256, kRed);
    ASSERT_EQ(screen.ApplyWhole(Bytes(tall), tall.size()), ScreenResult::Applied);
    screen.SetScreenSize(256, 16);
    for (const auto& [w, h, result] : {std::tuple{64, 64, ScreenResult::Applied}, std::tuple{65, 64, ScreenResult::Refused},
                                      std::tuple{256, 256, ScreenResult::Refused}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const std::string part = SolidJpeg(folder, w, h, kBlue);
        EXPECT_EQ(screen.ApplyPartial(Bytes(part), part.size(), 0, 0), result);
    }
}

// With a budget, every image takes what decoding it holds (a progressive one its decoder's
// coefficients as well) before it is decoded; the held screen keeps its pixels' share until it
// goes, and an image that does not fit is refused undecoded, leaving the screen as it was.
TEST_F(ScreenComposerTest, ScreensTakeTheirBytesFromTheBudget)
{
    const std::string baseline = SolidJpeg(folder, 160, 120, kRed);
    const std::string progressive = SolidJpeg(folder, 160, 120, kGreen, "-interlace JPEG -sampling-factor 1x1");
    EXPECT_EQ(JpegDecodeBytes(Bytes(baseline), baseline.size()), 160 * 120 * 3);
    // Three full-size components of 20 x 15 blocks, 128 bytes each.
    EXPECT_EQ(JpegDecodeBytes(Bytes(progressive), progressive.size()), 160 * 120 * 3 + 3 * 20 * 15 * 128);
    EXPECT_EQ(JpegDecodeBytes(Bytes(std::string("nope")), 4), -1);

    CMemoryBudget budget(160 * 120 * 3 * 2);
    {
        CScreenComposer screen(ScreenLimits{}, &budget);
        screen.SetScreenSize(160, 120);
        ASSERT_EQ(screen.ApplyWhole(Bytes(baseline), baseline.size()), ScreenResult::Applied);
        EXPECT_EQ(budget.InUse(), 160 * 120 * 3);
        // The held screen and a progressive image's coefficients do not fit together.
        EXPECT_EQ(screen.ApplyWhole(Bytes(progressive), progressive.size()), ScreenResult::NoRoom);
        EXPECT_EQ(screen.ApplyPartial(Bytes(progressive), progressive.size(), 0, 0), ScreenResult::NoRoom);
        EXPECT_TRUE(Near(SavedScreen(screen).At(80, 60), kRed));
        EXPECT_EQ(budget.InUse(), 160 * 120 * 3);
        // A baseline partial fits beside it and gives its bytes back.
        const std::string part = SolidJpeg(folder, 80, 60, kBlue);
        EXPECT_EQ(screen.ApplyPartial(Bytes(part), part.size(), 0, 0), ScreenResult::Applied);
        EXPECT_EQ(budget.InUse(), 160 * 120 * 3);
        // Replaced by a whole screen, the old one's share goes.
        EXPECT_EQ(screen.ApplyWhole(Bytes(baseline), baseline.size()), ScreenResult::Applied);
        EXPECT_EQ(budget.InUse(), 160 * 120 * 3);
        EXPECT_EQ(screen.ApplyWhole(Bytes(std::string("broken")), 6), ScreenResult::DecodeFailed);
        EXPECT_EQ(budget.InUse(), 160 * 120 * 3);
    }
    EXPECT_EQ(budget.InUse(), 0);
}

// A screen of thousands of empty scans is refused once it passes the scan bound, and a stop of
// the engine ends a decode under way; the screen held before stays.
TEST_F(ScreenComposerTest, ScansAreBoundedAndAStopEndsADecode)
{
    CScreenComposer screen;
    screen.SetScreenSize(64, 48);
    const std::string whole = SolidJpeg(folder, 64, 48, kRed);
    ASSERT_EQ(screen.ApplyWhole(Bytes(whole), whole.size()), ScreenResult::Applied);
    const std::string progressive = GradientJpeg(64, 48, 90, true);
    std::atomic<bool> stop{false};
    screen.SetStop(&stop);
    struct Case
    {
        const char* What;
        std::string Jpeg;
        bool Stop;
        ScreenResult Result;
    } cases[] = {
        {"some scans more", JpegWithEmptyScans(progressive, 50), false, ScreenResult::Applied},
        {"thousands of scans", JpegWithEmptyScans(progressive, 5000), false, ScreenResult::DecodeFailed},
        {"engine stopping", progressive, true, ScreenResult::DecodeFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        ASSERT_FALSE(c.Jpeg.empty());
        stop = c.Stop;
        EXPECT_EQ(screen.ApplyWhole(Bytes(c.Jpeg), c.Jpeg.size()), c.Result);
        EXPECT_EQ(screen.Screen().Width, 64);
    }
    std::string why;
    RgbImage image;
    const std::string many = JpegWithEmptyScans(progressive, 5000);
    EXPECT_FALSE(DecodeJpeg(Bytes(many), many.size(), 64, 48, image, nullptr, &why));
    EXPECT_EQ(why, "JPEG with too many scans");
}
