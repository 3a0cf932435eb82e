#include "engine/database/ODBCValueText.h"
#include "common/TextHelpers.h"
#include "common/oledb/DbTypes.h"
#include "engine/database/OLEDBValueText.h"
#include "tests/support/ExtremeDoubles.h"

#include <gtest/gtest.h>

using namespace tess;

TEST(ValueText, DoubleToTextRoundsToNineDecimalsWithFifteenDigits)
{
    struct Case
    {
        double in;
        const char16_t* out;
    } cases[] = {
        {1.5, u"1.5"},
        {100, u"100"},
        {-0.25, u"-0.25"},
        {0.0000000004, u"0"},
        {-0.0000000004, u"0"},
        {0.0000000006, u"0.000000001"},
        {0.1234567895, u"0.12345679"},
        {1e15, u"100000000000000E+1"},
        {1e20, u"100000000000000E+6"},
        {static_cast<double>(0.1f), u"0.100000001"},
        {0, u"0"},
        {-123456.789, u"-123456.789"},
        {123456789012345.0, u"123456789012345"},
        {2.5e-7, u"0.00000025"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DoubleToText(c.in), c.out) << c.in;
}

TEST(ValueText, DecimalsKeepEveryDigitTheRoundingKeeps)
{
    struct Case
    {
        const char16_t* in;
        const char16_t* out;
    } cases[] = {
        {u"12345678901234567.25", u"12345678901234567.25"},
        {u"-0012.3400", u"-12.34"},
        {u"0.0000000004", u"0"},
        {u"-0.0000000004", u"0"},
        {u"0.0000000005", u"0.000000001"},
        {u"0.1234567895", u"0.12345679"},
        {u"-9.9999999995", u"-10"},
        {u"100", u"100"},
        {u"1.5E+3", u"1500"},
        {u"25e-2", u"0.25"},
        {u".5", u"0.5"},
        {u"99999999999999999999.000000000", u"99999999999999999999"},
    };
    for (const Case& c : cases)
    {
        std::u16string out;
        ASSERT_TRUE(DecimalTextToText(c.in, out)) << ToUtf8(c.in);
        EXPECT_EQ(out, c.out) << ToUtf8(c.in);
    }
    std::u16string out;
    for (const char16_t* bad : {u"", u"abc", u"1.2.3", u"1e", u"NaN", u"--1"})
        EXPECT_FALSE(DecimalTextToText(bad, out)) << ToUtf8(bad);
}

TEST(ValueText, TimestampsByColumnType)
{
    SQL_TIMESTAMP_STRUCT ts{2023, 3, 15, 9, 5, 3, 250000000};
    EXPECT_EQ(TimestampToText(ts, SQL_TIMESTAMP), u"20230315090503250");
    EXPECT_EQ(TimestampToText(ts, SQL_DATE), u"20230315");
    EXPECT_EQ(TimestampToText(ts, SQL_TIME), u"090503250");
    EXPECT_EQ(TimestampToText(ts, SQL_VARCHAR), u"20230315090503250");
    SQL_TIMESTAMP_STRUCT old{1899, 12, 31, 23, 59, 59, 999999999};
    EXPECT_EQ(TimestampToText(old, SQL_TIMESTAMP), u"18991231235959999");
}

TEST(ValueText, PaddingAndIntegers)
{
    EXPECT_EQ(PadDigits(7, 2), u"07");
    EXPECT_EQ(PadDigits(12345, 3), u"345");
    EXPECT_EQ(PadDigits(5, 0), u"");
    EXPECT_EQ(PadDigits(5, -1), u"");
    EXPECT_EQ(PadDigits(5, 12), u"0000000005");
    EXPECT_EQ(LongToText(-2147483647 - 1), u"-2147483648");
    EXPECT_EQ(LongToText(0), u"0");
    std::u16string t(u"ab\0cd", 5);
    TruncateAtNul(t);
    EXPECT_EQ(t, u"ab");
}

TEST(ValueText, VariantTextsByTypeCode)
{
    auto make = [](int32_t type) {
        CDBVariant v;
        v.m_dwType = type;
        return v;
    };
    CDBVariant v = make(CDBVariant::DBVT_BOOL);
    v.m_boolVal = true;
    EXPECT_EQ(VariantToText(v, SQL_BIT), u"1");
    v.m_boolVal = false;
    EXPECT_EQ(VariantToText(v, SQL_BIT), u"0");
    v = make(CDBVariant::DBVT_UCHAR);
    v.m_chVal = 0xE9;
    EXPECT_EQ(VariantToText(v, SQL_TINYINT), u"\u00e9");
    v.m_chVal = 0;
    EXPECT_EQ(VariantToText(v, SQL_TINYINT), u"");
    v = make(CDBVariant::DBVT_SHORT);
    v.m_iVal = -12;
    EXPECT_EQ(VariantToText(v, SQL_SMALLINT), u"-12");
    v = make(CDBVariant::DBVT_LONG);
    v.m_lVal = 42;
    EXPECT_EQ(VariantToText(v, SQL_INTEGER), u"42");
    v = make(CDBVariant::DBVT_SINGLE);
    v.m_fltVal = 0.1f;
    EXPECT_EQ(VariantToText(v, SQL_REAL), u"0.100000001");
    v = make(CDBVariant::DBVT_DOUBLE);
    v.m_dblVal = -1.5;
    EXPECT_EQ(VariantToText(v, SQL_DOUBLE), u"-1.5");
    v = make(CDBVariant::DBVT_DATE);
    v.m_date = SQL_TIMESTAMP_STRUCT{2023, 3, 15, 9, 5, 3, 250000000};
    EXPECT_EQ(VariantToText(v, SQL_DATE), u"20230315");
    v = make(CDBVariant::DBVT_WIDE_STRING);
    v.m_strVal = u"wide";
    EXPECT_EQ(VariantToText(v, SQL_WVARCHAR), u"wide");
    v = make(CDBVariant::DBVT_STRING);
    v.m_strVal = u"text";
    EXPECT_EQ(VariantToText(v, SQL_VARCHAR), u"text");
    v = make(CDBVariant::DBVT_ASCII_STRING);
    v.m_asciiVal = "\x80 \xe9";
    EXPECT_EQ(VariantToText(v, SQL_VARCHAR), u"\u20ac \u00e9");
    v = make(CDBVariant::DBVT_BINARY);
    v.m_binaryVal = "\x01\x02";
    EXPECT_EQ(VariantToText(v, SQL_BINARY), u"");
    EXPECT_EQ(VariantToText(make(CDBVariant::DBVT_NULL), SQL_INTEGER), u"");
    EXPECT_EQ(VariantToText(make(99), SQL_INTEGER), u"");
}

// The whole double range, NaN and the infinities: the ODBC variant texts and the OLE DB ones
// (columns and variants) give the same text, never an empty one.
TEST(ValueText, ExtremeFloatsKeepTheRuleOnEveryPath)
{
    for (const auto& c : tess::test::kExtremeDoubles)
    {
        const std::u16string text = Widen(c.text);
        EXPECT_EQ(DoubleToText(c.value), text) << c.pgLiteral;
        CDBVariant v;
        v.m_dwType = CDBVariant::DBVT_DOUBLE;
        v.m_dblVal = c.value;
        EXPECT_EQ(VariantToText(v, SQL_DOUBLE), text) << c.pgLiteral;
        OleDbValue o;
        o.Type = oledb::DBTYPE_R8;
        o.Real = c.value;
        EXPECT_EQ(OleDbValueToText(o, '\x05'), text) << c.pgLiteral;
        OleDbValue inner;
        inner.Type = oledb::VT_R8;
        inner.Real = c.value;
        o.Type = oledb::DBTYPE_VARIANT;
        o.Inner = {inner};
        EXPECT_EQ(OleDbValueToText(o, '\x05'), text) << c.pgLiteral;
    }
    for (const auto& c : tess::test::kExtremeFloats)
    {
        CDBVariant v;
        v.m_dwType = CDBVariant::DBVT_SINGLE;
        v.m_fltVal = c.value;
        EXPECT_EQ(VariantToText(v, SQL_REAL), Widen(c.text)) << c.pgLiteral;
        OleDbValue o;
        o.Type = oledb::DBTYPE_R4;
        o.Real = static_cast<double>(c.value);
        EXPECT_EQ(OleDbValueToText(o, '\x05'), Widen(c.text)) << c.pgLiteral;
    }
}

// VARNUMERIC magnitudes of any length: high zero bytes change nothing, and a magnitude beyond
// the double range is a plain text.
TEST(ValueText, LongVarnumericsKeepTheirValue)
{
    OleDbValue v;
    v.Type = oledb::DBTYPE_VARNUMERIC;
    // precision, scale 1, positive, 12345 then 300 zero bytes above it.
    v.Bytes = std::string("\x05\x01\x01\x39\x30", 5) + std::string(300, '\0');
    EXPECT_EQ(OleDbValueToText(v, '\x05'), u"1234.5");
    v.Bytes[2] = 0;
    EXPECT_EQ(OleDbValueToText(v, '\x05'), u"-1234.5");
    v.Bytes = std::string("\x05\x00\x01", 3) + std::string(300, '\xff');
    EXPECT_EQ(OleDbValueToText(v, '\x05'), u"Infinity");
    v.Bytes = std::string("\x05\x80\x01\x01", 4);
    EXPECT_EQ(OleDbValueToText(v, '\x05'), u"100000000000000E+114");
}

// A NUMERIC or DECIMAL value read as the driver's text has one text on both back ends: a number
// by its exact digits, anything else as it is stored. (OLE DB used to give the empty text of
// NULL for what was no number.)
TEST(ValueText, NumericTextsAreTheSameOnEveryBackEnd)
{
    const struct
    {
        const char16_t* stored;
        const char16_t* text;
    } cases[] = {
        {u"1.50", u"1.5"},
        {u"-0012.3400", u"-12.34"},
        {u"NaN", u"NaN"},
        {u"-Infinity", u"-Infinity"},
        {u"abc", u"abc"},
        {u"12,5", u"12,5"},
        {u"1.2.3", u"1.2.3"},
        {u"0x10", u"0x10"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(NumericColumnText(c.stored), c.text) << ToUtf8(c.stored);
        for (uint16_t type : {oledb::DBTYPE_NUMERIC, oledb::DBTYPE_DECIMAL})
        {
            OleDbValue v;
            v.Type = type;
            v.Text = c.stored;
            EXPECT_EQ(OleDbValueToText(v, '\x05'), c.text) << ToUtf8(c.stored) << " as " << type;
        }
    }
}
