// Bytes that many threads share under one engine-wide bound: a budget is taken before memory is
// allocated and given back when it is freed, so parallel sessions wait for each other (or are
// refused) instead of growing the process without bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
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

} // namespace tess
