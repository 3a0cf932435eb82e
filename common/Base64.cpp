#include "common/Base64.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace tess
{

namespace
{

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kNotInAlphabet = 254;
constexpr uint8_t kPadValue = 255;
constexpr size_t kGrowStep = 4096;

// Every byte not in the alphabet is 254, "=" is 255; a byte with its high bit set decodes like
// the same byte without it.
constexpr std::array<uint8_t, 256> MakeDecodeTable()
{
    std::array<uint8_t, 256> table{};
    for (auto& v : table)
        v = kNotInAlphabet;
    for (uint8_t i = 0; i < 64; ++i)
    {
        auto c = static_cast<uint8_t>(kAlphabet[i]);
        table[c] = i;
        table[c | 0x80] = i;
    }
    table['='] = kPadValue;
    table['=' | 0x80] = kPadValue;
    return table;
}

constexpr std::array<uint8_t, 256> kDecodeTable = MakeDecodeTable();

} // namespace

bool CBase64::IsInvalidChar(uint8_t c)
{
    return !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
             c == '/' || c == '=');
}

bool CBase64::Grow(std::unique_ptr<uint8_t[]>& buffer, size_t& capacity, size_t length)
{
    if (length > capacity || !buffer)
    {
        if (length == 0 && !buffer)
            return true; // nothing asked for, nothing allocated
        size_t size = (length / kGrowStep) * kGrowStep + kGrowStep;
        buffer.reset();
        capacity = 0;
        buffer.reset(new (std::nothrow) uint8_t[size]);
        if (!buffer)
            return false;
        capacity = size;
    }
    std::memset(buffer.get(), 0, capacity);
    return true;
}

bool CBase64::AllocText(size_t length)
{
    m_textLength = 0;
    return Grow(m_text, m_textCapacity, length);
}

bool CBase64::AllocData(size_t length)
{
    m_dataLength = 0;
    return Grow(m_data, m_dataCapacity, length);
}

bool CBase64::SetText(const char* text, size_t length, bool skipInvalid)
{
    if (!AllocText(length))
        return false;
    for (size_t i = 0; i < length; ++i)
    {
        auto c = static_cast<uint8_t>(text[i]);
        if (skipInvalid && IsInvalidChar(c))
            continue;
        m_text[m_textLength++] = c;
    }
    return true;
}

bool CBase64::SetData(const uint8_t* data, size_t length)
{
    if (!AllocData(length))
        return false;
    if (length > 0)
        std::memcpy(m_data.get(), data, length);
    m_dataLength = length;
    return true;
}

const uint8_t* CBase64::GetData() const
{
    static const uint8_t kEmpty[1] = {0};
    return m_data ? m_data.get() : kEmpty;
}

const char* CBase64::GetText() const
{
    return m_text ? reinterpret_cast<const char*>(m_text.get()) : "";
}

CBase64::Group CBase64::SplitGroup(const uint8_t* bytes)
{
    Group g;
    g.Values[0] = static_cast<uint8_t>(bytes[0] >> 2);
    g.Values[1] = static_cast<uint8_t>(((bytes[0] & 0x03) << 4) | (bytes[1] >> 4));
    g.Values[2] = static_cast<uint8_t>(((bytes[1] & 0x0F) << 2) | (bytes[2] >> 6));
    g.Values[3] = static_cast<uint8_t>(bytes[2] & 0x3F);
    return g;
}

void CBase64::JoinGroup(const uint8_t* values, uint8_t* out)
{
    // Only the low 6 bits of a value count: 254 (not in the alphabet) acts as 62, 255 as 63.
    unsigned a = values[0] & 0x3Fu, b = values[1] & 0x3Fu, c = values[2] & 0x3Fu, d = values[3] & 0x3Fu;
    out[0] = static_cast<uint8_t>((a << 2) | (b >> 4));
    out[1] = static_cast<uint8_t>((b << 4) | (c >> 2));
    out[2] = static_cast<uint8_t>((c << 6) | d);
}

