#include "common/TextHelpers.h"

#include <array>
#include <charconv>
#include <limits>
#include <algorithm>
#include <stdexcept>

namespace tess
{

namespace
{

// Windows-1252 0x80..0x9F. The five bytes the code page leaves undefined map to the
// same code points, as Windows does.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char16_t AnsiByteToChar(unsigned char b)
{
    if (b >= 0x80 && b <= 0x9F)
        return kCp1252High[b - 0x80];
    return b;
}

char CharToAnsiByte(char16_t c)
{
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return static_cast<char>(c);
    for (size_t i = 0; i < kCp1252High.size(); ++i)
        if (kCp1252High[i] == c)
            return static_cast<char>(0x80 + i);
    return '?';
}

void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80)
    {
        out.push_back(static_cast<char>(cp));
    }
    else if (cp < 0x800)
    {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    else if (cp < 0x10000)
    {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    else
    {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void AppendUtf16(std::u16string& out, char32_t cp)
{
    if (cp < 0x10000)
    {
        out.push_back(static_cast<char16_t>(cp));
    }
    else
    {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

std::string Utf16ToUtf8(std::u16string_view text, bool stopAtNul)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
        char32_t c = text[i];
        if (c == 0 && stopAtNul)
            break;
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF)
        {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        else if (c >= 0xD800 && c <= 0xDFFF)
        {
            c = 0xFFFD;
        }
        AppendUtf8(out, c);
    }
    return out;
}

// Decodes UTF-8, handing each code point to `emit`; every maximal invalid subpart becomes one
// U+FFFD.
template <typename Emit> void DecodeUtf8(std::string_view in, Emit emit)
{
    size_t i = 0;
    const size_t n = in.size();
    while (i < n)
    {
        unsigned char b = static_cast<unsigned char>(in[i]);
        if (b < 0x80)
        {
            emit(char32_t(b));
            ++i;
            continue;
        }
        int need;
        char32_t cp;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF)
        {
            need = 1;
            cp = b & 0x1F;
        }
        else if (b >= 0xE0 && b <= 0xEF)
        {
            need = 2;
            cp = b & 0x0F;
            if (b == 0xE0)
                lo = 0xA0;
            if (b == 0xED)
                hi = 0x9F; // no surrogates
        }
        else if (b >= 0xF0 && b <= 0xF4)
        {
            need = 3;
            cp = b & 0x07;
            if (b == 0xF0)
                lo = 0x90;
            if (b == 0xF4)
                hi = 0x8F;
        }
        else
        {
            emit(char32_t(0xFFFD));
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < need; ++k, ++j)
        {
            if (j >= n)
            {
                ok = false;
                break;
            }
            unsigned char c = static_cast<unsigned char>(in[j]);
            if (c < lo || c > hi)
            {
                ok = false;
                break;
            }
            lo = 0x80;
            hi = 0xBF;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (!ok)
        {
            emit(char32_t(0xFFFD));
            i = j; // skip the valid prefix of the broken sequence
            continue;
        }
        emit(cp);
        i = j;
    }
}

std::u16string Utf8ToUtf16(std::string_view in)
{
    std::u16string out;
    out.reserve(in.size());
    DecodeUtf8(in, [&](char32_t cp) { AppendUtf16(out, cp); });
    return out;
}

std::u16string CutAtNul(std::u16string text)
{
    auto pos = text.find(u'\0');
    if (pos != std::u16string::npos)
        text.resize(pos);
    return text;
}

size_t CStringLength(const char* bytes)
{
    return std::char_traits<char>::length(bytes);
}

std::u16string AsciiDigits(std::string_view digits)
{
    return std::u16string(digits.begin(), digits.end());
}

} // namespace

std::u16string IntToString(int32_t value)
{
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    return AsciiDigits(std::string_view(buf, r.ptr - buf));
}

std::u16string UIntToString(uint32_t value)
{
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    return AsciiDigits(std::string_view(buf, r.ptr - buf));
}

int32_t StringToInt(std::u16string_view text)
{
    size_t i = 0;
    auto isSpace = [](char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); };
    while (i < text.size() && isSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
    {
        negative = text[i] == u'-';
        ++i;
    }
    int64_t value = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i)
    {
        if (!overflow)
        {
            value = value * 10 + (text[i] - u'0');
            if (value > int64_t{1} << 32)
                overflow = true;
        }
    }
    if (negative)
        value = -value;
    if (overflow || value > std::numeric_limits<int32_t>::max())
        return negative ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

std::string NarrowToBuffer(std::u16string_view text)
{
    std::string out(text.size(), '\0');
    for (size_t i = 0; i < text.size(); ++i)
        out[i] = static_cast<char>(text[i] & 0xFF);
    return out;
}

std::string StringToAnsi(std::u16string_view text, bool useCodePage)
{
    return useCodePage ? ToAnsi(text) : NarrowToBuffer(text);
}

std::string StringToUtf8(std::u16string_view text)
{
    return Utf16ToUtf8(text, true);
}

std::u16string StringToWideBuffer(std::u16string_view text)
{
    return std::u16string(text);
}

size_t Utf8ToStringLength(std::string_view bytes)
{
    size_t units = 0;
    DecodeUtf8(bytes.substr(0, bytes.find('\0')), [&](char32_t cp) { units += cp > 0xFFFF ? 2 : 1; });
    return units;
}

std::u16string Utf8ToString(const char* bytes, int32_t length)
{
    if (length == 0 || bytes == nullptr)
        return {};
    size_t n = length < 0 ? CStringLength(bytes) : static_cast<size_t>(length);
    return CutAtNul(Utf8ToUtf16(std::string_view(bytes, n)));
}

std::u16string BytesToString(const char* bytes, int32_t length, bool useCodePage)
{
    if (useCodePage)
    {
        if (length == 0 || bytes == nullptr)
            return {};
        size_t n = length < 0 ? CStringLength(bytes) : static_cast<size_t>(length);
        return CutAtNul(FromAnsi(std::string_view(bytes, n)));
    }
    if (length < 0)
        throw std::invalid_argument("BytesToString: negative length");
    return Widen(std::string_view(bytes, static_cast<size_t>(length)));
}

std::u16string WideBufferToString(const char16_t* units, int32_t count)
{
    if (count < 0)
        throw std::invalid_argument("WideBufferToString: negative count");
    return std::u16string(units, static_cast<size_t>(count));
}

std::u16string BytesToVisibleString(const char* bytes, int32_t length, char separator)
{
    if (length < 0)
        throw std::invalid_argument("BytesToVisibleString: negative length");
    std::u16string out;
    out.reserve(static_cast<size_t>(length));
    for (int32_t i = 0; i < length; ++i)
    {
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (b == 0 || b == static_cast<unsigned char>(separator))
        {
            out.push_back(u'<');
            out.push_back(static_cast<char16_t>(b + 48));
            out.push_back(u'>');
        }
        else
        {
            out.push_back(b);
        }
    }
    return out;
}

std::u16string CharToString(uint8_t byte)
{
    return std::u16string(1, static_cast<char16_t>(byte));
}

std::u16string PadNumber(int32_t value, int32_t width, bool cut)
{
    std::u16string digits = IntToString(value);
    if (!cut && static_cast<int64_t>(digits.size()) > width)
        return digits;
    if (width < 0)
        width = 0;
    if (width < 10)
    {
        std::u16string padded = u"000000000" + digits;
        if (static_cast<size_t>(width) >= padded.size())
            return padded;
        return padded.substr(padded.size() - static_cast<size_t>(width));
    }
    if (digits.size() < static_cast<size_t>(width))
        digits.insert(0, static_cast<size_t>(width) - digits.size(), u'0');
    if (value < 0)
    {
        auto minus = digits.find(u'-');
        digits.erase(minus, 1);
        digits.insert(digits.begin(), u'-');
    }
    return digits;
}

std::u16string GetField(std::u16string_view text, int32_t index, char16_t separator)
{
    if (index < 0)
        return {};
    size_t start = 0;
    for (int32_t k = 0; k < index; ++k)
    {
        size_t pos = text.find(separator, start);
        if (pos == std::u16string_view::npos)
            return {};
        start = pos + 1;
    }
    size_t end = text.find(separator, start);
    if (end == std::u16string_view::npos)
        end = text.size();
    return std::u16string(text.substr(start, end - start));
}

int32_t CountChar(std::u16string_view text, char ch)
{
    int32_t count = 0;
    for (char16_t c : text)
    {
        if (c == 0)
            break;
        if (c == static_cast<unsigned char>(ch))
            ++count;
    }
    return count;
}

std::string ToUtf8(std::u16string_view text)
{
    return Utf16ToUtf8(text, false);
}

std::u16string FromUtf8(std::string_view bytes)
{
    return Utf8ToUtf16(bytes);
}

std::string ToAnsi(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
        char16_t c = text[i];
        // A surrogate pair is one character the code page lacks: one default character.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF)
            ++i;
        out.push_back(CharToAnsiByte(c));
    }
    return out;
}

std::u16string FromAnsi(std::string_view bytes)
{
    std::u16string out(bytes.size(), u'\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        out[i] = AnsiByteToChar(static_cast<unsigned char>(bytes[i]));
    return out;
}

std::u16string Widen(std::string_view bytes)
{
    std::u16string out(bytes.size(), u'\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        out[i] = static_cast<unsigned char>(bytes[i]);
    return out;
}

char16_t ToUpperChar(char16_t c)
{
    if (c >= u'a' && c <= u'z')
        return c - 32;
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7))
        return c - 32;
    if (c == 0xFF)
        return 0x178;
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F)
    {
        // Latin Extended-A pairs upper/lower on even/odd code points, shifted in two ranges.
        bool oddLower = (c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177);
        if (oddLower)
            return (c & 1) ? c - 1 : c;
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
            return (c & 1) ? c : c - 1;
    }
    return c;
}

char16_t ToLowerChar(char16_t c)
{
    if (c >= u'A' && c <= u'Z')
        return c + 32;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7)
        return c + 32;
    if (c == 0x178)
        return 0xFF;
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F)
    {
        bool oddLower = (c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177);
        if (oddLower)
            return (c & 1) ? c : c + 1;
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
            return (c & 1) ? c + 1 : c;
    }
    return c;
}

