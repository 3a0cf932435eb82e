#include "platform/Printers.h"

#include <cups/cups.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tess
{

namespace
{

thread_local const CupsCallBound* t_bound = nullptr;

std::string LastCupsError()
{
    const char* text = cupsLastErrorString();
    return text != nullptr ? text : "unknown CUPS error";
}

struct Waiting
{
    const CupsCallBound* Bound = nullptr;
    bool GaveUp = false; // the bound ended the call, not the server
};

// libcups calls this after every quarter second in which the server took and gave nothing.
int KeepWaiting(http_t*, void* data)
{
    auto* waiting = static_cast<Waiting*>(data);
    if (!waiting->Bound->Stopping() && std::chrono::steady_clock::now() < waiting->Bound->Deadline())
        return 1;
    waiting->GaveUp = true;
    return 0;
}

// The connection one call uses: libcups' own, or under a bound one of the call's own.
class Server
{
public:
    Server()
    {
        if (t_bound == nullptr)
            return;
        m_bounded = true;
        // Short attempts, so that a stop is seen; a refusal is final.
        while (m_http == nullptr && !t_bound->Stopping() && std::chrono::steady_clock::now() < t_bound->Deadline()) {
            const auto started = std::chrono::steady_clock::now();
            int cancel = 0;
            m_http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 250, &cancel);
            if (m_http == nullptr && std::chrono::steady_clock::now() - started < std::chrono::milliseconds(200))
                break;
        }
        if (m_http != nullptr) {
            m_waiting.Bound = t_bound;
            httpSetTimeout(m_http, 0.25, KeepWaiting, &m_waiting);
        }
    }
    ~Server()
    {
        if (m_bounded && m_http != nullptr)
            httpClose(m_http);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    http_t* Get() const { return m_bounded ? m_http : CUPS_HTTP_DEFAULT; }
    bool Bounded() const { return m_bounded; }
    // A bounded call that found no server to talk to.
    bool Unreachable() const { return m_bounded && m_http == nullptr; }
    std::string Why() const
    {
        if (t_bound != nullptr && t_bound->Stopping())
            return "the engine stops";
        if (t_bound != nullptr && std::chrono::steady_clock::now() >= t_bound->Deadline())
            return "the print server did not answer within " + std::to_string(t_bound->IdleSeconds()) + " s";
        return "the print server cannot be reached";
    }
    // Why the last call failed: libcups' own text, unless the bound ended it (libcups then
    // gives the text of an errno nobody set, "Success").
    std::string Error() const { return m_waiting.GaveUp || Unreachable() ? Why() : LastCupsError(); }

private:
    bool m_bounded = false;
    http_t* m_http = nullptr;
    Waiting m_waiting;
};

struct Dests
{
    int count = 0;
    cups_dest_t* list = nullptr;
    ~Dests() { cupsFreeDests(count, list); }
};

// A bounded call asks the server itself on its own connection: libcups' destination functions
// open the thread's default connection for the default printer behind the caller's back, with
// libcups' own long waits.
ipp_t* Ask(http_t* http, ipp_t* request)
{
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ipp_t* response = cupsDoRequest(http, request, "/");
    if (response != nullptr && ippGetStatusCode(response) > IPP_STATUS_OK_CONFLICTING) {
        ippDelete(response);
        return nullptr;
    }
    return response;
}

// A queue's attributes (a printer, else a class); null when there is none or no answer.
ipp_t* QueueAttributes(http_t* http, const std::string& name)
{
    static const char* const wanted[] = {"printer-name", "printer-resolution-default", "media-default"};
    for (const char* kind : {"/printers/%s", "/classes/%s"}) {
        char uri[HTTP_MAX_URI];
        httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), kind,
                         name.c_str());
        ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
        ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, wanted);
        if (ipp_t* response = Ask(http, request))
            return response;
        if (cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND)
            return nullptr;
    }
    return nullptr;
}

