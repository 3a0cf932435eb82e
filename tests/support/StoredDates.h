// Dates, times and booleans as SQLite keeps them (any value in any column, its own Julian day and
// Unix time among them) and as PostgreSQL keeps what no timestamp structure holds, with the text
// each must give on every back end: the fixed digits for a date or time whole and in range, "1"
// for any number but zero in a boolean column and "0" for zero, and any other value as stored
// (as the sqlite3 shell and psql show it). Never the empty text, today's date or another value.
#pragma once

#include <string>
#include <vector>

namespace tess::test
{

// One value stored in every column of SQLite's table. A null text: the value as `shown`.
struct SqliteStoredDate
{
    const char* literal; // SQL literal
    const char* shown;   // what the sqlite3 shell shows
    const char* date;    // from a `date` column
    const char* stamp;   // from a `datetime` or `timestamp` column
    const char* time;    // from a `time` column: HHMMSSfff (OLE DB gives HHMMSS)
    const char* boolean; // from a `bit` or `boolean` column
};

inline const SqliteStoredDate kSqliteStoredDates[] = {
    {"NULL", "", "", "", "", ""},
    {"'2024-01-02'", "2024-01-02", "20240102", "20240102000000000", nullptr, nullptr},
    {"'2024-01-02 03:04:05.678'", "2024-01-02 03:04:05.678", "20240102", "20240102030405678", "030405678",
     nullptr},
    {"'2024-02-29T23:59'", "2024-02-29T23:59", "20240229", "20240229235900000", "235900000", nullptr},
    {"'03:04:05'", "03:04:05", nullptr, nullptr, "030405000", nullptr},
    // SQLite's Julian day and Unix time, and numbers that only look like a date.
    {"2460000.5", "2460000.5", nullptr, nullptr, nullptr, "1"},
    {"1700000000", "1700000000", nullptr, nullptr, nullptr, "1"},
    {"'20240102'", "20240102", nullptr, nullptr, nullptr, "1"},
    {"-1", "-1", nullptr, nullptr, nullptr, "1"},
    {"0", "0", nullptr, nullptr, nullptr, "0"},
    {"1", "1", nullptr, nullptr, nullptr, "1"},
    {"0.5", "0.5", nullptr, nullptr, nullptr, "1"},
    {"'02.01.2024'", "02.01.2024", nullptr, nullptr, nullptr, nullptr},
    {"'2023-02-29'", "2023-02-29", nullptr, nullptr, nullptr, nullptr},
    {"'abc'", "abc", nullptr, nullptr, nullptr, nullptr},
    {"'0x10'", "0x10", nullptr, nullptr, nullptr, nullptr},
    {"''", "", nullptr, nullptr, nullptr, nullptr},
    // Hostile texts: a leap second, years out of four digits, other digits, offsets, a
    // fraction past nanoseconds (the terminal's form keeps milliseconds, never rounded up).
    {"'2024-12-31 23:59:60'", "2024-12-31 23:59:60", nullptr, nullptr, nullptr, nullptr},
    {"'2024-12-31 23:59:59.9999999999'", "2024-12-31 23:59:59.9999999999", "20241231", "20241231235959999",
     "235959999", nullptr},
    {"'-0001-01-01'", "-0001-01-01", nullptr, nullptr, nullptr, nullptr},
    {"'10000-01-01'", "10000-01-01", nullptr, nullptr, nullptr, nullptr},
    {"'2024-1-2'", "2024-1-2", nullptr, nullptr, nullptr, nullptr},
    {"'\u0662\u0660\u0662\u0664-01-02'", "\u0662\u0660\u0662\u0664-01-02", nullptr, nullptr, nullptr,
     nullptr},
    {"'2024-01-02T03:04:05+14:00'", "2024-01-02T03:04:05+14:00", "20240102", "20240102030405000", "030405000",
     nullptr},
    {"'2024-01-02 03:04:05 +99:00'", "2024-01-02 03:04:05 +99:00", nullptr, nullptr, nullptr, nullptr},
    {"'2024-01-02T'", "2024-01-02T", nullptr, nullptr, nullptr, nullptr},
    {"9223372036854775807", "9223372036854775807", nullptr, nullptr, nullptr, "1"},
    {"-9223372036854775808", "-9223372036854775808", nullptr, nullptr, nullptr, "1"},
    {"4.9e-324", "4.94065645841247e-324", nullptr, nullptr, nullptr, "1"},
    {"'1e999'", "Inf", nullptr, nullptr, nullptr, "1"},
    {"'-0.0'", "0", nullptr, nullptr, nullptr, "0"},
    {"'NaN'", "NaN", nullptr, nullptr, nullptr, nullptr},
    {"'true'", "true", nullptr, nullptr, nullptr, nullptr},
};

// SQL that makes SQLite's table `dates` (k, d date, dt datetime, ts timestamp, t time, b bit,
// o boolean) with one row a case, k its index.
inline std::string SqliteStoredDatesTable()
{
    std::string sql = "DROP TABLE IF EXISTS dates; CREATE TABLE dates (k integer, d date, dt datetime, "
                      "ts timestamp, t time, b bit, o boolean); ";
    for (size_t k = 0; k < std::size(kSqliteStoredDates); ++k)
    {
        const std::string v = kSqliteStoredDates[k].literal;
        sql += "INSERT INTO dates VALUES (" + std::to_string(k) + ", " + v + ", " + v + ", " + v + ", " + v +
               ", " + v + ", " + v + "); ";
    }
    return sql;
}

inline const char kSqliteStoredDatesSelect[] = "SELECT d, dt, ts, t, b, o FROM dates ORDER BY k";

// The texts of one row of kSqliteStoredDatesSelect. `oledb`: a time of day without milliseconds.
inline std::vector<std::string> SqliteStoredDateTexts(const SqliteStoredDate& c, bool oledb)
{
    auto text = [&](const char* form) { return std::string(form != nullptr ? form : c.shown); };
    std::string time = text(c.time);
    if (oledb && c.time != nullptr)
        time = time.substr(0, 6);
    return {text(c.date), text(c.stamp), text(c.stamp), time, text(c.boolean), text(c.boolean)};
}

// One PostgreSQL value. A null text: the value as `shown`.
struct PgStoredDate
{
    const char* expression;
    const char* shown; // what psql shows
    const char* odbc;
    const char* oledb;
    bool refused; // psqlODBC gives no value to tell it by: the statement fails
};

inline const PgStoredDate kPgStoredDates[] = {
    {"'2024-01-02'::date", "2024-01-02", "20240102", "20240102", false},
    {"'2024-01-02 03:04:05.678'::timestamp", "2024-01-02 03:04:05.678", "20240102030405678",
     "20240102030405678", false},
    {"'03:04:05.678'::time", "03:04:05.678", "030405678", "030405", false},
    {"true", "t", "1", "1", false},
    {"false", "f", "0", "0", false},
    // Past what a timestamp structure holds.
    {"'-infinity'::timestamptz", "-infinity", nullptr, nullptr, false},
    {"'-infinity'::timestamp", "-infinity", nullptr, nullptr, false},
    {"'0044-03-15 12:00 BC'::timestamp", "0044-03-15 12:00:00 BC", nullptr, nullptr, false},
    {"'24:00:00'::time", "24:00:00", nullptr, nullptr, false},
    {"'infinity'::date", "infinity", nullptr, nullptr, true},
    {"'-infinity'::date", "-infinity", nullptr, nullptr, true},
    {"'12345-06-07'::date", "12345-06-07", nullptr, nullptr, true},
    {"'12345-06-07 08:09:10'::timestamp", "12345-06-07 08:09:10", nullptr, nullptr, true},
    // psqlODBC gives 'infinity' as the time 9999-12-31 23:59:59, which the server also keeps.
    {"'infinity'::timestamp", "infinity", nullptr, nullptr, true},
    {"'infinity'::timestamptz", "infinity", nullptr, nullptr, true},
    {"'9999-12-31 23:59:59'::timestamp", "9999-12-31 23:59:59", nullptr, nullptr, true},
};

// What a refused value's failure says.
inline const char kPgRefusal[] = "for a value it cannot read";

// One row of every PostgreSQL case that is not refused, columns c0, c1, ...
inline std::string PgStoredDatesSelect()
{
    std::string sql = "SELECT ";
    size_t n = 0;
    for (const PgStoredDate& c : kPgStoredDates)
        if (!c.refused)
        {
            sql += (n ? ", " : "") + std::string(c.expression) + " AS c" + std::to_string(n);
            ++n;
        }
    return sql;
}

inline size_t PgStoredDatesColumns()
{
    size_t n = 0;
    for (const PgStoredDate& c : kPgStoredDates)
        n += c.refused ? 0 : 1;
    return n;
}

inline std::vector<std::string> PgStoredDateTexts(bool oledb)
{
    std::vector<std::string> texts;
    for (const PgStoredDate& c : kPgStoredDates)
    {
        const char* form = oledb ? c.oledb : c.odbc;
        if (!c.refused)
            texts.push_back(form != nullptr ? form : c.shown);
    }
    return texts;
}

} // namespace tess::test
