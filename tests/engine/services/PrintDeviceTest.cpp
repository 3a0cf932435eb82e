// The print device's page-out of a large picture against a stop: the picture goes out band by
// band, and a stop (the engine's, or the document given up) is seen before the next band is
// converted and compressed, so nothing after it costs more than the band under way.
#include "engine/services/PrintDevice.h"

#include "tests/support/HangCeiling.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

using namespace tess;
using namespace tess::test;

namespace
{

// A grey ramp down the rows: cheap to make and to compress in every build (what is counted is
// how often bands are handed over, not what they cost).
DecodedImage Ramp(int width, int height)
{
    DecodedImage image;
    image.width = width;
    image.height = height;
    image.pixels.resize(size_t(width) * size_t(height));
    for (int row = 0; row < height; ++row)
        std::fill_n(image.pixels.begin() + ptrdiff_t(row) * width, width, uint32_t(row & 0xFF) * 0x010101u);
    return image;
}

// 2048 x 4608 pixels go out in three bands: two of 4 Mi pixels and one of a quarter of that.
constexpr int kWidth = 2048, kHeight = 4608, kBands = 3;

// Each band's pixels are handed to cairo a few times (looked at, placed, converted and
// compressed); a stop raised at any handing ends the page-out there: no band is handed after it,
// so what cairo still does is the band under way. The same holds for a page of many pictures of
// one band each, which together are many bands.
TEST(PrintDevicePageOut, AStopEndsThePageOutAtTheNextBand)
{
    TempFolder folder;
    const std::string pdf = folder / "page.pdf";
    std::atomic<bool> stop{false};
    std::string error;
    const struct
    {
        const char* What;
        int Pictures, Width, Height;
        int MinBands; // handed over at least once each without a stop
    } layouts[] = {
        {"one picture of three bands", 1, kWidth, kHeight, kBands},
        // Eight pictures of a quarter band: at most one band of them goes out unchecked.
        {"eight pictures of a quarter band", 8, 1024, 1024, 4},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.What);
        // stopAt 0: no stop. Returns how often bands were handed over.
        auto pageOut = [&](int64_t stopAt, bool abandon, bool& out, bool& finished) {
            stop = false;
            auto dc = CPrintDevice::OpenDocument(pdf, 100, 400, 300, 300, error, &stop);
            EXPECT_TRUE(dc) << error;
            if (!dc)
                return int64_t(-1);
            for (int n = 0; n < layout.Pictures; ++n) // within the page
                EXPECT_TRUE(dc->DrawImage(Ramp(layout.Width, layout.Height), 0, n * 100, layout.Width / 2,
                                          layout.Height / 2));
            CPrintDevice* device = dc.get();
            dc->SetBandProbe([&, device] {
                if (device->BandsOut() == stopAt) {
                    if (abandon)
                        device->Abandon();
                    else
                        stop = true;
                }
            });
            out = dc->EndPage();
            finished = dc->Finish(error);
            return dc->BandsOut();
        };
        bool out = false, finished = false;
        const int64_t handed = pageOut(0, false, out, finished);
        EXPECT_TRUE(out);
        EXPECT_TRUE(finished) << error;
        ASSERT_GE(handed, layout.MinBands);
        EXPECT_GT(std::filesystem::file_size(pdf), 0u);
        if (layout.Pictures == 1) {
            EXPECT_EQ(handed % kBands, 0) << "each band is handed over as often";
        }

        const struct
        {
            const char* What;
            int64_t StopAt;
            bool Abandon; // the document given up instead of the engine stopping
        } cases[] = {
            {"engine stop at the first handing", 1, false},
            {"document given up halfway", handed / 2 + 1, true},
            {"engine stop at the last handing", handed, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.What);
            EXPECT_EQ(pageOut(c.StopAt, c.Abandon, out, finished), c.StopAt) << "a band was handed over after the stop";
            EXPECT_FALSE(out);
            EXPECT_FALSE(finished);
        }
    }
}

// The compression a page-out does, counted where cairo does it: zlib's deflate, as the bytes it
// takes in on each thread (a document's page-out runs on the thread that ends its page). A test
// watches a page-out's compression and raises the stop at a given point of it.
struct DeflateCount
{
    std::atomic<int64_t> Bytes{0};
    std::function<void(int64_t)> Probe; // with the bytes so far, after each call
};
thread_local DeflateCount* t_deflateCount = nullptr;

