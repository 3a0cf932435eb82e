// Serial test helpers: a pseudo-terminal pair (or socat), and a terminal side that speaks the
// serial frame independently of the engine's code.
#pragma once

#include "tests/support/TestSupport.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace tess::test
{

// The checksum computed on 64 bits and wrapped by hand, as a terminal would.
inline std::string TerminalChecksumText(const std::string& covered)
{
    int64_t sum = 0;
    for (size_t i = 0; i < covered.size(); ++i)
        sum += static_cast<int64_t>(static_cast<unsigned char>(covered[i])) * static_cast<int64_t>(11 + i);
    int64_t wrapped = sum % 4294967296LL;
    if (wrapped >= 2147483648LL)
        wrapped -= 4294967296LL;
    char text[16];
    if (wrapped < 0)
        std::snprintf(text, sizeof text, "-%011lld", static_cast<long long>(-wrapped));
    else
        std::snprintf(text, sizeof text, "%012lld", static_cast<long long>(wrapped));
    return text;
}

inline std::string SerialLengthField(size_t n)
{
    char len[32];
    if (n < 10000)
        std::snprintf(len, sizeof len, "%04zu", n);
    else
        std::snprintf(len, sizeof len, "\x05%09zu", n);
    return len;
}

inline std::string SerialFrame(const std::string& code, char sequence, const std::string& payload,
                               const std::string& checksumOverride = "")
{
    std::string covered = code + sequence + SerialLengthField(payload.size()) + payload;
    return "\x16" + covered + (checksumOverride.empty() ? TerminalChecksumText(covered) : checksumOverride) + "\x17";
}

inline std::string Ack(char sequence) { return std::string{'\x16', '\x06', sequence, '\x17'}; }
inline const std::string kNakBytes{'\x16', '\x15', '\x17'};

struct TerminalFrame
{
    std::string Code;
    char Sequence = 0;
    std::string Payload;
    std::string Checksum;
    std::string Raw;
};

// Reads one serial frame as the terminal sees it (bytes before SYN skipped).
inline bool ReadTerminalFrame(int fd, TerminalFrame& f, int timeoutMs = 5000)
{
    char c = 0;
    do {
        if (!ReadExact(fd, &c, 1, timeoutMs))
            return false;
    } while (c != '\x16');
    char head[4];
    if (!ReadExact(fd, head, 4, timeoutMs))
        return false;
    std::string field(1, head[3]);
    std::string digits(head[3] == '\x05' ? 9 : 3, '\0');
    if (!ReadExact(fd, digits.data(), digits.size(), timeoutMs))
        return false;
    field += digits;
    size_t n = std::stoul(head[3] == '\x05' ? digits : field);
    f.Code.assign(head, 2);
    f.Sequence = head[2];
    f.Payload.assign(n, '\0');
    f.Checksum.assign(12, '\0');
    char etb = 0;
    if ((n && !ReadExact(fd, f.Payload.data(), n, timeoutMs)) || !ReadExact(fd, f.Checksum.data(), 12, timeoutMs) ||
        !ReadExact(fd, &etb, 1, timeoutMs) || etb != '\x17')
        return false;
    f.Raw = "\x16" + f.Code + f.Sequence + field + f.Payload + f.Checksum + "\x17";
    return true;
}

// A pseudo-terminal: the engine opens `SlavePath`, the test talks on `Master`.
struct PtyPair
{
    int Master = -1;
    int Slave = -1; // held so the line stays up while the engine reopens it
    std::string SlavePath;

    PtyPair()
    {
        char name[256] = {0};
        if (::openpty(&Master, &Slave, name, nullptr, nullptr) != 0)
            return;
        SlavePath = name;
        termios t{};
        ::tcgetattr(Slave, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(Slave, TCSANOW, &t);
    }
    ~PtyPair()
    {
        if (Master >= 0)
            ::close(Master);
        if (Slave >= 0)
            ::close(Slave);
    }
    bool Ok() const { return Master >= 0; }
};

} // namespace tess::test
