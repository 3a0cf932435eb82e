// Scrambler keys and payload-cipher constants, section [Security] of Configurations.ini.
// The request key and the cipher constants must equal what the terminals use; every program that
// needs one of them reads it from here.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tess
{

inline constexpr std::u16string_view kSecuritySection = u"Security";

inline constexpr size_t kConnectionKeyLength = 80;
inline constexpr size_t kRequestKeyLength = 54;
inline constexpr size_t kDriverKeyLength = 20;
inline constexpr size_t kCipherSignatureLength = 19;
inline constexpr size_t kCipherCasePatternLength = 16;

inline constexpr std::u16string_view kDefaultConnectionKey =
    u"Q0i7qTZPGNb2IlX2kefjrr8oMpmstsTagO8oh2MGq942tkOiO2QSJKKGYhcNh6WvazqO4vWw7tm8TRVW";
inline constexpr std::u16string_view kDefaultRequestKey =
    u"G5llcEtER9pFzBV8uvFe4SQpEwD6AHtM5xhPgs4NR5MAFtlvv4dRbO";
inline constexpr std::u16string_view kDefaultDriverKey = u"j5XSr4X7l4ufh9L5MKls";
inline constexpr std::u16string_view kDefaultCipherSignature = u"5901198856593553412";
inline constexpr std::u16string_view kDefaultCipherCasePattern = u"UULUULULLLUUULLU";

using CipherSignatureBytes = std::array<uint8_t, kCipherSignatureLength>;
// true: that digest byte is written with upper-case hexadecimal digits.
using CipherCaseFlags = std::array<bool, kCipherCasePatternLength>;

struct SecuritySettings
{
    std::u16string ConnectionKey{kDefaultConnectionKey};
    std::u16string RequestKey{kDefaultRequestKey};
    std::u16string DriverKey{kDefaultDriverKey};
    std::u16string CipherSignature{kDefaultCipherSignature};     // one decimal digit per byte
    std::u16string CipherCasePattern{kDefaultCipherCasePattern}; // U or L per digest byte

    // The cipher constants in the form DCipher takes; an invalid text gives the default's value.
    CipherSignatureBytes SignatureBytes() const;
    CipherCaseFlags CaseFlags() const;
};

// Validity of one value: keys are exactly their length of ASCII letters and digits, the
// signature 19 digits, the case pattern 16 of U or L (either case).
bool IsValidScramblerKey(std::u16string_view value, size_t length);
bool IsValidCipherSignature(std::u16string_view value);
bool IsValidCipherCasePattern(std::u16string_view value);

// The INI lookup: section, key, default -> value (CIni::GetString fits).
using IniLookup = std::function<std::u16string(std::u16string_view section, std::u16string_view key,
                                               std::u16string_view def)>;

struct SecuritySettingsLoad
{
    SecuritySettings Settings;
    // One text per value that was set but invalid and was replaced by its default. The texts
    // never hold the value itself, so they can be logged.
    std::vector<std::u16string> Problems;
};

// Reads [Security]; a missing key keeps the default silently, blanks around a value are ignored,
// an empty or malformed value keeps the default and adds a problem.
SecuritySettingsLoad LoadSecuritySettings(const IniLookup& lookup);

} // namespace tess
