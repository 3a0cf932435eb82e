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

namespace
{
// `count` decimal digits at `at`, moved past them.
bool Digits(std::u16string_view text, size_t& at, size_t count, int& value)
{
    if (text.size() - at < count)
        return false;
    value = 0;
    for (size_t end = at + count; at < end; ++at)
    {
        if (text[at] < u'0' || text[at] > u'9')
            return false;
        value = value * 10 + (text[at] - u'0');
    }
    return true;
}

bool Expect(std::u16string_view text, size_t& at, char16_t c)
{
    if (at >= text.size() || text[at] != c)
        return false;
    ++at;
    return true;
}

bool IsLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// YYYY-MM-DD, a day its month has.
bool ParseDate(std::u16string_view text, size_t& at, SQL_TIMESTAMP_STRUCT& value)
{
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int year = 0, month = 0, day = 0;
    if (!Digits(text, at, 4, year) || !Expect(text, at, u'-') || !Digits(text, at, 2, month) ||
        !Expect(text, at, u'-') || !Digits(text, at, 2, day))
        return false;
    if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
        (month == 2 && day == 29 && !IsLeapYear(year)))
        return false;
    value.year = static_cast<SQLSMALLINT>(year);
    value.month = static_cast<SQLUSMALLINT>(month);
    value.day = static_cast<SQLUSMALLINT>(day);
    return true;
}

// HH:MM[:SS[.fraction]], then an optional offset from UTC (Z, [ ]+HH[:MM[:SS]], [ ]-HH...).
bool ParseTime(std::u16string_view text, size_t& at, SQL_TIMESTAMP_STRUCT& value)
{
    int hour = 0, minute = 0, second = 0;
    if (!Digits(text, at, 2, hour) || !Expect(text, at, u':') || !Digits(text, at, 2, minute))
        return false;
    uint32_t fraction = 0;
    if (Expect(text, at, u':'))
    {
        if (!Digits(text, at, 2, second))
            return false;
        if (Expect(text, at, u'.'))
        {
            size_t digits = 0;
            for (; at < text.size() && text[at] >= u'0' && text[at] <= u'9'; ++at, ++digits)
                if (digits < 9)
                    fraction = fraction * 10 + static_cast<uint32_t>(text[at] - u'0');
            if (digits == 0)
                return false;
            for (; digits < 9; ++digits)
                fraction *= 10;
        }
    }
    if (hour > 23 || minute > 59 || second > 59)
        return false;
    // SQL Server writes a blank before the offset of a datetimeoffset.
    const size_t sign = at < text.size() && text[at] == u' ' ? at + 1 : at;
    if (!Expect(text, at, u'Z') && sign < text.size() && (text[sign] == u'+' || text[sign] == u'-'))
    {
        at = sign + 1;
        int part = 0;
        if (!Digits(text, at, 2, part) || part > 23)
            return false;
        for (int k = 0; k < 2 && Expect(text, at, u':'); ++k)
            if (!Digits(text, at, 2, part) || part > 59)
                return false;
    }
    value.hour = static_cast<SQLUSMALLINT>(hour);
    value.minute = static_cast<SQLUSMALLINT>(minute);
    value.second = static_cast<SQLUSMALLINT>(second);
    value.fraction = fraction;
    return true;
}

// The session's DateStyle begins with ISO. psqlODBC reads a date as year-month-day whatever the
// server writes: in the Postgres style (01-02-2024 for 2 January 2024) that gives 0001-02-20.
// Asked once between two statements: a column of 0001-01-01 costs one question, not one a row.
bool WritesIsoDates(odbc::Connection& connection)
{
    bool iso = false;
    if (connection.KnownIsoDates(iso))
        return iso;
    odbc::Statement query(connection);
    bool isNull = false;
    std::u16string style;
    iso = query.IsValid() &&
          odbc::Succeeded(query.ExecDirect(u"SELECT pg_catalog.current_setting('DateStyle')")) &&
          odbc::Succeeded(query.Fetch()) && query.GetText(1, style, isNull) == SQL_SUCCESS &&
          ToUpper(style).rfind(u"ISO", 0) == 0;
    connection.NoteIsoDates(iso);
    return iso;
}
} // namespace

