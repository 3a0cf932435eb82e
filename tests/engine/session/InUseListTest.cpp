#include "engine/session/InUseList.h"

#include "engine/link/FrameLayer.h"
#include "tests/engine/host/ConnectionTestSupport.h"
#include "tests/support/HangCeiling.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <gtest/gtest.h>
#include <thread>

using namespace tess;
using namespace tess::test;
using namespace std::chrono_literals;

namespace
{

TEST(InUseList, EntriesKeepTheirOrderAndOnlyTheirOwnKey)
{
    CInUseList list;
    EXPECT_TRUE(list.TryAdd(7, u"/p/TR0007"));
    EXPECT_TRUE(list.TryAdd(3, u"/q/TR0003"));
    EXPECT_FALSE(list.TryAdd(7, u"/p/TR0007"));
    EXPECT_EQ(list.Entries(), (std::vector<std::u16string>{u"7-/p/TR0007", u"3-/q/TR0003"}));

    // Terminal 1 is not terminal 11, even in a folder whose text holds the other's.
    EXPECT_TRUE(list.TryAdd(11, u"/p/TR0011"));
    EXPECT_TRUE(list.TryAdd(1, u"/p/TR0001"));
    list.Remove(1, u"/p/TR0001");
    EXPECT_TRUE(list.Contains(11, u"/p/TR0011"));
    EXPECT_FALSE(list.Contains(1, u"/p/TR0001"));

    // Removing what is not there changes nothing.
    list.Remove(5, u"/p/TR0005");
    list.Remove(7, u"/p/TR00");
    EXPECT_EQ(list.Entries(), (std::vector<std::u16string>{u"7-/p/TR0007", u"3-/q/TR0003", u"11-/p/TR0011"}));
}

TEST(InUseList, ProductTextsCannotForgeOrSplitAnEntry)
{
    CInUseList list;
    // Two product codes of one folder ("nv41", "NV41", or NL41 falling back to NV41) share
    // the entry, so they never synchronise one folder at once.
    ASSERT_TRUE(list.TryAdd(7, u"/srv/nv/TR0007"));
    EXPECT_FALSE(list.TryAdd(7, u"/srv/nv/TR0007"));
    // A folder text holding ";" or "-" is one opaque key, not two entries.
    ASSERT_TRUE(list.TryAdd(7, u"/srv/x;7-/srv/nv/TR0007;"));
    list.Remove(7, u"/srv/x;7-/srv/nv/TR0007;");
    EXPECT_TRUE(list.Contains(7, u"/srv/nv/TR0007"));
}

TEST(InUseList, PauseBetweenPassesHasAFloor)
{
    EXPECT_EQ(InUsePause(0), 100ms);
    EXPECT_EQ(InUsePause(-5), 100ms);
    EXPECT_EQ(InUsePause(10), 1000ms);
    EXPECT_EQ(InUsePause(1), 100ms);
    EXPECT_EQ(InUsePause(100000), 360000ms);
}

TEST(InUseList, OtherTerminalsNeverWait)
{
    CInUseList list;
    ASSERT_EQ(list.Acquire(1, u"/p/TR0001", CSessionWait(0, nullptr), [] { return true; }), InUseWait::Acquired);
    int waits = 0;
    EXPECT_EQ(list.Acquire(11, u"/p/TR0011", CSessionWait(0, nullptr), [&] { return ++waits, true; }), InUseWait::Acquired);
    EXPECT_EQ(list.Acquire(1, u"/other/TR0001", CSessionWait(0, nullptr), [&] { return ++waits, true; }), InUseWait::Acquired);
    EXPECT_EQ(waits, 0);
}

TEST(InUseList, AWaitEndsAtItsBound)
{
    CInUseList list;
    ASSERT_TRUE(list.TryAdd(7, u"/p/TR0007"));
    int waits = 0;
    EXPECT_EQ(list.Acquire(7, u"/p/TR0007", CSessionWait(0, nullptr), [&] { return ++waits, true; }, 350ms), InUseWait::TimedOut);
    EXPECT_GE(waits, 1);
    EXPECT_LE(waits, 4); // at least 100 ms between "99" frames
    EXPECT_EQ(list.Entries().size(), 1u);
}

// Two sessions of one terminal over real sockets: the second sends "99" frames until the
// first releases, then holds the only entry.
TEST(InUseList, SecondSessionReceivesWaitFramesUntilTheFirstEnds)
{
    CInUseList list;
    ASSERT_EQ(list.Acquire(7, u"/p/TR0007", CSessionWait(0, nullptr), [] { return true; }), InUseWait::Acquired);

    LoopbackPair pair;
    ASSERT_TRUE(pair.Ok());
    CSessionInfo session;
    session.Link = pair.Server.get();
    CConnectionSettings settings;
    settings.Type = ConnectionTypeTcp;
    session.AttachSettings(&settings);
    CFrameLayer frames(session);

    // The pace is taken where the frames are sent: a reader that falls behind would find two
    // of them waiting at once.
    std::mutex sentLock;
    std::vector<std::chrono::steady_clock::time_point> sent;
    auto waiter = std::async(std::launch::async, [&] {
        return list.Acquire(7, u"/p/TR0007", CSessionWait(0, nullptr), [&] {
            {
                std::lock_guard<std::mutex> guard(sentLock);
                sent.push_back(std::chrono::steady_clock::now());
            }
            return frames.SendCode(WaitCode, u"", 0);
        });
    });

    for (int i = 0; i < 3; ++i) {
        ClientFrame frame;
        ASSERT_TRUE(ReadClientFrame(pair.Client, frame));
        EXPECT_EQ(frame.Code, "99");
        EXPECT_EQ(frame.Payload, "");
    }
    {
        std::lock_guard<std::mutex> guard(sentLock);
        ASSERT_GE(sent.size(), 3u);
        for (size_t i = 1; i < 3; ++i)
            EXPECT_GE(sent[i] - sent[i - 1], 80ms);
    }
    EXPECT_EQ(waiter.wait_for(0ms), std::future_status::timeout);

    list.Remove(7, u"/p/TR0007");
    ASSERT_EQ(waiter.wait_for(tess::test::kHangCeiling), std::future_status::ready);
    EXPECT_EQ(waiter.get(), InUseWait::Acquired);
    EXPECT_EQ(list.Entries(), std::vector<std::u16string>{u"7-/p/TR0007"});
}

TEST(InUseList, AWaitEndsWhenTheTerminalHasGone)
{
    CInUseList list;
    ASSERT_TRUE(list.TryAdd(7, u"/p/TR0007"));
    LoopbackPair pair;
    ASSERT_TRUE(pair.Ok());
    CSessionInfo session;
    session.Link = pair.Server.get();
    CConnectionSettings settings;
    settings.Type = ConnectionTypeTcp;
    session.AttachSettings(&settings);
    CFrameLayer frames(session);
    ::close(pair.Client);
    pair.Client = -1;

    EXPECT_EQ(list.Acquire(7, u"/p/TR0007", CSessionWait(0, nullptr), [&] { return frames.SendCode(WaitCode, u"", 0); }, 20s),
              InUseWait::LinkLost);
    EXPECT_EQ(list.Entries().size(), 1u);
}

} // namespace

