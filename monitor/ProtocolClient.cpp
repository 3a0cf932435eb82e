#include "monitor/ProtocolClient.h"

#include "common/TextHelpers.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tess
{

int ProbeDeadline::SliceMs() const
{
    if (Stopped())
        return 0;
    return std::min(RemainingMs(At), kStopSliceMs);
}

bool WaitForSocket(int fd, short events, const ProbeDeadline& deadline)
{
    for (;;)
    {
        if (deadline.Stopped() || RemainingMs(deadline.At) == 0)
            return false;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, deadline.SliceMs());
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

namespace
{

bool WaitFor(int fd, short events, const ProbeDeadline& deadline) { return WaitForSocket(fd, events, deadline); }

void CloseSocket(int fd)
{
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// One byte; false on failure, close, time-out or stop.
bool ReadByte(CProbeStream& stream, const ProbeDeadline& deadline, char& byte)
{
    return stream.ReadSome(&byte, 1, deadline) == 1;
}

bool ReadExact(CProbeStream& stream, const ProbeDeadline& deadline, char* buffer, size_t n)
{
    size_t have = 0;
    while (have < n)
    {
        long r = stream.ReadSome(buffer + have, n - have, deadline);
        if (r <= 0)
            return false;
        have += static_cast<size_t>(r);
    }
    return true;
}

bool AllDigits(const char* text, size_t n)
{
    return std::all_of(text, text + n, [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

long CSocketStream::ReadSome(char* buffer, size_t size, const ProbeDeadline& deadline)
{
    for (;;)
    {
        ssize_t r = ::recv(m_fd, buffer, size, 0);
        if (r >= 0)
            return static_cast<long>(r);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        if (!WaitFor(m_fd, POLLIN, deadline))
            return -1;
    }
}

bool CSocketStream::WriteAll(std::string_view bytes, const ProbeDeadline& deadline)
{
    size_t done = 0;
    while (done < bytes.size())
    {
        ssize_t r = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (r > 0)
        {
            done += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(m_fd, POLLOUT, deadline))
            continue;
        return false;
    }
    return true;
}

bool ParseDottedAddress(std::u16string_view host, uint8_t (&bytes)[4])
{
    size_t firstDot = host.find(u'.');
    if (firstDot == std::u16string_view::npos || firstDot == 0)
        return false;
    std::u16string_view parts[4];
    size_t start = 0;
    for (int i = 0; i < 3; ++i)
    {
        size_t dot = host.find(u'.', start);
        if (dot == std::u16string_view::npos)
            return false;
        parts[i] = host.substr(start, dot - start);
        start = dot + 1;
    }
    parts[3] = host.substr(start);
    for (int i = 0; i < 4; ++i)
    {
        if (parts[i].empty() || parts[i].size() > 3)
            return false;
        int value = 0;
        for (char16_t c : parts[i])
        {
            if (c < u'0' || c > u'9')
                return false;
            value = value * 10 + (c - u'0');
        }
        if (value > 255)
            return false;
        bytes[i] = static_cast<uint8_t>(value);
    }
    return true;
}

std::u16string ConnectToHost(std::u16string_view host, int port, int& socketOut, const ProbeDeadline& deadline)
{
    socketOut = -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return u"Unable to create socket!";

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    uint8_t bytes[4];
    if (ParseDottedAddress(host, bytes))
        std::memcpy(&address.sin_addr, bytes, 4);
    else
    {
        // Names are ASCII host names; the low byte of each character is what the resolver sees.
        const std::string name = NarrowToBuffer(host);
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        bool resolved = name.find('\0') == std::string::npos &&
                        ::getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0 && found != nullptr;
        if (resolved)
            address.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        if (found != nullptr)
            ::freeaddrinfo(found);
        if (!resolved)
        {
            CloseSocket(fd);
            return u"Unable to find host by address!";
        }
    }

    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (r != 0 && errno == EINPROGRESS)
    {
        int error = 0;
        socklen_t length = sizeof error;
        if (WaitFor(fd, POLLOUT, deadline) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
            error == 0)
            r = 0;
    }
    if (r != 0)
    {
        CloseSocket(fd);
        return u"Unable to connect to host!";
    }
    socketOut = fd;
    return {};
}

std::string BuildFrame(std::string_view code, std::string_view payload)
{
    std::string frame;
    frame.reserve(payload.size() + 14);
    frame.push_back('\x16');
    frame.append(code.substr(0, 2));
    if (payload.size() <= 9999)
        frame += ToUtf8(PadNumber(static_cast<int32_t>(payload.size()), 4, false));
    else
    {
        frame.push_back('\x05');
        frame += ToUtf8(PadNumber(static_cast<int32_t>(payload.size()), 9, false));
    }
    frame.append(payload);
    frame.push_back('\x17');
    return frame;
}

bool SendFrame(CProbeStream& stream, std::string_view code, std::string_view payload, const ProbeDeadline& deadline)
{
    return stream.WriteAll(BuildFrame(code, payload), deadline);
}

bool ReceiveFrame(CProbeStream& stream, const ProbeDeadline& deadline, std::string& code, char* payload,
                  size_t capacity, int32_t& length)
{
    // Waits and keep-alives are read over in a loop, never by recursion: the deadline bounds it.
    for (;;)
    {
        code.clear();
        length = 0;
        if (capacity > 0)
            payload[0] = '\0';
        char byte = 0;
        do
            if (!ReadByte(stream, deadline, byte))
                return false;
        while (byte != '\x16');

        char codeBytes[2];
        if (!ReadExact(stream, deadline, codeBytes, 2) || codeBytes[0] == '\0')
            return false;
        code.assign(codeBytes, 2);

        char digits[9];
        size_t count = 4;
        if (!ReadByte(stream, deadline, digits[0]))
            return false;
        if (digits[0] == '\x05')
        {
            count = 9;
            if (!ReadExact(stream, deadline, digits, 9))
                return false;
        }
        else if (!ReadExact(stream, deadline, digits + 1, 3))
            return false;
        if (digits[0] == '\0')
            return false;
        // Leading digits as the value, as the engine writes them; anything else ends the number.
        size_t n = 0;
        while (n < count && AllDigits(digits + n, 1))
            ++n;
        int64_t value = 0;
        for (size_t i = 0; i < n; ++i)
            value = value * 10 + (digits[i] - '0');
        if (capacity == 0 || static_cast<uint64_t>(value) > capacity - 1)
            return false;
        length = static_cast<int32_t>(value);
        if (value > 0 && !ReadExact(stream, deadline, payload, static_cast<size_t>(value)))
            return false;
        payload[value] = '\0';

        do
            if (!ReadByte(stream, deadline, byte))
                return false;
        while (byte != '\x17');

        if (code != "99" && code != "96")
            return true;
    }
}

} // namespace tess
