#include "platform/Printers.h"

#include <cups/cups.h>

#include <cstdio>

namespace tess
{

namespace
{

std::string LastCupsError()
{
    const char* text = cupsLastErrorString();
    return text != nullptr ? text : "unknown CUPS error";
}

struct Dests
{
    int count = 0;
    cups_dest_t* list = nullptr;
    ~Dests() { cupsFreeDests(count, list); }
};

} // namespace

std::vector<std::string> ListPrinters(std::string* error)
{
    Dests dests;
    dests.count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests.list);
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
    const char* name = cupsGetDefault2(CUPS_HTTP_DEFAULT);
    return name != nullptr ? name : "";
}

PrinterCaps QueryPrinter(const std::string& name)
{
    PrinterCaps caps;
    if (name.empty()) {
        caps.Error = "no printer name";
        return caps;
    }
    cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, name.c_str(), nullptr);
    if (dest == nullptr) {
        caps.Error = LastCupsError();
        return caps;
    }
    caps.Exists = true;
    if (cups_dinfo_t* info = cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest)) {
        if (ipp_attribute_t* res = cupsFindDestDefault(CUPS_HTTP_DEFAULT, dest, info, "printer-resolution")) {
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
        cups_size_t size{};
        if (cupsGetDestMediaDefault(CUPS_HTTP_DEFAULT, dest, info, 0, &size) && size.width > 0 && size.length > 0) {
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
    cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, request.Printer.c_str(), nullptr);
    if (dest == nullptr) {
        error = cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND || cupsLastError() <= IPP_STATUS_OK_CONFLICTING
                    ? "The printer or class does not exist."
                    : LastCupsError();
        return 0;
    }
    cupsFreeDests(1, dest);
    int optionCount = 0;
    cups_option_t* options = nullptr;
    const std::string copies = std::to_string(request.Copies < 1 ? 1 : request.Copies);
    optionCount = cupsAddOption("copies", copies.c_str(), optionCount, &options);
    const int job = cupsPrintFile2(CUPS_HTTP_DEFAULT, request.Printer.c_str(), request.Path.c_str(),
                                   request.Title.c_str(), optionCount, options);
    cupsFreeOptions(optionCount, options);
    if (job <= 0) {
        error = LastCupsError();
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
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    if (response == nullptr || ippGetStatusCode(response) > IPP_STATUS_OK_CONFLICTING) {
        if (message != nullptr)
            *message = LastCupsError();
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
