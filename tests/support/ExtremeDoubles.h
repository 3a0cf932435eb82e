// Floating values over the whole double range with the row-line text each must give (9 decimals,
// 15 significant digits, "E+" above 15 integer digits), and a PostgreSQL literal for each.
#pragma once

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

namespace tess::test
{

struct ExtremeDouble
{
    double value;
    const char* pgLiteral; // a float8 expression giving exactly `value`
    const char* text;
};

inline const ExtremeDouble kExtremeDoubles[] = {
    {1e308, "'1e308'::float8", "100000000000000E+294"},
    {-1e308, "'-1e308'::float8", "-100000000000000E+294"},
    {DBL_MAX, "'1.7976931348623157e308'::float8", "179769313486232E+294"},
    {-DBL_MAX, "'-1.7976931348623157e308'::float8", "-179769313486232E+294"},
    {1.8e299, "'1.8e299'::float8", "180000000000000E+285"},
    {1e300, "'1e300'::float8", "100000000000000E+286"},
    {1e20, "'1e20'::float8", "100000000000000E+6"},
    {1e15, "'1e15'::float8", "100000000000000E+1"},
    {999999999999999.0, "'999999999999999'::float8", "999999999999999"},
    {4503599627370497.0, "'4503599627370497'::float8", "450359962737050E+1"},
    {123456.789, "'123456.789'::float8", "123456.789"},
    {DBL_MIN, "'2.2250738585072014e-308'::float8", "0"},
    {-DBL_MIN, "'-2.2250738585072014e-308'::float8", "0"},
    {std::numeric_limits<double>::denorm_min(), "'4.9406564584124654e-324'::float8", "0"},
    {-std::numeric_limits<double>::denorm_min(), "'-4.9406564584124654e-324'::float8", "0"},
    {0.0000000006, "'0.0000000006'::float8", "0.000000001"},
    {std::numeric_limits<double>::quiet_NaN(), "'NaN'::float8", "NaN"},
    {HUGE_VAL, "'Infinity'::float8", "Infinity"},
    {-HUGE_VAL, "'-Infinity'::float8", "-Infinity"},
};

// REAL values, widened to double before their text is made.
struct ExtremeFloat
{
    float value;
    const char* pgLiteral;
    const char* text;
};

inline const ExtremeFloat kExtremeFloats[] = {
    {FLT_MAX, "'3.4028235e38'::real", "340282346638529E+24"},
    {-FLT_MAX, "'-3.4028235e38'::real", "-340282346638529E+24"},
    {FLT_MIN, "'1.17549435e-38'::real", "0"},
    {std::numeric_limits<float>::denorm_min(), "'1.4e-45'::real", "0"},
    {std::numeric_limits<float>::quiet_NaN(), "'NaN'::real", "NaN"},
    {HUGE_VALF, "'Infinity'::real", "Infinity"},
    {-HUGE_VALF, "'-Infinity'::real", "-Infinity"},
};

} // namespace tess::test
