#include "common/MemoryBudget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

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

// The plain rule a grant must keep: with the bytes granted, the open claims met in the order of
// what they still need each find it free, and give back what they hold.
struct ClaimModel
{
    int64_t Need = 0;
    int64_t Held = 0;
    bool Open = false;
};

bool ModelAllows(const std::vector<ClaimModel>& claims, int64_t capacity, int64_t inUse, size_t taker, int64_t bytes)
{
    if (inUse + bytes > capacity)
        return false;
    std::vector<std::pair<int64_t, int64_t>> open;
    for (size_t i = 0; i < claims.size(); ++i)
        if (claims[i].Open) {
            const int64_t held = claims[i].Held + (i == taker ? bytes : 0);
            open.emplace_back(claims[i].Need - held, held);
        }
    std::sort(open.begin(), open.end());
    int64_t free = capacity - inUse - bytes;
    for (const auto& [still, held] : open) {
        if (still > free)
            return false;
        free += held;
    }
    return true;
}

// Random claims opened, stepped, closed beside plain takes and capacity changes: every grant
// and refusal agrees with the plain rule, whether the budget decides it by the short way (what
// is free covers the taker's rest) or by the full check.
TEST(MemoryClaims, GrantsAgreeWithThePlainRuleOverRandomStates)
{
    std::mt19937 random(20261216);
    for (int round = 0; round < 200; ++round) {
        int64_t capacity = 40 + static_cast<int64_t>(random() % 60);
        CMemoryBudget budget(capacity);
        constexpr size_t kClaims = 6;
        std::vector<std::unique_ptr<CMemoryClaim>> claims;
        std::vector<ClaimModel> model(kClaims);
        for (size_t i = 0; i < kClaims; ++i)
            claims.push_back(std::make_unique<CMemoryClaim>());
        int64_t inUse = 0;
        int64_t plain = 0;
        for (int op = 0; op < 400; ++op) {
            const size_t i = random() % kClaims;
            ClaimModel& m = model[i];
            const unsigned kind = random() % 20;
            if (kind < 3) {
                const int64_t need = static_cast<int64_t>(random() % (capacity + 10));
                inUse -= m.Held;
                m = ClaimModel{};
                const bool opened = claims[i]->Open(budget, need);
                EXPECT_EQ(opened, need <= capacity);
                m.Open = opened;
                m.Need = opened ? need : 0;
            } else if (kind < 4) {
                claims[i]->Close();
                inUse -= m.Held;
                m = ClaimModel{};
            } else if (kind < 5) {
                const int64_t bytes = static_cast<int64_t>(random() % 8);
                if (budget.TryTake(bytes, kNow)) {
                    inUse += bytes;
                    plain += bytes;
                } else {
                    EXPECT_GT(inUse + bytes, capacity);
                }
            } else if (kind < 6) {
                const int64_t bytes = std::min<int64_t>(plain, static_cast<int64_t>(random() % 8));
                budget.Give(bytes);
                inUse -= bytes;
                plain -= bytes;
            } else if (kind < 7) {
                capacity = std::max<int64_t>(20, capacity + static_cast<int64_t>(random() % 21) - 10);
                budget.SetCapacity(capacity);
            } else if (m.Open) {
                const int64_t bytes = std::min<int64_t>(m.Need - m.Held, static_cast<int64_t>(random() % 12));
                const bool expected = ModelAllows(model, capacity, inUse, i, bytes);
                ASSERT_EQ(claims[i]->TryTake(bytes, kNow), expected)
                    << "round " << round << " op " << op << " claim " << i << " bytes " << bytes;
                if (expected) {
                    m.Held += bytes;
                    inUse += bytes;
                }
            }
            ASSERT_EQ(budget.InUse(), inUse);
            ASSERT_EQ(claims[i]->Held(), m.Held);
        }
    }
}

