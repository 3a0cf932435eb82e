// The print session's device context: a GDI-shaped drawing surface over cairo. Positions, sizes,
// line widths and font heights are device units (printer dots at the queue's resolution, or
// display pixels at 96 dpi in measuring mode), the origin is the page's top-left corner.
//
//     std::string why;
//     auto dc = CPrintDevice::OpenDocument("/tmp/x.pdf", 100, 50, 300, 300, why); // printer mode
//     dc->CreateFont(40, true, false, false, u"DejaVu Sans");
//     DeviceRect r{10, 10, 500, 0};
//     dc->DrawText(u"Hello", r, kDtCalcRect);      // measures: r.right, r.bottom
//     dc->EndPage(); dc->Finish(why);              // the PDF is complete
#pragma once

#include "platform/ImageKit.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;
typedef struct _cairo_pattern cairo_pattern_t;
typedef struct _cairo_rectangle_int cairo_rectangle_int_t;

namespace tess
{

// DrawText format values as terminals send them.
enum DrawTextFlag : uint32_t
{
    kDtCenter = 0x1,
    kDtRight = 0x2,
    kDtVCenter = 0x4,
    kDtBottom = 0x8,
    kDtWordBreak = 0x10,
    kDtSingleLine = 0x20,
    kDtExpandTabs = 0x40,
    kDtTabStop = 0x80,
    kDtNoClip = 0x100,
    kDtExternalLeading = 0x200,
    kDtCalcRect = 0x400,
    kDtNoPrefix = 0x800,
    kDtPathEllipsis = 0x4000,
    kDtEndEllipsis = 0x8000,
    kDtWordEllipsis = 0x40000,
};

struct DeviceRect
{
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};

class CPrintDevice
{
public:
    // Printer mode: a PDF document at `pdfPath` whose pages are widthMm x heightMm, drawn at
    // dpiX x dpiY device units per inch; the first page is open. Null with a reason on failure.
    // Layout and page-out end early once `stop` is set (the engine stops): the document then
    // fails.
    static std::unique_ptr<CPrintDevice> OpenDocument(const std::string& pdfPath, double widthMm, double heightMm,
                                                      int dpiX, int dpiY, std::string& error,
                                                      const std::atomic<bool>* stop = nullptr);
    // Measuring mode: a 250 x 250 pixel display surface at 96 dpi; nothing is printed.
    static std::unique_ptr<CPrintDevice> OpenMeasuring(std::string& error, const std::atomic<bool>* stop = nullptr);

    ~CPrintDevice();
    CPrintDevice(const CPrintDevice&) = delete;
    CPrintDevice& operator=(const CPrintDevice&) = delete;

    bool IsMeasuring() const { return m_measuring; }
    // The document is given up: whatever is left of its page-out and layout ends at the next
    // check and nothing more is written (its destruction then costs no page-out).
    void Abandon() { m_abandon = true; }
    // The engine stops, the document was given up or its terminal has left: a call's result is
    // then meaningless. Called between pieces of text and bands of pictures; the terminal's link
    // is looked at every kLinkLooks calls and at each band.
    bool Stopped() const
    {
        if (m_abandon.load(std::memory_order_relaxed) || (m_stop != nullptr && m_stop->load(std::memory_order_relaxed)))
            return true;
        if (!m_linkGone || ++m_sinceLinkLook < kLinkLooks)
            return false;
        return TerminalLeft();
    }
    // Asked (on the session's thread) whether the terminal has left: its work then ends as at
    // a stop.
    void SetLinkGone(std::function<bool()> gone) { m_linkGone = std::move(gone); }
    int DpiX() const { return m_dpiX; }
    int DpiY() const { return m_dpiY; }
    // The printable area starts at the paper's corner on a PDF page.
    int OffsetX() const { return 0; }
    int OffsetY() const { return 0; }

    // height > 0: the character cell (ascent + descent); < 0: the em size; 0: the default.
    // False when fontconfig finds no usable face, or for a size no page could show (a cell
    // above the largest paper side); the previous font then stays.
    bool CreateFont(int32_t height, bool bold, bool italic, bool underline, std::u16string_view face);
    // A colour value: red + green x 256 + blue x 65536. Text, pen and brush take it.
    void SetColor(uint32_t colorRef);
    uint32_t Color() const { return m_color; }

    void FrameRect(const DeviceRect& rect);
    // Filled white, outlined one unit wide in the current colour.
    void Ellipse(const DeviceRect& rect);
    // Flat ends, `width` units wide, in the current colour.
    void Line(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t width);
    // Draws (or with kDtCalcRect measures, widening or narrowing `rect`) and returns the height
    // of the text, as DrawText does.
    int32_t DrawText(std::u16string_view text, DeviceRect& rect, uint32_t format);
    // Stretches the whole picture onto (x, y, width, height), pixel by pixel (no smoothing).
    // The document draws from the picture's own pixels, so it keeps them, and `keep` with them,
    // until its page is out (in measuring mode: until the call returns).
    bool DrawImage(DecodedImage image, int32_t x, int32_t y, int32_t width, int32_t height,
                   std::shared_ptr<void> keep = {});

    // Keeps `keep` until the open page is out (in measuring mode not at all: nothing stays).
    void KeepWithPage(std::shared_ptr<void> keep);

    // Page calls. In measuring mode they clear the scratch surface.
    bool EndPage();
    bool StartPage();
    int PageCount() const { return m_pages; }
    // The open page shows pictures (and keeps their pixels).
    bool HoldsPictures() const { return !m_pictures.empty(); }
    // Writes the rest of the document; false with the reason when it could not be written.
    bool Finish(std::string& error);

