#include "engine/services/PrintSession.h"

#include "common/FileHelpers.h"
#include "common/Ini.h"
#include "common/TextHelpers.h"
#include "common/UniqueFd.h"
#include "engine/host/CommandLinePaths.h"
#include "engine/host/DadosCarregados.h"
#include "engine/services/ImageMemory.h"
#include "engine/services/PrintDevice.h"
#include "engine/link/SessionWait.h"
#include "engine/session/RequestDispatch.h"
#include "engine/session/RequestLimits.h"
#include "engine/session/SecurityPolicy.h"
#include "engine/session/Sincroniza.h"
#include "platform/ImageKit.h"
#include "platform/Printers.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tess
{

namespace
{

constexpr char16_t kSep = u'\x08';
constexpr char16_t kPrintCode[] = u"62";
constexpr char16_t kReplyCode[] = u"63";
constexpr char16_t kMeasuringMarker[] = u"K_DETERMINE_HEIGHT_K";
constexpr char16_t kPageError[] = u"Error starting/finishing page or document in printer!";
constexpr char16_t kDocumentName[] = u"Tessaline Remote Printout";
// The largest paper side a 16-bit field of tenths of a millimetre holds.
constexpr int32_t kMaxPaperTenths = 32767;

std::mutex g_redirectLock; // one redirect file is written by one document at a time

std::u16string NotOk(std::u16string_view text)
{
    return u"NOTOK" + std::u16string(1, kSep) + std::u16string(text);
}

// Print memory that an open page keeps (a picture's pixels, its text), counted in the engine's
// budget and in the terminal's share until the page is out.
struct PageHold
{
    CMemoryReservation Reservation;
    std::shared_ptr<std::atomic<int64_t>> TerminalHeld;
    ~PageHold()
    {
        if (TerminalHeld)
            TerminalHeld->fetch_sub(Reservation.Bytes());
    }
};

// A request's fields as sent (UTF-8, separated by 0x08, ending at the first NUL byte). No
// command reads beyond its seventh field: the eighth keeps whatever follows.
constexpr size_t kMaxFields = 8;
std::vector<std::string_view> SplitRawFields(std::string_view payload)
{
    payload = payload.substr(0, payload.find('\0'));
    std::vector<std::string_view> fields;
    for (size_t at = 0;;) {
        const size_t end = fields.size() + 1 < kMaxFields ? payload.find('\x08', at) : std::string_view::npos;
        fields.push_back(payload.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos)
            return fields;
        at = end + 1;
    }
}

// A cut of UTF-8 bytes at or just before `at` that no sequence spans: the byte there is no
// continuation byte, or three before it are (no sequence is longer than four bytes).
size_t Utf8Cut(std::string_view bytes, size_t at)
{
    if (at >= bytes.size())
        return bytes.size();
    for (size_t back = 0; back < 4 && at > back; ++back)
        if ((static_cast<unsigned char>(bytes[at - back]) & 0xC0) != 0x80)
            return at - back;
    return at;
}

// A command's text, converted a slice at a time so that a stop, or its terminal leaving (`gone`,
// asked at each slice), ends even a long one within a slice; false when either came first.
bool ConvertText(std::string_view bytes, std::u16string& text, const std::atomic<bool>* stop,
                 const std::function<bool()>& gone)
{
    constexpr size_t kSlice = 1 << 16;
    text.clear();
    text.reserve(bytes.size());
    for (size_t at = 0; at < bytes.size();) {
        if ((stop != nullptr && stop->load(std::memory_order_relaxed)) || (gone && gone()))
            return false;
        size_t end = Utf8Cut(bytes, at + kSlice);
        if (end <= at)
            end = std::min(bytes.size(), at + kSlice);
        text += FromUtf8(bytes.substr(at, end - at));
        at = end;
    }
    return true;
}

// What a log entry shows of a command's text (LogExcerpt) from its bytes and its length: only
// the start is converted.
std::u16string LoggedText(std::string_view bytes, size_t units)
{
    const std::u16string head = FromUtf8(bytes.substr(0, Utf8Cut(bytes, 4 * (kLogExcerptLength + 1))));
    return LogExcerptOf(head, units);
}

bool IsTextCommand(int32_t command)
{
    return command == 10 || command == 11 || command == 13;
}

// One "62" request: the command and its fields. A text command's text (its first field) is
// left as sent, and counted before anything is made of it.
struct Request
{
    int32_t Command = 0;
    std::vector<std::u16string> Fields;
    std::string_view Text;
};

Request ParseRequest(const char* payload, int32_t length)
{
    const std::vector<std::string_view> raw = SplitRawFields(std::string_view(payload, size_t(std::max(0, length))));
    Request request;
    request.Command = StringToInt(FromUtf8(raw[0]));
    const bool text = IsTextCommand(request.Command);
    for (size_t n = 0; n < raw.size(); ++n) {
        if (text && n == 1)
            request.Text = raw[n], request.Fields.emplace_back();
        else
            request.Fields.push_back(FromUtf8(raw[n]));
    }
    return request;
}

std::u16string JoinPrinters()
{
    std::u16string list;
    for (const std::string& name : ListPrinters()) {
        if (!list.empty())
            list += u"\r\n";
        list += FromUtf8(name);
    }
    return list;
}

std::string TempPath(const std::u16string& folder, const char* prefix, const char* suffix)
{
    std::error_code error;
    const std::filesystem::path base =
        folder.empty() ? std::filesystem::temp_directory_path(error) : std::filesystem::path(ToUtf8(folder));
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
    pattern += suffix;
    const int fd = ::mkstemps(pattern.data(), static_cast<int>(std::char_traits<char>::length(suffix)));
    if (fd < 0)
        return {};
    ::close(fd);
    return pattern;
}

// One open document.
struct PrintJob
{
    std::unique_ptr<CPrintDevice> dc;
    bool measuring = false;
    std::u16string printer;
    std::string pdfPath;  // the document while it is drawn
    std::string redirect; // POSIX target of PrintOnPCRedirectFile, or empty
    int64_t maxBytes = 0;  // PrintDocumentMaxSize
    int32_t result = 0;
    bool done = false;

    // The document's pages that are out have made it larger than a document may be.
    bool Oversized() const
    {
        struct stat st{};
        return !pdfPath.empty() && ::stat(pdfPath.c_str(), &st) == 0 && st.st_size > maxBytes;
    }

    ~PrintJob()
    {
        dc.reset();
        if (!pdfPath.empty())
            ::unlink(pdfPath.c_str());
    }
};

class PrintSession
{
public:
    PrintSession(CSincroniza& session, const FileReceiver& receiveFile) : m_s(session), m_receive(receiveFile) {}

    int Run();

private:
    bool Send(std::u16string_view text) { return m_s.SendCode(kReplyCode, text, 1); }
    bool Stopping() const
    {
        const std::atomic<bool>* stop = m_s.Session().EngineStop;
        return stop != nullptr && stop->load();
    }
    // The CUPS calls of one command end together within half the terminal's time-out (it
    // gets no keep-alive meanwhile), so that the answer still reaches it.
    CupsCallBound CupsBound() const
    {
        return CupsCallBound(std::max(1, CSessionWait(m_s.Session()).TimeoutSeconds() / 2), m_s.Session().EngineStop);
    }
    // Answers and logs a document's first frame (its printer named) with a field longer than it
    // can be, before its text is widened. True when refused.
    bool RefuseOversized(bool& sent)
    {
        const CFrameLayer& f = m_s.Frames();
        const std::string_view bytes(f.Payload(), static_cast<size_t>(std::max(f.PayloadLength(), 0)));
        const std::u16string_view field = OversizedRequestField(RequestKind::PrintSession, bytes);
        if (field.empty())
            return false;
        LogOversizedField(m_s, field, f.PayloadLength());
        sent = Send(NotOk(OversizedFieldText(field)));
        return true;
    }
    // 1 opened; otherwise the result of the print session (0: refused and answered).
    int OpenDocument(const std::vector<std::u16string>& fields, PrintJob& job, bool& opened);
    int OpenPrinter(const std::vector<std::u16string>& fields, PrintJob& job, bool& opened);
    int OpenMeasuring(PrintJob& job, bool& opened);
    void RunCommands(PrintJob& job);
    // `text`: a text command's text as sent (its field 1 is then empty).
    std::u16string Execute(int32_t command, const std::vector<std::u16string>& f, std::string_view text,
                           PrintJob& job);
    std::u16string EndDocument(PrintJob& job);
    std::u16string DrawImage(const std::vector<std::u16string>& f, PrintJob& job);
    bool Deliver(PrintJob& job, std::string& error);
    // Counts a text drawn (not measured) on an open PDF page until the page is out; false when
    // it does not fit.
    // Counts a text the command lays out: kept with the open page when it is drawn there, for
    // the command's length when it is only measured. Null when it does not fit.
    std::shared_ptr<void> HoldText(PrintJob& job, size_t units, uint32_t format);
    std::u16string RefuseText(PrintJob& job);

    // Whether the terminal has left (empty without a link): a terminal that has left gets no
    // answer, so its work (a layout, a page-out, a picture's decode) ends as at a stop.
    std::function<bool()> TerminalGone() const
    {
        ILink* link = m_s.Session().Link;
        if (link == nullptr)
            return {};
        // A poll of the link costs far more than a look at the clock, and layouts ask often: the
        // link is asked at most every 10 ms, and once gone stays gone. Each copy is one thread's.
        return [link, next = std::chrono::steady_clock::time_point{}, gone = false]() mutable {
            const auto now = std::chrono::steady_clock::now();
            if (!gone && now >= next) {
                next = now + std::chrono::milliseconds(10);
                gone = TerminalLeft(*link);
            }
            return gone;
        };
    }

    CSincroniza& m_s;
    const FileReceiver& m_receive;
    // Picture memory that the open pages of this terminal's sessions hold, and the most they may.
    std::shared_ptr<std::atomic<int64_t>> m_held = TerminalPictureMemory(m_s.Session().TerminalNumber);
    int64_t m_terminalShare = kDefaultPrintImageSessionMemoryMiB * 1024 * 1024;
    std::chrono::seconds m_holdBound{kDefaultPrintImageHoldSeconds};
    std::shared_ptr<CPictureHold> m_pageHold; // the open document's page, while it is listed
};

// Keeps the open document's page listed for other terminals' pictures while it lives.
struct ListedPage
{
    std::shared_ptr<CPictureHold>& Hold;
    ~ListedPage()
    {
        UnlistPictureHold(Hold);
        Hold.reset();
    }
};

int PrintSession::Run()
{
    m_s.SetRequestStatus(u"PRINT SESSION OPEN");
    for (;;) {
        const std::u16string code = m_s.Frames().RequestCode();
        if (code == u"98") {
            m_s.SendCode(u"98", u"", 1);
            return -1;
        }
        if (code != kPrintCode) {
            m_s.Log(u"1.170", u"Invalid HDC request!", code);
            return -1;
        }
        if (bool sent = false; RefuseOversized(sent))
            return sent ? 0 : -1;
        const Request request = ParseRequest(m_s.Frames().Payload(), m_s.Frames().PayloadLength());
        const std::vector<std::u16string>& fields = request.Fields;
        const int32_t command = request.Command;
        if (command == 0)
            return 0;
        if (command != 1) {
            m_s.Log(u"1.171", u"Invalid HDC request function!", LogExcerpt(fields[0]));
            return Send(NotOk(u"Invalid HDC request!")) ? 0 : -1;
        }

        int32_t result = 0;
        {
            PrintJob job;
            const ListedPage listed{m_pageHold}; // unlisted before the job goes
            bool opened = false;
            int refused = 0;
            {
                const CPrintDevice::Command drawing;
                const CupsCallBound cups = CupsBound();
                refused = OpenDocument(fields, job, opened);
            }
            if (!opened)
                return refused;
            if (TerminalGone())
                job.dc->SetLinkGone(TerminalGone());
            if (!job.measuring) {
                // Given up from another session's thread while this one waits for a frame (it
                // then holds the page's Use): the document goes, and its pictures' room with it.
                m_pageHold = ListPictureHold(m_s.Session().TerminalNumber, [&job] {
                    if (job.dc)
                        job.dc->Abandon();
                    job.dc.reset();
                });
            }
            if (!Send(u"OK")) {
                m_s.Log(u"1.176", u"Error sending HDC connect answer!");
                return -6;
            }
            RunCommands(job);
            result = job.result;
        }
        // The document and its temporary file are gone before the next frame is awaited. One
        // that did not end with "HDC End Document" was never handed to the queue, so nothing of
        // it stays there.
        if (result != 0)
            return result;
        if (!m_s.ReceiveFrame()) {
            m_s.Log(u"1.197", u"Error receiving new HDC request or end of HDC session!");
            return -8;
        }
        if (m_s.Frames().RequestCode() == u"90")
            return -1;
    }
}

int PrintSession::OpenDocument(const std::vector<std::u16string>& fields, PrintJob& job, bool& opened)
{
    std::u16string printer = fields.size() > 1 ? fields[1] : u"";
    if (printer.empty() || EqualsNoCase(printer, u"DEFAULT"))
        printer = FromUtf8(DefaultPrinter());
    job.printer = printer;
    if (!m_s.CheckPermission(PermissionPrint, printer, u"", u"", u"", u"")) {
        m_s.Log(u"1.264",
                u"Print to printer \"" + LogExcerpt(printer) + u"\" permission denied by Tessaline security policy!");
        m_s.SendCode(kReplyCode, u"NOTOKPermission denied by Tessaline security policy!", 1);
        return -1;
    }
    {
        // Engine-wide; the newest document's reading applies to the pictures that follow.
        CIni ini;
        ini.SetFileName(m_s.Configuration().ConfigurationsIniPath);
        const int64_t mib =
            ini.GetInt(u"General", u"PrintImageMemory", static_cast<int32_t>(kDefaultPrintImageMemoryMiB));
        PrintImageMemory().SetCapacity(std::clamp<int64_t>(mib, 1, 1024 * 1024) * 1024 * 1024);
        const int64_t share = ini.GetInt(u"General", u"PrintImageSessionMemory",
                                         static_cast<int32_t>(kDefaultPrintImageSessionMemoryMiB));
        m_terminalShare = std::clamp<int64_t>(share, 1, 1024 * 1024) * 1024 * 1024;
        m_holdBound = std::chrono::seconds(
            std::clamp(ini.GetInt(u"General", u"PrintImageHoldSeconds", kDefaultPrintImageHoldSeconds), 1, 86400 * 365));
    }
    if (EqualsNoCase(printer, kMeasuringMarker))
        return OpenMeasuring(job, opened);
    return OpenPrinter(fields, job, opened);
}

int PrintSession::OpenMeasuring(PrintJob& job, bool& opened)
{
    m_s.Log(u"1.219", u"HDC Create", u"Determine Height." + LogExcerpt(job.printer));
    std::string error;
    job.dc = CPrintDevice::OpenMeasuring(error, m_s.Session().EngineStop);
    if (!job.dc) {
        m_s.Log(u"1.220", u"Error creating HDC!", FromUtf8(error));
        return Send(NotOk(u"Error creating HDC.\r\n" + FromUtf8(error))) ? 0 : -2;
    }
    job.measuring = true;
    opened = true;
    return 0;
}

int PrintSession::OpenPrinter(const std::vector<std::u16string>& fields, PrintJob& job, bool& opened)
{
    m_s.Log(u"1.172", u"HDC Create", u"Printer: " + LogExcerpt(job.printer));
    const int32_t width = fields.size() > 2 ? StringToInt(fields[2]) : 0;
    const int32_t height = fields.size() > 3 ? StringToInt(fields[3]) : 0;

    // Read again for every document, so a change applies to the next one.
    CIni ini;
    ini.SetFileName(m_s.Configuration().ConfigurationsIniPath);
    const std::u16string redirect = ini.GetString(u"General", u"PrintOnPCRedirectFile", u"");
    const bool dontSetup = ini.GetString(u"General", u"PrintOnPCDontSetupPaper", u"") == u"1";
    job.maxBytes = std::clamp<int64_t>(ini.GetInt(u"General", u"PrintDocumentMaxSize",
                                                  static_cast<int32_t>(kDefaultPrintDocumentMaxSizeMiB)),
                                       1, 1024 * 1024) *
                   1024 * 1024;

    auto refuseConnect = [&](const std::u16string& errorText) {
        const std::u16string list = JoinPrinters();
        m_s.Log(u"1.173", u"Error connecting to printer!", errorText + u"\r\nAvailable printers:\r\n" + list);
        return Send(NotOk(u"Error connecting to printer.\r\n" + errorText + u"\r\nAvailable printers:\r\n" + list))
                   ? 0
                   : -2;
    };

    const PaperSetup paper = MakePaperSetup(width, height, dontSetup);
    if (paper.Apply) {
        m_s.Log(u"1.269", u"HDC Create", u"Paper: " + IntToString(width) + u" x " + IntToString(height));
        if (!paper.Valid)
            return refuseConnect(u"Paper size " + IntToString(width) + u" x " + IntToString(height) +
                                 u" mm is too large (at most 3276 mm a side)!");
    }

    const PrinterCaps caps = QueryPrinter(ToUtf8(job.printer));
    if (!caps.Exists)
        return refuseConnect(u"CreateDC for " + LogExcerpt(job.printer) + u" failed!");
    if (!redirect.empty()) {
        PathResult target = m_s.Drives().MapPath(redirect, u"/");
        if (!target)
            return refuseConnect(u"Unable to map the redirect file " + redirect + u"!");
        job.redirect = ToUtf8(target.path);
    }

    auto refusePage = [&](const char16_t* number, int32_t failure, const std::string& why) {
        m_s.Log(number, kPageError, FromUtf8(why));
        return Send(NotOk(kPageError)) ? 0 : failure;
    };
    job.pdfPath = TempPath(m_s.Configuration().PrintTempFolder, "tess_print_", ".pdf");
    if (job.pdfPath.empty())
        return refusePage(u"1.174", -4, "no temporary file");
    const double pageW = paper.Apply ? paper.PageWidthMm : caps.MediaWidthMm;
    const double pageH = paper.Apply ? paper.PageHeightMm : caps.MediaHeightMm;
    std::string error;
    job.dc = CPrintDevice::OpenDocument(job.pdfPath, pageW, pageH, caps.DpiX, caps.DpiY, error,
                                        m_s.Session().EngineStop);
    if (!job.dc)
        return refusePage(u"1.174", -4, error);
    opened = true;
    return 0;
}

void PrintSession::RunCommands(PrintJob& job)
{
    while (!job.done) {
        if (!m_s.ReceiveFrame()) {
            m_s.Log(u"1.177", u"Error receiving next HDC request!");
            job.result = -7;
            return;
        }
        if (Stopping()) {
            // A frame that came in as the engine stops is not worked on (its text may be long).
            job.result = -7;
            return;
        }
        const std::u16string code = m_s.Frames().RequestCode();
        if (code == u"90") {
            job.result = -11;
            return;
        }
        if (code == u"98") {
            job.result = -12;
            m_s.SendCode(u"98", u"", 1);
            return;
        }
        if (code != kPrintCode) {
            job.result = -13;
            return;
        }
        const Request request = ParseRequest(m_s.Frames().Payload(), m_s.Frames().PayloadLength());
        const int32_t command = request.Command;
        if (command == -1)
            continue;
        std::u16string reply;
        {
            std::unique_lock<std::mutex> use;
            if (m_pageHold)
                use = std::unique_lock<std::mutex>(m_pageHold->Use);
            if (m_pageHold && m_pageHold->Revoked) {
                m_s.Log(u"1.183", kPageError, u"the page held its pictures' room beyond PrintImageHoldSeconds");
                job.result = -20;
                job.done = true;
                reply = NotOk(std::u16string(kPageError) + u"\r\n");
            } else {
                const CPrintDevice::Command drawing;
                const CupsCallBound cups = CupsBound();
                reply = Execute(request.Command, request.Fields, request.Text, job);
                if (m_pageHold) {
                    // The page's hold on its pictures' room counts from its first picture.
                    const bool holding = job.dc && job.dc->HoldsPictures();
                    if (holding && !m_pageHold->Holding)
                        m_pageHold->Since = std::chrono::steady_clock::now();
                    m_pageHold->Holding = holding;
                }
            }
        }
        if (Stopping()) {
            // The engine stops: what the command did not finish is dropped with the document.
            job.result = -7;
            return;
        }
        if (!reply.empty() && !Send(reply)) {
            m_s.Log(u"1.196", u"Error sending answer to HDC request!");
            job.result = -6;
            return;
        }
    }
}

std::u16string PrintSession::Execute(int32_t command, const std::vector<std::u16string>& f, std::string_view rawText,
                                     PrintJob& job)
{
    static const std::u16string kNone;
    // A reference: a text field may be long.
    auto field = [&](size_t n) -> const std::u16string& { return n < f.size() ? f[n] : kNone; };
    auto num = [&](size_t n) { return StringToInt(field(n)); };
    auto rect = [&] { return DeviceRect{num(1), num(2), num(3), num(4)}; };
    auto logged = [&](size_t n) { return LogExcerpt(field(n)); };
    auto coords = [&] {
        return u"X1: " + logged(1) + u", Y1: " + logged(2) + u", X2: " + logged(3) + u", Y2: " + logged(4);
    };
    CPrintDevice& dc = *job.dc;
    switch (command) {
    case 2:
        return EndDocument(job);
    case 3:
        m_s.Log(u"1.181", u"HDC GetDeviceCaps");
        return u"OK" + std::u16string(1, kSep) + IntToString(dc.DpiX()) + kSep + IntToString(dc.DpiY()) + kSep +
               IntToString(dc.OffsetX()) + kSep + IntToString(dc.OffsetY());
    case 4:
        m_s.Log(u"1.182", u"HDC NewPage");
        if (!dc.EndPage() || job.Oversized()) {
            m_s.Log(u"1.183", kPageError,
                    job.Oversized() ? u"the document is larger than PrintDocumentMaxSize" : u"the page could not be ended");
            job.result = -20;
            job.done = true;
            return NotOk(std::u16string(kPageError) + u"\r\n");
        }
        if (!dc.StartPage()) {
            m_s.Log(u"1.184", kPageError, u"the page could not be started");
            job.result = -21;
            job.done = true;
            return NotOk(std::u16string(kPageError) + u"\r\n");
        }
        return u"OK";
    case 5: {
        const double size = static_cast<float>(StringToDouble(field(1)));
        const bool bold = num(2) != 0, italic = num(3) != 0, underline = num(4) != 0;
        const std::u16string face = field(5);
        m_s.Log(u"1.185", u"HDC SetFont",
                u"FontName: " + LogExcerpt(face) + u"\r\nFontSize: " + FormatFixed3(size) + u", Bold: " + (bold ? u"1" : u"0") +
                    u", Italic: " + (italic ? u"1" : u"0") + u", Underline: " + (underline ? u"1" : u"0"));
        // The height is the size cut toward zero; a font that cannot be made leaves the last one.
        const double cut = std::trunc(size);
        const int32_t height = cut > 1e6 ? 1000000 : (cut < -1e6 ? -1000000 : static_cast<int32_t>(cut));
        dc.CreateFont(height, bold, italic, underline, face);
        return u"OK";
    }
    case 6:
        m_s.Log(u"1.186", u"HDC SetForeColor", u"Color: " + logged(1));
        dc.SetColor(ParseForeColor(field(1)));
        return u"OK";
    case 7:
        m_s.Log(u"1.187", u"HDC FrameRect", coords());
        dc.FrameRect(rect());
        return u"OK";
    case 8:
        m_s.Log(u"1.188", u"HDC DrawElipse", coords());
        dc.Ellipse(rect());
        return u"OK";
    case 9: {
        int32_t x1 = num(1), y1 = num(2), x2 = num(3), y2 = num(4);
        int32_t width = num(5);
        if (width == 0)
            width = 1;
        m_s.Log(u"1.189", u"HDC DrawLine", coords());
        const int32_t shift = static_cast<int32_t>(std::floor(width * 0.5));
        // A line at the edge of the coordinates stays there: the shift never wraps it around.
        auto shifted = [&](int32_t v) {
            return static_cast<int32_t>(std::clamp<int64_t>(int64_t(v) + shift, INT32_MIN, INT32_MAX));
        };
        if (x1 == x2)
            x1 = x2 = shifted(x1);
        else if (y1 == y2)
            y1 = y2 = shifted(y1);
        dc.Line(x1, y1, x2, y2, width);
        return u"OK";
    }
    case 10:
    case 13: {
        const size_t units = Utf8ToStringLength(rawText);
        m_s.Log(u"1.190", command == 10 ? u"HDC GetTextHeight" : u"HDC GetTextWidth", LoggedText(rawText, units));
        // Measured only: counted while it is laid out.
        const std::shared_ptr<void> held = HoldText(job, units, static_cast<uint32_t>(kDtCalcRect));
        if (!held)
            return RefuseText(job);
        std::u16string text;
        if (!ConvertText(rawText, text, m_s.Session().EngineStop, TerminalGone()))
            return u"";
        DeviceRect r;
        const int32_t h = dc.DrawText(text, r, static_cast<uint32_t>(StringToLong(field(2))));
        return u"OK" + std::u16string(1, kSep) + IntToString(command == 10 ? h : r.right - r.left);
    }
    case 11: {
        const size_t units = Utf8ToStringLength(rawText);
        m_s.Log(u"1.191", u"HDC DrawText",
                u"X:" + logged(2) + u", Y:" + logged(3) + u", Text: " + LoggedText(rawText, units));
        const std::shared_ptr<void> held = HoldText(job, units, static_cast<uint32_t>(StringToLong(field(6))));
        if (!held)
            return RefuseText(job);
        std::u16string text;
        if (!ConvertText(rawText, text, m_s.Session().EngineStop, TerminalGone()))
            return u"";
        DeviceRect r{num(2), num(3), num(4), num(5)};
        dc.DrawText(text, r, static_cast<uint32_t>(StringToLong(field(6))));
        return u"OK";
    }
    case 12:
        return DrawImage(f, job);
    default:
        m_s.Log(u"1.195", u"Unsupported HDC function request received!", IntToString(command));
        job.result = -14;
        job.done = true;
        return NotOk(u"Unsupported function request received!\r\n" + IntToString(command));
    }
}

std::shared_ptr<void> PrintSession::HoldText(PrintJob& job, size_t units, uint32_t format)
{
    auto held = std::make_shared<PageHold>();
    if (units == 0)
        return held;
    const int64_t bytes = int64_t(std::min<size_t>(units, INT64_MAX / kPageTextBytesPerUnit)) * kPageTextBytesPerUnit;
    CMemoryBudget& budget = PrintImageMemory();
    // Never waits: a refusal is the answer.
    if (m_held->fetch_add(bytes) + bytes > std::min(budget.Capacity(), m_terminalShare) ||
        !budget.TryTake(bytes, std::chrono::milliseconds(0))) {
        m_held->fetch_sub(bytes);
        return nullptr;
    }
    held->Reservation = CMemoryReservation(budget, bytes);
    held->TerminalHeld = m_held;
    // With a tab count the second byte of the format is that count, not flags.
    const uint32_t flags = (format & kDtTabStop) != 0 ? (format & ~0xFF00u) : format;
    if (!job.measuring && (flags & kDtCalcRect) == 0)
        job.dc->KeepWithPage(held); // drawn: it stays until the page is out
    return held;
}

std::u16string PrintSession::RefuseText(PrintJob& job)
{
    m_s.Log(u"1.183", kPageError, u"the page's text is beyond the print memory");
    job.result = -20;
    job.done = true;
    return NotOk(std::u16string(kPageError) + u"\r\n");
}

std::u16string PrintSession::EndDocument(PrintJob& job)
{
    m_s.Log(u"1.178", u"HDC End Document");
    job.done = true;
    if (job.measuring)
        return u"OK";
    if (!job.dc->EndPage() || job.Oversized()) {
        m_s.Log(u"1.179", kPageError,
                job.Oversized() ? u"the document is larger than PrintDocumentMaxSize" : u"the page could not be ended");
        job.result = -9;
        return NotOk(std::u16string(kPageError) + u"\r\n");
    }
    std::string error;
    if (!Deliver(job, error)) {
        m_s.Log(u"1.180", kPageError, FromUtf8(error));
        job.result = -10;
        return NotOk(std::u16string(kPageError) + u"\r\n" + FromUtf8(error));
    }
    return u"OK";
}

bool PrintSession::Deliver(PrintJob& job, std::string& error)
{
    if (!job.dc->Finish(error))
        return false;
    job.dc.reset();
    // The document is drawn: its hand-over to the queue holds no other terminal's page-out.
    CPrintDevice::Command::Leave();
    if (job.Oversized()) {
        error = "the document is larger than PrintDocumentMaxSize";
        return false;
    }
    if (!job.redirect.empty()) {
        // Root writes the file through the folders on its way as they are now, not as the start saw them.
        if (const std::string changeable = RootMayNotOpen(
                ReopenedSettingPaths(SettingReopen::PrintDocument, m_s.Configuration().ConfigurationsIniPath,
                                     FromUtf8(job.redirect), HttpServiceSettings{}));
            !changeable.empty()) {
            m_s.Log(kRootRefusalLog, RootRefusalText(changeable));
            error = ToUtf8(kRootRefusalReason);
            return false;
        }
        return WriteRedirectFile(job.pdfPath, job.redirect, error, m_s.Session().EngineStop);
    }
    const UniqueFd document(OpenRegularFileForReading(job.pdfPath, O_NOFOLLOW));
    if (!document) {
        error = "cannot read the document";
        return false;
    }
    PrintJobRequest request;
    request.Printer = ToUtf8(job.printer);
    request.Document = document.Get();
    request.Title = ToUtf8(kDocumentName);
    // The page-out before took its own time: the submission has its half time-out from now.
    const CupsCallBound cups = CupsBound();
    return SubmitPrintJob(request, error) > 0;
}

std::u16string PrintSession::DrawImage(const std::vector<std::u16string>& f, PrintJob& job)
{
    auto field = [&](size_t n) -> std::u16string { return n < f.size() ? f[n] : u""; };
    m_s.Log(u"1.192", u"HDC DrawImage", u"X:" + LogExcerpt(field(3)) + u", Y:" + LogExcerpt(field(4)));

    const std::string temp = TempPath(m_s.Configuration().PrintTempFolder, "VDI", "");
    const std::filesystem::path tempPath(temp);
    const std::u16string folder = FromUtf8(tempPath.parent_path().string());
    const std::u16string package =
        FromUtf8(tempPath.filename().string()) + (m_s.Session().CompressionType == 2 ? u".LZM" : u".ZIP");
    int32_t received = -1;
    if (!temp.empty() && m_receive)
        received = m_receive(u"R", package, StringToInt(field(2)), folder, folder, u"");
    m_s.SetRequestStatus(u"PRINT SESSION OPEN");

    auto fail = [&](const char16_t* number, std::u16string_view log, int32_t result, std::u16string_view reply) {
        if (!temp.empty())
            ::unlink(temp.c_str());
        m_s.Log(number, log);
        job.result = result;
        job.done = true;
        return NotOk(reply);
    };
    // A failed transfer ends the document after this command, which goes on: the temporary
    // file is this command's own, so it holds the whole picture or nothing loadable.
    if (received != 0) {
        m_s.Log(u"1.169", u"Error receiving file: " + FromUtf8(temp));
        job.result = -22;
        job.done = true;
    }

    const std::u16string name = field(1);
    const std::u16string end = name.size() >= 3 ? ToUpper(name.substr(name.size() - 3)) : u"";
    ImageFormat format = FormatFromName(temp);
    if (end == u"BMP")
        format = ImageFormat::Bmp;
    else if (end == u"JPG")
        format = ImageFormat::Jpeg;
    else if (end == u"GIF")
        format = ImageFormat::Gif;
    else if (end == u"PCX")
        format = ImageFormat::Pcx;
    const int32_t x = StringToInt(field(3)), y = StringToInt(field(4));
    const int32_t width = StringToInt(field(5)), height = StringToInt(field(6));
    // The picture waits for room in the engine's picture memory, and only so long that the
    // terminal (which gets no keep-alive here) does not give up: half its time-out in all.
    // Beyond the terminal's share (all its sessions) it never waits: that room is kept for others.
    CMemoryBudget& budget = PrintImageMemory();
    CMemoryReservation reservation;
    const CSessionWait wait(m_s.Session());
    const auto waitEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(wait.TimeoutSeconds()) * 500);
    DecodeLimits limits;
    // A PDF page copies the pixels when it is put out; the measuring surface draws at once.
    limits.ExtraPerPixel = job.measuring ? 0 : kPageOutBytesPerPixel;
    // The place on the page in device pixels (a mirrored place is as large).
    auto side = [](int32_t v) { return v == INT32_MIN ? INT32_MAX : std::max(1, std::abs(v)); };
    limits.FitWidth = side(width);
    limits.FitHeight = side(height);
    limits.Stop = m_s.Session().EngineStop;
    limits.Gone = TerminalGone();
    // The terminal's share counts what all its sessions hold and what this picture takes now.
    struct Counted
    {
        std::shared_ptr<std::atomic<int64_t>> Held;
        int64_t Bytes = 0;
        ~Counted() { Held->fetch_sub(Bytes); }
    } counted{m_held};
    limits.Admit = [&](int64_t bytes) {
        if (bytes <= 0)
            return true;
        if (m_held->fetch_add(bytes) + bytes > std::min(budget.Capacity(), m_terminalShare)) {
            m_held->fetch_sub(bytes);
            return false;
        }
        counted.Bytes += bytes;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(waitEnd - std::chrono::steady_clock::now());
        // Ends at once when the engine stops; what was taken is held by the reservation.
        const RoomSlice slice = [&](CSessionWait::Ms within, const RoomTry& tryFor)
        {
            const SessionWaitEnd end = wait.Until(tryFor, {}, within);
            if (end == SessionWaitEnd::Done)
                return false;
            if (end == SessionWaitEnd::Stopped)
                return true;
            // Pages of other terminals that have held their pictures too long give their room
            // up; it is taken at the next turn.
            ReclaimPictureHolds(m_s.Session().TerminalNumber, m_holdBound);
            return wait.TerminalLeft();
        };
        const bool taken = WaitForRoom([&](CSessionWait::Ms within) { return budget.TryTake(bytes, within); },
                                       std::max(left, std::chrono::milliseconds(1)), slice) == RoomWait::Done;
        if (taken)
            reservation.Grow(budget, bytes);
        else
        {
            m_held->fetch_sub(bytes);
            counted.Bytes -= bytes;
        }
        return taken;
    };
    DecodedImage image;
    const bool loaded = !temp.empty() && LoadImageFile(temp, format, image, nullptr, limits);
    if (!temp.empty())
        ::unlink(temp.c_str());
    if (!loaded)
        return fail(u"1.193", u"Error loading image file!", -23, u"Error loading image file!");
    // The file and what the decoder needed beside the pixels are free again; the pixels (and
    // their page-out copy) stay with the page, counted in the terminal's share until it is out.
    const int64_t kept = int64_t(image.pixels.size()) * (int64_t(sizeof(uint32_t)) + limits.ExtraPerPixel);
    reservation.Shrink(kept);
    auto held = std::make_shared<PageHold>();
    held->Reservation = std::move(reservation);
    held->TerminalHeld = m_held;
    // What the page keeps moves from this command's count to the page's.
    m_held->fetch_sub(counted.Bytes - held->Reservation.Bytes());
    counted.Bytes = 0;
    job.dc->DrawImage(std::move(image), x, y, width, height, std::move(held));
    return u"OK";
}

} // namespace

