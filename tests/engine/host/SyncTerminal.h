// The terminal's side of a synchronisation against a real engine on loopback, for the fault and
// load tests that run the engine binary: identification (protocol 2, LZMA packages), "03"
// headers, and answers read past "96"/"99".
#pragma once

#include "tests/engine/services/FileTransferSupport.h"

#include <cstdio>
#include <string>

namespace tess::test
{

// An identified terminal of product NV41 on `port`, or -1; `password` is the connection's.
// `compression` 2 packs with LZMA, 1 with ZIP.
inline int IdentifyTerminal(int port, int terminal, const std::string& password, int timeoutMs = kHangCeilingMs,
                            int compression = 2)
{
    const std::string proof = ToUtf8(MakeCommunicationProof(Widen(password), u"PQRSTU"));
    const std::string ident = "\x08" "2\x08" "NV41\x08" + std::to_string(terminal) + "\x08" "dev\x08" "5.1\x08" +
                              proof + "\x08" + std::to_string(compression) + "\x08\x08\x08" "ann\x08" "0";
    int fd = ConnectTo(port);
    ClientFrame f;
    if (fd < 0 || !WriteAll(fd, Frame("01", ident)) || !ReadClientFrame(fd, f, timeoutMs) || f.Code != "02" ||
        f.Payload != "OK") {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// The "03" payload: store mode, ten digits of package size, the package's name.
inline std::string SyncHeader(char mode, size_t size, const std::string& name)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%010zu", size);
    return std::string(1, mode) + digits + name;
}

// Code and payload of the next frame that is neither "96" nor "99"; "" when none came.
inline std::string SyncAnswer(int fd, int timeoutMs = kHangCeilingMs)
{
    ClientFrame frame;
    do {
        if (!ReadAnswer(fd, frame, timeoutMs))
            return {};
    } while (frame.Code == "99");
    return frame.Code + frame.Payload;
}

// Asks for the terminal's files ("07" "1") and confirms each package ("06" "OK") until the engine
// ends the list; `take` sees each package first. Gives the frame that ended it ("071" when the
// engine had no more), or "<send failed>".
template <typename Take> std::string ReceiveAllPackages(int fd, Take take)
{
    if (!WriteAll(fd, Frame("07", "1")))
        return "<send failed>";
    for (;;) {
        ReceivedPackage package;
        if (!ReadPackage(fd, package))
            return package.Other;
        take(package);
        if (!WriteAll(fd, Frame("06", "OK")))
            return "<send failed>";
    }
}

// Python's lzma unpacking of one package (FORMAT_ALONE), through files in `scratch`.
inline std::string UnpackLzma(const std::string& package, const std::string& scratch)
{
    const std::string in = scratch + "/unpack.in";
    WriteFile(in, package);
    RunCommand("python3 -c 'import lzma,sys; open(sys.argv[2],\"wb\").write(lzma.decompress(open(sys.argv[1],"
               "\"rb\").read(), format=lzma.FORMAT_ALONE))' '" + in + "' '" + in + ".out'");
    return ReadFile(in + ".out");
}

} // namespace tess::test
