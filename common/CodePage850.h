// Code page 850 ("OEM code page"), used for ZIP entry names. Our own table, not iconv or the locale.
#pragma once

#include <string>
#include <string_view>

namespace tess
{

// Every character the code page lacks becomes '?' (a surrogate pair becomes one '?').
std::string ToCodePage850(std::u16string_view text);
// Every byte maps to one character; bytes below 0x80 are ASCII.
std::u16string FromCodePage850(std::string_view bytes);

} // namespace tess
