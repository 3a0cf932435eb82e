// The ceiling for checks that something ends "at once" or within its own time-out: far above
// what a loaded two-core machine under the sanitizers needs, so it catches only a wait that
// does not end (a hang, or a wait that sits out a long time-out it should cut short). How fast
// things are is measured in bench/, never asserted by a test.
#pragma once

#include <chrono>
#include <thread>

namespace tess::test
{

inline constexpr std::chrono::seconds kHangCeiling{30};
inline constexpr int kHangCeilingMs = 30000;
// The ceiling for a set-up that waits on other processes (a helper taking a lock, a server
// showing its sessions): they start and answer at the pace of the machine's whole load.
inline constexpr int kOtherProcessCeilingMs = 300000;
// The time-out given to work that has one of its own which the test does not test (a forwarded
// request's silence, a connection's Timeout=, a printer's or a driver's answer, a busy database):
// four hang ceilings, so a machine ten times slower, or a sanitizer build beside a full load,
// still meets it, and a hang still ends the test before CTest's own ceiling.
inline constexpr int kUntestedTimeOutSeconds = 4 * static_cast<int>(kHangCeiling.count());
inline constexpr int kUntestedTimeOutMs = kUntestedTimeOutSeconds * 1000;

// Polls `condition` every 10 ms until it holds or `timeoutMs` passes; true when it held.
template <typename Condition> bool WaitFor(Condition condition, int timeoutMs = kHangCeilingMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

} // namespace tess::test