std::string MissingQueueError(const Server& server)
{
    if (server.Bounded() && server.Error() != LastCupsError())
        return server.Error();
    return cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND || cupsLastError() <= IPP_STATUS_OK_CONFLICTING
               ? "The printer or class does not exist."
               : LastCupsError();
}

void ReadResolution(ipp_attribute_t* res, PrinterCaps& caps)
{
    if (res == nullptr)
        return;
    int y = 0;
    ipp_res_t units = IPP_RES_PER_INCH;
    int x = ippGetResolution(res, 0, &y, &units);
    if (units == IPP_RES_PER_CM) {
        x = static_cast<int>(x * 2.54 + 0.5);
        y = static_cast<int>(y * 2.54 + 0.5);
    }
    if (x >= 72 && x <= 4800 && y >= 72 && y <= 4800) {
        caps.DpiX = x;
        caps.DpiY = y;
    }
}

} // namespace

CupsCallBound::CupsCallBound(int idleSeconds, const std::atomic<bool>* stop)
    : m_idleSeconds(idleSeconds < 1 ? 1 : idleSeconds),
      m_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(m_idleSeconds)), m_stop(stop),
      m_outer(t_bound)
{
    t_bound = this;
}

CupsCallBound::~CupsCallBound()
{
    t_bound = m_outer;
}

std::vector<std::string> ListPrinters(std::string* error)
{
    Server server;
    if (server.Unreachable()) {
        if (error != nullptr)
            *error = server.Why();
        return {};
    }
    if (server.Bounded()) {
        std::vector<std::string> names;
        static const char* const wanted[] = {"printer-name"};
        ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
        ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1, nullptr, wanted);
        ipp_t* response = Ask(server.Get(), request);
        for (ipp_attribute_t* a = response != nullptr ? ippFirstAttribute(response) : nullptr; a != nullptr;
             a = ippNextAttribute(response))
            if (ippGetName(a) != nullptr && std::string(ippGetName(a)) == "printer-name")
                names.emplace_back(ippGetString(a, 0, nullptr));
        if (response == nullptr && error != nullptr && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND)
            *error = server.Error();
        ippDelete(response);
        return names;
    }
    Dests dests;
    dests.count = cupsGetDests2(server.Get(), &dests.list);
    std::vector<std::string> names;
    for (int i = 0; i < dests.count; ++i)
        if (dests.list[i].instance == nullptr) // instances are option sets of one queue
            names.emplace_back(dests.list[i].name);
    if (dests.count == 0 && error != nullptr && cupsLastError() > IPP_STATUS_OK_CONFLICTING)
        *error = LastCupsError();
    return names;
}

std::string DefaultPrinter()
{
    Server server;
    if (server.Unreachable())
        return "";
    if (server.Bounded()) {
        for (const char* variable : {"LPDEST", "PRINTER"})
            if (const char* value = std::getenv(variable); value != nullptr && *value != '\0' &&
                                                            std::string(value) != "lp")
                return value;
        ipp_t* response = Ask(server.Get(), ippNewRequest(IPP_OP_CUPS_GET_DEFAULT));
        ipp_attribute_t* attr = response != nullptr ? ippFindAttribute(response, "printer-name", IPP_TAG_NAME) : nullptr;
        const char* value = attr != nullptr ? ippGetString(attr, 0, nullptr) : nullptr;
        std::string name = value != nullptr ? value : "";
        ippDelete(response);
        return name;
    }
    const char* name = cupsGetDefault2(server.Get());
    return name != nullptr ? name : "";
}

