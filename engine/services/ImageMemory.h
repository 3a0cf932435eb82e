// The memory that print pictures hold, engine-wide. A picture takes its bytes (its file while it
// is decoded, its pixels and their page-out copy) before it holds them and gives them back when
// the page that shows it is out, so parallel print sessions with large pictures wait for each
// other instead of growing the engine without bound.
//
//     CMemoryReservation held;
//     if (PrintImageMemory().TryTake(bytes, slice)) held = CMemoryReservation(PrintImageMemory(), bytes);
#pragma once

#include "common/MemoryBudget.h"

#include <cstdint>

namespace tess
{

// [General] PrintImageMemory: MiB that print pictures may hold together.
inline constexpr int64_t kDefaultPrintImageMemoryMiB = 256;
// [General] PrintImageSessionMemory: MiB that the pictures of one print session may hold, so
// that one terminal's open page leaves room for the others (held within PrintImageMemory).
inline constexpr int64_t kDefaultPrintImageSessionMemoryMiB = 64;
// What a picture on a PDF page holds beside its 4-byte pixels: the page-out copies them into
// 3-byte RGB rows before they are compressed.
inline constexpr int64_t kPageOutBytesPerPixel = 3;

// The engine's one budget for print pictures.
CMemoryBudget& PrintImageMemory();

} // namespace tess
