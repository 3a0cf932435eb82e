#include "engine/link/TcpTransport.h"

#include "platform/Deadline.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tess
{

namespace
{

// Waits for `events` until the deadline; false on time-out or error.
bool WaitFor(int fd, short events, SteadyClock::time_point deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, RemainingMs(deadline));
        if (r > 0)
            return true;
        if (r == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

void SetNonBlocking(int fd)
{
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags >= 0 && !(flags & O_NONBLOCK))
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int fdFlags = ::fcntl(fd, F_GETFD, 0);
    if (fdFlags >= 0 && !(fdFlags & FD_CLOEXEC))
        ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC);
}

} // namespace

CTcpLink::CTcpLink(int fd) : fd_(fd)
{
    if (fd >= 0)
        SetNonBlocking(fd);
}

CTcpLink::~CTcpLink() { Close(); }

size_t CTcpLink::Receive(void* buffer, size_t size, int timeoutMs)
{
    int fd = fd_.load();
    if (fd < 0 || size == 0 || shut_.load())
        return 0;
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        ssize_t r = ::recv(fd, buffer, size, 0);
        if (r > 0)
            return static_cast<size_t>(r);
        if (r == 0)
            return 0; // peer closed
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return 0;
        if (shut_.load() || !WaitFor(fd, POLLIN, deadline))
            return 0;
    }
}

bool CTcpLink::Send(std::span<const ConstBuffer> parts, int timeoutMs)
{
    int fd = fd_.load();
    if (fd < 0 || shut_.load())
        return false;
    std::vector<iovec> iov;
    iov.reserve(parts.size());
    for (const ConstBuffer& part : parts)
        if (part.Size > 0)
            iov.push_back(iovec{const_cast<void*>(part.Data), part.Size});
    size_t first = 0;
    const auto blockedBound = std::chrono::milliseconds(timeoutMs < 10 ? 10 : timeoutMs);
    while (first < iov.size()) {
        msghdr msg{};
        msg.msg_iov = &iov[first];
        msg.msg_iovlen = iov.size() - first;
        ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
            // A peer that takes nothing for the whole bound is gone.
            if (shut_.load() || !WaitFor(fd, POLLOUT, SteadyClock::now() + blockedBound))
                return false;
            continue;
        }
        size_t done = static_cast<size_t>(sent);
        while (first < iov.size() && done >= iov[first].iov_len) {
            done -= iov[first].iov_len;
            ++first;
        }
        if (first < iov.size() && done > 0) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
            iov[first].iov_len -= done;
        }
    }
    return true;
}

void CTcpLink::Shutdown()
{
    std::lock_guard<std::mutex> lock(fdLock_);
    shut_.store(true);
    int fd = fd_.load();
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
}

void CTcpLink::Close()
{
    std::lock_guard<std::mutex> lock(fdLock_);
    int fd = fd_.exchange(-1);
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
}

bool CTcpLink::IsOpen() const { return fd_.load() >= 0 && !shut_.load(); }

bool CTcpLink::PeerGone() const
{
    int fd = fd_.load();
    if (fd < 0)
        return true;
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::string CTcpLink::PeerAddress() const
{
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    const int fd = fd_.load();
    if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET6) {
        const auto* six = reinterpret_cast<const sockaddr_in6*>(&addr);
        // An IPv4 peer on the dual-stack socket is shown as itself.
        if (IN6_IS_ADDR_V4MAPPED(&six->sin6_addr))
            ::inet_ntop(AF_INET, &six->sin6_addr.s6_addr[12], text, sizeof text);
        else
            ::inet_ntop(AF_INET6, &six->sin6_addr, text, sizeof text);
    } else if (addr.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
    }
    return text;
}

int CTcpLink::Handle() const { return fd_.load(); }

CTcpListener::~CTcpListener() { Close(); }

bool CTcpListener::TryOpen(int port)
{
    Close();
    if (port < 0 || port > 65535)
        return false;
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    bool v6 = fd >= 0;
    if (!v6 && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT))
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int one = 1;
    int zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int bound;
    if (v6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_any;
        addr.sin6_port = htons(static_cast<uint16_t>(port));
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (bound != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

std::unique_ptr<ILink> CTcpListener::Accept(int timeoutMs)
{
    if (fd_ < 0)
        return nullptr;
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && timeoutMs > 0) {
        if (!WaitFor(fd_, POLLIN, SteadyClock::now() + std::chrono::milliseconds(timeoutMs)))
            return nullptr;
        client = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
    if (client < 0) {
        // Out of descriptors or memory: the terminal stays queued and poll would wake at once,
        // so pause instead of spinning until a session ends and frees one.
        if ((errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) && timeoutMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeoutMs, 100)));
        return nullptr;
    }
    if (noDelay_) {
        int one = 1;
        if (::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
            ::close(client);
            return nullptr;
        }
    }
    return std::make_unique<CTcpLink>(client);
}

void CTcpListener::Close()
{
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        fd_ = -1;
    }
}

int CTcpListener::BoundPort() const
{
    if (fd_ < 0)
        return -1;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return -1;
    if (addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

std::unique_ptr<CTcpListener> OpenTcpListener(int port, int tries, const std::atomic<bool>* stop)
{
    auto listener = std::make_unique<CTcpListener>();
    int attempts = tries > 0 ? tries + 1 : 1;
    for (int i = 0; i < attempts; ++i) {
        if (listener->TryOpen(port))
            return listener;
        if (i + 1 == attempts)
            break;
        for (int slept = 0; slept < 3000; slept += 50) {
            if (stop && stop->load())
                return nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    return nullptr;
}

} // namespace tess
