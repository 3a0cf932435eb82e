// A gate through which many threads pass work that is cheaper done together: whoever arrives
// while nobody is working leads, takes everything queued (its own item among it) and runs it as
// one batch; the others sleep until their item is done. No thread of its own.
//
//     CBatchGate gate;
//     gate.Pass(&row, [&](const std::vector<void*>& rows) { WriteAllInOneTransaction(rows); });
//     // returns once the batch that held `row` has run; row's results are visible here
//
// Each waiter sleeps on a word of its own, so a finished batch wakes exactly its own threads and
// the one that leads next; nobody else is woken to find its work still pending.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tess
{

class CBatchGate
{
public:
    CBatchGate() = default;
    CBatchGate(const CBatchGate&) = delete;
    CBatchGate& operator=(const CBatchGate&) = delete;

    // Runs `run(items)` for a batch that holds `item`, in this thread or another one, and returns
    // once it has run. Items are run in the order their threads came through, so one thread's
    // items keep their order. `run` must not pass through this gate again; should it throw, the
    // other items of its batch count as run (with whatever results they hold) and the exception
    // goes on to the caller that ran it.
    template <class Run>
    void Pass(void* item, Run&& run)
    {
        Waiter me{item};
        if (!Join(me))
            return;
        std::vector<Waiter*> batch = TakeBatch();
        std::vector<void*> items;
        items.reserve(batch.size());
        for (Waiter* w : batch)
            items.push_back(w->Item);
        try {
            run(static_cast<const std::vector<void*>&>(items));
        } catch (...) {
            // The lead must pass on, or every later caller would wait for ever.
            Release(batch, me);
            throw;
        }
        Release(batch, me);
    }

private:
    struct Waiter
    {
        void* Item;
        std::atomic<uint32_t> State{0};
    };

    // True when the caller leads a batch now; false once another thread has run its item.
    bool Join(Waiter& me);
    std::vector<Waiter*> TakeBatch();
    // Hands the lead to the first thread still queued, then wakes the threads of this batch.
    void Release(const std::vector<Waiter*>& batch, Waiter& me);

    std::mutex m_Lock;
    std::vector<Waiter*> m_Queue; // under m_Lock
    bool m_Leading = false;       // under m_Lock
};

} // namespace tess
