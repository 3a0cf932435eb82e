#include "common/SecuritySettings.h"

#include "common/TextHelpers.h"

namespace tess
{

namespace
{

bool IsAsciiAlnum(char16_t c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

bool IsUpperFlag(char16_t c)
{
    return c == u'U' || c == u'u';
}

bool IsLowerFlag(char16_t c)
{
    return c == u'L' || c == u'l';
}

} // namespace

bool IsValidScramblerKey(std::u16string_view value, size_t length)
{
    if (value.size() != length)
        return false;
    for (char16_t c : value)
    {
        if (!IsAsciiAlnum(c))
            return false;
    }
    return true;
}

bool IsValidCipherSignature(std::u16string_view value)
{
    if (value.size() != kCipherSignatureLength)
        return false;
    for (char16_t c : value)
    {
        if (c < u'0' || c > u'9')
            return false;
    }
    return true;
}

bool IsValidCipherCasePattern(std::u16string_view value)
{
    if (value.size() != kCipherCasePatternLength)
        return false;
    for (char16_t c : value)
    {
        if (!IsUpperFlag(c) && !IsLowerFlag(c))
            return false;
    }
    return true;
}

CipherSignatureBytes SecuritySettings::SignatureBytes() const
{
    std::u16string_view text = CipherSignature;
    if (!IsValidCipherSignature(text))
        text = kDefaultCipherSignature;
    CipherSignatureBytes bytes{};
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(text[i] - u'0');
    return bytes;
}

CipherCaseFlags SecuritySettings::CaseFlags() const
{
    std::u16string_view text = CipherCasePattern;
    if (!IsValidCipherCasePattern(text))
        text = kDefaultCipherCasePattern;
    CipherCaseFlags flags{};
    for (size_t i = 0; i < flags.size(); ++i)
        flags[i] = IsUpperFlag(text[i]);
    return flags;
}

SecuritySettingsLoad LoadSecuritySettings(const IniLookup& lookup)
{
    SecuritySettingsLoad load;
    if (!lookup)
        return load;

    auto readValue =
        [&](std::u16string_view key, std::u16string& target, auto isValid, std::u16string_view expectation)
    {
        std::u16string value = Trim(lookup(kSecuritySection, key, target));
        if (value == target)
            return;
        if (isValid(value))
        {
            target = std::move(value);
            return;
        }
        load.Problems.push_back(u"[Security] " + std::u16string(key) + u" must be " +
                                std::u16string(expectation) + u"; the built-in default is used!");
    };

    SecuritySettings& s = load.Settings;
    readValue(
        u"ConnectionKey", s.ConnectionKey,
        [](std::u16string_view v) { return IsValidScramblerKey(v, kConnectionKeyLength); },
        u"80 letters or digits");
    readValue(
        u"RequestKey", s.RequestKey,
        [](std::u16string_view v) { return IsValidScramblerKey(v, kRequestKeyLength); },
        u"54 letters or digits");
    readValue(
        u"DriverKey", s.DriverKey,
        [](std::u16string_view v) { return IsValidScramblerKey(v, kDriverKeyLength); },
        u"20 letters or digits");
    readValue(u"CipherSignature", s.CipherSignature, IsValidCipherSignature, u"19 decimal digits");
    readValue(u"CipherCasePattern", s.CipherCasePattern, IsValidCipherCasePattern,
              u"16 characters, each U or L");
    return load;
}

} // namespace tess
