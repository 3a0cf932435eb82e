#include "engine/link/SessionWait.h"

#include <algorithm>
#include <thread>

namespace tess
{

int CSessionWait::TimeoutSeconds() const
{
    return ClampInt(session_ ? session_->Timeout() : fixedTimeout_, 1, 3600);
}

CSessionWait::Ms CSessionWait::KeepAlivePace() const
{
    return Ms(int64_t{TimeoutSeconds()} * 250);
}

CSessionWait::Ms CSessionWait::WaitPace() const
{
    return std::max(Ms(int64_t{TimeoutSeconds()} * 100), Ms(100));
}

bool CSessionWait::TerminalLeft() const
{
    return session_ != nullptr && session_->Link != nullptr && tess::TerminalLeft(*session_->Link);
}

bool CSessionWait::Sleep(Ms pause) const
{
    const auto until = std::chrono::steady_clock::now() + pause;
    for (;;) {
        if (Stopping())
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kStopSlice));
    }
}

SessionWaitEnd CSessionWait::Until(const std::function<bool(Ms slice)>& poll, const std::function<bool()>& keepAlive,
                                   Ms limit, Ms pace) const
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto nextKeepAlive = start + (pace > Ms::zero() ? pace : KeepAlivePace());
    for (;;) {
        if (Stopping())
            return SessionWaitEnd::Stopped;
        auto now = Clock::now();
        auto sliceEnd = std::min(now + kStopSlice, keepAlive ? nextKeepAlive : now + kStopSlice);
        if (limit > Ms::zero())
            sliceEnd = std::min(sliceEnd, start + limit);
        const Ms slice = std::max(Ms::zero(), std::chrono::duration_cast<Ms>(sliceEnd - now));
        if (poll(slice))
            return SessionWaitEnd::Done;
        if (Stopping())
            return SessionWaitEnd::Stopped;
        now = Clock::now();
        if (limit > Ms::zero() && now - start >= limit)
            return SessionWaitEnd::TimedOut;
        if (keepAlive && now >= nextKeepAlive) {
            if (!keepAlive())
                return SessionWaitEnd::LinkLost;
            // The pace is read again: a session may renegotiate its time-out.
            nextKeepAlive = Clock::now() + (pace > Ms::zero() ? pace : KeepAlivePace());
        }
    }
}

RoomSlice CSessionWait::RoomSlices() const
{
    return [this](Ms slice, const RoomTry& tryFor)
    { return Until(tryFor, {}, slice) == SessionWaitEnd::Stopped || TerminalLeft(); };
}

} // namespace tess
