// The "62" print session over real sockets against the test's own cupsd: what the queue
// receives is read back with poppler (pdfinfo, pdftotext -bbox, pdfimages, pdftoppm).
#include "engine/services/PrintSession.h"

#include "engine/services/ImageMemory.h"

#include "tests/engine/services/PrintTestSupport.h"
#include "tests/support/HangCeiling.h"

#include <array>
#include <atomic>
#include <clocale>
#include <cmath>
#include <thread>

using namespace tess;
using namespace tess::test;

// fontconfig keeps its pattern caches for the life of the process (it has no owner to free them
// but FcFini, which a running engine never calls). cairo 1.16 never frees a copy of a band source
// pattern it makes for each PDF document holding a picture of several bands (192 bytes).
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\nleak:libcairo.so\n";
}

namespace
{

constexpr double kDpi = 300.0; // a raw queue gives no resolution: the engine's default
constexpr double kDots = kDpi / 72.0;
// A picture whose page takes a good while to go out (48 MB of pixels to compress); the sanitizer
// builds, many times slower at it, a quarter of that.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kPageOutSide = 2000;
#else
constexpr int kPageOutSide = 4000;
#endif
// The page-out is the heaviest work of these tests and gets no keep-alives: beside other load it
// may take longer than the usual ceiling to answer.
constexpr int kPageOutCeilingMs = 4 * kHangCeilingMs;

class PrintSession : public PrintingEngine
{
protected:
    // A picture made by ImageMagick from a colour gradient.
    std::string Picture(const std::string& target, int w, int h)
    {
        const std::string path = folder / target.substr(target.find(':') + 1);
        EXPECT_EQ(RunCommand("convert -size " + std::to_string(w) + "x" + std::to_string(h) +
                             " gradient:red-blue -type TrueColor '" + target.substr(0, target.find(':')) + ":" + path +
                             "' 2>&1"),
                  0);
        return path;
    }

    // "HDC DrawImage" with the picture's transfer; the "63" answer.
    std::string DrawImage(int fd, const std::string& name, const std::string& path, int x, int y, int w, int h)
    {
        return DrawPackage(fd, name, ZipPackage(path), x, y, w, h);
    }

    // Files (not folders) below the temporary folder.
    int TempFiles() const
    {
        int files = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(temp))
            files += entry.is_directory() ? 0 : 1;
        return files;
    }

    // The document a queue received for its newest job after `before`.
    std::string NewJobDocument(const std::string& queue, int before)
    {
        int job = 0;
        WaitUntil([&] { return (job = CupsServer::Get().LastJobId(queue)) > before; }, kHangCeilingMs);
        EXPECT_GT(job, before) << "no new job in " << queue;
        const std::string pdf = CupsServer::Get().WaitJobFile(job);
        const std::string path = folder / ("job" + std::to_string(job) + ".pdf");
        WriteFile(path, pdf);
        return path;
    }

    static const PdfWord* Find(const std::vector<PdfWord>& words, const std::string& text)
    {
        for (const PdfWord& w : words)
            if (w.Text == text)
                return &w;
        return nullptr;
    }

    // RGB of one pixel of a page rendered at 300 dpi without smoothing.
    std::array<int, 3> Pixel(const std::string& pdf, int page, int x, int y)
    {
        const std::string out = folder / ("page" + std::to_string(page));
        if (!std::filesystem::exists(out + ".ppm"))
            RunCommand("pdftoppm -r 300 -aa no -aaVector no -singlefile -f " + std::to_string(page) + " -l " +
                       std::to_string(page) + " '" + pdf + "' '" + out + "'");
        const std::string data = ReadFile(out + ".ppm");
        std::istringstream in(data);
        std::string magic;
        int w = 0, h = 0, max = 0;
        in >> magic >> w >> h >> max;
        const size_t at = static_cast<size_t>(in.tellg()) + 1 + (size_t(y) * w + x) * 3;
        if (magic != "P6" || x >= w || y >= h || at + 3 > data.size())
            return {-1, -1, -1};
        return {uint8_t(data[at]), uint8_t(data[at + 1]), uint8_t(data[at + 2])};
    }
};

