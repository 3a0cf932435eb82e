// Date, time and identifier helpers.
// Date text: YYYYMMDD. Time text: HHMMSSmmm. Both local time unless a helper says otherwise.
// Unique identifier: YYYYMMDDHHMMSSmmm (17 characters), one reading of the local clock.
// None of these helpers throws; out-of-range dates are reported through a DateError.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace tess
{

// Result codes of the date arithmetic; the values are the system's E_FAIL and E_INVALIDARG.
enum class DateError : int32_t
{
    None = 0,
    // Year before 1970, month outside 1-12, day outside 1-31, hour above 23, minute or second
    // above 59.
    Fail = static_cast<int32_t>(0x80004005u),
    // A date the conversion cannot represent (after the year 3000).
    InvalidArgument = static_cast<int32_t>(0x80070057u),
};

// One reading of the local clock.
struct LocalDateTime
{
    int32_t year = 0;
    int32_t month = 0;  // 1-12
    int32_t day = 0;    // 1-31
    int32_t hour = 0;   // 0-23
    int32_t minute = 0; // 0-59
    int32_t second = 0; // 0-59 (60 on a leap second is passed through)
    int32_t millisecond = 0;
};

// Reads the local clock (or the source set for tests).
LocalDateTime ReadLocalClock();
// Test seam: replaces the clock that ReadLocalClock, GetLocalDateTimeText and MakeUniqueId read.
// An empty function restores the system clock.
void SetLocalClockSource(std::function<LocalDateTime()> source);

// Nine "0" characters and the decimal value, cut to the rightmost `width` characters
// (a width below 0 counts as 0).
std::u16string ZeroPadNumber(int32_t value, int32_t width);

// Test seam: the instant (milliseconds since the epoch) the system clock reads; both the local
// and the UTC readings are made from it. An empty function restores the system clock.
void SetClockInstantSource(std::function<int64_t()> source);

// Reads the clock once and gives that one instant as local date and time texts and as UTC ones.
// With a local clock source set (SetLocalClockSource), UTC is converted from its reading.
bool GetLocalAndUtcDateTimeText(std::u16string& date, std::u16string& time, std::u16string& utcDate,
                                std::u16string& utcTime);

// Reads the local clock once; writes the date text and the time text into the outputs given.
void GetLocalDateTimeText(std::u16string* date, std::u16string* time);

// Local date and time (the milliseconds after the 6th character of the time are kept as they are)
// to UTC, using the zone rules in force at that date. Returns false, with the outputs holding the
// inputs, when the date is out of range (`error` says why) or cannot be converted.
bool LocalToUtcDateTime(std::u16string_view date, std::u16string_view time, std::u16string& dateOut,
                        std::u16string& timeOut, DateError* error = nullptr);

// The date plus `days` (may be negative). A day past the month's end rolls over ("20240431" + 0 is
// "20240501"). A result before 1970-01-01 or after 3000-12-31 gives "00000000". An out-of-range
// input gives an empty text and sets `error`.
std::u16string AddDaysToDate(std::u16string_view date, int32_t days, DateError* error = nullptr);

// "20240701" -> "2024-07-01"; "090503007" -> "09:05:03.007". Parts past the end of a short text are
// empty; an empty text stays empty.
std::u16string FormatDateText(std::u16string_view date);
std::u16string FormatTimeText(std::u16string_view time);

// A 17-character identifier from the local clock. Identifiers never repeat in this process and
// always increase, even when the clock steps back: a reading not later than the last identifier
// gives the last identifier plus 1 ms. `lock`, when given, is held while the identifier is made;
// the state itself has its own mutex, so callers with different locks or none are safe too.
std::u16string MakeUniqueId(std::mutex* lock = nullptr);

// Whole calendar days between the two dates, never negative. An out-of-range date gives -1 and
// sets `error`.
int32_t DaysBetweenDates(std::u16string_view first, std::u16string_view second, DateError* error = nullptr);

// A uniformly drawn integer from low to high inclusive, from OpenSSL's generator.
// high < low gives low.
int32_t RandomInRange(int32_t low, int32_t high);

} // namespace tess