std::u16string ToUpper(std::u16string_view text)
{
    std::u16string out(text);
    for (auto& c : out)
        c = ToUpperChar(c);
    return out;
}

std::u16string ToLower(std::u16string_view text)
{
    std::u16string out(text);
    for (auto& c : out)
        c = ToLowerChar(c);
    return out;
}

int CompareNoCase(std::u16string_view a, std::u16string_view b)
{
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
    {
        char16_t x = ToUpperChar(a[i]), y = ToUpperChar(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b)
{
    return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

char16_t FoldAscii(char16_t c)
{
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

bool EqualsAsciiNoCase(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    return true;
}

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix)
{
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithNoCase(std::u16string_view text, std::u16string_view suffix)
{
    return text.size() >= suffix.size() && EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

namespace
{
std::u16string TrimSet(std::u16string_view text, std::u16string_view set)
{
    size_t b = text.find_first_not_of(set);
    if (b == std::u16string_view::npos)
        return {};
    size_t e = text.find_last_not_of(set);
    return std::u16string(text.substr(b, e - b + 1));
}
} // namespace

std::u16string Trim(std::u16string_view text)
{
    return TrimSet(text, u" \t");
}

std::u16string TrimAll(std::u16string_view text)
{
    return TrimSet(text, u" \t\r\n");
}

std::u16string ReplaceAll(std::u16string_view text, std::u16string_view from, std::u16string_view to)
{
    if (from.empty())
        return std::u16string(text);
    std::u16string out;
    size_t start = 0;
    while (true)
    {
        size_t pos = text.find(from, start);
        if (pos == std::u16string_view::npos)
            break;
        out.append(text.substr(start, pos - start));
        out.append(to);
        start = pos + from.size();
    }
    out.append(text.substr(start));
    return out;
}

std::u16string LogExcerpt(std::u16string_view text, size_t limit)
{
    return LogExcerptOf(text, text.size(), limit);
}

std::u16string LogExcerptOf(std::u16string_view head, size_t length, size_t limit)
{
    if (length <= limit)
        return std::u16string(head.substr(0, length));
    size_t cut = std::min(limit, head.size());
    if (cut > 0 && head[cut - 1] >= 0xD800 && head[cut - 1] <= 0xDBFF)
        --cut;
    return std::u16string(head.substr(0, cut)) + u"... (" +
           IntToString(static_cast<int32_t>(std::min<size_t>(length, INT32_MAX))) + u" characters)";
}

} // namespace tess
