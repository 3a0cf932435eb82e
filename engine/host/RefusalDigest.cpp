#include "engine/host/RefusalDigest.h"

#include "engine/host/SourceNetwork.h"

namespace tess
{

bool IsEarlyLogNumber(std::u16string_view internalId)
{
    for (const char16_t* number : kEarlyLogNumbers)
        if (internalId == number)
            return true;
    return false;
}

void CRefusalDigest::TakeEnded(Clock::time_point now, bool all, std::vector<HeldBack>& ended)
{
    for (auto it = m_open.begin(); it != m_open.end();) {
        if (!all && now - it->second.Start < m_interval) {
            ++it;
            continue;
        }
        if (it->second.Seen > m_written)
            ended.push_back({it->first.first, it->first.second, it->second.Last, it->second.Seen - m_written});
        it = m_open.erase(it);
    }
    if (m_overflow.Seen > 0 && (all || now - m_overflow.Start >= m_interval)) {
        ended.push_back({"other networks", u"", m_overflow.Last, m_overflow.Seen});
        m_overflow = Interval{};
    }
}

bool CRefusalDigest::Note(std::string_view source, std::u16string_view kind, std::u16string_view text,
                          Clock::time_point now, std::vector<HeldBack>& ended)
{
    std::lock_guard lock(m_lock);
    TakeEnded(now, false, ended);
    const auto key = std::make_pair(NetworkOf(source), std::u16string(kind));
    const auto found = m_open.find(key);
    if (found != m_open.end()) {
        if (++found->second.Seen <= m_written)
            return true;
        found->second.Last = text;
        return false;
    }
    if (m_open.size() < m_keys) {
        m_open.emplace(key, Interval{now, 1, {}});
        return true;
    }
    if (m_overflow.Seen++ == 0)
        m_overflow.Start = now;
    m_overflow.Last = text;
    return false;
}

void CRefusalDigest::Flush(Clock::time_point now, bool all, std::vector<HeldBack>& ended)
{
    std::lock_guard lock(m_lock);
    TakeEnded(now, all, ended);
}

} // namespace tess
