// Identical refusals from one source within an interval are logged a few times, and their further
// repeats as one line with a count: a source that retries a refused identification as fast as it
// can grows the log by a few lines per interval, not by a line per attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tess
{

// The log line of the repeats held back in an interval.
inline constexpr char16_t kRefusalRepeatsLog[] = u"1.333";

class CRefusalDigest
{
public:
    using Clock = std::chrono::steady_clock;

    // Repeats held back for one refusal whose interval has ended.
    struct HeldBack
    {
        std::string Source;
        std::u16string Refusal;
        int64_t Count = 0;
    };

    explicit CRefusalDigest(std::chrono::seconds interval = std::chrono::seconds(60), size_t keys = 4096,
                            int64_t written = 3)
        : m_interval(interval), m_keys(keys), m_written(written)
    {
    }

    // Notes a refusal (`refusal` names it whole: message number and reason). True when it is to
    // be written now: one of the first `written` of its kind from `source` in an interval. `ended` gets the
    // repeats held back in intervals that have ended, to be written as one line each.
    bool Note(std::string_view source, std::u16string_view refusal, Clock::time_point now,
              std::vector<HeldBack>& ended);

private:
    struct Interval
    {
        Clock::time_point Start;
        int64_t Seen = 0;
    };

    std::mutex m_lock;
    std::chrono::seconds m_interval;
    size_t m_keys; // refusals followed at once; beyond them every refusal is written
    int64_t m_written;
    std::map<std::pair<std::string, std::u16string>, Interval> m_open;
};

} // namespace tess
