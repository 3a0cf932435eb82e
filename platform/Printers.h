// The server's printers: CUPS queues reached through libcups, which honours CUPS_SERVER (and
// the client configuration) the way lpstat and lp do. Every call may run on any thread; libcups
// keeps its connection and last error per thread.
//
//     CupsCallBound bound(5, &engineStop);   // this thread's calls, while `bound` lives
//     SubmitPrintJob(request, error);          // all calls end within 5 s
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tess
{

// Bounds the CUPS calls of this thread while it lives: each call opens its own connection to the
// server, and all of them together end within `idleSeconds` of the bound's making (connecting
// included; a call begun later fails at once), or at once (within a quarter second) when
// `*stop` is set. Make one for each request that must be answered in time. Without one,
// libcups' own connection and waits apply.
class CupsCallBound
{
public:
    CupsCallBound(int idleSeconds, const std::atomic<bool>* stop);
    ~CupsCallBound();
    CupsCallBound(const CupsCallBound&) = delete;
    CupsCallBound& operator=(const CupsCallBound&) = delete;

    int IdleSeconds() const { return m_idleSeconds; }
    std::chrono::steady_clock::time_point Deadline() const { return m_deadline; }
    bool Stopping() const { return m_stop != nullptr && m_stop->load(); }

private:
    int m_idleSeconds;
    std::chrono::steady_clock::time_point m_deadline;
    const std::atomic<bool>* m_stop;
    const CupsCallBound* m_outer;
};

// Queue names in the order CUPS gives them (what `lpstat -e` lists). Empty when there are none
// or the server cannot be asked; `error` then says why.
std::vector<std::string> ListPrinters(std::string* error = nullptr);

// The default queue, "" when there is none.
std::string DefaultPrinter();

struct PrinterCaps
{
    bool Exists = false;
    int DpiX = 300; // the queue's default resolution, 300 dpi when it gives none
    int DpiY = 300;
    double MediaWidthMm = 210.0; // its default paper, A4 when it gives none
    double MediaHeightMm = 297.0;
    std::string Error; // why Exists is false
};

PrinterCaps QueryPrinter(const std::string& name);

struct PrintJobRequest
{
    std::string Printer;
    // The document: a regular file the caller opened (OpenRegularFileForReading) and closes. The
    // server reads it from this descriptor from its start, never by a name someone could swap.
    int Document = -1;
    std::string Title; // job-name
    int Copies = 1;
    // Called with the bytes handed to the server so far after each piece of the document.
    std::function<void(int64_t sent)> Sent;
};

// The document goes to the server in pieces of this many bytes, a stop and the calls' bound
// (CupsCallBound) checked between them.
inline constexpr size_t kSubmitPiece = size_t(1) << 20;

// Submits the document as one job; the job id (> 0), or 0 with the server's error text.
int SubmitPrintJob(const PrintJobRequest& request, std::string& error);

enum class PrintJobState
{
    Waiting,   // pending, held or processing
    Completed,
    Failed,    // stopped, cancelled or aborted
    Unknown,   // the server cannot tell (see message)
};

PrintJobState GetPrintJobState(int jobId, std::string* message = nullptr);

} // namespace tess
