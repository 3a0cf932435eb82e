// The "62" print session: a terminal opens a document on a CUPS queue (or the measuring
// surface), sends drawing commands one "62" frame at a time, each answered by "63", ends the
// document (which is then handed to the queue as one PDF job) and may open another.
//
//     int r = RunPrintSession(session, receiver);   // the "62" request is in session.Frames()
//     // 0: read the end frame; anything else: the session is over
//
// Read from [General] of Configurations.ini at every document opening: PrintOnPCRedirectFile,
// PrintOnPCDontSetupPaper, PrintImageMemory and PrintImageSessionMemory (MiB that the pictures of
// all print sessions, and of one, may hold), PrintImageHoldSeconds (how long an open page keeps
// its pictures' room against another terminal; see ImageMemory.h) and PrintDocumentMaxSize (below).
// The calls to the CUPS server that one command makes end together within half the terminal's
// time-out (the print session sends no keep-alives); then they fail as the printer's failure,
// with the time-out as the reason, and at once when the engine stops.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace tess
{

class CSincroniza;

// [General] PrintDocumentMaxSize: MiB a printed document (its PDF) may reach; a page that takes
// it beyond is answered with the page error and the document is dropped.
inline constexpr int64_t kDefaultPrintDocumentMaxSizeMiB = 512;

// Receives one file that the terminal sends ("04" pieces, "05" with their count, answered
// "06"): store mode, the package name as sent, the announced size, the work folder, the target
// folder and the backup folder (POSIX). 0 stored (answered "06" "OK"), 1 refused (answered
// "06" "NOTOK"), -1 the exchange broke.
using FileReceiver =
    std::function<int32_t(std::u16string_view storeMode, std::u16string_view name, int32_t size,
                          std::u16string_view workFolder, std::u16string_view targetFolder,
                          std::u16string_view backupFolder)>;

int RunPrintSession(CSincroniza& session, const FileReceiver& receiveFile);

// --- pieces with rules of their own ----------------------------------------------------------

// The font size: blanks, an optional sign, digits with "." as the decimal point, whatever the
// process locale; 0 when the text starts with no number.
double StringToDouble(std::u16string_view text);
// base-10 long: blanks, sign, digits; 0 without a number; held within 32 bits.
int32_t StringToLong(std::u16string_view text);
// The value rounded to three decimals without trailing zeros (16, 12.5, 0.05, -1.25).
std::u16string FormatFixed3(double value);
// "HDC SetForeColor": nine digits rrrgggbbb, each part's low 8 bits; red + green x 256 +
// blue x 65536.
uint32_t ParseForeColor(std::u16string_view digits);

// The printer-port paper set-up of a document (tenths of a millimetre).
struct PaperSetup
{
    bool Apply = false;     // width and height >= 1 and set-up not switched off
    bool Valid = true;      // both sizes fit the 16-bit fields
    int Orientation = 0;    // 0 none, 1 portrait, 2 landscape
    int32_t PaperWidth = 0; // dmPaperWidth
    int32_t PaperLength = 0;
    double PageWidthMm = 0; // the page as the terminal lays it out
    double PageHeightMm = 0;
};
PaperSetup MakePaperSetup(int32_t widthMm, int32_t heightMm, bool dontSetupPaper);

// Writes a finished document to the redirect file. Documents of parallel sessions are
// serialised and each lands whole: it is copied beside the target and renamed over it. The copy
// ends at the next 64 KiB once `stop` is set (the engine stops), and the target stays as it was.
bool WriteRedirectFile(const std::string& document, const std::string& target, std::string& error,
                       const std::atomic<bool>* stop = nullptr);

} // namespace tess
