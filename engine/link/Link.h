// Byte-level link under the frame layer. TCP is built here; serial, Bluetooth and TLS links
// implement the same interface.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace tess
{

struct ConstBuffer
{
    const void* Data = nullptr;
    size_t Size = 0;
};

class ILink
{
public:
    virtual ~ILink() = default;

    // Waits at most timeoutMs for the first byte, then returns what is there (up to size).
    // 0: the peer closed, the link failed, or nothing came in time.
    virtual size_t Receive(void* buffer, size_t size, int timeoutMs) = 0;
    // Sends every part in order. A write that stays blocked for timeoutMs fails the send.
    virtual bool Send(std::span<const ConstBuffer> parts, int timeoutMs) = 0;
    // Wakes any thread blocked on the link and refuses further traffic; safe from any thread.
    virtual void Shutdown() = 0;
    // Releases the descriptor; safe against a concurrent Shutdown.
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    // The peer has hung up (bytes it sent before may still wait to be read). Links that cannot
    // tell say false.
    virtual bool PeerGone() const { return false; }
    // The peer's network address as text ("192.0.2.7", "2001:db8::1"; an IPv4 address mapped
    // into IPv6 in its IPv4 form); empty when the link has none.
    virtual std::string PeerAddress() const { return {}; }
    // The descriptor the link holds, or -1.
    virtual int Descriptor() const { return -1; }

    // Held for a whole frame (and, on serial links, its acknowledgement) so that the session
    // thread, the keep-alive thread and the remote-control pump never interleave bytes.
    std::mutex& SendLock() { return sendLock_; }

private:
    std::mutex sendLock_;
};

// The terminal has hung up, or the link is shut. One that shut only its sending side counts as
// gone too: its socket cannot be told from a closed one without writing to it, and it can send
// no confirmation or request again.
inline bool TerminalLeft(const ILink& link)
{
    return !link.IsOpen() || link.PeerGone();
}

// A listening transport (TCP, later Bluetooth).
class IListener
{
public:
    virtual ~IListener() = default;
    // Waits at most timeoutMs for a terminal. Null when none came (or accepting failed).
    virtual std::unique_ptr<ILink> Accept(int timeoutMs) = 0;
    virtual void Close() = 0;
};

} // namespace tess
