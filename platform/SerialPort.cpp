#include "platform/SerialPort.h"

#include "platform/Deadline.h"

#include "common/TextHelpers.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace tess
{

namespace
{

speed_t StandardSpeed(int32_t bps)
{
    switch (bps) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;
    }
}

} // namespace

int32_t SerialSpeedForKey(int key)
{
    static constexpr int32_t speeds[] = {1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600, 115200};
    return key >= 1 && key <= 9 ? speeds[key - 1] : 0;
}

std::string SerialDevicePath(int port, const IniLookup& configurations)
{
    if (port < 1)
        return {};
    std::u16string key = u"COM" + IntToString(port);
    std::u16string mapped = configurations ? Trim(configurations(u"SerialPorts", key, u"")) : std::u16string();
    if (!mapped.empty())
        return ToUtf8(mapped);
    return "/dev/ttyS" + std::to_string(port - 1);
}

CSerialPort::~CSerialPort() { Close(); }

bool CSerialPort::Open(const std::string& device, const SerialLineSettings& line)
{
    Close();
    if (device.empty())
        return false;
    // Non-blocking open so that a modem line without carrier does not hang us.
    int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    // No sharing: a second opener of the same device is refused while we hold it.
    if (::ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY && errno != EINVAL) {
        ::close(fd);
        return false;
    }
    termios t{};
    if (::tcgetattr(fd, &t) != 0) {
        ::close(fd);
        return false;
    }
    ::cfmakeraw(&t);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP | IGNPAR | PARMRK);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | HUPCL);
    t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
    if (line.Parity == 1 || line.Parity == 2) {
        t.c_cflag |= PARENB;
        if (line.Parity == 2)
            t.c_cflag |= PARODD;
        t.c_iflag |= INPCK;
    }
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    t.c_cflag |= line.DataBits == 1 ? CS7 : CS8;
    if (line.StopBits == 1)
        t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    else if (line.StopBits == 2)
        t.c_cflag |= CSTOPB;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    int32_t bps = SerialSpeedForKey(line.BaudRate);
    speed_t standard = StandardSpeed(bps);
    if (standard != B0) {
        ::cfsetispeed(&t, standard);
        ::cfsetospeed(&t, standard);
    }
    // As with the port state on other systems, a device that refuses part of it is still used.
    (void)::tcsetattr(fd, TCSANOW, &t);
    if (bps != 0 && standard == B0)
        (void)SetSerialCustomSpeed(fd, bps);
    int lines = TIOCM_DTR | TIOCM_RTS;
    (void)::ioctl(fd, TIOCMBIS, &lines); // ENOTTY/EINVAL on a pseudo-terminal
    fd_.store(fd);
    return true;
}

bool CSerialPort::Close()
{
    int fd = fd_.exchange(-1);
    if (fd < 0)
        return false;
    return ::close(fd) == 0;
}

int32_t CSerialPort::InputCount() const
{
    int fd = fd_.load();
    if (fd < 0)
        return -1;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLNVAL | POLLHUP)) && !(p.revents & POLLIN))
        return -2;
    int count = 0;
    if (::ioctl(fd, FIONREAD, &count) != 0)
        return -2;
    return count;
}

int CSerialPort::WaitReadable(int timeoutMs) const
{
    int fd = fd_.load();
    if (fd < 0)
        return -1;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
        if (r == 0)
            return 0;
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (p.revents & POLLIN)
            return 1;
        return -1;
    }
}

size_t CSerialPort::Read(void* buffer, size_t size, int timeoutMs)
{
    int fd = fd_.load();
    if (fd < 0 || size == 0)
        return 0;
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        ssize_t r = ::read(fd, buffer, size);
        if (r > 0)
            return static_cast<size_t>(r);
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return 0; // hung up or gone
        if (WaitReadable(RemainingMs(deadline)) != 1)
            return 0;
    }
}

bool CSerialPort::Write(const void* data, size_t size, int timeoutMs)
{
    int fd = fd_.load();
    if (fd < 0)
        return false;
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    const auto blockedBound = std::chrono::milliseconds(timeoutMs < 10 ? 10 : timeoutMs);
    while (done < size) {
        ssize_t w = ::write(fd, p + done, size - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        pollfd q{fd, POLLOUT, 0};
        int r = ::poll(&q, 1, RemainingMs(SteadyClock::now() + blockedBound));
        if (r <= 0 || !(q.revents & POLLOUT))
            return false;
    }
    return true;
}

int32_t CSerialPort::CurrentSpeed() const
{
    int fd = fd_.load();
    return fd < 0 ? 0 : GetSerialSpeed(fd);
}

} // namespace tess
