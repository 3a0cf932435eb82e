// The waits of the HTTP and HTTPS forwardings: every pause goes through the session's
// CSessionWait (its negotiated pace, its end at engine stop) and sends "96" at that pace for as
// long as the web server keeps the request busy, across connect, handshake, sending and reading.
#pragma once

#include "engine/link/SessionWait.h"

#include <chrono>
#include <functional>

namespace tess
{

struct ForwardWaits
{
    CSessionWait Waits;
    // Sends one keep-alive; false when the terminal's link is lost. May be empty (no keep-alives).
    std::function<bool()> KeepAlive;
};

class CForwardPacer
{
public:
    explicit CForwardPacer(const ForwardWaits& waits) : waits_(waits), last_(std::chrono::steady_clock::now()) {}

    // Calls `poll(slice)` until it returns true, sending keep-alives when due. Done, Stopped,
    // LinkLost, or TimedOut after `limit` (when positive).
    SessionWaitEnd Until(const std::function<bool(CSessionWait::Ms slice)>& poll,
                         CSessionWait::Ms limit = CSessionWait::Ms::zero())
    {
        bool lost = false;
        const SessionWaitEnd end = waits_.Waits.Until(
            [&](CSessionWait::Ms slice) {
                if (poll(slice))
                    return true;
                const auto now = std::chrono::steady_clock::now();
                if (waits_.KeepAlive && now - last_ >= waits_.Waits.KeepAlivePace()) {
                    last_ = now;
                    if (!waits_.KeepAlive()) {
                        lost = true;
                        return true;
                    }
                }
                return false;
            },
            {}, limit);
        return lost ? SessionWaitEnd::LinkLost : end;
    }

private:
    const ForwardWaits& waits_;
    std::chrono::steady_clock::time_point last_;
};

} // namespace tess