// As the device bands its pictures.
constexpr int64_t kBandPixels = 4 << 20;

} // namespace

extern "C" int deflate(z_streamp stream, int flush)
{
    using Deflate = int (*)(z_streamp, int);
    static const auto real = reinterpret_cast<Deflate>(::dlsym(RTLD_NEXT, "deflate"));
    const uLong before = stream->total_in;
    const int result = real(stream, flush);
    if (DeflateCount* count = t_deflateCount) {
        const int64_t bytes = count->Bytes += int64_t(stream->total_in - before);
        if (count->Probe)
            count->Probe(bytes);
    }
    return result;
}

namespace
{

// Red down the rows, green across: the picture goes out in colour, and compresses quickly.
DecodedImage Colours(int width, int height)
{
    DecodedImage image = Ramp(width, height);
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col)
            image.pixels[size_t(row) * width + col] = uint32_t(row & 0xFF) << 16 | uint32_t(col & 0xFF) << 8;
    return image;
}

// Whatever a page holds, what a stop leaves of its page-out is at most the band under way: the
// compression counted from the stop to the document's end (the failed page-out, then the document
// destroyed, as a session ends it) stays within one band's worth, and no band's pixels are given
// to cairo after the stop: neither a second pass over the page nor the next band. The stop falls
// as the page-out looks at its first band, or inside a band's compression. (Should the program
// not take the deflate above, nothing is counted and the test fails at the whole page-out.)
TEST(PrintDevicePageOut, AfterAStopAtMostTheBandUnderWayIsCompressed)
{
    TempFolder folder;
    std::atomic<bool> stop{false};
    const struct
    {
        const char* What;
        int Pictures, Width, Height;
        bool Text;
        int Documents; // at once, on their own threads, one engine stop
    } layouts[] = {
        {"one picture of three bands", 1, kWidth, kHeight, false, 1},
        {"eight pictures of a quarter band", 8, 1024, 1024, false, 1},
        {"text and a picture of three bands", 1, kWidth, kHeight, true, 1},
        {"a picture within one band, drawn whole", 1, 1536, 1536, false, 1},
        {"three documents of a picture of three bands at once", 1, kWidth, kHeight, false, 3},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.What);
        const int64_t pixels = int64_t(layout.Pictures) * layout.Width * layout.Height;
        struct Document
        {
            DeflateCount Count;
            int64_t AtStop = -1, PixelsAtStop = -1, PixelsAtEnd = -1;
            bool Out = true;
        };
        // stopAt < 0: no stop; else the first document's compression raises it there.
        auto pageOut = [&](int64_t stopAt, std::vector<Document>& documents) {
            stop = false;
            std::mutex atStop;
            std::vector<std::unique_ptr<CPrintDevice>> devices;
            for (size_t d = 0; d < documents.size(); ++d) {
                std::string error;
                devices.push_back(CPrintDevice::OpenDocument(folder / ("page" + std::to_string(d) + ".pdf"), 100,
                                                             400, 300, 300, error, &stop));
                ASSERT_TRUE(devices.back()) << error;
                CPrintDevice& dc = *devices.back();
                if (layout.Text) {
                    DeviceRect r{0, 0, 1000, 100};
                    dc.DrawText(u"Title", r, 0);
                }
                for (int n = 0; n < layout.Pictures; ++n)
                    ASSERT_TRUE(dc.DrawImage(Colours(layout.Width, layout.Height), 0, n * 100, layout.Width / 2,
                                             layout.Height / 2));
            }
            auto raise = [&] {
                std::lock_guard<std::mutex> hold(atStop);
                if (stop)
                    return;
                for (size_t d = 0; d < documents.size(); ++d) {
                    documents[d].AtStop = documents[d].Count.Bytes;
                    documents[d].PixelsAtStop = devices[d]->BandPixelsGiven();
                }
                stop = true;
            };
            if (stopAt >= 0) {
                documents[0].Count.Probe = [&](int64_t bytes) {
                    if (bytes >= stopAt)
                        raise();
                };
            }
            // 0: as soon as the page-out looks at its first band, before anything is compressed.
            if (stopAt == 0)
                devices[0]->SetBandProbe(raise);
            std::vector<std::thread> threads;
            // The stop looks at every document: none is destroyed before all pages are out.
            std::latch pagesOut(std::ptrdiff_t(documents.size()));
            for (size_t d = 0; d < documents.size(); ++d) {
                threads.emplace_back([&, d] {
                    t_deflateCount = &documents[d].Count;
                    documents[d].Out = devices[d]->EndPage();
                    if (documents[d].Out) {
                        std::string error;
                        EXPECT_TRUE(devices[d]->Finish(error)) << error;
                    }
                    documents[d].PixelsAtEnd = devices[d]->BandPixelsGiven();
                    pagesOut.arrive_and_wait();
                    devices[d].reset();
                    t_deflateCount = nullptr;
                });
            }
            for (std::thread& thread : threads)
                thread.join();
        };
        std::vector<Document> whole(1);
        pageOut(-1, whole);
        ASSERT_TRUE(whole[0].Out);
        // What a band of these pictures takes to compress, from a whole page-out.
        const int64_t wholeBytes = whole[0].Count.Bytes;
        const int64_t bandBytes = int64_t(double(wholeBytes) * std::min<int64_t>(kBandPixels, pixels) / double(pixels));
        ASSERT_GT(bandBytes, 0);

        // As the page-out starts, a third into its compression and two thirds: inside a band.
        for (const int64_t stopAt : {int64_t(0), wholeBytes / 3, wholeBytes * 2 / 3}) {
            std::vector<Document> documents(layout.Documents);
            pageOut(stopAt, documents);
            for (size_t d = 0; d < documents.size(); ++d) {
                SCOPED_TRACE("document " + std::to_string(d) + ", stop at " + std::to_string(stopAt));
                const Document& doc = documents[d];
                ASSERT_GE(doc.AtStop, 0) << "the stop was not raised";
                // Another document may have been out before the stop.
                if (d == 0) {
                    EXPECT_FALSE(doc.Out);
                }
                // Another document may have been given its next band as the stop was raised:
                // that is its band under way.
                EXPECT_LE(doc.PixelsAtEnd - doc.PixelsAtStop, d == 0 ? 0 : kBandPixels)
                    << "a band's pixels were given to cairo after the stop";
                // Nor may its compressor have had a piece of that band in hand when its count
                // was taken.
                const int64_t inHand = d == 0 ? 0 : 1 << 16;
                EXPECT_LE(doc.Count.Bytes - doc.AtStop, bandBytes + inHand)
                    << "more than the band under way was compressed after the stop (" << doc.Count.Bytes - doc.AtStop
                    << " bytes; a band is " << bandBytes << ")";
            }
        }
    }
}

