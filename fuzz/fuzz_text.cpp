// UTF-8, Windows-1252 and UTF-16 conversions of the text helpers on any bytes.
#include "common/TextHelpers.h"
#include "fuzz/FuzzSupport.h"

#include <climits>
#include <string>

using namespace tess;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > INT_MAX / 4)
    {
        return 0;
    }
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const int32_t length = static_cast<int32_t>(size);

    // UTF-8: invalid input becomes U+FFFD, so a second pass changes nothing.
    std::u16string wide = FromUtf8(bytes);
    fuzz::Check(wide.size() <= bytes.size(), "UTF-8 decoding made units up");
    fuzz::Check(FromUtf8(ToUtf8(wide)) == wide, "UTF-8 round trip");
    std::u16string cut = Utf8ToString(bytes.c_str(), length);
    fuzz::Check(cut.find(u'\0') == std::u16string::npos, "Utf8ToString kept a NUL");
    (void)Utf8ToString(bytes.c_str(), -1);
    (void)StringToUtf8(wide);

    // Windows-1252 maps every byte to one character and back.
    std::u16string ansi = FromAnsi(bytes);
    fuzz::Check(ansi.size() == bytes.size(), "Windows-1252 decoding length");
    fuzz::Check(ToAnsi(ansi) == bytes, "Windows-1252 round trip");
    std::u16string coded = BytesToString(bytes.c_str(), length, true);
    fuzz::Check(coded == ansi.substr(0, coded.size()), "BytesToString differs from FromAnsi");
    (void)BytesToString(bytes.c_str(), -1, true);
    fuzz::Check(BytesToString(bytes.c_str(), length, false) == Widen(bytes), "widening");
    (void)StringToAnsi(ansi, true);

    // The same bytes as UTF-16LE units.
    std::u16string units = fuzz::BytesToUnits(bytes);
    fuzz::Check(WideBufferToString(units.data(), static_cast<int32_t>(units.size())) == units, "wide buffer");
    std::string utf8 = ToUtf8(units);
    std::u16string back = FromUtf8(utf8);
    fuzz::Check(back.size() == units.size(), "UTF-16 to UTF-8 and back changes the length");
    (void)ToAnsi(units);
    (void)NarrowToBuffer(units);
    (void)StringToAnsi(units, true);

    // Case, trimming and numbers.
    fuzz::Check(ToUpper(units).size() == units.size() && ToLower(units).size() == units.size(), "case length");
    fuzz::Check(EqualsNoCase(units, ToUpper(units)) && EqualsNoCase(ToLower(units), units), "case compare");
    fuzz::Check(CompareNoCase(units, ToLower(units)) == 0, "CompareNoCase");
    (void)Trim(units);
    (void)TrimAll(units);
    (void)StringToInt(units);
    (void)StringToInt(ansi);
    (void)GetField(ansi, static_cast<int32_t>(size % 5), u',');
    (void)BytesToVisibleString(bytes.c_str(), length, ';');
    if (units.size() >= 2)
    {
        (void)ReplaceAll(units, units.substr(0, 1 + units.size() % 3), units.substr(1));
    }
    return 0;
}
