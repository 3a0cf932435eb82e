// The monitor's client of the engine's framed protocol: connect, send one frame, receive one
// frame past the engine's "99" (wait) and "96" (keep-alive) frames, over a plain socket or TLS.
//
// Every call of one probe shares one deadline (connect, handshake, send and receive together),
// so a peer that drip-feeds "96" frames cannot hold the monitor; every wait also ends within
// kStopSliceMs once the stop flag is set.
#pragma once

#include "platform/Deadline.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace tess
{

inline constexpr int kStopSliceMs = 100;
// The watchdog's answer buffer: at most 2047 payload bytes.
inline constexpr size_t kProbePayloadCapacity = 2048;

// The deadline of one probe and the flag that ends it early.
struct ProbeDeadline
{
    SteadyClock::time_point At;
    const std::atomic<bool>* Stop = nullptr;

    bool Stopped() const { return Stop != nullptr && Stop->load(); }
    // Milliseconds to wait now: up to the deadline, in slices that see the stop flag; 0 when over.
    int SliceMs() const;
};

// A byte stream to the engine: the plain socket or a TLS session over it.
class CProbeStream
{
  public:
    virtual ~CProbeStream() = default;
    // Up to `size` bytes: the count, 0 when the peer closed, -1 on failure, time-out or stop.
    virtual long ReadSome(char* buffer, size_t size, const ProbeDeadline& deadline) = 0;
    virtual bool WriteAll(std::string_view bytes, const ProbeDeadline& deadline) = 0;
};

class CSocketStream : public CProbeStream
{
  public:
    explicit CSocketStream(int fd) : m_fd(fd) {}
    long ReadSome(char* buffer, size_t size, const ProbeDeadline& deadline) override;
    bool WriteAll(std::string_view bytes, const ProbeDeadline& deadline) override;

  private:
    int m_fd;
};

// Waits for `events` (POLLIN, POLLOUT) on fd within the deadline; false on time-out, stop or failure.
bool WaitForSocket(int fd, short events, const ProbeDeadline& deadline);

// The four bytes of an IPv4 address in dotted form ("127.0.0.1": four parts of digits, each 0 to
// 255); false for anything else, which is then resolved as a name.
bool ParseDottedAddress(std::u16string_view host, uint8_t (&bytes)[4]);

// A non-blocking IPv4 TCP socket connected to host:port, or an error text ("Unable to create
// socket!", "Unable to find host by address!", "Unable to connect to host!"); empty on success.
std::u16string ConnectToHost(std::u16string_view host, int port, int& socketOut, const ProbeDeadline& deadline);

// The frame bytes: 0x16, code, 4 length digits (or 0x05 and 9 digits above 9999), payload, 0x17.
std::string BuildFrame(std::string_view code, std::string_view payload);

bool SendFrame(CProbeStream& stream, std::string_view code, std::string_view payload, const ProbeDeadline& deadline);

// True when a frame other than "99" and "96" arrived. Bytes before 0x16 and between the payload
// and 0x17 are dropped. A payload longer than capacity - 1 fails without being stored.
bool ReceiveFrame(CProbeStream& stream, const ProbeDeadline& deadline, std::string& code, char* payload,
                  size_t capacity, int32_t& length);

} // namespace tess
