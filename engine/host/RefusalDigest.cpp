#include "engine/host/RefusalDigest.h"

namespace tess
{

bool CRefusalDigest::Note(std::string_view source, std::u16string_view refusal, Clock::time_point now,
                          std::vector<HeldBack>& ended)
{
    std::lock_guard lock(m_lock);
    for (auto it = m_open.begin(); it != m_open.end();) {
        if (now - it->second.Start < m_interval) {
            ++it;
            continue;
        }
        if (it->second.Seen > m_written)
            ended.push_back({it->first.first, it->first.second, it->second.Seen - m_written});
        it = m_open.erase(it);
    }
    const auto key = std::make_pair(std::string(source), std::u16string(refusal));
    const auto found = m_open.find(key);
    if (found != m_open.end())
        return ++found->second.Seen <= m_written;
    if (m_open.size() < m_keys)
        m_open.emplace(key, Interval{now, 1});
    return true;
}

} // namespace tess
