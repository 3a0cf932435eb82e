// The print session of the real engine binary: its peak resident memory (VmHWM) against the
// documented picture budgets while several terminals print at once, and a print server that
// takes connections but never answers (a loopback proxy in front of the test's cupsd that
// falls silent on demand).
#include "tests/engine/host/EngineProcessSupport.h"
#include "tests/engine/services/PrintTestSupport.h"
#include "tests/engine/services/RemoteTerminalSupport.h"
#include "tests/support/CupsServer.h"
#include "tests/support/HangCeiling.h"
#include "common/UniqueFd.h"

#include <algorithm>
#include <atomic>
#include <sstream>
#include <vector>
#include <functional>
#include <string_view>
#include <mutex>
#include <thread>

#include <gif_lib.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tess;
using namespace tess::test;

namespace
{

// A loopback server in front of cupsd: forwards every connection until Silence(); from then on
// it takes connections and never reads from or writes to them.
class SilentCups
{
public:
    explicit SilentCups(int cupsPort) : m_cupsPort(cupsPort)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(m_listener, 64) == 0 &&
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
        m_accepting = std::thread([this] { Accept(); });
    }

    ~SilentCups()
    {
        m_stop = true;
        m_accepting.join();
        for (std::thread& t : m_forwarding)
            t.join();
        for (int fd : m_held)
            ::close(fd);
        ::close(m_listener);
    }

    int Port() const { return m_port; }
    void Silence() { m_silent = true; }
    int SilentConnections() const { return m_silentCount.load(); }

private:
    void Accept()
    {
        while (!m_stop) {
            pollfd p{m_listener, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1)
                continue;
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            if (m_silent) {
                m_held.push_back(fd);
                ++m_silentCount;
                continue;
            }
            m_forwarding.emplace_back([this, fd] { Forward(fd); });
        }
    }

    void Forward(int client)
    {
        const int server = ConnectTo(m_cupsPort);
        char buffer[65536];
        while (!m_stop && server >= 0) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0)
                continue;
            bool open = true;
            for (int i = 0; i < 2 && open; ++i) {
                if (p[i].revents == 0)
                    continue;
                const ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
                open = n > 0 && WriteAll(p[1 - i].fd, std::string(buffer, size_t(n)));
            }
            if (!open)
                break;
        }
        if (server >= 0)
            ::close(server);
        ::close(client);
    }

    int m_cupsPort;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_silent{false};
    std::atomic<int> m_silentCount{0};
    std::vector<int> m_held;
    std::vector<std::thread> m_forwarding;
    std::thread m_accepting;
};

class PrintEngineProcess : public EngineProcessFixture
{
protected:
    static void SetUpTestSuite()
    {
        CupsServer& cups = CupsServer::Get();
        ASSERT_TRUE(cups.Ok()) << cups.Error();
        ASSERT_TRUE(cups.AddQueue("Labels", true));
    }

    // The engine with one connection per time-out (all permissions), its temporary folder in
    // the test's folder and libcups pointed at `cupsServer`.
    pid_t StartEngine(const std::vector<int>& timeouts, const std::string& general, const std::string& cupsServer)
    {
        std::vector<ConnectionEntry> entries;
        for (int timeout : timeouts) {
            ports.push_back(FreePort());
            entries.push_back({ports.back(), "0", timeout});
        }
        std::filesystem::create_directories(tmp());
        WriteFile(bin() + "/Connections.ini", ConnectionsIni(entries));
        WriteFile(bin() + "/Products.ini", "[Product_1]\r\nCode=NV41\r\nPath=" + bin() + "\r\n");
        WriteFile(bin() + "/Configurations.ini",
                  "[Log]\r\nLogToDatabase=0\r\nLogToFile=1\r\n[General]\r\n" + general);
        // fontconfig keeps its caches for the life of the process (FcFini is never called);
        // cairo 1.16 keeps 192 bytes of each PDF document holding a picture of several bands.
        WriteFile(root.Path() + "/lsan.supp", "leak:libfontconfig.so\nleak:libcairo.so\n");
        const std::string cups = std::getenv("CUPS_SERVER") != nullptr ? std::getenv("CUPS_SERVER") : "";
        ::setenv("CUPS_SERVER", cupsServer.c_str(), 1);
        ::setenv("TMPDIR", tmp().c_str(), 1);
        ::setenv("LSAN_OPTIONS", ("suppressions=" + root.Path() + "/lsan.supp").c_str(), 1);
        const pid_t pid = Start();
        ::setenv("CUPS_SERVER", cups.c_str(), 1);
        ::unsetenv("TMPDIR");
        ::unsetenv("LSAN_OPTIONS");
        return pid;
    }

    std::string tmp() { return root.Path() + "/tmp"; }

    // Waits until the engine's log holds `count` entries with the id (a command under way).
    bool Logged(const std::string& id, int count)
    {
        return WaitUntil(
            [&] {
                std::string all;
                std::error_code error;
                for (const auto& entry : std::filesystem::directory_iterator(bin() + "/Log", error))
                    if (entry.path().extension() == ".txt")
                        all += ReadFile(entry.path().string());
                int n = 0;
                for (size_t at = all.find("InternalID(" + id + ")"); at != std::string::npos;
                     at = all.find("InternalID(" + id + ")", at + 1))
                    ++n;
                return n >= count;
            },
            kHangCeilingMs);
    }

    int Terminal(size_t connection)
    {
        int fd = -1;
        EXPECT_TRUE(WaitUntil([&] { return (fd = Identified(ports[connection])) >= 0; }, kHangCeilingMs));
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }

    static std::string Command(int fd, const std::string& payload)
    {
        ClientFrame f;
        if (!WriteAll(fd, Frame("62", payload)))
            return "<send failed>";
        if (!ReadFrame(fd, f, kHangCeilingMs))
            return "<none>";
        return f.Code == "63" ? f.Payload : f.Code + ":" + f.Payload;
    }

