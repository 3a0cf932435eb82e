// Keyed decimal scrambler: each UTF-16 unit of a secret text becomes a group of five decimal
// digits, the unit plus the matching unit of a repeating key, modulo 65536.
#pragma once

#include <string>
#include <string_view>

namespace tess
{

// Always succeeds: 5 digits per unit of `plain`. An empty key shifts nothing.
std::u16string Scramble(std::u16string_view plain, std::u16string_view key);

struct DescrambleResult
{
    bool Ok = false;
    std::u16string Text;  // the plain text when Ok (NUL units kept)
    std::u16string Error; // why the scrambled text was refused when not Ok
};

// Refuses (Ok false, Text empty) a text whose length is not a multiple of 5, that holds anything
// but the digits 0-9, or whose group is above 65535: such a text was not made by Scramble.
DescrambleResult Descramble(std::u16string_view scrambled, std::u16string_view key);

} // namespace tess
