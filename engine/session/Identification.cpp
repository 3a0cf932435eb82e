#include "engine/session/Identification.h"

#include "common/DCipher.h"
#include "common/TextHelpers.h"

namespace tess
{
namespace
{

constexpr char16_t kSeparator = u'\x08';

// The decimal count of `digits` characters after the marker, or -1 when they are not digits.
int32_t CountAfterMarker(std::u16string_view text, size_t digits)
{
    if (text.size() < 1 + digits)
        return -1;
    int32_t n = 0;
    for (size_t i = 1; i <= digits; ++i) {
        char16_t c = text[i];
        if (c < u'0' || c > u'9')
            return -1;
        n = n * 10 + (c - u'0');
    }
    return n;
}

std::u16string SkipCounted(std::u16string_view text, size_t digits)
{
    const int32_t n = CountAfterMarker(text, digits);
    if (n < 0)
        return std::u16string(text.substr(1 + std::min(digits, text.size() - 1)));
    const size_t start = 1 + digits + static_cast<size_t>(n);
    return start >= text.size() ? std::u16string() : std::u16string(text.substr(start));
}

void ReadSeparatedFields(const std::u16string& text, Identification& out)
{
    out.ProductCode = TrimAll(GetField(text, 2, kSeparator));
    out.Terminal = StringToInt(GetField(text, 3, kSeparator));
    out.Device = TrimAll(GetField(text, 4, kSeparator));
    out.ClientVersion = ApplyVersionRules(TrimAll(GetField(text, 5, kSeparator)), out.Utf8);
    out.Utf8 = 1;
    if (out.Protocol == u"4")
        out.LoginAnswer = GetField(text, 6, kSeparator);
    else
        out.Proof = GetField(text, 6, kSeparator);
    out.CompressionType = StringToInt(GetField(text, 7, kSeparator));
    out.ClientTimeout = StringToInt(GetField(text, 8, kSeparator));
    out.ClientTries = StringToInt(GetField(text, 9, kSeparator));
    out.User = TrimAll(GetField(text, 10, kSeparator));
    out.Utc = StringToInt(GetField(text, 11, kSeparator)) != 0;
}

} // namespace

std::u16string ApplyVersionRules(std::u16string_view version, int& utf8)
{
    std::u16string text(version);
    if (!text.empty() && text[0] == u'\x05')
        text = SkipCounted(text, 2);
    if (!text.empty() && text[0] == u'\x06')
        text = SkipCounted(text, 3);
    if (!text.empty() && text[0] == u'\x07') {
        text = GetField(text, 2, u'\x07');
        utf8 = 1;
    }
    return text;
}

std::u16string NormalizeProductCode(std::u16string_view code)
{
    if (code == u"QBRC" || code == u"3385" || code == u"9263")
        return u"QBRD";
    if (code == u"7283")
        return u"QBC";
    if (code == u"3927")
        return u"QBRB";
    return std::u16string(code);
}

bool IsSeparatedIdentification(std::string_view payload) { return !payload.empty() && payload[0] == '\x08'; }

std::u16string IdentificationProtocol(std::string_view payload)
{
    if (!IsSeparatedIdentification(payload))
        return {};
    return GetField(FromUtf8(payload), 1, kSeparator);
}

IdentificationResult ParseFixedIdentification(std::string_view payload, Identification& out)
{
    out = Identification{};
    if (payload.size() < kFixedIdentificationMinimum)
        return IdentificationResult::TooShort;
    out.Protocol = u"1";
    out.ProductCode = TrimAll(Widen(payload.substr(0, 4)));
    out.Terminal = StringToInt(Widen(payload.substr(4, 4)));
    out.Device = TrimAll(Widen(payload.substr(8, 14)));
    std::u16string rest = Widen(payload.substr(22, kFixedVersionLimit));
    const size_t separator = rest.find(kSeparator);
    if (separator != std::u16string::npos) {
        out.Proof = GetField(rest, 1, kSeparator);
        rest.resize(separator);
    }
    out.ClientVersion = ApplyVersionRules(TrimAll(rest), out.Utf8);
    out.CompressionType = 1;
    return IdentificationResult::Ok;
}

IdentificationResult ParseSeparatedIdentification(std::string_view payload, std::u16string_view password,
                                                  const SecuritySettings& security, Identification& out)
{
    out = Identification{};
    out.Utf8 = 1;
    std::u16string text = FromUtf8(payload);
    out.Protocol = GetField(text, 1, kSeparator);
    if (out.Protocol != u"2" && out.Protocol != u"3" && out.Protocol != u"4")
        return IdentificationResult::BadProtocol;
    if (out.Protocol == u"3") {
        // Only 0x08 '3' 0x08 travel in clear.
        if (payload.size() < 3 || payload.substr(0, 3) != std::string_view("\x08" "3\x08", 3))
            return IdentificationResult::NotDecrypted;
        std::string plain;
        if (payload.size() == 3 || !DecryptBuffer(password, payload.substr(3), plain, false, security))
            return IdentificationResult::NotDecrypted;
        text = u"\x08" u"3\x08" + FromUtf8(plain);
    }
    ReadSeparatedFields(text, out);
    return IdentificationResult::Ok;
}

IdentificationResult ParseLoginIdentification(std::string_view payload, Identification& out)
{
    out = Identification{};
    out.Utf8 = 1;
    out.Protocol = u"4";
    ReadSeparatedFields(FromUtf8(payload), out);
    return IdentificationResult::Ok;
}

} // namespace tess
