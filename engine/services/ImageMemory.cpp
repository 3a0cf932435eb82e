#include "engine/services/ImageMemory.h"

#include <iterator>
#include <map>

#include <algorithm>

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

CMemoryBudget& PrintImageMemory()
{
    static CMemoryBudget budget(kDefaultPrintImageMemoryMiB * 1024 * 1024);
    return budget;
}

std::shared_ptr<std::atomic<int64_t>> TerminalPictureMemory(int terminal)
{
    static std::mutex lock;
    static std::map<int, std::weak_ptr<std::atomic<int64_t>>> terminals;
    const std::lock_guard<std::mutex> guard(lock);
    for (auto it = terminals.begin(); it != terminals.end();)
        it = it->second.expired() ? terminals.erase(it) : std::next(it);
    std::weak_ptr<std::atomic<int64_t>>& slot = terminals[terminal];
    std::shared_ptr<std::atomic<int64_t>> held = slot.lock();
    if (!held) {
        held = std::make_shared<std::atomic<int64_t>>(0);
        slot = held;
    }
    return held;
}

} // namespace tess
