// TCP transport: dual-stack listener and the accepted socket as an ILink.
#pragma once

#include "engine/link/Link.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tess
{

class CTcpLink : public ILink
{
public:
    // Takes ownership of a connected socket; makes it non-blocking and close-on-exec.
    explicit CTcpLink(int fd);
    ~CTcpLink() override;
    CTcpLink(const CTcpLink&) = delete;
    CTcpLink& operator=(const CTcpLink&) = delete;

    size_t Receive(void* buffer, size_t size, int timeoutMs) override;
    bool Send(std::span<const ConstBuffer> parts, int timeoutMs) override;
    void Shutdown() override;
    void Close() override;
    bool IsOpen() const override;
    bool PeerGone() const override;
    std::string PeerAddress() const override;

    // The descriptor (for tests and socket options); -1 once closed.
    int Handle() const;

private:
    std::mutex fdLock_;
    std::atomic<int> fd_{-1};
    std::atomic<bool> shut_{false};
};

class CTcpListener : public IListener
{
public:
    CTcpListener() = default;
    ~CTcpListener() override;
    CTcpListener(const CTcpListener&) = delete;
    CTcpListener& operator=(const CTcpListener&) = delete;

    // One attempt: an IPv6 socket that also takes IPv4 (IPv4 alone when the kernel has no
    // IPv6), SO_REUSEADDR, non-blocking, every address, the system's maximum backlog.
    bool TryOpen(int port);
    std::unique_ptr<ILink> Accept(int timeoutMs) override;
    void Close() override;

    bool IsOpen() const { return fd_ >= 0; }
    int BoundPort() const;
    void SetNoDelay(bool on) { noDelay_ = on; }

private:
    int fd_ = -1;
    bool noDelay_ = false;
};

// Tries + 1 attempts, 3000 ms apart (a set stop flag ends the waiting). Null when none opened.
std::unique_ptr<CTcpListener> OpenTcpListener(int port, int tries, const std::atomic<bool>* stop);

} // namespace tess
