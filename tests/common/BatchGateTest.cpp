// The batch gate with many threads: work queued while a batch runs goes together in the next
// one, every caller returns only after its own item ran, and a batch that throws neither hangs
// the callers of its batch nor the gate.
#include "common/BatchGate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace tess;

namespace
{

struct Item
{
    int Writer;
    int Seq;
    bool Ran = false;
};

TEST(BatchGate, QueuedWorkRunsTogetherAndEveryCallerSeesItsOwnItemRun)
{
    CBatchGate gate;
    std::mutex seenLock;
    std::vector<std::vector<int>> order(12);
    std::atomic<int> biggest{0};
    std::atomic<int> inside{0};
    std::atomic<int> notRunOnReturn{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 12; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < 100; ++i) {
                Item item{w, i};
                gate.Pass(&item, [&](const std::vector<void*>& items) {
                    // One batch at a time.
                    EXPECT_EQ(inside.fetch_add(1), 0);
                    biggest = std::max(biggest.load(), static_cast<int>(items.size()));
                    {
                        std::lock_guard lock(seenLock);
                        for (void* p : items) {
                            auto* it = static_cast<Item*>(p);
                            order[static_cast<size_t>(it->Writer)].push_back(it->Seq);
                            it->Ran = true;
                        }
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    inside.fetch_sub(1);
                });
                if (!item.Ran)
                    ++notRunOnReturn;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(notRunOnReturn.load(), 0);
    EXPECT_GT(biggest.load(), 1) << "nothing was ever batched";
    for (size_t w = 0; w < order.size(); ++w) {
        ASSERT_EQ(order[w].size(), 100u);
        for (int i = 0; i < 100; ++i)
            EXPECT_EQ(order[w][static_cast<size_t>(i)], i) << "writer " << w;
    }
}

TEST(BatchGate, ABatchThatThrowsHangsNobody)
{
    CBatchGate gate;
    std::atomic<int> thrown{0};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 8; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < 50; ++i) {
                Item item{w, i};
                try {
                    gate.Pass(&item, [&](const std::vector<void*>& items) {
                        for (void* p : items)
                            if (static_cast<Item*>(p)->Seq % 7 == 3)
                                throw std::runtime_error("refused");
                        for (void* p : items)
                            static_cast<Item*>(p)->Ran = true;
                    });
                } catch (const std::runtime_error&) {
                    ++thrown;
                }
                ++done;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(done.load(), 8 * 50);
    EXPECT_GT(thrown.load(), 0);
    // The gate still works afterwards.
    Item last{0, 0};
    gate.Pass(&last, [](const std::vector<void*>& items) {
        for (void* p : items)
            static_cast<Item*>(p)->Ran = true;
    });
    EXPECT_TRUE(last.Ran);
}

} // namespace