// A document whose page holds a line of text above a picture of several bands.
void OpenPageOfTextAndPicture(const std::string& pdf, std::unique_ptr<CPrintDevice>& dc)
{
    std::string error;
    dc = CPrintDevice::OpenDocument(pdf, 100, 400, 300, 300, error);
    ASSERT_TRUE(dc) << error;
    DeviceRect r{0, 0, 1000, 100};
    dc->DrawText(u"Title", r, 0);
    ASSERT_TRUE(dc->DrawImage(Ramp(kWidth, kHeight), 0, 200, kWidth / 2, kHeight / 2));
}

// A page with text goes out under the engine-wide drawing lock (its glyphs come from the shared
// font caches). A session that asks for the lock while the page's pictures go out gets its turn
// at the next band (the lock's turns move on while the page-out is under way), not once the whole
// page is out; the page is still put out whole.
TEST(PrintDevicePageOut, APageWithTextLetsWaitersInBetweenItsBands)
{
    TempFolder folder;
    std::string error;
    std::unique_ptr<CPrintDevice> dc;
    ASSERT_NO_FATAL_FAILURE(OpenPageOfTextAndPicture(folder / "text.pdf", dc));
    CPrintDevice* device = dc.get();
    std::thread other;
    std::atomic<bool> measured{false};
    uint64_t turnsBefore = 0, turnsAfter = 0;
    dc->SetBandProbe([&] {
        if (device->BandsOut() == 1) {
            other = std::thread([&] {
                std::string otherError;
                measured = CPrintDevice::OpenMeasuring(otherError) != nullptr;
            });
            EXPECT_TRUE(WaitFor([] { return CPrintDevice::DrawingWaiters() > 0; }));
            turnsBefore = CPrintDevice::DrawingTurns();
        } else if (device->BandsOut() == 2) {
            turnsAfter = CPrintDevice::DrawingTurns();
        }
    });
    EXPECT_TRUE(dc->EndPage());
    if (other.joinable())
        other.join();
    EXPECT_TRUE(measured);
    EXPECT_GE(turnsAfter, turnsBefore + 2) << "the waiting session's turn came only after the page-out";
    EXPECT_TRUE(dc->Finish(error)) << error;
    EXPECT_GT(std::filesystem::file_size(folder / "text.pdf"), 0u);
}

