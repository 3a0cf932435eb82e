#include "engine/services/PrintDevice.h"

#include "common/TextHelpers.h"

#include <cairo-pdf.h>
#include <cairo.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace tess
{

namespace
{

constexpr char16_t kEllipsis[] = u"...";
// The largest paper side a document can have (the 16-bit paper fields, in tenths of a mm).
constexpr double kMaxFontCellMm = 3276.7;
// FreeType keeps sizes in 16-bit pixels per em; stay well inside that.
constexpr double kMaxFontEmPoints = 16384;

// Text is measured and shown in pieces of this many UTF-16 units: cairo makes a glyph array of
// a whole string, and each piece is one turn of the drawing lock.
constexpr size_t kTextPiece = 4096;
// A picture above this many pixels goes out in bands of rows, each its own image.
constexpr int64_t kBandPixels = 4 << 20;

// The terminal's command this thread works on (0: none): see CPrintDevice::Command.
thread_local uint64_t t_command = 0;
std::atomic<uint64_t> g_lastCommand{0};

// A recursive lock taken in the order asked for: a session laying out a long text takes it per
// piece, and a session waiting meanwhile gets its turn after that piece.
class TurnLock
{
public:
    void lock()
    {
        const std::thread::id me = std::this_thread::get_id();
        std::unique_lock<std::mutex> hold(m_lock);
        if (m_depth > 0 && m_owner == me) {
            ++m_depth;
            return;
        }
        const uint64_t ticket = m_next++;
        if (t_command != 0)
            m_waitingCommands.push_back(t_command);
        m_turns[ticket % kSlots].wait(hold, [&] { return m_serving == ticket; });
        if (t_command != 0)
            m_waitingCommands.erase(std::find(m_waitingCommands.begin(), m_waitingCommands.end(), t_command));
        m_owner = me;
        m_depth = 1;
    }
    uint64_t Turns()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_serving + (m_depth > 0 ? 1 : 0);
    }
    // Threads waiting for a turn.
    uint64_t Waiting()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_next - m_serving - (m_depth > 0 ? 1 : 0);
    }
    // Held by this thread (at any depth) with others waiting: their turns come first, then this
    // thread's again, at the depth it had. A terminal's command among them keeps the lock's
    // turns until it ends: a command takes the lock several times (measure, clip, show,
    // restore), and a turn each made it wait for this thread once per taking.
    void Yield()
    {
        const std::thread::id me = std::this_thread::get_id();
        std::unique_lock<std::mutex> hold(m_lock);
        if (m_depth == 0 || m_owner != me || m_next == m_serving + 1)
            return;
        const std::vector<uint64_t> admitted = m_waitingCommands;
        m_admitted.insert(m_admitted.end(), admitted.begin(), admitted.end());
        const int depth = m_depth;
        m_depth = 0;
        m_owner = std::thread::id();
        ++m_serving;
        m_turns[m_serving % kSlots].notify_all();
        m_commandEnded.wait(hold, [&] {
            return std::none_of(admitted.begin(), admitted.end(), [&](uint64_t command) {
                return std::find(m_admitted.begin(), m_admitted.end(), command) != m_admitted.end();
            });
        });
        const uint64_t ticket = m_next++;
        m_turns[ticket % kSlots].wait(hold, [&] { return m_serving == ticket; });
        m_owner = me;
        m_depth = depth;
    }
    void unlock()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (--m_depth > 0)
            return;
        m_owner = std::thread::id();
        ++m_serving;
        // Only the waiter whose turn it is (and those a multiple of kSlots behind it) wakes:
        // waking every waiter at each hand-over cost each of them its number.
        m_turns[m_serving % kSlots].notify_all();
    }
    void CommandEnded(uint64_t command)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        const auto end = std::remove(m_admitted.begin(), m_admitted.end(), command);
        if (end == m_admitted.end())
            return;
        m_admitted.erase(end, m_admitted.end());
        m_commandEnded.notify_all();
    }

private:
    static constexpr uint64_t kSlots = 64;
    std::mutex m_lock;
    std::condition_variable m_turns[kSlots];
    uint64_t m_next = 0;
    uint64_t m_serving = 0;
    std::thread::id m_owner;
    int m_depth = 0;
    // Commands of the threads waiting for a turn, and those let in by a yield until they end
    // (a few at most: one per print session).
    std::vector<uint64_t> m_waitingCommands;
    std::vector<uint64_t> m_admitted;
    std::condition_variable m_commandEnded;
};

// Sessions draw one call at a time: cairo shares its font and glyph caches between contexts,
// and stamps each PDF with localtime(), which rewrites glibc's zone state. Calls are short (a
// long text takes the lock a piece at a time), so parallel print sessions lose little. A PDF
// page's page-out is the exception (see EndPage).
TurnLock g_cairoLock;
struct CairoGuard
{
    std::lock_guard<TurnLock> guard{g_cairoLock};
};

bool IsHighSurrogate(char16_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}

// The length of the next piece of `text` from `at`: never half a surrogate pair.
size_t PieceLength(std::u16string_view text, size_t at)
{
    size_t n = std::min(kTextPiece, text.size() - at);
    if (at + n < text.size() && n > 1 && IsHighSurrogate(text[at + n - 1]))
        --n;
    return n;
}

std::string Utf8(std::u16string_view text)
{
    return ToUtf8(text);
}

