// The terminal's side of a remote-control session over a real socket: connection settings,
// identification, screens in "41"/"42"/"43" frames and the engine's frames without keep-alives.
// Used by the engine's own tests and by the operator's program's tests against the engine.
#pragma once

#include "tests/support/FreePort.h"
#include "common/Scrambler.h"
#include "common/TextHelpers.h"
#include "engine/link/TcpTransport.h"
#include "engine/session/LoginCrypto.h"
#include "tests/engine/host/ConnectionTestSupport.h"

#include <string>
#include <unistd.h>
#include <vector>

namespace tess::test
{

inline constexpr char kRemoteTerminalPassword[] = "secret";


inline std::string RemoteIdentification(int terminal)
{
    const std::string proof = ToUtf8(MakeCommunicationProof(Widen(kRemoteTerminalPassword), u"PQRSTU"));
    return "\x08" "2\x08" "NV41\x08" + std::to_string(terminal) + "\x08" "dev\x08" "5.1\x08" + proof +
           "\x08" "1\x08\x08\x08" "ann\x08" "0";
}

struct ConnectionEntry
{
    int Port;
    std::string Permissions;
    int Timeout = kUntestedTimeOutSeconds; // the idle session's bound, while the operator acts
};

// Connections.ini with one TCP connection per entry, all with the terminals' password.
inline std::string ConnectionsIni(const std::vector<ConnectionEntry>& entries)
{
    const std::string scrambled = ToUtf8(Scramble(Widen(kRemoteTerminalPassword), kDefaultConnectionKey));
    std::string text;
    int n = 0;
    for (const ConnectionEntry& e : entries)
        text += "[Connection_" + std::to_string(++n) + "]\r\nActive=1\r\nType=3\r\nPort=" + std::to_string(e.Port) +
                "\r\nTimeout=" + std::to_string(e.Timeout) + "\r\nTries=1\r\nPassword=" + scrambled +
                "\r\nPermissions=" + e.Permissions + "\r\n";
    return text;
}

// A connected, identified terminal, or -1.
inline int Identified(int port, int terminal = 7)
{
    int fd = ConnectTo(port);
    ClientFrame f;
    if (fd < 0 || !WriteAll(fd, Frame("01", RemoteIdentification(terminal))) || !ReadClientFrame(fd, f) ||
        f.Code != "02" || f.Payload != "OK") {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// The next frame other than the engine's keep-alives.
inline bool ReadFrame(int fd, ClientFrame& frame, int timeoutMs)
{
    while (ReadClientFrame(fd, frame, timeoutMs))
        if (frame.Code != "96")
            return true;
    return false;
}

// The payload of a screen's "41" header: kind (1 whole, 2 partial), place and size.
inline std::string ScreenHeader(int kind, int x, int y, int w, int h)
{
    return std::to_string(kind) + "," + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) + "," +
           std::to_string(h);
}

// The terminal's side of one screen: header, the JPEG in pieces, the trailer.
inline bool SendScreen(int fd, int kind, int x, int y, int w, int h, const std::string& jpeg, size_t piece = 1000)
{
    std::string bytes = Frame("41", ScreenHeader(kind, x, y, w, h));
    for (size_t at = 0; at < jpeg.size(); at += piece)
        bytes += Frame("42", jpeg.substr(at, piece));
    bytes += Frame("43", std::to_string(jpeg.size()));
    return WriteAll(fd, bytes);
}

} // namespace tess::test
