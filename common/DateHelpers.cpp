#include "common/DateHelpers.h"

#include "common/TextHelpers.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <openssl/rand.h>
#include <random>

namespace tess
{

namespace
{

// The last moment the conversions represent: 3000-12-31 23:59:59 UTC.
constexpr int64_t kLastRepresentableTime = 32535215999;
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kMsPerDay = kSecondsPerDay * 1000;

std::mutex g_clockMutex;
std::function<LocalDateTime()> g_clockSource;
std::function<int64_t()> g_instantSource;

std::mutex g_idMutex;
int64_t g_lastIdMs = INT64_MIN;

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int32_t& year, int32_t& month, int32_t& day)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int32_t>(yoe + era * 400 + (month <= 2));
}

int32_t ReadField(std::u16string_view text, size_t pos, size_t count)
{
    if (pos >= text.size())
        return 0;
    return StringToInt(text.substr(pos, count));
}

struct DateFields
{
    int32_t year, month, day;
};

DateFields ReadDate(std::u16string_view date)
{
    return {ReadField(date, 0, 4), ReadField(date, 4, 2), ReadField(date, 6, 2)};
}

DateError CheckDate(const DateFields& d)
{
    if (d.year < 1970 || d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31)
        return DateError::Fail;
    if (d.year > 3000)
        return DateError::InvalidArgument;
    return DateError::None;
}

long OffsetAt(time_t t, bool& ok)
{
    struct tm tm = {};
    ok = localtime_r(&t, &tm) != nullptr;
    return ok ? tm.tm_gmtoff : 0;
}

// Local wall-clock time to calendar time under the zone rules in force at that moment (never
// today's offset). A local time that occurs twice (clock set back) is its first occurrence; one
// that never occurs (clock set forward) is read with the offset in force before the change.
bool MakeLocalTime(const DateFields& d, int32_t hour, int32_t minute, int32_t second, time_t& out)
{
    struct tm tm = {};
    tm.tm_year = d.year - 1900;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    struct tm copy = tm;
    tzset();
    const time_t wall = timegm(&copy); // the local fields read as if they were UTC
    bool okBefore = false, okAfter = false;
    const long before = OffsetAt(wall - kSecondsPerDay, okBefore);
    const long after = OffsetAt(wall + kSecondsPerDay, okAfter);
    if (okBefore && okAfter)
    {
        bool okA = false, okB = false;
        const time_t a = wall - before, b = wall - after;
        const bool aFits = OffsetAt(a, okA) == before && okA;
        const bool bFits = OffsetAt(b, okB) == after && okB;
        if (aFits && bFits)
            out = a < b ? a : b;
        else if (aFits)
            out = a;
        else if (bFits)
            out = b;
        else if (before != after)
            out = a; // in the gap of a forward change
        else
            okBefore = false; // two changes within two days: leave it to mktime
        if (okBefore)
            return true;
    }
    errno = 0;
    out = mktime(&tm);
    return !(out == static_cast<time_t>(-1) && errno != 0);
}

std::u16string Pad(int32_t value, int32_t width)
{
    return PadNumber(value, width, false);
}

void Report(DateError* error, DateError value)
{
    if (error)
        *error = value;
}

int64_t LocalMsOf(const LocalDateTime& t)
{
    // Out-of-range readings are clamped so that a broken clock source cannot break the arithmetic.
    auto clamp = [](int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); };
    const int64_t days = DaysFromCivil(clamp(t.year, 1000, 9999), clamp(t.month, 1, 12), clamp(t.day, 1, 31));
    const int64_t msOfDay = clamp(t.hour, 0, 23) * 3600000LL + clamp(t.minute, 0, 59) * 60000LL +
                            clamp(t.second, 0, 60) * 1000LL + clamp(t.millisecond, 0, 999);
    return days * kMsPerDay + msOfDay;
}

LocalDateTime LocalDateTimeOf(int64_t ms)
{
    int64_t days = ms / kMsPerDay;
    int64_t rest = ms % kMsPerDay;
    if (rest < 0)
    {
        rest += kMsPerDay;
        --days;
    }
    LocalDateTime t;
    CivilFromDays(days, t.year, t.month, t.day);
    t.hour = static_cast<int32_t>(rest / 3600000);
    t.minute = static_cast<int32_t>(rest / 60000 % 60);
    t.second = static_cast<int32_t>(rest / 1000 % 60);
    t.millisecond = static_cast<int32_t>(rest % 1000);
    return t;
}

