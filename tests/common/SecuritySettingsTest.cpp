#include "common/SecuritySettings.h"

#include <gtest/gtest.h>
#include <map>

using namespace tess;

namespace
{

// Stands in for CIni::GetString over one [Security] section.
struct FakeIni
{
    std::map<std::u16string, std::u16string> Values;
    std::vector<std::u16string> SectionsAsked;

    IniLookup Lookup()
    {
        return [this](std::u16string_view section, std::u16string_view key, std::u16string_view def)
        {
            SectionsAsked.emplace_back(section);
            auto it = Values.find(std::u16string(key));
            return it == Values.end() ? std::u16string(def) : it->second;
        };
    }
};

std::string Narrow(const std::u16string& s)
{
    return std::string(s.begin(), s.end());
}

} // namespace

TEST(SecuritySettings, DefaultsHaveTheirLengthsAndKinds)
{
    SecuritySettings s;
    EXPECT_TRUE(IsValidScramblerKey(s.ConnectionKey, 80));
    EXPECT_TRUE(IsValidScramblerKey(s.RequestKey, 54));
    EXPECT_TRUE(IsValidScramblerKey(s.DriverKey, 20));
    EXPECT_TRUE(IsValidCipherSignature(s.CipherSignature));
    EXPECT_TRUE(IsValidCipherCasePattern(s.CipherCasePattern));
    for (uint8_t b : s.SignatureBytes())
        EXPECT_LE(b, 9);
}

TEST(SecuritySettings, MissingSectionKeepsDefaultsSilently)
{
    FakeIni ini;
    SecuritySettingsLoad load = LoadSecuritySettings(ini.Lookup());
    EXPECT_TRUE(load.Problems.empty());
    EXPECT_EQ(load.Settings.RequestKey, kDefaultRequestKey);
    ASSERT_FALSE(ini.SectionsAsked.empty());
    for (const auto& section : ini.SectionsAsked)
        EXPECT_EQ(section, u"Security");
}

TEST(SecuritySettings, ValidValuesReplaceTheDefaults)
{
    FakeIni ini;
    const std::u16string connection(80, u'c');
    ini.Values = {{u"ConnectionKey", u"  " + connection + u" "},
                  {u"RequestKey", std::u16string(27, u'R') + std::u16string(27, u'7')},
                  {u"DriverKey", u"abcdefghij0123456789"},
                  {u"CipherSignature", u"0123456789012345678"},
                  {u"CipherCasePattern", u"ulULulULulULulUL"}};
    SecuritySettingsLoad load = LoadSecuritySettings(ini.Lookup());
    EXPECT_TRUE(load.Problems.empty());
    EXPECT_EQ(load.Settings.ConnectionKey, connection);
    EXPECT_EQ(load.Settings.DriverKey, u"abcdefghij0123456789");
    CipherSignatureBytes sig = load.Settings.SignatureBytes();
    for (size_t i = 0; i < sig.size(); ++i)
        EXPECT_EQ(sig[i], i % 10);
    CipherCaseFlags flags = load.Settings.CaseFlags();
    for (size_t i = 0; i < flags.size(); ++i)
        EXPECT_EQ(flags[i], i % 2 == 0);
}

TEST(SecuritySettings, InvalidValuesFallBackWithAReasonThatHidesTheValue)
{
    struct Case
    {
        std::u16string Key;
        std::u16string Value;
    } cases[] = {
        {u"ConnectionKey", std::u16string(79, u'a')},
        {u"RequestKey", std::u16string(53, u'a') + u"-"},
        {u"RequestKey", u""},
        {u"DriverKey", std::u16string(19, u'a') + u"\u00E9"},
        {u"CipherSignature", u"012345678901234567A"},
        {u"CipherSignature", u"01234567890123456789"},
        {u"CipherCasePattern", u"UUUUUUUUUUUUUUUX"},
    };
    for (const Case& c : cases)
    {
        FakeIni ini;
        ini.Values[c.Key] = c.Value;
        SecuritySettingsLoad load = LoadSecuritySettings(ini.Lookup());
        ASSERT_EQ(load.Problems.size(), 1u) << Narrow(c.Key);
        const std::u16string& reason = load.Problems[0];
        EXPECT_NE(reason.find(c.Key), std::u16string::npos);
        if (!c.Value.empty())
        {
            EXPECT_EQ(reason.find(c.Value), std::u16string::npos) << "the reason shows the secret";
        }
        SecuritySettings defaults;
        EXPECT_EQ(load.Settings.ConnectionKey, defaults.ConnectionKey);
        EXPECT_EQ(load.Settings.RequestKey, defaults.RequestKey);
        EXPECT_EQ(load.Settings.DriverKey, defaults.DriverKey);
        EXPECT_EQ(load.Settings.CipherSignature, defaults.CipherSignature);
        EXPECT_EQ(load.Settings.CipherCasePattern, defaults.CipherCasePattern);
    }
}
