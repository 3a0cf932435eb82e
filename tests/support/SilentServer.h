// A TCP listener on loopback that takes connections and never answers them: a database server
// that hangs in the middle of its handshake. Close drops every link, which ends the client's wait.
#pragma once

#include "tests/support/HangCeiling.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace tess::test
{

class SilentServer
{
  public:
    SilentServer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 16) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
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

} // namespace tess::test