    // `ceilingMs`: how long the picture's transfer and drawing may take (its decode is work at
    // the machine's pace: a large one waits as long as another program's start).
    static std::string DrawPackage(int fd, const std::string& package, int x, int y, int w, int h,
                                   const std::string& name = "p.jpg", int ceilingMs = kHangCeilingMs)
    {
        std::string bytes = Frame("62", Fields({"12", name, std::to_string(package.size()), std::to_string(x),
                                                std::to_string(y), std::to_string(w), std::to_string(h)}));
        int pieces = 0;
        for (size_t at = 0; at < package.size(); at += 1000, ++pieces)
            bytes += Frame("04", package.substr(at, 1000));
        bytes += Frame("05", std::to_string(pieces));
        ClientFrame f;
        if (!WriteAll(fd, bytes) || !ReadFrame(fd, f, ceilingMs) || f.Code != "06" || f.Payload != "OK")
            return "<transfer failed: " + f.Code + ":" + f.Payload + ">";
        if (!ReadFrame(fd, f, ceilingMs))
            return "<none>";
        return f.Payload;
    }

    // A ZIP package of the file, made by Python's zipfile.
    std::string Zip(const std::string& file)
    {
        const std::string zip = file + ".zip";
        EXPECT_EQ(RunCommand("python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[2],\"w\",zipfile.ZIP_DEFLATED);"
                             " z.write(sys.argv[1], \"picture\"); z.close()' '" +
                             file + "' '" + zip + "'"),
                  0);
        return ReadFile(zip);
    }

    // One small document, so that fonts and the PDF machinery are loaded before the measure.
    void WarmUp(int fd)
    {
        ASSERT_EQ(Command(fd, Fields({"1", "Labels", "100", "100"})), "OK");
        ASSERT_EQ(Command(fd, Fields({"11", "Warm", "10", "10", "500", "100", "0"})), "OK");
        ASSERT_EQ(Command(fd, "2"), "OK");
    }

    // Files below the engine's temporary folder whose names start with `prefix`.
    int TempFiles(const std::string& prefix)
    {
        int n = 0;
        std::error_code error;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp(), error))
            n += entry.path().filename().string().rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    void TearDown() override
    {
        for (int fd : fds)
            ::close(fd);
        EngineProcessFixture::TearDown();
    }

    std::vector<int> ports;
    std::vector<int> fds;
};

constexpr long kSlackKb = 48 * 1024;

// Three terminals at once send a 10 x 10 picture followed by 64 MiB of zeros (a package of a few
// hundred KB): the engine reads each file only as far as its picture needs, so its peak stays
// within the picture budget (16 MiB here); a BMP with such a tail is refused unread.
TEST_F(PrintEngineProcess, PictureFilesAreReadOnlyAsFarAsTheirPictureNeeds)
{
    const pid_t pid =
        StartEngine({kUntestedTimeOutSeconds}, "PrintImageMemory=16\r\n", CupsServer::Get().Server());
    ASSERT_TRUE(WaitReady());
    const std::string jpeg = root.Path() + "/tail.jpg";
    WriteFile(jpeg, GradientJpeg(10, 10));
    std::filesystem::resize_file(jpeg, std::filesystem::file_size(jpeg) + 64 * 1024 * 1024);
    const std::string bmp = root.Path() + "/tail.bmp";
    ASSERT_EQ(RunCommand("convert -size 10x10 xc:red 'BMP3:" + bmp + "' 2>&1"), 0);
    std::filesystem::resize_file(bmp, std::filesystem::file_size(bmp) + 64 * 1024 * 1024);
    const std::string jpegPackage = Zip(jpeg), bmpPackage = Zip(bmp);

    WarmUp(Terminal(0));
    const long idle = ProcStatusField(pid, "VmHWM");
    std::vector<int> terminals;
    for (int n = 0; n < 3; ++n) {
        terminals.push_back(Terminal(0));
        ASSERT_EQ(Command(terminals.back(), Fields({"1", "Labels", "100", "100"})), "OK");
    }
    std::vector<std::string> answers(terminals.size());
    std::vector<std::thread> threads;
    for (size_t n = 0; n < terminals.size(); ++n)
        threads.emplace_back([&, n] { answers[n] = DrawPackage(terminals[n], jpegPackage, 10, 10, 10, 10); });
    for (std::thread& t : threads)
        t.join();
    for (const std::string& answer : answers)
        EXPECT_EQ(answer, "OK");
    EXPECT_EQ(DrawPackage(terminals[0], bmpPackage, 10, 10, 10, 10), "NOTOK\x08" "Error loading image file!");
    EXPECT_EQ(Command(terminals[1], "2"), "OK");
    const long peak = ProcStatusField(pid, "VmHWM");
    if (kCheckMemory) {
        EXPECT_LE(peak - idle, 16 * 1024 + kSlackKb) << "idle " << idle << " kB, peak " << peak << " kB";
    }
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, kHangCeiling), 0) << ReadFile(root.Path() + "/stderr.txt");
}

