// Identical refusals from one source are written twice an interval here; their further repeats
// come out as one count when the interval has ended.
#include "engine/host/RefusalDigest.h"

#include <gtest/gtest.h>

using namespace tess;
using namespace std::chrono_literals;

namespace
{

TEST(RefusalDigest, RepeatsWithinAnIntervalBecomeOneCount)
{
    CRefusalDigest digest(60s, 3, 2);
    const auto t0 = CRefusalDigest::Clock::time_point{} + 1000s;
    struct Step
    {
        std::chrono::seconds At;
        const char* Source;
        const char16_t* Refusal;
        bool Written;
        const char* Ended; // "source count" of each count that comes out, joined
    };
    const Step steps[] = {
        {0s, "192.0.2.1", u"1.6 product A", true, ""},
        {1s, "192.0.2.1", u"1.6 product A", true, ""},
        {1s, "192.0.2.1", u"1.6 product A", false, ""},
        {2s, "192.0.2.1", u"1.6 product A", false, ""},
        {2s, "192.0.2.2", u"1.6 product A", true, ""},  // another source
        {3s, "192.0.2.1", u"1.6 product B", true, ""},  // another refusal
        {4s, "192.0.2.3", u"1.6 product C", true, ""},  // beyond the refusals followed: written
        {5s, "192.0.2.3", u"1.6 product C", true, ""},  // and again, since it is not followed
        {61s, "192.0.2.1", u"1.6 product A", true, "192.0.2.1 2;"}, // A's interval ended
        {62s, "192.0.2.1", u"1.6 product A", true, ""},
        {62s, "192.0.2.1", u"1.6 product A", false, ""},
        {200s, "192.0.2.9", u"1.4 other", true, "192.0.2.1 1;"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.At.count());
        std::vector<CRefusalDigest::HeldBack> ended;
        EXPECT_EQ(digest.Note(step.Source, step.Refusal, t0 + step.At, ended), step.Written);
        std::string counts;
        for (const auto& held : ended)
            counts += held.Source + " " + std::to_string(held.Count) + ";";
        EXPECT_EQ(counts, step.Ended);
    }
}

} // namespace
