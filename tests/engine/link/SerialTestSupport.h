// Serial test helpers: a pseudo-terminal pair (or socat), and a terminal side that speaks the
// serial frame independently of the engine's code.
#pragma once

#include "tests/support/TestSupport.h"
#include "tests/support/HangCeiling.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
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

// Reads the rest of a serial frame whose SYN and first code character have been read.
inline bool ReadTerminalFrameRest(int fd, char first, TerminalFrame& f, int timeoutMs = kHangCeilingMs)
{
    char head[4];
    head[0] = first;
    if (!ReadExact(fd, head + 1, 3, timeoutMs))
        return false;
    std::string field(1, head[3]);
    std::string digits(head[3] == '\x05' ? 9 : 3, '\0');
    if (!ReadExact(fd, digits.data(), digits.size(), timeoutMs))
        return false;
    field += digits;
    const std::string count = head[3] == '\x05' ? digits : field;
    if (count.find_first_not_of("0123456789") != std::string::npos)
        return false;
    size_t n = std::stoul(count);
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

// Reads one serial frame as the terminal sees it (bytes before SYN skipped).
inline bool ReadTerminalFrame(int fd, TerminalFrame& f, int timeoutMs = kHangCeilingMs)
{
    char c = 0;
    do {
        if (!ReadExact(fd, &c, 1, timeoutMs))
            return false;
    } while (c != '\x16');
    return ReadExact(fd, &c, 1, timeoutMs) && ReadTerminalFrameRest(fd, c, f, timeoutMs);
}

// The checksum a frame read by ReadTerminalFrame should carry.
inline bool ChecksumMatches(const TerminalFrame& f)
{
    const std::string covered = f.Raw.substr(1, f.Raw.size() - 1 - 12 - 1);
    return TerminalChecksumText(covered) == f.Checksum;
}

// The terminal's side of a whole serial session, as a terminal's firmware speaks it: a thread
// reads the line, acknowledges every frame of the engine (refusing a bad checksum, dropping a
// repeated sequence) and hands the waiting sender its acknowledgements, so that both sides can
// send at the same time.
class SerialTerminal
{
public:
    explicit SerialTerminal(int fd) : m_fd(fd), m_reader([this] { ReadLine(); }) {}
    ~SerialTerminal()
    {
        m_stop = true;
        m_reader.join();
    }
    SerialTerminal(const SerialTerminal&) = delete;
    SerialTerminal& operator=(const SerialTerminal&) = delete;

    // Sends one frame and waits until the engine acknowledged it; a refusal sends it again.
    bool Send(const std::string& code, const std::string& payload, int timeoutMs = kHangCeilingMs)
    {
        const std::string frame = SerialFrame(code, m_sendSequence, payload);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (int attempt = 0; attempt < 4; ++attempt) {
            if (!Write(frame))
                return false;
            std::unique_lock<std::mutex> lock(m_lock);
            if (!m_changed.wait_until(lock, deadline, [&] { return !m_replies.empty(); }))
                return false;
            const char reply = m_replies.front();
            m_replies.pop_front();
            if (reply == m_sendSequence) {
                m_sendSequence = m_sendSequence == '0' ? '1' : '0';
                return true;
            }
            ++m_refusedOrWrong;
        }
        return false;
    }

    // The engine's next frame other than its keep-alives.
    bool Next(TerminalFrame& frame, int timeoutMs = kHangCeilingMs)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            if (!m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !m_frames.empty(); }))
                return false;
            frame = m_frames.front();
            m_frames.pop_front();
            if (frame.Code != "96")
                return true;
        }
    }

    // Frames of the engine that failed their checksum, were repeated, or replies that did not
    // acknowledge the frame just sent: none on a sound line.
    int Faults() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_refusedOrWrong + m_badFrames;
    }

private:
    bool Write(const std::string& bytes)
    {
        std::lock_guard<std::mutex> lock(m_writeLock);
        return WriteAll(m_fd, bytes);
    }

    void ReadLine()
    {
        while (!m_stop) {
            char c = 0;
            if (!ReadExact(m_fd, &c, 1, 100)) {
                continue;
            }
            if (c != '\x16' || !ReadExact(m_fd, &c, 1, kHangCeilingMs))
                continue;
            if (c == '\x06' || c == '\x15') {
                char tail[2] = {0, 0};
                const bool whole = c == '\x06' ? ReadExact(m_fd, tail, 2, kHangCeilingMs) && tail[1] == '\x17'
                                                : ReadExact(m_fd, tail, 1, kHangCeilingMs) && tail[0] == '\x17';
                std::lock_guard<std::mutex> lock(m_lock);
                m_replies.push_back(whole && c == '\x06' ? tail[0] : '\x15');
                m_changed.notify_all();
                continue;
            }
            TerminalFrame frame;
            if (!ReadTerminalFrameRest(m_fd, c, frame, kHangCeilingMs) || !ChecksumMatches(frame)) {
                {
                    std::lock_guard<std::mutex> lock(m_lock);
                    ++m_badFrames;
                }
                Write(kNakBytes);
                continue;
            }
            Write(Ack(frame.Sequence));
            std::lock_guard<std::mutex> lock(m_lock);
            if (frame.Sequence == m_lastSequence) {
                ++m_badFrames; // a resend: our acknowledgement was lost
                continue;
            }
            m_lastSequence = frame.Sequence;
            m_frames.push_back(std::move(frame));
            m_changed.notify_all();
        }
    }

    int m_fd;
    char m_sendSequence = '0';
    char m_lastSequence = 0;
    mutable std::mutex m_lock;
    std::mutex m_writeLock;
    std::condition_variable m_changed;
    std::deque<char> m_replies;
    std::deque<TerminalFrame> m_frames;
    int m_refusedOrWrong = 0;
    int m_badFrames = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
};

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
        // An engine started meanwhile must not hold the line up after the pair is gone.
        ::fcntl(Master, F_SETFD, FD_CLOEXEC);
        ::fcntl(Slave, F_SETFD, FD_CLOEXEC);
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
