#include "engine/host/SourceNetwork.h"

#include <arpa/inet.h>
#include <cstring>

namespace tess
{

std::string NetworkOf(std::string_view address)
{
    if (address.empty() || address.size() >= INET6_ADDRSTRLEN)
        return std::string(address);
    char text[INET6_ADDRSTRLEN] = {};
    std::memcpy(text, address.data(), address.size());
    in_addr four{};
    in6_addr six{};
    char out[INET6_ADDRSTRLEN] = {};
    if (::inet_pton(AF_INET, text, &four) == 1) {
        four.s_addr &= htonl(0xFFFFFF00u);
        ::inet_ntop(AF_INET, &four, out, sizeof out);
        return std::string(out) + "/24";
    }
    if (::inet_pton(AF_INET6, text, &six) == 1) {
        if (IN6_IS_ADDR_V4MAPPED(&six)) {
            std::memcpy(&four, &six.s6_addr[12], 4);
            four.s_addr &= htonl(0xFFFFFF00u);
            ::inet_ntop(AF_INET, &four, out, sizeof out);
            return std::string(out) + "/24";
        }
        std::memset(&six.s6_addr[8], 0, 8);
        ::inet_ntop(AF_INET6, &six, out, sizeof out);
        return std::string(out) + "/64";
    }
    return std::string(address);
}

} // namespace tess
