#include "common/DCipher.h"

#include "common/TextHelpers.h"

#include <algorithm>
#include <memory>
#include <new>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace tess
{

namespace
{

constexpr std::array<uint8_t, 4> kMarker{2, 8, 6, 5};
constexpr size_t kBlock = 16;
constexpr size_t kSignatureLength = kCipherSignatureLength;

struct CtxDeleter
{
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

bool IsAsciiLetter(uint8_t b)
{
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}

const uint8_t* Bytes(std::string_view s)
{
    return reinterpret_cast<const uint8_t*>(s.data());
}

void Wipe(std::string& s)
{
    if (!s.empty())
        OPENSSL_cleanse(s.data(), s.size());
}

} // namespace

DCipher::DCipher() : DCipher(SecuritySettings{}) {}

DCipher::DCipher(const SecuritySettings& settings)
    : m_signature(settings.SignatureBytes()), m_caseFlags(settings.CaseFlags())
{
}

DCipher::DCipher(const CipherSignatureBytes& signature, const CipherCaseFlags& caseFlags)
    : m_signature(signature), m_caseFlags(caseFlags)
{
}

DCipher::~DCipher()
{
    OPENSSL_cleanse(m_key.data(), m_key.size());
}

std::string DCipher::DeriveKey(std::string_view passPhrase) const
{
    passPhrase = passPhrase.substr(0, kCipherPassPhraseLimit);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(passPhrase.data(), passPhrase.size(), digest, &digestLength, EVP_md5(), nullptr) != 1 ||
        digestLength != kCipherCasePatternLength)
        return {};
    static constexpr char kUpper[] = "0123456789ABCDEF";
    static constexpr char kLower[] = "0123456789abcdef";
    std::string text(kCipherKeyTextLength, '\0');
    for (size_t i = 0; i < digestLength; ++i)
    {
        const char* digits = m_caseFlags[i] ? kUpper : kLower;
        text[2 * i] = digits[digest[i] >> 4];
        text[2 * i + 1] = digits[digest[i] & 0x0F];
    }
    OPENSSL_cleanse(digest, sizeof(digest));
    return text;
}

// Runs every chunk of `length` bytes from `in` to `out`, each chunk restarting from the IV.
// Encryption pads the last chunk only; decryption removes nothing. Returns kCipherOk or 7.
int DCipher::RunChunks(bool encrypt, const uint8_t* in, size_t length, const uint8_t* iv, uint8_t* out)
{
    std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return kCipherNoMemory;
    static constexpr uint8_t kZeroIv[kCipherIvLength] = {};
    const uint8_t* chunkIv = iv ? iv : kZeroIv;
    for (size_t start = 0; start < length; start += kCipherChunkSize)
    {
        size_t chunk = std::min(kCipherChunkSize, length - start);
        bool last = start + chunk == length;
        int written = 0;
        int finalWritten = 0;
        if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, m_key.data(), chunkIv,
                              encrypt ? 1 : 0) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx.get(), encrypt && last ? 1 : 0) != 1 ||
            EVP_CipherUpdate(ctx.get(), out, &written, in + start, static_cast<int>(chunk)) != 1 ||
            EVP_CipherFinal_ex(ctx.get(), out + written, &finalWritten) != 1)
            return kCipherEngineFailed;
        size_t produced = static_cast<size_t>(written) + static_cast<size_t>(finalWritten);
        size_t expected = encrypt && last ? chunk + (kBlock - chunk % kBlock) : chunk;
        if (produced != expected)
            return kCipherEngineFailed;
        out += produced;
    }
    return kCipherOk;
}

int DCipher::Encrypt(std::string_view data, std::string_view passPhrase, const uint8_t* iv, std::string& out)
{
    const size_t padCount = kBlock - data.size() % kBlock;
    const size_t ivLength = iv ? kCipherIvLength : 0;
    // An empty plain text has no chunk at all: header only, still with the pad count 16.
    const size_t cipherLength = data.empty() ? 0 : data.size() + padCount;
    std::string buffer;
    try
    {
        buffer.resize(ivLength + kCipherHeaderLength + cipherLength);
    }
    catch (const std::bad_alloc&)
    {
        return kCipherNoMemory;
    }
    catch (const std::length_error&)
    {
        return kCipherNoMemory;
    }
    auto* p = reinterpret_cast<uint8_t*>(buffer.data());
    if (iv)
        std::copy(iv, iv + kCipherIvLength, p);
    uint8_t* header = p + ivLength;
    std::copy(m_signature.begin(), m_signature.end(), header);
    header[kSignatureLength] = static_cast<uint8_t>(padCount / 10);
    header[kSignatureLength + 1] = static_cast<uint8_t>(padCount % 10);
    std::copy(kMarker.begin(), kMarker.end(), header + kSignatureLength + 2);
    m_padCount = static_cast<int>(padCount);

    std::string keyText = DeriveKey(passPhrase);
    if (keyText.size() != kCipherKeyTextLength)
        return kCipherEngineFailed;
    std::copy(keyText.begin(), keyText.end(), m_key.begin());
    Wipe(keyText);

    int result = RunChunks(true, Bytes(data), data.size(), iv, header + kCipherHeaderLength);
    if (result != kCipherOk)
        return result;
    out = std::move(buffer);
    return kCipherOk;
}