TEST_F(PrintSession, TwoPagesWithTextShapesAndFourPictures)
{
    const std::string jpeg = Picture("JPEG:p.jpg", 40, 30);
    const std::string gif = Picture("GIF:p.gif", 24, 16);
    const std::string bmp = Picture("BMP3:p.bmp", 20, 10);
    const std::string pcx = Picture("PCX:p.pcx", 12, 8);
    const int before = CupsServer::Get().LastJobId("Labels");

    int fd = Identified(1);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(Command(fd, Fields({"1", "Labels", "100", "150"})), "OK");
    EXPECT_EQ(Command(fd, "3"), Fields({"OK", "300", "300", "0", "0"}));
    EXPECT_EQ(Command(fd, Fields({"5", "50", "1", "0", "0", "DejaVu Sans"})), "OK");
    EXPECT_EQ(Command(fd, Fields({"11", "Bold Title", "100", "100", "1000", "200", "0"})), "OK");
    EXPECT_EQ(Command(fd, Fields({"5", "40", "0", "1", "1", "DejaVu Serif"})), "OK");
    EXPECT_EQ(Command(fd, Fields({"11", "The quick brown fox jumps over the lazy dog again", "100", "300", "700",
                                  "700", "16"})),
              "OK");
    EXPECT_EQ(Command(fd, Fields({"11", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", "100", "800", "500", "850",
                                  std::to_string(0x8000 | 0x20)})),
              "OK");
    EXPECT_EQ(Command(fd, Fields({"6", "255000000"})), "OK");
    EXPECT_EQ(Command(fd, Fields({"9", "100", "1000", "1000", "1000", "5"})), "OK"); // drawn at y 1002
    EXPECT_EQ(Command(fd, Fields({"6", "000000255"})), "OK");
    EXPECT_EQ(Command(fd, Fields({"7", "100", "1100", "600", "1300"})), "OK");
    EXPECT_EQ(Command(fd, Fields({"8", "700", "1100", "1100", "1300"})), "OK");
    ASSERT_TRUE(WriteAll(fd, Frame("62", "-1"))); // no answer: the next one is the picture's
    EXPECT_EQ(DrawImage(fd, "photo.jpg", jpeg, 100, 1400, 160, 120), "OK");
    EXPECT_EQ(DrawImage(fd, "logo.gif", gif, 400, 1400, 96, 64), "OK");
    EXPECT_EQ(Command(fd, "4"), "OK");
    EXPECT_EQ(Command(fd, Fields({"11", "Second page", "100", "100", "1000", "200", "32"})), "OK");
    EXPECT_EQ(DrawImage(fd, "stamp.bmp", bmp, 100, 300, 200, 100), "OK");
    EXPECT_EQ(DrawImage(fd, "old.pcx", pcx, 400, 300, 120, 80), "OK");
    EXPECT_EQ(Command(fd, "2"), "OK");
    ASSERT_TRUE(WriteAll(fd, Frame("98", "")));
    ClientFrame end = Next(fd);
    EXPECT_EQ(end.Code, "98");
    EXPECT_EQ(end.Payload, "");

    const std::string pdf = NewJobDocument("Labels", before);
    const std::string info = CommandOutput("pdfinfo '" + pdf + "'");
    EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;
    EXPECT_NE(info.find("Page size:       283.465 x 425.197 pts"), std::string::npos) << info;
    EXPECT_NE(info.find("Title:           Tessaline Remote Printout"), std::string::npos) << info;

    const std::vector<PdfWord> words = PdfWords(pdf);
    const PdfWord* bold = Find(words, "Bold");
    ASSERT_NE(bold, nullptr);
    EXPECT_EQ(bold->Page, 1);
    EXPECT_NEAR(bold->XMin * kDots, 100, 2);
    EXPECT_NEAR((bold->YMin + bold->YMax) / 2 * kDots, 125, 12); // within the 50-dot cell at 100
    // The wrapped text keeps inside its rectangle, in order, over several lines.
    std::vector<double> lines;
    double lastX = 0, lastY = 0;
    for (const char* word : {"quick", "brown", "fox", "jumps", "over", "lazy", "dog", "again"}) {
        SCOPED_TRACE(word);
        const PdfWord* w = Find(words, word);
        ASSERT_NE(w, nullptr);
        EXPECT_GE(w->XMin * kDots, 100 - 2);
        EXPECT_LE(w->XMax * kDots, 700 + 2);
        EXPECT_TRUE(w->YMin > lastY + 1 || (std::fabs(w->YMin - lastY) < 1 && w->XMin > lastX));
        if (lines.empty() || std::fabs(lines.back() - w->YMin) > 1)
            lines.push_back(w->YMin);
        lastX = w->XMin;
        lastY = w->YMin;
        EXPECT_GE(w->YMin * kDots, 300 - 2);
    }
    EXPECT_GE(lines.size(), 2u);
    // End ellipsis: the line is cut and ends in "..." inside the rectangle.
    const PdfWord* cut = nullptr;
    for (const PdfWord& w : words)
        if (w.Text.rfind("ABC", 0) == 0)
            cut = &w;
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->Text.substr(cut->Text.size() - 3), "...") << cut->Text;
    EXPECT_LT(cut->Text.size(), 36u + 3u);
    EXPECT_LE(cut->XMax * kDots, 500 + 2);
    const PdfWord* second = Find(words, "Second");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->Page, 2);

    // Four pictures at their own sizes, two on each page.
    std::istringstream list(CommandOutput("pdfimages -list '" + pdf + "'"));
    std::string line;
    std::map<std::string, int> pictures; // "w x h" -> page
    while (std::getline(list, line)) {
        std::istringstream cols(line);
        int page = 0, num = 0, w = 0, h = 0;
        std::string type;
        if (cols >> page >> num >> type >> w >> h && type == "image")
            pictures[std::to_string(w) + "x" + std::to_string(h)] = page;
    }
    const std::map<std::string, int> expected = {{"40x30", 1}, {"24x16", 1}, {"20x10", 2}, {"12x8", 2}};
    EXPECT_EQ(pictures, expected);

    // Shapes in their colours: the red line 5 dots wide moved down by 2, the blue frame one dot
    // wide, the ellipse outlined and filled white.
    using RGB = std::array<int, 3>;
    EXPECT_EQ(Pixel(pdf, 1, 500, 1001), (RGB{255, 0, 0}));
    EXPECT_EQ(Pixel(pdf, 1, 500, 1003), (RGB{255, 0, 0}));
    EXPECT_EQ(Pixel(pdf, 1, 500, 995), (RGB{255, 255, 255}));
    EXPECT_EQ(Pixel(pdf, 1, 100, 1200), (RGB{0, 0, 255}));
    EXPECT_EQ(Pixel(pdf, 1, 350, 1200), (RGB{255, 255, 255}));
    EXPECT_EQ(Pixel(pdf, 1, 700, 1200), (RGB{0, 0, 255}));
    EXPECT_EQ(Pixel(pdf, 1, 900, 1200), (RGB{255, 255, 255}));
    // The JPEG picture is there, red at its left top corner.
    const RGB corner = Pixel(pdf, 1, 102, 1402);
    EXPECT_GT(corner[0], 200);
    EXPECT_LT(corner[2], 60);

    const std::string log = Log();
    for (const char* id : {"1.172", "1.181", "1.185", "1.186", "1.187", "1.188", "1.189", "1.191", "1.192", "1.182",
                           "1.178"})
        EXPECT_NE(log.find(std::string("InternalID(") + id + ")"), std::string::npos) << id;
    EXPECT_NE(log.find("FontName: DejaVu Serif"), std::string::npos);
    // No document or picture stays behind in the temporary folder.
    EXPECT_EQ(TempFiles(), 0);
}

