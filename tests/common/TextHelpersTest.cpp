#include "common/TextHelpers.h"

#include "tests/support/TestSupport.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

using namespace tess;

namespace
{

std::u16string Bytes(const std::string& bytes)
{
    return Widen(bytes);
}

struct EdgeCase
{
    const char* what;
    std::function<std::u16string()> actual;
    std::u16string expected;
};

} // namespace

TEST(TextHelpers, EdgeCases)
{
    const std::string aNulB("A\0B", 3);
    const char visible[] = {0x41, 0x00, 0x05, 0x42};
    const EdgeCase cases[] = {
        {"IntToString 0", [] { return IntToString(0); }, u"0"},
        {"IntToString min", [] { return IntToString(INT32_MIN); }, u"-2147483648"},
        {"UIntToString max", [] { return UIntToString(UINT32_MAX); }, u"4294967295"},
        {"UIntToString top bit", [] { return UIntToString(0x80000000u); }, u"2147483648"},
        {"StringToInt blanks then digits", [] { return IntToString(StringToInt(u"  42abc")); }, u"42"},
        {"StringToInt letters", [] { return IntToString(StringToInt(u"abc")); }, u"0"},
        {"StringToInt empty", [] { return IntToString(StringToInt(u"")); }, u"0"},
        {"StringToInt clamps high", [] { return IntToString(StringToInt(u"99999999999")); }, u"2147483647"},
        {"StringToInt clamps low", [] { return IntToString(StringToInt(u"-99999999999")); }, u"-2147483648"},
        {"StringToInt clamps 2^32", [] { return IntToString(StringToInt(u"4294967296")); }, u"2147483647"},
        {"StringToInt min", [] { return IntToString(StringToInt(u"-2147483648")); }, u"-2147483648"},
        {"StringToInt max + 1", [] { return IntToString(StringToInt(u"2147483648")); }, u"2147483647"},
        {"StringToInt sign", [] { return IntToString(StringToInt(u"\t+17 ")); }, u"17"},
        {"StringToInt sign alone", [] { return IntToString(StringToInt(u"- 5")); }, u"0"},
        {"PadNumber 7/4 cut", [] { return PadNumber(7, 4, true); }, u"0007"},
        {"PadNumber 7/4", [] { return PadNumber(7, 4, false); }, u"0007"},
        {"PadNumber 12345/3 cut", [] { return PadNumber(12345, 3, true); }, u"345"},
        {"PadNumber 12345/3", [] { return PadNumber(12345, 3, false); }, u"12345"},
        {"PadNumber 5/0 cut", [] { return PadNumber(5, 0, true); }, u""},
        {"PadNumber 5/0", [] { return PadNumber(5, 0, false); }, u"5"},
        {"PadNumber 5/-3 cut", [] { return PadNumber(5, -3, true); }, u""},
        {"PadNumber 5/12", [] { return PadNumber(5, 12, false); }, u"000000000005"},
        {"PadNumber 5/10 cut", [] { return PadNumber(5, 10, true); }, u"0000000005"},
        {"PadNumber -5/12", [] { return PadNumber(-5, 12, false); }, u"-00000000005"},
        {"PadNumber max/10", [] { return PadNumber(INT32_MAX, 10, true); }, u"2147483647"},
        {"GetField a|b|c 1", [] { return GetField(u"a|b|c", 1, u'|'); }, u"b"},
        {"GetField a|b|c 2", [] { return GetField(u"a|b|c", 2, u'|'); }, u"c"},
        {"GetField a|b|c 3", [] { return GetField(u"a|b|c", 3, u'|'); }, u""},
        {"GetField abc 0", [] { return GetField(u"abc", 0, u'|'); }, u"abc"},
        {"GetField abc 1", [] { return GetField(u"abc", 1, u'|'); }, u""},
        {"GetField a| 1", [] { return GetField(u"a|", 1, u'|'); }, u""},
        {"GetField |a 0", [] { return GetField(u"|a", 0, u'|'); }, u""},
        {"GetField a||b 2", [] { return GetField(u"a||b", 2, u'|'); }, u"b"},
        {"GetField empty 0", [] { return GetField(u"", 0, u'|'); }, u""},
        {"GetField 0x08", [] { return GetField(u"x\by\bz", 1, u'\b'); }, u"y"},
        {"CharToString 0", [] { return CharToString(0); }, std::u16string(1, u'\0')},
        {"CharToString 255", [] { return CharToString(255); }, u"\u00FF"},
        {"BytesToVisibleString", [&] { return BytesToVisibleString(visible, 4, 5); }, u"A<0><5>B"},
        {"Utf8ToString stops at NUL", [&] { return Utf8ToString(aNulB.data(), 3); }, u"A"},
        {"Utf8ToString length -1", [] { return Utf8ToString("h\xC3\xA9", -1); }, u"h\u00E9"},
        {"Utf8ToString length 0", [] { return Utf8ToString("abc", 0); }, u""},
        {"BytesToString keeps NUL", [&] { return BytesToString(aNulB.data(), 3, false); },
         std::u16string(u"A\0B", 3)},
        {"BytesToString high byte widened", [] { return BytesToString("\x80", 1, false); }, u"\u0080"},
        {"BytesToString code page", [] { return BytesToString("\x80\x9F", -1, true); }, u"\u20AC\u0178"},
        {"BytesToString code page stops at NUL", [&] { return BytesToString(aNulB.data(), 3, true); }, u"A"},
        {"WideBufferToString keeps NUL", [] { return WideBufferToString(u"a\0b", 3); },
         std::u16string(u"a\0b", 3)},
        {"CountChar 0x08", [] { return IntToString(CountChar(u"a\bb\bc", '\b')); }, u"2"},
        {"CountChar stops at NUL", [] { return IntToString(CountChar(std::u16string(u"x\0x", 3), 'x')); },
         u"1"},
        {"CountChar empty", [] { return IntToString(CountChar(u"", 'x')); }, u"0"},
        {"StringToUtf8 empty", [] { return Bytes(StringToUtf8(u"")); }, u""},
        {"StringToUtf8 U+0800 takes 3 bytes", [] { return Bytes(StringToUtf8(u"\u0800")); },
         u"\u00E0\u00A0\u0080"},
        {"StringToUtf8 stops at NUL", [] { return Bytes(StringToUtf8(std::u16string(u"a\0b", 3))); }, u"a"},
        {"StringToUtf8 pair", [] { return Bytes(StringToUtf8(u"\U0001F600")); }, u"\u00F0\u009F\u0098\u0080"},
        {"StringToUtf8 lone surrogate",
         [] { return Bytes(StringToUtf8(std::u16string(1, char16_t(0xD800)))); }, u"\u00EF\u00BF\u00BD"},
        {"NarrowToBuffer low bits", [] { return Bytes(NarrowToBuffer(u"A\u0141")); }, u"A\u0041"},
        {"StringToAnsi code page", [] { return Bytes(StringToAnsi(u"\u20AC\u00E9\u4E00", true)); },
         u"\u0080\u00E9?"},
        {"StringToAnsi without code page", [] { return Bytes(StringToAnsi(u"\u20AC", false)); }, u"\u00AC"},
        {"StringToWideBuffer keeps NUL", [] { return StringToWideBuffer(std::u16string(u"a\0b", 3)); },
         std::u16string(u"a\0b", 3)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.actual(), c.expected) << c.what;
}

TEST(TextHelpers, NegativeLengthsAreRefused)
{
    EXPECT_THROW(BytesToString("a", -1, false), std::invalid_argument);
    EXPECT_THROW(WideBufferToString(u"a", -1), std::invalid_argument);
    EXPECT_THROW(BytesToVisibleString("a", -2, 5), std::invalid_argument);
}

TEST(TextHelpers, InvalidUtf8BecomesReplacementCharacter)
{
    const struct
    {
        std::string bytes;
        std::u16string expected;
    } cases[] = {
        {"\x80", u"\uFFFD"}, // lone continuation byte
        {"a\xFF"
         "b",
         u"a\uFFFDb"},                                     // byte never used in UTF-8
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                     // overlong "/"
        {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},           // overlong three-byte form
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},           // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
        {"\xE2\x82", u"\uFFFD"},                           // cut short at the end
        {"\xE2\x82"
         "A",
         u"\uFFFDA"},                        // cut short before ASCII
        {"\xF0\x9F\x98", u"\uFFFD"},         // four-byte form cut short
        {"\xE2\x82\xAC", u"\u20AC"},         // valid
        {"\xF0\x9F\x98\x80", u"\U0001F600"}, // valid, outside the BMP
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(Utf8ToString(c.bytes.data(), static_cast<int32_t>(c.bytes.size())), c.expected)
            << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(FromUtf8(c.bytes), c.expected) << ::testing::PrintToString(c.bytes);
        // Counted without converting: what a print command's text is counted by.
        EXPECT_EQ(Utf8ToStringLength(c.bytes), c.expected.size()) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(Utf8ToStringLength(c.bytes + std::string(1, '\0') + "tail"), c.expected.size());
    }
}