PrinterCaps QueryPrinter(const std::string& name)
{
    PrinterCaps caps;
    if (name.empty()) {
        caps.Error = "no printer name";
        return caps;
    }
    Server server;
    if (server.Unreachable()) {
        caps.Error = server.Why();
        return caps;
    }
    http_t* http = server.Get();
    if (server.Bounded()) {
        ipp_t* response = QueueAttributes(http, name);
        if (response == nullptr) {
            caps.Error = MissingQueueError(server);
            return caps;
        }
        caps.Exists = true;
        ReadResolution(ippFindAttribute(response, "printer-resolution-default", IPP_TAG_RESOLUTION), caps);
        ipp_attribute_t* media = ippFindAttribute(response, "media-default", IPP_TAG_ZERO);
        const char* keyword = media != nullptr ? ippGetString(media, 0, nullptr) : nullptr;
        pwg_media_t* size = keyword != nullptr ? pwgMediaForPWG(keyword) : nullptr;
        if (size == nullptr && keyword != nullptr)
            size = pwgMediaForLegacy(keyword);
        if (size != nullptr && size->width > 0 && size->length > 0) {
            caps.MediaWidthMm = size->width / 100.0;
            caps.MediaHeightMm = size->length / 100.0;
        }
        ippDelete(response);
        return caps;
    }
    cups_dest_t* dest = cupsGetNamedDest(http, name.c_str(), nullptr);
    if (dest == nullptr) {
        caps.Error = LastCupsError();
        return caps;
    }
    caps.Exists = true;
    if (cups_dinfo_t* info = cupsCopyDestInfo(http, dest)) {
        ReadResolution(cupsFindDestDefault(http, dest, info, "printer-resolution"), caps);
        cups_size_t size{};
        if (cupsGetDestMediaDefault(http, dest, info, 0, &size) && size.width > 0 && size.length > 0) {
            caps.MediaWidthMm = size.width / 100.0;
            caps.MediaHeightMm = size.length / 100.0;
        }
        cupsFreeDestInfo(info);
    }
    cupsFreeDests(1, dest);
    return caps;
}