// CALCRECT answers of the measuring mode hold for the printed page: the same font height in
// device units gives the same widths on the 96-dpi surface and on the 300-dpi page.
TEST_F(PrintSession, MeasuringMatchesWherePrintedTextLands)
{
    struct Case
    {
        std::string Text;
        uint32_t Flags;
        int Lines;
        std::vector<std::string> Words; // as pdftotext splits the printed text
    } cases[] = {
        {"Hello World", 0x20, 1, {"Hello", "World"}},
        {"Tab\there", 0x20 | 0x40, 1, {"Tab", "here"}},
        {"Two\r\nLines longer", 0, 2, {"Two", "Lines", "longer"}},
        {"Save &As", 0x20, 1, {"Save", "As"}},
        {"word wrap of several words", 0x10, 5, {"word", "wrap", "of", "several", "words"}},
        {"", 0x20, 1, {}},
    };
    int fd = Identified(3);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(Command(fd, Fields({"1", "k_determine_height_k"})), "OK");
    EXPECT_EQ(Command(fd, "3"), Fields({"OK", "96", "96", "0", "0"}));
    ASSERT_EQ(Command(fd, Fields({"5", "30", "0", "0", "0", "DejaVu Sans"})), "OK");
    std::vector<int> widths, heights;
    for (const Case& c : cases) {
        const std::string flags = std::to_string(c.Flags | 0x400);
        const std::string w = Command(fd, Fields({"13", c.Text, flags}));
        const std::string h = Command(fd, Fields({"10", c.Text, flags}));
        ASSERT_EQ(w.substr(0, 3), "OK\x08") << w;
        ASSERT_EQ(h.substr(0, 3), "OK\x08") << h;
        widths.push_back(std::stoi(w.substr(3)));
        heights.push_back(std::stoi(h.substr(3)));
        EXPECT_EQ(heights.back(), 30 * c.Lines) << c.Text;
    }
    EXPECT_EQ(widths.back(), 0) << "an empty text is 0 wide";
    ASSERT_EQ(Command(fd, "2"), "OK");
    ASSERT_TRUE(WriteAll(fd, Frame("98", "")));
    EXPECT_EQ(Next(fd).Code, "98");
    EXPECT_EQ(Next(fd, nullptr, 1000).Code, "<none>") << "the session is over after 98";

    const int before = CupsServer::Get().LastJobId("Labels");
    fd = Identified(1);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(Command(fd, Fields({"1", "DEFAULT", "210", "297"})), "OK");
    ASSERT_EQ(Command(fd, Fields({"5", "30", "0", "0", "0", "DejaVu Sans"})), "OK");
    for (size_t k = 0; k < std::size(cases); ++k) {
        const int top = 100 + 250 * static_cast<int>(k);
        EXPECT_EQ(Command(fd, Fields({"11", cases[k].Text, "100", std::to_string(top),
                                      std::to_string(100 + widths[k]), std::to_string(top + heights[k]),
                                      std::to_string(cases[k].Flags)})),
                  "OK");
    }
    ASSERT_EQ(Command(fd, "2"), "OK");
    ASSERT_TRUE(WriteAll(fd, Frame("90", "")));

    const std::vector<PdfWord> words = PdfWords(NewJobDocument("Labels", before));
    size_t next = 0;
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].Text);
        double left = 1e9, right = 0;
        std::vector<double> rows;
        for (const std::string& expected : cases[k].Words) {
            ASSERT_LT(next, words.size());
            EXPECT_EQ(words[next].Text, expected);
            left = std::min(left, words[next].XMin * kDots);
            right = std::max(right, words[next].XMax * kDots);
            if (rows.empty() || std::fabs(rows.back() - words[next].YMin) > 1)
                rows.push_back(words[next].YMin);
            ++next;
        }
        if (cases[k].Words.empty())
            continue;
        EXPECT_NEAR(left, 100, 2);
        EXPECT_NEAR(right - 100, widths[k], 2);
        EXPECT_EQ(static_cast<int>(rows.size()), cases[k].Lines);
    }
    EXPECT_EQ(next, words.size());
}

