#include "common/oledb/ColumnReads.h"

#include "common/TextHelpers.h"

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

SQLRETURN ReadReal(odbc::Statement& statement, int32_t column1, bool single, double& value, bool& isNull,
                   std::u16string& refusal)
{
    value = 0;
    refusal.clear();
    const SQLRETURN rc = statement.GetFixed(column1, SQL_C_DOUBLE, &value, sizeof value, isNull);
    if (rc != SQL_SUCCESS || isNull || !single)
        return rc;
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
