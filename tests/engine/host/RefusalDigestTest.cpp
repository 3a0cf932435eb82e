// Lines before identification of one kind from one network are written twice an interval here;
// the further ones come out as one count when the interval has ended, at a flush, or all at the
// stop; networks beyond those followed are counted together, never written one by one.
#include "engine/host/RefusalDigest.h"

#include <gtest/gtest.h>

using namespace tess;
using namespace std::chrono_literals;

namespace
{

TEST(RefusalDigest, RepeatsWithinAnIntervalBecomeOneCountPerNetwork)
{
    CRefusalDigest digest(60s, 3, 2);
    const auto t0 = CRefusalDigest::Clock::time_point{} + 1000s;
    struct Step
    {
        std::chrono::seconds At;
        const char* Source;
        const char16_t* Kind;
        bool Written;
        const char* Ended; // "network kind count" of each count that comes out, joined
    };
    const Step steps[] = {
        {0s, "192.0.2.1", u"1.6", true, ""},
        {1s, "192.0.2.1", u"1.6", true, ""},
        {1s, "192.0.2.1", u"1.6", false, ""},
        {2s, "192.0.2.77", u"1.6", false, ""}, // another address of the network
        {2s, "198.51.100.2", u"1.6", true, ""}, // another network
        {3s, "192.0.2.1", u"1.1", true, ""},    // another kind
        {4s, "2001:db8::1", u"1.4", false, ""}, // beyond the kinds followed: counted together
        {5s, "2001:db8:0:1::1", u"1.4", false, ""},
        {61s, "192.0.2.1", u"1.6", true, "192.0.2.0/24 1.6 2;"}, // its interval ended
        {62s, "192.0.2.1", u"1.6", true, ""},
        {62s, "192.0.2.1", u"1.6", false, ""},
        {200s, "203.0.113.9", u"1.4", true, "192.0.2.0/24 1.6 1;other networks  2;"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.At.count());
        std::vector<CRefusalDigest::HeldBack> ended;
        EXPECT_EQ(digest.Note(step.Source, step.Kind, step.Kind, t0 + step.At, ended), step.Written);
        std::string counts;
        for (const auto& held : ended)
            counts += held.Network + " " + std::string(held.Kind.begin(), held.Kind.end()) + " " +
                      std::to_string(held.Count) + ";";
        EXPECT_EQ(counts, step.Ended);
    }
    // At the stop the open intervals give their counts too, with the last line held back.
    for (int i = 0; i < 4; ++i) {
        std::vector<CRefusalDigest::HeldBack> ignored;
        digest.Note("203.0.113.9", u"1.4", u"1.4 last " + std::u16string(1, char16_t(u'0' + i)), t0 + 201s, ignored);
    }
    std::vector<CRefusalDigest::HeldBack> ended;
    digest.Flush(t0 + 202s, false, ended);
    EXPECT_TRUE(ended.empty());
    digest.Flush(t0 + 202s, true, ended);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].Network, "203.0.113.0/24");
    EXPECT_EQ(ended[0].Count, 3);
    EXPECT_EQ(ended[0].Last, u"1.4 last 3");
}

} // namespace
