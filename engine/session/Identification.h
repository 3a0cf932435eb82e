// The terminal's identification frame "01": the fixed-position form (protocol "1") and the
// 0x08-separated form (protocols "2", "3" encrypted, "4" after the challenge-response).
#pragma once

#include "common/SecuritySettings.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tess
{

inline constexpr size_t kFixedIdentificationMinimum = 22; // product, terminal and device
inline constexpr size_t kFixedVersionLimit = 1000;

// The longest identification payload a terminal can send on a connection whose password has
// `passwordLength` characters: the separated form with every text field (product code, device,
// version text, user, proof or login answer, a version-4 challenge) at the fixed form's 1000
// characters of up to 3 UTF-8 bytes, its numbers at 11 characters, the 11 separators, a proof
// of 6 characters and 11 digits per password character, and the payload cipher's IV (16 bytes),
// header (25) and padding (16). The fixed-position form (22 + 1000 bytes) is shorter.
inline constexpr int64_t IdentificationFrameLimit(size_t passwordLength)
{
    constexpr int64_t text = int64_t(kFixedVersionLimit) * 3;
    constexpr int64_t number = 11;
    const int64_t proof = 6 * 3 + number * static_cast<int64_t>(passwordLength);
    return 4 * text + (proof > text ? proof : text) + 6 * number + 11 + 16 + 25 + 16;
}

struct Identification
{
    std::u16string Protocol;      // "1" fixed-position, else field 1
    int Utf8 = 0;                 // 1: the session's texts travel as UTF-8
    std::u16string ProductCode;   // trimmed, not yet normalised
    int32_t Terminal = 0;
    std::u16string Device;
    std::u16string ClientVersion; // after the 0x05 / 0x06 / 0x07 rules
    std::u16string Proof;         // versions 1 to 3: the communication password proof
    std::u16string LoginAnswer;   // version 4: field 6, the terminal's answer B
    int32_t CompressionType = 1;
    int32_t ClientTimeout = 0;
    int32_t ClientTries = 0;
    std::u16string User;
    bool Utc = false;
};

enum class IdentificationResult
{
    Ok,
    TooShort,        // a fixed-position payload without its 22 bytes of fields
    BadProtocol,     // separated form naming another version than 2, 3 or 4
    NotDecrypted,    // version 3 whose cipher text does not decrypt with the password
};

// The first byte 0x08 selects the separated form.
bool IsSeparatedIdentification(std::string_view payload);
// Field 1 of a separated payload ("" for the fixed-position form).
std::u16string IdentificationProtocol(std::string_view payload);

// Fixed-position form (bytes one per character).
IdentificationResult ParseFixedIdentification(std::string_view payload, Identification& out);
// Separated form. Version 3 is decrypted with `password` (no IV) and the cipher constants of
// `security`; version 4 reads the layout of the terminal's second "01".
IdentificationResult ParseSeparatedIdentification(std::string_view payload, std::u16string_view password,
                                                  const SecuritySettings& security, Identification& out);

// The terminal's second "01" of a version-4 login: the separated layout with field 6 the
// login answer, whatever its field 1 says.
IdentificationResult ParseLoginIdentification(std::string_view payload, Identification& out);

// The client version rules: 0x05 + 2-digit count, 0x06 + 3-digit count, 0x07-separated
// (field 2, and UTF-8 on). `utf8` is set to 1 by the last rule.
std::u16string ApplyVersionRules(std::u16string_view version, int& utf8);

// The fixed renames of old product codes (exact case): QBRC, 3385, 9263 -> QBRD; 7283 -> QBC;
// 3927 -> QBRB.
std::u16string NormalizeProductCode(std::u16string_view code);

} // namespace tess
