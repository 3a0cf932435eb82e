#include "common/Scrambler.h"

#include "common/SecuritySettings.h"

#include <gtest/gtest.h>

using namespace tess;

namespace
{

std::u16string Plain(std::u16string_view scrambled, std::u16string_view key)
{
    DescrambleResult r = Descramble(scrambled, key);
    EXPECT_TRUE(r.Ok) << "refused: " << std::string(r.Error.begin(), r.Error.end());
    return r.Text;
}

} // namespace

TEST(Scrambler, RoundTripsEveryKindOfUnit)
{
    const std::u16string longText(200, u'x');
    struct Case
    {
        std::u16string Text;
        std::u16string_view Key;
    } cases[] = {
        {u"", kDefaultConnectionKey},
        {u"secret", kDefaultRequestKey},
        {u"p\u00E1ss \u20AC \U0001F600", kDefaultDriverKey},                     // surrogate pair: two groups
        {std::u16string(u"\xFFFF\xFFFE\x0000\x0001", 4), kDefaultConnectionKey}, // sums pass 65535
        {longText, kDefaultDriverKey},                                           // longer than the key
        {u"abc", u""},
    };
    for (const Case& c : cases)
    {
        std::u16string scrambled = Scramble(c.Text, c.Key);
        ASSERT_EQ(scrambled.size(), c.Text.size() * 5);
        for (char16_t ch : scrambled)
            ASSERT_TRUE(ch >= u'0' && ch <= u'9');
        EXPECT_EQ(Plain(scrambled, c.Key), c.Text);
    }
}

TEST(Scrambler, GroupsAreUnitPlusKeyUnitModulo65536)
{
    EXPECT_EQ(Scramble(u"A\xFFFF", u""), u"0006565535");
    // Key "\x0001\x0002": "A"+1, "B"+2, then the key restarts: "C"+1; 0xFFFF+2 wraps to 1.
    EXPECT_EQ(Scramble(u"ABC", u"\x0001\x0002"), u"000660006800068");
    EXPECT_EQ(Scramble(u"\xFFFF", u"\x0002"), u"00001");
    EXPECT_EQ(Plain(u"00001", u"\x0002"), u"\xFFFF");
}

TEST(Scrambler, RefusesWhatScrambleCannotHaveMade)
{
    const std::u16string_view bad[] = {
        u"000650006", // not a multiple of 5
        u"0006",      // shorter than one group
        u"0006a",     // letter
        u" 0065",     // blank
        u"-0065",     // sign
        u"65536",     // above 16 bits
        u"99999",
        u"00065\u0660\u0661\u0662\u0663\u0664", // Arabic-Indic digits are not digits here
    };
    for (std::u16string_view text : bad)
    {
        DescrambleResult r = Descramble(text, kDefaultRequestKey);
        EXPECT_FALSE(r.Ok) << std::string(text.begin(), text.end());
        EXPECT_TRUE(r.Text.empty());
        EXPECT_FALSE(r.Error.empty());
        EXPECT_EQ(r.Error.back(), u'!');
    }
}

TEST(Scrambler, EmptyTextAndNulUnits)
{
    EXPECT_EQ(Scramble(u"", kDefaultRequestKey), u"");
    DescrambleResult r = Descramble(u"", kDefaultRequestKey);
    EXPECT_TRUE(r.Ok);
    EXPECT_TRUE(r.Text.empty());
    // A unit that comes out as 0 stays in the text.
    EXPECT_EQ(Plain(u"00000", u""), std::u16string(1, u'\0'));
}
