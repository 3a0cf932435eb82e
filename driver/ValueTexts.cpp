#include "driver/ValueTexts.h"

#include "common/DecimalText.h"
#include "common/TextHelpers.h"

#include <charconv>
#include <cmath>

namespace tess::driver
{
namespace
{

// Digits and the decimal point's position p (x = 0.d1d2... x 10^p) of |x| rounded to
// `digits` significant digits. Locale-independent.
void SignificantDigits(double x, int digits, std::string& out, int& p)
{
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof(buf), std::fabs(x), std::chars_format::scientific, digits - 1);
    std::string s(buf, r.ptr);
    size_t e = s.find('e');
    out.clear();
    for (size_t i = 0; i < e; ++i)
        if (s[i] != '.')
            out += s[i];
    int exponent = 0;
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exponent);
    p = exponent + 1;
}

void StripZerosAfterPoint(std::string& text)
{
    if (text.find('.') == std::string::npos)
        return;
    while (!text.empty() && text.back() == '0')
        text.pop_back();
}

bool IsWhite(char16_t c)
{
    return c == u' ' || (c >= 0x09 && c <= 0x0D);
}

} // namespace

bool IsEmptyField(std::u16string_view value)
{
    return value.empty() || value == u" ";
}

void TrimWhite(std::u16string& value, bool left, bool right)
{
    if (left)
    {
        size_t k = 0;
        while (k < value.size() && IsWhite(value[k]))
            ++k;
        value.erase(0, k);
    }
    if (right)
        while (!value.empty() && IsWhite(value.back()))
            value.pop_back();
}

std::u16string PadDigits(int32_t value, int32_t width)
{
    std::u16string text = u"000000000" + IntToString(value);
    if (width < 0)
        width = 0;
    if (static_cast<size_t>(width) > text.size())
        return text;
    return text.substr(text.size() - static_cast<size_t>(width));
}

std::u16string TimestampToString(const OdbcTimestamp& ts, int16_t sqlType)
{
    int32_t ms = static_cast<int32_t>(ts.Fraction / 1000000u);
    std::u16string date = PadDigits(ts.Year, 4) + PadDigits(ts.Month, 2) + PadDigits(ts.Day, 2);
    std::u16string time = PadDigits(ts.Hour, 2) + PadDigits(ts.Minute, 2) + PadDigits(ts.Second, 2);
    if (sqlType == 9)
        return date;
    if (sqlType == 10)
        return time + PadDigits(ms, 3);
    return date + time + PadDigits(ms, 3);
}

std::u16string DoubleToString(double x)
{
    return DoubleToValueText(x);
}

std::u16string DBVariantToString(const CDBVariant& value, int16_t sqlType)
{
    switch (value.kind)
    {
    case CDBVariant::Bool:
        return value.boolVal ? u"1" : u"0";
    case CDBVariant::UChar:
        return value.charVal == 0 ? std::u16string() : std::u16string(1, static_cast<char16_t>(value.charVal));
    case CDBVariant::Short:
        return IntToString(value.shortVal);
    case CDBVariant::Long:
        return IntToString(value.longVal);
    case CDBVariant::Single:
        return DoubleToString(static_cast<double>(value.singleVal));
    case CDBVariant::Double:
        return DoubleToString(value.doubleVal);
    case CDBVariant::Date:
        return TimestampToString(value.date, sqlType);
    case CDBVariant::String:
    case CDBVariant::WideString:
        return value.text;
    case CDBVariant::AnsiString:
        return FromAnsi(value.bytes);
    default:
        return {};
    }
}

std::u16string Int64ToString(int64_t value)
{
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof(buf), value);
    return Widen(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

std::u16string UInt64ToString(uint64_t value)
{
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof(buf), value);
    return Widen(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

std::u16string RealToString(double x)
{
    if (std::isnan(x))
        return u"nan";
    if (std::isinf(x))
        return x < 0 ? u"-inf" : u"inf";
    bool negative = std::signbit(x);
    std::string text;
    if (x == 0)
        text = "0.";
    else
    {
        std::string digits;
        int p = 0;
        SignificantDigits(x, 200, digits, p);
        if (p < 0 || p > 200)
        {
            std::string mantissa = digits.substr(0, 1) + "." + digits.substr(1);
            StripZerosAfterPoint(mantissa);
            int exponent = p - 1;
            std::string e = std::to_string(exponent < 0 ? -exponent : exponent);
            if (e.size() < 2)
                e = "0" + e;
            text = mantissa + "e" + (exponent < 0 ? "-" : "+") + e;
        }
        else
        {
            if (p == 0)
                text = "0." + digits;
            else
                text = digits.substr(0, static_cast<size_t>(p)) + "." + digits.substr(static_cast<size_t>(p));
            StripZerosAfterPoint(text);
        }
    }
    if (negative)
        text = "-" + text;
    return Widen(text);
}

std::u16string PadDigitsSigned(int32_t value, int32_t width)
{
    std::u16string dec = IntToString(value);
    if (width < 0 || dec.size() > static_cast<size_t>(width))
        return dec;
    bool negative = value < 0;
    std::u16string digits = negative ? dec.substr(1) : dec;
    std::u16string text = u"000000000" + digits;
    if (static_cast<size_t>(width) < text.size())
        text = text.substr(text.size() - static_cast<size_t>(width));
    if (negative)
        text = u"-" + text.substr(text.empty() ? 0 : 1);
    return text;
}

std::u16string BytesToString(const void* bytes, size_t length)
{
    const auto* b = static_cast<const unsigned char*>(bytes);
    std::u16string text;
    text.reserve(length);
    for (size_t i = 0; i < length; ++i)
        text += static_cast<char16_t>(b[i]);
    return text;
}

} // namespace tess::driver
