#include "engine/services/ImageMemory.h"

#include <iterator>
#include <map>
#include <mutex>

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

} // namespace tess
