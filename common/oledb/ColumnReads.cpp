#include "common/oledb/ColumnReads.h"

#include "common/TextHelpers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace tess::oledb
{

bool ParseWholeNumber(std::u16string_view text, bool isUnsigned, IntegerRead& value)
{
    size_t i = 0, end = text.size();
    while (i < end && text[i] == u' ')
        ++i;
    while (end > i && text[end - 1] == u' ')
        --end;
    bool negative = false;
    if (i < end && (text[i] == u'-' || text[i] == u'+'))
        negative = text[i++] == u'-';
    if (i == end)
        return false;
    // The magnitude, with at most one more than the signed range allows (for INT64_MIN).
    const uint64_t limit = isUnsigned ? std::numeric_limits<uint64_t>::max()
                           : negative ? uint64_t{1} << 63
                                      : (uint64_t{1} << 63) - 1;
    uint64_t magnitude = 0;
    for (; i < end; ++i)
    {
        const char16_t c = text[i];
        if (c < u'0' || c > u'9')
            return false;
        const uint64_t digit = static_cast<uint64_t>(c - u'0');
        if (magnitude > (limit - digit) / 10)
            return false;
        magnitude = magnitude * 10 + digit;
    }
    if (isUnsigned)
    {
        if (negative && magnitude != 0)
            return false;
        value.Unsigned = magnitude;
        return true;
    }
    value.Signed = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

SQLRETURN ReadInteger(odbc::Statement& statement, int32_t column1, bool isUnsigned, IntegerRead& value,
                      bool& isNull, std::u16string& refusal)
{
    value = IntegerRead{};
    refusal.clear();
    std::u16string text;
    const SQLRETURN rc = statement.GetText(column1, text, isNull, 64);
    if (rc != SQL_SUCCESS || isNull)
        return rc;
    if (ParseWholeNumber(text, isUnsigned, value))
        return SQL_SUCCESS;
    if (text.size() > 64)
        text = text.substr(0, 64) + u"...";
    refusal = u"The value \"" + text + u"\" is no whole number that a " +
              (isUnsigned ? u"64-bit unsigned" : u"64-bit") + u" integer column holds.";
    return SQL_ERROR;
}

bool ParseNumberText(std::u16string_view text, double& value)
{
    size_t i = 0, end = text.size();
    while (i < end && text[i] == u' ')
        ++i;
    while (end > i && text[end - 1] == u' ')
        --end;
    const char16_t sign = i < end && (text[i] == u'-' || text[i] == u'+') ? text[i++] : u'\0';
    const bool negative = sign == u'-';
    // The one word is how SQLite's driver writes a stored real's infinity. SQLite stores no
    // other word as a number: 'inf', 'NaN' or 'Infinity' in a number column is text it kept.
    if (sign != u'+' && text.substr(i, end - i) == u"Inf")
    {
        value = (negative ? -1 : 1) * std::numeric_limits<double>::infinity();
        return true;
    }
    // Only the characters of a decimal number go on to the conversion.
    std::string narrow;
    for (size_t k = i; k < end; ++k)
    {
        const char16_t c = text[k];
        if (c >= 0x80)
            return false;
        narrow.push_back(static_cast<char>(c));
    }
    // digits [. digits] [e [sign] digits], at least one digit in the mantissa. `order`: where the
    // first significant digit stands against the point, to tell an overflow from an underflow.
    size_t k = 0, digits = 0;
    auto isDigit = [&](size_t at) { return at < narrow.size() && narrow[at] >= '0' && narrow[at] <= '9'; };
    long long order = 0;
    bool significant = false;
    for (; isDigit(k); ++k, ++digits)
        if (significant || narrow[k] != '0')
        {
            significant = true;
            ++order;
        }
    if (k < narrow.size() && narrow[k] == '.')
        for (++k; isDigit(k); ++k, ++digits)
            if (!significant)
            {
                significant = narrow[k] != '0';
                order -= significant ? 0 : 1;
            }
    if (digits == 0)
        return false;
    if (k < narrow.size() && (narrow[k] == 'e' || narrow[k] == 'E'))
    {
        ++k;
        bool negativeExponent = false;
        if (k < narrow.size() && (narrow[k] == '-' || narrow[k] == '+'))
            negativeExponent = narrow[k++] == '-';
        if (!isDigit(k))
            return false;
        long long exponent = 0;
        for (; isDigit(k); ++k)
            exponent = std::min<long long>(exponent * 10 + (narrow[k] - '0'), 1000000000);
        order += negativeExponent ? -exponent : exponent;
    }
    if (k != narrow.size())
        return false;
    double magnitude = 0;
    const auto parsed = std::from_chars(narrow.data(), narrow.data() + narrow.size(), magnitude);
    if (parsed.ec == std::errc::result_out_of_range)
        magnitude = significant && order > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    else if (parsed.ec != std::errc() || parsed.ptr != narrow.data() + narrow.size())
        return false;
    value = negative ? -magnitude : magnitude;
    return true;
}

bool KeepsAnyValueInAnyColumn(odbc::Connection& connection)
{
    return ToUpper(connection.DbmsName()) == u"SQLITE";
}

SQLRETURN ReadNumber(odbc::Statement& statement, int32_t column1, NumberRead& value, bool& isNull)
{
    value = NumberRead{};
    if (!KeepsAnyValueInAnyColumn(statement.Owner()))
        return statement.GetFixed(column1, SQL_C_DOUBLE, &value.Value, sizeof value.Value, isNull);
    const SQLRETURN rc = statement.GetText(column1, value.Text, isNull, 4096);
    if (rc != SQL_SUCCESS || isNull)
        return rc;
    value.IsText = !ParseNumberText(value.Text, value.Value);
    if (!value.IsText)
        value.Text.clear();
    return SQL_SUCCESS;
}

SQLRETURN ReadReal(odbc::Statement& statement, int32_t column1, bool single, NumberRead& read, bool& isNull,
                   std::u16string& refusal)
{
    refusal.clear();
    const SQLRETURN rc = ReadNumber(statement, column1, read, isNull);
    if (rc != SQL_SUCCESS || isNull || !single || read.IsText)
        return rc;
    double& value = read.Value;
    const float narrow = static_cast<float>(value);
    if (std::isinf(narrow) && std::isfinite(value))
    {
        char shortest[32];
        const auto written = std::to_chars(shortest, shortest + sizeof shortest, value);
        refusal = u"The value " + Widen(std::string_view(shortest, static_cast<size_t>(written.ptr - shortest))) +
                  u" is past the range of a 4-byte real column.";
        return SQL_ERROR;
    }
    value = static_cast<double>(narrow);
    return SQL_SUCCESS;
}

} // namespace tess::oledb