    // Bands of pictures handed to the page-out so far (each is converted and compressed next),
    // and a call made as each is handed over: tests raise a stop from it.
    int64_t BandsOut() const { return m_bandsOut.load(std::memory_order_relaxed); }
    void SetBandProbe(std::function<void()> probe) { m_bandProbe = std::move(probe); }
    // Pixels of bands cairo was given (a stopped page-out's single pixels not counted).
    int64_t BandPixelsGiven() const { return m_bandPixelsGiven.load(std::memory_order_relaxed); }
    // A terminal's command on this thread while it lives (the outermost one counts): once a
    // page-out has let it in between its bands, it keeps the drawing lock's turns until it ends,
    // however often it takes the lock.
    class Command
    {
    public:
        Command();
        ~Command();
        Command(const Command&) = delete;
        Command& operator=(const Command&) = delete;
        // The rest of the command draws nothing: it holds no page-out up any more.
        static void Leave();

    private:
        uint64_t m_id = 0;
    };
    // Turns of the engine-wide drawing lock taken so far, by all devices.
    static uint64_t DrawingTurns();
    // Sessions waiting for a turn of it now.
    static uint64_t DrawingWaiters();

private:
    CPrintDevice() = default;
    bool Setup(cairo_surface_t* surface, bool measuring, int dpiX, int dpiY, std::string& error);
    static int WriteOut(void* closure, const unsigned char* data, unsigned int length);
    void ApplyColor();
    // What one device unit is on the surface: a pixel of the image, or 72/dpi points of the PDF.
    double DeviceScale() const { return m_measuring ? 1.0 : 72.0 / std::min(m_dpiX, m_dpiY); }
    // A line as it is laid out, in views of the text: Head, then (with Ellipsis) "..." and
    // Tail. A word-broken line of several words (Words) shows one space between them.
    struct LaidLine
    {
        std::u16string_view Head;
        bool Words = false;
        bool Ellipsis = false;
        std::u16string_view Tail;
        double Width = -1; // -1: not measured yet
    };
    // The text as shown, in `shown` when it differs from the text given; false at a stop.
    bool ShownText(std::u16string_view input, uint32_t flags, std::u16string& shown, bool& differs) const;
    double PieceAdvance(std::u16string_view piece) const;
    double TextAdvance(std::u16string_view text) const;
    // Where a line ends that starts at `x` (tab stops counted from the line's start).
    double LineWidthFrom(double x, std::u16string_view line, double tabWidth) const;
    double SpanWidth(double x, const LaidLine& line, double tabWidth) const;
    // Shows a run from `pos` on the line that starts at x; returns where it ends.
    double ShowRun(std::u16string_view run, double x, double baseline, double tabWidth, double pos);
    // A turn of the drawing lock held across the runs of several lines, ended once about a
    // piece of text was shown or measured in it (or by EndTurn).
    void TakeTurn(size_t units);
    void CountTurn(size_t units) const;
    void EndTurn() const;
    void ShowLine(const LaidLine& line, double x, double baseline, double tabWidth);

    struct BandSource
    {
        CPrintDevice* Device;
        cairo_surface_t* Surface;
    };
    static cairo_surface_t* AcquireBand(cairo_pattern_t*, void* data, cairo_surface_t*, const cairo_rectangle_int_t*);
    static void ReleaseBand(cairo_pattern_t*, void*, cairo_surface_t* surface);
    struct HeldPicture
    {
        // Bands of rows: a page-out emits (converts and compresses) one band at a time and
        // checks for a stop between them.
        std::vector<cairo_surface_t*> Bands;
        std::vector<std::unique_ptr<BandSource>> Sources; // what the page's sources point to
        std::unique_ptr<DecodedImage> Image;
        std::shared_ptr<void> Keep;
    };
    void ReleasePictures();

    std::vector<HeldPicture> m_pictures; // drawn on the open page
    int64_t m_pagePixels = 0;            // of the pictures drawn on the open page
    std::vector<std::shared_ptr<void>> m_pageKeeps; // held with the open page
    const std::atomic<bool>* m_stop = nullptr;
    std::atomic<bool> m_abandon{false};
    std::atomic<int64_t> m_bandsOut{0};
    std::atomic<int64_t> m_bandPixelsGiven{0};
    std::function<void()> m_bandProbe;
    mutable bool m_turnHeld = false;
    mutable size_t m_turnUnits = 0;
    int m_out = -1; // the PDF file, written through WriteOut
    cairo_surface_t* m_surface = nullptr;
    cairo_t* m_cr = nullptr;
    bool m_measuring = false;
    static constexpr unsigned kLinkLooks = 64;
    bool TerminalLeft() const;
    std::function<bool()> m_linkGone;
    mutable unsigned m_sinceLinkLook = 0;
    int m_dpiX = 96;
    int m_dpiY = 96;
    uint32_t m_color = 0;
    bool m_underline = false;
    bool m_pageOpen = true;
    bool m_pageDirty = false;
    bool m_pageHasText = false; // glyphs on the open page: its page-out takes the drawing lock
    int m_pages = 0;
    double m_ascent = 0;
    double m_descent = 0;
    double m_leading = 0;
    // The advance of each character met in the current font, so that measuring takes the
    // drawing lock only for characters not met before. Bounded: emptied when full.
    static constexpr size_t kMaxKnownAdvances = 16384;
    mutable std::unordered_map<char32_t, double> m_advances;
};

} // namespace tess
