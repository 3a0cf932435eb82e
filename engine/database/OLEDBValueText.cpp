#include "engine/database/OLEDBValueText.h"

#include "common/TextHelpers.h"
#include "common/oledb/DbTypes.h"
#include "engine/database/ODBCValueText.h"

#include <charconv>
#include <cstdio>
#include <cmath>

namespace tess
{
using namespace tess::oledb;

namespace
{
std::u16string Pad(int32_t value, int32_t width) { return PadNumber(value, width, false); }

// Days since 1970-01-01 to a civil date.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

std::u16string DateTimeText(int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s)
{
    return Pad(static_cast<int32_t>(y), 4) + Pad(static_cast<int32_t>(mo), 2) + Pad(static_cast<int32_t>(d), 2) +
           Pad(static_cast<int32_t>(h), 2) + Pad(static_cast<int32_t>(mi), 2) + Pad(static_cast<int32_t>(s), 2);
}

// OLE Automation date: days since 1899-12-30; the fraction is the time of day whatever the sign.
std::u16string AutomationDateText(double date)
{
    if (!std::isfinite(date) || std::fabs(date) > 2958466.0)
        return std::u16string(); // no date a calendar can show
    double whole = std::trunc(date);
    int64_t seconds = std::llround(std::fabs(date - whole) * 86400.0);
    int64_t days = static_cast<int64_t>(whole) - 25569; // to 1970-01-01
    if (seconds >= 86400)
    {
        seconds -= 86400;
        days += date < 0 ? -1 : 1;
    }
    int64_t y;
    unsigned m, d;
    CivilFromDays(days, y, m, d);
    return DateTimeText(y, m, d, static_cast<unsigned>(seconds / 3600), static_cast<unsigned>(seconds / 60 % 60),
                        static_cast<unsigned>(seconds % 60));
}

std::u16string FileTimeText(uint64_t ticks)
{
    // 100 ns since 1601-01-01; 1601 to 1970 is 11644473600 s.
    int64_t totalSeconds = static_cast<int64_t>(ticks / 10000000u) - 11644473600LL;
    int64_t millis = static_cast<int64_t>(ticks / 10000u % 1000u);
    int64_t days = totalSeconds >= 0 ? totalSeconds / 86400 : (totalSeconds - 86399) / 86400;
    int64_t rest = totalSeconds - days * 86400;
    int64_t y;
    unsigned m, d;
    CivilFromDays(days, y, m, d);
    return DateTimeText(y, m, d, static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest / 60 % 60),
                        static_cast<unsigned>(rest % 60)) +
           Pad(static_cast<int32_t>(millis), 3);
}

std::u16string GuidText(const std::string& bytes, bool braces)
{
    if (bytes.size() != 16)
        return std::u16string();
    auto u = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
    // Data1, Data2 and Data3 are little-endian; Data4 is a byte array.
    unsigned d1 = u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;
    unsigned d2 = u(4) | u(5) << 8;
    unsigned d3 = u(6) | u(7) << 8;
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", d1, d2, d3, u(8), u(9),
                  u(10), u(11), u(12), u(13), u(14), u(15));
    std::u16string out = Widen(text);
    return braces ? u"{" + out + u"}" : out;
}

// An unsigned 128-bit magnitude with a scale as exact decimal text.
std::u16string ScaledText(unsigned __int128 magnitude, int scale, bool negative)
{
    std::string digits;
    do
    {
        digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    } while (magnitude != 0);
    digits.assign(digits.rbegin(), digits.rend());
    if (scale > 0)
    {
        if (digits.size() <= static_cast<size_t>(scale))
            digits = std::string(static_cast<size_t>(scale) - digits.size() + 1, '0') + digits;
        size_t point = digits.size() - static_cast<size_t>(scale);
        digits = digits.substr(0, point) + "." + digits.substr(point);
    }
    else if (scale < 0)
        digits.append(static_cast<size_t>(-scale), '0');
    std::u16string out;
    DecimalTextToText(Widen((negative ? "-" : "") + digits), out);
    return out;
}

unsigned __int128 LittleEndian(const std::string& bytes, size_t from, size_t count)
{
    unsigned __int128 v = 0;
    for (size_t i = count; i-- > 0;)
        v = v << 8 | static_cast<unsigned char>(bytes[from + i]);
    return v;
}
} // namespace

std::u16string Int64ToString(int64_t value)
{
    char buffer[24];
    auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    return Widen(std::string_view(buffer, static_cast<size_t>(r.ptr - buffer)));
}

std::u16string UInt64ToString(uint64_t value)
{
    char buffer[24];
    auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    return Widen(std::string_view(buffer, static_cast<size_t>(r.ptr - buffer)));
}

