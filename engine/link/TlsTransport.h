// TLS for TCP connections: the connection's server context and the TLS link of a session.
#pragma once

#include "engine/link/ConnectionSettings.h"
#include "engine/link/Link.h"
#include "engine/link/TcpTransport.h"

#include "common/tls/TlsLoader.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

struct ssl_st;

namespace tess
{

class PathMapper;

// Builds settings.TlsContext from the certificate, key, CA list and minimum version through the
// shared loader (common/tls/TlsLoader.h). False with the connection's status text. File names are mapped by `paths`: drive letters through
// [Drives], a leading separator from the root, relative names below `baseFolder`.
bool PrepareTlsContext(CConnectionSettings& settings, std::u16string& statusText, const PathMapper& paths,
                       std::u16string_view baseFolder);
void ReleaseTlsContext(CConnectionSettings& settings);

// Handshake deadline: the connection's Timeout, held within 1..3600 s.
int TlsHandshakeTimeoutMs(const CConnectionSettings& settings);

// Runs the server handshake on the accepted TCP link (non-blocking, poll waits) within the
// deadline; gives up early when `stop` is set. Null (the socket closed) on failure.
std::unique_ptr<ILink> SecureTlsLink(std::unique_ptr<ILink> plain, const CConnectionSettings& settings,
                                     const std::atomic<bool>& stop);

// A TCP link under TLS. Every library call on it is serialised (reads from the session thread
// and sends from the keep-alive thread never overlap inside the library).
class CTlsLink : public ILink
{
public:
    CTlsLink(std::unique_ptr<CTcpLink> tcp, ssl_st* ssl);
    ~CTlsLink() override;
    CTlsLink(const CTlsLink&) = delete;
    CTlsLink& operator=(const CTlsLink&) = delete;

    size_t Receive(void* buffer, size_t size, int timeoutMs) override;
    bool Send(std::span<const ConstBuffer> parts, int timeoutMs) override;
    void Shutdown() override;
    void Close() override;
    bool IsOpen() const override;
    // The terminal hung up: its socket says so, whatever the library has still to read.
    bool PeerGone() const override { return tcp_->PeerGone(); }
    std::string PeerAddress() const override { return tcp_ ? tcp_->PeerAddress() : std::string(); }

    ssl_st* Session() const { return ssl_; }

private:
    bool WriteAll(const char* data, size_t size, int timeoutMs);

    std::unique_ptr<CTcpLink> tcp_;
    mutable std::mutex sslLock_;
    ssl_st* ssl_;
    std::atomic<bool> shut_{false};
};

} // namespace tess
