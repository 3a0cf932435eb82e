#include "engine/database/ResultMemory.h"

#include "common/TextHelpers.h"

#include <algorithm>
#include <mutex>
#include <optional>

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

// What the SQLite driver allocates for one request, from the budget and the terminal's share the
// request's rows take from. It runs inside SQLite's allocator on any thread: it takes without
// waiting, and after Detach takes nothing more and gives nothing back (all went back then).
class CResultCharge final : public odbc::SqliteCharge
{
  public:
    CResultCharge(CSharedBudget& budget, int terminal, int64_t limit)
        : m_hold(std::in_place, budget, terminal), m_limit(limit)
    {
    }

    bool Take(int64_t bytes) override
    {
        const std::lock_guard guard(m_lock);
        if (!m_hold)
            return false;
        if (m_hold->Held() + bytes > m_limit)
            return Refuse(CResultHold::Refusal::TooLarge, false);
        switch (m_hold->TryTake(bytes, std::chrono::milliseconds(0)))
        {
        case CSharedHold::Take::Taken:
            return true;
        case CSharedHold::Take::BeyondShare:
            return Refuse(CResultHold::Refusal::TooLarge, true);
        case CSharedHold::Take::NoRoom:
        case CSharedHold::Take::Ended: // never waits, so never ended
            break;
        }
        return Refuse(CResultHold::Refusal::NoRoom, false);
    }
    void Give(int64_t bytes) override
    {
        const std::lock_guard guard(m_lock);
        if (m_hold)
            m_hold->Give(bytes);
    }
    int64_t Held() const
    {
        const std::lock_guard guard(m_lock);
        return m_hold ? m_hold->Held() : 0;
    }
    void Detach()
    {
        const std::lock_guard guard(m_lock);
        m_hold.reset();
    }
    // The first refusal, if any.
    CResultHold::Refusal Refused(bool& beyondShare) const
    {
        const std::lock_guard guard(m_lock);
        beyondShare = m_beyondShare;
        return m_refused;
    }

  private:
    bool Refuse(CResultHold::Refusal why, bool beyondShare)
    {
        if (m_refused == CResultHold::Refusal::None)
        {
            m_refused = why;
            m_beyondShare = beyondShare;
        }
        return false;
    }
    mutable std::mutex m_lock;
    std::optional<CSharedHold> m_hold;
    const int64_t m_limit;
    CResultHold::Refusal m_refused = CResultHold::Refusal::None;
    bool m_beyondShare = false;
};

CResultHold::CResultHold(CResultMemory& memory, int terminal, int64_t limit, std::chrono::seconds timeout,
                         std::function<bool()> ended)
    : m_memory(memory), m_terminal(terminal), m_hold(memory.Budget(), terminal), m_limit(limit),
      m_timeout(timeout), m_ended(std::move(ended))
{
}

CResultHold::~CResultHold()
{
    if (m_charge)
        static_cast<CResultCharge*>(m_charge.get())->Detach();
}

int64_t SqliteChargeHeld(const odbc::SqliteChargeRef& charge)
{
    return charge ? static_cast<const CResultCharge*>(charge.get())->Held() : 0;
}

void DetachSqliteCharge(const odbc::SqliteChargeRef& charge)
{
    if (charge)
        static_cast<CResultCharge*>(charge.get())->Detach();
}

odbc::SqliteChargeRef CResultHold::SqliteCharge()
{
    // The driver's copy of a row beside the row's text: the allowance Take gives values being read.
    if (!m_charge)
        m_charge = odbc::SqliteChargeRef(
            new CResultCharge(m_memory.Budget(), m_terminal, 2 * m_limit + (int64_t{1} << 20)));
    return m_charge;
}

bool CResultHold::DriverRefused()
{
    if (!m_charge)
        return false;
    bool beyondShare = false;
    const Refusal why = static_cast<CResultCharge*>(m_charge.get())->Refused(beyondShare);
    if (why == Refusal::None)
        return false;
    if (m_why == Refusal::None)
    {
        m_why = why;
        m_beyondShare = beyondShare;
        m_noRoomAtOnce = why == Refusal::NoRoom;
    }
    return true;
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
        if (m_noRoomAtOnce)
            return u"The results of other terminals left no room for this one ([Database] ResultMemoryMB); it "
                   u"was not sent.";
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
