// The server's printers: CUPS queues reached through libcups, which honours CUPS_SERVER (and
// the client configuration) the way lpstat and lp do. Every call may run on any thread; libcups
// keeps its connection and last error per thread.
#pragma once

#include <string>
#include <vector>

namespace tess
{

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
    std::string Path;  // the document file
    std::string Title; // job-name
    int Copies = 1;
};

// Submits the file as one job; the job id (> 0), or 0 with the server's error text.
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
