// Helpers of the operator's program and the monitor: date text, byte widening, the running
// padding. Plain functions without state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tess
{

// The local date of a time value (seconds since 1970 UTC) as YYYYMMDD, year, month and day each keeping their
// rightmost digits; "00000000" when the value cannot be converted.
std::u16string TimeToDateText(int64_t seconds);

// Exactly count characters, character i being byte i (0 to 255, NUL kept, no code page).
// A negative count is refused: false, out untouched.
bool WidenBytes(const uint8_t* bytes, int32_t count, std::u16string& out);

// The text followed by blanks up to width characters; longer texts come back unchanged.
std::u16string PadRight(std::u16string_view text, int32_t width);

} // namespace tess
