#include "engine/services/PdfPrint.h"

#include "common/DateHelpers.h"
#include "common/FileHelpers.h"
#include "common/Ini.h"
#include "common/TextHelpers.h"
#include "common/UniqueFd.h"
#include "engine/host/DadosCarregados.h"
#include "engine/link/FrameLayer.h"
#include "engine/link/SessionWait.h"
#include "engine/services/FileTransfer.h"
#include "engine/session/SecurityPolicy.h"
#include "engine/session/Sincroniza.h"
#include "platform/Printers.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tess
{

namespace
{

constexpr char16_t kDenied[] = u"Print PDF permission denied by Tessaline security policy!";

std::u16string RequestText(CSincroniza& session)
{
    const CFrameLayer& f = session.Frames();
    if (f.PayloadLength() <= 0)
        return u"";
    return session.Utf8() == 1 ? Utf8ToString(f.Payload(), f.PayloadLength())
                               : BytesToString(f.Payload(), f.PayloadLength(), false);
}

std::u16string Slice(std::u16string_view text, size_t from, size_t count)
{
    return from < text.size() ? std::u16string(text.substr(from, count)) : u"";
}

} // namespace

PrintWaitEnd PrintFileOnQueue(CSincroniza& session, const std::string& printer, int document, int32_t copies,
                              const std::string& title, int32_t timeoutSeconds, std::u16string& error)
{
    error.clear();
    // The submission sends no keep-alives: its calls (the default printer's included) end
    // within half the time-out together.
    const CSessionWait bounds(session.Session());
    const int callSeconds = std::max(1, bounds.TimeoutSeconds() / 2);
    const CupsCallBound cups(callSeconds, session.Session().EngineStop);
    PrintJobRequest request;
    request.Printer = printer.empty() ? DefaultPrinter() : printer;
    request.Document = document;
    request.Title = title;
    request.Copies = copies;
    std::string why;
    const int job = request.Printer.empty() ? 0 : SubmitPrintJob(request, why);
    if (job <= 0) {
        error = request.Printer.empty() ? u"No default printer!" : FromUtf8(why);
        return PrintWaitEnd::Failed;
    }
    if (timeoutSeconds <= 0)
        return PrintWaitEnd::Completed;

    // The session's one wait: "96" at its negotiated pace, an end at once when the engine stops.
    const CSessionWait waits(session.Session());
    PrintJobState state = PrintJobState::Waiting;
    std::string message;
    auto asked = std::chrono::steady_clock::time_point{};
    const auto poll = [&](CSessionWait::Ms slice) {
        const auto now = std::chrono::steady_clock::now();
        if (now - asked >= std::chrono::milliseconds(250)) {
            asked = now;
            // Keep-alives go between the polls, so each has the half time-out of its own.
            const CupsCallBound each(callSeconds, session.Session().EngineStop);
            state = GetPrintJobState(job, &message);
            if (state != PrintJobState::Waiting)
                return true;
        }
        std::this_thread::sleep_for(slice);
        return false;
    };
    const auto keepAlive = [&] { return session.SendCode(KeepAliveCode, u"", 0); };
    switch (waits.Until(poll, keepAlive, std::chrono::seconds(timeoutSeconds))) {
    case SessionWaitEnd::Done:
        break;
    case SessionWaitEnd::TimedOut:
        error = u"Timeout waiting for print job " + IntToString(job) + u" to finish!";
        return PrintWaitEnd::TimedOut;
    case SessionWaitEnd::Stopped:
        return PrintWaitEnd::Stopped;
    case SessionWaitEnd::LinkLost:
        return PrintWaitEnd::LinkLost;
    }
    if (state == PrintJobState::Completed)
        return PrintWaitEnd::Completed;
    if (state == PrintJobState::Failed)
        error = u"Print job " + IntToString(job) + u" failed!" + (message.empty() ? u"" : u" " + FromUtf8(message));
    else
        error = u"Unable to follow print job " + IntToString(job) + u": " + FromUtf8(message);
    return PrintWaitEnd::Failed;
}

PrintRequestEnd HandlePrintPdf(CSincroniza& session, const StoredFileReceiver& receive)
{
    if (!session.CheckPermission(PermissionPrintPdf, u"", u"", u"", u"", u"")) {
        session.Log(u"1.252", kDenied);
        session.SendCode(u"23", std::u16string(u"0") + kDenied);
        return PrintRequestEnd::EndSession;
    }
    session.SetRequestStatus(u"Print PDF File");
    const std::u16string payload = RequestText(session);
    const int32_t copies = StringToInt(Slice(payload, 0, 10));
    const int32_t size = StringToInt(Slice(payload, 10, 10));
    const std::u16string printer = Slice(payload, 20, std::u16string::npos);
    session.SetRequestStatus(u"Print PDF File", printer + u": " + IntToString(copies));
    session.Log(u"1.23", u"Print PDF on  " + LogExcerpt(printer) + u" (" + IntToString(copies) + u" copies)");

    CDadosCarregados& configuration = session.Configuration();
    auto stamp = [&] {
        std::u16string date, time;
        GetLocalDateTimeText(&date, &time);
        return date + u"_" + time + u"_" + MakeUniqueId(&configuration.UniqueIdLock);
    };
    const std::u16string fileName = u"PDF_TEMP_FILE_" + stamp() + u".PDF.ZIP";
    session.Log(u"1.24", u"Receiving file: " + LogExcerpt(fileName));
    const std::u16string printFolder = configuration.ProgramFolder + u"/PDF_PRINT";
    std::error_code ec;
    std::filesystem::create_directories(ToUtf8(printFolder), ec);
    // The engine's own work folder, held open: nobody else may put anything in it.
    HeldWorkFolder held;
    held.OpenNew(session.Context().TerminalFolder + u"/ToPC", u"TempR_" + stamp(), 0700);
    const std::u16string receiving = held.Path();

    std::u16string document;
    for (;;) {
        const int32_t r = receive(u"C", fileName, size, receiving, printFolder, &document);
        if (r == 0)
            break;
        session.Log(u"1.25", u"Error receiving file: " + LogExcerpt(fileName));
        if (r != 1 || !session.ReceiveFrame() || session.Frames().RequestCode() != u"22") {
            held.Remove();
            return PrintRequestEnd::EndSession;
        }
        session.Log(u"1.166", u"Retry... " + LogExcerpt(fileName));
    }
    held.Remove();
    session.Log(u"1.26", u"Received file: " + LogExcerpt(fileName));

    CIni ini;
    ini.SetFileName(configuration.ConfigurationsIniPath);
    const int32_t maxCopies =
        std::max(1, ini.GetInt(u"General", u"PrintPdfMaxCopies", kDefaultPrintPdfMaxCopies));
    const int32_t jobTimeout =
        std::clamp(ini.GetInt(u"General", u"PrintPdfJobTimeout", kDefaultPrintPdfJobTimeout), 1, 86400);
    const int32_t used = std::max(1, copies);

    std::u16string error;
    bool linkLost = false;
    // The document is opened once, never through a link nor waiting on a FIFO: PDF_PRINT is a
    // folder the service's group may write in, and a member could put anything under its name.
    // The queue reads it through this descriptor.
    const int documentFd = OpenRegularFileForReading(ToUtf8(document), O_NOFOLLOW);
    const UniqueFd closeDocument(documentFd);
    if (used > maxCopies) {
        error = u"Too many copies: at most " + IntToString(maxCopies) + u" may be printed at once!";
    } else if (documentFd < 0) {
        error = u"Unable to open file " + LogExcerpt(GetFileNameFromPath(document)) + u" for printing!";
    } else {
        // One job with the copies: CUPS prints PDF itself, and a failure of any copy fails the job.
        const PrintWaitEnd end = PrintFileOnQueue(session, ToUtf8(printer), documentFd, used,
                                                  ToUtf8(GetFileNameFromPath(document)), jobTimeout, error);
        linkLost = end == PrintWaitEnd::LinkLost || end == PrintWaitEnd::Stopped;
    }
    ::unlink(ToUtf8(document).c_str());
    session.SetRequestStatus(u"Finished printing", printer + u": " + IntToString(used));
    if (!error.empty())
        session.Log(u"1.28", u"Finished printing with errors!", error);
    else
        session.Log(u"1.27", u"Finished printing.");
    if (linkLost)
        return PrintRequestEnd::EndSession;
    const bool sent = session.SendCode(u"23", error.empty() ? std::u16string(u"1") : u"0" + error);
    return sent ? PrintRequestEnd::ReadEndFrame : PrintRequestEnd::EndSession;
}

bool PrintShellFile(CSincroniza& session, int document, const std::string& posixFile, bool wait,
                    int32_t timeoutSeconds, std::u16string& error)
{
    int32_t bound = 0;
    if (wait) {
        CIni ini;
        ini.SetFileName(session.Configuration().ConfigurationsIniPath);
        bound = timeoutSeconds > 0
                    ? timeoutSeconds
                    : std::clamp(ini.GetInt(u"General", u"PrintPdfJobTimeout", kDefaultPrintPdfJobTimeout), 1, 86400);
    }
    const std::string title = ToUtf8(GetFileNameFromPath(FromUtf8(posixFile)));
    const PrintWaitEnd end = PrintFileOnQueue(session, "", document, 1, title, bound, error);
    return end != PrintWaitEnd::LinkLost && end != PrintWaitEnd::Stopped;
}

} // namespace tess
