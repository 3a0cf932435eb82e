#include "engine/services/HttpMemory.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>

using namespace tess;

namespace
{

// A forwarding that waits for room in the HTTP budget: keep-alives go out at the session's pace
// while it waits, and the wait ends at whatever comes first: room (given back by the keep-alive's
// turn here, as another request would), the stop, a keep-alive that cannot go out, the
// terminal's time-out (4 s: a keep-alive each second) or the exchange's end. Another terminal
// holds 60 of 100 throughout; this one's share is 60.
TEST(HttpMemory, AWaitForRoomSendsKeepAlivesAndEndsAtItsFirstCause)
{
    using Ms = std::chrono::milliseconds;
    enum class AtKeepAlive
    {
        Nothing,
        FreeRoom,
        Stop,
        LoseLink,
    };
    struct Case
    {
        const char* Name;
        int64_t Bytes;
        AtKeepAlive Then;
        Ms ExchangeLeft; // from the start of the take
        HttpHoldEnd Expected;
        int KeepAlives; // -1: at least one
    };
    const Case cases[] = {
        {"fits at once", 40, AtKeepAlive::Nothing, Ms(60'000), HttpHoldEnd::Taken, 0},
        {"beyond the share", 61, AtKeepAlive::Nothing, Ms(60'000), HttpHoldEnd::BeyondShare, 0},
        {"room given back", 60, AtKeepAlive::FreeRoom, Ms(60'000), HttpHoldEnd::Taken, 1},
        {"the stop", 50, AtKeepAlive::Stop, Ms(60'000), HttpHoldEnd::Ended, 1},
        {"the link lost", 50, AtKeepAlive::LoseLink, Ms(60'000), HttpHoldEnd::Ended, 1},
        {"the terminal's time-out", 50, AtKeepAlive::Nothing, Ms(60'000), HttpHoldEnd::NoRoom, -1},
        {"the exchange's end", 50, AtKeepAlive::Nothing, Ms(1'500), HttpHoldEnd::OutOfTime, -1},
        {"the exchange already over", 50, AtKeepAlive::Nothing, Ms(0), HttpHoldEnd::OutOfTime, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        CSharedBudget budget(100, 60);
        CSharedHold other(budget, 2);
        ASSERT_EQ(other.TryTake(60, Ms(0)), CSharedHold::Take::Taken);
        CSharedHold hold(budget, 1);
        std::atomic<bool> stop{false};
        int keepAlives = 0;
        const ForwardWaits waits{CSessionWait(4, &stop), [&]
                                 {
                                     if (++keepAlives > 1)
                                         return true;
                                     if (c.Then == AtKeepAlive::FreeRoom)
                                         other.Give(20);
                                     else if (c.Then == AtKeepAlive::Stop)
                                         stop = true;
                                     return c.Then != AtKeepAlive::LoseLink;
                                 }};
        CForwardPacer pacer(waits);
        const auto start = std::chrono::steady_clock::now();
        const HttpHoldEnd end = TakeHttpMemory(hold, c.Bytes, pacer, waits.Waits, start + c.ExchangeLeft);

        EXPECT_EQ(end, c.Expected);
        EXPECT_EQ(hold.Held(), end == HttpHoldEnd::Taken ? c.Bytes : 0);
        EXPECT_EQ(budget.TerminalHeld(1), hold.Held());
        // What ends the wait at a keep-alive ends it before the next one.
        if (c.KeepAlives >= 0)
        {
            EXPECT_EQ(keepAlives, c.KeepAlives);
        }
        else
        {
            EXPECT_GE(keepAlives, 1);
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::min(c.ExchangeLeft, Ms(4'000)));
        }
    }
}

} // namespace
