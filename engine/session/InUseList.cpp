#include "engine/session/InUseList.h"

#include "common/TextHelpers.h"

#include <algorithm>

namespace tess
{

std::chrono::milliseconds InUsePause(int timeoutSeconds)
{
    // A time-out of 0 (or a negative one) would turn the wait into a flood of "99" frames.
    return CSessionWait(timeoutSeconds, nullptr).WaitPace();
}

bool CInUseList::TryAdd(int32_t terminal, std::u16string_view folder)
{
    std::lock_guard guard(lock_);
    Key key{terminal, std::u16string(folder)};
    if (!entries_.insert(key).second)
        return false;
    order_.push_back(std::move(key));
    return true;
}

void CInUseList::Remove(int32_t terminal, std::u16string_view folder)
{
    {
        std::lock_guard guard(lock_);
        Key key{terminal, std::u16string(folder)};
        if (entries_.erase(key) == 0)
            return;
        order_.erase(std::find(order_.begin(), order_.end(), key));
    }
    released_.notify_all();
}

bool CInUseList::Contains(int32_t terminal, std::u16string_view folder) const
{
    std::lock_guard guard(lock_);
    return entries_.count(Key{terminal, std::u16string(folder)}) != 0;
}

std::vector<std::u16string> CInUseList::Entries() const
{
    std::lock_guard guard(lock_);
    std::vector<std::u16string> out;
    out.reserve(order_.size());
    for (const Key& key : order_)
        out.push_back(IntToString(key.first) + u"-" + key.second);
    return out;
}

InUseWait CInUseList::Acquire(int32_t terminal, std::u16string_view folder, const CSessionWait& wait,
                              const WaitSender& sendWait, std::chrono::milliseconds bound)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + bound;
    Key key{terminal, std::u16string(folder)};
    // Sleeps until the entry is free, `until` or the deadline, looking at the stop flag between
    // short slices (a release still wakes it at once).
    auto waitFree = [&](std::unique_lock<std::mutex>& guard, Clock::time_point until) {
        until = std::min(until, deadline);
        while (entries_.count(key) != 0 && !wait.Stopping() && Clock::now() < until)
            released_.wait_until(guard, std::min(until, Clock::now() + CSessionWait::kStopSlice));
    };
    bool sentOnce = false;
    Clock::time_point lastSent{};
    for (;;) {
        if (wait.Stopping())
            return InUseWait::Stopped;
        const auto pause = wait.WaitPace();
        {
            std::unique_lock guard(lock_);
            if (entries_.insert(key).second) {
                order_.push_back(key);
                return InUseWait::Acquired;
            }
            // Woken early by the holder's release but beaten to the entry: the next "99" still
            // keeps its distance from the last one.
            if (sentOnce && Clock::now() < lastSent + pause) {
                waitFree(guard, lastSent + pause);
                if (wait.Stopping())
                    return InUseWait::Stopped;
                if (entries_.count(key) == 0 || Clock::now() < deadline)
                    continue;
            }
        }
        if (Clock::now() >= deadline)
            return InUseWait::TimedOut;
        // The lock is free while the frame goes out, so the holder can release at any time.
        if (!sendWait || !sendWait())
            return InUseWait::LinkLost;
        sentOnce = true;
        lastSent = Clock::now();
        std::unique_lock guard(lock_);
        waitFree(guard, lastSent + pause);
    }
}

} // namespace tess
