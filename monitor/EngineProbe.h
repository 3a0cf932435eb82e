// One check of one engine connection: "30" "HELLO" to the engine's port on localhost, plain or
// inside TLS, and any answer other than "99"/"96" within one deadline.
#pragma once

#include <atomic>
#include <string>

namespace tess
{

inline constexpr const char16_t* kErrorSending = u"Error sending data to Tessaline!";
inline constexpr const char16_t* kErrorReceiving = u"Error receiving answer from Tessaline!";
inline constexpr const char16_t* kErrorTlsHandshake = u"Error in the TLS handshake with Tessaline!";

// Timeout 0 (or less) would give no chance to answer at all; more than an hour is a typing error.
inline constexpr int kMinProbeSeconds = 1;
inline constexpr int kMaxProbeSeconds = 3600;

struct ProbeSettings
{
    std::u16string Host = u"localhost";
    int Port = 0;
    bool Tls = false;        // Encrypted=2: the engine expects a TLS handshake before any frame
    int TimeoutSeconds = 10; // connect, handshake, send and receive together
};

struct ProbeResult
{
    bool Alive = false;
    std::u16string Error; // the text of the step that failed
};

// Ends early (not alive, empty error) when *stop becomes true.
ProbeResult ProbeEngine(const ProbeSettings& settings, const std::atomic<bool>* stop);

} // namespace tess