// What a page-out holds is what is counted: 8 bytes a pixel (the 4-byte pixels and as much again
// while the page goes out) until the page is out. Against a budget of 29 MiB a 2000 x 2000
// picture at full size (30.5 MiB so) is refused, though at 7 bytes a pixel (26.7 MiB) it would
// fit; decoded for a place of 1000 x 1000 it fits, and so does an 1850 x 1850 one at full size
// (26.1 MiB): the engine's peak stays within the budget. Small enough that no build nor a busy
// machine makes the page-out long.
TEST_F(PrintEngineProcess, PicturesCountTheirPageOutCopy)
{
    constexpr int kBudgetMiB = 29;
    const std::string budget = std::to_string(kBudgetMiB);
    const pid_t pid =
        StartEngine({kUntestedTimeOutSeconds},
                    "PrintImageMemory=" + budget + "\r\nPrintImageSessionMemory=" + budget + "\r\n",
                    CupsServer::Get().Server());
    ASSERT_TRUE(WaitReady());
    const int bigSide = 2000, fitsSide = 1850;
    const std::string big = root.Path() + "/big.jpg", fits = root.Path() + "/fits.jpg";
    WriteFile(big, GradientJpeg(bigSide, bigSide, 40));
    WriteFile(fits, GradientJpeg(fitsSide, fitsSide, 40));
    const std::string bigPackage = Zip(big), fitsPackage = Zip(fits);
    const int fd = Terminal(0);
    WarmUp(fd);
    const long idle = ProcStatusField(pid, "VmHWM");
    struct Case
    {
        const char* What;
        const std::string& Package;
        int Place;
        std::string Answer;
    } cases[] = {
        {"2000 at full size", bigPackage, bigSide, "NOTOK\x08" "Error loading image file!"},
        {"2000 for a place of 1000", bigPackage, bigSide / 2, "OK"},
        {"1850 at full size", fitsPackage, fitsSide, "OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const int terminal = Terminal(0);
        ASSERT_EQ(Command(terminal, Fields({"1", "Labels", "700", "700"})), "OK");
        EXPECT_EQ(DrawPackage(terminal, c.Package, 0, 0, c.Place, c.Place), c.Answer);
        if (c.Answer == "OK") {
            EXPECT_EQ(Command(terminal, "2"), "OK");
        }
    }
    const long peak = ProcStatusField(pid, "VmHWM");
    if (kCheckMemory) {
        EXPECT_LE(peak - idle, kBudgetMiB * 1024 + kSlackKb) << "idle " << idle << " kB, peak " << peak << " kB";
    }
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, kHangCeiling), 0) << ReadFile(root.Path() + "/stderr.txt");
}

// A print server that takes the connection and never answers: "HDC End Document" fails once it
// has been silent half the terminal's time-out (2 s of 4), with the page or document error; a
// terminal with a long time-out is still waiting when the engine stops, which ends it at once.
// No document is left in the temporary folder either way.
TEST_F(PrintEngineProcess, SilentPrintServerFailsTheDocumentAndAStopLeavesNoFile)
{
    SilentCups proxy(CupsServer::Get().Port());
    ASSERT_GT(proxy.Port(), 0);
    const pid_t pid = StartEngine({4, 600}, "", "127.0.0.1:" + std::to_string(proxy.Port()));
    ASSERT_TRUE(WaitReady());
    const int quick = Terminal(0), patient = Terminal(1);
    for (int fd : {quick, patient}) {
        ASSERT_EQ(Command(fd, Fields({"1", "Labels", "100", "100"})), "OK");
        ASSERT_EQ(Command(fd, Fields({"11", "Lost", "10", "10", "500", "100", "0"})), "OK");
    }
    EXPECT_EQ(TempFiles("tess_print_"), 2);
    proxy.Silence();
    // The reason is the time-out, not the text of an errno nobody set.
    EXPECT_EQ(Command(quick, "2"), "NOTOK\x08" "Error starting/finishing page or document in printer!\r\n"
                                   "the print server did not answer within 2 s");
    EXPECT_TRUE(ReadAvailable(quick, 200).empty()) << "the print session is over";
    EXPECT_EQ(TempFiles("tess_print_"), 1);

    const int before = proxy.SilentConnections();
    ASSERT_TRUE(WriteAll(patient, Frame("62", "2")));
    ASSERT_TRUE(WaitUntil([&] { return proxy.SilentConnections() > before; }, kHangCeilingMs));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, kHangCeiling), 0) << ReadFile(root.Path() + "/stderr.txt");
    EXPECT_EQ(TempFiles("tess_print_"), 0);
    EXPECT_EQ(TempFiles("VDI"), 0);
}

// "HDC Create" against a print server that takes connections and never answers: all the calls
// the command makes (the default printer, the queue, the list of printers for the refusal) end
// within half the time-out together, so the terminal gets its "NOTOK" in time. The first call
// takes the whole half; none after it opens another connection to wait on.
TEST_F(PrintEngineProcess, CreateAgainstASilentServerIsAnsweredInTime)
{
    SilentCups proxy(CupsServer::Get().Port());
    ASSERT_GT(proxy.Port(), 0);
    proxy.Silence();
    const pid_t pid = StartEngine({4}, "", "127.0.0.1:" + std::to_string(proxy.Port()));
    ASSERT_TRUE(WaitReady());
    for (const char* printer : {"Labels", "Nowhere", "DEFAULT"}) {
        SCOPED_TRACE(printer);
        const int fd = Terminal(0);
        const int before = proxy.SilentConnections();
        const std::string answer = Command(fd, Fields({"1", printer, "100", "100"}));
        EXPECT_EQ(answer.rfind("NOTOK\x08" "Error connecting to printer.\r\n", 0), 0u) << answer;
        ASSERT_TRUE(WaitUntil([&] { return proxy.SilentConnections() > before; }, kHangCeilingMs));
        EXPECT_EQ(proxy.SilentConnections(), before + 1) << "a call waited beyond the first one's half time-out";
    }
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, kHangCeiling), 0) << ReadFile(root.Path() + "/stderr.txt");
}

