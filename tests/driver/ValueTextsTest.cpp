// The value texts that end up in the terminals' data files.
#include "driver/ValueTexts.h"
#include "common/TextHelpers.h"
#include "tests/support/ExtremeDoubles.h"

#include <gtest/gtest.h>

using namespace tess::driver;

TEST(DriverValueTexts, DoubleToString)
{
    struct
    {
        double x;
        std::u16string text;
    } cases[] = {
        {1.5, u"1.5"},           {2.0, u"2"},
        {-0.25, u"-0.25"},       {1234.5678912345, u"1234.567891235"},
        {0.000000001, u"0.000000001"}, {0.0000000001, u"0"},
        {-0.0000000001, u"0"},   {1e20, u"100000000000000E+6"},
        {123456789012345.0, u"123456789012345"}, {0.0, u"0"},
        {3.0, u"3"},             {0.1, u"0.1"},
        {-7.125, u"-7.125"},     {0.05, u"0.05"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, DoubleToString(c.x)) << c.x;
}

TEST(DriverValueTexts, TimestampsAndVariants)
{
    OdbcTimestamp ts{2017, 4, 3, 16, 17, 47, 123000000};
    EXPECT_EQ(u"20170403161747123", TimestampToString(ts, 11));
    EXPECT_EQ(u"20170403", TimestampToString(ts, 9));
    EXPECT_EQ(u"161747123", TimestampToString(ts, 10));
    EXPECT_EQ(u"20170403161747123", TimestampToString(ts, 93));
    EXPECT_EQ(u"2345", PadDigits(12345, 4));
    EXPECT_EQ(u"07", PadDigits(7, 2));

    CDBVariant v;
    EXPECT_EQ(u"", DBVariantToString(v, 4));
    v.kind = CDBVariant::Bool;
    EXPECT_EQ(u"0", DBVariantToString(v, -7));
    v.boolVal = true;
    EXPECT_EQ(u"1", DBVariantToString(v, -7));
    v.kind = CDBVariant::Long;
    v.longVal = -5;
    EXPECT_EQ(u"-5", DBVariantToString(v, 4));
    v.kind = CDBVariant::Binary;
    v.bytes = "ab";
    EXPECT_EQ(u"", DBVariantToString(v, -3));
    v.kind = CDBVariant::AnsiString;
    v.bytes = "\x80";
    EXPECT_EQ(u"\u20ac", DBVariantToString(v, 1));
    v.kind = CDBVariant::UChar;
    v.charVal = 0;
    EXPECT_EQ(u"", DBVariantToString(v, -6));
}

TEST(DriverValueTexts, OleDbTexts)
{
    EXPECT_EQ(u"2.", RealToString(2.0));
    EXPECT_EQ(u"2.5", RealToString(2.5));
    EXPECT_EQ(u"-2.5", RealToString(-2.5));
    EXPECT_EQ(u"12.5", RealToString(12.5));
    EXPECT_EQ(u"0.1000000000000000055511151231257827021181583404541015625", RealToString(0.1));
    EXPECT_EQ(u"6.25e-02", RealToString(0.0625));
    EXPECT_EQ(u"1234.", RealToString(1234.0));
    EXPECT_EQ(u"12.339999999999999857891452847979962825775146484375", RealToString(123400 / 10000.0));
    const std::u16string big = RealToString(1e201);
    EXPECT_EQ(u"1.0000000000000000377", big.substr(0, 21));
    EXPECT_EQ(u"e+201", big.substr(big.size() - 5));
    EXPECT_EQ(u"2017", PadDigitsSigned(2017, 4));
    EXPECT_EQ(u"03", PadDigitsSigned(3, 2));
    EXPECT_EQ(u"005", PadDigitsSigned(5, 3));
    EXPECT_EQ(u"12345", PadDigitsSigned(12345, 4));
    EXPECT_EQ(u"A\u00e9", BytesToString("\x41\xE9", 2));
    EXPECT_EQ(std::u16string(u"a\0b", 3), BytesToString("a\0b", 3));
    EXPECT_EQ(u"-9223372036854775808", Int64ToString(INT64_MIN));
    EXPECT_EQ(u"18446744073709551615", UInt64ToString(UINT64_MAX));
}

// The whole double range, NaN and the infinities: the ODBC texts follow the same number rule as
// the engine's row lines; the OLE DB texts keep their 200 digits up to DBL_MAX and down to the
// smallest denormal.
TEST(DriverValueTexts, ExtremeFloats)
{
    for (const auto& c : tess::test::kExtremeDoubles)
    {
        const std::u16string text = tess::Widen(c.text);
        EXPECT_EQ(text, DoubleToString(c.value)) << c.pgLiteral;
        CDBVariant v;
        v.kind = CDBVariant::Double;
        v.doubleVal = c.value;
        EXPECT_EQ(text, DBVariantToString(v, 8)) << c.pgLiteral;
    }
    for (const auto& c : tess::test::kExtremeFloats)
    {
        CDBVariant v;
        v.kind = CDBVariant::Single;
        v.singleVal = c.value;
        EXPECT_EQ(tess::Widen(c.text), DBVariantToString(v, 7)) << c.pgLiteral;
    }
    const std::u16string max = RealToString(DBL_MAX);
    EXPECT_EQ(u"1.7976931348623157081452742373170435679807056752584499659891747680315726078", max.substr(0, 75));
    EXPECT_EQ(u"e+308", max.substr(max.size() - 5));
    EXPECT_EQ(u"-1.797693134862315708", RealToString(-DBL_MAX).substr(0, 21));
    const std::u16string tiny = RealToString(std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(u"4.940656458412465441765687928682213723", tiny.substr(0, 38));
    EXPECT_EQ(u"e-324", tiny.substr(tiny.size() - 5));
    EXPECT_EQ(u"nan", RealToString(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_EQ(u"inf", RealToString(HUGE_VAL));
    EXPECT_EQ(u"-inf", RealToString(-HUGE_VAL));
}
