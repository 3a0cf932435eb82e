// The gate's decisions without sockets: which network an address is in, which waiting
// connection a newcomer displaces when a bound is full, and the bounds on identified sessions.
#include "engine/host/ConnectionGate.h"
#include "engine/host/SourceNetwork.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace tess;

namespace
{

TEST(SourceNetwork, IPv4IsItsSlash24AndIPv6ItsSlash64)
{
    struct Case
    {
        const char* Address;
        const char* Network;
    };
    const Case cases[] = {
        {"192.0.2.7", "192.0.2.0/24"},
        {"192.0.2.255", "192.0.2.0/24"},
        {"192.0.3.7", "192.0.3.0/24"},
        {"127.0.0.1", "127.0.0.0/24"},
        {"127.1.2.3", "127.1.2.0/24"},
        {"::ffff:192.0.2.9", "192.0.2.0/24"}, // mapped: the IPv4 network
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"fe80::1:2:3:4", "fe80::/64"},
        {"00:11:22:33:44:55", "00:11:22:33:44:55"}, // a Bluetooth address is its own
        {"", ""},
        {"not an address", "not an address"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NetworkOf(c.Address), c.Network) << c.Address;
}

// Links that only record whether the gate shut them.
struct FakeLink : ILink
{
    size_t Receive(void*, size_t, int) override { return 0; }
    bool Send(std::span<const ConstBuffer>, int) override { return true; }
    void Shutdown() override { shut = true; }
    void Close() override {}
    bool IsOpen() const override { return !shut; }
    bool shut = false;
};

TEST(ConnectionGate, ANewcomerEndsTheOldestWaitingConnectionOfTheMostCrowdedNetwork)
{
    struct Step
    {
        const char* Source;
        int Ended; // index of the connection the newcomer ends, -1 none
    };
    struct Case
    {
        const char* Name;
        ConnectionLimits Limits;
        std::vector<Step> Steps;
    };
    const auto later = CConnectionGate::Clock::now() + std::chrono::hours(1);
    const Case cases[] = {
        {"engine-wide bound, IPv6 networks",
         {4, 4, 10, 10},
         {{"2001:db8:0:1::1", -1},
          {"2001:db8:0:2::1", -1},
          {"2001:db8:0:2::2", -1},
          {"2001:db8:0:1::5", -1},
          // Full: both /64s hold two; the one with the oldest connection gives it.
          {"2001:db8:0:3::1", 0},
          // Now 0:2 holds two, the others one each: its oldest goes; then 0:1 holds two.
          {"2001:db8:0:1::9", 1},
          {"2001:db8:0:3::2", 3}}},
        {"engine-wide bound, a newcomer from the crowd's own network",
         {3, 3, 10, 10},
         {{"192.0.2.1", -1}, {"192.0.2.2", -1}, {"198.51.100.1", -1}, {"192.0.2.3", 0}, {"192.0.2.1", 1}}},
        {"per-source bound ends the source's own oldest",
         {100, 2, 10, 10},
         {{"192.0.2.1", -1}, {"192.0.2.1", -1}, {"192.0.2.2", -1}, {"192.0.2.1", 0}, {"192.0.2.1", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        CConnectionGate gate;
        gate.SetLimits(c.Limits);
        std::vector<std::unique_ptr<FakeLink>> links;
        std::vector<std::shared_ptr<CGatePlace>> places;
        for (const Step& step : c.Steps) {
            SCOPED_TRACE(step.Source);
            std::vector<bool> before;
            for (const auto& link : links)
                before.push_back(link->shut);
            CConnectionGate::Admission admission = gate.Admit(step.Source, -1, later);
            ASSERT_EQ(admission.Result, CConnectionGate::Verdict::Admitted);
            ASSERT_TRUE(admission.Place);
            links.push_back(std::make_unique<FakeLink>());
            admission.Place->AttachLink(links.back().get());
            places.push_back(admission.Place);
            for (size_t i = 0; i < before.size(); ++i) {
                const bool endedNow = links[i]->shut && !before[i];
                EXPECT_EQ(endedNow, static_cast<int>(i) == step.Ended) << "connection " << i;
                EXPECT_EQ(places[i]->EndFlag().load(), links[i]->shut) << "connection " << i;
            }
        }
        EXPECT_LE(gate.Unidentified(), c.Limits.MaxUnidentified);
        // A place given back after the gate ended it changes nothing.
        const int waiting = gate.Unidentified();
        places[0]->Release();
        EXPECT_EQ(gate.Unidentified(), waiting);
        // Identified: the place goes back once.
        places.back()->Release();
        places.back()->Release();
        EXPECT_EQ(gate.Unidentified(), waiting - 1);
    }
}

TEST(ConnectionGate, ConnectionsWaitingPastTheirDeadlineAreEnded)
{
    CConnectionGate gate;
    gate.SetLimits({});
    const auto now = CConnectionGate::Clock::now();
    FakeLink early, late;
    auto first = gate.Admit("192.0.2.1", -1, now + std::chrono::seconds(5)).Place;
    auto second = gate.Admit("192.0.2.1", -1, now + std::chrono::seconds(50)).Place;
    first->AttachLink(&early);
    second->AttachLink(&late);
    gate.EndOverdue(now + std::chrono::seconds(6));
    EXPECT_TRUE(early.shut);
    EXPECT_FALSE(late.shut);
    EXPECT_EQ(gate.Unidentified(), 1);
    // A link attached after its place was ended is shut at once (a TLS handshake that ended).
    FakeLink secured;
    first->AttachLink(&secured);
    EXPECT_TRUE(secured.shut);
}

TEST(ConnectionGate, IdentifiedSessionsAreBoundedInAllAndPerNetwork)
{
    CConnectionGate gate;
    gate.SetLimits({8, 8, 4, 2});
    std::vector<std::unique_ptr<CSessionPlace>> held;
    auto take = [&](const char* source) {
        held.push_back(std::make_unique<CSessionPlace>());
        return held.back()->Take(gate, source).Reason;
    };
    EXPECT_EQ(take("192.0.2.1"), u"");
    EXPECT_EQ(take("192.0.2.200"), u"");
    EXPECT_EQ(take("192.0.2.3"), kNetworkFullReason);
    EXPECT_EQ(take("198.51.100.1"), u"");
    EXPECT_EQ(take("203.0.113.1"), u"");
    EXPECT_EQ(take("2001:db8::1"), kServerFullReason);
    EXPECT_EQ(gate.Identified(), 4);
    held[0].reset(); // a session of 192.0.2.0/24 ends
    EXPECT_EQ(take("192.0.2.3"), u"");
    EXPECT_EQ(gate.Identified(), 4);
}

TEST(ConnectionGate, DescriptorsKeepRoomForNewConnectionsAndTheEnginesFiles)
{
    // 256: 64 for the engine's files, 96 for connections waiting, 96 for identified sessions.
    EXPECT_EQ(IdentifiedDescriptorRoom(256, 256), 96);
    EXPECT_EQ(IdentifiedDescriptorRoom(256, 10), 182);
    EXPECT_EQ(IdentifiedDescriptorRoom(524288, 256), 524288 - 1024 - 256);
    EXPECT_EQ(IdentifiedDescriptorRoom(16, 256), 1);
    EXPECT_EQ(IdentifiedDescriptorRoom(0, 256), INT64_MAX);
}

} // namespace
