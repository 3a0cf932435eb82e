#include "engine/services/HttpText.h"

#include "common/Base64.h"
#include "common/TextHelpers.h"

#include <cstring>
#include <utility>

namespace tess
{
namespace
{

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool IsDirect(char16_t c)
{
    if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'))
        return true;
    switch (c) {
    case u'\'': case u'(': case u')': case u',': case u'-': case u'.': case u'/': case u':': case u'?':
    case u' ': case u'\t': case u'\r': case u'\n':
        return true;
    default:
        return false;
    }
}

int Base64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

std::string_view UpToNul(std::string_view bytes)
{
    const size_t nul = bytes.find('\0');
    return nul == std::string_view::npos ? bytes : bytes.substr(0, nul);
}

} // namespace

std::string EncodeUtf7(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    size_t i = 0;
    while (i < text.size()) {
        const char16_t c = text[i];
        if (c == u'+') {
            out += "+-";
            ++i;
            continue;
        }
        if (IsDirect(c)) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // A run of characters that need Base64, as UTF-16BE.
        out += '+';
        uint32_t bits = 0;
        int count = 0;
        while (i < text.size() && text[i] != u'+' && !IsDirect(text[i])) {
            bits = (bits << 16) | text[i];
            count += 16;
            while (count >= 6) {
                count -= 6;
                out += kBase64Alphabet[(bits >> count) & 0x3F];
            }
            bits &= (1u << count) - 1;
            ++i;
        }
        if (count > 0)
            out += kBase64Alphabet[(bits << (6 - count)) & 0x3F];
        out += '-';
    }
    return out;
}

std::u16string ReadHttpResponseText(const char* bytes, int64_t length)
{
    std::string_view in;
    if (bytes != nullptr)
        in = length < 0 ? std::string_view(bytes, std::strlen(bytes)) : std::string_view(bytes, static_cast<size_t>(length));
    std::u16string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (c != '+') {
            out += static_cast<char16_t>(c);
            ++i;
            continue;
        }
        ++i;
        if (i < in.size() && in[i] == '-') {
            out += u'+';
            ++i;
            continue;
        }
        uint32_t bits = 0;
        int count = 0;
        while (i < in.size()) {
            const int v = Base64Value(static_cast<unsigned char>(in[i]));
            if (v < 0)
                break;
            bits = (bits << 6) | static_cast<uint32_t>(v);
            count += 6;
            if (count >= 16) {
                count -= 16;
                out += static_cast<char16_t>((bits >> count) & 0xFFFF);
            }
            bits &= (1u << count) - 1;
            ++i;
        }
        // The closing "-" belongs to the run.
        if (i < in.size() && in[i] == '-')
            ++i;
    }
    return out;
}

std::string EncodeHttpBody(std::u16string_view body, int32_t encodingType)
{
    switch (encodingType) {
    case 0:
        return StringToAnsi(body, true);
    case 2:
        return EncodeUtf7(body);
    case 3: {
        std::string out;
        out.reserve(body.size() * 2);
        for (char16_t c : body) {
            out += static_cast<char>(c & 0xFF);
            out += static_cast<char>(c >> 8);
        }
        return out;
    }
    case 4: {
        std::u16string text;
        text.reserve(body.size());
        for (char16_t c : body)
            if (c != u'\r' && c != u'\n')
                text += c;
        return CBase64::DecodeToString(NarrowToBuffer(text), false);
    }
    default:
        return ToUtf8(body);
    }
}

std::string DecodeHttpResponse(std::string_view response, int32_t encodingType)
{
    switch (encodingType) {
    case 0:
        return StringToUtf8(FromAnsi(UpToNul(response)));
    case 2: {
        const std::string_view text = UpToNul(response);
        return StringToUtf8(ReadHttpResponseText(text.data(), static_cast<int64_t>(text.size())));
    }
    case 3: {
        std::u16string text;
        text.reserve(response.size() / 2);
        for (size_t i = 0; i + 1 < response.size(); i += 2) {
            const char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(response[i]) |
                                                        (static_cast<unsigned char>(response[i + 1]) << 8));
            if (unit == 0)
                break;
            text += unit;
        }
        return StringToUtf8(text);
    }
    default:
        return std::string(response);
    }
}

std::string DecodeHttpResponseFrom(std::string&& response, int32_t encodingType)
{
    if (encodingType == 0 || encodingType == 2 || encodingType == 3)
        return DecodeHttpResponse(response, encodingType);
    return std::move(response);
}

int64_t EncodedHttpBodyBound(std::u16string_view body, int32_t encodingType)
{
    const int64_t units = static_cast<int64_t>(body.size());
    switch (encodingType) {
    case 0:
        return units;
    case 2:
        return 5 * units; // "+", three Base64 digits and "-" for a lone unit
    case 3:
        return 2 * units;
    case 4:
        return 4 * units; // the text without line ends, its bytes, and what they decode to
    default: {
        int64_t bytes = 0;
        for (char16_t c : body)
            bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : 3; // a surrogate pair: 4 in all
        return bytes;
    }
    }
}

int64_t DecodedHttpResponseBound(int64_t bytes, int32_t encodingType)
{
    switch (encodingType) {
    case 0:
    case 2:
        return 5 * bytes; // a unit per byte at most, and up to 3 UTF-8 bytes for each
    case 3:
        return bytes + (bytes / 2) * 3;
    default:
        return 0;
    }
}

} // namespace tess
