// Bytes that many threads share under one engine-wide bound: a budget is taken before memory is
// allocated and given back when it is freed, so parallel sessions wait for each other (or are
// refused) instead of growing the process without bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace tess
{

class CMemoryClaim;

class CMemoryBudget
{
public:
    explicit CMemoryBudget(int64_t capacity) : m_capacity(capacity) {}
    CMemoryBudget(const CMemoryBudget&) = delete;
    CMemoryBudget& operator=(const CMemoryBudget&) = delete;

    // A new capacity applies to the next take; what is held stays held.
    void SetCapacity(int64_t bytes);
    int64_t Capacity() const;
    int64_t InUse() const;
    // The most that was in use at once since the last ResetPeak().
    int64_t Peak() const;
    void ResetPeak();
    // Claims waiting for a part now (CMemoryClaim::TryTake).
    int Waiting() const;
    // Plain takers waiting in TryTake now.
    int PlainWaiting() const;
    // Takes `bytes` once they fit, waiting at most `wait`. False when they did not fit by then;
    // at once when they never can (above the capacity).
    bool TryTake(int64_t bytes, std::chrono::milliseconds wait);
    void Give(int64_t bytes);

private:
    friend class CMemoryClaim;
    struct Waiter;
    // Whether `taker` may have `bytes` more now: every open claim can still be met in some order.
    bool MayGrantLocked(const CMemoryClaim* taker, int64_t bytes);
    void GrantLocked(CMemoryClaim* taker, int64_t bytes);
    // The full check: with `bytes` more for `taker`, the claims met in the order of what they
    // still need.
    bool ClaimsSafeLocked(const CMemoryClaim* taker, int64_t bytes);
    // After memory came back: grants what waiting claims may now have, in the order they came.
    void ServeWaitersLocked();
    void Freed(std::unique_lock<std::mutex>& lock);

    mutable std::mutex m_lock;
    std::condition_variable m_freed; // plain takers only; claims wait on their own
    int64_t m_capacity;
    int64_t m_inUse = 0;
    int64_t m_peak = 0;
    int m_waiting = 0;
    int m_plainWaiting = 0;
    // The open claims can be met in some order as things stand. False when that is not known
    // (a claim opened or plain bytes taken with little free, the capacity lowered).
    bool m_safe = true;
    std::vector<const CMemoryClaim*> m_claims;
    // The open claims as (still needed, held) in the order the full check meets them, kept
    // while no claim changes: refusals in a row sort once.
    std::vector<std::pair<int64_t, int64_t>> m_order;
    bool m_ordered = false;
    std::vector<Waiter*> m_waiters;
};

// Bytes that one taker needs from a budget in all and takes in parts as it goes (a frame as its
// bytes arrive). A part is only granted while every open claim can still be met in some order,
// so takers that each hold a part of what they need never all wait for one another. What is
// held goes back when the claim closes.
class CMemoryClaim
{
public:
    CMemoryClaim() = default;
    CMemoryClaim(const CMemoryClaim&) = delete;
    CMemoryClaim& operator=(const CMemoryClaim&) = delete;
    ~CMemoryClaim() { Close(); }

    // A claim of `need` bytes in all, nothing taken yet (the open one closes first). False when
    // the budget can never hold them.
    bool Open(CMemoryBudget& budget, int64_t need);
    // Takes `bytes` more (not beyond the need), waiting at most `wait`.
    bool TryTake(int64_t bytes, std::chrono::milliseconds wait);
    void Close();
    // Exchanges what the two claims stand for (open or not, on one budget): memory handed on
    // with its bytes is neither given back nor taken again.
    void Swap(CMemoryClaim& other);
    int64_t Held() const { return m_held; }

private:
    friend class CMemoryBudget;
    CMemoryBudget* m_budget = nullptr;
    int64_t m_need = 0;
    int64_t m_held = 0;
};

// Bytes taken from a budget, given back when this goes.
class CMemoryReservation
{
public:
    CMemoryReservation() = default;
    CMemoryReservation(CMemoryBudget& budget, int64_t bytes) : m_budget(&budget), m_bytes(bytes) {}
    CMemoryReservation(CMemoryReservation&& other) noexcept : m_budget(other.m_budget), m_bytes(other.m_bytes)
    {
        other.m_budget = nullptr;
        other.m_bytes = 0;
    }
    CMemoryReservation& operator=(CMemoryReservation&& other) noexcept;
    ~CMemoryReservation() { Reset(); }

    int64_t Bytes() const { return m_bytes; }
    // Adds `bytes` already taken from `budget` (the one this holds, when it holds any).
    void Grow(CMemoryBudget& budget, int64_t bytes);
    // Keeps only `bytes` of what is held.
    void Shrink(int64_t bytes);
    void Reset();

private:
    CMemoryBudget* m_budget = nullptr;
    int64_t m_bytes = 0;
};

// An engine-wide budget with a share for each terminal (by its number): what all requests of one
// terminal hold together stays within its share, and all terminals together within the capacity,
// so one terminal's large answers leave room for the others.
class CSharedBudget
{
public:
    CSharedBudget(int64_t capacity, int64_t share) : m_budget(capacity), m_share(share) {}
    CSharedBudget(const CSharedBudget&) = delete;
    CSharedBudget& operator=(const CSharedBudget&) = delete;

    // New limits apply to the next take; what is held stays held.
    void SetLimits(int64_t capacity, int64_t share);
    int64_t Capacity() const { return m_budget.Capacity(); }
    int64_t Share() const;
    int64_t InUse() const { return m_budget.InUse(); }
    int64_t Peak() const { return m_budget.Peak(); }
    void ResetPeak() { m_budget.ResetPeak(); }
    // What the requests of one terminal hold now.
    int64_t TerminalHeld(int terminal);

private:
    friend class CSharedHold;
    // The terminal's counter, the same one for all its requests while any of them keeps it.
    std::shared_ptr<int64_t> Counter(int terminal);
    CMemoryBudget m_budget;
    mutable std::mutex m_lock; // the share and the counters
    int64_t m_share;
    std::map<int, std::weak_ptr<int64_t>> m_terminals;
    size_t m_live = 0; // slots after the last sweep
};

// The longest one slice of a wait for room lasts: a waiter looks at least this often whether it
// must give up (the engine stops, its terminal left).
inline constexpr std::chrono::milliseconds kRoomSlice{50};

// Tries for room within the time it is given; true when the wait is over (taken, or the bytes
// can never fit).
using RoomTry = std::function<bool(std::chrono::milliseconds wait)>;
// Waits one slice of at most `slice` by calling `tryFor`, doing meanwhile what the caller's wait
// does (keep-alives). True when the wait must end now: the engine stops, the terminal left or
// its link is lost.
using RoomSlice = std::function<bool(std::chrono::milliseconds slice, const RoomTry& tryFor)>;

enum class RoomWait
{
    Done,      // `tryFor` said the wait is over
    Ended,     // a slice said the wait must end
    OutOfTime, // no room within the patience
};

// The one rule for waiting on memory that others hold: try at once, then wait in slices of at
// most kRoomSlice until `tryFor` is done, a slice ends the wait, or `patience` is over.
RoomWait WaitForRoom(const RoomTry& tryFor, std::chrono::milliseconds patience, const RoomSlice& waitSlice);

// Bytes that one request holds from a CSharedBudget for its terminal, given back when it goes.
// Not for use by two threads at once.
class CSharedHold
{
public:
    enum class Take
    {
        Taken,
        BeyondShare, // the terminal's share (or the capacity) can never hold them: at once
        NoRoom,      // the engine had no room within the wait
        Ended,       // the caller's wait had to end first (TakeWaiting)
    };
    CSharedHold(CSharedBudget& budget, int terminal);
    ~CSharedHold() { Release(); }
    CSharedHold(const CSharedHold&) = delete;
    CSharedHold& operator=(const CSharedHold&) = delete;

    // Takes `bytes` more, waiting at most `wait` for room engine-wide.
    Take TryTake(int64_t bytes, std::chrono::milliseconds wait);
    // Takes `bytes` more, waiting for room engine-wide through `waitSlice` (WaitForRoom) for up
    // to `patience`: NoRoom when it is over, Ended when a slice ended the wait.
    Take TakeWaiting(int64_t bytes, std::chrono::milliseconds patience, const RoomSlice& waitSlice);
    // Gives back `bytes` of what is held (at most all of it).
    void Give(int64_t bytes);
    void Release() { Give(m_held); }
    int64_t Held() const { return m_held; }

private:
    CSharedBudget& m_budget;
    std::shared_ptr<int64_t> m_terminal;
    int64_t m_held = 0;
};

} // namespace tess
