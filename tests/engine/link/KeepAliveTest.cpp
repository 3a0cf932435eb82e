#include "tests/engine/host/ConnectionTestSupport.h"

#include "engine/link/KeepAlive.h"
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace tess;
using namespace tess::test;

namespace
{

struct KeepAliveFixture : ::testing::Test
{
    void SetUp() override
    {
        ASSERT_TRUE(pair.Ok());
        settings.Type = ConnectionTypeTcp;
        settings.Timeout = 0;
        session.AttachSettings(&settings);
        session.Link = pair.Server.get();
        frames = std::make_unique<CFrameLayer>(session);
    }
    LoopbackPair pair;
    CConnectionSettings settings;
    CSessionInfo session;
    std::unique_ptr<CFrameLayer> frames;
};

} // namespace

TEST_F(KeepAliveFixture, SendsEmptyKeepAliveFramesAndLogsEach)
{
    std::atomic<int> logged{0};
    CKeepAliveThread keepAlive(*frames);
    keepAlive.SetLog([&](std::u16string_view id, std::u16string_view text) {
        if (id == u"1.152" && text == u"Sent Keep Alive.")
            ++logged;
    });
    ASSERT_TRUE(keepAlive.Start());
    EXPECT_FALSE(keepAlive.Start()); // one at a time
    for (int i = 0; i < 3; ++i) {
        ClientFrame f;
        ASSERT_TRUE(ReadClientFrame(pair.Client, f));
        EXPECT_EQ(f.Raw, std::string("\x16" "960000\x17"));
    }
    keepAlive.Stop();
    EXPECT_FALSE(keepAlive.IsRunning());
    // Whatever was sent before the stop is all there is: one log line per frame.
    std::string rest = ReadAvailable(pair.Client, 300);
    EXPECT_EQ(rest.size() % 8, 0u);
    EXPECT_EQ(logged.load(), 3 + static_cast<int>(rest.size() / 8));
}

TEST_F(KeepAliveFixture, StopBeforeFirstCycleSendsNothing)
{
    settings.Timeout = 10;
    session.AttachSettings(&settings);
    CKeepAliveThread keepAlive(*frames);
    ASSERT_TRUE(keepAlive.Start());
    auto start = std::chrono::steady_clock::now();
    keepAlive.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, tess::test::kHangCeiling);
    EXPECT_EQ(ReadAvailable(pair.Client, 200), "");
    keepAlive.Stop(); // a second stop does nothing
}

TEST(StatusThread, WritesEveryPeriodUntilStopped)
{
    std::mutex sessionLock;
    int progress = 0;
    std::vector<int> rows;
    CStatusThread status([&] {
        std::lock_guard<std::mutex> g(sessionLock);
        rows.push_back(progress);
    });
    ASSERT_TRUE(status.Start());
    {
        std::lock_guard<std::mutex> g(sessionLock);
        progress = 42;
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::lock_guard<std::mutex> g(sessionLock);
            return !rows.empty() && rows.back() == 42;
        },
        kHangCeilingMs));
    status.Stop();
    size_t after;
    {
        std::lock_guard<std::mutex> g(sessionLock);
        after = rows.size();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard<std::mutex> g(sessionLock);
    EXPECT_EQ(rows.size(), after);
}