// Memory that comes back goes to the waiting claim it is safe for; the one it would jam keeps
// waiting, and a later close lets it in.
TEST(MemoryClaims, FreedMemoryGoesToTheWaiterItIsSafeFor)
{
    CMemoryBudget budget(100);
    CMemoryClaim a, b, c;
    ASSERT_TRUE(a.Open(budget, 60));
    ASSERT_TRUE(b.Open(budget, 60));
    ASSERT_TRUE(c.Open(budget, 20));
    ASSERT_TRUE(a.TryTake(50, kNow));
    ASSERT_TRUE(b.TryTake(30, kNow));
    ASSERT_TRUE(c.TryTake(10, kNow));
    ASSERT_TRUE(budget.TryTake(10, kNow)); // the budget is full
    // b first in line: 10 more for it would leave nothing free and every claim short.
    auto forB = std::async(std::launch::async, [&] { return b.TryTake(10, std::chrono::minutes(5)); });
    while (budget.Waiting() < 1)
        std::this_thread::yield();
    auto forA = std::async(std::launch::async, [&] { return a.TryTake(10, std::chrono::minutes(5)); });
    while (budget.Waiting() < 2)
        std::this_thread::yield();
    budget.Give(10);
    EXPECT_TRUE(forA.get());
    EXPECT_EQ(budget.Waiting(), 1);
    EXPECT_EQ(b.Held(), 30);
    a.Close();
    EXPECT_TRUE(forB.get());
    EXPECT_EQ(b.Held(), 40);
    EXPECT_EQ(budget.InUse(), 40 + 10);
}

// A claim handed on with what it holds: the budget sees the same claims, nothing is given back
// or taken again, and the one that holds it now gives it back.
TEST(MemoryClaims, SwappedClaimsKeepWhatTheyHold)
{
    CMemoryBudget budget(100);
    auto met = std::make_unique<CMemoryClaim>();
    CMemoryClaim reader, other;
    ASSERT_TRUE(met->Open(budget, 70));
    ASSERT_TRUE(met->TryTake(70, kNow));
    met->Swap(reader); // into a closed claim
    EXPECT_EQ(reader.Held(), 70);
    EXPECT_EQ(met->Held(), 0);
    met.reset();
    EXPECT_EQ(budget.InUse(), 70);
    // Both open: still one budget's worth of claims, and the check sees them as they are.
    ASSERT_TRUE(other.Open(budget, 50));
    ASSERT_TRUE(other.TryTake(20, kNow));
    reader.Swap(other);
    EXPECT_EQ(reader.Held(), 20);
    EXPECT_EQ(other.Held(), 70);
    EXPECT_FALSE(reader.TryTake(20, kNow)); // 10 free
    other.Close();
    EXPECT_EQ(budget.InUse(), 20);
    EXPECT_TRUE(reader.TryTake(30, kNow));
    reader.Close();
    EXPECT_EQ(budget.InUse(), 0);
}

// One terminal's requests together stay within its share however many there are; the others
// still find room, and what a request held comes back with it.
TEST(SharedBudget, ATerminalsRequestsStayWithinItsShareAndLeaveRoomForOthers)
{
    CSharedBudget budget(100, 40);
    std::vector<std::unique_ptr<CSharedHold>> first;
    for (int i = 0; i < 4; ++i)
        first.push_back(std::make_unique<CSharedHold>(budget, 1));
    EXPECT_EQ(first[0]->TryTake(25, kNow), CSharedHold::Take::Taken);
    EXPECT_EQ(first[1]->TryTake(15, kNow), CSharedHold::Take::Taken);
    EXPECT_EQ(first[2]->TryTake(1, kNow), CSharedHold::Take::BeyondShare);
    EXPECT_EQ(budget.TerminalHeld(1), 40);
    CSharedHold second(budget, 2), third(budget, 3);
    EXPECT_EQ(second.TryTake(40, kNow), CSharedHold::Take::Taken);
    EXPECT_EQ(third.TryTake(30, kNow), CSharedHold::Take::NoRoom); // 20 left engine-wide
    EXPECT_EQ(budget.TerminalHeld(3), 0);
    EXPECT_EQ(third.TryTake(41, kNow), CSharedHold::Take::BeyondShare);
    // A waiter gets its room as soon as another request gives it back.
    auto waited = std::async(std::launch::async, [&] { return third.TryTake(30, std::chrono::minutes(5)); });
    first[0]->Give(10);
    first[0].reset();
    EXPECT_EQ(waited.get(), CSharedHold::Take::Taken);
    EXPECT_EQ(budget.TerminalHeld(1), 15);
    EXPECT_EQ(budget.InUse(), 85);
    // Ended requests give everything back.
    first.clear();
    second.Release();
    EXPECT_EQ(budget.InUse(), 30);
    EXPECT_EQ(budget.TerminalHeld(1), 0);
    EXPECT_EQ(budget.TerminalHeld(2), 0);
}

