#include "common/DCipher.h"

#include "SecretsTestSupport.h"
#include "common/TextHelpers.h"

#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>

using namespace tess;
using namespace tess::testing;
using namespace tess::test;

namespace
{

const SecuritySettings kSettings;
constexpr size_t kHeaderAt = 0;

std::string Encrypt(std::string_view plain, bool withIv, std::u16string_view password = u"pass phrase",
                    const SecuritySettings& settings = kSettings)
{
    std::string out;
    EXPECT_TRUE(EncryptBuffer(password, plain, out, withIv, settings));
    return out;
}

int DecryptCode(std::string_view cipher, bool withIv, std::string* plain = nullptr,
                const SecuritySettings& settings = kSettings)
{
    std::string out = "untouched";
    int code = -1;
    bool ok = DecryptBuffer(u"pass phrase", cipher, out, withIv, settings, &code);
    EXPECT_EQ(ok, code == kCipherOk);
    if (!ok)
    {
        EXPECT_EQ(out, "untouched");
    }
    if (plain)
        *plain = out;
    return code;
}

std::string ToLowerAscii(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

} // namespace

TEST(DCipher, LengthsPadDigitsAndRoundTrip)
{
    struct Case
    {
        size_t Plain;
        size_t Cipher;
        uint8_t Tens, Units;
    } cases[] = {
        {0, 0, 1, 6},       {15, 16, 0, 1},     {16, 32, 1, 6},       {17, 32, 1, 5},
        {5120, 5136, 1, 6}, {5121, 5136, 1, 5}, {12000, 12016, 1, 6}, {10250, 10256, 0, 6},
    };
    for (const Case& c : cases)
    {
        for (bool withIv : {false, true})
        {
            const std::string plain = RandomBytes(c.Plain);
            const std::string cipher = Encrypt(plain, withIv);
            const size_t ivLength = withIv ? kCipherIvLength : 0;
            ASSERT_EQ(cipher.size(), ivLength + kCipherHeaderLength + c.Cipher) << c.Plain;
            EXPECT_EQ(static_cast<uint8_t>(cipher[ivLength + 19]), c.Tens);
            EXPECT_EQ(static_cast<uint8_t>(cipher[ivLength + 20]), c.Units);
            EXPECT_EQ(cipher.substr(ivLength + 21, 4), std::string("\x02\x08\x06\x05", 4));
            std::string back;
            ASSERT_EQ(DecryptCode(cipher, withIv, &back), kCipherOk) << c.Plain;
            EXPECT_EQ(back, plain);
            EXPECT_EQ(back.c_str()[back.size()], '\0');
        }
    }
}

// The terminals' side is plain AES-256-CBC: every 5120-byte chunk restarts from the IV and only
// the last one carries PKCS#7 padding. openssl enc must read each chunk with the MD5 key text.
TEST(DCipher, ChunksDecryptWithOpensslAndTheKeyIsTheMd5OfThePassPhrase)
{
    TempFolder tmp;
    const std::string passPhrase = "Terminal pass phrase \xC3\xA9";
    WriteFile(tmp / "pass", passPhrase);
    ASSERT_EQ(RunCommand("md5sum < '" + (tmp / "pass") + "' | cut -c1-32 > '" +
                         (tmp / "md5") + "'"),
              0);
    const std::string md5Hex = ReadFile(tmp / "md5").substr(0, 32);

    DCipher cipher;
    const std::string keyText = cipher.DeriveKey(passPhrase);
    ASSERT_EQ(keyText.size(), 32u);
    EXPECT_EQ(ToLowerAscii(keyText), md5Hex);
    // The case of each byte's two digits follows the pattern.
    const CipherCaseFlags flags = kSettings.CaseFlags();
    for (size_t i = 0; i < 16; ++i)
    {
        for (size_t k = 0; k < 2; ++k)
        {
            char c = keyText[2 * i + k];
            if (std::isalpha(static_cast<unsigned char>(c)))
            {
                EXPECT_EQ(std::isupper(static_cast<unsigned char>(c)) != 0, flags[i]) << i;
            }
        }
    }

    const std::string plain = RandomBytes(12000);
    const std::string buffer = Encrypt(plain, false, FromUtf8(passPhrase));
    const std::string body = buffer.substr(kHeaderAt + kCipherHeaderLength);
    ASSERT_EQ(body.size(), 12016u);
    const size_t chunkStarts[] = {0, 5120, 10240};
    for (size_t start : chunkStarts)
    {
        const std::string chunk = body.substr(start, std::min<size_t>(5120, body.size() - start));
        WriteFile(tmp / "chunk", chunk);
        ASSERT_EQ(RunCommand("openssl enc -d -aes-256-cbc -nopad -K " + ToHex(keyText) +
                             " -iv 00000000000000000000000000000000 -in '" + (tmp / "chunk") +
                             "' -out '" + (tmp / "plain") + "'"),
                  0);
        const std::string opened = ReadFile(tmp / "plain");
        ASSERT_EQ(opened.size(), chunk.size());
        const size_t plainPart = std::min<size_t>(5120, plain.size() - start);
        EXPECT_EQ(opened.substr(0, plainPart), plain.substr(start, plainPart)) << start;
        if (start == 10240)
        {
            EXPECT_EQ(opened.substr(plainPart), std::string(16, '\x10'));
        }
    }
}

TEST(DCipher, FreshIvMakesEveryEncryptionDifferent)
{
    const std::string plain = "the same text, encrypted twice";
    EXPECT_EQ(Encrypt(plain, false), Encrypt(plain, false));
    const std::string a = Encrypt(plain, true);
    const std::string b = Encrypt(plain, true);
    EXPECT_NE(a.substr(0, 16), b.substr(0, 16));
    EXPECT_NE(a.substr(16 + kCipherHeaderLength), b.substr(16 + kCipherHeaderLength));
    std::string back;
    ASSERT_EQ(DecryptCode(b, true, &back), kCipherOk);
    EXPECT_EQ(back, plain);
}

TEST(DCipher, PassPhraseCountsUpToItsFirst32Utf8Bytes)
{
    // 31 ASCII bytes then "é" (2 bytes): the cut falls inside the character.
    const std::u16string base = std::u16string(31, u'k');
    const std::string plain = "payload";
    std::string cipher;
    ASSERT_TRUE(EncryptBuffer(base + u"\u00E9tail one", plain, cipher, false, kSettings));
    std::string back;
    ASSERT_TRUE(DecryptBuffer(base + u"\u00E8other tail", cipher, back, false, kSettings));
    EXPECT_EQ(back, plain); // é and è share their first UTF-8 byte
}

TEST(DCipher, WrongPassPhraseGivesSuccessAndOtherBytes)
{
    const std::string plain(64, 'p');
    const std::string cipher = Encrypt(plain, false, u"right");
    std::string out;
    int code = -1;
    ASSERT_TRUE(DecryptBuffer(u"wrong", cipher, out, false, kSettings, &code));
    EXPECT_EQ(out.size(), plain.size());
    EXPECT_NE(out, plain);
}

TEST(DCipher, RefusesBuffersThatAreNotOfTheFormat)
{
    const std::string good = Encrypt(std::string(40, 'x'), false); // pad 8, 48 cipher bytes
    auto with = [&](size_t at, char value)
    {
        std::string b = good;
        b[at] = value;
        return b;
    };
    struct Case
    {
        const char* Name;
        std::string Buffer;
        int Code;
    } cases[] = {
        {"empty", "", kCipherBadHeader},
        {"shorter than the header", good.substr(0, 24), kCipherBadHeader},
        {"plain text", "This is plain text, not a cipher buffer at all!", kCipherBadHeader},
        {"letter in the header", with(3, 'A'), kCipherBadHeader},
        {"marker", with(22, 9), kCipherBadHeader},
        {"marker and signature", with(0, static_cast<char>(good[0] ^ 1)).replace(22, 1, 1, 9),
         kCipherBadHeader},
        {"signature", with(0, static_cast<char>(good[0] ^ 1)), kCipherBadSignature},
        {"pad digits 0 0", with(19, 0).replace(20, 1, 1, 0), kCipherBadHeader},
        {"pad tens 2", with(19, 2), kCipherBadHeader},
        {"pad 17", with(19, 1).replace(20, 1, 1, 7), kCipherBadHeader},
        {"pad units 10", with(20, 10), kCipherBadHeader},
        {"cipher text not a multiple of 16", good.substr(0, good.size() - 1), kCipherBadHeader},
        {"cipher text with a stray byte", good + "x", kCipherBadHeader},
        {"no cipher text but pad 8", good.substr(0, kCipherHeaderLength), kCipherBadHeader},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DecryptCode(c.Buffer, false), c.Code) << c.Name;

    // An empty text's buffer (header alone, pad 16) is sound and gives an empty text.
    std::string back = "x";
    EXPECT_EQ(DecryptCode(Encrypt("", false), false, &back), kCipherOk);
    EXPECT_TRUE(back.empty());
}

TEST(DCipher, IvFlagMismatchIsRefused)
{
    const std::string withIv = Encrypt("abc", true);
    const std::string withoutIv = Encrypt("abc", false);
    EXPECT_NE(DecryptCode(withoutIv, true), kCipherOk);
    EXPECT_NE(DecryptCode(withIv, false), kCipherOk);
}

TEST(DCipher, SignatureAndCasePatternComeFromTheSettings)
{
    SecuritySettings other;
    other.CipherSignature = u"0000000000000000000";
    other.CipherCasePattern = u"LLLLLLLLLLLLLLLL";
    const std::string cipher = Encrypt("shared with the terminals", false, u"pass phrase", other);
    EXPECT_EQ(cipher.substr(0, 19), std::string(19, '\0'));
    EXPECT_EQ(DecryptCode(cipher, false, nullptr, kSettings), kCipherBadSignature);

    std::string back;
    ASSERT_EQ(DecryptCode(cipher, false, &back, other), kCipherOk);
    EXPECT_EQ(back, "shared with the terminals");

    // Same signature, other case pattern: other key, so other bytes.
    SecuritySettings upper = other;
    upper.CipherCasePattern = u"UUUUUUUUUUUUUUUU";
    ASSERT_EQ(DecryptCode(cipher, false, &back, upper), kCipherOk);
    EXPECT_NE(back, "shared with the terminals");

    DCipher lower(other);
    const std::string key = lower.DeriveKey("pass phrase");
    EXPECT_EQ(key, ToLowerAscii(key));
}