// What a hostile terminal's numbers at the ends of their range give: a measurement taller or
// wider than 32 bits hold is answered as the largest number (it wrapped around to a negative
// one), and a line at the edge of the coordinates is drawn there (its shift wrapped around).
TEST_F(PrintSession, MeasurementsAndLinesAtTheEndsOfTheRange)
{
    int fd = Identified(3);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(Command(fd, Fields({"1", "k_determine_height_k"})), "OK");
    ASSERT_EQ(Command(fd, Fields({"5", "10000", "0", "0", "0", "DejaVu Sans Mono"})), "OK");
    EXPECT_EQ(Command(fd, Fields({"10", std::string(300'000, '\n'), "0"})), "OK\x08" "2147483647");
    EXPECT_EQ(Command(fd, Fields({"13", std::string(500'000, 'W'), std::to_string(0x20 | 0x400)})), "OK\x08" "2147483647");
    EXPECT_EQ(Command(fd, "2"), "OK");

    fd = Identified(1);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(Command(fd, Fields({"1", "Labels", "100", "150"})), "OK");
    for (const std::string& line : {Fields({"9", "2147483647", "0", "2147483647", "100", "100"}),
                                    Fields({"9", "-2147483648", "0", "-2147483648", "100", "-2147483648"}),
                                    Fields({"9", "0", "2147483647", "100", "2147483647", "2147483647"})})
        EXPECT_EQ(Command(fd, line), "OK");
    EXPECT_EQ(Command(fd, Fields({"9", "100", "1000", "1000", "1000", "5"})), "OK");
    ASSERT_TRUE(WriteAll(fd, Frame("98", "")));
    EXPECT_EQ(Next(fd).Code, "98");
}

TEST_F(PrintSession, RefusalsAndTheirAnswers)
{
    CupsServer& cups = CupsServer::Get();
    // Permission type 17 names "Receipts" only: another printer and the measuring mode are
    // refused without a separator, and the session ends.
    for (const char* printer : {"Labels", "K_DETERMINE_HEIGHT_K", "DEFAULT"}) {
        SCOPED_TRACE(printer);
        int fd = Identified(2);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(Command(fd, Fields({"1", printer})), "NOTOKPermission denied by Tessaline security policy!");
        EXPECT_TRUE(ReadAvailable(fd, 1500).empty());
    }
    EXPECT_NE(Log().find("Print to printer \"Labels\" permission denied by Tessaline security policy!"),
              std::string::npos);
    EXPECT_NE(Log().find("Print to printer \"K_DETERMINE_HEIGHT_K\" permission denied"), std::string::npos);

    // A printer that does not exist: the list is what lpstat -e lists.
    std::string expectedList = CommandOutput(cups.Command("lpstat -e"));
    while (!expectedList.empty() && expectedList.back() == '\n')
        expectedList.pop_back();
    size_t at = 0;
    while ((at = expectedList.find('\n', at)) != std::string::npos) {
        expectedList.replace(at, 1, "\r\n");
        at += 2;
    }
    int fd = Identified(1);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Command(fd, Fields({"1", "Nope", "100", "50"})),
              "NOTOK\x08" "Error connecting to printer.\r\nCreateDC for Nope failed!\r\nAvailable printers:\r\n" +
                  expectedList);
    ASSERT_TRUE(WriteAll(fd, Frame("98", "")));
    EXPECT_EQ(Next(fd).Code, "98");

    // A paper side above 3276 mm does not fit the 16-bit field: refused, not wrapped.
    fd = Identified(1);
    EXPECT_EQ(Command(fd, Fields({"1", "Labels", "4000", "100"})).rfind(
                  "NOTOK\x08" "Error connecting to printer.\r\nPaper size 4000 x 100 mm is too large", 0),
              0u);

    // First commands other than 1; a command the set does not know ends the document unprinted.
    fd = Identified(1);
    EXPECT_EQ(Command(fd, "2"), "NOTOK\x08" "Invalid HDC request!");
    fd = Identified(1);
    ASSERT_TRUE(WriteAll(fd, Frame("62", "0")));
    ASSERT_TRUE(WriteAll(fd, Frame("98", "")));
    EXPECT_EQ(Next(fd).Code, "98") << "command 0 ends the print session without an answer";
    const int before = cups.LastJobId("Labels");
    fd = Identified(1);
    ASSERT_EQ(Command(fd, Fields({"1", "Labels"})), "OK");
    EXPECT_EQ(Command(fd, "77"), "NOTOK\x08" "Unsupported function request received!\r\n77");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(cups.LastJobId("Labels"), before);
}

// A picture whose transfer fails is not drawn (nothing from a stale file), and the document is
// dropped; a link lost in the middle of a document leaves no job and no file.
// A queue that refuses jobs (cupsreject): the document is drawn, and "HDC End Document"
// answers NOTOK with the scheduler's reason, and no job is made.
TEST_F(PrintSession, QueueThatRefusesJobsFailsAtTheEndOfTheDocument)
{
    CupsServer& cups = CupsServer::Get();
    ASSERT_TRUE(cups.AddQueue("Closed"));
    ASSERT_EQ(RunCommand(cups.Command("cupsreject Closed")), 0);
    const int before = cups.LastJobId("Closed");
    int fd = Identified(1);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(Command(fd, Fields({"1", "Closed", "100", "50"})), "OK");
    ASSERT_EQ(Command(fd, Fields({"5", "30", "0", "0", "0", "DejaVu Sans"})), "OK");
    ASSERT_EQ(Command(fd, Fields({"11", "Refused", "10", "10", "500", "100", "0"})), "OK");
    const std::string answer = Command(fd, "2");
    EXPECT_EQ(answer.rfind("NOTOK\x08", 0), 0u) << answer;
    EXPECT_NE(answer.find("not accepting jobs"), std::string::npos) << answer;
    EXPECT_EQ(cups.LastJobId("Closed"), before);
}

TEST_F(PrintSession, FailedPicturesAndLostLinksLeaveNothing)
{
    CupsServer& cups = CupsServer::Get();
    const int before = cups.LastJobId("Labels");
    const std::string jpeg = Picture("JPEG:p.jpg", 40, 30);
    const std::string package = ZipPackage(jpeg);

    int fd = Identified(1);
    ASSERT_EQ(Command(fd, Fields({"1", "Labels"})), "OK");
    ASSERT_TRUE(WriteAll(fd, Frame("62", Fields({"12", "p.jpg", std::to_string(package.size()), "0", "0", "40",
                                                 "30"}))));
    EXPECT_EQ(SendPackage(fd, package, 1), "06:NOTOK") << "a wrong piece count";
    // The reception is logged, the command goes on and finds no picture.
    EXPECT_EQ(Next(fd).Payload, "NOTOK\x08" "Error loading image file!");
    EXPECT_TRUE(ReadAvailable(fd, 1000).empty()) << "the print session is over";
    {
        const std::string log = Log();
        const size_t received = log.find("InternalID(1.169)");
        ASSERT_NE(received, std::string::npos) << log;
        EXPECT_NE(log.find("InternalID(1.193)", received), std::string::npos) << log;
        EXPECT_EQ(log.find("Error receiving image file!"), std::string::npos);
    }

    // Data that is no picture: received, then refused.
    WriteFile(folder / "not.jpg", "this is text");
    fd = Identified(1);
    ASSERT_EQ(Command(fd, Fields({"1", "Labels"})), "OK");
    const std::string bogus = ZipPackage(folder / "not.jpg");
    ASSERT_TRUE(WriteAll(fd, Frame("62", Fields({"12", "not.jpg", std::to_string(bogus.size()), "0", "0", "4",
                                                 "4"}))));
    EXPECT_EQ(SendPackage(fd, bogus), "06:OK");
    EXPECT_EQ(Next(fd).Payload, "NOTOK\x08" "Error loading image file!");

    // The terminal goes away in the middle of a document.
    fd = Identified(1);
    ASSERT_EQ(Command(fd, Fields({"1", "Labels"})), "OK");
    ASSERT_EQ(Command(fd, Fields({"11", "lost", "0", "0", "100", "100", "0"})), "OK");
    ::shutdown(fd, SHUT_RDWR);
    EXPECT_TRUE(WaitUntil([&] { return Log().find("Error receiving next HDC request!") != std::string::npos; },
                          kHangCeilingMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(cups.LastJobId("Labels"), before);
    EXPECT_EQ(TempFiles(), 0);
}

// A font size far beyond any page, in a printer document or in the measuring mode, is a font
// that cannot be made: every command still answers OK, and no other terminal's document, nor a
// later one of any face or size, is touched by it.
TEST_F(PrintSession, HugeFontSizeSpoilsNoOtherDocument)
{
    CupsServer& cups = CupsServer::Get();
    const std::string calc = std::to_string(0x400 | 0x20);
    auto measure = [&](const std::string& face) {
        const int fd = Identified(3);
        EXPECT_EQ(Command(fd, Fields({"1", "K_DETERMINE_HEIGHT_K"})), "OK");
        std::string width = Command(fd, Fields({"13", "Healthy text", calc}));
        EXPECT_EQ(Command(fd, Fields({"5", "30", "0", "0", "0", face})), "OK");
        width += "|" + Command(fd, Fields({"13", "Healthy text", calc}));
        EXPECT_EQ(Command(fd, "2"), "OK");
        return width;
    };
    // A label in the default face and in the face of the huge size: its words as printed.
    auto label = [&](const std::string& face) {
        const int before = cups.LastJobId("Labels");
        const int fd = Identified(1);
        EXPECT_EQ(Command(fd, Fields({"1", "Labels", "100", "50"})), "OK");
        EXPECT_EQ(Command(fd, Fields({"11", "Plain", "10", "10", "1000", "100", "0"})), "OK");
        EXPECT_EQ(Command(fd, Fields({"5", "40", "0", "0", "0", face})), "OK");
        EXPECT_EQ(Command(fd, Fields({"11", "Sized", "10", "200", "1000", "300", "0"})), "OK");
        EXPECT_EQ(Command(fd, "2"), "OK");
        std::string words;
        for (const PdfWord& w : PdfWords(NewJobDocument("Labels", before)))
            words += w.Text + " ";
        return words;
    };

    struct Case
    {
        bool Measuring;
        std::string Face;
    } cases[] = {{false, "Arial"}, {true, "Courier New"}, {false, "Courier New"}, {true, "Arial"}};
    for (const Case& c : cases) {
        SCOPED_TRACE((c.Measuring ? "measuring, " : "printer, ") + c.Face);
        const std::string widths = measure(c.Face);
        ASSERT_EQ(widths.rfind("OK\x08", 0), 0u) << widths;

        const int fd = Identified(c.Measuring ? 3 : 1);
        ASSERT_EQ(Command(fd, Fields({"1", c.Measuring ? "K_DETERMINE_HEIGHT_K" : "Labels", "100", "50"})), "OK");
        EXPECT_EQ(Command(fd, Fields({"5", "1000000", "0", "0", "0", c.Face})), "OK");
        if (c.Measuring) {
            const std::string width = Command(fd, Fields({"13", "Wide", calc}));
            ASSERT_EQ(width.rfind("OK\x08", 0), 0u) << width;
            EXPECT_GT(std::stoi(width.substr(3)), 0) << "measured with the font before";
        } else {
            EXPECT_EQ(Command(fd, Fields({"11", "Huge", "10", "10", "1000", "300", "0"})), "OK");
        }
        EXPECT_EQ(Command(fd, "2"), "OK");

        EXPECT_EQ(label(c.Face), "Plain Sized ");
        EXPECT_EQ(measure(c.Face), widths) << "the same font measures the same afterwards";
    }
}

// A picture larger than its place is decoded at the smallest libjpeg scale that still gives one
// picture pixel per printer dot of the place: what the page embeds shows the decoded size.
TEST_F(PrintSession, LargePicturesAreDecodedAtTheScaleOfTheirPlace)
{
    const std::string jpeg = Picture("JPEG:big.jpg", 2400, 1600);
    struct Place
    {
        int W, H;
        std::string Embedded;
    } places[] = {
        {300, 200, "300x200"},   {301, 200, "600x400"},    {700, 150, "900x600"},
        {-300, -200, "300x200"}, {4000, 100, "2400x1600"}, {0, 0, "300x200"},
    };
    const int before = CupsServer::Get().LastJobId("Labels");
    const int fd = Identified(1);
    ASSERT_EQ(Command(fd, Fields({"1", "Labels", "200", "200"})), "OK");
    for (const Place& p : places) {
        SCOPED_TRACE(std::to_string(p.W) + "x" + std::to_string(p.H));
        EXPECT_EQ(DrawImage(fd, "big.jpg", jpeg, 100, 100, p.W, p.H), "OK");
        ASSERT_EQ(Command(fd, "4"), "OK");
    }
    ASSERT_EQ(Command(fd, "2"), "OK");
    std::istringstream list(CommandOutput("pdfimages -list '" + NewJobDocument("Labels", before) + "'"));
    std::string line;
    std::map<int, std::string> embedded; // page -> "w x h"
    while (std::getline(list, line)) {
        std::istringstream cols(line);
        int page = 0, num = 0, w = 0, h = 0;
        std::string type;
        if (cols >> page >> num >> type >> w >> h && type == "image")
            embedded[page] = std::to_string(w) + "x" + std::to_string(h);
    }
    std::map<int, std::string> expected;
    for (size_t n = 0; n < std::size(places); ++n)
        if (places[n].W != 0)
            expected[static_cast<int>(n) + 1] = places[n].Embedded;
    EXPECT_EQ(embedded, expected);
}

// A long line is laid out in a number of measures that grows with its length, not with its
// square: an ellipsis is found by halving, and a word-broken line grows word by word. Texts of
// 200,000 characters and more are answered (measured again and again they took hours), and the
// line is cut to its place (checked by measuring with the same flags).
TEST_F(PrintSession, LongTextsAreLaidOutQuickly)
{
    const int fd = Identified(1);
    ASSERT_EQ(Command(fd, Fields({"1", "K_DETERMINE_HEIGHT_K"})), "OK");
    std::string words, path;
    while (words.size() < 400000)
        words += "word ";
    while (path.size() < 200000)
        path += "\\folder";
    path += "\\file.txt";
    struct Case
    {
        const char* What;
        std::string Text;
        uint32_t Format; // with DT_SINGLELINE (0x20) or DT_WORDBREAK (0x10)
        int Right;
    } cases[] = {
        {"end ellipsis", std::string(200000, 'W'), 0x8000 | 0x20, 200},
        {"word ellipsis", words, 0x40000 | 0x20, 200},
        {"path ellipsis", path, 0x4000 | 0x20, 200},
        {"words broken into lines", words, 0x10, 200},
        {"words broken in a place wider than all of them", words, 0x10, 2000000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        EXPECT_EQ(Command(fd, Fields({"11", c.Text, "0", "0", std::to_string(c.Right), "40", std::to_string(c.Format)})),
                  "OK");
        const std::string measured = Command(fd, Fields({"13", c.Text, std::to_string(c.Format | 0x400)}));
        ASSERT_EQ(measured.rfind("OK\x08", 0), 0u) << measured.substr(0, 40);
        EXPECT_LE(std::stoll(measured.substr(3)), c.Right) << "wider than its place";
    }
    EXPECT_EQ(Command(fd, "2"), "OK");
}

class PictureMemory : public PrintSession
{
protected:
    std::string ExtraConfiguration() const override
    {
        return "PrintImageMemory=2\r\nPrintImageSessionMemory=1\r\n";
    }
};

// The engine's picture memory (2 MiB here) is shared by all print sessions, and the pages one
// terminal keeps open hold at most its share (1 MiB). A picture on a page counts 8 bytes a pixel
// (its pixels and what its page-out holds: 500,000 for 250 x 250), on the measuring
// surface 4. A picture waits for room at most half its terminal's time-out, and is answered as
// soon as a page that is out gives room back; the order of the answers shows both.
TEST_F(PictureMemory, PicturesShareTheEnginesPictureMemory)
{
    // Every package is made first: nothing the test does holds up a frame the engine waits for.
    const std::string square = ZipPackage(Picture("JPEG:square.jpg", 250, 250));
    const std::string large = ZipPackage(Picture("JPEG:large.jpg", 600, 600)); // 1,440,000 bytes decoded
    const int before = CupsServer::Get().LastJobId("Labels");

    // One terminal's open page: a third picture is beyond its share although the engine has room.
    const int greedy = Identified(5);
    ASSERT_EQ(Command(greedy, Fields({"1", "Labels", "100", "100"})), "OK");
    EXPECT_EQ(DrawPackage(greedy, "square.jpg", square, 10, 10, 250, 250), "OK");
    EXPECT_EQ(DrawPackage(greedy, "square.jpg", square, 10, 300, 250, 250), "OK");
    EXPECT_EQ(DrawPackage(greedy, "square.jpg", square, 10, 600, 250, 250), "NOTOK\x08" "Error loading image file!");
    EXPECT_TRUE(ReadAvailable(greedy, 200).empty()) << "the print session is over";

    // Larger than a terminal's share: refused at once; at a quarter of its size it fits.
    const int other = Identified(5);
    ASSERT_EQ(Command(other, Fields({"1", "K_DETERMINE_HEIGHT_K"})), "OK");
    EXPECT_EQ(DrawPackage(other, "large.jpg", large, 0, 0, 600, 600), "NOTOK\x08" "Error loading image file!");
    const int small = Identified(5);
    ASSERT_EQ(Command(small, Fields({"1", "K_DETERMINE_HEIGHT_K"})), "OK");
    EXPECT_EQ(DrawPackage(small, "large.jpg", large, 0, 0, 150, 150), "OK");
    EXPECT_EQ(Command(small, "2"), "OK");

    // Two terminals hold 2,000,000 bytes of the 2 MiB.
    const int first = Identified(5, 1, 8), second = Identified(5, 1, 9);
    for (int fd : {first, second}) {
        ASSERT_EQ(Command(fd, Fields({"1", "Labels", "100", "100"})), "OK");
        EXPECT_EQ(DrawPackage(fd, "square.jpg", square, 10, 10, 250, 250), "OK");
        EXPECT_EQ(DrawPackage(fd, "square.jpg", square, 10, 300, 250, 250), "OK");
    }
    // A picture of connection 5 (a time-out no loaded machine reaches) starts waiting; one of
    // connection 6 (10 s) waits its 5 s and is refused, while both pages are still open: the
    // refusal ends a bounded wait.
    const int waiter = Identified(5, 1, 10);
    ASSERT_EQ(Command(waiter, Fields({"1", "Labels", "100", "100"})), "OK");
    ASSERT_TRUE(WriteAll(waiter, Frame("62", Fields({"12", "square.jpg", std::to_string(square.size()), "10", "10",
                                                     "250", "250"}))));
    ASSERT_EQ(SendPackage(waiter, square), "06:OK");
    const int bounded = Identified(6, 1, 11);
    ASSERT_EQ(Command(bounded, Fields({"1", "Labels", "100", "100"})), "OK");
    EXPECT_EQ(DrawPackage(bounded, "square.jpg", square, 10, 10, 250, 250), "NOTOK\x08" "Error loading image file!");
    EXPECT_TRUE(ReadAvailable(waiter, 0).empty()) << "answered before any room came";
    // A picture whose terminal hangs up while it waits gives its place up at once (the refusal's
    // log line), not when room comes or half its time-out has passed.
    auto refusals = [this] {
        const std::string log = Log();
        size_t count = 0;
        for (size_t at = log.find("InternalID(1.193)"); at != std::string::npos; at = log.find("InternalID(1.193)", at + 1))
            ++count;
        return count;
    };
    const size_t refusedBefore = refusals();
    const int leaver = Identified(5, 1, 12);
    ASSERT_EQ(Command(leaver, Fields({"1", "Labels", "100", "100"})), "OK");
    ASSERT_TRUE(WriteAll(leaver, Frame("62", Fields({"12", "square.jpg", std::to_string(square.size()), "10", "10",
                                                     "250", "250"}))));
    ASSERT_EQ(SendPackage(leaver, square), "06:OK");
    EXPECT_TRUE(WaitUntil([] { return PrintImageMemory().PlainWaiting() >= 2; }, kHangCeilingMs));
    ::shutdown(leaver, SHUT_RDWR);
    EXPECT_TRUE(WaitUntil([&] { return refusals() > refusedBefore; }, kHangCeilingMs))
        << "the wait went on after its terminal left";
    EXPECT_TRUE(ReadAvailable(waiter, 0).empty()) << "answered before any room came";

    // The first page goes out with its document: the waiting picture gets its room.
    EXPECT_EQ(Command(first, "2"), "OK");
    EXPECT_EQ(Next(waiter).Payload, "OK");
    EXPECT_EQ(Command(waiter, "4"), "OK");
    EXPECT_EQ(DrawPackage(waiter, "square.jpg", square, 10, 10, 250, 250), "OK") << "the first page gave it back";
    EXPECT_EQ(Command(waiter, "2"), "OK");
    EXPECT_EQ(Command(second, "2"), "OK");
    int jobs = 0;
    EXPECT_TRUE(WaitUntil([&] { return (jobs = CupsServer::Get().LastJobId("Labels") - before) >= 3; }, kHangCeilingMs))
        << jobs;
    const std::string log = Log();
    EXPECT_NE(log.find("InternalID(1.193)"), std::string::npos);
}

// The share is the terminal's, all its sessions together: terminal 410's two sessions cannot
// hold more than one session could, so another terminal's picture still finds room while
// 410's pages stay open.
TEST_F(PictureMemory, OneTerminalsSessionsShareItsShare)
{
    const std::string square = ZipPackage(Picture("JPEG:square.jpg", 250, 250));
    const int a = Identified(1, 1, 410), b = Identified(1, 1, 410), other = Identified(1, 1, 411);
    for (int fd : {a, b, other})
        ASSERT_EQ(Command(fd, Fields({"1", "Labels", "100", "100"})), "OK");
    EXPECT_EQ(DrawPackage(a, "square.jpg", square, 10, 10, 250, 250), "OK");
    EXPECT_EQ(DrawPackage(a, "square.jpg", square, 10, 300, 250, 250), "OK");
    EXPECT_EQ(DrawPackage(b, "square.jpg", square, 10, 10, 250, 250), "NOTOK\x08" "Error loading image file!")
        << "beyond the terminal's share with its other session's page";
    EXPECT_EQ(DrawPackage(other, "square.jpg", square, 10, 10, 250, 250), "OK");
    EXPECT_EQ(Command(other, "2"), "OK");
    EXPECT_EQ(Command(a, "2"), "OK");
    // The terminal's pages are out: its share is free again.
    const int again = Identified(1, 1, 410);
    ASSERT_EQ(Command(again, Fields({"1", "Labels", "100", "100"})), "OK");
    EXPECT_EQ(DrawPackage(again, "square.jpg", square, 10, 10, 250, 250), "OK");
    EXPECT_EQ(DrawPackage(again, "square.jpg", square, 10, 300, 250, 250), "OK");
    EXPECT_EQ(Command(again, "2"), "OK");
}

// Text drawn on an open page stays with the page until it is out, so it counts in the terminal's
// share (1 MiB here) at 16 bytes a character: three texts of 20,000 characters fit, a fourth
// ends the document with the page error; a measured text counts only while it is measured, and a
// new document has the whole share again. The log shows an excerpt of a long text, not all of it.
TEST_F(PictureMemory, TextOnAPageCountsAndIsLoggedInShort)
{
    const std::string text(20000, 'W');
    const int fd = Identified(1, 1, 420);
    ASSERT_EQ(Command(fd, Fields({"1", "Labels", "100", "100"})), "OK");
    const size_t mark = Log().size();
    EXPECT_EQ(Command(fd, Fields({"11", text, "10", "10", "500", "100", "0"})), "OK");
    EXPECT_EQ(Command(fd, Fields({"6", "000000000"})), "OK");
    const std::string logged = LogAfter(mark, "1.186");
    EXPECT_TRUE(Has(logged, "1.191"));
    EXPECT_LT(logged.size(), 2048u) << "the log took the whole text";
    EXPECT_NE(logged.find("(20000 characters)"), std::string::npos) << logged.substr(0, 600);

    struct Step
    {
        const char* What;
        std::string Command;
        std::string Answer;
    } steps[] = {
        {"measured, held by nothing after", Fields({"13", std::string(20000, 'M'), "1024"}), "OK"},
        {"second text", Fields({"11", text, "10", "200", "500", "300", "0"}), "OK"},
        {"third text", Fields({"11", text, "10", "400", "500", "500", "0"}), "OK"},
        {"fourth text: beyond the share", Fields({"11", text, "10", "600", "500", "700", "0"}),
         "NOTOK\x08" "Error starting/finishing page or document in printer!\r\n"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.What);
        const std::string answer = Command(fd, step.Command);
        EXPECT_EQ(answer.substr(0, step.Answer.size()), step.Answer);
    }
    EXPECT_TRUE(ReadAvailable(fd, 200).empty()) << "the document was dropped";

    const int again = Identified(1, 1, 420);
    ASSERT_EQ(Command(again, Fields({"1", "Labels", "100", "100"})), "OK");
    for (int n = 0; n < 3; ++n)
        EXPECT_EQ(Command(again, Fields({"11", text, "10", "10", "500", "100", "0"})), "OK") << n;
    EXPECT_EQ(Command(again, "2"), "OK");
}

class PageOut : public PrintSession
{
protected:
    std::string ExtraConfiguration() const override
    {
        return "PrintImageMemory=512\r\nPrintImageSessionMemory=256\r\n";
    }
};

// A page with a large picture (and no text) takes a while to go out (its pixels are converted
// and compressed); meanwhile another session measures text without waiting for it.
TEST_F(PageOut, MeasuringDoesNotWaitForAnotherSessionsPageOut)
{
    WriteFile(folder / "big.jpg", GradientJpeg(kPageOutSide, kPageOutSide));
    const std::string big = ZipPackage(folder / "big.jpg");
    const std::string calc = std::to_string(0x400 | 0x20);
    const int printer = Identified(5);
    ASSERT_EQ(Command(printer, Fields({"1", "Labels", "400", "400"})), "OK");
    ASSERT_TRUE(WriteAll(printer, Frame("62", Fields({"12", "big.jpg", std::to_string(big.size()), "0", "0",
                                                      std::to_string(kPageOutSide), std::to_string(kPageOutSide)}))));
    ASSERT_EQ(SendPackage(printer, big), "06:OK");
    ASSERT_EQ(Next(printer, nullptr, kPageOutCeilingMs).Payload, "OK") << "the picture was not drawn";
    const int measurer = Identified(5);
    ASSERT_EQ(Command(measurer, Fields({"1", "K_DETERMINE_HEIGHT_K"})), "OK");
    const std::string width = Command(measurer, Fields({"13", "Wide", calc}));
    ASSERT_EQ(width.rfind("OK\x08", 0), 0u) << width;

    ASSERT_TRUE(WriteAll(printer, Frame("62", "4")));
    // The page is going out once its command has had a moment to arrive.
    ASSERT_TRUE(ReadAvailable(printer, 200).empty()) << "the page went out too fast to show anything";
    EXPECT_EQ(Command(measurer, Fields({"13", "Wide", calc})), width);
    EXPECT_TRUE(ReadAvailable(printer, 50).empty()) << "the measurement waited for the other page to go out";
    ASSERT_EQ(Next(printer, nullptr, kPageOutCeilingMs).Payload, "OK") << "no answer to the page";
    EXPECT_EQ(Command(printer, "2"), "OK");
    EXPECT_EQ(Command(measurer, "2"), "OK");
}

class DocumentSize : public PrintSession
{
protected:
    std::string ExtraConfiguration() const override { return "PrintDocumentMaxSize=1\r\n"; }
};

// A document whose pages that are out pass PrintDocumentMaxSize (1 MiB here) is refused with
// the page error, at the next page or at its end, and nothing of it reaches the queue.
TEST_F(DocumentSize, APageBeyondTheBoundEndsTheDocument)
{
    const std::string noise = folder / "noise.jpg";
    ASSERT_EQ(RunCommand("convert -size 800x800 xc: +noise Random -quality 95 'JPEG:" + noise + "' 2>&1"), 0);
    const std::string package = ZipPackage(noise); // about 1.9 MB once its page is out
    const int before = CupsServer::Get().LastJobId("Labels");
    const std::string refused = std::string("NOTOK\x08") + "Error starting/finishing page or document in printer!\r\n";
    for (const char* end : {"4", "2"}) {
        SCOPED_TRACE(end);
        const int fd = Identified(5);
        ASSERT_EQ(Command(fd, Fields({"1", "Labels", "100", "100"})), "OK");
        ASSERT_EQ(DrawPackage(fd, "noise.jpg", package, 0, 0, 800, 800), "OK");
        EXPECT_EQ(Command(fd, end), refused);
        EXPECT_TRUE(ReadAvailable(fd, 200).empty()) << "the print session is over";
    }
    // A small document still prints.
    const int fd = Identified(5);
    ASSERT_EQ(Command(fd, Fields({"1", "Labels", "100", "100"})), "OK");
    EXPECT_EQ(Command(fd, Fields({"11", "Small", "10", "10", "500", "100", "0"})), "OK");
    EXPECT_EQ(Command(fd, "2"), "OK");
    int job = 0;
    EXPECT_TRUE(WaitUntil([&] { return (job = CupsServer::Get().LastJobId("Labels")) > before; }, kHangCeilingMs));
    EXPECT_EQ(job, before + 1) << "only the small document";
}

// The print session's temporary files live in a folder of the engine's own in the temporary
// folder: nothing stays there after a document, and what an earlier run left is removed when
// the engine starts.
TEST_F(PrintSession, TemporaryFilesAreTheEnginesOwnAndCleanedAtStart)
{
    std::vector<std::filesystem::path> folders;
    for (const auto& entry : std::filesystem::directory_iterator(temp))
        if (entry.path().filename().string().rfind("tessaline-print-", 0) == 0)
            folders.push_back(entry.path());
    ASSERT_EQ(folders.size(), 1u);
    const std::filesystem::path own = folders[0];
    EXPECT_EQ(std::filesystem::status(own).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    const std::string picture = Picture("JPEG:p.jpg", 40, 30);
    const int fd = Identified(1);
    ASSERT_EQ(Command(fd, Fields({"1", "Labels", "100", "100"})), "OK");
    EXPECT_EQ(DrawImage(fd, "p.jpg", picture, 10, 10, 40, 30), "OK");
    EXPECT_EQ(Command(fd, "2"), "OK");
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::is_empty(own); }, kHangCeilingMs));

    // What a forced end leaves: a document and a picture.
    WriteFile(own / "tess_print_AbC123.pdf", "%PDF-1.5 half");
    WriteFile(own / "VDIxYz789", "picture");
    std::filesystem::create_directories(own / "VDIxYz789.dir");
    for (int terminal : open)
        ::close(terminal);
    open.clear();
    Stop();
    ASSERT_TRUE(std::filesystem::exists(own / "tess_print_AbC123.pdf"));
    SetUp();
    EXPECT_TRUE(std::filesystem::is_directory(own));
    EXPECT_TRUE(std::filesystem::is_empty(own));
}

class RedirectedPrinting : public PrintSession
{
protected:
    std::string ExtraConfiguration() const override
    {
        return "PrintOnPCRedirectFile=C:\\out\\printed.pdf\r\nPrintOnPCDontSetupPaper=1\r\n";
    }
};

// Parallel sessions that all print to the one redirect file: each document lands whole (they
// are written one at a time beside the file and renamed over it); nothing goes to the queue.
TEST_F(RedirectedPrinting, ParallelDocumentsNeverMixInTheRedirectFile)
{
    std::filesystem::create_directories(prog + "/c/out");
    CupsServer& cups = CupsServer::Get();
    const int before = cups.LastJobId("Labels");
    constexpr int kSessions = 6;
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    std::vector<int> fds;
    for (int n = 0; n < kSessions; ++n)
        fds.push_back(Identified(1));
    for (int n = 0; n < kSessions; ++n)
        threads.emplace_back([&, n] {
            const int fd = fds[n];
            bool good = Command(fd, Fields({"1", "Labels", "100", "100"})) == "OK";
            for (int line = 0; line < 40 && good; ++line)
                good = Command(fd, Fields({"11", "Session" + std::to_string(n) + " line" + std::to_string(line),
                                           "10", std::to_string(10 + line * 20), "1000", "2000", "0"})) == "OK";
            good = good && Command(fd, "2") == "OK";
            ok += good ? 1 : 0;
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(ok, kSessions);
    const std::string out = prog + "/c/out/printed.pdf";
    const std::string text = CommandOutput("pdftotext '" + out + "' - 2>/dev/null");
    int owners = 0;
    for (int n = 0; n < kSessions; ++n)
        owners += text.find("Session" + std::to_string(n) + " ") != std::string::npos ? 1 : 0;
    EXPECT_EQ(owners, 1) << text;
    EXPECT_NE(text.find("line39"), std::string::npos);
    // PrintOnPCDontSetupPaper: the queue's own paper (A4), whatever size the terminal sent.
    EXPECT_NE(CommandOutput("pdfinfo '" + out + "'").find("595.276 x 841.89 pts"), std::string::npos);
    EXPECT_EQ(cups.LastJobId("Labels"), before);
    int leftovers = 0;
    for (const auto& entry : std::filesystem::directory_iterator(prog + "/c/out"))
        leftovers += entry.path().filename() != "printed.pdf" ? 1 : 0;
    EXPECT_EQ(leftovers, 0);
}

// A stop ends the copy of a document into the redirect file: the file keeps what it held and
// nothing is left beside it. Without the stop the document replaces it.
TEST(PrintSessionRules, AStopEndsTheRedirectFileCopy)
{
    TempFolder folder;
    const std::string document = folder / "document.pdf", target = folder / "printed.pdf";
    WriteFile(document, std::string(1 << 20, 'd'));
    for (const bool stopped : {true, false}) {
        SCOPED_TRACE(stopped ? "stopped" : "not stopped");
        WriteFile(target, "earlier");
        const std::atomic<bool> stop{stopped};
        std::string error;
        EXPECT_EQ(WriteRedirectFile(document, target, error, &stop), !stopped) << error;
        EXPECT_EQ(ReadFile(target), stopped ? std::string("earlier") : ReadFile(document));
        if (stopped) {
            EXPECT_EQ(error, "the engine stops");
        }
        int files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
            files += entry.is_regular_file() ? 1 : 0;
        EXPECT_EQ(files, 2);
    }
}

TEST(PrintSessionRules, NumbersColoursAndPaper)
{
    EXPECT_EQ(FormatFixed3(16), u"16");
    EXPECT_EQ(FormatFixed3(12.5), u"12.5");
    EXPECT_EQ(FormatFixed3(0.05), u"0.05");
    EXPECT_EQ(FormatFixed3(2.0005), u"2.001");
    EXPECT_EQ(FormatFixed3(0.0004), u"0");
    EXPECT_EQ(FormatFixed3(-1.25), u"-1.25");

    EXPECT_EQ(ParseForeColor(u"255000000"), 0x0000FFu);
    EXPECT_EQ(ParseForeColor(u"000000255"), 0xFF0000u);
    EXPECT_EQ(ParseForeColor(u"256000000"), 0u);
    EXPECT_EQ(ParseForeColor(u"000255"), 0x00FF00u);
    EXPECT_EQ(ParseForeColor(u""), 0u);

    struct Paper
    {
        int W, H;
        bool Apply, Valid;
        int Orientation, Width, Length;
    } papers[] = {
        {150, 100, true, true, 0, 1500, 1000},  {297, 210, true, true, 2, 2100, 2970},
        {210, 297, true, true, 1, 2100, 2970},  {0, 297, false, true, 0, 0, 0},
        {3276, 100, true, true, 2, 1000, 32760}, {3277, 100, true, false, 2, 0, 0},
        {100, 400000000, true, false, 1, 0, 0},
    };
    for (const Paper& p : papers) {
        SCOPED_TRACE(std::to_string(p.W) + " x " + std::to_string(p.H));
        const PaperSetup s = MakePaperSetup(p.W, p.H, false);
        EXPECT_EQ(s.Apply, p.Apply);
        EXPECT_EQ(s.Valid, p.Valid);
        EXPECT_EQ(s.Orientation, p.Orientation);
        EXPECT_EQ(s.PaperWidth, p.Width);
        EXPECT_EQ(s.PaperLength, p.Length);
    }
    EXPECT_FALSE(MakePaperSetup(150, 100, true).Apply);
}

// Font sizes and numbers from terminals read "." as the point in any locale.
TEST(PrintSessionRules, DecimalPointWhateverTheLocale)
{
    TempFolder locales;
    ASSERT_EQ(RunCommand("localedef -i de_DE -f UTF-8 '" + locales.Path() + "/de_DE.UTF-8' >/dev/null 2>&1"), 0);
    ::setenv("LOCPATH", locales.Path().c_str(), 1);
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    EXPECT_EQ(std::strtod("12.5", nullptr), 12.0) << "the locale reads a comma";
    EXPECT_EQ(StringToDouble(u"12.5"), 12.5);
    EXPECT_EQ(StringToDouble(u"  -0.75pt"), -0.75);
    EXPECT_EQ(StringToDouble(u"12,5"), 12.0);
    EXPECT_EQ(StringToDouble(u"abc"), 0.0);
    EXPECT_EQ(StringToDouble(u"+3"), 3.0);
    EXPECT_EQ(FormatFixed3(12.5), u"12.5");
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
}

} // namespace