TEST(TextHelpers, Utf8RoundTripKeepsEveryCharacter)
{
    std::u16string text = u"Olá \u20AC \U0001F600";
    text.push_back(u'\0');
    text += u"end";
    EXPECT_EQ(FromUtf8(ToUtf8(text)), text);
}

// Our Windows-1252 table against iconv, one line per byte. With -c, iconv drops a byte it does not
// define, which leaves that byte's line empty.
TEST(TextHelpers, Windows1252AgreesWithIconv)
{
    tess::test::TempFolder folder;
    const std::string input = folder / "bytes";
    std::string bytes;
    for (int b = 0; b < 256; ++b)
        bytes += std::string(1, static_cast<char>(b)) + '\n';
    tess::test::WriteFile(input, bytes);
    int status = 0;
    const std::string utf16 =
        tess::test::CommandOutput("iconv -c -f CP1252 -t UTF-16LE '" + input + "' 2>/dev/null", &status);
    ASSERT_EQ(utf16.size() % 2, 0u);
    ASSERT_FALSE(utf16.empty()) << "iconv gave no output";
    std::u16string units;
    for (size_t i = 0; i < utf16.size(); i += 2)
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(utf16[i]) |
                                              (static_cast<unsigned char>(utf16[i + 1]) << 8)));

    size_t pos = 0;
    int defined = 0;
    for (int b = 0; b < 256; ++b)
    {
        ASSERT_LT(pos, units.size()) << "byte " << b;
        const char byte = static_cast<char>(b);
        const std::u16string ours = FromAnsi(std::string(1, byte));
        ASSERT_EQ(ours.size(), 1u);
        if (units[pos] == u'\n' && b != '\n')
        {
            // Undefined for iconv: Windows maps these five to the same code points.
            EXPECT_TRUE(b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D) << "byte " << b;
            EXPECT_EQ(ours[0], static_cast<char16_t>(b)) << "byte " << b;
            pos += 1;
        }
        else
        {
            EXPECT_EQ(ours[0], units[pos]) << "byte " << b;
            ASSERT_EQ(units[pos + 1], u'\n') << "byte " << b;
            ++defined;
            pos += 2;
        }
        // Every byte comes back unchanged.
        EXPECT_EQ(ToAnsi(ours), std::string(1, byte)) << "byte " << b;
        EXPECT_EQ(BytesToString(&byte, 1, true), b == 0 ? u"" : ours) << "byte " << b;
    }
    EXPECT_EQ(pos, units.size());
    EXPECT_EQ(defined, 251);
}

TEST(TextHelpers, CaseAndTrim)
{
    EXPECT_TRUE(EqualsNoCase(u"trf_b_a.txt", u"TRF_B_A.TXT"));
    EXPECT_TRUE(EqualsNoCase(u"\u00E9\u0153\u00FF", u"\u00C9\u0152\u0178"));
    EXPECT_FALSE(EqualsNoCase(u"abc", u"abd"));
    EXPECT_TRUE(EndsWithNoCase(u"data.fwf", u".FWF"));
    EXPECT_LT(CompareNoCase(u"apple", u"Banana"), 0);
    EXPECT_EQ(Trim(u" \tx y\t "), u"x y");
    EXPECT_EQ(TrimAll(u"\r\n x \r\n"), u"x");
    EXPECT_EQ(ReplaceAll(u"a.b.c", u".", u"::"), u"a::b::c");
}
