// The memory that print pictures hold, engine-wide. A picture takes its bytes (its file while it
// is decoded, its pixels and their page-out copy) before it holds them and gives them back when
// the page that shows it is out, so parallel print sessions with large pictures wait for each
// other instead of growing the engine without bound.
//
//     CMemoryReservation held;
//     if (PrintImageMemory().TryTake(bytes, slice)) held = CMemoryReservation(PrintImageMemory(), bytes);
#pragma once

#include "common/MemoryBudget.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace tess
{

// [General] PrintImageMemory: MiB that print pictures may hold together.
inline constexpr int64_t kDefaultPrintImageMemoryMiB = 256;
// [General] PrintImageSessionMemory: MiB that the pictures of one terminal may hold, all its print
// sessions together, so that one terminal's open pages leave room for the others (held within
// PrintImageMemory).
inline constexpr int64_t kDefaultPrintImageSessionMemoryMiB = 64;
// What a picture on a PDF page holds beside its 4-byte pixels while the page goes out: cairo's
// RGB rows and the compressed stream beside them come to about 4 bytes a pixel, measured.
inline constexpr int64_t kPageOutBytesPerPixel = 4;
// What a UTF-16 unit of text drawn on a PDF page holds until the page is out (the page's glyph
// runs and their text), counted like a picture's pixels.
inline constexpr int64_t kPageTextBytesPerUnit = 16;

// [General] PrintImageHoldSeconds: how long an open page keeps its pictures' room against another
// terminal's picture that needs it. A page kept open (by keep-alives) holds its room for no longer:
// beyond, it gives the room up to the first such picture, and its document ends with the page
// error at its next command.
inline constexpr int32_t kDefaultPrintImageHoldSeconds = 300;

// An open page that holds pictures, as other terminals' pictures see it.
struct CPictureHold
{
    explicit CPictureHold(int terminal) : Terminal(terminal) {}
    const int Terminal;
    std::mutex Use; // held by the page's session while it works on the page, and by whoever gives it up
    // Under Use:
    bool Revoked = false;
    bool Holding = false; // the page holds pictures, since `Since`
    std::chrono::steady_clock::time_point Since;
    std::function<void()> GiveUp; // drops the document, its pictures with it
};

// Lists the page until UnlistPictureHold; after that no one gives it up any more.
std::shared_ptr<CPictureHold> ListPictureHold(int terminal, std::function<void()> giveUp);
void UnlistPictureHold(const std::shared_ptr<CPictureHold>& hold);
// Gives up the pages of other terminals than `terminal` that have held pictures for `bound` or
// longer (and are not at work right now). True when any was.
bool ReclaimPictureHolds(int terminal, std::chrono::seconds bound);

// The engine's one budget for print pictures.
CMemoryBudget& PrintImageMemory();

// What the print pictures of one terminal (by its number) hold, all its sessions together; the
// same counter for every session of the terminal while any of them keeps it.
std::shared_ptr<std::atomic<int64_t>> TerminalPictureMemory(int terminal);

} // namespace tess
