// Reading number, date, time and boolean columns for the value texts without narrowing or
// guessing. A driver may return more
// than its column's declared type holds: SQLite keeps any value in any column and declares
// `integer` (and an expression such as 9223372036854775807) as SQL_INTEGER. Values are read in a
// form that holds anything the driver can return, then given in the type of the mapping; a value
// that type cannot hold fails its read with a reason, and is never given as another number.
#pragma once

#include "common/odbc/Odbc.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tess::oledb
{

// An integer value of a column: signed or unsigned by the column's mapped type.
struct IntegerRead
{
    int64_t Signed = 0;
    uint64_t Unsigned = 0;
};

// The whole decimal number of `text` (blanks around it allowed, an optional sign) when a 64-bit
// integer of that signedness holds it. False for a fraction, an exponent, letters, a hexadecimal
// or octal form, or a value past the range.
bool ParseWholeNumber(std::u16string_view text, bool isUnsigned, IntegerRead& value);

// One integer column of the current row, read as the driver's text and parsed exactly. A value
// that is no whole number of the range gives SQL_ERROR with `refusal` set (the statement's
// diagnostics untouched); a driver failure gives SQL_ERROR with `refusal` empty.
SQLRETURN ReadInteger(odbc::Statement& statement, int32_t column1, bool isUnsigned, IntegerRead& value,
                      bool& isNull, std::u16string& refusal);

// The value of the whole of `text` (blanks around it allowed, an optional sign) when it is a
// decimal number with an optional exponent, or "Inf" or "-Inf" as SQLite's driver writes an
// infinite real. A number past the double range is the infinity of its sign, as the drivers'
// own conversion gives it. False for anything else: a comma, letters, a hexadecimal form, the
// empty text, other spellings of the infinities and NaN.
bool ParseNumberText(std::u16string_view text, double& value);

// True when the back end of `connection` keeps any value in any column (SQLite: a `numeric` or
// `real` column keeps 'abc' or '12,5' as text). Its driver's number conversion turns such a
// value into NULL or a leading part of it ('12,5' is read as 12).
bool KeepsAnyValueInAnyColumn(odbc::Connection& connection);

// A floating or NUMERIC value: a number, or the text stored in its place.
struct NumberRead
{
    double Value = 0;
    bool IsText = false; // no number: Text is the stored value, to be given as it is
    std::u16string Text;
};

// One floating or NUMERIC column of the current row read as a double. On a back end that keeps
// any value in any column it is read as the stored text: a number is parsed as the driver would,
// and anything else is given as its text, never as NULL or another number. Elsewhere the
// driver's double.
SQLRETURN ReadNumber(odbc::Statement& statement, int32_t column1, NumberRead& value, bool& isNull);

// One real column of the current row read by ReadNumber. `single`: the mapped type is a 4-byte
// real, so the value is given as the float it rounds to, and a finite value past the float
// range is refused as above. NaN and the infinities stay what they are.
SQLRETURN ReadReal(odbc::Statement& statement, int32_t column1, bool single, NumberRead& value, bool& isNull,
                   std::u16string& refusal);

// What a date, time or timestamp column gives: the date, the time of day, or both.
enum class DateTimeKind
{
    Date,
    Time,
    Timestamp
};

// The parts of `text` when the whole of it is a date or time of `kind` in the ISO form every
// driver writes as text: YYYY-MM-DD, HH:MM[:SS[.fraction]], or both with " " or "T" between
// them, a time zone offset (Z, [ ]+HH[:MM[:SS]]) after the time left out as the stored local time
// keeps it. A timestamp's date alone is its midnight; a date or time column takes its part of a
// whole timestamp. False for anything else: a number (a Julian day, a Unix time, 20240102),
// another order, an era ("0044-03-15 BC"), a year past 9999, "infinity", a date past its month,
// a time alone in a date or timestamp column, or a date alone in a time column.
bool ParseDateTimeText(std::u16string_view text, DateTimeKind kind, SQL_TIMESTAMP_STRUCT& value);

// A date, time or timestamp: its parts, or the text stored in its place.
struct DateTimeRead
{
    SQL_TIMESTAMP_STRUCT Value{};
    bool IsText = false; // no date of the kind: Text is the stored value, to be given as it is
    std::u16string Text;
};

// One date, time or timestamp column of the current row, read as the driver's text and taken by
// ParseDateTimeText. The drivers' own conversions give another value without an error: SQLite's
// driver makes the empty text of a Julian day and today's date of a time, psqlODBC today's
// date of 'infinity' and a year of -9999 of '-infinity'. psqlODBC's text is its own parse
// written out again: its '-infinity' is given as "-infinity", and a date it could not read
// (month or day 00), its 'infinity' (9999-12-31 23:59:59, which is also a time the server keeps)
// and a date of a session whose DateStyle is not ISO (read in the wrong order) give SQL_ERROR
// with `refusal` set (the statement's diagnostics untouched); a driver failure gives SQL_ERROR
// with `refusal` empty.
SQLRETURN ReadDateTime(odbc::Statement& statement, int32_t column1, DateTimeKind kind, DateTimeRead& value,
                       bool& isNull, std::u16string& refusal);

// The truth of a boolean column's stored text: true for any number but zero, false for zero (as
// ParseNumberText reads numbers). False when the text is no number ('abc', '0x10').
bool ParseBooleanText(std::u16string_view text, bool& value);

// A boolean: true or false, or the text stored in its place.
struct BooleanRead
{
    bool Value = false;
    bool IsText = false; // no number: Text is the stored value, to be given as it is
    std::u16string Text;
};

// One boolean (bit) column of the current row. On a back end that keeps any value in any column
// it is read as the stored text and taken by ParseBooleanText (SQLite's driver makes false of -1,
// 'abc' and '0x10'); elsewhere the driver's bit.
SQLRETURN ReadBoolean(odbc::Statement& statement, int32_t column1, BooleanRead& value, bool& isNull);

} // namespace tess::oledb
