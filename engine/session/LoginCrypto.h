// Hashes, MACs, hexadecimal texts and random values of the terminal login.
// Byte texts (std::string) carry raw bytes; the login's hex texts are ASCII.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tess
{

inline constexpr size_t kSha256Length = 32;
inline constexpr size_t kChallengeBytes = 32;

// FIPS 180-4 SHA-256 of the bytes: 32 bytes.
std::string Sha256(std::string_view data);
// RFC 2104 HMAC-SHA256 with `key` as key and `message` as message: 32 bytes, or empty when the
// MAC could not be made (the caller refuses the login then).
std::string HmacSha256(std::string_view message, std::string_view key);
// The same as 64 lower-case hexadecimal digits; empty on failure.
std::string HmacSha256Hex(std::string_view message, std::string_view key);

// Two upper-case hexadecimal digits per byte.
std::string EncodeHex(std::string_view bytes);
// Hexadecimal text to bytes: an odd count reads as if it began with "0"; a pair that is not
// valid hexadecimal gives the value of its valid leading digit, or 0.
std::string DecodeHex(std::string_view hex);
// At least two upper-case hexadecimal digits ("0" in front of a single digit).
std::u16string FormatHexByte(int32_t value);

// The random source of every challenge, key seed and random character: RAND_bytes. False when
// the generator fails; nothing is then to be used.
bool RandomBytes(uint8_t* out, size_t count);
// Test seam: replaces the random source (an empty function restores RAND_bytes).
void SetRandomSource(std::function<bool(uint8_t*, size_t)> source);

// 64 upper-case hexadecimal digits of 32 random bytes; empty when the generator fails.
std::string MakeChallenge();
// `count` characters with codes 32 to 122, each equally likely; empty when the generator fails.
std::string MakeRandomCharacters(size_t count);

// HmacSha256Hex with the challenge bytes as key and the password bytes as message.
std::string ComputeAuthResponse(std::string_view passwordBytes, std::string_view challengeBytes);

// Case-insensitive comparison of two hex texts in constant time for equal lengths.
bool EqualsHexNoCase(std::string_view a, std::string_view b);

// The communication password proof of protocol versions 1 to 3: a 6-character prefix, then
// for each unit of the password the decimal 32-bit product of its code and the code of the
// prefix unit at (index mod 6).
std::u16string MakeCommunicationProof(std::u16string_view password, std::u16string_view prefix);

enum class ProofCheck
{
    Accepted,
    TooShort, // refused at once
    Wrong,    // refused after the login delay
};
// Checks a proof against the password (no waiting here; the session adds the delay).
ProofCheck CheckCommunicationProof(std::u16string_view password, std::u16string_view proof);

} // namespace tess
