// Parsing of the identification frame in both forms.
#include "engine/session/Identification.h"

#include "common/DCipher.h"
#include "common/TextHelpers.h"

#include <gtest/gtest.h>

using namespace tess;

TEST(Identification, FixedPosition)
{
    Identification id;
    const std::string payload = std::string("NV41") + "0012" + "DEVICE-14CHARS" + " 5.0 \x08PROOF12\x08tail";
    ASSERT_EQ(ParseFixedIdentification(payload, id), IdentificationResult::Ok);
    EXPECT_EQ(id.Protocol, u"1");
    EXPECT_EQ(id.ProductCode, u"NV41");
    EXPECT_EQ(id.Terminal, 12);
    EXPECT_EQ(id.Device, u"DEVICE-14CHARS");
    EXPECT_EQ(id.ClientVersion, u"5.0");
    EXPECT_EQ(id.Proof, u"PROOF12");
    EXPECT_EQ(id.Utf8, 0);
    EXPECT_EQ(id.CompressionType, 1);
    EXPECT_TRUE(id.User.empty());
    EXPECT_FALSE(id.Utc);

    // Exactly the 22 bytes of the fields: an empty version.
    ASSERT_EQ(ParseFixedIdentification("VT40  7 dev          x", id), IdentificationResult::Ok);
    EXPECT_EQ(id.Terminal, 7);
    EXPECT_EQ(id.ClientVersion, u"");

    // Shorter than its fields: refused, nothing read.
    for (const char* shortOne : {"", "NV41", "NV410012DEVICE-14CHAR"}) {
        id.ProductCode = u"stale";
        EXPECT_EQ(ParseFixedIdentification(shortOne, id), IdentificationResult::TooShort) << shortOne;
        EXPECT_TRUE(id.ProductCode.empty());
    }
}

TEST(Identification, VersionRules)
{
    struct Case
    {
        const char16_t* text;
        const char16_t* version;
        int utf8;
    };
    const Case cases[] = {
        {u"5.1", u"5.1", 0},
        {u"\x07" u"a\x07" u"5.1\x07x", u"5.1", 1},
        {u"\x05" u"03abc5.2", u"5.2", 0},
        {u"\x06" u"002ab\x07" u"z\x07" u"6.0", u"6.0", 1},
        {u"\x05" u"99ab", u"", 0},
    };
    for (const Case& c : cases) {
        int utf8 = 0;
        EXPECT_EQ(ApplyVersionRules(c.text, utf8), c.version);
        EXPECT_EQ(utf8, c.utf8);
    }
    Identification id;
    ASSERT_EQ(ParseFixedIdentification("NV41   1device        \x07" "a\x07" "5.1\x07x", id), IdentificationResult::Ok);
    EXPECT_EQ(id.ClientVersion, u"5.1");
    EXPECT_EQ(id.Utf8, 1);
}

TEST(Identification, SeparatedForms)
{
    SecuritySettings security;
    Identification id;
    const std::string fields = " NV45 \x08" "0042\x08 dev \x08 6.1 beta \x08PROOF\x08" "2\x08" "30\x08" "4\x08 ann \x08" "1";
    ASSERT_EQ(ParseSeparatedIdentification("\x08" "2\x08" + fields, u"pw", security, id), IdentificationResult::Ok);
    EXPECT_EQ(id.Protocol, u"2");
    EXPECT_EQ(id.ProductCode, u"NV45");
    EXPECT_EQ(id.Terminal, 42);
    EXPECT_EQ(id.Device, u"dev");
    EXPECT_EQ(id.ClientVersion, u"6.1 beta");
    EXPECT_EQ(id.Proof, u"PROOF");
    EXPECT_EQ(id.CompressionType, 2);
    EXPECT_EQ(id.ClientTimeout, 30);
    EXPECT_EQ(id.ClientTries, 4);
    EXPECT_EQ(id.User, u"ann");
    EXPECT_TRUE(id.Utc);
    EXPECT_EQ(id.Utf8, 1);

    // Missing fields read as empty or 0.
    ASSERT_EQ(ParseSeparatedIdentification("\x08" "2\x08" "NV41", u"", security, id), IdentificationResult::Ok);
    EXPECT_EQ(id.Terminal, 0);
    EXPECT_EQ(id.ClientTimeout, 0);

    for (const char* bad : {"\x08", "\x08" "5\x08NV41", "\x08" "1\x08NV41", "\x08" "22\x08NV41"})
        EXPECT_EQ(ParseSeparatedIdentification(bad, u"", security, id), IdentificationResult::BadProtocol);

    // Version 3: everything after 0x08 '3' 0x08 is a cipher buffer made with the password.
    std::string cipher;
    ASSERT_TRUE(EncryptBuffer(u"secret", ToUtf8(u"NV41\x08" u"7\x08" u"d\x08" u"5\x08" u"PRF"), cipher, false, security));
    ASSERT_EQ(ParseSeparatedIdentification("\x08" "3\x08" + cipher, u"secret", security, id), IdentificationResult::Ok);
    EXPECT_EQ(id.ProductCode, u"NV41");
    EXPECT_EQ(id.Terminal, 7);
    EXPECT_EQ(id.Proof, u"PRF");

    // A version-3 payload that does not decrypt is refused, never read.
    for (const std::string& bad : {std::string("\x08" "3\x08"), std::string("\x08" "3\x08" "NV41\x08" "7"),
                                   std::string("\x08" "3\x08") + cipher.substr(0, cipher.size() - 1)}) {
        id.ProductCode = u"stale";
        EXPECT_EQ(ParseSeparatedIdentification(bad, u"secret", security, id), IdentificationResult::NotDecrypted);
        EXPECT_TRUE(id.ProductCode.empty());
    }

    // Version 4's second frame: field 6 is the login answer.
    ASSERT_EQ(ParseLoginIdentification("\x08" "4\x08" "NV41\x08" "3\x08" "d\x08" "5\x08" "B0B0", id), IdentificationResult::Ok);
    EXPECT_EQ(id.LoginAnswer, u"B0B0");
    EXPECT_TRUE(id.Proof.empty());
}

TEST(Identification, ProductNormalisation)
{
    EXPECT_EQ(NormalizeProductCode(u"QBRC"), u"QBRD");
    EXPECT_EQ(NormalizeProductCode(u"7283"), u"QBC");
    EXPECT_EQ(NormalizeProductCode(u"3927"), u"QBRB");
    EXPECT_EQ(NormalizeProductCode(u"3385"), u"QBRD");
    EXPECT_EQ(NormalizeProductCode(u"9263"), u"QBRD");
    EXPECT_EQ(NormalizeProductCode(u"qbrc"), u"qbrc");
    EXPECT_EQ(NormalizeProductCode(u"QB_NV41"), u"QB_NV41");
}
