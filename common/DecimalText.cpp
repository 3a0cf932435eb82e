#include "common/DecimalText.h"

#include "common/TextHelpers.h"

#include <charconv>
#include <cmath>
#include <string>

namespace tess
{

std::u16string DoubleToValueText(double value)
{
    if (std::isnan(value))
        return u"NaN";
    if (std::isinf(value))
        return value < 0 ? u"-Infinity" : u"Infinity";
    if (value == 0)
        return u"0";
    double magnitude = std::fabs(value);
    // From 2^52 on every double is a whole number, so rounding to 9 decimals leaves it as it
    // is; scaling it by 10^9 would only lose bits and, near DBL_MAX, overflow.
    if (magnitude < 4503599627370496.0)
        magnitude = std::floor(magnitude * 1000000000.0 + 0.5) / 1000000000.0;
    if (magnitude == 0)
        return u"0";
    bool negative = value < 0;
    // 15 significant digits and the exponent, without the locale.
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific, 14);
    if (result.ec != std::errc())
        return u"NaN";
    std::string_view sci(buffer, static_cast<size_t>(result.ptr - buffer));
    size_t e = sci.find('e');
    if (e == std::string_view::npos)
        return u"NaN";
    std::string digits;
    for (size_t i = 0; i < e; ++i)
        if (sci[i] >= '0' && sci[i] <= '9')
            digits.push_back(sci[i]);
    digits.resize(15, '0');
    int exponent = 0;
    const char* from = sci.data() + e + 1;
    if (*from == '+')
        ++from;
    std::from_chars(from, sci.data() + sci.size(), exponent);
    int dec = exponent + 1;
    std::string text;
    if (dec < 1)
    {
        text = "0.";
        text.append(static_cast<size_t>(-dec), '0');
        if (dec + 9 > 0)
            text += digits.substr(0, static_cast<size_t>(dec + 9));
    }
    else if (dec <= 15)
    {
        text = digits.substr(0, static_cast<size_t>(dec)) + ".";
        text += digits.substr(static_cast<size_t>(dec), 9);
    }
    else
    {
        text = digits + "E+" + std::to_string(dec - 15);
    }
    if (dec <= 15)
    {
        while (!text.empty() && text.back() == '0')
            text.pop_back();
        if (!text.empty() && text.back() == '.')
            text.pop_back();
    }
    if (negative)
        text.insert(text.begin(), '-');
    return Widen(text);
}

} // namespace tess