// A picture of endless empty scans is refused with the picture error while the engine serves
// on; and a stop in the middle of a large picture's decode ends it, the engine exiting cleanly
// with no work file left.
TEST_F(PrintEngineProcess, JpegScansAreBoundedAndAStopEndsADecode)
{
    const pid_t pid =
        StartEngine({kUntestedTimeOutSeconds}, "PrintImageMemory=600\r\nPrintImageSessionMemory=600\r\n",
                    CupsServer::Get().Server());
    ASSERT_TRUE(WaitReady());
    const std::string scans = root.Path() + "/scans.jpg";
    WriteFile(scans, JpegWithEmptyScans(GradientJpeg(2048, 2048, 60, true), 200000));
    const std::string big = root.Path() + "/big.jpg";
    WriteFile(big, GradientJpeg(8000, 8000, 90, true));
    const std::string scansPackage = Zip(scans), bigPackage = Zip(big);

    const int fd = Terminal(0);
    ASSERT_EQ(Command(fd, Fields({"1", "Labels", "700", "700"})), "OK");
    EXPECT_EQ(DrawPackage(fd, scansPackage, 0, 0, 2048, 2048), "NOTOK\x08" "Error loading image file!");
    const int other = Terminal(0);
    ASSERT_EQ(Command(other, Fields({"1", "Labels", "100", "100"})), "OK");
    EXPECT_EQ(Command(other, Fields({"11", "Served", "10", "10", "500", "100", "0"})), "OK");
    EXPECT_EQ(Command(other, "2"), "OK");

    // The large picture: the stop comes once its file is in, while it decodes.
    const int large = Terminal(0);
    ASSERT_EQ(Command(large, Fields({"1", "Labels", "700", "700"})), "OK");
    std::string bytes = Frame("62", Fields({"12", "p.jpg", std::to_string(bigPackage.size()), "0", "0", "8000", "8000"}));
    int pieces = 0;
    for (size_t at = 0; at < bigPackage.size(); at += 1000, ++pieces)
        bytes += Frame("04", bigPackage.substr(at, 1000));
    bytes += Frame("05", std::to_string(pieces));
    ClientFrame f;
    ASSERT_TRUE(WriteAll(large, bytes));
    ASSERT_TRUE(ReadFrame(large, f, kHangCeilingMs));
    ASSERT_EQ(f.Code + ":" + f.Payload, "06:OK");
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, kHangCeiling), 0) << ReadFile(root.Path() + "/stderr.txt");
    EXPECT_EQ(ReadFile(root.Path() + "/stderr.txt").find("did not end"), std::string::npos);
    EXPECT_EQ(TempFiles("tess_print_"), 0);
}

// An 8-bit run-length BMP of w x h pixels in runs of 255 (a few hundred KB for 36 M pixels).
std::string RunLengthBmp(int w, int h)
{
    std::string runs;
    for (int y = 0; y < h; ++y) {
        for (int left = w; left > 0; left -= 255)
            runs += std::string{char(std::min(left, 255)), char(y & 0xFF)};
        runs += std::string("\0\0", 2);
    }
    runs += std::string("\0\1", 2);
    auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](uint32_t v) { return std::string{char(v), char(v >> 8)}; };
    const uint32_t offBits = 14 + 40 + 256 * 4;
    std::string bmp = "BM" + u32(offBits + uint32_t(runs.size())) + u32(0) + u32(offBits);
    bmp += u32(40) + u32(uint32_t(w)) + u32(uint32_t(h)) + u16(1) + u16(8) + u32(1) + u32(uint32_t(runs.size())) +
           u32(2835) + u32(2835) + u32(256) + u32(0);
    for (int i = 0; i < 256; ++i)
        bmp += std::string{char(i), char(255 - i), char(i / 2), '\0'};
    return bmp + runs;
}

// An 8-bit run-length PCX of w x h pixels (w even) in runs of 63, with its palette.
std::string RunLengthPcx(int w, int h)
{
    std::string pcx(128, '\0');
    auto put16 = [&](size_t at, int v) { pcx[at] = char(v & 0xFF), pcx[at + 1] = char((v >> 8) & 0xFF); };
    pcx[0] = 0x0A, pcx[1] = 5, pcx[2] = 1, pcx[3] = 8;
    put16(8, w - 1);
    put16(10, h - 1);
    pcx[65] = 1;
    put16(66, w);
    for (int y = 0; y < h; ++y)
        for (int left = w; left > 0; left -= 63)
            pcx += std::string{char(0xC0 | std::min(left, 63)), char(y & 0xFF)};
    pcx += '\x0C';
    for (int i = 0; i < 768; ++i)
        pcx += char(i);
    return pcx;
}

// A w x h GIF of bands of 200 colours, its logical screen `screen` pixels a side (0: the picture's).
std::string BandedGif(int w, int h, int screen = 0)
{
    std::string out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, [](GifFileType* file, const GifByteType* data, int length) {
        static_cast<std::string*>(file->UserData)->append(reinterpret_cast<const char*>(data), size_t(length));
        return length;
    }, &error);
    if (gif == nullptr)
        return {};
    GifColorType colours[256];
    for (int i = 0; i < 256; ++i)
        colours[i] = {GifByteType(i), GifByteType(255 - i), GifByteType(i / 2)};
    ColorMapObject* map = GifMakeMapObject(256, colours);
    EGifSetGifVersion(gif, true);
    bool ok = EGifPutScreenDesc(gif, screen > 0 ? screen : w, screen > 0 ? screen : h, 8, 0, map) == GIF_OK &&
              EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr) == GIF_OK;
    std::vector<GifPixelType> line(static_cast<size_t>(w));
    for (int y = 0; y < h && ok; ++y) {
        for (int x = 0; x < w; ++x)
            line[size_t(x)] = GifPixelType((x / 30 + y / 30) % 200);
        ok = EGifPutLine(gif, line.data(), w) == GIF_OK;
    }
    GifFreeMapObject(map);
    EGifCloseFile(gif, &error);
    return ok ? out : std::string();
}

