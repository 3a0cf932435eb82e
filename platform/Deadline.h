// Deadlines for poll-based waits: a steady clock and the milliseconds left as a poll time-out.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>

namespace tess
{

using SteadyClock = std::chrono::steady_clock;

// Milliseconds until `deadline`, 0 once it has passed, never more than poll() can take.
inline int RemainingMs(SteadyClock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return left > 0 ? static_cast<int>(std::min<long long>(left, INT_MAX)) : 0;
}

} // namespace tess
