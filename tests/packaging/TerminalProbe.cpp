// tessaline_terminal_probe: plays a terminal against an installed engine, for the throwaway-root
// check (scripts/package-check.sh) and the packaging test. Prints one line per answer:
//   HELLO <code> <payload>     "30" HELLO before any identification (answer "31" I AM ALIVE)
//   IDENTIFY <code> <payload>  "01" with the connection's password (answer "OK")
//   CHECK <code> <payload>     "55" for a local account (answer "56" OK1 / OK0), when asked
// Exit status 0 when HELLO came back, the identification gave "OK" and, when asked, the
// check gave the expected answer; 1 otherwise.
//
//   tessaline_terminal_probe PORT PASSWORD [USER USER_PASSWORD EXPECTED]
//   tessaline_terminal_probe --scramble PASSWORD     (the Password= value of Connections.ini)
//   tessaline_terminal_probe --reserve-port          (prints a free test port and keeps it
//                                                     reserved until its standard input ends)
#include "common/Scrambler.h"
#include "common/SecuritySettings.h"
#include "common/TextHelpers.h"
#include "engine/session/LoginCrypto.h"
#include "tests/support/FreePort.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

std::string Frame(const std::string& code, const std::string& payload)
{
    char length[8];
    std::snprintf(length, sizeof length, "%04zu", payload.size());
    return "\x16" + code + length + payload + "\x17";
}

bool ReadExact(int fd, char* data, size_t size)
{
    while (size > 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) != 1)
            return false;
        ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The next frame that is not a keep-alive ("96") or a wait ("99").
bool ReadFrame(int fd, std::string& code, std::string& payload)
{
    for (;;) {
        char c = 0;
        do {
            if (!ReadExact(fd, &c, 1))
                return false;
        } while (c != '\x16');
        char head[3];
        char first = 0;
        if (!ReadExact(fd, head, 2) || !ReadExact(fd, &first, 1))
            return false;
        std::string digits(first == '\x05' ? 9 : 3, '\0');
        if (!ReadExact(fd, digits.data(), digits.size()))
            return false;
        size_t size = std::strtoul((first == '\x05' ? digits : std::string(1, first) + digits).c_str(), nullptr, 10);
        if (size > (1u << 20))
            return false;
        code.assign(head, 2);
        payload.assign(size, '\0');
        char end = 0;
        if ((size > 0 && !ReadExact(fd, payload.data(), size)) || !ReadExact(fd, &end, 1) || end != '\x17')
            return false;
        if (code != "96" && code != "99")
            return true;
    }
}

int Connect(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

struct Answer
{
    std::string Code = "--";
    std::string Payload = "(no answer)";
    std::string Text() const { return Code + " " + Payload; }
};

Answer Ask(int fd, const std::string& code, const std::string& payload)
{
    Answer answer;
    const std::string frame = Frame(code, payload);
    if (fd < 0 || ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()) ||
        !ReadFrame(fd, answer.Code, answer.Payload))
        return Answer{};
    return answer;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--scramble") {
        std::printf("%s\n", tess::ToUtf8(tess::Scramble(tess::Widen(argv[2]), tess::kDefaultConnectionKey)).c_str());
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--reserve-port") {
        // The reservation is this process's; a script keeps it alive as long as it needs the port.
        const int port = tess::test::FreePort();
        std::printf("%d\n", port);
        std::fflush(stdout);
        char buffer[64];
        while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
        }
        return port > 0 ? 0 : 1;
    }
    if (argc != 3 && argc != 6) {
        std::fprintf(stderr, "usage: %s PORT PASSWORD [USER USER_PASSWORD EXPECTED]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    bool ok = true;

    int fd = Connect(port);
    const Answer hello = Ask(fd, "30", "HELLO");
    std::printf("HELLO %s\n", hello.Text().c_str());
    ok = ok && hello.Code == "31" && hello.Payload == "I AM ALIVE";
    if (fd >= 0)
        ::close(fd);

    fd = Connect(port);
    const std::string proof = tess::ToUtf8(tess::MakeCommunicationProof(tess::Widen(argv[2]), u"PQRSTU"));
    const std::string identification =
        "\x08" "2\x08" "NV\x08" "7\x08" "dev\x08" "5.1\x08" + proof + "\x08" "1\x08\x08\x08" "probe\x08" "0";
    const Answer identified = Ask(fd, "01", identification);
    std::printf("IDENTIFY %s\n", identified.Text().c_str());
    ok = ok && identified.Payload == "OK";
    if (ok && argc == 6) {
        const std::string password = tess::ToUtf8(tess::Scramble(tess::Widen(argv[4]), tess::kDefaultRequestKey));
        const Answer check = Ask(fd, "55", std::string("LOCAL\x08") + argv[3] + "\x08" + password);
        std::printf("CHECK %s\n", check.Text().c_str());
        ok = check.Code == "56" && check.Payload == argv[5];
    }
    if (fd >= 0) {
        Ask(fd, "98", "");
        ::close(fd);
    }
    return ok ? 0 : 1;
}
