#include "common/Base64.h"

#include "SecretsTestSupport.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace tess;
using namespace tess::testing;
using namespace tess::test;

TEST(Base64, AgreesWithCoreutilsBothWays)
{
    TempFolder tmp;
    for (size_t length : {0u, 1u, 2u, 3u, 4u, 57u, 1000u, 3 * 4096u + 1, 20000u})
    {
        const std::string data = RandomBytes(length);
        WriteFile(tmp / "data", data);
        ASSERT_EQ(RunCommand("base64 -w0 < '" + (tmp / "data") + "' > '" +
                             (tmp / "b64") + "'"),
                  0);
        const std::string theirs = ReadFile(tmp / "b64");
        EXPECT_EQ(CBase64::Encode(data), theirs) << length;

        // Their text, with their line breaks, decodes to the data when breaks are skipped.
        ASSERT_EQ(RunCommand("base64 < '" + (tmp / "data") + "' > '" +
                             (tmp / "wrapped") + "'"),
                  0);
        EXPECT_EQ(CBase64::DecodeToString(ReadFile(tmp / "wrapped"), true), data) << length;

        WriteFile(tmp / "ours", CBase64::Encode(data));
        ASSERT_EQ(RunCommand("base64 -d < '" + (tmp / "ours") + "' > '" +
                             (tmp / "back") + "'"),
                  0);
        EXPECT_EQ(ReadFile(tmp / "back"), data) << length;
    }
}

TEST(Base64, LenientDecoding)
{
    struct Case
    {
        const char* Name;
        std::string Text;
        bool Skip;
        std::string Bytes;
    } cases[] = {
        {"empty", "", false, ""},
        {"two padding", "QQ==", false, "A"},
        {"one padding", "QUI=", false, "AB"},
        {"no padding", "QUJD", false, "ABC"},
        {"non-canonical padding keeps its byte", "QUJ=", false, "AB@"},
        {"one character yields nothing", "Q", false, ""},
        {"two characters yield one byte", "QQ", false, "A"},
        {"three characters yield two bytes", "QUI", false, "AB"},
        {"padding in a short tail counts as zero", "QQ=", false, std::string("A\0", 2)},
        {"line breaks skipped", "QU\r\nI=", true, "AB"},
        {"line breaks decode like +", "QU\r\nI=", false, CBase64::DecodeToString("QU++I=", false)},
        {"blanks decode like +", "Q U=", false, CBase64::DecodeToString("Q+U=", false)},
        {"= in front decodes like /", "=A==", false, CBase64::DecodeToString("/A==", false)},
        {"high bit ignored", "\xD1\xD1==", false, "A"},
        {"high bit dropped when skipping", "\xD1QQ==", true, "A"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CBase64::DecodeToString(c.Text, c.Skip), c.Bytes) << c.Name;
    EXPECT_EQ(CBase64::DecodeToString("QU++I=", false), std::string("\x41\x4F\xBE\x20", 4));
}

TEST(Base64, ObjectReuseAndNullTexts)
{
    CBase64 b;
    EXPECT_STREQ(b.GetText(), "");
    ASSERT_TRUE(b.EncodeText(nullptr));
    EXPECT_EQ(b.GetTextLength(), 0u);

    const std::string big = RandomBytes(10000);
    ASSERT_TRUE(b.EncodeBuffer(reinterpret_cast<const uint8_t*>(big.data()), big.size()));
    EXPECT_EQ(b.GetTextLength(), 13336u);
    ASSERT_TRUE(b.EncodeText("ab"));
    EXPECT_STREQ(b.GetText(), "YWI="); // the buffer was cleared, no tail of the longer text
    ASSERT_TRUE(b.DecodeText("YWJj", false));
    ASSERT_EQ(b.GetDecodedLength(), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.GetData()), 3), "abc");
}

TEST(Base64, ConcurrentDecodersShareTheTable)
{
    const std::string data = RandomBytes(3000);
    const std::string text = CBase64::Encode(data);
    std::vector<std::thread> threads;
    std::vector<int> good(8, 0);
    for (size_t t = 0; t < good.size(); ++t)
        threads.emplace_back([&, t] { good[t] = CBase64::DecodeToString(text, false) == data; });
    for (auto& th : threads)
        th.join();
    for (int g : good)
        EXPECT_EQ(g, 1);
}
