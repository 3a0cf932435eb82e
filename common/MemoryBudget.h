// Bytes that many threads share under one engine-wide bound: a budget is taken before memory is
// allocated and given back when it is freed, so parallel sessions wait for each other (or are
// refused) instead of growing the process without bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tess
{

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
    // Takes `bytes` once they fit, waiting at most `wait`. False when they did not fit by then;
    // at once when they never can (above the capacity).
    bool TryTake(int64_t bytes, std::chrono::milliseconds wait);
    void Give(int64_t bytes);

private:
    mutable std::mutex m_lock;
    std::condition_variable m_freed;
    int64_t m_capacity;
    int64_t m_inUse = 0;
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