// Another terminal's command takes the drawing lock several times (a device made, its colour,
// text measured and shown, the device gone). Let in between two bands of a page-out, it keeps the
// lock's turns until it ends: it is over before the next band is handed over, not one taking per
// band later. A waiter outside a command still gets a single turn (above).
TEST(PrintDevicePageOut, ACommandLetInBetweenBandsEndsBeforeTheNextBand)
{
    TempFolder folder;
    std::string error;
    std::unique_ptr<CPrintDevice> dc;
    ASSERT_NO_FATAL_FAILURE(OpenPageOfTextAndPicture(folder / "text.pdf", dc));
    CPrintDevice* device = dc.get();
    std::thread other;
    std::atomic<bool> ended{false};
    int64_t endedBy = -1; // bands handed over when the command was seen ended
    dc->SetBandProbe([&] {
        if (device->BandsOut() == 1) {
            other = std::thread([&] {
                const CPrintDevice::Command command;
                std::string otherError;
                auto measuring = CPrintDevice::OpenMeasuring(otherError);
                EXPECT_TRUE(measuring) << otherError;
                if (measuring) {
                    for (uint32_t color = 0; color < 6; ++color)
                        measuring->SetColor(color);
                    DeviceRect text{0, 0, 200, 0};
                    EXPECT_GT(measuring->DrawText(u"short words to measure", text, kDtWordBreak | kDtCalcRect), 0);
                    measuring->DrawText(u"short words to show", text, kDtWordBreak);
                }
                measuring.reset();
                ended = true;
            });
            EXPECT_TRUE(WaitFor([] { return CPrintDevice::DrawingWaiters() > 0; }));
        } else if (endedBy < 0 && ended) {
            endedBy = device->BandsOut();
        }
    });
    EXPECT_TRUE(dc->EndPage());
    if (other.joinable())
        other.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(endedBy, 2) << "the command waited for the page-out once per taking of the lock";
    EXPECT_TRUE(dc->Finish(error)) << error;
    EXPECT_GT(std::filesystem::file_size(folder / "text.pdf"), 0u);
}

