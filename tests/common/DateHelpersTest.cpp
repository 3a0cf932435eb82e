#include "common/DateHelpers.h"

#include "common/TextHelpers.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tess;
using tess::test::CommandLine;

namespace
{

// Sets the process's zone for one test and puts the old one back.
class ZoneGuard
{
  public:
    explicit ZoneGuard(const char* zone)
    {
        const char* old = getenv("TZ");
        hadOld_ = old != nullptr;
        if (hadOld_)
            old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneGuard()
    {
        if (hadOld_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    bool hadOld_ = false;
    std::string old_;
};

// Restores the system clock when a test that replaced it ends.
struct ClockGuard
{
    ~ClockGuard() { SetLocalClockSource({}); }
};

std::string U8(const std::u16string& text)
{
    return ToUtf8(text);
}

std::u16string U16(const std::string& text)
{
    return FromUtf8(text);
}

// Milliseconds since 1970 of a clock reading, reading the fields as UTC (the tests' own arithmetic).
int64_t ReadingMs(const LocalDateTime& t)
{
    struct tm tm = {};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    return static_cast<int64_t>(timegm(&tm)) * 1000 + t.millisecond;
}

LocalDateTime ReadingOf(int64_t ms)
{
    const time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm tm = {};
    gmtime_r(&seconds, &tm);
    return {tm.tm_year + 1900,
            tm.tm_mon + 1,
            tm.tm_mday,
            tm.tm_hour,
            tm.tm_min,
            tm.tm_sec,
            static_cast<int32_t>(ms % 1000)};
}

std::string IdOf(int64_t ms)
{
    char buf[32];
    const LocalDateTime t = ReadingOf(ms);
    snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%03d", t.year, t.month, t.day, t.hour, t.minute,
             t.second, t.millisecond);
    return buf;
}

int64_t IdMs(const std::u16string& id)
{
    const std::string s = U8(id);
    LocalDateTime t{std::stoi(s.substr(0, 4)), std::stoi(s.substr(4, 2)),  std::stoi(s.substr(6, 2)),
                    std::stoi(s.substr(8, 2)), std::stoi(s.substr(10, 2)), std::stoi(s.substr(12, 2)),
                    std::stoi(s.substr(14, 3))};
    return ReadingMs(t);
}

bool IsId(const std::u16string& id)
{
    if (id.size() != 17)
        return false;
    for (char16_t c : id)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

// A reading safely later than every identifier this process has made so far.
int64_t FreshReadingMs()
{
    SetLocalClockSource([] { return LocalDateTime{2001, 1, 1, 0, 0, 0, 0}; });
    return IdMs(MakeUniqueId()) + 3600 * 1000;
}

struct Zone
{
    const char* name;
    const char* standardOffset; // for `date`
    const char* daylightOffset;
    const char* springDay; // the day the clock goes forward
    const char* autumnDay; // the day the clock goes back
};

const Zone kZones[] = {
    {"Europe/Lisbon", "+0000", "+0100", "2024-03-31", "2024-10-27"},
    {"America/New_York", "-0500", "-0400", "2024-03-10", "2024-11-03"},
};

std::string Compact(const std::string& isoDate)
{
    return isoDate.substr(0, 4) + isoDate.substr(5, 2) + isoDate.substr(8, 2);
}

std::string ShiftIso(const std::string& isoDate, int days)
{
    struct tm tm = {};
    tm.tm_year = std::stoi(isoDate.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(isoDate.substr(5, 2)) - 1;
    tm.tm_mday = std::stoi(isoDate.substr(8, 2)) + days;
    tm.tm_hour = 12;
    const time_t t = timegm(&tm);
    gmtime_r(&t, &tm);
    char buf[16];
    strftime(buf, sizeof buf, "%F", &tm);
    return buf;
}

// Runs `date -f` once over many inputs (one answer line per input line).
std::vector<std::string> DateAnswers(const std::string& zone, const std::vector<std::string>& inputs,
                                     const std::string& format)
{
    tess::test::TempFolder folder;
    const std::string file = folder / "inputs";
    std::string text;
    for (const auto& line : inputs)
        text += line + '\n';
    tess::test::WriteFile(file, text);
    const std::string output = tess::test::CommandOutput("TZ=" + zone + " date -f '" + file + "' '" + format + "'");
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// What `date` says each local time in the zone is in UTC (YYYYMMDDHHMMSS). A local time that occurs
// twice is its first occurrence; one that never occurs is read with the offset in force before the
// change (standard time in spring).
std::vector<std::string> DateLocalToUtc(const Zone& zone, const std::vector<std::string>& locals)
{
    std::vector<std::string> withStandard, withDaylight;
    for (const auto& local : locals)
    {
        withStandard.push_back(local + " " + zone.standardOffset);
        withDaylight.push_back(local + " " + zone.daylightOffset);
    }
    const auto standard = DateAnswers("UTC", withStandard, "+%s");
    const auto daylight = DateAnswers("UTC", withDaylight, "+%s");
    if (standard.size() != locals.size() || daylight.size() != locals.size())
        return {};
    std::vector<std::string> moments;
    for (size_t i = 0; i < locals.size(); ++i)
    {
        moments.push_back("@" + standard[i]);
        moments.push_back("@" + daylight[i]);
    }
    const auto backToLocal = DateAnswers(zone.name, moments, "+%F %T");
    if (backToLocal.size() != moments.size())
        return {};
    std::vector<std::string> chosen;
    for (size_t i = 0; i < locals.size(); ++i)
    {
        const bool standardExists = backToLocal[2 * i] == locals[i];
        const bool daylightExists = backToLocal[2 * i + 1] == locals[i];
        const long long s = std::stoll(standard[i]), d = std::stoll(daylight[i]);
        long long t = s;
        if (standardExists && daylightExists)
            t = std::min(s, d);
        else if (daylightExists)
            t = d;
        chosen.push_back("@" + std::to_string(t));
    }
    return DateAnswers("UTC", chosen, "+%Y%m%d%H%M%S");
}

} // namespace

TEST(DateHelpers, ZeroPadNumber)
{
    const struct
    {
        int32_t value, width;
        std::u16string expected;
    } cases[] = {
        {7, 2, u"07"}, {2024, 4, u"2024"}, {12345, 3, u"345"},
        {5, 0, u""},   {5, -1, u""},       {0, 9, u"000000000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZeroPadNumber(c.value, c.width), c.expected) << c.value << "/" << c.width;
}

TEST(DateHelpers, FormatTexts)
{
    EXPECT_EQ(FormatDateText(u"20240701"), u"2024-07-01");
    EXPECT_EQ(FormatTimeText(u"090503007"), u"09:05:03.007");
    EXPECT_EQ(FormatDateText(u""), u"");
    EXPECT_EQ(FormatTimeText(u""), u"");
    EXPECT_EQ(FormatDateText(u"2024"), u"2024--");
    EXPECT_EQ(FormatTimeText(u"0905"), u"09:05:.");
}

TEST(DateHelpers, ClockReadingGivesDateAndTimeTexts)
{
    ClockGuard restore;
    SetLocalClockSource([] { return LocalDateTime{2024, 7, 1, 9, 5, 3, 7}; });
    std::u16string date, time;
    GetLocalDateTimeText(&date, &time);
    EXPECT_EQ(date, u"20240701");
    EXPECT_EQ(time, u"090503007");
    GetLocalDateTimeText(nullptr, &time);
    GetLocalDateTimeText(&date, nullptr);
    GetLocalDateTimeText(nullptr, nullptr);
}

TEST(DateHelpers, SystemClockReadingMatchesDate)
{
    std::u16string date, time;
    GetLocalDateTimeText(&date, &time);
    ASSERT_EQ(date.size(), 8u);
    ASSERT_EQ(time.size(), 9u);
    const std::string before = U8(date);
    const std::string now = CommandLine("date +%Y%m%d");
    // Only a run across midnight can see two different days.
    if (now != before)
    {
        EXPECT_EQ(U8(AddDaysToDate(date, 1)), now);
    }
}

TEST(DateHelpers, AddDaysToDateEdgeCases)
{
    ZoneGuard zone("Europe/Lisbon");
    const struct
    {
        const char16_t* date;
        int32_t days;
        const char16_t* expected;
        DateError error;
    } cases[] = {
        {u"20240301", -1, u"20240229", DateError::None},
        {u"20241231", 1, u"20250101", DateError::None},
        {u"20240431", 0, u"20240501", DateError::None},
        {u"20230228", 1, u"20230301", DateError::None},
        {u"19700102", -5, u"00000000", DateError::None},
        {u"30001231", 1, u"00000000", DateError::None},
        {u"19691231", 1, u"", DateError::Fail},
        {u"20241301", 1, u"", DateError::Fail},
        {u"20240001", 1, u"", DateError::Fail},
        {u"20240132", 1, u"", DateError::Fail},
        {u"20240100", 1, u"", DateError::Fail},
        {u"2024", 1, u"", DateError::Fail},
        {u"", 1, u"", DateError::Fail},
        {u"abcdefgh", 1, u"", DateError::Fail},
        {u"30010101", 0, u"", DateError::InvalidArgument},
    };
    for (const auto& c : cases)
    {
        DateError error = DateError::InvalidArgument;
        if (c.error == DateError::InvalidArgument)
            error = DateError::None;
        EXPECT_EQ(AddDaysToDate(c.date, c.days, &error), c.expected) << U8(c.date) << " " << c.days;
        EXPECT_EQ(error, c.error) << U8(c.date) << " " << c.days;
    }
    EXPECT_EQ(AddDaysToDate(u"20240101", INT32_MAX), u"00000000");
    EXPECT_EQ(AddDaysToDate(u"20240101", INT32_MIN), u"00000000");
}

TEST(DateHelpers, DaysBetweenDatesEdgeCases)
{
    ZoneGuard zone("Europe/Lisbon");
    EXPECT_EQ(DaysBetweenDates(u"20231231", u"20240101"), 1);
    EXPECT_EQ(DaysBetweenDates(u"20240101", u"20231231"), 1);
    EXPECT_EQ(DaysBetweenDates(u"20240615", u"20240615"), 0);
    EXPECT_EQ(DaysBetweenDates(u"19700101", u"30001231"), 376564);
    DateError error = DateError::None;
    EXPECT_EQ(DaysBetweenDates(u"20241301", u"20240101", &error), -1);
    EXPECT_EQ(error, DateError::Fail);
    EXPECT_EQ(DaysBetweenDates(u"20240101", u"19691231", &error), -1);
    EXPECT_EQ(error, DateError::Fail);
    EXPECT_EQ(DaysBetweenDates(u"20240101", u"30010101", &error), -1);
    EXPECT_EQ(error, DateError::InvalidArgument);
    EXPECT_EQ(DaysBetweenDates(u"20240101", u"20240102", &error), 1);
    EXPECT_EQ(error, DateError::None);
}

TEST(DateHelpers, LocalToUtcEdgeCases)
{
    ZoneGuard zone("Europe/Paris");
    std::u16string date, time;
    DateError error = DateError::Fail;
    EXPECT_TRUE(LocalToUtcDateTime(u"20240101", u"003000123", date, time, &error));
    EXPECT_EQ(date, u"20231231");
    EXPECT_EQ(time, u"233000123");
    EXPECT_EQ(error, DateError::None);
    // Summer time in the same zone is two hours east.
    EXPECT_TRUE(LocalToUtcDateTime(u"20240701", u"013000", date, time));
    EXPECT_EQ(date, u"20240630");
    EXPECT_EQ(time, u"233000");

    const struct
    {
        const char16_t* date;
        const char16_t* time;
        DateError error;
    } refused[] = {
        {u"20241301", u"120000000", DateError::Fail},
        {u"19691231", u"120000000", DateError::Fail},
        {u"20240101", u"240000000", DateError::Fail},
        {u"20240101", u"126000000", DateError::Fail},
        {u"20240101", u"120060000", DateError::Fail},
        {u"", u"", DateError::Fail},
        {u"30010101", u"120000000", DateError::InvalidArgument},
    };
    for (const auto& c : refused)
    {
        EXPECT_FALSE(LocalToUtcDateTime(c.date, c.time, date, time, &error))
            << U8(c.date) << " " << U8(c.time);
        EXPECT_EQ(date, c.date);
        EXPECT_EQ(time, c.time);
        EXPECT_EQ(error, c.error) << U8(c.date) << " " << U8(c.time);
    }
}

// Around both daylight-saving changes of two zones, the answers agree with `date`.
TEST(DateHelpers, AgreesWithDateAroundDaylightSavingChanges)
{
    const char* times[] = {"00:00:00", "00:30:00", "00:59:59", "01:00:00", "01:30:00", "01:59:59",
                           "02:00:00", "02:30:00", "02:59:59", "03:00:00", "12:00:00", "23:59:59"};
    const int shifts[] = {-30, -3, -1, 0, 1, 2, 30};
    const int spans[] = {0, 1, 2, 10, 200};
    for (const Zone& z : kZones)
    {
        ZoneGuard zone(z.name);
        for (const char* change : {z.springDay, z.autumnDay})
        {
            SCOPED_TRACE(std::string(z.name) + " " + change);
            const std::string days[] = {ShiftIso(change, -1), change, ShiftIso(change, 1)};

            std::vector<std::string> locals;
            for (const std::string& day : days)
                for (const char* time : times)
                    locals.push_back(day + " " + time);
            const auto utc = DateLocalToUtc(z, locals);
            ASSERT_EQ(utc.size(), locals.size());
            for (size_t i = 0; i < locals.size(); ++i)
            {
                const std::string& local = locals[i];
                const std::u16string localTime =
                    U16(local.substr(11, 2) + local.substr(14, 2) + local.substr(17, 2) + "250");
                std::u16string date, utcTime;
                ASSERT_TRUE(LocalToUtcDateTime(U16(Compact(local)), localTime, date, utcTime)) << local;
                EXPECT_EQ(U8(date) + U8(utcTime), utc[i] + "250") << local;
            }

            std::vector<std::string> additions;
            for (const std::string& day : days)
                for (int shift : shifts)
                    additions.push_back(day + " 12:00:00 " + std::to_string(std::abs(shift)) +
                                        (shift < 0 ? " days ago" : " days"));
            const auto added = DateAnswers(z.name, additions, "+%Y%m%d");
            ASSERT_EQ(added.size(), additions.size());
            size_t k = 0;
            for (const std::string& day : days)
                for (int shift : shifts)
                    EXPECT_EQ(U8(AddDaysToDate(U16(Compact(day)), shift)), added[k++]) << day << " " << shift;

            // Midnight of each date in the zone; whole days are the difference rounded, since a
            // daylight-saving day is 23 or 25 hours long.
            std::vector<std::string> midnights;
            for (const std::string& first : days)
                for (int span : spans)
                {
                    midnights.push_back(first);
                    midnights.push_back(ShiftIso(first, span));
                }
            const auto seconds = DateAnswers(z.name, midnights, "+%s");
            ASSERT_EQ(seconds.size(), midnights.size());
            for (size_t i = 0; i < midnights.size(); i += 2)
            {
                const double difference = std::stod(seconds[i + 1]) - std::stod(seconds[i]);
                const int32_t expected = static_cast<int32_t>(std::lround(difference / 86400.0));
                const std::u16string a = U16(Compact(midnights[i])), b = U16(Compact(midnights[i + 1]));
                EXPECT_EQ(DaysBetweenDates(a, b), expected) << midnights[i] << " " << midnights[i + 1];
                EXPECT_EQ(DaysBetweenDates(b, a), expected) << midnights[i + 1] << " " << midnights[i];
            }
        }
    }
}

TEST(DateHelpers, UniqueIdIsTheClockReadingWhenTheClockMovesOn)
{
    ClockGuard restore;
    const int64_t start = FreshReadingMs();
    SetLocalClockSource([start] { return ReadingOf(start); });
    EXPECT_EQ(U8(MakeUniqueId()), IdOf(start));
    // The same reading again gives the last identifier plus 1 ms.
    std::mutex lock;
    EXPECT_EQ(U8(MakeUniqueId(&lock)), IdOf(start + 1));

    // Rolling over a year end.
    const LocalDateTime base = ReadingOf(start);
    const LocalDateTime yearEnd{base.year + 1, 12, 31, 23, 59, 59, 999};
    SetLocalClockSource([yearEnd] { return yearEnd; });
    EXPECT_EQ(U8(MakeUniqueId()), std::to_string(base.year + 1) + "1231235959999");
    EXPECT_EQ(U8(MakeUniqueId()), std::to_string(base.year + 2) + "0101000000000");
}

TEST(DateHelpers, UniqueIdsFromTheSystemClockIncrease)
{
    const std::u16string first = MakeUniqueId();
    const std::u16string second = MakeUniqueId();
    ASSERT_TRUE(IsId(first)) << U8(first);
    ASSERT_TRUE(IsId(second)) << U8(second);
    EXPECT_GE(IdMs(second) - IdMs(first), 1);
}

// A clock that steps back (daylight-saving change, NTP step) must not repeat an identifier.
TEST(DateHelpers, UniqueIdsIncreaseWhileTheClockStepsBack)
{
    ClockGuard restore;
    const int64_t start = FreshReadingMs();
    std::atomic<int64_t> reads{0};
    SetLocalClockSource(
        [start, &reads]
        {
            const int64_t n = reads.fetch_add(1);
            // Forward 1 ms per reading, back 5 ms every 7th and one hour every 1000th.
            return ReadingOf(start + n - (n / 7) * 6 - (n / 1000) * 3600 * 1000);
        });
    std::vector<std::u16string> ids;
    ids.reserve(100000);
    for (int i = 0; i < 100000; ++i)
        ids.push_back(MakeUniqueId());
    for (size_t i = 0; i < ids.size(); ++i)
    {
        ASSERT_TRUE(IsId(ids[i])) << i << " " << U8(ids[i]);
        if (i > 0)
        {
            ASSERT_LT(ids[i - 1], ids[i]) << i;
        }
    }
}

TEST(DateHelpers, UniqueIdsNeverRepeatAcrossThreadsAndLocks)
{
    ClockGuard restore;
    const int64_t start = FreshReadingMs();
    std::atomic<int64_t> reads{0};
    SetLocalClockSource(
        [start, &reads]
        {
            const int64_t n = reads.fetch_add(1);
            return ReadingOf(start + (n % 50)); // keeps going back over the same 50 ms
        });
    std::mutex shared, other;
    std::vector<std::vector<std::u16string>> perThread(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&, t]
            {
                std::mutex* lock = t == 0 ? nullptr : (t == 1 ? &other : &shared);
                for (int i = 0; i < 5000; ++i)
                    perThread[t].push_back(MakeUniqueId(lock));
            });
    for (auto& thread : threads)
        thread.join();
    std::set<std::u16string> all;
    for (const auto& ids : perThread)
        for (size_t i = 0; i < ids.size(); ++i)
        {
            EXPECT_TRUE(IsId(ids[i]));
            if (i > 0)
            {
                EXPECT_LT(ids[i - 1], ids[i]);
            }
            all.insert(ids[i]);
        }
    EXPECT_EQ(all.size(), 20000u);
}

TEST(DateHelpers, RandomInRangeStaysInRange)
{
    std::vector<int> seen(91, 0);
    for (int i = 0; i < 20000; ++i)
    {
        const int32_t r = RandomInRange(32, 122);
        ASSERT_GE(r, 32);
        ASSERT_LE(r, 122);
        ++seen[r - 32];
    }
    for (int count : seen)
        EXPECT_GT(count, 0);
    for (int i = 0; i < 1000; ++i)
    {
        const int32_t r = RandomInRange(0, 100000);
        ASSERT_GE(r, 0);
        ASSERT_LE(r, 100000);
    }
    EXPECT_EQ(RandomInRange(7, 7), 7);
    EXPECT_EQ(RandomInRange(9, 3), 9);
    int32_t wide = RandomInRange(INT32_MIN, INT32_MAX);
    (void)wide;
    bool negative = false, positive = false;
    for (int i = 0; i < 200 && !(negative && positive); ++i)
    {
        wide = RandomInRange(INT32_MIN, INT32_MAX);
        negative |= wide < 0;
        positive |= wide > 0;
    }
    EXPECT_TRUE(negative && positive);
}
