#include "engine/link/BluetoothTransport.h"

#include "engine/link/TcpTransport.h"

#include "platform/Bluetooth.h"

#include "common/TextHelpers.h"

#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tess
{

CBluetoothListener::~CBluetoothListener() { Close(); }

std::unique_ptr<ILink> CBluetoothListener::Accept(int timeoutMs)
{
    if (fd_ < 0)
        return nullptr;
    int client = AcceptRfcomm(fd_);
    if (client < 0 && timeoutMs > 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return nullptr;
        client = AcceptRfcomm(fd_);
    }
    if (client < 0)
        return nullptr;
    return std::make_unique<CTcpLink>(client);
}

void CBluetoothListener::Close()
{
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        fd_ = -1;
    }
}

std::unique_ptr<IListener> OpenBluetoothListener(const CConnectionSettings& settings, const std::atomic<bool>& stop,
                                                 std::u16string& statusText, const TransportLog& log, int pauseMs)
{
    statusText = u"Unable to open port!";
    int attempts = settings.Tries > 0 ? settings.Tries + 1 : 1;
    for (int i = 0; i < attempts; ++i) {
        if (i > 0) {
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pauseMs);
            while (std::chrono::steady_clock::now() < until && !stop.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (stop.load())
                return nullptr;
        }
        RfcommListenResult r = OpenRfcommListener();
        if (r.NoBluetooth) {
            statusText = kNoBluetoothText; // no later attempt can change that
            return nullptr;
        }
        if (r.Fd >= 0) {
            if (!r.RecordRegistered && log)
                log(u"1.301", u"Bluetooth connection " + IntToString(settings.ConnectionNumber) + u" listens on RFCOMM channel " +
                                  IntToString(r.Channel) + u"; no service record is registered, terminals must use that channel.");
            return std::make_unique<CBluetoothListener>(r.Fd, r.Channel);
        }
    }
    return nullptr;
}

} // namespace tess