// Not stopped, a picture of several bands is printed whole and exact: the page holds its bands
// in order, each at the device's resolution, and together they are the picture pixel for pixel.
TEST(PrintDevicePageOut, APictureOfSeveralBandsIsPrintedExactly)
{
    TempFolder folder;
    const std::string pdf = folder / "bands.pdf";
    DecodedImage picture;
    picture.width = kWidth;
    picture.height = kHeight;
    picture.pixels.resize(size_t(kWidth) * size_t(kHeight));
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            picture.pixels[size_t(y) * kWidth + x] =
                (uint32_t(x & 0xFF) << 16) | (uint32_t(y & 0xFF) << 8) | uint32_t(((x >> 8) * 31 + (y >> 8) * 17) & 0xFF);
    const DecodedImage expected = picture;
    std::string error;
    {
        auto dc = CPrintDevice::OpenDocument(pdf, 180, 400, 300, 300, error);
        ASSERT_TRUE(dc) << error;
        ASSERT_TRUE(dc->DrawImage(std::move(picture), 0, 0, kWidth, kHeight));
        ASSERT_TRUE(dc->EndPage());
        ASSERT_TRUE(dc->Finish(error)) << error;
    }
    std::string list;
    ASSERT_EQ(RunCommand("pdfimages -list '" + pdf + "'", &list), 0);
    std::istringstream lines(list);
    std::string line;
    int images = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string page, num, type, width, height, colour, comp, bpc, enc, interp, object, id, xppi, yppi;
        fields >> page >> num >> type >> width >> height >> colour >> comp >> bpc >> enc >> interp >> object >> id >>
            xppi >> yppi;
        if (type != "image")
            continue;
        ++images;
        EXPECT_EQ(width, std::to_string(kWidth)) << line;
        EXPECT_EQ(xppi + "x" + yppi, "300x300") << line;
    }
    EXPECT_EQ(images, kBands);
    ASSERT_EQ(RunCommand("pdfimages '" + pdf + "' '" + (folder / "band") + "'"), 0);
    int row = 0, wrong = 0;
    for (int band = 0; band < kBands; ++band) {
        char name[32];
        std::snprintf(name, sizeof name, "band-%03d.ppm", band);
        const std::string data = ReadFile(folder / name);
        std::istringstream in(data);
        std::string magic;
        int w = 0, h = 0, max = 0;
        in >> magic >> w >> h >> max;
        ASSERT_EQ(magic, "P6") << name;
        ASSERT_EQ(w, kWidth) << name;
        const size_t start = static_cast<size_t>(in.tellg()) + 1;
        ASSERT_EQ(data.size(), start + size_t(w) * h * 3) << name;
        for (int y = 0; y < h && row + y < kHeight; ++y)
            for (int x = 0; x < w && wrong < 10; ++x) {
                const size_t at = start + (size_t(y) * w + x) * 3;
                const uint32_t got = (uint32_t(uint8_t(data[at])) << 16) | (uint32_t(uint8_t(data[at + 1])) << 8) |
                                     uint8_t(data[at + 2]);
                const uint32_t want = expected.pixels[size_t(row + y) * kWidth + x];
                if (got != want) {
                    ++wrong;
                    ADD_FAILURE() << "pixel " << x << "," << row + y << ": " << std::hex << got << " for " << want;
                }
            }
        row += h;
    }
    EXPECT_EQ(row, kHeight);
    EXPECT_EQ(wrong, 0);
}

} // namespace

