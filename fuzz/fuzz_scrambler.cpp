// Descrambling of any text; whatever it accepts must scramble back to the same digits.
#include "common/Scrambler.h"
#include "common/SecuritySettings.h"
#include "common/TextHelpers.h"
#include "fuzz/FuzzSupport.h"

#include <string>

using namespace tess;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::u16string text = (data[0] & 1) != 0 ? fuzz::BytesToUnits(bytes) : Widen(bytes);
    std::u16string key = (data[0] & 2) != 0 ? std::u16string(kDefaultRequestKey) : std::u16string();

    DescrambleResult result = Descramble(text, key);
    if (result.Ok)
    {
        fuzz::Check(result.Error.empty(), "accepted with an error text");
        fuzz::Check(result.Text.size() * 5 == text.size(), "plain length");
        fuzz::Check(Scramble(result.Text, key) == text, "accepted text does not scramble back");
    }
    else
    {
        fuzz::Check(result.Text.empty() && !result.Error.empty(), "refusal without a reason");
    }

    // And the other way: any units scramble and come back.
    DescrambleResult back = Descramble(Scramble(text, key), key);
    fuzz::Check(back.Ok && back.Text == text, "scramble round trip");
    return 0;
}
