// The engine-wide in-use list: one entry per terminal folder being synchronised, so that two
// sessions of one terminal never work on the same ToPC/ToPDA folders at once.
//
// An entry is the terminal number together with the terminal folder (the POSIX path of TRnnnn),
// so product codes that differ only in case, or NL/NV codes that share a folder, meet on the
// same entry, and no product text can forge or hide one.
#pragma once

#include "engine/link/SessionWait.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tess
{

enum class InUseWait
{
    Acquired,  // the entry is ours; release it exactly once
    LinkLost,  // a "99" could not be sent: the terminal is gone
    TimedOut,  // the holder kept the entry past the bound
    Stopped,   // the engine stops
};

class CInUseList
{
public:
    // Sends one "99" frame to the waiting terminal; false when it cannot go out.
    using WaitSender = std::function<bool()>;

    // Adds the entry when it is absent; false when another session holds it.
    bool TryAdd(int32_t terminal, std::u16string_view folder);
    // Removes the entry; an absent one changes nothing.
    void Remove(int32_t terminal, std::u16string_view folder);
    bool Contains(int32_t terminal, std::u16string_view folder) const;
    // The entries in the order they were added, as "terminal-folder" texts (for logs and tests).
    std::vector<std::u16string> Entries() const;

    // Adds the entry, waiting while another session holds it. While waiting, one "99" goes out
    // per pass; passes are the session's WaitPace() apart (a tenth of its negotiated time-out,
    // never closer than 100 ms). A release wakes the waiters at once, so does the engine's
    // stop. `bound` limits the whole wait.
    InUseWait Acquire(int32_t terminal, std::u16string_view folder, const CSessionWait& wait,
                      const WaitSender& sendWait, std::chrono::milliseconds bound = kDefaultBound);

    static constexpr std::chrono::milliseconds kMinPause{100};
    static constexpr std::chrono::milliseconds kDefaultBound{std::chrono::minutes(30)};

private:
    using Key = std::pair<int32_t, std::u16string>;

    mutable std::mutex lock_; // held for one look-up and addition, or one removal; never while sending
    std::condition_variable released_;
    std::set<Key> entries_;
    std::vector<Key> order_;
};

// The pause between two passes of a waiting session.
std::chrono::milliseconds InUsePause(int timeoutSeconds);

} // namespace tess
