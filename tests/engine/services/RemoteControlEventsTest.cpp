// The event rows of the remote-control exchange in a real SQLite status database, written and
// read through two connections as the engine and the operator's program do.
#include "common/remote/RemoteControlEvents.h"

#include "common/TextHelpers.h"
#include "common/sqlite/DataBase.h"
#include "common/sqlite/Schema.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

using namespace tess;
using namespace tess::test;

namespace
{

class RemoteControlEventsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::u16string path = Widen(folder / "TessalineStatus.sdf");
        ASSERT_TRUE(engine.Open(path, u"", false));
        ASSERT_TRUE(operatorSide.Open(path, u"", false));
        engine.SetBusyTimeout(kUntestedTimeOutMs);
        operatorSide.SetBusyTimeout(kUntestedTimeOutMs);
        CDataBaseRecordset rs(engine);
        ASSERT_TRUE(rs.Execute(CreateRemoteControllerEventsTable, false));
        ASSERT_TRUE(rs.Execute(u"PRAGMA journal_mode=WAL", false));
        // As the engine runs the status database: its rows live for one run.
        ASSERT_TRUE(rs.Execute(u"PRAGMA synchronous=OFF", false));
        CDataBaseRecordset other(operatorSide);
        ASSERT_TRUE(other.Execute(u"PRAGMA synchronous=OFF", false));
    }

    static std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

    int64_t Rows(const std::u16string& where = u"")
    {
        CDataBaseRecordset rs(engine);
        EXPECT_TRUE(rs.Execute(u"Select Count(*) From RemoteControllerEvents" + where, false));
        rs.MoveNext();
        return StringToInt(rs.GetFieldValue(0));
    }

    TempFolder folder;
    CDataBaseConnection engine;
    CDataBaseConnection operatorSide;
};

} // namespace

TEST_F(RemoteControlEventsTest, BurstInOneMillisecondLosesNothingAndKeepsOrder)
{
    CControllerEventWriter writer(operatorSide, u"S1", EventOrigin::Interface);
    CControllerEventReader reader(engine, u"S1", EventOrigin::Interface);
    constexpr int kEvents = 1000;
    for (int i = 0; i < kEvents; ++i)
        ASSERT_TRUE(writer.Write(WM_KEYDOWN, i, 0, u"0", u"")) << i;
    std::vector<ControllerEvent> events;
    ASSERT_TRUE(reader.Read(events));
    ASSERT_EQ(events.size(), static_cast<size_t>(kEvents));
    for (int i = 0; i < kEvents; ++i) {
        EXPECT_EQ(events[i].WParam, i);
        if (i > 0) {
            EXPECT_GT(events[i].Sequence, events[i - 1].Sequence);
        }
    }
    ASSERT_TRUE(reader.DeleteThrough(events.back().Sequence));
    EXPECT_EQ(Rows(), 0);
}

TEST_F(RemoteControlEventsTest, TextsWithQuotesAndSqlArriveUnchanged)
{
    CControllerEventWriter writer(operatorSide, u"S'1", EventOrigin::Interface);
    const std::u16string texts[] = {u"it's", u"'); Delete From RemoteControllerEvents; --", u"\"double\"",
                                    u"Ünïcödé €", u""};
    for (const auto& t : texts)
        ASSERT_TRUE(writer.Write(WM_RC_SEND_TEXT, 0, -7, t, t + u"2"));
    std::vector<ControllerEvent> events;
    ASSERT_TRUE(CControllerEventReader(engine, u"S'1", EventOrigin::Interface).Read(events));
    ASSERT_EQ(events.size(), std::size(texts));
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].Param1, texts[i]);
        EXPECT_EQ(events[i].Param2, texts[i] + u"2");
        EXPECT_EQ(events[i].Param3, u"");
        EXPECT_EQ(events[i].LParam, -7);
    }
}

TEST_F(RemoteControlEventsTest, ReadersSeeOnlyTheirSessionAndOrigin)
{
    CControllerEventWriter engineOut(engine, u"A", EventOrigin::Engine);
    CControllerEventWriter operatorA(operatorSide, u"A", EventOrigin::Interface);
    CControllerEventWriter operatorB(operatorSide, u"B", EventOrigin::Interface);
    // Written before the reader started: stale, deleted unhandled.
    ASSERT_TRUE(operatorA.Write(WM_KEYDOWN, 1));
    CControllerEventReader reader(engine, u"A", EventOrigin::Interface);
    ASSERT_TRUE(reader.DiscardStale());
    ASSERT_TRUE(operatorA.Write(WM_KEYDOWN, 2));
    ASSERT_TRUE(operatorB.Write(WM_KEYDOWN, 3));
    ASSERT_TRUE(engineOut.Write(WM_RC_SCREEN_UPDATED));
    std::vector<ControllerEvent> events;
    ASSERT_TRUE(reader.Read(events));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].WParam, 2);
    // A row written while the batch is handled survives the batch's delete.
    ASSERT_TRUE(operatorA.Write(WM_KEYDOWN, 4));
    ASSERT_TRUE(reader.DeleteThrough(events[0].Sequence));
    ASSERT_TRUE(reader.Read(events));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].WParam, 4);
    // A wake with no rows deletes nothing.
    ASSERT_TRUE(DeleteSessionEvents(engine, u"A"));
    EXPECT_EQ(Rows(u" Where SessionID='A'"), 0);
    EXPECT_EQ(Rows(u" Where SessionID='B'"), 1);
}

