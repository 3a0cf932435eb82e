// Hashes, MACs, hex texts, random values and the communication password proof.
#include "engine/session/LoginCrypto.h"

#include "common/TextHelpers.h"

#include <gtest/gtest.h>

#include <set>

using namespace tess;

namespace
{

// Restores RAND_bytes when a test has replaced the random source.
struct RandomSourceGuard
{
    ~RandomSourceGuard() { SetRandomSource({}); }
};

} // namespace

TEST(LoginCrypto, KnownAnswers)
{
    // FIPS 180-4 examples.
    EXPECT_EQ(EncodeHex(Sha256("abc")), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    EXPECT_EQ(EncodeHex(Sha256("")), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
    // RFC 4231 cases 1 and 2 (message first, key second).
    EXPECT_EQ(HmacSha256Hex("Hi There", std::string(20, '\x0b')),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(HmacSha256Hex("what do ya want for nothing?", "Jefe"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // RFC 4231 case 6: a key longer than the block is hashed first.
    EXPECT_EQ(HmacSha256Hex("Test Using Larger Than Block-Size Key - Hash Key First", std::string(131, '\xaa')),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    EXPECT_EQ(HmacSha256("x", "").size(), 32u);
}

TEST(LoginCrypto, HexTexts)
{
    EXPECT_EQ(DecodeHex("0aFf10"), std::string("\x0a\xff\x10", 3));
    EXPECT_EQ(DecodeHex("abc"), std::string("\x0a\xbc", 2)); // odd: a leading 0
    EXPECT_EQ(DecodeHex("1g"), std::string("\x01", 1));      // valid leading digit only
    EXPECT_EQ(DecodeHex("zz"), std::string("\x00", 1));
    EXPECT_EQ(DecodeHex(""), "");
    EXPECT_EQ(EncodeHex(std::string("\x00\xab", 2)), "00AB");
    EXPECT_EQ(FormatHexByte(7), u"07");
    EXPECT_EQ(FormatHexByte(255), u"FF");
    EXPECT_EQ(FormatHexByte(4096), u"1000");
    EXPECT_TRUE(EqualsHexNoCase("ABcd", "abCD"));
    EXPECT_FALSE(EqualsHexNoCase("abcd", "abce"));
    EXPECT_FALSE(EqualsHexNoCase("abcd", "abc"));
}

TEST(LoginCrypto, RandomValuesComeFromTheGeneratorAndFailCleanly)
{
    const std::string c = MakeChallenge();
    ASSERT_EQ(c.size(), 64u);
    EXPECT_EQ(c.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_NE(MakeChallenge(), c);

    const std::string chars = MakeRandomCharacters(4000);
    ASSERT_EQ(chars.size(), 4000u);
    std::set<char> seen(chars.begin(), chars.end());
    EXPECT_EQ(*seen.begin(), ' ');
    EXPECT_EQ(*seen.rbegin(), 'z');
    EXPECT_EQ(seen.size(), 91u);

    RandomSourceGuard guard;
    SetRandomSource([](uint8_t*, size_t) { return false; });
    EXPECT_EQ(MakeChallenge(), "");
    EXPECT_EQ(MakeRandomCharacters(32), "");
    SetRandomSource([](uint8_t* out, size_t n) {
        for (size_t i = 0; i < n; ++i)
            out[i] = static_cast<uint8_t>(i);
        return true;
    });
    EXPECT_EQ(MakeChallenge().substr(0, 8), "00010203");
}

TEST(LoginCrypto, CommunicationProof)
{
    // Prefix "ABCDEF": 's'(115) * 'A'(65) = 7475, 'e'(101) * 'B'(66) = 6666.
    EXPECT_EQ(MakeCommunicationProof(u"se", u"ABCDEF"), u"ABCDEF74756666");
    // Products above 2^31 - 1 wrap to a negative number.
    EXPECT_EQ(MakeCommunicationProof(u"\xffff", u"\xffff" u"BCDEF"), u"\xffff" u"BCDEF-131071");

    struct Case
    {
        const char16_t* password;
        const char16_t* proof;
        ProofCheck result;
    };
    const Case cases[] = {
        {u"", u"", ProofCheck::Accepted},
        {u"", u"ABCDEF", ProofCheck::Accepted},
        {u"", u"ABC", ProofCheck::Accepted},
        {u"", u"ABCDEF1", ProofCheck::Wrong},
        {u"se", u"ABCDEF74756666", ProofCheck::Accepted},
        {u"se", u"ABCDEF74756667", ProofCheck::Wrong},
        {u"se", u"ABCDEF", ProofCheck::Wrong},
        {u"se", u"ABCDE", ProofCheck::TooShort},
        {u"se", u"", ProofCheck::TooShort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ToUtf8(c.password) + " / " + ToUtf8(c.proof));
        EXPECT_EQ(CheckCommunicationProof(c.password, c.proof), c.result);
    }
}
