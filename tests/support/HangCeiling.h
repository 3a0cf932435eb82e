// The ceiling for checks that something ends "at once" or within its own time-out: far above
// what a loaded two-core machine under the sanitizers needs, so it catches only a wait that
// does not end (a hang, or a wait that sits out a long time-out it should cut short). How fast
// things are is measured in bench/, never asserted by a test.
#pragma once

#include <chrono>

namespace tess::test
{

inline constexpr std::chrono::seconds kHangCeiling{30};
inline constexpr int kHangCeilingMs = 30000;

} // namespace tess::test
