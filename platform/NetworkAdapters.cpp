#include "platform/NetworkAdapters.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <map>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tess
{

namespace
{

// Link types that carry no adapter address of their own (loopback, IP tunnels, none).
bool IsAdapterLinkType(unsigned short type)
{
    switch (type)
    {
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

// IFLA_OPERSTATE of every link by index, through one RTM_GETLINK dump. getifaddrs does not give
// it; a failed dump leaves the map empty (every state then reads as unknown).
std::map<unsigned, AdapterOperState> ReadOperStates()
{
    std::map<unsigned, AdapterOperState> states;
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return states;
    struct
    {
        nlmsghdr Header;
        ifinfomsg Info;
    } request{};
    request.Header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    request.Header.nlmsg_type = RTM_GETLINK;
    request.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.Header.nlmsg_seq = 1;
    request.Info.ifi_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::sendto(fd, &request, request.Header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    {
        ::close(fd);
        return states;
    }
    std::vector<char> buffer(32768);
    for (bool done = false; !done;)
    {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        int remaining = static_cast<int>(n);
// NLMSG_OK compares the signed length with the header's unsigned one (clang warns).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining))
#pragma GCC diagnostic pop
        {
            if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR)
            {
                done = true;
                break;
            }
            if (header->nlmsg_type != RTM_NEWLINK)
                continue;
            auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(header));
            int length = static_cast<int>(IFLA_PAYLOAD(header));
            for (auto* attribute = IFLA_RTA(info); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length))
            {
                if (attribute->rta_type == IFLA_OPERSTATE && RTA_PAYLOAD(attribute) >= 1)
                {
                    uint8_t value = *static_cast<const uint8_t*>(RTA_DATA(attribute));
                    if (value <= static_cast<uint8_t>(AdapterOperState::Up))
                        states[static_cast<unsigned>(info->ifi_index)] = static_cast<AdapterOperState>(value);
                }
            }
        }
    }
    ::close(fd);
    return states;
}

} // namespace

bool ListNetworkAdapters(std::vector<NetworkAdapter>& adapters, std::string& error)
{
    adapters.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
    {
        error = std::strerror(errno);
        return false;
    }
    std::map<unsigned, NetworkAdapter> byIndex; // the kernel's order
    std::map<std::string, unsigned> indexOfName;
    for (ifaddrs* a = list; a; a = a->ifa_next)
    {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET)
            continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        NetworkAdapter adapter;
        adapter.Index = static_cast<unsigned>(ll->sll_ifindex);
        adapter.Name = a->ifa_name ? a->ifa_name : "";
        adapter.LinkType = ll->sll_hatype;
        adapter.Flags = a->ifa_flags;
        for (unsigned i = 0; i < ll->sll_halen && i < sizeof ll->sll_addr; ++i)
            adapter.HardwareAddress.push_back(ll->sll_addr[i]);
        adapter.HasAdapterAddress =
            !(a->ifa_flags & IFF_LOOPBACK) && ll->sll_halen != 0 && IsAdapterLinkType(ll->sll_hatype);
        indexOfName[adapter.Name] = adapter.Index;
        byIndex[adapter.Index] = std::move(adapter);
    }
    for (ifaddrs* a = list; a; a = a->ifa_next)
    {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
            continue;
        auto found = indexOfName.find(InterfaceOfLabel(a->ifa_name));
        if (found == indexOfName.end())
            continue;
        NetworkAdapter& adapter = byIndex[found->second];
        if (!adapter.FirstIpv4.empty())
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
            adapter.FirstIpv4 = text;
    }
    ::freeifaddrs(list);
    const auto states = ReadOperStates();
    for (auto& [index, adapter] : byIndex)
    {
        if (auto state = states.find(index); state != states.end())
            adapter.OperState = state->second;
        adapters.push_back(std::move(adapter));
    }
    return true;
}

} // namespace tess