namespace
{

std::u16string Words(size_t characters)
{
    std::u16string text;
    while (text.size() + 5 <= characters)
        text += u"abcd ";
    return text;
}

// A word-broken text in a place narrower than a word is a line per word. Its lines are shown in
// turns of the engine-wide drawing lock of about a piece (4096 units measured or shown; each
// character is measured and shown a few times) each, not a turn per line (80,000 here):
// concurrent layouts of such texts handed the lock over line by line, and their cost grew with
// the square of their number. On the measuring surface, where nothing drawn is ever seen, a
// layout takes no turn beyond measuring characters it has not met.
TEST(PrintDeviceLayout, ShortLinesShareTurnsOfTheDrawingLock)
{
    TempFolder folder;
    const std::u16string text = Words(400'000); // 80,000 lines
    const struct
    {
        const char* What;
        bool Measuring;
        uint64_t MostTurns;
    } cases[] = {
        {"PDF page", false, text.size() / 1000},
        {"measuring surface", true, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        std::string error;
        auto dc = c.Measuring ? CPrintDevice::OpenMeasuring(error)
                              : CPrintDevice::OpenDocument(folder / "lines.pdf", 100, 100, 300, 300, error);
        ASSERT_TRUE(dc) << error;
        DeviceRect r{0, 0, 1, 1000};
        const uint64_t before = CPrintDevice::DrawingTurns();
        const int32_t height = dc->DrawText(text, r, kDtWordBreak);
        const uint64_t turns = CPrintDevice::DrawingTurns() - before;
        EXPECT_LE(turns, c.MostTurns);
        // Every word is a line of the font's cell.
        DeviceRect one{0, 0, 1, 0};
        EXPECT_EQ(height, 80'000 * dc->DrawText(u"abcd", one, kDtWordBreak | kDtCalcRect));
        EXPECT_TRUE(dc->EndPage());
    }
}

// A layout keeps its turn of the drawing lock for about a piece of the text it passes, whether
// it shows it or not: a shown word followed by thousands of empty lines or spaces kept the turn
// (and every other session waiting) through all of them.
TEST(PrintDeviceLayout, ATurnOfTheDrawingLockEndsAfterAPieceOfTextShownOrNot)
{
    TempFolder folder;
    constexpr int kWords = 20;
    const struct
    {
        const char* What;
        std::u16string Gap;
        uint32_t Format;
    } cases[] = {
        {"empty lines", std::u16string(5000, u'\n'), 0},
        {"empty lines, word-broken", std::u16string(5000, u'\n'), kDtWordBreak},
        {"spaces, word-broken", u"\n" + std::u16string(5000, u' ') + u"\n", kDtWordBreak},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        std::u16string text;
        for (int i = 0; i < kWords; ++i)
            text += u"x" + c.Gap;
        std::string error;
        auto dc = CPrintDevice::OpenDocument(folder / "gaps.pdf", 100, 100, 300, 300, error);
        ASSERT_TRUE(dc) << error;
        DeviceRect r{0, 0, 1000, 100'000};
        const uint64_t before = CPrintDevice::DrawingTurns();
        dc->DrawText(text, r, c.Format);
        // Each word after more than a piece of gap is shown in a turn of its own.
        EXPECT_GE(CPrintDevice::DrawingTurns() - before, uint64_t(kWords));
        EXPECT_TRUE(dc->EndPage());
    }
}

// Layouts of several sessions at once give what each gives alone.
TEST(PrintDeviceLayout, ConcurrentLayoutsMatchSerialOnes)
{
    const std::u16string texts[] = {Words(200'000), u"Gr\u00fc\u00dfe aus K\u00f6ln\r\n" + Words(50'000),
                                    std::u16string(30'000, u'\u4e00') + u" end"};
    const uint32_t formats[] = {kDtWordBreak, kDtWordBreak | kDtCalcRect, kDtEndEllipsis | kDtCalcRect};
    auto layOut = [&](std::vector<int32_t>& out) {
        std::string error;
        auto dc = CPrintDevice::OpenMeasuring(error);
        ASSERT_TRUE(dc) << error;
        for (const std::u16string& text : texts)
            for (uint32_t format : formats) {
                DeviceRect r{0, 0, 300, 200};
                out.push_back(dc->DrawText(text, r, format));
                out.push_back(r.right);
            }
    };
    std::vector<int32_t> alone;
    layOut(alone);
    constexpr int kAtOnce = 4;
    std::vector<std::vector<int32_t>> together(kAtOnce);
    std::vector<std::thread> threads;
    for (int n = 0; n < kAtOnce; ++n)
        threads.emplace_back([&, n] { layOut(together[n]); });
    for (std::thread& t : threads)
        t.join();
    for (const std::vector<int32_t>& each : together)
        EXPECT_EQ(each, alone);
}

// A measurement beyond what 32 bits hold (a tall font on hundreds of thousands of lines, or a
// line of hundreds of thousands of its characters) is answered as the largest length, never as
// a value wrapped around to a negative one; one within the range is exact.
TEST(PrintDeviceLayout, MeasurementsBeyondTheRangeAreTheLargest)
{
    std::string error;
    auto dc = CPrintDevice::OpenMeasuring(error);
    ASSERT_TRUE(dc) << error;
    ASSERT_TRUE(dc->CreateFont(10'000, false, false, false, u"Courier New")); // a cell of 10,000 units
    const struct
    {
        const char* What;
        std::u16string Text;
        uint32_t Format;
        int64_t Height, Width; // -1: the largest
    } cases[] = {
        {"300,001 lines", std::u16string(300'000, u'\n'), kDtCalcRect, -1, 0},
        {"200,000 lines", std::u16string(199'999, u'\n'), kDtCalcRect, 2'000'000'000, 0},
        {"a line of 500,000 characters", std::u16string(500'000, u'W'), kDtCalcRect | kDtSingleLine, 10'000, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        DeviceRect r{0, 100, 0, 100};
        const int32_t height = dc->DrawText(c.Text, r, c.Format);
        if (c.Height < 0) {
            EXPECT_EQ(height, INT32_MAX);
            EXPECT_EQ(r.bottom, INT32_MAX);
        } else { // the cell is 10,000 units give or take a rounding
            EXPECT_NEAR(height, c.Height, 2);
            EXPECT_NEAR(r.bottom, 100 + c.Height, 2);
        }
        if (c.Width < 0) {
            EXPECT_EQ(r.right, INT32_MAX);
        } else {
            EXPECT_GE(r.right, 0);
        }
    }
}

} // namespace
