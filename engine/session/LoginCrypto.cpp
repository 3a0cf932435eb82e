#include "engine/session/LoginCrypto.h"

#include "common/TextHelpers.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <mutex>

namespace tess
{
namespace
{

std::mutex g_randomLock;
std::function<bool(uint8_t*, size_t)> g_randomSource;

char AsciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

std::string Sha256(std::string_view data)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
        length != kSha256Length)
        return {};
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string HmacSha256(std::string_view message, std::string_view key)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // HMAC refuses a null key pointer even for length 0.
    static const unsigned char kEmpty = 0;
    const void* keyData = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
    if (HMAC(EVP_sha256(), keyData, static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length) == nullptr ||
        length != kSha256Length)
        return {};
    return std::string(reinterpret_cast<const char*>(mac), length);
}

std::string HmacSha256Hex(std::string_view message, std::string_view key)
{
    std::string mac = HmacSha256(message, key);
    std::string hex = EncodeHex(mac);
    for (char& c : hex)
        c = AsciiLower(c);
    return hex;
}

std::string EncodeHex(std::string_view bytes)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        hex.push_back(kDigits[b >> 4]);
        hex.push_back(kDigits[b & 0x0F]);
    }
    return hex;
}

std::string DecodeHex(std::string_view hex)
{
    std::string text;
    if (hex.size() % 2 != 0)
        text = "0";
    text.append(hex);
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        const int high = HexDigitValue(text[i]);
        const int low = HexDigitValue(text[i + 1]);
        int value = 0;
        if (high >= 0)
            value = low >= 0 ? high * 16 + low : high;
        bytes.push_back(static_cast<char>(value));
    }
    return bytes;
}

std::u16string FormatHexByte(int32_t value)
{
    static const char16_t kDigits[] = u"0123456789ABCDEF";
    uint32_t v = static_cast<uint32_t>(value);
    std::u16string digits;
    do {
        digits.insert(digits.begin(), kDigits[v & 0x0F]);
        v >>= 4;
    } while (v != 0);
    if (digits.size() < 2)
        digits.insert(digits.begin(), u'0');
    return digits;
}

bool RandomBytes(uint8_t* out, size_t count)
{
    {
        std::lock_guard<std::mutex> guard(g_randomLock);
        if (g_randomSource)
            return g_randomSource(out, count);
    }
    if (count == 0)
        return true;
    return RAND_bytes(out, static_cast<int>(count)) == 1;
}

void SetRandomSource(std::function<bool(uint8_t*, size_t)> source)
{
    std::lock_guard<std::mutex> guard(g_randomLock);
    g_randomSource = std::move(source);
}

std::string MakeChallenge()
{
    uint8_t bytes[kChallengeBytes];
    if (!RandomBytes(bytes, sizeof bytes))
        return {};
    std::string hex = EncodeHex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
    OPENSSL_cleanse(bytes, sizeof bytes);
    return hex;
}

std::string MakeRandomCharacters(size_t count)
{
    // 91 codes (32..122); bytes at or above 182 (2 * 91) are drawn again so each code is equally likely.
    constexpr unsigned kRange = 122 - 32 + 1;
    constexpr unsigned kLimit = 256 - 256 % kRange;
    std::string text;
    text.reserve(count);
    uint8_t pool[64];
    while (text.size() < count) {
        if (!RandomBytes(pool, sizeof pool))
            return {};
        for (uint8_t b : pool) {
            if (b >= kLimit)
                continue;
            text.push_back(static_cast<char>(32 + b % kRange));
            if (text.size() == count)
                break;
        }
    }
    OPENSSL_cleanse(pool, sizeof pool);
    return text;
}

std::string ComputeAuthResponse(std::string_view passwordBytes, std::string_view challengeBytes)
{
    return HmacSha256Hex(passwordBytes, challengeBytes);
}

bool EqualsHexNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(AsciiLower(a[i]) ^ AsciiLower(b[i]));
    return diff == 0;
}

std::u16string MakeCommunicationProof(std::u16string_view password, std::u16string_view prefix)
{
    std::u16string proof(prefix);
    if (prefix.empty())
        return proof;
    for (size_t i = 0; i < password.size(); ++i) {
        const uint32_t product = static_cast<uint32_t>(password[i]) * static_cast<uint32_t>(prefix[i % 6 < prefix.size() ? i % 6 : i % prefix.size()]);
        proof += IntToString(static_cast<int32_t>(product));
    }
    return proof;
}

ProofCheck CheckCommunicationProof(std::u16string_view password, std::u16string_view proof)
{
    if (!password.empty() && proof.size() < 6)
        return ProofCheck::TooShort;
    if (password.empty() && proof.empty())
        return ProofCheck::Accepted;
    const std::u16string_view prefix = proof.substr(0, 6);
    const std::u16string expected = MakeCommunicationProof(password, prefix);
    return expected == proof ? ProofCheck::Accepted : ProofCheck::Wrong;
}

} // namespace tess