// The pace comes from what the terminal negotiated (2 s: a "99" every 200 ms), not from the
// connection's 10 s.
TEST(InUseList, WaitFramesKeepTheNegotiatedPace)
{
    CInUseList list;
    ASSERT_TRUE(list.TryAdd(7, u"/p/TR0007"));
    CConnectionSettings settings;
    settings.Timeout = 10;
    CSessionInfo session;
    session.AttachSettings(&settings);
    session.SetNegotiatedTimeouts(2, 1);
    int waits = 0;
    EXPECT_EQ(list.Acquire(7, u"/p/TR0007", CSessionWait(session), [&] { return ++waits, true; }, 1050ms),
              InUseWait::TimedOut);
    EXPECT_GE(waits, 4);
    EXPECT_LE(waits, 7);
}

// A 60 s time-out puts 6 s between two passes; the engine's stop ends the wait at once.
TEST(InUseList, EngineStopEndsTheWait)
{
    CInUseList list;
    ASSERT_TRUE(list.TryAdd(7, u"/p/TR0007"));
    std::atomic<bool> stop{false};
    auto waiter = std::async(std::launch::async, [&] {
        return list.Acquire(7, u"/p/TR0007", CSessionWait(60, &stop), [] { return true; });
    });
    std::this_thread::sleep_for(200ms);
    const auto raised = std::chrono::steady_clock::now();
    stop.store(true);
    ASSERT_EQ(waiter.wait_for(tess::test::kHangCeiling), std::future_status::ready);
    EXPECT_EQ(waiter.get(), InUseWait::Stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - raised, tess::test::kHangCeiling);
    EXPECT_EQ(list.Entries().size(), 1u);
}
