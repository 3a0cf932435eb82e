// The memory that "38" listings hold, engine-wide, with a share for each terminal. A listing
// takes its bytes as it reads the entries and builds its answer, before it holds them: one that
// needs more than its terminal's share is refused, so that parallel listings of large folders
// wait for each other or fail instead of growing the engine without bound.
#pragma once

#include "common/FileHelpers.h"
#include "common/MemoryBudget.h"
#include "engine/link/SessionWait.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace tess
{

// [General] ListingMemory: MiB that the listings of all terminals may hold together.
inline constexpr int64_t kDefaultListingMemoryMiB = 256;
// [General] ListingSessionMemory: MiB that the listings of one terminal may hold, all its
// sessions together (held within ListingMemory).
inline constexpr int64_t kDefaultListingSessionMemoryMiB = 64;

// The engine's one budget for listings.
CSharedBudget& ListingMemory();

// The two settings of the Configurations.ini at `path`, applied to ListingMemory(): a positive
// count of MiB (at most 1048576), otherwise the default.
void ReadListingMemorySettings(const std::u16string& configurationsIniPath);

// What one listing holds, for its session's terminal. Bytes come from the budget in steps; a
// wait for engine-wide room goes in slices, at most the terminal's time-out for the whole
// listing, and ends when the engine stops or the terminal leaves. Everything goes back with it.
class CListingHold final : public IListingMemory
{
public:
    enum class End
    {
        None,
        BeyondShare,  // the terminal's share cannot hold the listing
        NoRoom,       // other terminals' listings kept the engine's memory until the time-out
        Stopped,      // the engine stops
        TerminalLeft, // the terminal hung up meanwhile
    };
    CListingHold(CSharedBudget& budget, const CSessionInfo& session);

    bool Take(size_t bytes) override;
    void Give(size_t bytes) override;
    // Why the last Take failed.
    End Ended() const { return m_end; }
    // The most this listing held from the budget at once.
    int64_t Peak() const { return m_peak; }

    // Taken and given back in steps of this many bytes, so that a listing asks the budget once
    // per step rather than once per name.
    static constexpr int64_t kStep = 64 * 1024;

private:
    bool TakeFromBudget(int64_t bytes);

    CSharedHold m_hold;
    const CSessionWait m_wait;
    std::chrono::milliseconds m_waitLeft; // for engine-wide room, this listing's waits together
    int64_t m_spare = 0;                  // taken from the budget, not in use
    int64_t m_peak = 0;
    End m_end = End::None;
};

} // namespace tess
