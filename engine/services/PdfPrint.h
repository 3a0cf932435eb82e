// The "22" request: the terminal sends a PDF document (as a package) with a number of copies
// and a printer name; the engine hands it to that CUPS queue as one job with those copies,
// waits for the job's end (bounded, keep-alives at the session's pace) and answers "23".
// Settings ([General] of Configurations.ini, read at each request):
//   PrintPdfMaxCopies  the most copies one request may ask for (default 99)
//   PrintPdfJobTimeout seconds to wait for the job's end (default 600)
#pragma once

#include "engine/services/PrintSession.h"

#include <cstdint>
#include <string>

namespace tess
{

class CSincroniza;

inline constexpr int32_t kDefaultPrintPdfMaxCopies = 99;
inline constexpr int32_t kDefaultPrintPdfJobTimeout = 600;

enum class PrintRequestEnd
{
    ReadEndFrame, // answered: the session goes on to its end frame
    EndSession,
};

// `receive` stores the document (store mode "C") and gives its path.
using StoredFileReceiver =
    std::function<int32_t(std::u16string_view storeMode, std::u16string_view name, int32_t size,
                          std::u16string_view workFolder, std::u16string_view targetFolder, std::u16string* stored)>;

PrintRequestEnd HandlePrintPdf(CSincroniza& session, const StoredFileReceiver& receive);

enum class PrintWaitEnd
{
    Completed,
    Failed,   // `error` says why
    TimedOut,
    LinkLost, // a keep-alive could not be sent
    Stopped,  // the engine stops: the session ends without a further frame
};

// Submits a document (a regular file open for reading, see PrintJobRequest) to a queue ("" =
// the default queue) as one job with `copies` (the server may stay silent half the session's
// time-out at most, see CupsCallBound) and, when `timeoutSeconds` > 0, waits for the job's end
// while sending "96" at the session's pace (CSessionWait: its negotiated time-out, an end at
// once when the engine stops). Without a wait a submitted job counts as completed.
PrintWaitEnd PrintFileOnQueue(CSincroniza& session, const std::string& printer, int document, int32_t copies,
                              const std::string& title, int32_t timeoutSeconds, std::u16string& error);

// "28" with the verb "print": the document opened from `posixFile` (which names the job) on
// the default queue, one copy; with `wait` the job's end is awaited (timeoutSeconds, or
// PrintPdfJobTimeout when 0 or less). False when the link was lost; otherwise `error` is empty
// on success.
bool PrintShellFile(CSincroniza& session, int document, const std::string& posixFile, bool wait,
                    int32_t timeoutSeconds, std::u16string& error);

} // namespace tess