TEST_F(RemoteControlEventsTest, ConcurrentWritersOfBothSidesLoseNothing)
{
    constexpr int kEach = 300;
    std::thread engineSide([&] {
        CControllerEventWriter writer(engine, u"C", EventOrigin::Engine);
        for (int i = 0; i < kEach; ++i)
            EXPECT_TRUE(writer.Write(WM_RC_SCREEN_UPDATED, i));
    });
    std::thread operatorThread([&] {
        CControllerEventWriter writer(operatorSide, u"C", EventOrigin::Interface);
        for (int i = 0; i < kEach; ++i)
            EXPECT_TRUE(writer.Write(WM_MOUSEMOVE, i));
    });
    engineSide.join();
    operatorThread.join();
    EXPECT_EQ(Rows(u" Where EventOrigin=1"), kEach);
    EXPECT_EQ(Rows(u" Where EventOrigin=2"), kEach);
}

TEST(RemoteControlNames, EventAndScreenNames)
{
    // Other tests of this program give their engines a namespace; the names without one first.
    const char* kept = std::getenv("TESS_EVENT_NAMESPACE");
    const std::string saved = kept != nullptr ? kept : "";
    const struct {
        const char* space; // nullptr: unset
        const char* server;
        const char* client;
    } cases[] = {
        {nullptr, "/Tessaline_Remote_Controller_Server_20261213230001123",
         "/Tessaline_Remote_Controller_Client_20261213230001123"},
        {"", "/Tessaline_Remote_Controller_Server_20261213230001123",
         "/Tessaline_Remote_Controller_Client_20261213230001123"},
        {"t4711", "/Tessaline_Remote_Controller_t4711_Server_20261213230001123",
         "/Tessaline_Remote_Controller_t4711_Client_20261213230001123"},
        // Only letters and digits, at most 16 of them: the name stays a valid event name.
        {"a/../b c;17", "/Tessaline_Remote_Controller_abc17_Server_20261213230001123",
         "/Tessaline_Remote_Controller_abc17_Client_20261213230001123"},
        {"x12345678901234567890", "/Tessaline_Remote_Controller_x123456789012345_Server_20261213230001123",
         "/Tessaline_Remote_Controller_x123456789012345_Client_20261213230001123"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.space != nullptr ? c.space : "(unset)");
        if (c.space != nullptr)
            ::setenv("TESS_EVENT_NAMESPACE", c.space, 1);
        else
            ::unsetenv("TESS_EVENT_NAMESPACE");
        EXPECT_EQ(RemoteServerEventName(u"20261213230001123"), c.server);
        EXPECT_EQ(RemoteClientEventName(u"20261213230001123"), c.client);
    }
    if (kept != nullptr)
        ::setenv("TESS_EVENT_NAMESPACE", saved.c_str(), 1);
    else
        ::unsetenv("TESS_EVENT_NAMESPACE");
    EXPECT_EQ(RemoteScreenFilePath(u"/p/RemoteControlTemp", u"42"), u"/p/RemoteControlTemp/42.jpg");
}

TEST_F(RemoteControlEventsTest, ANewWriterStartsAbovePendingRowsOfItsOrigin)
{
    // A window that closed after a burst (its sequence ran ahead of the clock) and a new window
    // of the same session: the new one's first rows must not meet the pending ones.
    constexpr int kBurst = 3000;
    {
        CControllerEventWriter closed(operatorSide, u"S1", EventOrigin::Interface);
        for (int i = 0; i < kBurst; ++i)
            ASSERT_TRUE(closed.Write(WM_KEYUP, i));
    }
    CControllerEventWriter reopened(operatorSide, u"S1", EventOrigin::Interface);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(reopened.Write(WM_KEYDOWN, i)) << i;
    // Other sessions and the other origin do not push it.
    CControllerEventWriter other(engine, u"S1", EventOrigin::Engine);
    EXPECT_TRUE(other.Write(WM_RC_SCREEN_UPDATED));
    CControllerEventReader reader(engine, u"S1", EventOrigin::Interface);
    std::vector<ControllerEvent> events;
    ASSERT_TRUE(reader.Read(events));
    ASSERT_EQ(events.size(), size_t{kBurst + 10});
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(events[kBurst + i].Message, WM_KEYDOWN);
}

TEST(RemoteControlNames, OnlyTheEnginesSessionIdsFormNames)
{
    for (const char16_t* good : {u"20261214021500123", u"1"})
        EXPECT_TRUE(IsEngineSessionId(good)) << ToUtf8(good);
    for (const char16_t* bad : {u"", u"12a", u"../1", u"1/2", u"1 ", u"\u0661", u"1' Or '1'='1"})
        EXPECT_FALSE(IsEngineSessionId(bad)) << ToUtf8(bad);
    EXPECT_FALSE(IsEngineSessionId(std::u16string(65, u'1')));
    EXPECT_EQ(RemoteTakenScreenFilePath(u"/p/RemoteControlTemp", u"42"), u"/p/RemoteControlTemp/_42.jpg");
}
