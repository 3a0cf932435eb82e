// The payload cipher shared with the terminals: [16-byte IV] + 25-byte header + AES-256-CBC text.
// Header: 19 signature bytes, the pad count as two digit bytes (tens, units), the marker 2,8,6,5.
// The AES key is the 32-character MD5 hex text of the pass phrase, each digest byte's two
// hex digits in the case the case pattern gives. The plain text is encrypted in chunks of 5120
// bytes, each starting again from the IV; only the last chunk is padded (PKCS#7).
#pragma once

#include "common/SecuritySettings.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tess
{

inline constexpr size_t kCipherIvLength = 16;
inline constexpr size_t kCipherHeaderLength = 25;
inline constexpr size_t kCipherChunkSize = 5120;
inline constexpr size_t kCipherPassPhraseLimit = 32; // bytes of the pass phrase that count
inline constexpr size_t kCipherKeyTextLength = 32;

// Results of DCipher::Encrypt, Decrypt and CheckHeader.
enum CipherResult : int
{
    kCipherOk = 0,
    kCipherHeaderValid = 5,
    // Not a cipher buffer of this format: too short, an ASCII letter or a wrong marker in the
    // header, pad digits out of range (0, above 16, beyond the last chunk), or a cipher text
    // whose length is not a multiple of 16.
    kCipherBadHeader = 6,
    kCipherEngineFailed = 7, // the AES engine or the random source refused
    kCipherNoMemory = 8,
    kCipherBadSignature = 9, // marker right, signature different
};

class DCipher
{
  public:
    DCipher(); // built-in signature and case pattern
    explicit DCipher(const SecuritySettings& settings);
    DCipher(const CipherSignatureBytes& signature, const CipherCaseFlags& caseFlags);
    virtual ~DCipher();

    DCipher(const DCipher&) = delete;
    DCipher& operator=(const DCipher&) = delete;

    void SetSignature(const CipherSignatureBytes& signature) { m_signature = signature; }
    void SetCasePattern(const CipherCaseFlags& caseFlags) { m_caseFlags = caseFlags; }

    // iv: 16 bytes written in front of the header, or nullptr for none (zero IV).
    // On success `out` is the whole cipher buffer; on failure it is left as it was.
    int Encrypt(std::string_view data, std::string_view passPhrase, const uint8_t* iv, std::string& out);
    // On success `out` is the plain text (out.c_str() is NUL-terminated); on failure it is left
    // as it was. The padding bytes are not inspected, so a wrong pass phrase gives 0 and garbage.
    int Decrypt(std::string_view passPhrase, std::string_view data, bool withIv, std::string& out);
    // kCipherHeaderValid, kCipherBadHeader or kCipherBadSignature; on success keeps the pad count.
    int CheckHeader(std::string_view data, bool withIv);
    // The 32-character key text of the first 32 bytes of the pass phrase.
    std::string DeriveKey(std::string_view passPhrase) const;

    int PadCount() const { return m_padCount; }

  private:
    int RunChunks(bool encrypt, const uint8_t* in, size_t length, const uint8_t* iv, uint8_t* out);

    CipherSignatureBytes m_signature{};
    CipherCaseFlags m_caseFlags{};
    std::array<uint8_t, kCipherKeyTextLength> m_key{};
    int m_padCount = 0;
};

// Whole-buffer wrappers. The password is taken as UTF-8 (up to its first NUL), cut to 32 bytes.
// withIv: EncryptBuffer draws a fresh IV with RAND_bytes; DecryptBuffer reads it from the front.
// The signature and case pattern come from `settings`. `result`, when given, receives the
// CipherResult (kCipherEngineFailed when no random IV could be drawn).
bool EncryptBuffer(std::u16string_view password, std::string_view data, std::string& out, bool withIv,
                   const SecuritySettings& settings, int* result = nullptr);
bool DecryptBuffer(std::u16string_view password, std::string_view data, std::string& out, bool withIv,
                   const SecuritySettings& settings, int* result = nullptr);

} // namespace tess