// A stop while a large picture of each format is decoded (or drawn, or its page put out, when
// the decode was quicker than the stop): the engine exits cleanly and leaves no work file.
TEST_F(PrintEngineProcess, AStopEndsEveryFormatsPicture)
{
    const int side = kCheckMemory ? 6000 : 1500;
    WriteFile(root.Path() + "/big.gif", BandedGif(side, side));
    // A logical screen of one pixel: the whole picture is decoded for it, and its pixels are not kept.
    WriteFile(root.Path() + "/tiny.gif", BandedGif(side, side, 1));
    WriteFile(root.Path() + "/big.bmp", RunLengthBmp(side, side));
    WriteFile(root.Path() + "/big.pcx", RunLengthPcx(side, side));
    const struct
    {
        const char* Name;
        bool PageOut; // the picture is drawn and its page put out before the stop
    } cases[] = {
        {"big.bmp", false}, {"big.pcx", false}, {"big.gif", false}, {"tiny.gif", false},
        {"big.bmp", true},  {"big.pcx", true},  {"big.gif", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + (c.PageOut ? " page-out" : " decode"));
        const std::string package = Zip(root.Path() + "/" + c.Name);
        const pid_t engine = StartEngine({60}, "PrintImageMemory=2048\r\nPrintImageSessionMemory=2048\r\n",
                                         CupsServer::Get().Server());
        ASSERT_TRUE(WaitReady());
        const int fd = Terminal(0);
        ASSERT_EQ(Command(fd, Fields({"1", "Labels", "700", "700"})), "OK");
        if (c.PageOut) {
            ASSERT_EQ(DrawPackage(fd, package, 0, 0, side, side, c.Name), "OK");
            ASSERT_TRUE(WriteAll(fd, Frame("62", "2")));
            ASSERT_TRUE(Logged("1.178", 1));
        } else {
            std::string bytes = Frame("62", Fields({"12", c.Name, std::to_string(package.size()), "0", "0",
                                                    std::to_string(side), std::to_string(side)}));
            int pieces = 0;
            for (size_t at = 0; at < package.size(); at += 1000, ++pieces)
                bytes += Frame("04", package.substr(at, 1000));
            bytes += Frame("05", std::to_string(pieces));
            ClientFrame f;
            ASSERT_TRUE(WriteAll(fd, bytes));
            ASSERT_TRUE(ReadFrame(fd, f, kHangCeilingMs));
            ASSERT_EQ(f.Code + ":" + f.Payload, "06:OK");
        }
        ASSERT_EQ(::kill(engine, SIGTERM), 0);
        EXPECT_EQ(WaitExit(engine, kHangCeiling), 0) << ReadFile(root.Path() + "/stderr.txt");
        EXPECT_EQ(ReadFile(root.Path() + "/stderr.txt").find("did not end"), std::string::npos);
        EXPECT_EQ(TempFiles("tess_print_"), 0);
        EXPECT_EQ(TempFiles("VDI"), 0);
        for (int open : fds)
            ::close(open);
        fds.clear();
        ports.clear();
        std::filesystem::remove(root.Path() + "/stderr.txt");
        std::filesystem::remove_all(bin() + "/Log");
    }
}

// A text of `words` five-character words.
std::string Words(size_t words)
{
    std::string text;
    text.reserve(words * 5);
    for (size_t n = 0; n < words; ++n)
        text += "abcd ";
    return text;
}

constexpr char kPageError[] = "NOTOK\x08" "Error starting/finishing page or document in printer!\r\n";
constexpr int kWrapAndMeasure = 0x10 | 0x400;

