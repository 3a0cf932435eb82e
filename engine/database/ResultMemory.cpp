#include "engine/database/ResultMemory.h"

#include "common/TextHelpers.h"

#include <algorithm>

namespace tess
{

namespace
{

std::u16string MiB(int64_t bytes)
{
    return FromUtf8(std::to_string(bytes >> 20));
}

} // namespace

void CResultMemory::NotePeak()
{
    const int64_t now = m_budget.InUse();
    int64_t peak = m_peak.load();
    while (now > peak && !m_peak.compare_exchange_weak(peak, now))
    {
    }
    if (AfterTake)
        AfterTake(now);
}

CResultHold::CResultHold(CResultMemory& memory, int terminal, int64_t limit, std::chrono::seconds timeout,
                         std::function<bool()> ended)
    : m_memory(memory), m_hold(memory.Budget(), terminal), m_limit(limit), m_timeout(timeout),
      m_ended(std::move(ended))
{
}

int64_t CResultHold::RowBytes(size_t units)
{
    // The text, its string and what the allocator keeps beside it.
    return static_cast<int64_t>(std::min<size_t>(units, INT64_MAX / 4)) * 2 + 2 +
           static_cast<int64_t>(sizeof(std::u16string)) + 16;
}

bool CResultHold::Take(int64_t bytes)
{
    if (m_why != Refusal::None)
        return false;
    if (bytes <= 0)
        return true;
    // The values of one row being read hold about as much as their text, at most twice (a
    // narrow driver's bytes beside their UTF-16): beyond that the row alone passes the limit.
    if (Held() - m_kept + bytes > 2 * m_limit + (int64_t{1} << 20))
    {
        m_why = Refusal::TooLarge;
        return false;
    }
    // A database worker has no keep-alives to send (the session thread does): a slice is a plain
    // timed try, ended by the request's cancel.
    const RoomSlice slice = [this](std::chrono::milliseconds wait, const RoomTry& tryFor)
    {
        tryFor(wait);
        return m_ended && m_ended();
    };
    switch (m_hold.TakeWaiting(bytes, m_timeout, slice))
    {
    case CSharedHold::Take::Taken:
        m_memory.NotePeak();
        return true;
    case CSharedHold::Take::BeyondShare:
        m_why = Refusal::TooLarge;
        m_beyondShare = true;
        return false;
    case CSharedHold::Take::Ended:
        m_why = Refusal::Ended;
        return false;
    case CSharedHold::Take::NoRoom:
        break;
    }
    m_why = Refusal::NoRoom;
    return false;
}

void CResultHold::Keep(int64_t bytes)
{
    m_kept = bytes;
    if (Held() > bytes)
        m_hold.Give(Held() - bytes);
}

bool CResultHold::AddRow(size_t units)
{
    m_resultBytes += static_cast<int64_t>(std::min<size_t>(units, INT64_MAX / 4)) * 2;
    if (m_resultBytes > m_limit)
    {
        m_why = Refusal::TooLarge;
        return false;
    }
    const int64_t kept = m_kept + RowBytes(units);
    if (Held() < kept && !Take(kept - Held()))
        return false;
    Keep(kept);
    return true;
}

void CResultHold::Release()
{
    m_hold.Release();
    m_kept = 0;
    m_resultBytes = 0;
}

std::u16string CResultHold::WhyText() const
{
    switch (m_why)
    {
    case Refusal::TooLarge:
        if (m_beyondShare)
            return u"The result is larger than the " + MiB(m_memory.Budget().Share()) +
                   u" MiB the results of one terminal may hold ([Database] TerminalResultMemoryMB); it was "
                   u"not "
                   u"sent.";
        return u"The result is larger than " + MiB(m_limit) +
               u" MiB ([Database] MaxResultMB); it was not sent.";
    case Refusal::NoRoom:
        return u"The results of other terminals left no room for this one within the time-out ([Database] "
               u"ResultMemoryMB); it was not sent.";
    case Refusal::Ended:
        return u"The request ended before its result was read.";
    case Refusal::None:
        break;
    }
    return {};
}

std::function<bool(int64_t)> CResultHold::Meter()
{
    return [this](int64_t bytes) { return Take(bytes); };
}

} // namespace tess
