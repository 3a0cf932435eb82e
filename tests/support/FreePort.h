// A loopback port for a test's server, without GoogleTest or Qt (the QTest programs use it too).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>

namespace tess::test
{

// True when a listener could bind the port on every address right now, as the engine binds it
// (dual-stack where IPv6 exists, SO_REUSEADDR).
inline bool PortBindable(int port)
{
    const int one = 1;
    const int zero = 0;
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool bound = false;
    if (fd >= 0)
    {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    else if ((fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) >= 0)
    {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(port));
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    if (fd >= 0)
        ::close(fd);
    return bound;
}

// Reserves the port for this process among the test programs running at the same time: a lock
// on a file named after it, held until the process ends (the descriptor is kept on purpose). A
// port another test program reserved is refused, so two draws never meet. Where the folder
// cannot be used, the bind check alone decides.
inline bool ReservePortForThisProcess(int port)
{
    static const std::string folder = [] {
        const std::string path = "/tmp/tessaline-test-ports";
        // Shared by every user's test runs, like /tmp itself (the umask would narrow mkdir's mode).
        if (::mkdir(path.c_str(), 01777) == 0)
            ::chmod(path.c_str(), 01777);
        return path;
    }();
    const int fd = ::open((folder + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        ::close(fd);
        return false;
    }
    return true;
}

// A port nobody listens on right now. A free port stays free only until somebody binds it, and
// the servers under test bind theirs a moment later. The kernel hands out the ephemeral range
// (ip_local_port_range) to every outgoing connection of every test running at the same time,
// any of which could take the port in that moment; so the port is drawn at random from below
// that range and reserved among the test programs (each lock is a separate open file, so a
// process never draws the same port twice either).
inline int FreePort()
{
    int ephemeralLow = 32768;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> ephemeralLow;
    const int low = 10000;
    if (ephemeralLow - low >= 1000)
    {
        static thread_local std::mt19937 draw{std::random_device{}()};
        std::uniform_int_distribution<int> pick(low, ephemeralLow - 1);
        for (int attempt = 0; attempt < 200; ++attempt)
        {
            const int port = pick(draw);
            if (PortBindable(port) && ReservePortForThisProcess(port))
                return port;
        }
    }
    // No room below the ephemeral range: let the kernel pick one.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

// True when something accepts a connection on the loopback port right now.
inline bool Accepts(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

} // namespace tess::test
