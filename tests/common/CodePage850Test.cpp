#include "common/CodePage850.h"

#include "ArchiveTestHelpers.h"

#include <gtest/gtest.h>

using namespace tess;
using tess::testing::Shell;

class CodePage850Test : public tess::testing::TempFolderTest
{
};

TEST_F(CodePage850Test, HighHalfMatchesIconv)
{
    std::string bytes;
    for (int b = 0x80; b <= 0xFF; ++b)
        bytes.push_back(static_cast<char>(b));
    tess::testing::WriteFile(Path("in"), bytes);
    ASSERT_EQ(Shell("iconv -f CP850 -t UTF-16LE " + Path("in") + " > " + Path("out")), 0);
    std::string utf16 = tess::testing::ReadFile(Path("out"));
    ASSERT_EQ(utf16.size(), 256u);
    std::u16string expected;
    for (size_t i = 0; i < utf16.size(); i += 2)
        expected.push_back(static_cast<char16_t>(static_cast<unsigned char>(utf16[i]) |
                                                 (static_cast<unsigned char>(utf16[i + 1]) << 8)));
    EXPECT_EQ(FromCodePage850(bytes), expected);
    EXPECT_EQ(ToCodePage850(expected), bytes);
}

TEST(CodePage850, UnmappableCharactersBecomeQuestionMarks)
{
    EXPECT_EQ(ToCodePage850(u"a\u20AC\U0001F600b/\u00E7"), std::string("a??b/\x87"));
    EXPECT_EQ(FromCodePage850("Ol\xa0"), u"Ol\u00E1");
}