void CBase64::EncodeGroup(const Group& group, char* out)
{
    // group.Values holds the bytes here; Count says how many are real.
    Group six = SplitGroup(group.Values.data());
    for (size_t i = 0; i < 4; ++i)
        out[i] = kAlphabet[six.Values[i]];
    if (group.Count < 3)
        out[3] = '=';
    if (group.Count < 2)
        out[2] = '=';
}

void CBase64::DecodeGroup(const Group& group, uint8_t* out)
{
    JoinGroup(group.Values.data(), out);
}

bool CBase64::EncodeText(const char* text)
{
    if (!text)
        return true;
    return EncodeBuffer(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

bool CBase64::EncodeBuffer(const uint8_t* data, size_t length)
{
    if (!SetData(data, length))
        return false;
    const size_t needed = (length + 2) / 3 * 4 + 1;
    if (!AllocText(length == 0 ? 0 : std::max(length * 2, needed)))
        return false;
    char* out = reinterpret_cast<char*>(m_text.get());
    size_t i = 0;
    for (; i + 3 <= length; i += 3)
    {
        Group g;
        std::copy(m_data.get() + i, m_data.get() + i + 3, g.Values.begin());
        g.Count = 3;
        EncodeGroup(g, out + m_textLength);
        m_textLength += 4;
    }
    if (i < length)
    {
        Group g;
        g.Count = static_cast<uint8_t>(length - i);
        std::copy(m_data.get() + i, m_data.get() + length, g.Values.begin());
        EncodeGroup(g, out + m_textLength);
        m_textLength += 4;
    }
    return true;
}

bool CBase64::DecodeText(const char* text, bool skipInvalid)
{
    if (!text)
        return true;
    return Decode(text, std::strlen(text), skipInvalid);
}

bool CBase64::Decode(const char* text, size_t length, bool skipInvalid)
{
    m_decodedLength = 0;
    if (!SetText(text, length, skipInvalid) || !AllocData(length))
        return false;
    const uint8_t* in = m_text.get();
    const size_t n = m_textLength;
    if (n == 0)
        return true;

    size_t i = 0;
    for (; i + 4 <= n; i += 4)
    {
        Group g;
        g.Count = 4;
        for (size_t k = 0; k < 4; ++k)
        {
            uint8_t v = kDecodeTable[in[i + k]];
            // Padding counts as zero bits only where padding may stand.
            if (v == kPadValue && k >= 2)
                v = 0;
            g.Values[k] = v;
        }
        DecodeGroup(g, m_data.get() + m_dataLength);
        m_dataLength += 3;
    }

    const size_t rest = n - i;
    if (rest > 0)
    {
        Group g;
        g.Count = static_cast<uint8_t>(rest);
        for (size_t k = 0; k < rest; ++k)
        {
            uint8_t v = kDecodeTable[in[i + k]];
            g.Values[k] = v == kPadValue ? 0 : v;
        }
        DecodeGroup(g, m_data.get() + m_dataLength);
        m_decodedLength = m_dataLength + rest - 1;
        return true;
    }

    size_t trailing = 0;
    while (trailing < 3 && in[n - 1 - trailing] == '=')
        ++trailing;
    m_decodedLength = m_dataLength;
    if (trailing > 0)
    {
        // A padded position that still carries bits (non-canonical text) keeps its byte.
        size_t firstRemoved = m_dataLength - trailing;
        m_decodedLength = m_data[firstRemoved] != 0 ? firstRemoved + 1 : firstRemoved;
    }
    return true;
}

std::string CBase64::Encode(std::string_view data)
{
    CBase64 b;
    if (!b.EncodeBuffer(reinterpret_cast<const uint8_t*>(data.data()), data.size()))
        return {};
    return std::string(b.GetText(), b.GetTextLength());
}

std::string CBase64::DecodeToString(std::string_view text, bool skipInvalid)
{
    CBase64 b;
    if (!b.Decode(text.data(), text.size(), skipInvalid))
        return {};
    return std::string(reinterpret_cast<const char*>(b.GetData()), b.GetDecodedLength());
}

} // namespace tess
