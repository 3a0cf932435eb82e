#include "engine/session/ServerInfo.h"

#include "common/DateHelpers.h"
#include "common/TextHelpers.h"
#include "engine/session/LoginCrypto.h" // FormatHexByte

#include "platform/NetworkAdapters.h"

#include <unistd.h>

#include <string>
#include <vector>

namespace tess
{

std::u16string GetServerAddresses(std::u16string& hardware, std::u16string& ipv4)
{
    hardware.clear();
    ipv4.clear();
    std::vector<NetworkAdapter> adapters;
    std::string error;
    if (!ListNetworkAdapters(adapters, error))
        return u"Error executing getifaddrs!\n";

    // One line per adapter in both lists, so line n of each belongs to the same adapter.
    bool first = true;
    for (const NetworkAdapter& adapter : adapters) {
        if (!adapter.HasAdapterAddress)
            continue;
        if (!first) {
            hardware += u'\r';
            ipv4 += u'\r';
        }
        first = false;
        for (size_t i = 0; i < adapter.HardwareAddress.size(); ++i) {
            if (i)
                hardware += u':';
            hardware += FormatHexByte(adapter.HardwareAddress[i]);
        }
        ipv4 += Widen(adapter.FirstIpv4);
    }
    return u"";
}

std::u16string GetServerComputerName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return u"";
    std::string text(name);
    if (size_t dot = text.find('.'); dot != std::string::npos)
        text.resize(dot);
    std::u16string upper = ToUpper(FromUtf8(text));
    if (upper.size() > 15)
        upper.resize(15);
    return upper;
}

std::u16string BuildServerInfo()
{
    std::u16string hardware;
    std::u16string ipv4;
    GetServerAddresses(hardware, ipv4);
    int32_t count = hardware.empty() ? 0 : CountChar(hardware, '\r') + 1;
    return GetServerComputerName() + u'\x08' + IntToString(count) + u'\x08' + hardware + u'\x08' + ipv4;
}

std::u16string BuildDateTimeAnswer()
{
    std::u16string date;
    std::u16string time;
    GetLocalDateTimeText(&date, &time);
    return date + time.substr(0, 8);
}

std::u16string BuildEndAnswer(bool sendDateTime, bool utc)
{
    if (!sendDateTime)
        return u"";
    std::u16string date;
    std::u16string time;
    std::u16string utcDate;
    std::u16string utcTime;
    const bool converted = GetLocalAndUtcDateTimeText(date, time, utcDate, utcTime);
    if (!utc)
        return date + time;
    if (!converted)
        return u"";
    return u"UTC" + utcDate + utcTime;
}

} // namespace tess
