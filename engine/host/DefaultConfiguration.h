// First-run configuration: a fresh program folder gets a Connections.ini with one active TCP
// connection and a Products.ini, so that the engine a new install starts can serve a terminal.
// Only a folder with neither file gets them, and only in desktop mode (the caller decides).
#pragma once

#include <cstdint>
#include <string>

namespace tess
{

inline constexpr int kDefaultTcpPort = 2006;

struct DefaultConfigurationResult
{
    bool WroteConnections = false;
    bool WroteProducts = false;
    // The generated connection password (only when Connections.ini was written); shown once.
    std::u16string Password;
    // The products' folder as Products.ini holds it: the real folder, links resolved (only when
    // Products.ini was written).
    std::u16string TerminalsFolder;
    // Why a file could not be written (empty when all went well).
    std::u16string Error;
};

// Writes, when both are absent: Connections.ini (mode 0600) with Connection_1 active on TCP `port`, a
// random password scrambled with [Security] ConnectionKey of Configurations.ini, and the
// permissions Synchronize, Send Date/Time, Ping and Get Server Info; Products.ini with the NV
// and VT products in programFolder/Terminals (which is created).
DefaultConfigurationResult EnsureDefaultConfiguration(const std::u16string& programFolder,
                                                      int port = kDefaultTcpPort);

// `length` characters of A-Z, a-z and 0-9 from RAND_bytes; empty when no random bytes come.
std::u16string MakeRandomPassword(int length);

} // namespace tess
