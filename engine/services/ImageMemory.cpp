#include "engine/services/ImageMemory.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

namespace tess
{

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

namespace
{

std::mutex g_holdsLock;
std::vector<std::shared_ptr<CPictureHold>>& Holds()
{
    static std::vector<std::shared_ptr<CPictureHold>> holds;
    return holds;
}

} // namespace

std::shared_ptr<CPictureHold> ListPictureHold(int terminal, std::function<void()> giveUp)
{
    auto hold = std::make_shared<CPictureHold>(terminal);
    hold->GiveUp = std::move(giveUp);
    const std::lock_guard<std::mutex> guard(g_holdsLock);
    Holds().push_back(hold);
    return hold;
}

void UnlistPictureHold(const std::shared_ptr<CPictureHold>& hold)
{
    if (!hold)
        return;
    {
        const std::lock_guard<std::mutex> guard(g_holdsLock);
        auto& holds = Holds();
        holds.erase(std::remove(holds.begin(), holds.end(), hold), holds.end());
    }
    // Waits for one who found it before it left the list and is giving it up now.
    const std::lock_guard<std::mutex> use(hold->Use);
    hold->Revoked = true;
    hold->GiveUp = nullptr;
}

bool ReclaimPictureHolds(int terminal, std::chrono::seconds bound)
{
    std::vector<std::shared_ptr<CPictureHold>> others;
    {
        const std::lock_guard<std::mutex> guard(g_holdsLock);
        for (const auto& hold : Holds())
            if (hold->Terminal != terminal)
                others.push_back(hold);
    }
    const auto now = std::chrono::steady_clock::now();
    bool freed = false;
    for (const auto& hold : others) {
        // A page at work is skipped, never waited for: its session may itself wait for room.
        std::unique_lock<std::mutex> use(hold->Use, std::try_to_lock);
        if (!use.owns_lock() || hold->Revoked || !hold->Holding || now - hold->Since < bound)
            continue;
        hold->Revoked = true;
        if (hold->GiveUp)
            hold->GiveUp();
        hold->GiveUp = nullptr;
        freed = true;
    }
    return freed;
}

} // namespace tess
