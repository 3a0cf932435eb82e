#include "engine/database/ODBCValueText.h"

#include "common/DecimalText.h"
#include "common/TextHelpers.h"

#include <charconv>
#include <cmath>

namespace tess
{

std::u16string VariantToText(const CDBVariant& value, int16_t sqlType)
{
    switch (value.m_dwType)
    {
    case CDBVariant::DBVT_BOOL:
        return value.m_boolVal ? u"1" : u"0";
    case CDBVariant::DBVT_UCHAR:
        return value.m_chVal == 0 ? std::u16string() : std::u16string(1, static_cast<char16_t>(value.m_chVal));
    case CDBVariant::DBVT_SHORT:
        return LongToText(value.m_iVal);
    case CDBVariant::DBVT_LONG:
        return LongToText(value.m_lVal);
    case CDBVariant::DBVT_SINGLE:
        return DoubleToText(static_cast<double>(value.m_fltVal));
    case CDBVariant::DBVT_DOUBLE:
        return DoubleToText(value.m_dblVal);
    case CDBVariant::DBVT_DATE:
        return TimestampToText(value.m_date, sqlType);
    case CDBVariant::DBVT_STRING:
    case CDBVariant::DBVT_WIDE_STRING:
        return value.m_strVal;
    case CDBVariant::DBVT_ASCII_STRING:
        return FromAnsi(value.m_asciiVal);
    default: // NULL, binary and anything unknown
        return std::u16string();
    }
}

std::u16string DoubleToText(double value)
{
    return DoubleToValueText(value);
}

std::u16string LongToText(int32_t value)
{
    char buffer[16];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (result.ec != std::errc())
        return std::u16string();
    return Widen(std::string_view(buffer, static_cast<size_t>(result.ptr - buffer)));
}

std::u16string PadDigits(int32_t value, int32_t width)
{
    std::u16string text = u"000000000" + LongToText(value);
    if (width <= 0)
        return std::u16string();
    if (static_cast<size_t>(width) >= text.size())
        return text;
    return text.substr(text.size() - static_cast<size_t>(width));
}

std::u16string TimestampToText(const SQL_TIMESTAMP_STRUCT& ts, int16_t sqlType)
{
    int32_t millis = static_cast<int32_t>(ts.fraction / 1000000u);
    std::u16string date = PadDigits(ts.year, 4) + PadDigits(ts.month, 2) + PadDigits(ts.day, 2);
    std::u16string time = PadDigits(ts.hour, 2) + PadDigits(ts.minute, 2) + PadDigits(ts.second, 2) + PadDigits(millis, 3);
    if (sqlType == SQL_DATE)
        return date;
    if (sqlType == SQL_TIME)
        return time;
    return date + time;
}

void TruncateAtNul(std::u16string& text)
{
    size_t nul = text.find(u'\0');
    if (nul != std::u16string::npos)
        text.resize(nul);
}

bool DecimalTextToText(std::u16string_view exact, std::u16string& out)
{
    size_t i = 0;
    while (i < exact.size() && exact[i] == u' ')
        ++i;
    bool negative = false;
    if (i < exact.size() && (exact[i] == u'-' || exact[i] == u'+'))
        negative = exact[i++] == u'-';
    std::string digits; // all digits, integer part first
    long pointAt = -1;  // digits before the point
    for (; i < exact.size(); ++i)
    {
        char16_t c = exact[i];
        if (c >= u'0' && c <= u'9')
            digits.push_back(static_cast<char>(c));
        else if (c == u'.' && pointAt < 0)
            pointAt = static_cast<long>(digits.size());
        else
            break;
    }
    if (digits.empty())
        return false;
    if (pointAt < 0)
        pointAt = static_cast<long>(digits.size());
    if (i < exact.size() && (exact[i] == u'e' || exact[i] == u'E'))
    {
        ++i;
        bool expNegative = false;
        if (i < exact.size() && (exact[i] == u'-' || exact[i] == u'+'))
            expNegative = exact[i++] == u'-';
        long exponent = 0;
        size_t start = i;
        for (; i < exact.size() && exact[i] >= u'0' && exact[i] <= u'9'; ++i)
        {
            exponent = exponent * 10 + (exact[i] - u'0');
            if (exponent > 1000)
                return false;
        }
        if (i == start)
            return false;
        pointAt += expNegative ? -exponent : exponent;
    }
    while (i < exact.size() && exact[i] == u' ')
        ++i;
    if (i != exact.size())
        return false;
    // Put the point inside the digit string.
    if (pointAt < 0)
    {
        digits.insert(0, static_cast<size_t>(-pointAt), '0');
        pointAt = 0;
    }
    if (static_cast<size_t>(pointAt) > digits.size())
        digits.append(static_cast<size_t>(pointAt) - digits.size(), '0');
    std::string whole = digits.substr(0, static_cast<size_t>(pointAt));
    std::string fraction = digits.substr(static_cast<size_t>(pointAt));
    // Nine decimals, halves away from zero.
    if (fraction.size() > 9)
    {
        bool up = fraction[9] >= '5';
        fraction.resize(9);
        if (up)
        {
            std::string all = whole + fraction;
            int k = static_cast<int>(all.size()) - 1;
            while (k >= 0 && all[static_cast<size_t>(k)] == '9')
                all[static_cast<size_t>(k--)] = '0';
            if (k >= 0)
                ++all[static_cast<size_t>(k)];
            else
                all.insert(all.begin(), '1');
            whole = all.substr(0, all.size() - 9);
            fraction = all.substr(all.size() - 9);
        }
    }
    while (!fraction.empty() && fraction.back() == '0')
        fraction.pop_back();
    size_t lead = whole.find_first_not_of('0');
    whole = lead == std::string::npos ? "0" : whole.substr(lead);
    std::string text = whole;
    if (!fraction.empty())
        text += "." + fraction;
    if (negative && text != "0")
        text.insert(text.begin(), '-');
    out = Widen(text);
    return true;
}

bool NumericTextToText(std::u16string_view exact, std::u16string& out)
{
    if (DecimalTextToText(exact, out))
        return true;
    std::u16string word = ToUpper(Trim(exact));
    if (!word.empty() && word[0] == u'+')
        word.erase(0, 1);
    const bool negative = !word.empty() && word[0] == u'-';
    if (negative)
        word.erase(0, 1);
    if (word == u"NAN" && !negative)
        out = DoubleToValueText(std::nan(""));
    else if (word == u"INFINITY" || word == u"INF")
        out = DoubleToValueText(negative ? -HUGE_VAL : HUGE_VAL);
    else
        return false;
    return true;
}

std::u16string NumericColumnText(std::u16string_view stored)
{
    std::u16string out;
    if (!NumericTextToText(stored, out))
        out = stored;
    return out;
}

} // namespace tess