int RunPrintSession(CSincroniza& session, const FileReceiver& receiveFile)
{
    // The terminal waits for each answer without keep-alives: a silent print server fails the
    // command within half its time-out, so that the failure still reaches it.
    PrintSession print(session, receiveFile);
    return print.Run();
}

double StringToDouble(std::u16string_view text)
{
    std::string narrow;
    size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t'))
        ++i;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        narrow += static_cast<char>(text[i++]);
    for (; i < text.size(); ++i) {
        const char16_t c = text[i];
        if ((c >= u'0' && c <= u'9') || c == u'.' || c == u'e' || c == u'E' || c == u'+' || c == u'-')
            narrow += static_cast<char>(c);
        else
            break;
    }
    const char* begin = narrow.data();
    bool negative = false;
    if (!narrow.empty() && (narrow[0] == '+' || narrow[0] == '-')) {
        negative = narrow[0] == '-';
        ++begin;
    }
    double value = 0;
    const auto [ptr, ec] = std::from_chars(begin, narrow.data() + narrow.size(), value, std::chars_format::general);
    if (ec != std::errc() || ptr == begin || !std::isfinite(value))
        return 0;
    return negative ? -value : value;
}

int32_t StringToLong(std::u16string_view text)
{
    return StringToInt(text);
}

