#include "common/MemoryBudget.h"

#include <gtest/gtest.h>

#include <future>

using namespace tess;

namespace
{

constexpr std::chrono::milliseconds kNow{0};

// Claims that each hold a part of what they need: a part is granted only while all of them can
// still be met in some order, so they never all wait for one another.
TEST(MemoryClaims, PartsAreGrantedOnlyWhileEveryClaimCanBeMet)
{
    CMemoryBudget budget(100);
    CMemoryClaim a, b;
    ASSERT_TRUE(a.Open(budget, 60));
    ASSERT_TRUE(b.Open(budget, 60));
    EXPECT_FALSE(CMemoryClaim().Open(budget, 101)); // never fits

    EXPECT_TRUE(a.TryTake(30, kNow));
    EXPECT_TRUE(b.TryTake(10, kNow));
    EXPECT_TRUE(b.TryTake(30, kNow));
    // 20 more for a leaves 10 free: a can still be met, then b.
    EXPECT_TRUE(a.TryTake(20, kNow));
    // 10 more for b would leave both holding 50 and needing 10, with nothing free.
    EXPECT_FALSE(b.TryTake(10, kNow));
    EXPECT_EQ(budget.InUse(), 90);
    // a goes on to its end; b waits for a's close, then is met.
    EXPECT_TRUE(a.TryTake(10, kNow));
    auto rest = std::async(std::launch::async, [&] { return b.TryTake(20, std::chrono::seconds(30)); });
    EXPECT_EQ(rest.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    a.Close();
    EXPECT_TRUE(rest.get());
    EXPECT_EQ(budget.InUse(), 60);
    // What a claim takes never goes beyond its need; its close gives all back.
    EXPECT_TRUE(b.TryTake(50, kNow));
    EXPECT_EQ(b.Held(), 60);
    b.Close();
    EXPECT_EQ(budget.InUse(), 0);
}

} // namespace
