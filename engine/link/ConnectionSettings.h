// One connection section of Connections.ini as the engine holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/SecuritySettings.h" // IniLookup

struct ssl_ctx_st;

namespace tess
{

// The log number of a permission entry left out at identification (empty, not a number, or not
// a permission type).
inline constexpr char16_t kIgnoredPermissionLog[] = u"1.290";

struct PermissionEntry
{
    int32_t Type = 0;       // index into the permission type table
    std::u16string Detail;  // folder, file, DSN, prefix, printer or domain; "*" for any
};

enum ConnectionType : int
{
    ConnectionTypeSerial = 1,
    ConnectionTypeTcp = 3,
    ConnectionTypeBluetooth = 4,
};

// Filled once by the connection thread and read-only afterwards: sessions share it and keep
// their own negotiated time-outs in CSessionInfo.
class CConnectionSettings
{
public:
    int ConnectionNumber = 0;
    std::u16string Description;
    int Type = 0;
    int Port = 0;
    int BaudRate = 0;
    int Parity = 0;
    int DataBits = 0;
    int StopBits = 0;
    int Flux = 0;
    int Timeout = 10;
    int Tries = 1;
    int TimeWait = 0;
    bool TcpNoDelay = false;
    std::u16string Application1;
    std::u16string TimeoutApplication1;
    std::u16string ParallelApplication1;
    std::u16string IgnoreExitCodeApplication1;
    std::u16string Application2;
    std::u16string TimeoutApplication2;
    std::u16string ParallelApplication2;
    std::u16string IgnoreExitCodeApplication2;
    std::u16string Password;  // held descrambled
    int Encryption = 0;       // 0 none, 1 payload cipher, 2 TLS
    std::u16string ServerCertificateFile;
    std::u16string ServerCertificatePassword;  // held descrambled
    bool RequireClientCertificate = false;
    std::u16string ClientCertificateCAListFile;
    std::u16string MinimumTLSVersion;
    ssl_ctx_st* TlsContext = nullptr;  // owned by the connection thread
    int CompressionLevel = 4;
    bool ClientDefinedTimeouts = false;  // TimeoutType
    // A terminal's HTTP request may ask to ignore the web server's certificate errors.
    bool AllowIgnoreCertificateErrors = false;
    std::vector<PermissionEntry> Permissions;
    // Entries left out of Permissions because their type is not a permission number.
    std::vector<std::u16string> PermissionProblems;

    int32_t PermissionCount() const { return static_cast<int32_t>(Permissions.size()); }
};

// Scrambled text -> plain text; nothing when the stored text is not a scrambled one.
using Descrambler = std::function<std::optional<std::u16string>(std::u16string_view scrambled)>;

std::u16string ConnectionSection(int number);

// Reads section Connection_<number>. False when a stored password cannot be descrambled: the
// connection then must not run (an empty password would open it to anyone).
bool LoadConnectionSettings(CConnectionSettings& settings, int number, const IniLookup& lookup,
                            const Descrambler& descramble);

// Builds the permission list from the two 0x08-separated keys. The list ends at the first empty
// type field, as the operator's editor shows it. An entry whose type is not a permission number
// (0 to 18) is left out, never read as type 0 "All"; `problems` gets one loggable text for each
// left-out entry and one for an early end.
std::vector<PermissionEntry> ParsePermissions(std::u16string_view types, std::u16string_view details,
                                              std::vector<std::u16string>* problems = nullptr);

// Bounds of the time-outs and tries a session may use.
constexpr int kMinTimeoutSeconds = 1;
constexpr int kMaxTimeoutSeconds = 3600;
constexpr int kMinTries = 0;
constexpr int kMaxTries = 100;

} // namespace tess
