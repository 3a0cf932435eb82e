// Text and number helpers shared by every program.
// The system's text is UTF-16 (std::u16string); byte texts are std::string.
// Conversions to UTF-8 happen only at the edges (SQLite, file system, PAM, logs to stderr).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tess
{

std::u16string IntToString(int32_t value);
std::u16string UIntToString(uint32_t value);
// strtol-like: blanks, optional sign, digits; clamps to the 32-bit range; no digits give 0.
int32_t StringToInt(std::u16string_view text);

// Each UTF-16 unit keeps its low 8 bits (NUL units become NUL bytes).
std::string NarrowToBuffer(std::u16string_view text);
// With useCodePage: Windows-1252 ('?' for characters it lacks); without: NarrowToBuffer.
std::string StringToAnsi(std::u16string_view text, bool useCodePage);
// UTF-8 of the text up to its first NUL character. Lone surrogates become U+FFFD.
std::string StringToUtf8(std::u16string_view text);
std::u16string StringToWideBuffer(std::u16string_view text);

// UTF-8 decoding of `length` bytes (-1: up to the first NUL byte); the text ends at the first
// NUL character. Invalid sequences become U+FFFD.
std::u16string Utf8ToString(const char* bytes, int32_t length);
// The length in UTF-16 units of what Utf8ToString makes of the bytes, without making it.
size_t Utf8ToStringLength(std::string_view bytes);
// With useCodePage: Windows-1252 decoding, ending at the first NUL (length -1 = NUL-terminated).
// Without: exactly `length` bytes, each widened. A negative length without the code page throws
// std::invalid_argument.
std::u16string BytesToString(const char* bytes, int32_t length, bool useCodePage);
// Exactly `count` units, NULs kept; a negative count throws std::invalid_argument.
std::u16string WideBufferToString(const char16_t* units, int32_t count);
// Each byte widened; byte 0 and the separator become "<" + (byte + 48) + ">".
std::u16string BytesToVisibleString(const char* bytes, int32_t length, char separator);
std::u16string CharToString(uint8_t byte);
std::u16string PadNumber(int32_t value, int32_t width, bool cut);
std::u16string GetField(std::u16string_view text, int32_t index, char16_t separator);
int32_t CountChar(std::u16string_view text, char ch);

// Edge conversions that keep every character (no NUL cut).
std::string ToUtf8(std::u16string_view text);
std::u16string FromUtf8(std::string_view bytes);
// Windows-1252 both ways over the whole input.
std::string ToAnsi(std::u16string_view text);
std::u16string FromAnsi(std::string_view bytes);
// ISO 8859-1 widening of a byte text (ASCII literals in code, protocol bytes).
std::u16string Widen(std::string_view bytes);

// Case helpers: ASCII and Latin-1, independent of the locale (Windows' invariant upper case
// for the characters the system's names use).
char16_t ToUpperChar(char16_t c);
char16_t ToLowerChar(char16_t c);
std::u16string ToUpper(std::u16string_view text);
std::u16string ToLower(std::u16string_view text);
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);
// A-Z folded only, whatever the locale: protocol names, host names, permission details.
char16_t FoldAscii(char16_t c);
bool EqualsAsciiNoCase(std::u16string_view a, std::u16string_view b);
// The value of a hexadecimal digit, -1 for any other character.
int HexDigitValue(char c);
bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix);
bool EndsWithNoCase(std::u16string_view text, std::u16string_view suffix);
int CompareNoCase(std::u16string_view a, std::u16string_view b);

// Blanks are space and tab (and CR/LF for TrimAll).
std::u16string Trim(std::u16string_view text);
std::u16string TrimAll(std::u16string_view text);
std::u16string ReplaceAll(std::u16string_view text, std::u16string_view from, std::u16string_view to);

// What a log entry shows of a text that came from outside (a terminal's path, name, field or
// statement): the whole of a short one, the start of a long one and its length, so that an
// entry stays small whatever was sent. Never cuts a surrogate pair.
inline constexpr size_t kLogExcerptLength = 256;
std::u16string LogExcerpt(std::u16string_view text, size_t limit = kLogExcerptLength);
// The same for a text of `length` units of which `head` holds the start (at least `limit` units).
std::u16string LogExcerptOf(std::u16string_view head, size_t length, size_t limit = kLogExcerptLength);

} // namespace tess
