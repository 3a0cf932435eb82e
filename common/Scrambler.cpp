#include "common/Scrambler.h"

#include <cstdint>

namespace tess
{

namespace
{

constexpr size_t kGroupWidth = 5;

uint16_t KeyUnit(std::u16string_view key, size_t index)
{
    return key.empty() ? 0 : static_cast<uint16_t>(key[index % key.size()]);
}

} // namespace

std::u16string Scramble(std::u16string_view plain, std::u16string_view key)
{
    std::u16string out(plain.size() * kGroupWidth, u'0');
    for (size_t i = 0; i < plain.size(); ++i)
    {
        uint32_t v = static_cast<uint16_t>(plain[i] + KeyUnit(key, i));
        for (size_t d = kGroupWidth; d > 0; --d)
        {
            out[i * kGroupWidth + d - 1] = static_cast<char16_t>(u'0' + v % 10);
            v /= 10;
        }
    }
    return out;
}

DescrambleResult Descramble(std::u16string_view scrambled, std::u16string_view key)
{
    DescrambleResult result;
    if (scrambled.size() % kGroupWidth != 0)
    {
        result.Error = u"Scrambled text length is not a multiple of 5!";
        return result;
    }
    std::u16string text(scrambled.size() / kGroupWidth, u'\0');
    for (size_t j = 0; j < text.size(); ++j)
    {
        uint32_t v = 0;
        for (size_t d = 0; d < kGroupWidth; ++d)
        {
            char16_t c = scrambled[j * kGroupWidth + d];
            if (c < u'0' || c > u'9')
            {
                result.Error = u"Scrambled text holds a character other than a digit!";
                return result;
            }
            v = v * 10 + static_cast<uint32_t>(c - u'0');
        }
        if (v > 0xFFFF)
        {
            result.Error = u"Scrambled text holds a group above 65535!";
            return result;
        }
        text[j] = static_cast<char16_t>(static_cast<uint16_t>(v - KeyUnit(key, j)));
    }
    result.Ok = true;
    result.Text = std::move(text);
    return result;
}

} // namespace tess
