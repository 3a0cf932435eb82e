// What a transport needs of the connection that owns it: the connection threads of the engine
// host implement it; the transports in this folder only see this interface.
#pragma once

#include "engine/link/ConnectionSettings.h"
#include "engine/link/Link.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tess
{

// ConnectionsStatus states.
enum ConnectionState : int
{
    ConnectionStateError = -1,
    ConnectionStateLoading = 0,
    ConnectionStateActive = 1,
    ConnectionStateDisabled = 2,
    ConnectionStateTerminated = 3,
};

// How long a connection loop waits for a terminal before it looks at the stop flag again.
constexpr int kConnectionPollMs = 250;

// A connection as a transport that runs its own loop (serial) sees it.
class IConnectionLoop
{
public:
    virtual ~IConnectionLoop() = default;
    virtual const CConnectionSettings* Settings() const = 0;
    virtual const std::atomic<bool>& StopFlag() const = 0;
    virtual void SetStatus(int state, std::u16string_view text) = 0;
    // Runs one session on the calling thread over `link`.
    virtual int RunSessionOn(ILink* link) = 0;
};

// Transports built in this folder (serial, Bluetooth, TLS) plug into a connection here; a
// missing hook refuses the connection with its status row instead of serving it unprotected.
struct CTransportHooks
{
    // Serial connections: runs until the stop flag and writes its own states. Sessions run on
    // the connection thread through IConnectionLoop::RunSessionOn.
    std::function<void(IConnectionLoop& connection)> RunSerial;
    // Null with the status text to show (state -1) when no listener could be opened.
    std::function<std::unique_ptr<IListener>(const CConnectionSettings&, const std::atomic<bool>& stop,
                                             std::u16string& statusText)>
        OpenBluetooth;
    // Builds the connection's TLS context; false with the status text to show.
    std::function<bool(CConnectionSettings&, std::u16string& statusText)> PrepareTls;
    // Runs the handshake on the session thread (never on the accepting thread) within its own
    // deadline, giving up early when `stop` is set; null drops the terminal.
    std::function<std::unique_ptr<ILink>(std::unique_ptr<ILink>, const CConnectionSettings&,
                                         const std::atomic<bool>& stop)>
        SecureLink;
    std::function<void(CConnectionSettings&)> ReleaseTls;
};

} // namespace tess