// A stop in the middle of long print work: the page-out of a large picture that compresses badly,
// the layout of a 10-million-character measurement, and eight terminals' 2-million-character
// measurements at once. Each ends at the stop: the engine exits cleanly, and no document or picture file is left.
TEST_F(PrintEngineProcess, AStopEndsLongPrintWork)
{
    // The sanitizer builds (which cannot read the peak) do a fifth of the text and a picture of
    // less than a band: what is left of the work after the stop, one band or piece, is slow there
    // too, and slower beside other load.
    constexpr int kShrink = kCheckMemory ? 1 : 5;
    const int side = kCheckMemory ? 6000 : 1000;
    const std::string noise = root.Path() + "/noise.jpg";
    ASSERT_EQ(RunCommand("convert -size " + std::to_string(side) + "x" + std::to_string(side) +
                         " xc: +noise Random -quality 40 '" + noise + "' 2>&1"),
              0);
    const std::string noisePackage = Zip(noise);
    // Sized for a slow, busy machine: a stop ends the layout within one piece however long the
    // text, so more text would only slow the test.
    const std::string longText = Words(2'000'000 / kShrink);
    const std::string queuedText = Words(400'000 / kShrink);
    pid_t engine = -1;
    struct Case
    {
        const char* What;
        std::function<void()> Start; // the work is under way when it returns
    } cases[] = {
        {"page-out",
         [&] {
             const int fd = Terminal(0);
             ASSERT_EQ(Command(fd, Fields({"1", "Labels", "700", "700"})), "OK");
             ASSERT_EQ(DrawPackage(fd, noisePackage, 0, 0, side, side), "OK");
             ASSERT_TRUE(WriteAll(fd, Frame("62", "2")));
             ASSERT_TRUE(Logged("1.178", 1));
         }},
        {"measuring",
         [&] {
             const int fd = Terminal(0);
             ASSERT_EQ(Command(fd, Fields({"1", "K_DETERMINE_HEIGHT_K"})), "OK");
             const std::string frame =
                 Frame("62", Fields({"11", longText, "0", "0", "500", "0", std::to_string(kWrapAndMeasure)}));
             const long idle = ProcStatusField(engine, "VmHWM");
             ASSERT_TRUE(WriteAll(fd, frame));
             ASSERT_TRUE(Logged("1.191", 1));
             // Its text is laid out as it came in, and converted once (no copies of it before
             // the layout starts): however far it got, the engine holds less than three and a
             // half frames (the frame and its text; it held five before it logged the command).
             const long peak = ProcStatusField(engine, "VmHWM");
             if (kCheckMemory) {
                 EXPECT_LE(peak - idle, 7 * long(frame.size() / 1024) / 2 + 4 * 1024)
                     << "idle " << idle << " kB, peak " << peak << " kB, frame " << frame.size() / 1024 << " kB";
             }
         }},
        {"eight terminals",
         [&] {
             std::vector<int> terminals;
             for (int n = 0; n < 8; ++n) {
                 terminals.push_back(Terminal(0));
                 ASSERT_EQ(Command(terminals.back(), Fields({"1", "K_DETERMINE_HEIGHT_K"})), "OK");
             }
             const std::string frame = Frame("62", Fields({"11", queuedText, "0", "0", "500", "0",
                                                           std::to_string(kWrapAndMeasure)}));
             std::vector<std::thread> senders;
             for (int fd : terminals)
                 senders.emplace_back([&, fd] { EXPECT_TRUE(WriteAll(fd, frame)); });
             for (std::thread& sender : senders)
                 sender.join();
             ASSERT_TRUE(Logged("1.191", 8));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        engine = StartEngine(
            {60}, "PrintImageMemory=2048\r\nPrintImageSessionMemory=2048\r\n", CupsServer::Get().Server());
        ASSERT_TRUE(WaitReady());
        c.Start();
        ASSERT_EQ(::kill(engine, SIGTERM), 0);
        EXPECT_EQ(WaitExit(engine, kHangCeiling), 0) << ReadFile(root.Path() + "/stderr.txt");
        EXPECT_EQ(ReadFile(root.Path() + "/stderr.txt").find("did not end"), std::string::npos);
        EXPECT_EQ(TempFiles("tess_print_"), 0);
        EXPECT_EQ(TempFiles("VDI"), 0);
        for (int fd : fds)
            ::close(fd);
        fds.clear();
        ports.clear();
        std::filesystem::remove(root.Path() + "/stderr.txt");
        std::filesystem::remove_all(bin() + "/Log");
    }
}

// Measuring text is counted like text on a page, from the request as it came in: a measurement
// beyond the print memory is refused with the page error before anything is made of its text
// (the peak rises by less than two copies of the frame), and one that fits is laid out on views
// of its text (less than five). Another terminal's "GetTextWidth" is answered while a long one is
// laid out; a stop then ends it.
TEST_F(PrintEngineProcess, MeasuringIsCountedAndHoldsNoOtherTerminal)
{
    // 16 bytes a character: 10 million characters fit in 256 MiB, 20 million do not. The
    // sanitizer builds (which cannot read the peak) do a tenth of that in a sixteenth.
    constexpr size_t kShrink = kCheckMemory ? 1 : 10;
    const std::string memory = kCheckMemory ? "256" : "16";
    const pid_t pid = StartEngine({60, 60}, "PrintImageMemory=" + memory + "\r\nPrintImageSessionMemory=" + memory + "\r\n",
                                  CupsServer::Get().Server());
    ASSERT_TRUE(WaitReady());
    WarmUp(Terminal(0));
    auto measure = [&](size_t words) {
        return Fields({"11", Words(words), "0", "0", "500", "0", std::to_string(kWrapAndMeasure)});
    };
    struct Case
    {
        const char* What;
        size_t Words;
        bool Fits;
        long MaxFrames; // the peak's rise at most, in copies of the frame
    } cases[] = {
        {"refused", 4'000'000 / kShrink, false, 2},
        {"fits", 2'000'000 / kShrink, true, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // A refusal ends the terminal's print session: each case has its own.
        const int fd = Terminal(0);
        ASSERT_EQ(Command(fd, Fields({"1", "K_DETERMINE_HEIGHT_K"})), "OK");
        const std::string payload = measure(c.Words);
        // The peak so far is forgotten: the case's rise counts from what the engine holds now.
        WriteFile("/proc/" + std::to_string(pid) + "/clear_refs", "5");
        const long idle = ProcStatusField(pid, "VmHWM");
        const std::string answer = Command(fd, payload);
        const long peak = ProcStatusField(pid, "VmHWM");
        if (c.Fits) {
            EXPECT_EQ(answer, "OK");
        } else {
            EXPECT_EQ(answer, kPageError);
        }
        if (kCheckMemory) {
            EXPECT_LE(peak - idle, c.MaxFrames * long(payload.size() / 1024) + 4 * 1024)
                << "idle " << idle << " kB, peak " << peak << " kB, frame " << payload.size() / 1024 << " kB";
        }
    }
    const int longer = Terminal(0), other = Terminal(1);
    for (int fd : {longer, other})
        ASSERT_EQ(Command(fd, Fields({"1", "K_DETERMINE_HEIGHT_K"})), "OK");
    ASSERT_TRUE(WriteAll(longer, Frame("62", measure(2'000'000 / kShrink))));
    ASSERT_TRUE(Logged("1.191", 4)); // its layout is under way (after the warm-up's and the cases')
    const std::string width = Command(other, Fields({"13", "Width", "0"}));
    EXPECT_EQ(width.rfind("OK\x08", 0), 0u) << width;
    // The stop ends the long one, however far it got.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, kHangCeiling), 0) << ReadFile(root.Path() + "/stderr.txt");
    EXPECT_EQ(ReadFile(root.Path() + "/stderr.txt").find("did not end"), std::string::npos);
}

// Four holders under four terminal numbers keep one picture each on an open page and fill the
// picture memory between them. Another terminal's picture, which finds no room, waits; the pages
// that have held their pictures beyond PrintImageHoldSeconds give their room up, the picture is
// drawn, and each holder's next command is answered with the page error.
TEST_F(PrintEngineProcess, HeldPicturesGiveUpTheirRoomBeyondTheBound)
{
    const pid_t pid = StartEngine(
        {60}, "PrintImageMemory=8\r\nPrintImageSessionMemory=2\r\nPrintImageHoldSeconds=1\r\n", CupsServer::Get().Server());
    ASSERT_TRUE(WaitReady());
    const std::string held = root.Path() + "/held.jpg", wanted = root.Path() + "/wanted.jpg";
    WriteFile(held, GradientJpeg(480, 480, 60));
    WriteFile(wanted, GradientJpeg(400, 400, 60));
    const std::string heldPackage = Zip(held), wantedPackage = Zip(wanted);
    std::vector<int> holders;
    for (int terminal = 410; terminal <= 413; ++terminal) {
        int fd = -1;
        ASSERT_TRUE(WaitUntil([&] { return (fd = Identified(ports[0], terminal)) >= 0; }, kHangCeilingMs));
        fds.push_back(fd);
        holders.push_back(fd);
        ASSERT_EQ(Command(fd, Fields({"1", "Labels", "200", "200"})), "OK");
        ASSERT_EQ(DrawPackage(fd, heldPackage, 0, 0, 480, 480), "OK");
    }
    const int newcomer = Terminal(0);
    ASSERT_EQ(Command(newcomer, Fields({"1", "Labels", "200", "200"})), "OK");
    EXPECT_EQ(DrawPackage(newcomer, wantedPackage, 0, 0, 400, 400), "OK");
    EXPECT_EQ(Command(newcomer, "2"), "OK");
    int givenUp = 0;
    for (int fd : holders)
        givenUp += Command(fd, Fields({"11", "Later", "10", "10", "500", "100", "0"})) == kPageError ? 1 : 0;
    EXPECT_GE(givenUp, 1);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, kHangCeiling), 0) << ReadFile(root.Path() + "/stderr.txt");
    EXPECT_EQ(TempFiles("tess_print_"), 0);
}

// The CPU the engine process has used so far, in clock ticks (user and system, all threads).
long CpuTicks(pid_t pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    if (end == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14)
            utime = std::stol(field);
        else if (n == 15)
            stime = std::stol(field);
    }
    return utime + stime;
}

// The engine's CPU ticks from now until it settles (no tick over five looks in a row), or -1
// when it never does within the hang ceiling.
long TicksUntilSettled(pid_t pid)
{
    const long from = CpuTicks(pid);
    long last = from;
    int still = 0;
    const bool settled = WaitUntil(
        [&] {
            const long now = CpuTicks(pid);
            still = now == last ? still + 1 : 0;
            last = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return still >= 5;
        },
        kHangCeilingMs);
    return settled ? last - from : -1;
}

// Beside one terminal's End Document of a page with text and a large picture that compresses
// badly, another terminal's short job (its document opened, a page of text drawn and measured)
// is answered while that page is still going out, and its document is then ended: each of its
// commands waits for the page-out at most until the next band, though it takes the drawing lock
// many times (its text a piece at a time, its clip, its page-out), which at a band for each
// taking outlasted the page.
TEST_F(PrintEngineProcess, AShortJobIsAnsweredWhileAnotherTerminalsPageOfPicturesGoesOut)
{
    // Sixteen bands where the order is compared: room for the few bands a slowed command waits.
    // The sanitizer builds, which only run the scenario, draw a quarter of the pixels.
    constexpr int kSide = kCompareWork ? 8000 : 4000;
    const std::string noise = root.Path() + "/noise.jpg";
    ASSERT_EQ(RunCommand("convert -size " + std::to_string(kSide) + "x" + std::to_string(kSide) +
                         " xc: +noise Random -quality 40 '" + noise + "' 2>&1"),
              0);
    const std::string noisePackage = Zip(noise);
    const pid_t pid = StartEngine({60}, "PrintImageMemory=2048\r\nPrintImageSessionMemory=2048\r\n",
                                  CupsServer::Get().Server());
    ASSERT_TRUE(WaitReady());
    int pictures = -1, small = -1;
    for (auto [fd, terminal] : {std::pair{&pictures, 601}, std::pair{&small, 602}}) {
        // Copies: clang does not let a lambda capture a structured binding.
        ASSERT_TRUE(WaitUntil([&, fd = fd, terminal = terminal] { return (*fd = Identified(ports[0], terminal)) >= 0; },
                              kHangCeilingMs));
        fds.push_back(*fd);
    }
    WarmUp(small);
    ASSERT_EQ(Command(pictures, Fields({"1", "Labels", "700", "700"})), "OK");
    ASSERT_EQ(Command(pictures, Fields({"11", "Title", "10", "10", "5000", "200", "0"})), "OK");
    ASSERT_EQ(DrawPackage(pictures, noisePackage, 0, 300, kSide, kSide, "p.jpg", kOtherProcessCeilingMs), "OK");
    // The picture page's document, as far as it is written: its end (the trailer) comes once its
    // page is out. Only its tail is read: the document grows to tens of MiB, and a look that read
    // it whole could miss the page-out on a loaded machine.
    auto pageGoesOut = [&] {
        std::error_code error;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp(), error)) {
            if (entry.path().filename().string().rfind("tess_print_", 0) != 0 || entry.file_size(error) < (1u << 20))
                continue;
            const tess::UniqueFd pdf(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC));
            struct stat st {};
            if (!pdf || ::fstat(pdf.Get(), &st) != 0)
                continue;
            char tail[64];
            const ssize_t n = ::pread(pdf.Get(), tail, sizeof tail, std::max<off_t>(0, st.st_size - off_t(sizeof tail)));
            return n >= 0 && std::string_view(tail, size_t(n)).find("%%EOF") == std::string_view::npos;
        }
        return false;
    };
    // The picture terminal's answer: once it is there, the page is out whether or not a look saw it go.
    auto pageAnswered = [&] {
        pollfd p{pictures, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    };
    ASSERT_TRUE(WriteAll(pictures, Frame("62", "2")));
    ASSERT_TRUE(Logged("1.178", 2)); // its End Document has begun (after the warm-up's)
    // The decode and page-out of 64 Mpx: work, whose pace is the machine's.
    ASSERT_TRUE(WaitUntil([&] { return pageGoesOut() || pageAnswered(); }, kOtherProcessCeilingMs));
    if (kCompareWork) {
        ASSERT_FALSE(pageAnswered()) << "the page of pictures was out before a look saw it going out";
    }

    EXPECT_EQ(Command(small, Fields({"1", "Labels", "100", "100"})), "OK");
    EXPECT_EQ(Command(small, Fields({"11", Words(4000), "10", "10", "1000", "9000", "16"})), "OK");
    const std::string width = Command(small, Fields({"13", "Width", "0"}));
    EXPECT_EQ(width.rfind("OK\x08", 0), 0u) << width;
    if (kCompareWork) {
        EXPECT_TRUE(pageGoesOut()) << "the short job was answered only after the page of pictures was out";
    }
    // Its End Document draws and finishes its page as those did, then hands the document to
    // cupsd beside the page-out: on a loaded machine that hand-over may outlast the page.
    EXPECT_EQ(Command(small, "2"), "OK");

    ClientFrame f;
    ASSERT_TRUE(ReadFrame(pictures, f, kOtherProcessCeilingMs));
    EXPECT_EQ(f.Code + ":" + f.Payload, "63:OK");
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, kHangCeiling), 0) << ReadFile(root.Path() + "/stderr.txt");
}

