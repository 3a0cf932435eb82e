#include "common/MemoryBudget.h"

#include <algorithm>
#include <utility>

namespace tess
{

void CMemoryBudget::SetCapacity(int64_t bytes)
{
    {
        std::lock_guard guard(m_lock);
        m_capacity = std::max<int64_t>(0, bytes);
    }
    m_freed.notify_all();
}

int64_t CMemoryBudget::Capacity() const
{
    std::lock_guard guard(m_lock);
    return m_capacity;
}

int64_t CMemoryBudget::InUse() const
{
    std::lock_guard guard(m_lock);
    return m_inUse;
}

int CMemoryBudget::Waiting() const
{
    std::lock_guard guard(m_lock);
    return m_waiting;
}

bool CMemoryBudget::TryTake(int64_t bytes, std::chrono::milliseconds wait)
{
    bytes = std::max<int64_t>(0, bytes);
    std::unique_lock lock(m_lock);
    const bool fits = m_freed.wait_for(lock, wait, [&] { return bytes > m_capacity || m_inUse + bytes <= m_capacity; });
    if (!fits || bytes > m_capacity)
        return false;
    m_inUse += bytes;
    return true;
}

void CMemoryBudget::Give(int64_t bytes)
{
    if (bytes <= 0)
        return;
    {
        std::lock_guard guard(m_lock);
        m_inUse = std::max<int64_t>(0, m_inUse - bytes);
    }
    m_freed.notify_all();
}

bool CMemoryBudget::ClaimsSafeLocked(const CMemoryClaim* taker, int64_t bytes) const
{
    if (m_inUse + bytes > m_capacity)
        return false;
    // Each claim as (what it still needs, what it holds), the taker's with the bytes granted.
    std::vector<std::pair<int64_t, int64_t>> open;
    open.reserve(m_claims.size());
    for (const CMemoryClaim* c : m_claims) {
        const int64_t held = c->m_held + (c == taker ? bytes : 0);
        open.emplace_back(c->m_need - held, held);
    }
    // Met in the order of what they still need: if the smallest need cannot be met, none can.
    std::sort(open.begin(), open.end());
    int64_t free = m_capacity - m_inUse - bytes;
    for (const auto& [still, held] : open) {
        if (still > free)
            return false;
        free += held;
    }
    return true;
}

bool CMemoryClaim::Open(CMemoryBudget& budget, int64_t need)
{
    Close();
    need = std::max<int64_t>(0, need);
    std::lock_guard guard(budget.m_lock);
    if (need > budget.m_capacity)
        return false;
    m_budget = &budget;
    m_need = need;
    m_held = 0;
    budget.m_claims.push_back(this);
    return true;
}

bool CMemoryClaim::TryTake(int64_t bytes, std::chrono::milliseconds wait)
{
    if (m_budget == nullptr)
        return false;
    CMemoryBudget& b = *m_budget;
    bytes = std::clamp<int64_t>(bytes, 0, m_need - m_held);
    std::unique_lock lock(b.m_lock);
    ++b.m_waiting;
    const bool safe = b.m_freed.wait_for(lock, wait, [&] { return b.ClaimsSafeLocked(this, bytes); });
    --b.m_waiting;
    if (!safe)
        return false;
    b.m_inUse += bytes;
    m_held += bytes;
    return true;
}

void CMemoryClaim::Close()
{
    if (m_budget == nullptr)
        return;
    {
        std::lock_guard guard(m_budget->m_lock);
        std::erase(m_budget->m_claims, this);
        m_budget->m_inUse = std::max<int64_t>(0, m_budget->m_inUse - m_held);
    }
    m_budget->m_freed.notify_all();
    m_budget = nullptr;
    m_need = 0;
    m_held = 0;
}

CMemoryReservation& CMemoryReservation::operator=(CMemoryReservation&& other) noexcept
{
    if (this != &other) {
        Reset();
        m_budget = other.m_budget;
        m_bytes = other.m_bytes;
        other.m_budget = nullptr;
        other.m_bytes = 0;
    }
    return *this;
}

void CMemoryReservation::Grow(CMemoryBudget& budget, int64_t bytes)
{
    m_budget = &budget;
    m_bytes += std::max<int64_t>(0, bytes);
}

void CMemoryReservation::Shrink(int64_t bytes)
{
    if (m_budget != nullptr && bytes < m_bytes) {
        m_budget->Give(m_bytes - std::max<int64_t>(0, bytes));
        m_bytes = std::max<int64_t>(0, bytes);
    }
}

void CMemoryReservation::Reset()
{
    if (m_budget != nullptr)
        m_budget->Give(m_bytes);
    m_budget = nullptr;
    m_bytes = 0;
}

} // namespace tess
