// Log lines written before a terminal has identified (its new connection, refusals, invalid
// requests) are summarised per network (NetworkOf) and kind (message number and description,
// without the additional text that varies from line to line): the first few of a kind
// from one network in an interval are written, the further ones counted and written as one line
// when the interval has ended. A flood of connections thus writes a few lines per network per
// interval, not a line per attempt.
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

// The log line of the lines held back in an interval.
inline constexpr char16_t kRefusalRepeatsLog[] = u"1.333";

// Message numbers written before a terminal is identified (and the lines that summarise or
// bound them). The log's size bound lets them take only what identified sessions leave.
inline constexpr const char16_t* kEarlyLogNumbers[] = {
    u"1.1",   u"1.2",   u"1.3",   u"1.4",   u"1.6",   u"1.226", u"1.237", u"1.238", u"1.239", u"1.240",
    u"1.241", u"1.242", u"1.243", u"1.244", u"1.245", u"1.246", u"1.247", u"1.330", u"1.333", u"1.335"};
bool IsEarlyLogNumber(std::u16string_view internalId);

class CRefusalDigest
{
public:
    using Clock = std::chrono::steady_clock;

    // Lines held back for one network and kind whose interval has ended.
    struct HeldBack
    {
        std::string Network;
        std::u16string Kind; // number and description; empty for networks beyond those followed
        std::u16string Last; // the last line held back (number, description and additional text)
        int64_t Count = 0;
    };

    explicit CRefusalDigest(std::chrono::seconds interval = std::chrono::seconds(60), size_t keys = 4096,
                            int64_t written = 3)
        : m_interval(interval), m_keys(keys), m_written(written)
    {
    }

    // Notes a line of kind `kind` (its number and description) from `source` (an address; empty: a link
    // without one); `text` names the line whole. True when it is to be written now: one of the
    // first `written` of its kind from the source's network in an interval. Beyond `keys`
    // networks and kinds followed at once, lines are counted together and not written. `ended`
    // gets the lines held back in intervals that have ended, to be written as one line each.
    bool Note(std::string_view source, std::u16string_view kind, std::u16string_view text, Clock::time_point now,
              std::vector<HeldBack>& ended);
    // The counts of intervals that have ended by `now` (`all`: of every interval).
    void Flush(Clock::time_point now, bool all, std::vector<HeldBack>& ended);

private:
    struct Interval
    {
        Clock::time_point Start;
        int64_t Seen = 0;
        std::u16string Last;
    };
    void TakeEnded(Clock::time_point now, bool all, std::vector<HeldBack>& ended);

    std::mutex m_lock;
    std::chrono::seconds m_interval;
    size_t m_keys;
    int64_t m_written;
    std::map<std::pair<std::string, std::u16string>, Interval> m_open;
    Interval m_overflow; // lines of networks and kinds beyond m_keys
};

} // namespace tess
