// A TCP listener on loopback that takes connections and never answers them: a database server
// that hangs in the middle of its handshake. Close drops every link, which ends the client's wait.
#pragma once

#include "tests/support/HangCeiling.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <sys/un.h>
#include <thread>
#include <vector>

namespace tess::test
{

// A listening TCP socket on 127.0.0.1 at a port the kernel picks (into `port`); -1 on failure.
inline int ListenOnLoopback(int& port)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0)
        return -1;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        ::close(listener);
        return -1;
    }
    port = ntohs(address.sin_port);
    return listener;
}

class SilentServer
{
  public:
    SilentServer()
    {
        m_listener = ListenOnLoopback(m_port);
        if (m_listener < 0)
            return;
    }
    ~SilentServer() { Close(); }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    // 0 when the listener could not be made.
    int Port() const { return m_port; }

    // Takes the next client once it has sent its first bytes: from then on it waits for an
    // answer. False when none came within the hang ceiling.
    bool AwaitClient()
    {
        pollfd listening{m_listener, POLLIN, 0};
        if (::poll(&listening, 1, kHangCeilingMs) != 1)
            return false;
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return false;
        m_clients.push_back(client);
        pollfd reading{client, POLLIN, 0};
        char bytes[256];
        return ::poll(&reading, 1, kHangCeilingMs) == 1 && ::recv(client, bytes, sizeof bytes, 0) > 0;
    }

    // Drops every link and stops listening.
    void Close()
    {
        for (int client : m_clients)
            ::close(client);
        m_clients.clear();
        if (m_listener >= 0)
            ::close(m_listener);
        m_listener = -1;
    }

  private:
    int m_listener = -1;
    int m_port = 0;
    std::vector<int> m_clients;
};

// A TCP relay on loopback to a server's Unix socket that can go silent: from Silence on it
// takes no new connections and passes nothing more either way, while every link stays open, as
// a server that hangs behind connections already made. Whatever clients send after that is
// counted (and dropped). Destruction drops every link. One that `keepsTaking` goes on taking new
// connections while silent and answers none of them either: a server that hangs whole.
class SilencingRelay
{
  public:
    explicit SilencingRelay(std::string socketPath, bool keepsTaking = false)
        : m_target(std::move(socketPath)), m_keepsTaking(keepsTaking)
    {
        m_listener = ListenOnLoopback(m_port);
        if (m_listener < 0)
            return;
        if (::pipe2(m_wake, O_CLOEXEC) != 0)
            return;
        m_thread = std::thread([this] { Run(); });
    }
    ~SilencingRelay() { Drop(); }
    // Drops every link and stops.
    void Drop()
    {
        m_stop = true;
        if (m_wake[1] >= 0)
            (void)!::write(m_wake[1], "x", 1);
        if (m_thread.joinable())
            m_thread.join();
        for (auto [a, b] : m_links)
        {
            ::close(a);
            if (b >= 0)
                ::close(b);
        }
        m_links.clear();
        for (int* fd : {&m_listener, &m_wake[0], &m_wake[1]})
        {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }
    SilencingRelay(const SilencingRelay&) = delete;
    SilencingRelay& operator=(const SilencingRelay&) = delete;

    int Port() const { return m_port; }
    void Silence()
    {
        m_silent = true;
        (void)!::write(m_wake[1], "x", 1);
    }
    // Bytes clients sent since the relay went silent.
    size_t UnansweredBytes() const { return m_unanswered.load(); }

  private:
    void Run()
    {
        for (;;)
        {
            std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}};
            if ((!m_silent || m_keepsTaking) && m_listener >= 0)
                fds.push_back({m_listener, POLLIN, 0});
            for (auto [client, server] : m_links)
            {
                fds.push_back({client, POLLIN, 0});
                fds.push_back({server, static_cast<short>(m_silent ? 0 : POLLIN), 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0)
                return;
            if (m_stop)
                return;
            if (fds[0].revents != 0)
            {
                char drop[16];
                (void)!::read(m_wake[0], drop, sizeof drop);
                if (m_silent && !m_keepsTaking && m_listener >= 0)
                {
                    ::close(m_listener); // new connects are refused
                    m_listener = -1;
                }
            }
            for (const pollfd& p : fds)
            {
                if (p.revents == 0 || p.fd == m_wake[0])
                    continue;
                if (p.fd == m_listener)
                {
                    Accept();
                    continue;
                }
                for (auto& [client, server] : m_links)
                {
                    char bytes[16384];
                    if (client < 0)
                        continue;
                    if (p.fd == client)
                    {
                        const ssize_t n = ::recv(client, bytes, sizeof bytes, 0);
                        if (n <= 0)
                        {
                            ::close(client);
                            if (server >= 0)
                                ::close(server);
                            client = server = -1;
                            continue;
                        }
                        if (m_silent)
                            m_unanswered += static_cast<size_t>(n);
                        else
                            (void)!::send(server, bytes, static_cast<size_t>(n), MSG_NOSIGNAL);
                    }
                    else if (p.fd == server && !m_silent)
                    {
                        const ssize_t n = ::recv(server, bytes, sizeof bytes, 0);
                        if (n > 0)
                            (void)!::send(client, bytes, static_cast<size_t>(n), MSG_NOSIGNAL);
                        else
                        {
                            ::close(client);
                            ::close(server);
                            client = server = -1;
                        }
                    }
                }
            }
            std::erase_if(m_links, [](const std::pair<int, int>& link) { return link.first < 0; });
        }
    }
    void Accept()
    {
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        if (m_silent)
        {
            // Taken and never answered: the link has no server side.
            m_links.emplace_back(client, -1);
            return;
        }
        const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        m_target.copy(address.sun_path, sizeof address.sun_path - 1);
        if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        {
            ::close(client);
            if (server >= 0)
                ::close(server);
            return;
        }
        m_links.emplace_back(client, server);
    }

    std::string m_target;
    int m_listener = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};
    bool m_keepsTaking = false;
    std::atomic<bool> m_stop{false}, m_silent{false};
    std::atomic<size_t> m_unanswered{0};
    std::vector<std::pair<int, int>> m_links; // client, server; the relay's thread only
    std::thread m_thread;
};

} // namespace tess::test