// The text as it is shown differs from the text given only where this finds something: a
// prefix "&" (without kDtNoPrefix), a tab drawn as a space (without kDtExpandTabs), a line break
// on a single line.
std::u16string_view ShownSpecials(uint32_t flags)
{
    const bool prefix = (flags & kDtNoPrefix) == 0, tabs = (flags & kDtExpandTabs) == 0,
               breaks = (flags & kDtSingleLine) != 0;
    static constexpr char16_t kAll[] = u"&\t\r\n";
    if (prefix && tabs)
        return breaks ? std::u16string_view(kAll, 4) : std::u16string_view(kAll, 2);
    if (prefix)
        return breaks ? std::u16string_view(u"&\r\n") : std::u16string_view(u"&");
    if (tabs)
        return breaks ? std::u16string_view(kAll + 1, 3) : std::u16string_view(kAll + 1, 1);
    return breaks ? std::u16string_view(kAll + 2, 2) : std::u16string_view();
}

// Slices of a long text between two stop checks while it is scanned or its shown form made.
constexpr size_t kTextSlice = 1 << 20;

// The length of the line that starts at `at` (up to CR, LF or the end) and where the next one
// starts (npos after the last line). CR LF is one break.
size_t LineEnd(std::u16string_view text, size_t at, size_t& next)
{
    const size_t end = text.find_first_of(u"\r\n", at);
    if (end == std::u16string_view::npos) {
        next = std::u16string_view::npos;
        return text.size();
    }
    next = end + 1;
    if (text[end] == u'\r' && next < text.size() && text[next] == u'\n')
        ++next;
    return end;
}

// The longest of `count` candidate lengths (`at(i)` grows with i) that `fits`, or 0 when none
// does: what shortening one step at a time gives, since a line's width grows with its length,
// in a logarithmic number of measures instead of one per step.
template <typename At, typename Fits> size_t LongestFitting(size_t count, At at, Fits fits)
{
    size_t low = 0, high = count; // candidates below `low` fit, from `high` on they do not
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (fits(at(middle)))
            low = middle + 1;
        else
            high = middle;
    }
    return low == 0 ? 0 : at(low - 1);
}

// A length in device units as a 32-bit answer: one beyond the range (a huge font's text of
// many lines or a long line) is the nearest end of it, never a value wrapped around.
int32_t DeviceUnits(double units)
{
    if (std::isnan(units))
        return 0;
    if (units <= double(INT32_MIN))
        return INT32_MIN;
    return units >= double(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(units);
}

} // namespace

std::unique_ptr<CPrintDevice> CPrintDevice::OpenDocument(const std::string& pdfPath, double widthMm, double heightMm,
                                                         int dpiX, int dpiY, std::string& error,
                                                         const std::atomic<bool>* stop)
{
    if (!(widthMm > 0) || !(heightMm > 0)) {
        error = "invalid paper size";
        return nullptr;
    }
    std::unique_ptr<CPrintDevice> device(new CPrintDevice());
    device->m_stop = stop;
    device->m_out = ::open(pdfPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (device->m_out < 0) {
        error = "cannot write " + pdfPath;
        return nullptr;
    }
    CairoGuard guard;
    // The document goes out through WriteOut, which fails once the engine stops: cairo then
    // skips what is left of the page-out.
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(
        [](void* closure, const unsigned char* data, unsigned int length) {
            return static_cast<cairo_status_t>(CPrintDevice::WriteOut(closure, data, length));
        },
        device.get(),
                                                                   widthMm / 25.4 * 72.0, heightMm / 25.4 * 72.0);
    if (!device->Setup(surface, false, dpiX, dpiY, error))
        return nullptr;
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, "Tessaline Remote Printout");
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATOR, "Tessaline");
    return device;
}

std::unique_ptr<CPrintDevice> CPrintDevice::OpenMeasuring(std::string& error, const std::atomic<bool>* stop)
{
    CairoGuard guard;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 250, 250);
    std::unique_ptr<CPrintDevice> device(new CPrintDevice());
    device->m_stop = stop;
    if (!device->Setup(surface, true, 96, 96, error))
        return nullptr;
    return device;
}

bool CPrintDevice::Setup(cairo_surface_t* surface, bool measuring, int dpiX, int dpiY, std::string& error)
{
    m_surface = surface;
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        error = cairo_status_to_string(cairo_surface_status(surface));
        return false;
    }
    m_cr = cairo_create(surface);
    if (cairo_status(m_cr) != CAIRO_STATUS_SUCCESS) {
        error = cairo_status_to_string(cairo_status(m_cr));
        return false;
    }
    m_measuring = measuring;
    m_dpiX = std::clamp(dpiX, 72, 4800);
    m_dpiY = std::clamp(dpiY, 72, 4800);
    if (measuring) {
        cairo_set_source_rgb(m_cr, 1, 1, 1);
        cairo_paint(m_cr);
    } else {
        // One device unit is one dot of the printer; PDF user space is in points.
        cairo_scale(m_cr, 72.0 / m_dpiX, 72.0 / m_dpiY);
    }
    // Unhinted metrics keep widths proportional to the size, so a measurement on the display
    // surface holds for the printed page at the same size in units.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_set_font_options(m_cr, options);
    cairo_font_options_destroy(options);
    m_pages = 1;
    ApplyColor();
    CreateFont(16, false, false, false, u"Courier New");
    return true;
}