std::u16string DateTextOf(const LocalDateTime& t)
{
    return IntToString(t.year) + Pad(t.month, 2) + Pad(t.day, 2);
}

std::u16string TimeTextOf(const LocalDateTime& t)
{
    return Pad(t.hour, 2) + Pad(t.minute, 2) + Pad(t.second, 2) + Pad(t.millisecond, 3);
}

// The instant the system clock reads (or its test source), in milliseconds since the epoch.
int64_t ReadInstantMs()
{
    std::function<int64_t()> source;
    {
        std::lock_guard<std::mutex> guard(g_clockMutex);
        source = g_instantSource;
    }
    if (source)
        return source();
    struct timespec ts = {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

LocalDateTime BrokenDown(int64_t instantMs, bool utc)
{
    const time_t seconds = static_cast<time_t>(instantMs >= 0 ? instantMs / 1000 : (instantMs - 999) / 1000);
    struct tm tm = {};
    if (utc)
        gmtime_r(&seconds, &tm);
    else
        localtime_r(&seconds, &tm);
    LocalDateTime t;
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    t.millisecond = static_cast<int32_t>(instantMs - static_cast<int64_t>(seconds) * 1000);
    return t;
}

LocalDateTime ReadSystemClock()
{
    return BrokenDown(ReadInstantMs(), false);
}

} // namespace

LocalDateTime ReadLocalClock()
{
    std::function<LocalDateTime()> source;
    {
        std::lock_guard<std::mutex> guard(g_clockMutex);
        source = g_clockSource;
    }
    return source ? source() : ReadSystemClock();
}

void SetLocalClockSource(std::function<LocalDateTime()> source)
{
    std::lock_guard<std::mutex> guard(g_clockMutex);
    g_clockSource = std::move(source);
}

void SetClockInstantSource(std::function<int64_t()> source)
{
    std::lock_guard<std::mutex> guard(g_clockMutex);
    g_instantSource = std::move(source);
}

bool GetLocalAndUtcDateTimeText(std::u16string& date, std::u16string& time, std::u16string& utcDate,
                                std::u16string& utcTime)
{
    bool localSource = false;
    {
        std::lock_guard<std::mutex> guard(g_clockMutex);
        localSource = static_cast<bool>(g_clockSource);
    }
    if (localSource) {
        GetLocalDateTimeText(&date, &time);
        return LocalToUtcDateTime(date, time, utcDate, utcTime);
    }
    // One instant, broken down twice: converting the local reading back would pick the wrong
    // one of the two readings of a repeated autumn hour.
    const int64_t instant = ReadInstantMs();
    const LocalDateTime local = BrokenDown(instant, false);
    const LocalDateTime utc = BrokenDown(instant, true);
    date = DateTextOf(local);
    time = TimeTextOf(local);
    utcDate = DateTextOf(utc);
    utcTime = TimeTextOf(utc);
    return true;
}

std::u16string ZeroPadNumber(int32_t value, int32_t width)
{
    std::u16string padded = u"000000000" + IntToString(value);
    if (width < 0)
        width = 0;
    if (static_cast<size_t>(width) >= padded.size())
        return padded;
    return padded.substr(padded.size() - static_cast<size_t>(width));
}

void GetLocalDateTimeText(std::u16string* date, std::u16string* time)
{
    const LocalDateTime now = ReadLocalClock();
    if (date)
        *date = DateTextOf(now);
    if (time)
        *time = TimeTextOf(now);
}

bool LocalToUtcDateTime(std::u16string_view date, std::u16string_view time, std::u16string& dateOut,
                        std::u16string& timeOut, DateError* error)
{
    const std::u16string dateIn(date), timeIn(time);
    dateOut = dateIn;
    timeOut = timeIn;
    const DateFields d = ReadDate(dateIn);
    const int32_t hour = ReadField(timeIn, 0, 2), minute = ReadField(timeIn, 2, 2),
                  second = ReadField(timeIn, 4, 2);
    DateError check = CheckDate(d);
    if (check == DateError::None &&
        (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59))
        check = DateError::Fail;
    Report(error, check);
    if (check != DateError::None)
        return false;

    time_t t = 0;
    struct tm utc = {};
    if (!MakeLocalTime(d, hour, minute, second, t) || t > kLastRepresentableTime || !gmtime_r(&t, &utc))
    {
        Report(error, DateError::InvalidArgument);
        return false;
    }
    dateOut = ZeroPadNumber(utc.tm_year + 1900, 4) + ZeroPadNumber(utc.tm_mon + 1, 2) +
              ZeroPadNumber(utc.tm_mday, 2);
    timeOut = ZeroPadNumber(utc.tm_hour, 2) + ZeroPadNumber(utc.tm_min, 2) + ZeroPadNumber(utc.tm_sec, 2);
    if (timeIn.size() > 6)
        timeOut += timeIn.substr(6);
    return true;
}

std::u16string AddDaysToDate(std::u16string_view date, int32_t days, DateError* error)
{
    const DateFields d = ReadDate(date);
    const DateError check = CheckDate(d);
    Report(error, check);
    if (check != DateError::None)
        return {};
    time_t noon = 0;
    if (!MakeLocalTime(d, 12, 0, 0, noon))
    {
        Report(error, DateError::InvalidArgument);
        return {};
    }
    // Noon keeps the one-hour daylight-saving shifts from carrying the moment into another day.
    const int64_t t = static_cast<int64_t>(noon) + static_cast<int64_t>(days) * kSecondsPerDay;
    struct tm tm = {};
    const time_t tt = static_cast<time_t>(t);
    if (t < 0 || t > kLastRepresentableTime || !localtime_r(&tt, &tm))
        return u"00000000";
    return Pad(tm.tm_year + 1900, 4) + Pad(tm.tm_mon + 1, 2) + Pad(tm.tm_mday, 2);
}

std::u16string FormatDateText(std::u16string_view date)
{
    if (date.empty())
        return {};
    auto part = [&](size_t pos, size_t count)
    { return pos < date.size() ? std::u16string(date.substr(pos, count)) : std::u16string(); };
    return part(0, 4) + u"-" + part(4, 2) + u"-" + part(6, 2);
}

std::u16string FormatTimeText(std::u16string_view time)
{
    if (time.empty())
        return {};
    auto part = [&](size_t pos, size_t count)
    { return pos < time.size() ? std::u16string(time.substr(pos, count)) : std::u16string(); };
    return part(0, 2) + u":" + part(2, 2) + u":" + part(4, 2) + u"." + part(6, 3);
}

std::u16string MakeUniqueId(std::mutex* lock)
{
    std::unique_lock<std::mutex> callerLock;
    if (lock)
        callerLock = std::unique_lock<std::mutex>(*lock);
    std::lock_guard<std::mutex> guard(g_idMutex);
    int64_t ms = LocalMsOf(ReadLocalClock());
    // A clock set back (daylight-saving change, NTP step) must not repeat an identifier.
    if (ms <= g_lastIdMs)
        ms = g_lastIdMs + 1;
    g_lastIdMs = ms;
    const LocalDateTime t = LocalDateTimeOf(ms);
    return ZeroPadNumber(t.year, 4) + Pad(t.month, 2) + Pad(t.day, 2) + TimeTextOf(t);
}

int32_t DaysBetweenDates(std::u16string_view first, std::u16string_view second, DateError* error)
{
    const DateFields a = ReadDate(first), b = ReadDate(second);
    DateError check = CheckDate(a);
    if (check == DateError::None)
        check = CheckDate(b);
    Report(error, check);
    if (check != DateError::None)
        return -1;
    // Calendar days, so a 23-hour day at a daylight-saving change still counts as one.
    // A day past the month's end rolls over into the next month.
    const int64_t da = DaysFromCivil(a.year, a.month, 1) + a.day - 1;
    const int64_t db = DaysFromCivil(b.year, b.month, 1) + b.day - 1;
    return static_cast<int32_t>(da > db ? da - db : db - da);
}

int32_t RandomInRange(int32_t low, int32_t high)
{
    if (high <= low)
        return low;
    const uint64_t range = static_cast<uint64_t>(static_cast<int64_t>(high) - low + 1);
    // Rejection keeps every value equally likely.
    const uint64_t limit = UINT64_MAX - UINT64_MAX % range;
    uint64_t r = 0;
    do
    {
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1)
        {
            std::random_device device;
            r = (static_cast<uint64_t>(device()) << 32) | device();
        }
    } while (r >= limit);
    return static_cast<int32_t>(static_cast<int64_t>(low) + static_cast<int64_t>(r % range));
}

} // namespace tess
