#include "common/MemoryBudget.h"

#include <algorithm>
#include <utility>

namespace tess
{

struct CMemoryBudget::Waiter
{
    CMemoryClaim* Claim;
    int64_t Bytes;
    bool Granted = false;
    std::condition_variable Wake;
};

void CMemoryBudget::SetCapacity(int64_t bytes)
{
    std::unique_lock lock(m_lock);
    bytes = std::max<int64_t>(0, bytes);
    if (bytes < m_capacity && !m_claims.empty())
        m_safe = false;
    m_capacity = bytes;
    Freed(lock);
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

int64_t CMemoryBudget::Peak() const
{
    std::lock_guard guard(m_lock);
    return m_peak;
}

void CMemoryBudget::ResetPeak()
{
    std::lock_guard guard(m_lock);
    m_peak = m_inUse;
}

int CMemoryBudget::Waiting() const
{
    std::lock_guard guard(m_lock);
    return m_waiting;
}

int CMemoryBudget::PlainWaiting() const
{
    std::lock_guard guard(m_lock);
    return m_plainWaiting;
}

bool CMemoryBudget::TryTake(int64_t bytes, std::chrono::milliseconds wait)
{
    bytes = std::max<int64_t>(0, bytes);
    std::unique_lock lock(m_lock);
    ++m_plainWaiting;
    const bool fits = m_freed.wait_for(lock, wait, [&] { return bytes > m_capacity || m_inUse + bytes <= m_capacity; });
    --m_plainWaiting;
    if (!fits || bytes > m_capacity)
        return false;
    m_inUse += bytes;
    m_peak = std::max(m_peak, m_inUse);
    // Bytes outside every claim: the claims may no longer all be met.
    if (bytes > 0 && !m_claims.empty())
        m_safe = false;
    return true;
}

void CMemoryBudget::Give(int64_t bytes)
{
    if (bytes <= 0)
        return;
    std::unique_lock lock(m_lock);
    m_inUse = std::max<int64_t>(0, m_inUse - bytes);
    Freed(lock);
}

void CMemoryBudget::Freed(std::unique_lock<std::mutex>& lock)
{
    ServeWaitersLocked();
    const bool plain = m_plainWaiting > 0;
    lock.unlock();
    if (plain)
        m_freed.notify_all();
}

bool CMemoryBudget::MayGrantLocked(const CMemoryClaim* taker, int64_t bytes)
{
    const int64_t free = m_capacity - m_inUse;
    if (bytes > free)
        return false;
    // From a state where all claims can be met, the taker can run first when what is free now
    // covers the rest of its need: it then gives back at least what it was granted, and the
    // old order meets the others.
    if (m_safe && taker->m_need - taker->m_held <= free)
        return true;
    return ClaimsSafeLocked(taker, bytes);
}

void CMemoryBudget::GrantLocked(CMemoryClaim* taker, int64_t bytes)
{
    m_inUse += bytes;
    m_peak = std::max(m_peak, m_inUse);
    taker->m_held += bytes;
    m_safe = true; // every grant leaves the claims able to be met
    m_ordered = false;
}

void CMemoryBudget::ServeWaitersLocked()
{
    // Only claims that get memory wake: a step that comes back does not send every waiter
    // through the check.
    for (Waiter* w : m_waiters) {
        if (m_inUse >= m_capacity)
            break;
        if (!w->Granted && MayGrantLocked(w->Claim, w->Bytes)) {
            GrantLocked(w->Claim, w->Bytes);
            w->Granted = true;
            w->Wake.notify_one();
        }
    }
}

bool CMemoryBudget::ClaimsSafeLocked(const CMemoryClaim* taker, int64_t bytes)
{
    if (m_inUse + bytes > m_capacity)
        return false;
    if (!m_ordered) {
        m_order.clear();
        m_order.reserve(m_claims.size());
        for (const CMemoryClaim* c : m_claims)
            m_order.emplace_back(c->m_need - c->m_held, c->m_held);
        std::sort(m_order.begin(), m_order.end());
        m_ordered = true;
    }
    // Met in the order of what they still need: if the smallest need cannot be met, none can.
    // The taker, with the bytes granted, meets its turn earlier; its old entry is skipped.
    const std::pair<int64_t, int64_t> before{taker->m_need - taker->m_held, taker->m_held};
    const std::pair<int64_t, int64_t> after{before.first - bytes, before.second + bytes};
    bool takerMet = false;
    bool oldSkipped = false;
    int64_t free = m_capacity - m_inUse - bytes;
    for (const auto& entry : m_order) {
        if (!takerMet && after.first <= entry.first) {
            if (after.first > free)
                return false;
            free += after.second;
            takerMet = true;
        }
        if (!oldSkipped && entry == before) {
            oldSkipped = true;
            continue;
        }
        if (entry.first > free)
            return false;
        free += entry.second;
    }
    return takerMet || after.first <= free;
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
    // A claim that what is free covers can be met first; a larger one may leave none met.
    if (need > budget.m_capacity - budget.m_inUse)
        budget.m_safe = false;
    budget.m_claims.push_back(this);
    budget.m_ordered = false;
    return true;
}

bool CMemoryClaim::TryTake(int64_t bytes, std::chrono::milliseconds wait)
{
    if (m_budget == nullptr)
        return false;
    CMemoryBudget& b = *m_budget;
    bytes = std::clamp<int64_t>(bytes, 0, m_need - m_held);
    std::unique_lock lock(b.m_lock);
    if (b.MayGrantLocked(this, bytes)) {
        b.GrantLocked(this, bytes);
        return true;
    }
    if (wait <= std::chrono::milliseconds(0))
        return false;
    // Granted by whoever gives memory back, while this waits.
    CMemoryBudget::Waiter self{this, bytes, false, {}};
    b.m_waiters.push_back(&self);
    ++b.m_waiting;
    self.Wake.wait_for(lock, wait, [&] { return self.Granted; });
    --b.m_waiting;
    std::erase(b.m_waiters, &self);
    return self.Granted;
}

void CMemoryClaim::Close()
{
    if (m_budget == nullptr)
        return;
    {
        std::unique_lock lock(m_budget->m_lock);
        std::erase(m_budget->m_claims, this);
        m_budget->m_ordered = false;
        m_budget->m_inUse = std::max<int64_t>(0, m_budget->m_inUse - m_held);
        m_budget->Freed(lock);
    }
    m_budget = nullptr;
    m_need = 0;
    m_held = 0;
}

void CMemoryClaim::Swap(CMemoryClaim& other)
{
    CMemoryBudget* budget = m_budget != nullptr ? m_budget : other.m_budget;
    if (budget == nullptr || this == &other)
        return;
    std::lock_guard guard(budget->m_lock);
    // The budget sees the same (need, held) pairs: its order and safety stay as they were.
    for (const CMemoryClaim*& c : budget->m_claims) {
        if (c == this)
            c = &other;
        else if (c == &other)
            c = this;
    }
    std::swap(m_budget, other.m_budget);
    std::swap(m_need, other.m_need);
    std::swap(m_held, other.m_held);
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

RoomWait WaitForRoom(const RoomTry& tryFor, std::chrono::milliseconds patience, const RoomSlice& waitSlice)
{
    using Clock = std::chrono::steady_clock;
    using Ms = std::chrono::milliseconds;
    if (tryFor(Ms::zero()))
        return RoomWait::Done;
    const auto deadline = Clock::now() + std::clamp<Ms>(patience, Ms::zero(), std::chrono::hours(24 * 365));
    bool done = false;
    const RoomTry within = [&](Ms wait)
    {
        done = tryFor(wait);
        return done;
    };
    for (;;)
    {
        const Ms left = std::chrono::ceil<Ms>(deadline - Clock::now());
        if (left <= Ms::zero())
            return RoomWait::OutOfTime;
        // Room taken in the slice that ended the wait is still taken: it is the caller's now.
        const bool ended = waitSlice(std::min(kRoomSlice, left), within);
        if (done)
            return RoomWait::Done;
        if (ended)
            return RoomWait::Ended;
    }
}

void CSharedBudget::SetLimits(int64_t capacity, int64_t share)
{
    m_budget.SetCapacity(capacity);
    const std::lock_guard guard(m_lock);
    m_share = std::max<int64_t>(0, share);
}

int64_t CSharedBudget::Share() const
{
    const std::lock_guard guard(m_lock);
    return m_share;
}

int64_t CSharedBudget::TerminalHeld(int terminal)
{
    const std::lock_guard guard(m_lock);
    const auto it = m_terminals.find(terminal);
    if (it == m_terminals.end())
        return 0;
    const std::shared_ptr<int64_t> held = it->second.lock();
    return held ? *held : 0;
}

std::shared_ptr<int64_t> CSharedBudget::Counter(int terminal)
{
    const std::lock_guard guard(m_lock);
    std::weak_ptr<int64_t>& slot = m_terminals[terminal];
    std::shared_ptr<int64_t> held = slot.lock();
    if (!held)
    {
        // A terminal's slot goes with its last hold; the map is swept as it grows so that
        // terminals that came and went do not pile up.
        if (m_terminals.size() > 64 && m_terminals.size() > 2 * m_live)
        {
            for (auto it = m_terminals.begin(); it != m_terminals.end();)
                it = it->second.expired() && it->first != terminal ? m_terminals.erase(it) : std::next(it);
            m_live = m_terminals.size();
        }
        held = std::make_shared<int64_t>(0);
        slot = held;
    }
    return held;
}

CSharedHold::CSharedHold(CSharedBudget& budget, int terminal)
    : m_budget(budget), m_terminal(budget.Counter(terminal))
{
}

CSharedHold::Take CSharedHold::TryTake(int64_t bytes, std::chrono::milliseconds wait)
{
    if (bytes <= 0)
        return Take::Taken;
    {
        const std::lock_guard guard(m_budget.m_lock);
        if (bytes > m_budget.m_share - *m_terminal || bytes > m_budget.m_budget.Capacity() - m_held)
            return Take::BeyondShare;
        *m_terminal +=
            bytes; // counted before the wait: two requests of one terminal never both pass the share
    }
    if (!m_budget.m_budget.TryTake(bytes, wait))
    {
        const std::lock_guard guard(m_budget.m_lock);
        *m_terminal -= bytes;
        return Take::NoRoom;
    }
    m_held += bytes;
    return Take::Taken;
}

CSharedHold::Take CSharedHold::TakeWaiting(int64_t bytes, std::chrono::milliseconds patience,
                                           const RoomSlice& waitSlice)
{
    Take take = Take::NoRoom;
    const RoomTry tryFor = [&](std::chrono::milliseconds wait)
    {
        take = TryTake(bytes, wait);
        return take != Take::NoRoom;
    };
    return WaitForRoom(tryFor, patience, waitSlice) == RoomWait::Ended ? Take::Ended : take;
}

void CSharedHold::Give(int64_t bytes)
{
    bytes = std::min(bytes, m_held);
    if (bytes <= 0)
        return;
    m_held -= bytes;
    m_budget.m_budget.Give(bytes);
    const std::lock_guard guard(m_budget.m_lock);
    *m_terminal -= bytes;
}

} // namespace tess
