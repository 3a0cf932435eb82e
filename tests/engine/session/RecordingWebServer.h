// A web server on one loopback address that keeps the bytes of every connection it took, for
// tests that must see what reached a server, and that nothing did. Plain HTTP, or TLS with a
// certificate and key (from WebServers' folder). Answers, HTTP/1.0 and closed after:
// a path ending in "/redirect?to=URL" -> 302 to URL (the rest of the request line after "to=", as written);
// anything else -> 200 with the request's bytes as the body. One connection at a time.
#pragma once

#include "tests/support/HangCeiling.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tess::test
{

class RecordingWebServer
{
  public:
    RecordingWebServer() = default;
    RecordingWebServer(const RecordingWebServer&) = delete;
    RecordingWebServer& operator=(const RecordingWebServer&) = delete;
    ~RecordingWebServer() { Stop(); }

    // Listens on `address` at `port` (0: one the kernel picks); TLS when `cert` is given.
    bool Start(const std::string& address, int port, std::string& error, const std::string& cert = {},
               const std::string& key = {})
    {
        if (!cert.empty())
        {
            m_ctx = SSL_CTX_new(TLS_server_method());
            if (m_ctx == nullptr || SSL_CTX_use_certificate_chain_file(m_ctx, cert.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(m_ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
            {
                error = "the TLS server's certificate could not be loaded";
                return false;
            }
        }
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        socklen_t length = sizeof a;
        if (m_listener < 0 || ::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
            ::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_listener, 16) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &length) != 0 ||
            ::pipe2(m_wake, O_CLOEXEC) != 0)
        {
            error = "cannot listen on " + address + ":" + std::to_string(port);
            return false;
        }
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Run(); });
        return true;
    }

    void Stop()
    {
        if (m_thread.joinable())
        {
            (void)!::write(m_wake[1], "x", 1);
            m_thread.join();
        }
        for (int* fd : {&m_listener, &m_wake[0], &m_wake[1]})
        {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
        if (m_ctx != nullptr)
            SSL_CTX_free(m_ctx);
        m_ctx = nullptr;
    }

    int Port() const { return m_port; }

    // What each connection sent, in order (an empty text: a connection that sent nothing).
    std::vector<std::string> Received() const
    {
        std::lock_guard lock(m_mutex);
        return m_received;
    }
    void Clear()
    {
        std::lock_guard lock(m_mutex);
        m_received.clear();
    }

  private:
    void Run()
    {
        for (;;)
        {
            pollfd fds[2] = {{m_wake[0], POLLIN, 0}, {m_listener, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || fds[0].revents != 0)
                return;
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            timeval bound{kHangCeilingMs / 1000, 0};
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
            ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
            Serve(client);
            ::close(client);
        }
    }

    void Serve(int client)
    {
        SSL* ssl = nullptr;
        if (m_ctx != nullptr)
        {
            ssl = SSL_new(m_ctx);
            if (ssl == nullptr || SSL_set_fd(ssl, client) != 1 || SSL_accept(ssl) != 1)
            {
                Record({});
                SSL_free(ssl);
                return;
            }
        }
        auto receive = [&](char* to, size_t n) -> ssize_t
        { return ssl ? SSL_read(ssl, to, static_cast<int>(n)) : ::recv(client, to, n, 0); };
        std::string request;
        char bytes[4096];
        size_t headEnd = std::string::npos;
        size_t wanted = 0;
        for (;;)
        {
            if (headEnd == std::string::npos && (headEnd = request.find("\r\n\r\n")) != std::string::npos)
            {
                headEnd += 4;
                const size_t at = request.find("Content-Length: ");
                if (at != std::string::npos && at < headEnd)
                    wanted = std::stoul(request.substr(at + 16));
            }
            if (headEnd != std::string::npos && request.size() >= headEnd + wanted)
                break;
            const ssize_t n = receive(bytes, sizeof bytes);
            if (n <= 0)
                break;
            request.append(bytes, static_cast<size_t>(n));
        }
        Record(request);
        const std::string line = request.substr(0, request.find("\r\n"));
        const size_t to = line.find("/redirect?to=");
        std::string answer;
        if (to != std::string::npos)
        {
            const std::string location = line.substr(to + 13, line.rfind(' ') - to - 13);
            answer = "HTTP/1.0 302 Moved\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
        }
        else
        {
            answer =
                "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(request.size()) + "\r\n\r\n" + request;
        }
        if (ssl)
        {
            SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        else
        {
            (void)!::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
    }

    void Record(std::string bytes)
    {
        std::lock_guard lock(m_mutex);
        m_received.push_back(std::move(bytes));
    }

    SSL_CTX* m_ctx = nullptr;
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_received;
};

} // namespace tess::test
