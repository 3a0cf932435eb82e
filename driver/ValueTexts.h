// Value texts of the data-exchange program: how one column value becomes the text that goes
// into a terminal's data file. The ODBC and OLE DB back ends give different texts for the same
// number (the terminals' files depend on both forms), so each keeps its own functions here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tess::driver
{

// ODBC's timestamp structure.
struct OdbcTimestamp
{
    int16_t Year = 0;
    uint16_t Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
    uint32_t Fraction = 0; // billionths of a second
};

// One value read as a database variant.
struct CDBVariant
{
    enum Kind : int32_t
    {
        Null = 0,
        Bool = 1,
        UChar = 2,
        Short = 3,
        Long = 4,
        Single = 5,
        Double = 6,
        Date = 7,
        String = 8,
        Binary = 9,
        AnsiString = 10,
        WideString = 11,
    };
    int32_t kind = Null;
    bool boolVal = false;
    uint8_t charVal = 0;
    int16_t shortVal = 0;
    int32_t longVal = 0;
    float singleVal = 0;
    double doubleVal = 0;
    OdbcTimestamp date;
    std::u16string text;  // String and WideString
    std::string bytes;    // AnsiString (Windows-1252) and Binary
};

// A connection field counts as empty when it is empty or exactly one blank.
bool IsEmptyField(std::u16string_view value);
// Removes white space (blank, tab, CR, LF, VT, FF) at the chosen ends.
void TrimWhite(std::u16string& value, bool left, bool right);

// --- ODBC value texts ---
std::u16string DBVariantToString(const CDBVariant& value, int16_t sqlType);
// 9: YYYYMMDD; 10: HHMMSSfff; any other: YYYYMMDDHHMMSSfff.
std::u16string TimestampToString(const OdbcTimestamp& ts, int16_t sqlType);
// At most 9 decimals and 15 significant digits, trailing zeros and a bare point removed.
std::u16string DoubleToString(double x);
// The rightmost `width` characters of "000000000" + the decimal text.
std::u16string PadDigits(int32_t value, int32_t width);

// --- OLE DB value texts ---
std::u16string Int64ToString(int64_t value);
std::u16string UInt64ToString(uint64_t value);
// 200 significant digits; exponent form below 0.1 or above 10^200; the point always stays.
std::u16string RealToString(double x);
// At least `width` characters; a longer decimal text stays whole.
std::u16string PadDigitsSigned(int32_t value, int32_t width);
// Every byte becomes the character with the same code (NUL bytes kept).
std::u16string BytesToString(const void* bytes, size_t length);

} // namespace tess::driver
