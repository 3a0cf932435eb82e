#include "common/DesktopHelpers.h"

#include "common/TextHelpers.h"

#include <ctime>

namespace tess
{

std::u16string TimeToDateText(int64_t seconds)
{
    std::tm local{};
    const std::time_t value = static_cast<std::time_t>(seconds);
    if (static_cast<int64_t>(value) != seconds || ::localtime_r(&value, &local) == nullptr)
    {
        return u"00000000";
    }
    // tm_year + 1900 may not fit in 32 bits for huge values; the cut keeps the last digits.
    const int64_t year = static_cast<int64_t>(local.tm_year) + 1900;
    return PadNumber(static_cast<int32_t>(year % 10000), 4, true) + PadNumber(local.tm_mon + 1, 2, true) +
           PadNumber(local.tm_mday, 2, true);
}

bool WidenBytes(const uint8_t* bytes, int32_t count, std::u16string& out)
{
    if (count < 0 || (count > 0 && bytes == nullptr))
    {
        return false;
    }
    out.assign(static_cast<size_t>(count), u'\0');
    for (int32_t i = 0; i < count; ++i)
    {
        out[static_cast<size_t>(i)] = static_cast<char16_t>(bytes[i]);
    }
    return true;
}

std::u16string PadRight(std::u16string_view text, int32_t width)
{
    std::u16string result(text);
    if (width > 0 && result.size() < static_cast<size_t>(width))
    {
        result.append(static_cast<size_t>(width) - result.size(), u' ');
    }
    return result;
}

} // namespace tess
