#include "common/BatchGate.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tess
{

namespace
{

constexpr uint32_t kQueued = 0;
constexpr uint32_t kDone = 1;
constexpr uint32_t kLead = 2;

uint32_t WaitWhileQueued(std::atomic<uint32_t>& state)
{
    uint32_t now;
    while ((now = state.load(std::memory_order_acquire)) == kQueued)
        ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state), FUTEX_WAIT_PRIVATE, kQueued, nullptr, nullptr, 0);
    return now;
}

// Once the store is seen the waiter may return and its word be reused; the wake that follows
// can then only reach some other futex waiter early, and every futex waiter checks its own word
// again after waking.
void Wake(std::atomic<uint32_t>& state, uint32_t to)
{
    state.store(to, std::memory_order_release);
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

} // namespace

bool CBatchGate::Join(Waiter& me)
{
    {
        std::lock_guard lock(m_Lock);
        m_Queue.push_back(&me);
        if (!m_Leading) {
            m_Leading = true;
            return true;
        }
    }
    return WaitWhileQueued(me.State) == kLead;
}

std::vector<CBatchGate::Waiter*> CBatchGate::TakeBatch()
{
    std::vector<Waiter*> batch;
    std::lock_guard lock(m_Lock);
    batch.swap(m_Queue);
    return batch;
}

void CBatchGate::Release(const std::vector<Waiter*>& batch, Waiter& me)
{
    Waiter* next = nullptr;
    {
        std::lock_guard lock(m_Lock);
        if (m_Queue.empty())
            m_Leading = false;
        else
            next = m_Queue.front();
    }
    // The next batch starts first: its rows wait on the disk, this batch's only on being woken.
    if (next != nullptr)
        Wake(next->State, kLead);
    for (Waiter* w : batch)
        if (w != &me)
            Wake(w->State, kDone);
}

} // namespace tess
