// The network a peer address belongs to. Every bound and log summary that groups connections by
// where they come from asks this one function: one host is given a whole IPv4 /24 or IPv6 /64
// as easily as one address.
#pragma once

#include <string>
#include <string_view>

namespace tess
{

// "192.0.2.0/24" for an IPv4 address (also one mapped into IPv6), "2001:db8:1:2::/64" for an
// IPv6 address; any other text (a Bluetooth address, none) is its own network.
std::string NetworkOf(std::string_view address);

} // namespace tess