// A terminal that closes its link in the middle of a long layout gets no answer: its work ends
// as at a stop. The leaving terminal sends a text four times as long as a whole layout measured
// first and closes once twice the whole one's CPU is spent (its text is then converted or laid
// out, with about half of its work left); what the engine spends after the close (until its CPU
// settles) stays under three quarters of what is left, which a layout that runs on to its end
// never does. Counted in CPU, which does not depend on the load as much as time does.
TEST_F(PrintEngineProcess, ALayoutEndsWhenItsTerminalLeaves)
{
    // A fast machine's longer texts need frames beyond the default 64 MiB.
    const pid_t pid = StartEngine(
        {60}, "PrintImageMemory=2048\r\nPrintImageSessionMemory=2048\r\nMaxFrameLength=268435456\r\n",
        CupsServer::Get().Server());
    ASSERT_TRUE(WaitReady());
    WarmUp(Terminal(0));
    // The sanitizer builds lay out a fifth of the text: the ratio is what counts. A fast machine
    // gets a longer text until the whole layout is long enough to measure.
    size_t words = kCheckMemory ? 2'000'000 : 400'000;
    constexpr size_t kMostWords = 8'000'000;
    auto layout = [](size_t n) {
        return Frame("62", Fields({"11", Words(n), "0", "0", "500", "0", std::to_string(kWrapAndMeasure)}));
    };
    auto measuring = [&] {
        const int fd = Terminal(0);
        EXPECT_EQ(Command(fd, Fields({"1", "K_DETERMINE_HEIGHT_K"})), "OK");
        return fd;
    };
    long wholeTicks = 0;
    int layouts = 1; // the warm-up's
    for (;; words *= 2) {
        ++layouts;
        const int whole = measuring();
        const long start = CpuTicks(pid);
        ClientFrame f;
        ASSERT_TRUE(WriteAll(whole, layout(words)));
        ASSERT_TRUE(ReadFrame(whole, f, kHangCeilingMs));
        EXPECT_EQ(f.Code + ":" + f.Payload.substr(0, 2), "63:OK");
        wholeTicks = CpuTicks(pid) - start;
        if (wholeTicks >= 20 || words * 2 > kMostWords)
            break;
    }
    ASSERT_GE(wholeTicks, 20) << "the layout is too short to tell";

    const int leaving = measuring();
    const std::string longer = layout(4 * words);
    const long sent = CpuTicks(pid);
    ASSERT_TRUE(WriteAll(leaving, longer));
    // Its layout is under way (after the warm-up's text and the whole ones').
    ASSERT_TRUE(Logged("1.191", layouts + 1));
    ASSERT_TRUE(WaitUntil([&] { return CpuTicks(pid) - sent >= 2 * wholeTicks; }, kHangCeilingMs));
    fds.erase(std::find(fds.begin(), fds.end(), leaving));
    ::close(leaving);
    const long after = TicksUntilSettled(pid);
    ASSERT_GE(after, 0) << "the engine's CPU never settled";
    // The end of the session (freeing its text and lines) is counted too: a tenth of a whole
    // layout in the normal build on an idle machine, but 0.56 of one on a busy machine, and about
    // a whole one in the sanitizer builds (1.06 beside a full load).
    EXPECT_LT(after, 3 * wholeTicks / 2) << "whole layout " << wholeTicks << " ticks";
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, kHangCeiling), 0) << ReadFile(root.Path() + "/stderr.txt");
}