std::u16string FormatFixed3(double value)
{
    if (!std::isfinite(value))
        return u"0";
    const double scaled = std::floor(std::fabs(value) * 1000.0 + 0.5);
    const bool negative = value < 0 && scaled > 0;
    if (scaled >= 9.0e15) {
        char buffer[64];
        const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 0);
        return Widen(std::string_view(buffer, size_t(r.ptr - buffer)));
    }
    const long long n = static_cast<long long>(scaled);
    std::string text = std::to_string(n / 1000);
    const long long frac = n % 1000;
    if (frac != 0) {
        std::string f{char('0' + frac / 100), char('0' + frac / 10 % 10), char('0' + frac % 10)};
        while (!f.empty() && f.back() == '0')
            f.pop_back();
        text += "." + f;
    }
    return Widen((negative ? "-" : "") + text);
}

uint32_t ParseForeColor(std::u16string_view digits)
{
    auto part = [&](size_t at) -> uint32_t {
        if (at >= digits.size())
            return 0;
        return static_cast<uint32_t>(StringToInt(digits.substr(at, 3))) & 0xFF;
    };
    return part(0) + part(3) * 256 + part(6) * 65536;
}

PaperSetup MakePaperSetup(int32_t widthMm, int32_t heightMm, bool dontSetupPaper)
{
    PaperSetup paper;
    if (dontSetupPaper || widthMm < 1 || heightMm < 1)
        return paper;
    paper.Apply = true;
    paper.PageWidthMm = widthMm;
    paper.PageHeightMm = heightMm;
    if (widthMm >= 200 || heightMm >= 200)
        paper.Orientation = widthMm > heightMm ? 2 : 1;
    const int64_t w = int64_t(widthMm) * 10, h = int64_t(heightMm) * 10;
    paper.Valid = w <= kMaxPaperTenths && h <= kMaxPaperTenths;
    if (!paper.Valid)
        return paper;
    paper.PaperWidth = static_cast<int32_t>(paper.Orientation == 2 ? h : w);
    paper.PaperLength = static_cast<int32_t>(paper.Orientation == 2 ? w : h);
    return paper;
}

bool WriteRedirectFile(const std::string& document, const std::string& target, std::string& error,
                       const std::atomic<bool>* stop)
{
    std::lock_guard guard(g_redirectLock);
    const std::filesystem::path to(target);
    std::string temp = (to.parent_path() / ("." + to.filename().string() + ".XXXXXX")).string();
    const int out = ::mkstemp(temp.data());
    if (out < 0) {
        error = "cannot create a file beside " + target + ": " + ToUtf8(GetLastErrorText());
        return false;
    }
    const int in = ::open(document.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = in >= 0;
    char buffer[65536];
    bool stopped = false;
    while (ok) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            stopped = true;
            ok = false;
            break;
        }
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            ok = false;
            break;
        }
        ok = WriteFully(out, buffer, static_cast<size_t>(n));
    }
    if (in >= 0)
        ::close(in);
    ok = ok && ::fchmod(out, 0640) == 0 && ::fsync(out) == 0;
    ok = ::close(out) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        error = stopped ? "the engine stops" : "cannot write " + target + ": " + ToUtf8(GetLastErrorText());
        ::unlink(temp.c_str());
    }
    return ok;
}

} // namespace tess
