// What counts as a number in a number column's stored text: exactly the forms the drivers'
// own conversion reads whole, so anything else is given as it is stored.
#include "common/oledb/ColumnReads.h"
#include "common/TextHelpers.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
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

} // namespace
