#include "platform/Bluetooth.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace tess
{

namespace
{

// From the kernel's Bluetooth ABI (include/net/bluetooth/*.h).
constexpr int kAfBluetooth = 31;
constexpr int kBtProtoRfcomm = 3;

struct BdAddr
{
    uint8_t b[6];
} __attribute__((packed));

struct SockAddrRc
{
    sa_family_t rc_family;
    BdAddr rc_bdaddr;
    uint8_t rc_channel;
};

} // namespace

RfcommListenResult OpenRfcommListener()
{
    RfcommListenResult result;
    int fd = ::socket(kAfBluetooth, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, kBtProtoRfcomm);
    if (fd < 0) {
        result.Error = errno;
        result.NoBluetooth = errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT || errno == ESOCKTNOSUPPORT;
        return result;
    }
    SockAddrRc local{};
    local.rc_family = kAfBluetooth; // any adapter (BDADDR_ANY), channel 0 = any
    local.rc_channel = 0;
    socklen_t length = sizeof local;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        result.Error = errno;
        ::close(fd);
        return result;
    }
    result.Fd = fd;
    result.Channel = local.rc_channel;
    // The serial-port-profile record needs bluetoothd's D-Bus profile interface; terminals that
    // know the channel connect without it. Callers log that it is not registered.
    result.RecordRegistered = false;
    return result;
}

int AcceptRfcomm(int listenFd)
{
    if (listenFd < 0)
        return -1;
    return ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

} // namespace tess