// The same for a large picture's decode (a progressive JPEG walks the whole picture once per
// scan): the terminal that sent it closes its link while it is decoded, and the decode ends.
TEST_F(PrintEngineProcess, APictureDecodeEndsWhenItsTerminalLeaves)
{
    const int side = kCheckMemory ? 5000 : 2000; // the sanitizer builds decode a sixth of the pixels
    const std::string noise = root.Path() + "/noise.jpg";
    ASSERT_EQ(RunCommand("convert -size " + std::to_string(side) + "x" + std::to_string(side) +
                         " xc: +noise Random -interlace Plane -quality 90 '" + noise + "' 2>&1"),
              0);
    const std::string package = Zip(noise);
    const pid_t pid = StartEngine({60}, "PrintImageMemory=2048\r\nPrintImageSessionMemory=2048\r\n",
                                  CupsServer::Get().Server());
    ASSERT_TRUE(WaitReady());
    WarmUp(Terminal(0));
    auto document = [&] {
        const int fd = Terminal(0);
        EXPECT_EQ(Command(fd, Fields({"1", "Labels", "700", "700"})), "OK");
        return fd;
    };
    const int whole = document();
    const long start = CpuTicks(pid);
    ASSERT_EQ(DrawPackage(whole, package, 0, 0, side, side), "OK");
    const long wholeTicks = CpuTicks(pid) - start;
    ASSERT_GE(wholeTicks, 20) << "the decode is too short to tell";

    const int leaving = document();
    const long sent = CpuTicks(pid);
    std::string bytes = Frame("62", Fields({"12", "p.jpg", std::to_string(package.size()), "0", "0",
                                            std::to_string(side), std::to_string(side)}));
    int pieces = 0;
    for (size_t at = 0; at < package.size(); at += 1000, ++pieces)
        bytes += Frame("04", package.substr(at, 1000));
    bytes += Frame("05", std::to_string(pieces));
    ASSERT_TRUE(WriteAll(leaving, bytes));
    ClientFrame f;
    ASSERT_TRUE(ReadFrame(leaving, f, kHangCeilingMs)); // the picture is received
    EXPECT_EQ(f.Code + ":" + f.Payload, "06:OK");
    // A half of the whole picture's CPU is spent: its decode is under way.
    ASSERT_TRUE(WaitUntil([&] { return CpuTicks(pid) - sent >= wholeTicks / 2; }, kHangCeilingMs));
    fds.erase(std::find(fds.begin(), fds.end(), leaving));
    ::close(leaving);
    const long after = TicksUntilSettled(pid);
    ASSERT_GE(after, 0) << "the engine's CPU never settled";
    if (kCompareWork) {
        EXPECT_LT(after, wholeTicks / 4) << "whole picture " << wholeTicks << " ticks";
    }
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, kHangCeiling), 0) << ReadFile(root.Path() + "/stderr.txt");
}

} // namespace
