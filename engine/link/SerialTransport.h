// Serial connections: the port as an ILink, the serial frame (sequence character, checksum,
// ACK/NAK) and the connection loop that runs sessions one after another.
#pragma once

#include "engine/link/ConnectionLoop.h"
#include "engine/link/FrameLayer.h"
#include "engine/link/Link.h"

#include "platform/SerialPort.h"

#include "common/SecuritySettings.h" // IniLookup

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tess
{

constexpr char kAck = 0x06;
constexpr char kNak = 0x15;

// Sum of byte x (10 + position), positions from 1, wrapping as a signed 32-bit value. `bytes`
// are the code, the sequence character, the length field as sent and the payload.
int32_t FrameChecksum(std::string_view bytes);
// The 12 characters sent for a checksum ("-" and 11 digits when negative).
std::string FrameChecksumText(int32_t checksum);

// Asked before each open of a serial device: a root engine judges the folders on its way every
// time, since others may have been let change them after the start. `Changeable` gives what
// others than root can change there (empty: the device may be opened); `Refused` logs it, once
// for each path found in a row. Without `Changeable` every open goes ahead.
struct SerialOpenCheck
{
    std::function<std::string(const std::string& device)> Changeable;
    std::function<void(const std::string& changeable)> Refused;
};

class CSerialLink : public ILink
{
public:
    // `stop` (optional) ends waits early so that a stopping engine is not held by a silent port.
    CSerialLink(std::string device, SerialLineSettings line, const std::atomic<bool>* stop = nullptr,
                SerialOpenCheck check = {});
    ~CSerialLink() override;

    // One attempt to open (or reopen) the device, after `check` allowed it.
    bool TryOpen();
    // The last attempt was refused by the check.
    bool OpenRefused() const { return !refused_.empty(); }
    // Bytes waiting; -1 without an open port, -2 when the device went away.
    int32_t InputCount() const { return port_.InputCount(); }
    int WaitReadable(int timeoutMs) const { return port_.WaitReadable(timeoutMs); }
    const std::string& Device() const { return device_; }
    CSerialPort& Port() { return port_; }

    size_t Receive(void* buffer, size_t size, int timeoutMs) override;
    bool Send(std::span<const ConstBuffer> parts, int timeoutMs) override;
    void Shutdown() override { shut_.store(true); }
    void Close() override { port_.Close(); }
    bool IsOpen() const override { return port_.IsOpen() && !shut_.load(); }

private:
    std::string device_;
    SerialLineSettings line_;
    const std::atomic<bool>* stop_;
    SerialOpenCheck check_;
    std::string refused_; // what the check last found changeable, until it allows an open
    CSerialPort port_;
    std::mutex writeLock_; // one write at a time: a frame and an acknowledgement never mix
    std::atomic<bool> shut_{false};
};

// Tries + 1 attempts (one when Tries is 0 or less), `pauseMs` apart; a set stop flag ends it.
bool OpenSerialPort(CSerialLink& link, int tries, const std::atomic<bool>* stop, int pauseMs = 3000);

// The frame layer of serial links. A frame is acknowledged with SYN ACK <sequence> ETB or
// refused with SYN NAK ETB; the sender repeats it up to `tries` times.
class CSerialFrameLayer : public CFrameLayer
{
public:
    explicit CSerialFrameLayer(CSessionInfo& session) : CFrameLayer(session) {}

    // Bound on NAKs sent and repeats dropped while waiting for one frame: a peer that never
    // gets a frame across ends the session instead of holding the line for ever.
    int MaxRejects = kMaxTries + 1;

    // 1 ACK "0", 2 ACK "1", 3 NAK, 0 nothing within the time-out.
    int WaitForReply();

    const std::u16string& SendSequenceValue() const { return SendSequence; }
    const std::u16string& ExpectedSequenceValue() const { return ExpectedSequence; }

protected:
    bool ReceiveSerialFrame() override;
    bool SendSerialFrame(std::u16string_view code, const char* data, int32_t length, int tries) override;

private:
    bool WriteRaw(const char* bytes, size_t size);
    // The replies a sender waits for, read by itself or met by the frame reader.
    int ScanForReply();
    // A terminal's frame read whole while waiting for a reply, to be given back.
    struct MetFrame
    {
        std::string Head;
        std::unique_ptr<CReceiveBuffer> Payload;
        std::unique_ptr<CMemoryClaim> Claim;
        int64_t Length = 0;
        std::string Tail;
    };
    int ReadFrameRest(char first, MetFrame* keep);
    bool ReceiveReply(char kind);
    void ClaimReadingForFrames();
    void EndReading(bool receiver);

    // Remote control reads the terminal's frames on the session thread while its pump sends.
    // One thread reads the port at a time; the replies the frame reader meets go to the sender
    // that waits for them, so neither thread takes bytes meant for the other.
    std::mutex turnLock_;
    std::condition_variable turnChanged_;
    std::thread::id reader_; // the thread that reads the port now; none: nobody
    bool receiverWaiting_ = false; // the frame reader wants the port or has it
    bool replyWanted_ = false;
    std::deque<int> replies_;
};

// The whole life of a serial connection on its connection thread: open the port, report it
// active, run a session whenever a terminal sends, reopen after each session and after the
// device went away (with a pause), close at stop. `configurations` gives [SerialPorts]; `check`
// judges each open (a refused reopen shows as an error on the row and is tried again after the
// pause).
void RunSerialConnection(IConnectionLoop& connection, const IniLookup& configurations,
                         const SerialOpenCheck& check = {});

constexpr int kSerialReopenPauseMs = 1000;

} // namespace tess
