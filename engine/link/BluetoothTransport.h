// Bluetooth RFCOMM connections: the listener as an IListener over platform/Bluetooth.
#pragma once

#include "engine/link/ConnectionSettings.h"
#include "engine/link/Link.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace tess
{

class CBluetoothListener : public IListener
{
public:
    explicit CBluetoothListener(int fd, int channel) : fd_(fd), channel_(channel) {}
    ~CBluetoothListener() override;
    CBluetoothListener(const CBluetoothListener&) = delete;
    CBluetoothListener& operator=(const CBluetoothListener&) = delete;

    // Accepted terminals are stream sockets and travel as CTcpLink (same byte operations).
    std::unique_ptr<ILink> Accept(int timeoutMs) override;
    void Close() override;
    int Channel() const { return channel_; }

private:
    int fd_;
    int channel_;
};

using TransportLog = std::function<void(std::u16string_view internalId, std::u16string_view text)>;

// Tries + 1 attempts, `pauseMs` apart (a set stop flag ends the waiting). On a machine whose
// kernel has no Bluetooth it gives up at once with a status text that says so.
std::unique_ptr<IListener> OpenBluetoothListener(const CConnectionSettings& settings, const std::atomic<bool>& stop,
                                                 std::u16string& statusText, const TransportLog& log,
                                                 int pauseMs = 3000);

constexpr char16_t kNoBluetoothText[] = u"Unable to open port: this machine has no Bluetooth support!";

} // namespace tess