// Terminals that came and went leave no slot behind for ever, and a terminal's count survives
// the sweep.
TEST(SharedBudget, SlotsOfTerminalsThatLeftAreSwept)
{
    CSharedBudget budget(1000, 10);
    CSharedHold kept(budget, 7);
    ASSERT_EQ(kept.TryTake(5, kNow), CSharedHold::Take::Taken);
    for (int terminal = 100; terminal < 5000; ++terminal)
    {
        CSharedHold passing(budget, terminal);
        ASSERT_EQ(passing.TryTake(10, kNow), CSharedHold::Take::Taken);
    }
    EXPECT_EQ(budget.TerminalHeld(7), 5);
    CSharedHold again(budget, 7);
    EXPECT_EQ(again.TryTake(6, kNow), CSharedHold::Take::BeyondShare);
    EXPECT_EQ(budget.InUse(), 5);
}

// A wait for room ends within one slice of what ends it: room given back by another thread,
// limits lowered so that the bytes can never fit, the caller's wait ended; bytes that fit or can
// never fit are answered without a slice, and one that finds no room within its patience stops
// asking then. Another terminal holds 60 of 100 throughout; the waiter's share is 60.
TEST(SharedBudget, AWaitForRoomEndsWithinASliceOfItsCause)
{
    using Ms = std::chrono::milliseconds;
    using Take = CSharedHold::Take;
    enum class Cause
    {
        None,
        Freed,   // the other terminal gives 20 back
        Lowered, // the share drops to 40
        Ended,   // the caller's wait ends
    };
    struct Case
    {
        const char* Name;
        int64_t Bytes;
        Cause What;
        Ms Patience;
        Take Expected;
        bool Waits;
    };
    const Case cases[] = {
        {"fits at once", 40, Cause::None, Ms(60'000), Take::Taken, false},
        {"beyond the share at once", 61, Cause::None, Ms(60'000), Take::BeyondShare, false},
        {"room freed mid-wait", 60, Cause::Freed, Ms(60'000), Take::Taken, true},
        {"share lowered mid-wait", 50, Cause::Lowered, Ms(60'000), Take::BeyondShare, true},
        {"ended mid-wait", 50, Cause::Ended, Ms(60'000), Take::Ended, true},
        {"out of patience", 50, Cause::None, Ms(120), Take::NoRoom, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        CSharedBudget budget(100, 60);
        CSharedHold other(budget, 2);
        ASSERT_EQ(other.TryTake(60, kNow), Take::Taken);
        CSharedHold hold(budget, 1);

        std::atomic<int> slices{0};
        std::atomic<bool> ended{false};
        std::promise<void> waiting;
        std::vector<Ms> lengths; // the waiter's thread only
        const RoomSlice slice = [&](Ms length, const RoomTry& tryFor)
        {
            lengths.push_back(length);
            if (slices.fetch_add(1) == 0)
                waiting.set_value();
            tryFor(length);
            return ended.load();
        };
        int causeAt = -1;
        std::thread cause;
        if (c.What != Cause::None)
            cause = std::thread(
                [&, started = waiting.get_future()]
                {
                    started.wait();
                    if (c.What == Cause::Freed)
                        other.Give(20);
                    else if (c.What == Cause::Lowered)
                        budget.SetLimits(100, 40);
                    else
                        ended = true;
                    causeAt = slices.load();
                });

        const auto start = std::chrono::steady_clock::now();
        const Take take = hold.TakeWaiting(c.Bytes, c.Patience, slice);
        const auto waited = std::chrono::steady_clock::now() - start;
        if (cause.joinable())
            cause.join();

        EXPECT_EQ(take, c.Expected);
        EXPECT_EQ(hold.Held(), take == Take::Taken ? c.Bytes : 0);
        EXPECT_EQ(budget.TerminalHeld(1), hold.Held());
        EXPECT_EQ(slices.load() > 0, c.Waits);
        if (c.What != Cause::None)
        {
            EXPECT_LE(slices.load() - causeAt, 1); // the slice it came in, or the next one
        }
        Ms total{0};
        for (const Ms length : lengths)
        {
            EXPECT_GT(length, Ms(0));
            EXPECT_LE(length, kRoomSlice);
            total += length;
        }
        if (c.Expected == Take::NoRoom)
        {
            // All the patience was spent, and no slice went beyond it (each rounded up to 1 ms).
            EXPECT_GE(waited, c.Patience);
            EXPECT_LE(total, c.Patience + Ms(static_cast<int64_t>(lengths.size())));
        }
    }
}

} // namespace