std::u16string OleDbValueToText(const OleDbValue& v, char separator)
{
    if (v.Status != DBSTATUS_S_OK && v.Status != DBSTATUS_S_TRUNCATED)
        return std::u16string();
    switch (v.Type)
    {
    case DBTYPE_I1:
    case DBTYPE_I2:
    case DBTYPE_I4:
    case DBTYPE_ERROR:
        return IntToString(static_cast<int32_t>(v.Int));
    case DBTYPE_I8:
        return Int64ToString(v.Int);
    case DBTYPE_UI1:
    case DBTYPE_UI2:
    case DBTYPE_UI4:
    case DBTYPE_HCHAPTER:
        return UIntToString(static_cast<uint32_t>(v.UInt));
    case DBTYPE_UI8:
        return UInt64ToString(v.UInt);
    case DBTYPE_BOOL:
        return static_cast<int16_t>(v.Int) == -1 ? u"1" : u"0";
    case DBTYPE_R4:
    case DBTYPE_R8:
        return DoubleToText(v.Real);
    case DBTYPE_CY:
        return ScaledText(static_cast<unsigned __int128>(v.Int < 0 ? -static_cast<__int128>(v.Int) : v.Int), 4,
                          v.Int < 0);
    case DBTYPE_DECIMAL:
    {
        // DECIMAL: wReserved(2) scale(1) sign(1) Hi32(4) Lo64(8).
        if (!v.Text.empty())
            return NumericColumnText(v.Text);
        if (v.Bytes.size() != 16 || static_cast<unsigned char>(v.Bytes[2]) > 28)
            return std::u16string();
        unsigned __int128 magnitude = LittleEndian(v.Bytes, 4, 4) << 64 | LittleEndian(v.Bytes, 8, 8);
        return ScaledText(magnitude, static_cast<unsigned char>(v.Bytes[2]), (v.Bytes[3] & 0x80) != 0);
    }
    case DBTYPE_NUMERIC:
    {
        if (!v.Text.empty())
            return NumericColumnText(v.Text);
        // DB_NUMERIC: precision, scale, sign (1 positive), 16-byte little-endian magnitude.
        if (v.Bytes.size() != 19)
            return std::u16string();
        return ScaledText(LittleEndian(v.Bytes, 3, 16), static_cast<signed char>(v.Bytes[1]), v.Bytes[2] == 0);
    }
    case DBTYPE_VARNUMERIC:
    {
        if (v.Bytes.size() < 3)
            return std::u16string();
        // From the most significant byte down: high zero bytes of a long value add nothing,
        // where a growing factor would overflow and turn 0 x inf into NaN.
        double sum = 0;
        for (size_t i = v.Bytes.size(); i-- > 3;)
            sum = sum * 256 + static_cast<unsigned char>(v.Bytes[i]);
        int scale = static_cast<signed char>(v.Bytes[1]);
        double value = sum / (std::pow(10.0, scale) * (static_cast<signed char>(v.Bytes[2]) > 0 ? 1 : -1));
        return DoubleToText(value);
    }
    case DBTYPE_DATE:
        return AutomationDateText(v.Real);
    case DBTYPE_DBDATE:
        return Pad(v.Year, 4) + Pad(v.Month, 2) + Pad(v.Day, 2);
    case DBTYPE_DBTIME:
        return Pad(v.Hour, 2) + Pad(v.Minute, 2) + Pad(v.Second, 2);
    case DBTYPE_DBTIME2:
        return Pad(v.Hour, 2) + Pad(v.Minute, 2) + Pad(v.Second, 2) +
               Pad(static_cast<int32_t>(v.Fraction / 1000000u), 3);
    case DBTYPE_DBTIMESTAMP:
    case DBTYPE_DBTIMESTAMPOFFSET:
        return Pad(v.Year, 4) + Pad(v.Month, 2) + Pad(v.Day, 2) + Pad(v.Hour, 2) + Pad(v.Minute, 2) +
               Pad(v.Second, 2) + Pad(static_cast<int32_t>(v.Fraction / 1000000u), 3);
    case DBTYPE_FILETIME:
        return FileTimeText(v.UInt);
    case DBTYPE_GUID:
        return GuidText(v.Bytes, false);
    case DBTYPE_BSTR:
    case DBTYPE_WSTR:
    case DBTYPE_WSTR | DBTYPE_BYREF:
        return v.Text;
    case DBTYPE_BYTES:
    case DBTYPE_BYTES | DBTYPE_BYREF:
        return BytesToVisibleString(v.Bytes.data(), static_cast<int32_t>(v.Bytes.size()), separator);
    case DBTYPE_VARIANT:
    case DBTYPE_PROPVARIANT:
        return v.Inner.empty() ? std::u16string() : PropVariantToText(v.Inner.front());
    default: // IUNKNOWN and every type not listed
        return std::u16string();
    }
}

std::u16string PropVariantToText(const OleDbValue& v)
{
    switch (v.Type)
    {
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_ERROR:
    case VT_INT:
        return IntToString(static_cast<int32_t>(v.Int));
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UINT:
        return UIntToString(static_cast<uint32_t>(v.UInt));
    case VT_I8:
        return Int64ToString(v.Int);
    case VT_UI8:
        return UInt64ToString(v.UInt);
    case VT_R4:
    case VT_R8:
        return DoubleToText(v.Real);
    case VT_CY:
    {
        OleDbValue cy = v;
        cy.Type = DBTYPE_CY;
        return OleDbValueToText(cy, '\x05');
    }
    case VT_DATE:
        return AutomationDateText(v.Real);
    case VT_BSTR:
    case VT_LPWSTR:
    {
        std::u16string t = v.Text;
        TruncateAtNul(t);
        return t;
    }
    case VT_LPSTR:
    {
        std::string bytes = v.Bytes.substr(0, v.Bytes.find('\0'));
        return FromAnsi(bytes);
    }
    case VT_BOOL:
        return static_cast<int16_t>(v.Int) == -1 ? u"1" : u"0";
    case VT_DECIMAL:
    {
        OleDbValue d = v;
        d.Type = DBTYPE_DECIMAL;
        return OleDbValueToText(d, '\x05');
    }
    case VT_FILETIME:
        return FileTimeText(v.UInt);
    case VT_BLOB:
    case VT_BSTR_BLOB:
        return BytesToString(v.Bytes.data(), static_cast<int32_t>(v.Bytes.size()), false);
    case VT_CLSID:
        return GuidText(v.Bytes, true);
    default:
        return std::u16string();
    }
}

} // namespace tess
