// Base64 (RFC 4648 alphabet, "=" padding) with a decoder that never refuses input: characters
// outside the alphabet still decode to bits, and the result length follows the trailing "=".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tess
{

class CBase64
{
  public:
    CBase64() = default;
    virtual ~CBase64() = default;
    CBase64(const CBase64&) = delete;
    CBase64& operator=(const CBase64&) = delete;

    // Encoders: the text buffer receives the Base64 text, NUL-terminated. False only when a
    // buffer could not be allocated.
    virtual bool EncodeText(const char* text); // NUL-terminated; null does nothing
    virtual bool EncodeBuffer(const uint8_t* data, size_t length);
    // Decoders: the data buffer receives the bytes, GetDecodedLength() their number.
    // skipInvalid drops every byte IsInvalidChar() flags before decoding.
    virtual bool DecodeText(const char* text, bool skipInvalid); // null does nothing
    virtual bool Decode(const char* text, size_t length, bool skipInvalid);

    // Never null: an object without a buffer gives an empty text.
    virtual const uint8_t* GetData() const;
    virtual const char* GetText() const;

    // Buffers grow in 4096-byte steps and are cleared (and their length reset) on every call.
    virtual bool AllocText(size_t length);
    virtual bool AllocData(size_t length);
    virtual bool SetText(const char* text, size_t length, bool skipInvalid);
    virtual bool SetData(const uint8_t* data, size_t length);

    size_t GetDecodedLength() const { return m_decodedLength; }
    size_t GetDataLength() const { return m_dataLength; }
    size_t GetTextLength() const { return m_textLength; }

    static bool IsInvalidChar(uint8_t c);

    // One-call forms.
    static std::string Encode(std::string_view data);
    static std::string DecodeToString(std::string_view text, bool skipInvalid);

  protected:
    // Group: up to three bytes (count = real bytes) or four 6-bit values (count = characters).
    struct Group
    {
        std::array<uint8_t, 4> Values{};
        uint8_t Count = 0;
    };
    static void EncodeGroup(const Group& group, char* out);
    static void DecodeGroup(const Group& group, uint8_t* out);
    static Group SplitGroup(const uint8_t* bytes);
    static void JoinGroup(const uint8_t* values, uint8_t* out);

  private:
    static bool Grow(std::unique_ptr<uint8_t[]>& buffer, size_t& capacity, size_t length);

    std::unique_ptr<uint8_t[]> m_data;
    std::unique_ptr<uint8_t[]> m_text;
    size_t m_dataCapacity = 0;
    size_t m_textCapacity = 0;
    size_t m_dataLength = 0;
    size_t m_decodedLength = 0;
    size_t m_textLength = 0;
};

} // namespace tess
