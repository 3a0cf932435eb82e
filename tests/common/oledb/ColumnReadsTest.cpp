// What counts as a number in a number column's stored text: exactly the forms the drivers'
// own conversion reads whole, so anything else is given as it is stored. The same for dates,
// times and booleans: only what reads whole and in range is taken.
#include "common/oledb/ColumnReads.h"

#include "common/TextHelpers.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>

using namespace tess;
using namespace tess::oledb;

namespace
{

TEST(NumberText, WholeDecimalNumbersAndTheWordsOnly)
{
    const struct
    {
        const char* text;
        bool number;
        double value;
    } cases[] = {
        {"1.5", true, 1.5},
        {" -0.005 ", true, -0.005},
        {"+12", true, 12},
        {".5", true, 0.5},
        {"5.", true, 5},
        {"1.0e+308", true, 1e308},
        {"1.7976931348623157e308", true, DBL_MAX},
        {"1.79769313486232e+308", true, HUGE_VAL}, // SQLite's 15 digits of DBL_MAX
        {"1e999", true, HUGE_VAL},
        {"-1e999", true, -HUGE_VAL},
        {"1e-999", true, 0},
        {"0e999", true, 0},
        {"4.94065645841247e-324", true, 4.9406564584124654e-324},
        {"Inf", true, HUGE_VAL}, // the driver's text of an infinite real
        {"-Inf", true, -HUGE_VAL},
        // Text SQLite kept, not a number to it.
        {"-infinity", false, 0},
        {"inf", false, 0},
        {"INF", false, 0},
        {"+Inf", false, 0},
        {"Infinity", false, 0},
        {"NaN", false, 0},
        {"nan", false, 0},
        {"", false, 0},
        {"  ", false, 0},
        {"-", false, 0},
        {".", false, 0},
        {"abc", false, 0},
        {"12,5", false, 0},
        {"12abc", false, 0},
        {"1.5.2", false, 0},
        {"1e", false, 0},
        {"1e+", false, 0},
        {"e5", false, 0},
        {"0x10", false, 0},
        {"1 000", false, 0},
        {"--1", false, 0},
        {"1_000", false, 0},
        {"Infinit", false, 0},
        {"\xd9\xa1", false, 0}, // an Arabic-Indic one
        {"\xef\xbc\x91", false, 0}, // a fullwidth one
    };
    for (const auto& c : cases)
    {
        double value = -7;
        EXPECT_EQ(ParseNumberText(FromUtf8(c.text), value), c.number) << c.text;
        if (c.number)
        {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    double value = 0;
    // Digits of any length: read whole, not cut.
    EXPECT_TRUE(ParseNumberText(FromUtf8("1" + std::string(400, '0')), value));
    EXPECT_EQ(value, HUGE_VAL);
    EXPECT_TRUE(ParseNumberText(FromUtf8("0." + std::string(400, '0') + "1"), value));
    EXPECT_EQ(value, 0);
    EXPECT_TRUE(ParseNumberText(FromUtf8(std::string(400, '0') + "25e-2"), value));
    EXPECT_EQ(value, 0.25);
}

// The parts of a date or time as "YYYY-MM-DD hh:mm:ss.fffffffff", or "-" for no date of the kind.
std::string DateTimeParts(const char* text, DateTimeKind kind)
{
    SQL_TIMESTAMP_STRUCT v{};
    if (!ParseDateTimeText(FromUtf8(text), kind, v))
        return "-";
    char out[48];
    std::snprintf(out, sizeof out, "%04d-%02u-%02u %02u:%02u:%02u.%09u", v.year, v.month, v.day, v.hour,
                  v.minute, v.second, v.fraction);
    return out;
}

TEST(DateTimeText, WholeIsoDatesAndTimesInRangeOnly)
{
    const struct
    {
        const char* text;
        const char* date; // as a date column, a time column, a timestamp column takes it
        const char* time;
        const char* stamp;
    } cases[] = {
        {"2024-01-02", "2024-01-02 00:00:00.000000000", "-", "2024-01-02 00:00:00.000000000"},
        {"2024-01-02 03:04:05", "2024-01-02 00:00:00.000000000", "0000-00-00 03:04:05.000000000",
         "2024-01-02 03:04:05.000000000"},
        {"2024-01-02T03:04:05.678", "2024-01-02 00:00:00.000000000", "0000-00-00 03:04:05.678000000",
         "2024-01-02 03:04:05.678000000"},
        {"2024-01-02 03:04", "2024-01-02 00:00:00.000000000", "0000-00-00 03:04:00.000000000",
         "2024-01-02 03:04:00.000000000"},
        // Past nanoseconds the digits are cut, as milliseconds are.
        {"2024-01-02 03:04:05.1234567899", "2024-01-02 00:00:00.000000000", "0000-00-00 03:04:05.123456789",
         "2024-01-02 03:04:05.123456789"},
        // The offset goes; the stored local time stays.
        {"2024-01-02 03:04:05+02", "2024-01-02 00:00:00.000000000", "0000-00-00 03:04:05.000000000",
         "2024-01-02 03:04:05.000000000"},
        {"2024-01-02 03:04:05.5-05:30", "2024-01-02 00:00:00.000000000", "0000-00-00 03:04:05.500000000",
         "2024-01-02 03:04:05.500000000"},
        {"2024-01-02 03:04:05Z", "2024-01-02 00:00:00.000000000", "0000-00-00 03:04:05.000000000",
         "2024-01-02 03:04:05.000000000"},
        {"03:04:05", "-", "0000-00-00 03:04:05.000000000", "-"},
        {"23:59:59.999", "-", "0000-00-00 23:59:59.999000000", "-"},
        {"2024-02-29", "2024-02-29 00:00:00.000000000", "-", "2024-02-29 00:00:00.000000000"},
        {"2000-02-29", "2000-02-29 00:00:00.000000000", "-", "2000-02-29 00:00:00.000000000"},
        {"9999-12-31 23:59:59", "9999-12-31 00:00:00.000000000", "0000-00-00 23:59:59.000000000",
         "9999-12-31 23:59:59.000000000"},
        // SQLite's numbers for a date, and every other form: as stored.
        {"2460000.5", "-", "-", "-"},
        {"1700000000", "-", "-", "-"},
        {"-1", "-", "-", "-"},
        {"20240102", "-", "-", "-"},
        {"02.01.2024", "-", "-", "-"},
        {"01/02/2024", "-", "-", "-"},
        {"abc", "-", "-", "-"},
        {"", "-", "-", "-"},
        {" 2024-01-02", "-", "-", "-"},
        {"2024-01-02 ", "-", "-", "-"},
        {"2024-1-2", "-", "-", "-"},
        {"2023-02-29", "-", "-", "-"},
        {"1900-02-29", "-", "-", "-"},
        {"2024-04-31", "-", "-", "-"},
        {"2024-13-01", "-", "-", "-"},
        {"2024-00-10", "-", "-", "-"},
        {"2024-01-00", "-", "-", "-"},
        {"24:00:00", "-", "-", "-"},
        {"12:60:00", "-", "-", "-"},
        {"12:00:60", "-", "-", "-"},
        {"12:00:00.", "-", "-", "-"},
        {"12", "-", "-", "-"},
        {"2024-01-02 03:04:05.1234567 +01:00", "2024-01-02 00:00:00.000000000",
         "0000-00-00 03:04:05.123456700", "2024-01-02 03:04:05.123456700"},
        {"2024-01-02 03:04:05  +02", "-", "-", "-"},
        {"2024-01-02 03:04:05 ", "-", "-", "-"},
        {"2024-01-02 03:04:05 Z", "-", "-", "-"},
        {"2024-01-02 03:04:05+25", "-", "-", "-"},
        {"2024-01-02x03:04:05", "-", "-", "-"},
        // What psqlODBC writes for what no timestamp structure holds.
        {"infinity", "-", "-", "-"},
        {"-infinity", "-", "-", "-"},
        {"0044-03-15 BC", "-", "-", "-"},
        {"0044-03-15 00:00:00 BC", "-", "-", "-"},
        {"12345-06-07", "-", "-", "-"},
        {"12345-06-07 00:00:00", "-", "-", "-"},
        {"-2024-01-02", "-", "-", "-"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(DateTimeParts(c.text, DateTimeKind::Date), c.date) << c.text;
        EXPECT_EQ(DateTimeParts(c.text, DateTimeKind::Time), c.time) << c.text;
        EXPECT_EQ(DateTimeParts(c.text, DateTimeKind::Timestamp), c.stamp) << c.text;
    }
}

TEST(BooleanText, AnyNumberButZeroIsTrueAndNoNumberIsNone)
{
    const struct
    {
        const char* text;
        int truth; // 1, 0, or -1 for no number
    } cases[] = {
        {"1", 1},    {"0", 0},    {"-1", 1},    {"2", 1},   {"0.5", 1},
        {"-0.0", 0}, {"0e5", 0},  {"1e999", 1}, {"Inf", 1}, {"9223372036854775807", 1},
        {" 1 ", 1},  {"abc", -1}, {"0x10", -1}, {"", -1},   {"true", -1},
        {"NaN", -1}, {"1,0", -1},
    };
    for (const auto& c : cases)
    {
        bool value = c.truth == 0;
        EXPECT_EQ(ParseBooleanText(FromUtf8(c.text), value), c.truth >= 0) << c.text;
        if (c.truth >= 0)
        {
            EXPECT_EQ(value, c.truth == 1) << c.text;
        }
    }
}

} // namespace
