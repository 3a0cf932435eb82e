// The machine's network adapters in the kernel's interface order: name, link type, hardware
// address, flags, operational state and first IPv4 address. The engine's server information and
// the operator's address line read this one list, each with its own filter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tess
{

// The kernel's IF_OPER_* values (RFC 2863 order as Linux numbers it).
enum class AdapterOperState : uint8_t
{
    Unknown = 0,
    NotPresent = 1,
    Down = 2,
    LowerLayerDown = 3,
    Testing = 4,
    Dormant = 5,
    Up = 6
};

struct NetworkAdapter
{
    unsigned Index = 0;
    std::string Name;
    unsigned short LinkType = 0; // ARPHRD_*
    std::vector<uint8_t> HardwareAddress;
    unsigned Flags = 0; // IFF_*
    AdapterOperState OperState = AdapterOperState::Unknown;
    // A real adapter address: not loopback, not a tunnel, a hardware address of at least one byte.
    bool HasAdapterAddress = false;
    // First IPv4 address of the adapter (or of one of its "name:label" aliases), dotted; empty
    // when it has none.
    std::string FirstIpv4;
};

// Every link the kernel lists, by interface index. False with the reason when the list cannot be
// read (the adapters are then empty).
bool ListNetworkAdapters(std::vector<NetworkAdapter>& adapters, std::string& error);

} // namespace tess