int DCipher::CheckHeader(std::string_view data, bool withIv)
{
    const size_t ivLength = withIv ? kCipherIvLength : 0;
    if (data.size() < ivLength + kCipherHeaderLength)
        return kCipherBadHeader;
    const uint8_t* header = Bytes(data) + ivLength;
    for (size_t i = 0; i < kCipherHeaderLength; ++i)
    {
        if (IsAsciiLetter(header[i]))
            return kCipherBadHeader;
    }
    if (!std::equal(kMarker.begin(), kMarker.end(), header + kSignatureLength + 2))
        return kCipherBadHeader;
    if (!std::equal(m_signature.begin(), m_signature.end(), header))
        return kCipherBadSignature;

    const uint8_t tens = header[kSignatureLength];
    const uint8_t units = header[kSignatureLength + 1];
    if (tens > 1 || units > 9)
        return kCipherBadHeader;
    const size_t padCount = tens * 10u + units;
    const size_t cipherLength = data.size() - ivLength - kCipherHeaderLength;
    if (padCount == 0 || padCount > kBlock || cipherLength % kBlock != 0)
        return kCipherBadHeader;
    if (cipherLength == 0)
    {
        // Only an empty plain text encrypts to no cipher text, always with a full pad block.
        if (padCount != kBlock)
            return kCipherBadHeader;
    }
    else
    {
        size_t lastChunk = cipherLength % kCipherChunkSize;
        if (lastChunk == 0)
            lastChunk = kCipherChunkSize;
        if (padCount > lastChunk)
            return kCipherBadHeader;
    }
    m_padCount = static_cast<int>(padCount);
    return kCipherHeaderValid;
}

int DCipher::Decrypt(std::string_view passPhrase, std::string_view data, bool withIv, std::string& out)
{
    int check = CheckHeader(data, withIv);
    if (check != kCipherHeaderValid)
        return check;
    const size_t ivLength = withIv ? kCipherIvLength : 0;
    const uint8_t* iv = withIv ? Bytes(data) : nullptr;
    const uint8_t* cipher = Bytes(data) + ivLength + kCipherHeaderLength;
    const size_t cipherLength = data.size() - ivLength - kCipherHeaderLength;

    std::string keyText = DeriveKey(passPhrase);
    if (keyText.size() != kCipherKeyTextLength)
        return kCipherEngineFailed;
    std::copy(keyText.begin(), keyText.end(), m_key.begin());
    Wipe(keyText);

    std::string plain;
    try
    {
        plain.resize(cipherLength);
    }
    catch (const std::bad_alloc&)
    {
        return kCipherNoMemory;
    }
    int result = RunChunks(false, cipher, cipherLength, iv, reinterpret_cast<uint8_t*>(plain.data()));
    if (result != kCipherOk)
    {
        Wipe(plain);
        return result;
    }
    // The pad count comes from the header alone; CheckHeader bounded it by the last chunk.
    size_t plainLength = cipherLength == 0 ? 0 : cipherLength - static_cast<size_t>(m_padCount);
    OPENSSL_cleanse(plain.data() + plainLength, cipherLength - plainLength);
    plain.resize(plainLength);
    out = std::move(plain);
    return kCipherOk;
}

namespace
{

std::string PassPhraseBytes(std::u16string_view password)
{
    std::string bytes = StringToUtf8(password);
    if (bytes.size() > kCipherPassPhraseLimit)
    {
        OPENSSL_cleanse(bytes.data() + kCipherPassPhraseLimit, bytes.size() - kCipherPassPhraseLimit);
        bytes.resize(kCipherPassPhraseLimit);
    }
    return bytes;
}

void SetResult(int* result, int value)
{
    if (result)
        *result = value;
}

} // namespace

bool EncryptBuffer(std::u16string_view password, std::string_view data, std::string& out, bool withIv,
                   const SecuritySettings& settings, int* result)
{
    uint8_t iv[kCipherIvLength] = {};
    if (withIv && RAND_bytes(iv, sizeof(iv)) != 1)
    {
        SetResult(result, kCipherEngineFailed);
        return false;
    }
    std::string passPhrase = PassPhraseBytes(password);
    DCipher cipher(settings);
    int code = cipher.Encrypt(data, passPhrase, withIv ? iv : nullptr, out);
    Wipe(passPhrase);
    SetResult(result, code);
    return code == kCipherOk;
}

bool DecryptBuffer(std::u16string_view password, std::string_view data, std::string& out, bool withIv,
                   const SecuritySettings& settings, int* result)
{
    std::string passPhrase = PassPhraseBytes(password);
    DCipher cipher(settings);
    int code = cipher.Decrypt(passPhrase, data, withIv, out);
    Wipe(passPhrase);
    SetResult(result, code);
    return code == kCipherOk;
}

} // namespace tess
