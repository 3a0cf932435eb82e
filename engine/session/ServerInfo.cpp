#include "engine/session/ServerInfo.h"

#include "common/DateHelpers.h"
#include "common/TextHelpers.h"
#include "engine/session/LoginCrypto.h" // FormatHexByte

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace tess
{

namespace
{

// Link types that carry no adapter address of their own (loopback, IP tunnels, none).
bool IsAdapterLinkType(unsigned short type)
{
    switch (type) {
    case ARPHRD_LOOPBACK:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case 823: // ARPHRD_IP6GRE
    case ARPHRD_NONE:
    case ARPHRD_VOID:
        return false;
    default:
        return true;
    }
}

// An IPv4 label such as "eth0:1" belongs to the interface "eth0".
std::string InterfaceOfLabel(const char* label)
{
    std::string name = label ? label : "";
    if (size_t colon = name.find(':'); colon != std::string::npos)
        name.resize(colon);
    return name;
}

} // namespace

std::u16string GetServerAddresses(std::u16string& hardware, std::u16string& ipv4)
{
    hardware.clear();
    ipv4.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return u"Error executing getifaddrs!\n";

    struct Adapter
    {
        std::u16string Hardware;
        std::u16string Ipv4;
        bool HasIpv4 = false;
    };
    std::map<unsigned, Adapter> adapters; // by interface index: the kernel's order
    std::map<std::string, unsigned> indexOfName;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || (a->ifa_flags & IFF_LOOPBACK))
            continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        if (ll->sll_halen == 0 || !IsAdapterLinkType(ll->sll_hatype))
            continue;
        Adapter adapter;
        for (unsigned i = 0; i < ll->sll_halen && i < sizeof ll->sll_addr; ++i) {
            if (i)
                adapter.Hardware += u':';
            adapter.Hardware += FormatHexByte(ll->sll_addr[i]);
        }
        unsigned index = static_cast<unsigned>(ll->sll_ifindex);
        indexOfName[a->ifa_name] = index;
        adapters.emplace(index, std::move(adapter));
    }
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
            continue;
        auto found = indexOfName.find(InterfaceOfLabel(a->ifa_name));
        if (found == indexOfName.end())
            continue;
        Adapter& adapter = adapters[found->second];
        if (adapter.HasIpv4)
            continue; // the first address only
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) {
            adapter.Ipv4 = Widen(text);
            adapter.HasIpv4 = true;
        }
    }
    ::freeifaddrs(list);

    // One line per adapter in both lists, so line n of each belongs to the same adapter.
    bool first = true;
    for (const auto& [index, adapter] : adapters) {
        if (!first) {
            hardware += u'\r';
            ipv4 += u'\r';
        }
        first = false;
        hardware += adapter.Hardware;
        ipv4 += adapter.Ipv4;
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
