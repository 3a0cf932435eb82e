// The texts of typed ODBC values in row lines: numbers with "." and no separators whatever the
// locale, dates and times as fixed-width digits.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tess
{

// A typed column value (the type codes are the row reader's DBVT_* codes).
struct CDBVariant
{
    enum : int32_t
    {
        DBVT_NULL = 0,
        DBVT_BOOL = 1,
        DBVT_UCHAR = 2,
        DBVT_SHORT = 3,
        DBVT_LONG = 4,
        DBVT_SINGLE = 5,
        DBVT_DOUBLE = 6,
        DBVT_DATE = 7,
        DBVT_STRING = 8,
        DBVT_BINARY = 9,
        DBVT_ASCII_STRING = 10,
        DBVT_WIDE_STRING = 11,
    };
    int32_t m_dwType = DBVT_NULL;
    bool m_boolVal = false;
    uint8_t m_chVal = 0;
    int16_t m_iVal = 0;
    int32_t m_lVal = 0;
    float m_fltVal = 0;
    double m_dblVal = 0;
    SQL_TIMESTAMP_STRUCT m_date{};
    std::u16string m_strVal;     // DBVT_STRING, DBVT_WIDE_STRING
    std::string m_asciiVal;      // DBVT_ASCII_STRING (Windows-1252)
    std::string m_binaryVal;     // DBVT_BINARY
};

std::u16string VariantToText(const CDBVariant& value, int16_t sqlType);
std::u16string DoubleToText(double value);
std::u16string TimestampToText(const SQL_TIMESTAMP_STRUCT& ts, int16_t sqlType);
std::u16string LongToText(int32_t value);
std::u16string PadDigits(int32_t value, int32_t width);
void TruncateAtNul(std::u16string& text);
// An exact NUMERIC/DECIMAL text ("-0012.3400", "1.5E+3") rounded like DoubleToText (9
// decimals, halves away from zero, trailing zeros and a bare "." dropped, no "-" on zero) but
// keeping every digit the rounding keeps. False when the text is no decimal number.
bool DecimalTextToText(std::u16string_view exact, std::u16string& out);
// DecimalTextToText, and NaN and the infinities that a NUMERIC may hold (PostgreSQL's does) as
// the number rule writes them: "NaN", "Infinity", "-Infinity".
bool NumericTextToText(std::u16string_view exact, std::u16string& out);
// The text of a NUMERIC or DECIMAL column's value read as the driver's text: a number by
// NumericTextToText, anything else (text SQLite keeps in such a column) as it is stored.
std::u16string NumericColumnText(std::u16string_view stored);

} // namespace tess