bool ParseDateTimeText(std::u16string_view text, DateTimeKind kind, SQL_TIMESTAMP_STRUCT& value)
{
    SQL_TIMESTAMP_STRUCT parts{};
    size_t at = 0;
    // A time alone: "HH:" where a date has its fifth digit.
    const bool startsWithTime = text.size() > 2 && text[2] == u':';
    if (startsWithTime)
    {
        if (kind != DateTimeKind::Time || !ParseTime(text, at, parts))
            return false; // no date to give
    }
    else
    {
        if (!ParseDate(text, at, parts))
            return false;
        if (at < text.size())
        {
            if (text[at] != u' ' && text[at] != u'T')
                return false;
            ++at;
            if (!ParseTime(text, at, parts))
                return false;
        }
        else if (kind == DateTimeKind::Time)
            return false; // a date has no time of day
    }
    if (at != text.size())
        return false;
    if (kind == DateTimeKind::Date)
    {
        parts.hour = parts.minute = parts.second = 0;
        parts.fraction = 0;
    }
    else if (kind == DateTimeKind::Time)
    {
        parts.year = 0;
        parts.month = parts.day = 0;
    }
    value = parts;
    return true;
}

SQLRETURN ReadDateTime(odbc::Statement& statement, int32_t column1, DateTimeKind kind, DateTimeRead& value,
                       bool& isNull, std::u16string& refusal)
{
    value = DateTimeRead{};
    refusal.clear();
    const SQLRETURN rc = statement.GetText(column1, value.Text, isNull, 4096);
    if (rc != SQL_SUCCESS || isNull)
        return rc;
    if (ToUpper(statement.Owner().DbmsName()) == u"POSTGRESQL")
    {
        // psqlODBC writes every date and timestamp out again from its own parse of the server's
        // text, and gives no other form: '-infinity' comes as the year 9999 BC (older than any
        // date the server keeps), and what it cannot parse ('infinity' in a date column, a year
        // past 9999) with a month or day of 00, from which no value can be told.
        const std::u16string_view text = value.Text;
        if (text == u"9999-01-01 00:00:00 BC")
        {
            value.IsText = true;
            value.Text = u"-infinity";
            return SQL_SUCCESS;
        }
        if (text.size() >= 10 && text[4] == u'-' && text[7] == u'-' &&
            (text.substr(5, 2) == u"00" || text.substr(8, 2) == u"00"))
        {
            refusal = u"The driver gives the date \"" + value.Text +
                      u"\" for a value it cannot read (such as infinity or a year past 9999).";
            return SQL_ERROR;
        }
        // 'infinity' comes as this very time: the two cannot be told apart.
        if (text == u"9999-12-31 23:59:59")
        {
            refusal = u"The driver gives the date \"" + value.Text +
                      u"\" for a value it cannot read (infinity) as well as for that time itself.";
            return SQL_ERROR;
        }
        // A date read from another DateStyle's order has a year of two digits at most.
        if (kind == DateTimeKind::Date && text.size() == 10 && text.substr(0, 2) == u"00" &&
            !WritesIsoDates(statement.Owner()))
        {
            refusal = u"The driver gives the date \"" + value.Text +
                      u"\" for a value it cannot read (the session's DateStyle is not ISO).";
            return SQL_ERROR;
        }
    }
    value.IsText = !ParseDateTimeText(value.Text, kind, value.Value);
    if (!value.IsText)
        value.Text.clear();
    return SQL_SUCCESS;
}

bool ParseBooleanText(std::u16string_view text, bool& value)
{
    double number = 0;
    if (!ParseNumberText(text, number))
        return false;
    value = number != 0;
    return true;
}

SQLRETURN ReadBoolean(odbc::Statement& statement, int32_t column1, BooleanRead& value, bool& isNull)
{
    value = BooleanRead{};
    if (!KeepsAnyValueInAnyColumn(statement.Owner()))
    {
        unsigned char bit = 0;
        const SQLRETURN rc = statement.GetFixed(column1, SQL_C_BIT, &bit, sizeof bit, isNull);
        value.Value = bit != 0;
        return rc;
    }
    const SQLRETURN rc = statement.GetText(column1, value.Text, isNull, 4096);
    if (rc != SQL_SUCCESS || isNull)
        return rc;
    value.IsText = !ParseBooleanText(value.Text, value.Value);
    if (!value.IsText)
        value.Text.clear();
    return SQL_SUCCESS;
}

} // namespace tess::oledb