bool CPrintDevice::TerminalLeft() const
{
    m_sinceLinkLook = 0;
    if (!m_linkGone || !m_linkGone())
        return false;
    const_cast<CPrintDevice*>(this)->Abandon();
    return true;
}

int CPrintDevice::WriteOut(void* closure, const unsigned char* data, unsigned int length)
{
    auto& device = *static_cast<CPrintDevice*>(closure);
    if (device.Stopped() || device.m_out < 0)
        return CAIRO_STATUS_WRITE_ERROR;
    while (length > 0) {
        const ssize_t n = ::write(device.m_out, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return CAIRO_STATUS_WRITE_ERROR;
        data += n;
        length -= static_cast<unsigned int>(n);
    }
    return CAIRO_STATUS_SUCCESS;
}

CPrintDevice::~CPrintDevice()
{
    CairoGuard guard;
    if (m_cr != nullptr)
        cairo_destroy(m_cr);
    if (m_surface != nullptr)
        cairo_surface_destroy(m_surface);
    ReleasePictures(); // after the document, which may still read them
    if (m_out >= 0)
        ::close(m_out);
}

bool CPrintDevice::CreateFont(int32_t height, bool bold, bool italic, bool underline, std::u16string_view face)
{
    CairoGuard guard;
    cairo_font_face_t* font = cairo_toy_font_face_create(Utf8(face).c_str(),
                                                         italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                                                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    if (cairo_font_face_status(font) != CAIRO_STATUS_SUCCESS) {
        cairo_font_face_destroy(font);
        return false;
    }
    cairo_save(m_cr);
    cairo_set_font_face(m_cr, font);
    const double probe = 1000.0;
    cairo_set_font_size(m_cr, probe);
    cairo_font_extents_t extents{};
    cairo_font_extents(m_cr, &extents);
    const cairo_status_t status = cairo_status(m_cr);
    cairo_restore(m_cr);
    const double cell = extents.ascent + extents.descent;
    if (status != CAIRO_STATUS_SUCCESS || !(cell > 0)) {
        cairo_font_face_destroy(font);
        return false;
    }
    double em = 0;
    if (height > 0)
        em = probe * height / cell;
    else if (height < 0)
        em = -static_cast<double>(height);
    else
        em = probe * (m_dpiY / 6.0) / cell; // a 12-point cell, the default height
    // A glyph taller than the largest page shows nothing, and FreeType fails far above that;
    // cairo then marks the shared font face as broken for every later document of the process.
    // Such a size is a font that cannot be made: the previous one stays.
    const double maxCell = kMaxFontCellMm / 25.4 * m_dpiY;
    if (std::max(em * cell / probe, em) > maxCell || em * DeviceScale() > kMaxFontEmPoints) {
        cairo_font_face_destroy(font);
        return false;
    }
    // The font at its real size is made apart from the context and checked first (with the
    // options the context would merge from its surface): a context whose font fails is broken
    // for good.
    cairo_matrix_t fontMatrix;
    cairo_matrix_init_scale(&fontMatrix, em, em);
    cairo_matrix_t ctm;
    cairo_get_matrix(m_cr, &ctm);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_t* own = cairo_font_options_create();
    cairo_surface_get_font_options(m_surface, options);
    cairo_get_font_options(m_cr, own);
    cairo_font_options_merge(options, own);
    cairo_scaled_font_t* scaled = cairo_scaled_font_create(font, &fontMatrix, &ctm, options);
    cairo_font_options_destroy(own);
    cairo_font_options_destroy(options);
    const cairo_status_t scaledStatus = cairo_scaled_font_status(scaled);
    cairo_scaled_font_destroy(scaled);
    if (scaledStatus != CAIRO_STATUS_SUCCESS || cairo_status(m_cr) != CAIRO_STATUS_SUCCESS) {
        cairo_font_face_destroy(font);
        return false;
    }
    cairo_set_font_face(m_cr, font);
    cairo_font_face_destroy(font); // the context keeps its reference
    cairo_set_font_size(m_cr, em);
    // The context takes its font now, while it is known to work: should another session's
    // failure later mark the shared face as broken, this document keeps drawing with it.
    cairo_get_scaled_font(m_cr);
    m_ascent = extents.ascent * em / probe;
    m_descent = extents.descent * em / probe;
    m_leading = std::max(0.0, extents.height - cell) * em / probe;
    m_underline = underline;
    m_advances.clear(); // of the previous font
    return true;
}

void CPrintDevice::SetColor(uint32_t colorRef)
{
    CairoGuard guard;
    m_color = colorRef & 0xFFFFFF;
    ApplyColor();
}

void CPrintDevice::ApplyColor()
{
    cairo_set_source_rgb(m_cr, (m_color & 0xFF) / 255.0, ((m_color >> 8) & 0xFF) / 255.0,
                         ((m_color >> 16) & 0xFF) / 255.0);
}

void CPrintDevice::FrameRect(const DeviceRect& r)
{
    CairoGuard guard;
    // The border lies inside the rectangle; right and bottom are exclusive, as GDI has them.
    if (r.right <= r.left || r.bottom <= r.top)
        return;
    cairo_save(m_cr);
    cairo_set_line_width(m_cr, 1.0);
    cairo_rectangle(m_cr, r.left + 0.5, r.top + 0.5, double(r.right) - r.left - 1.0, double(r.bottom) - r.top - 1.0);
    cairo_stroke(m_cr);
    cairo_restore(m_cr);
    m_pageDirty = true;
}

void CPrintDevice::Ellipse(const DeviceRect& r)
{
    CairoGuard guard;
    const double w = double(r.right) - r.left - 1.0;
    const double h = double(r.bottom) - r.top - 1.0;
    if (w <= 0 || h <= 0)
        return;
    cairo_save(m_cr);
    cairo_new_path(m_cr);
    cairo_save(m_cr);
    cairo_translate(m_cr, r.left + 0.5 + w / 2, r.top + 0.5 + h / 2);
    cairo_scale(m_cr, w / 2, h / 2);
    cairo_arc(m_cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(m_cr);
    cairo_set_source_rgb(m_cr, 1, 1, 1);
    cairo_fill_preserve(m_cr);
    cairo_restore(m_cr);
    cairo_save(m_cr);
    cairo_set_line_width(m_cr, 1.0);
    cairo_stroke(m_cr);
    cairo_restore(m_cr);
    cairo_new_path(m_cr);
    m_pageDirty = true;
}

void CPrintDevice::Line(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t width)
{
    CairoGuard guard;
    cairo_save(m_cr);
    cairo_set_line_width(m_cr, std::max(1, width));
    cairo_set_line_cap(m_cr, CAIRO_LINE_CAP_BUTT);
    cairo_move_to(m_cr, x1, y1);
    cairo_line_to(m_cr, x2, y2);
    cairo_stroke(m_cr);
    cairo_restore(m_cr);
    m_pageDirty = true;
}

double CPrintDevice::PieceAdvance(std::u16string_view piece) const
{
    // Decoded as ToUtf8 does (a lone surrogate is U+FFFD); cairo's text ends at a NUL.
    auto forEach = [&](auto use) {
        for (size_t i = 0; i < piece.size(); ++i) {
            char32_t c = piece[i];
            if (c == 0)
                return true;
            if (IsHighSurrogate(piece[i]) && i + 1 < piece.size() && piece[i + 1] >= 0xDC00 && piece[i + 1] <= 0xDFFF)
                c = 0x10000 + ((c - 0xD800) << 10) + (piece[++i] - 0xDC00);
            else if (c >= 0xD800 && c <= 0xDFFF)
                c = 0xFFFD;
            if (!use(c))
                return false;
        }
        return true;
    };
    double advance = 0;
    if (forEach([&](char32_t c) {
            const auto known = m_advances.find(c);
            if (known == m_advances.end())
                return false;
            advance += known->second;
            return true;
        }))
        return advance;
    // Characters not met before are measured one by one in one turn of the drawing lock; a
    // text's advance is the sum of its characters' (cairo's text has neither kerning nor
    // shaping).
    if (m_advances.size() + piece.size() > kMaxKnownAdvances)
        m_advances.clear();
    advance = 0;
    CairoGuard guard;
    forEach([&](char32_t c) {
        const auto [known, added] = m_advances.try_emplace(c, 0.0);
        if (added) {
            std::u16string units;
            if (c > 0xFFFF)
                units = {char16_t(0xD800 + ((c - 0x10000) >> 10)), char16_t(0xDC00 + ((c - 0x10000) & 0x3FF))};
            else
                units = char16_t(c);
            const std::string one = Utf8(units);
            cairo_text_extents_t extents{};
            cairo_text_extents(m_cr, one.c_str(), &extents);
            known->second = extents.x_advance;
        }
        advance += known->second;
        return true;
    });
    return advance;
}

double CPrintDevice::TextAdvance(std::u16string_view text) const
{
    // Piece by piece: a stop ends it between pieces. The characters' advances are known to the
    // device after their first use, so measuring takes the drawing lock only for new ones:
    // concurrent layouts do not queue for it.
    double advance = 0;
    for (size_t at = 0; at < text.size() && !Stopped();) {
        const size_t n = PieceLength(text, at);
        advance += PieceAdvance(text.substr(at, n));
        at += n;
        // Measuring while a layout holds its turn counts toward the turn's piece too.
        CountTurn(n);
    }
    return advance;
}

double CPrintDevice::LineWidthFrom(double x, std::u16string_view line, double tabWidth) const
{
    if (tabWidth <= 0)
        return x + TextAdvance(line);
    size_t start = 0;
    for (size_t i = 0; i <= line.size(); ++i) {
        if (i == line.size() || line[i] == u'\t') {
            x += TextAdvance(line.substr(start, i - start));
            if (i < line.size())
                x = (std::floor(x / tabWidth + 1e-9) + 1) * tabWidth;
            start = i + 1;
        }
    }
    return x;
}

// The words of `text` (runs of anything but spaces), each with `use(word, first)`.
template <typename Use> static void ForEachWord(std::u16string_view text, Use use)
{
    bool first = true;
    for (size_t i = 0; i < text.size();) {
        while (i < text.size() && text[i] == u' ')
            ++i;
        if (i == text.size())
            break;
        size_t end = text.find(u' ', i);
        if (end == std::u16string_view::npos)
            end = text.size();
        use(text.substr(i, end - i), first);
        first = false;
        i = end;
    }
}

// The same with each word's position, until `use` answers false.
template <typename Use> static void ForEachWordUntil(std::u16string_view text, Use use)
{
    for (size_t i = 0; i < text.size();) {
        while (i < text.size() && text[i] == u' ')
            ++i;
        if (i == text.size())
            return;
        size_t end = text.find(u' ', i);
        if (end == std::u16string_view::npos)
            end = text.size();
        if (!use(text.substr(i, end - i), i))
            return;
        i = end;
    }
}

double CPrintDevice::SpanWidth(double x, const LaidLine& line, double tabWidth) const
{
    if (!line.Words) {
        x = LineWidthFrom(x, line.Head, tabWidth);
    } else {
        ForEachWord(line.Head, [&](std::u16string_view word, bool first) {
            x = LineWidthFrom(first ? x : LineWidthFrom(x, u" ", tabWidth), word, tabWidth);
        });
    }
    if (line.Ellipsis)
        x = LineWidthFrom(LineWidthFrom(x, kEllipsis, tabWidth), line.Tail, tabWidth);
    return x;
}

void CPrintDevice::TakeTurn(size_t units)
{
    if (!m_turnHeld) {
        g_cairoLock.lock();
        m_turnHeld = true;
        m_turnUnits = 0;
    }
    m_turnUnits += std::max<size_t>(units, 1);
}

void CPrintDevice::CountTurn(size_t units) const
{
    if (!m_turnHeld)
        return;
    m_turnUnits += units;
    if (m_turnUnits >= kTextPiece)
        EndTurn();
}

void CPrintDevice::EndTurn() const
{
    if (!m_turnHeld)
        return;
    m_turnHeld = false;
    g_cairoLock.unlock();
}

CPrintDevice::Command::Command()
{
    if (t_command == 0)
        m_id = t_command = g_lastCommand.fetch_add(1, std::memory_order_relaxed) + 1;
}

CPrintDevice::Command::~Command()
{
    if (m_id == 0)
        return;
    if (t_command == m_id)
        t_command = 0;
    g_cairoLock.CommandEnded(m_id);
}

void CPrintDevice::Command::Leave()
{
    if (t_command == 0)
        return;
    const uint64_t id = t_command;
    t_command = 0;
    g_cairoLock.CommandEnded(id);
}

uint64_t CPrintDevice::DrawingTurns()
{
    return g_cairoLock.Turns();
}

uint64_t CPrintDevice::DrawingWaiters()
{
    return g_cairoLock.Waiting();
}

double CPrintDevice::ShowRun(std::u16string_view run, double x, double baseline, double tabWidth, double pos)
{
    size_t start = 0;
    for (size_t i = 0; i <= run.size(); ++i) {
        const bool tab = i < run.size() && run[i] == u'\t' && tabWidth > 0;
        if (i == run.size() || tab) {
            const std::u16string_view piece = run.substr(start, i - start);
            for (size_t at = 0; at < piece.size() && !Stopped();) {
                const size_t n = PieceLength(piece, at);
                const std::u16string_view part = piece.substr(at, n);
                TakeTurn(part.size());
                cairo_move_to(m_cr, x + pos, baseline);
                cairo_show_text(m_cr, Utf8(part).c_str());
                pos += TextAdvance(part);
                if (m_turnUnits >= kTextPiece)
                    EndTurn();
                at += n;
            }
            if (tab)
                pos = (std::floor(pos / tabWidth + 1e-9) + 1) * tabWidth;
            start = i + 1;
        }
    }
    return pos;
}

void CPrintDevice::ShowLine(const LaidLine& line, double x, double baseline, double tabWidth)
{
    double pos = 0;
    // A word-broken line shows one space between its words: as it is, unless it has longer gaps.
    if (!line.Words || line.Head.find(u"  ") == std::u16string_view::npos) {
        pos = ShowRun(line.Head, x, baseline, tabWidth, pos);
    } else {
        ForEachWord(line.Head, [&](std::u16string_view word, bool first) {
            pos = ShowRun(word, x, baseline, tabWidth, first ? pos : LineWidthFrom(pos, u" ", tabWidth));
        });
    }
    if (line.Ellipsis) {
        pos = ShowRun(kEllipsis, x, baseline, tabWidth, pos);
        ShowRun(line.Tail, x, baseline, tabWidth, pos);
    }
    if (m_underline && line.Width > 0) {
        CairoGuard guard;
        const double thickness = std::max(1.0, (m_ascent + m_descent) / 16.0);
        cairo_rectangle(m_cr, x, baseline + m_descent / 3.0, line.Width, thickness);
        cairo_fill(m_cr);
    }
}

bool CPrintDevice::ShownText(std::u16string_view input, uint32_t flags, std::u16string& shown, bool& differs) const
{
    const std::u16string_view specials = ShownSpecials(flags);
    differs = false;
    for (size_t at = 0; at < input.size() && !differs; at += kTextSlice) {
        if (Stopped())
            return false;
        differs = !specials.empty() && input.substr(at, kTextSlice).find_first_of(specials) != std::u16string_view::npos;
    }
    if (!differs)
        return true;
    // "&&" is one "&", a single "&" marks the next character (not drawn).
    const bool prefix = (flags & kDtNoPrefix) == 0, tabs = (flags & kDtExpandTabs) == 0,
               single = (flags & kDtSingleLine) != 0;
    shown.reserve(input.size());
    bool marked = false;
    for (size_t at = 0; at < input.size(); at += kTextSlice) {
        if (Stopped())
            return false;
        for (char16_t c : input.substr(at, kTextSlice)) {
            if (prefix && c == u'&') {
                if (marked)
                    shown += u'&';
                marked = !marked;
                continue;
            }
            marked = false;
            if (single && (c == u'\r' || c == u'\n'))
                continue;
            shown += tabs && c == u'\t' ? u' ' : c;
        }
    }
    return true;
}

int32_t CPrintDevice::DrawText(std::u16string_view input, DeviceRect& rect, uint32_t format)
{
    // No lock around the whole layout: each measuring and showing of a piece takes it, so a
    // long text never keeps another session's short one waiting for more than a piece. The
    // layout works on views of the text: nothing copies all of it between two stop checks.
    // With a tab count the second byte of the format is that count, not flags.
    const int tabCount = (format & kDtTabStop) != 0 ? static_cast<int>((format >> 8) & 0xFF) : 8;
    const uint32_t flags = (format & kDtTabStop) != 0 ? (format & ~0xFF00u) : format;
    const bool single = (flags & kDtSingleLine) != 0;
    const bool wrap = (flags & kDtWordBreak) != 0 && !single;
    const bool measureOnly = (flags & kDtCalcRect) != 0;
    // Nothing drawn on the measuring surface is ever seen: there a layout only measures, and
    // concurrent measuring sessions never queue for the drawing lock.
    const bool shows = !measureOnly && !m_measuring;
    const double lineHeight = m_ascent + m_descent + ((flags & kDtExternalLeading) != 0 ? m_leading : 0);
    const double tabWidth = (flags & kDtExpandTabs) != 0 ? std::max(1, tabCount) * TextAdvance(u"x") : 0;
    const double available = double(rect.right) - rect.left;
    const uint32_t ellipsis = flags & (kDtEndEllipsis | kDtWordEllipsis | kDtPathEllipsis);

    if (Stopped())
        return 0;
    // Made only when the text as shown differs from the text given (prefixes, tabs shown as
    // spaces, line breaks on a single line), a slice at a time.
    std::u16string shownCopy;
    bool differs = false;
    if (!ShownText(input, flags, shownCopy, differs))
        return 0;
    const std::u16string_view text = differs ? std::u16string_view(shownCopy) : input;
    // Empty once its prefixes are gone (a single line's breaks still count).
    const bool empty = input.empty() || ((flags & kDtNoPrefix) == 0 && input == u"&");
    if (!measureOnly && empty)
        return single ? DeviceUnits(std::round(lineHeight)) : 0;

    double top = rect.top;
    if (single && (flags & kDtVCenter) != 0)
        top = rect.top + (double(rect.bottom) - rect.top - lineHeight) / 2;
    else if (single && (flags & kDtBottom) != 0)
        top = rect.bottom - lineHeight;

    // Each line is measured, shortened with its ellipsis and shown as it is laid out.
    double widest = 0;
    size_t count = 0;
    auto lay = [&](LaidLine line) {
        if (line.Width < 0)
            line.Width = SpanWidth(0, line, tabWidth);
        if (ellipsis != 0 && !line.Words && line.Width > available && !Stopped()) {
            const std::u16string_view whole = line.Head;
            auto fits = [&](std::u16string_view head, std::u16string_view tail) {
                return SpanWidth(0, LaidLine{head, false, true, tail}, tabWidth) <= available;
            };
            if ((ellipsis & kDtPathEllipsis) != 0) {
                // Keep the last part of a path whole and shorten what comes before it.
                const size_t cut = whole.find_last_of(u"\\/");
                const std::u16string_view tail = cut == std::u16string_view::npos ? whole : whole.substr(cut);
                const std::u16string_view head =
                    cut == std::u16string_view::npos ? std::u16string_view() : whole.substr(0, cut);
                const size_t keep = LongestFitting(head.size() + 1, [](size_t i) { return i; },
                                                   [&](size_t n) { return fits(head.substr(0, n), tail); });
                line = LaidLine{head.substr(0, keep), false, true, tail};
            } else {
                // Shortened a character at a time, or at word ends (the spaces).
                const bool words = (ellipsis & kDtWordEllipsis) != 0;
                auto at = [&](size_t i) {
                    if (!words)
                        return i;
                    const size_t space = whole.rfind(u' ', i);
                    return space == std::u16string_view::npos ? size_t(0) : space;
                };
                const size_t keep = LongestFitting(whole.size(), at, [&](size_t n) { return fits(whole.substr(0, n), {}); });
                line = LaidLine{whole.substr(0, keep), false, true, {}};
            }
            line.Width = SpanWidth(0, line, tabWidth);
        }
        widest = std::max(widest, line.Width);
        if (shows && !Stopped()) {
            double x = rect.left;
            if ((flags & kDtCenter) != 0)
                x = rect.left + (available - line.Width) / 2;
            else if ((flags & kDtRight) != 0)
                x = rect.right - line.Width;
            ShowLine(line, x, top + count * lineHeight + m_ascent, tabWidth);
        }
        ++count;
    };

    // The lines are shown in turns of the drawing lock of about a piece each, however short
    // the lines: a turn per line made concurrent layouts hand the lock over line by line.
    struct TurnEnd
    {
        CPrintDevice& Device;
        ~TurnEnd() { Device.EndTurn(); }
    } turnEnd{*this};
    if (shows) {
        m_pageHasText = true;
        CairoGuard guard;
        cairo_save(m_cr);
        if ((flags & kDtNoClip) == 0) {
            cairo_rectangle(m_cr, rect.left, rect.top, available, double(rect.bottom) - rect.top);
            cairo_clip(m_cr);
        }
    }
    for (size_t at = 0; at != std::u16string_view::npos && !Stopped();) {
        size_t next = std::u16string_view::npos;
        const size_t end = single ? text.size() : LineEnd(text, at, next);
        const std::u16string_view line = text.substr(at, end - at);
        // Every unit the layout passes counts toward the turn it holds, shown or not: a run of
        // empty lines or spaces after a shown word kept the lock for all of them.
        CountTurn((next == std::u16string_view::npos ? text.size() : next) - at);
        at = next;
        if (!wrap) {
            lay(LaidLine{line, false, false, {}, -1});
            continue;
        }
        // Words join with one space while they fit. The width grows word by word from the
        // line's width so far: measuring the whole line again for every word made a long line
        // cost its length squared.
        size_t start = std::u16string_view::npos, last = 0; // the laid line so far
        double width = 0;
        bool several = false;
        size_t passed = 0; // the spaces before a word count toward the turn too
        ForEachWordUntil(line, [&](std::u16string_view word, size_t from) {
            if (Stopped())
                return false;
            CountTurn(from - passed);
            passed = from + word.size();
            if (start == std::u16string_view::npos) {
                start = from, last = from + word.size(), width = LineWidthFrom(0, word, tabWidth);
                return true;
            }
            const double wider = LineWidthFrom(LineWidthFrom(width, u" ", tabWidth), word, tabWidth);
            if (wider > available) {
                lay(LaidLine{line.substr(start, last - start), several, false, {}, width});
                start = from, last = from + word.size(), width = LineWidthFrom(0, word, tabWidth), several = false;
            } else {
                last = from + word.size(), width = wider, several = true;
            }
            return true;
        });
        if (start == std::u16string_view::npos)
            lay(LaidLine{{}, false, false, {}, 0}); // an empty line, or one of spaces only
        else
            lay(LaidLine{line.substr(start, last - start), several, false, {}, width});
    }
    if (shows) {
        CairoGuard guard;
        cairo_restore(m_cr);
        m_pageDirty = true;
    }
    if (Stopped())
        return 0;
    const double total = empty ? (single ? lineHeight : 0) : lineHeight * count;
    const int32_t height = DeviceUnits(std::round(total));
    if (measureOnly) {
        rect.right = DeviceUnits(double(rect.left) + std::ceil(widest - 1e-6));
        rect.bottom = DeviceUnits(double(rect.top) + height);
        return height;
    }
    if (single && (flags & (kDtVCenter | kDtBottom)) != 0)
        return DeviceUnits(std::round(top + total - rect.top));
    return height;
}

cairo_surface_t* CPrintDevice::AcquireBand(cairo_pattern_t*, void* data, cairo_surface_t*, const cairo_rectangle_int_t*)
{
    const BandSource& band = *static_cast<BandSource*>(data);
    CPrintDevice& device = *band.Device;
    // A stopped page-out gets a single pixel in place of the band: cairo compresses nothing
    // of the bands that are left, and the page fails at its next write. (No surface at all
    // trips an assertion in cairo's page-out.)
    // Each band looks at the terminal's link: a page-out is few calls of many bands.
    if (!device.Stopped() && !device.TerminalLeft()) {
        // A page with text goes out under the drawing lock (its glyphs come from the shared
        // font caches): between its bands, sessions waiting for the lock take their turns, so a
        // page of large pictures holds nobody up for longer than a band. Here cairo is between
        // two pictures' bands and uses nothing that other documents share.
        g_cairoLock.Yield();
        device.m_bandsOut.fetch_add(1, std::memory_order_relaxed);
        if (device.m_bandProbe)
            device.m_bandProbe();
    }
    if (device.Stopped())
        return cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    device.m_bandPixelsGiven.fetch_add(int64_t(cairo_image_surface_get_width(band.Surface)) *
                                           cairo_image_surface_get_height(band.Surface),
                                       std::memory_order_relaxed);
    return cairo_surface_reference(band.Surface);
}

void CPrintDevice::ReleaseBand(cairo_pattern_t*, void*, cairo_surface_t* surface)
{
    cairo_surface_destroy(surface);
}

bool CPrintDevice::DrawImage(DecodedImage image, int32_t x, int32_t y, int32_t width, int32_t height,
                             std::shared_ptr<void> keep)
{
    CairoGuard guard;
    if (!image.IsValid() || cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, image.width) != image.width * 4)
        return false;
    // 0x00RRGGBB rows without padding are what an RGB24 surface holds: no copy of the pixels.
    HeldPicture held;
    held.Image = std::make_unique<DecodedImage>(std::move(image));
    held.Keep = std::move(keep);
    const DecodedImage& pixels = *held.Image;
    const int bandRows = static_cast<int>(std::clamp<int64_t>(kBandPixels / pixels.width, 1, pixels.height));
    for (int row = 0; row < pixels.height; row += bandRows) {
        const int rows = std::min(bandRows, pixels.height - row);
        cairo_surface_t* band = cairo_image_surface_create_for_data(
            reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(pixels.pixels.data() + size_t(row) * pixels.width)),
            CAIRO_FORMAT_RGB24, pixels.width, rows, pixels.width * 4);
        held.Bands.push_back(band);
        if (cairo_surface_status(band) != CAIRO_STATUS_SUCCESS) {
            for (cairo_surface_t* made : held.Bands)
                cairo_surface_destroy(made);
            return false;
        }
    }
    // cairo 1.16 keeps 192 bytes of every document that uses a band source, so a picture drawn
    // directly goes out whole, unchecked: only while the page's pictures together are within
    // one band. Beyond that every picture gets sources, however small, so that a stop ends a
    // page of many one-band pictures within a band too.
    m_pagePixels += int64_t(pixels.width) * pixels.height;
    const bool bandSources = !m_measuring && (held.Bands.size() > 1 || m_pagePixels > kBandPixels);
    if (width != 0 && height != 0 && !bandSources) {
        cairo_save(m_cr);
        cairo_translate(m_cr, x, y);
        cairo_scale(m_cr, double(width) / pixels.width, double(height) / pixels.height);
        for (size_t n = 0; n < held.Bands.size(); ++n) {
            const int row = static_cast<int>(n) * bandRows;
            const int rows = std::min(bandRows, pixels.height - row);
            cairo_set_source_surface(m_cr, held.Bands[n], 0, row);
            cairo_pattern_set_filter(cairo_get_source(m_cr), CAIRO_FILTER_NEAREST);
            cairo_rectangle(m_cr, 0, row, pixels.width, rows);
            cairo_fill(m_cr);
        }
        cairo_restore(m_cr);
        ApplyColor();
        m_pageDirty = true;
    } else if (width != 0 && height != 0) {
        for (size_t n = 0; n < held.Bands.size(); ++n) {
            const int row = static_cast<int>(n) * bandRows;
            const int rows = std::min(bandRows, pixels.height - row);
            // Each band is a source that the page-out asks for when it converts and compresses
            // that band: cairo checks nothing between its bands, so the stop is checked there.
            held.Sources.push_back(std::make_unique<BandSource>(BandSource{this, held.Bands[n]}));
            cairo_pattern_t* source =
                cairo_pattern_create_raster_source(held.Sources.back().get(), CAIRO_CONTENT_COLOR, pixels.width, rows);
            cairo_raster_source_pattern_set_acquire(source, &AcquireBand, &ReleaseBand);
            cairo_matrix_t place;
            cairo_matrix_init_translate(&place, 0, -row);
            cairo_pattern_set_matrix(source, &place);
            cairo_pattern_set_extend(source, CAIRO_EXTEND_NONE);
            cairo_pattern_set_filter(source, CAIRO_FILTER_NEAREST);
            cairo_save(m_cr);
            cairo_translate(m_cr, x, y);
            cairo_scale(m_cr, double(width) / pixels.width, double(height) / pixels.height);
            cairo_set_source(m_cr, source);
            cairo_pattern_destroy(source);
            cairo_rectangle(m_cr, 0, row, pixels.width, rows);
            cairo_fill(m_cr);
            cairo_restore(m_cr);
        }
        ApplyColor();
        m_pageDirty = true;
    }
    m_pictures.push_back(std::move(held));
    // The measuring surface has drawn already; a PDF page reads the pixels when it is shown.
    if (m_measuring)
        ReleasePictures();
    return cairo_status(m_cr) == CAIRO_STATUS_SUCCESS;
}

void CPrintDevice::ReleasePictures()
{
    for (HeldPicture& held : m_pictures) {
        // Finishing first makes cairo copy whatever still refers to the pixels.
        for (cairo_surface_t* band : held.Bands) {
            cairo_surface_finish(band);
            cairo_surface_destroy(band);
        }
    }
    m_pictures.clear();
    m_pageKeeps.clear();
    m_pagePixels = 0;
}

void CPrintDevice::KeepWithPage(std::shared_ptr<void> keep)
{
    if (m_measuring)
        return;
    CairoGuard guard;
    m_pageKeeps.push_back(std::move(keep));
}

bool CPrintDevice::EndPage()
{
    if (!m_pageOpen)
        return false;
    if (m_measuring) {
        CairoGuard guard;
        cairo_save(m_cr);
        cairo_set_source_rgb(m_cr, 1, 1, 1);
        cairo_paint(m_cr);
        cairo_restore(m_cr);
    } else if (m_pageHasText) {
        // Its glyphs go out from the font caches all documents share.
        CairoGuard guard;
        cairo_show_page(m_cr);
    } else {
        // A page without text touches only this document's own surface and pictures: its
        // page-out (the pictures converted and compressed, the long part of a document) lets
        // other sessions measure and draw meanwhile.
        cairo_show_page(m_cr);
    }
    m_pageHasText = false;
    CairoGuard guard;
    ReleasePictures();
    m_pageOpen = false;
    m_pageDirty = false;
    return cairo_status(m_cr) == CAIRO_STATUS_SUCCESS;
}

bool CPrintDevice::StartPage()
{
    if (m_pageOpen)
        return false;
    m_pageOpen = true;
    ++m_pages;
    return true;
}

bool CPrintDevice::Finish(std::string& error)
{
    if (m_pageOpen && !EndPage()) {
        error = cairo_status_to_string(cairo_status(m_cr));
        return false;
    }
    CairoGuard guard;
    cairo_destroy(m_cr);
    m_cr = nullptr;
    cairo_surface_finish(m_surface);
    ReleasePictures();
    if (m_out >= 0 && ::close(m_out) != 0 && cairo_surface_status(m_surface) == CAIRO_STATUS_SUCCESS) {
        m_out = -1;
        error = "the document could not be written";
        return false;
    }
    m_out = -1;
    const cairo_status_t status = cairo_surface_status(m_surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        error = cairo_status_to_string(status);
        return false;
    }
    return true;
}

} // namespace tess