int SubmitPrintJob(const PrintJobRequest& request, std::string& error)
{
    // libcups reports a missing queue with the text of ENOENT; say it the way lp does.
    Server server;
    if (server.Unreachable()) {
        error = server.Why();
        return 0;
    }
    http_t* http = server.Get();
    if (server.Bounded()) {
        ipp_t* queue = QueueAttributes(http, request.Printer);
        if (queue == nullptr) {
            error = MissingQueueError(server);
            return 0;
        }
        ippDelete(queue);
    } else {
        cups_dest_t* dest = cupsGetNamedDest(http, request.Printer.c_str(), nullptr);
        if (dest == nullptr) {
            error = MissingQueueError(server);
            return 0;
        }
        cupsFreeDests(1, dest);
    }
    int optionCount = 0;
    cups_option_t* options = nullptr;
    const std::string copies = std::to_string(request.Copies < 1 ? 1 : request.Copies);
    optionCount = cupsAddOption("copies", copies.c_str(), optionCount, &options);
    if (request.Document < 0) {
        cupsFreeOptions(optionCount, options);
        error = "no document to print";
        return 0;
    }
    // One Print-Job request carries the document a piece at a time, with a stop check between:
    // libcups' own upload of a file looks at nothing while the server keeps taking data. cupsd
    // makes the job only once the whole request is in, so a stop that leaves the request
    // unfinished on a connection that then closes leaves no job behind (a job made first by
    // Create-Job would wait in the queue for its document).
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
                     request.Printer.c_str());
    const std::string resource = "/printers/" + request.Printer;
    ipp_t* ipp = ippNewRequest(IPP_OP_PRINT_JOB);
    ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, request.Title.c_str());
    ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, CUPS_FORMAT_AUTO);
    cupsEncodeOptions2(ipp, optionCount, options, IPP_TAG_OPERATION);
    cupsEncodeOptions2(ipp, optionCount, options, IPP_TAG_JOB);
    cupsFreeOptions(optionCount, options);
    // Chunked: a request cut before its last chunk is never whole to the server.
    http_status_t status = cupsSendRequest(http, ipp, resource.c_str(), 0);
    ippDelete(ipp);
    std::vector<char> piece(kSubmitPiece);
    int64_t sent = 0;
    bool failed = false;
    while (status == HTTP_STATUS_CONTINUE) {
        if (t_bound != nullptr && t_bound->Stopping()) {
            error = "the engine stops";
            return 0;
        }
        // A server that keeps taking data never lets libcups look at the bound: a document that
        // does not end (a huge sparse file, one that grows as it is read) is cut here.
        if (t_bound != nullptr && std::chrono::steady_clock::now() >= t_bound->Deadline())
        {
            error = "the print server did not take the document within " +
                    std::to_string(t_bound->IdleSeconds()) + " s";
            return 0;
        }
        const ssize_t n = ::pread(request.Document, piece.data(), piece.size(), sent);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            failed = n < 0;
            break;
        }
        status = cupsWriteRequestData(http, piece.data(), size_t(n));
        sent += n;
        if (request.Sent)
            request.Sent(sent);
    }
    if (failed || status != HTTP_STATUS_CONTINUE) {
        error = failed ? "cannot read the document" : server.Error();
        if (server.Bounded())
            return 0; // the connection closes with the request unfinished
        // libcups' shared connection stays open: the request ends, and its job is cancelled.
        ipp_t* response = cupsGetResponse(http, resource.c_str());
        ipp_attribute_t* id = response != nullptr ? ippFindAttribute(response, "job-id", IPP_TAG_INTEGER) : nullptr;
        if (id != nullptr)
            cupsCancelJob2(http, request.Printer.c_str(), ippGetInteger(id, 0), 0);
        ippDelete(response);
        return 0;
    }
    ipp_t* response = cupsGetResponse(http, resource.c_str());
    ipp_attribute_t* id = response != nullptr && ippGetStatusCode(response) <= IPP_STATUS_OK_CONFLICTING
                              ? ippFindAttribute(response, "job-id", IPP_TAG_INTEGER)
                              : nullptr;
    const int job = id != nullptr ? ippGetInteger(id, 0) : 0;
    ippDelete(response);
    if (job <= 0) {
        error = server.Error();
        return 0;
    }
    error.clear();
    return job;
}

PrintJobState GetPrintJobState(int jobId, std::string* message)
{
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    char uri[64];
    std::snprintf(uri, sizeof uri, "ipp://localhost/jobs/%d", jobId);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    static const char* const wanted[] = {"job-state", "job-state-message"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, wanted);
    Server server;
    if (server.Unreachable()) {
        ippDelete(request);
        if (message != nullptr)
            *message = server.Why();
        return PrintJobState::Unknown;
    }
    ipp_t* response = cupsDoRequest(server.Get(), request, "/");
    if (response == nullptr || ippGetStatusCode(response) > IPP_STATUS_OK_CONFLICTING) {
        if (message != nullptr)
            *message = server.Error();
        ippDelete(response);
        return PrintJobState::Unknown;
    }
    PrintJobState state = PrintJobState::Unknown;
    if (ipp_attribute_t* attr = ippFindAttribute(response, "job-state", IPP_TAG_ENUM)) {
        switch (ippGetInteger(attr, 0)) {
        case IPP_JSTATE_PENDING:
        case IPP_JSTATE_HELD:
        case IPP_JSTATE_PROCESSING:
            state = PrintJobState::Waiting;
            break;
        case IPP_JSTATE_COMPLETED:
            state = PrintJobState::Completed;
            break;
        default:
            state = PrintJobState::Failed;
            break;
        }
    }
    if (message != nullptr) {
        ipp_attribute_t* text = ippFindAttribute(response, "job-state-message", IPP_TAG_TEXT);
        const char* value = text != nullptr ? ippGetString(text, 0, nullptr) : nullptr;
        *message = value != nullptr ? value : "";
    }
    ippDelete(response);
    return state;
}

} // namespace tess
