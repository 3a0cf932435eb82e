#include "engine/session/ListingMemory.h"

#include "common/Ini.h"
#include "engine/link/SessionInfo.h"

#include <algorithm>

namespace tess
{

CSharedBudget& ListingMemory()
{
    static CSharedBudget budget(kDefaultListingMemoryMiB * 1024 * 1024,
                                kDefaultListingSessionMemoryMiB * 1024 * 1024);
    return budget;
}

void ReadListingMemorySettings(const std::u16string& configurationsIniPath)
{
    CIni ini;
    ini.SetFileName(configurationsIniPath);
    auto mib = [&ini](std::u16string_view key, int64_t fallback) {
        const int64_t value = ini.GetInt(u"General", key, 0);
        return (value > 0 ? std::min<int64_t>(value, 1024 * 1024) : fallback) * 1024 * 1024;
    };
    ListingMemory().SetLimits(mib(u"ListingMemory", kDefaultListingMemoryMiB),
                              mib(u"ListingSessionMemory", kDefaultListingSessionMemoryMiB));
}

CListingHold::CListingHold(CSharedBudget& budget, const CSessionInfo& session)
    : m_hold(budget, session.TerminalNumber), m_wait(session),
      m_waitLeft(std::chrono::seconds(m_wait.TimeoutSeconds()))
{
}

bool CListingHold::Take(size_t bytes)
{
    if (m_end != End::None)
        return false;
    if (m_wait.Stopping()) {
        m_end = End::Stopped;
        return false;
    }
    const int64_t wanted = static_cast<int64_t>(std::min<size_t>(bytes, INT64_MAX / 2));
    if (wanted <= m_spare) {
        m_spare -= wanted;
        return true;
    }
    const int64_t need = wanted - m_spare;
    // A listing long at work looks once per step whether its terminal is still there.
    if (m_wait.TerminalLeft()) {
        m_end = End::TerminalLeft;
        return false;
    }
    // A whole step when it fits at once; near the share, or with little room, only what is needed.
    int64_t taken = std::max(need, kStep);
    if (taken == need || m_hold.TryTake(taken, std::chrono::milliseconds(0)) != CSharedHold::Take::Taken) {
        taken = need;
        if (!TakeFromBudget(need))
            return false;
    }
    m_spare += taken - wanted;
    m_peak = std::max(m_peak, m_hold.Held());
    return true;
}

bool CListingHold::TakeFromBudget(int64_t bytes)
{
    // Other terminals' listings give their room back as they end; the keep-alives go on
    // meanwhile.
    const auto start = std::chrono::steady_clock::now();
    const CSharedHold::Take result = m_hold.TakeWaiting(bytes, m_waitLeft, m_wait.RoomSlices());
    m_waitLeft -=
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    switch (result) {
    case CSharedHold::Take::Taken:
        return true;
    case CSharedHold::Take::BeyondShare:
        m_end = End::BeyondShare;
        return false;
    case CSharedHold::Take::Ended:
        m_end = m_wait.Stopping() ? End::Stopped : End::TerminalLeft;
        return false;
    case CSharedHold::Take::NoRoom:
        m_end = m_wait.TerminalLeft() ? End::TerminalLeft : End::NoRoom;
        return false;
    }
    return false;
}

void CListingHold::Give(size_t bytes)
{
    m_spare += static_cast<int64_t>(std::min<size_t>(bytes, INT64_MAX / 2));
    // Beyond two steps unused, all but one go back for other listings.
    if (m_spare > 2 * kStep) {
        m_hold.Give(m_spare - kStep);
        m_spare = kStep;
    }
}

} // namespace tess
