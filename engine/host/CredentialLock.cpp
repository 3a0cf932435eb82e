#include "engine/host/CredentialLock.h"

#include <algorithm>
#include <map>

namespace tess
{

void CCredentialLock::Configure(int maxQueued, Ms failureDelay)
{
    m_maxQueued.store(std::max(1, maxQueued));
    m_failureDelayMs.store(std::clamp(failureDelay, Ms::zero(), kMaxFailureDelay).count());
}

int CCredentialLock::Queued() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return static_cast<int>(m_places.size());
}

std::deque<CCredentialLock::Waiting>::iterator CCredentialLock::Crowded(const std::string& network)
{
    if (m_places.size() < 2)
        return m_places.end();
    std::map<std::string_view, int> counts;
    int most = 0;
    for (auto it = m_places.begin() + 1; it != m_places.end(); ++it)
        most = std::max(most, ++counts[it->Network]);
    // A network never gives way to one that holds as many: a crowd only churns its own places.
    const auto mine = counts.find(network);
    if (most <= (mine == counts.end() ? 0 : mine->second))
        return m_places.end();
    // The newest of the crowded networks' places: those that waited longer keep theirs.
    for (auto it = m_places.end(); it != m_places.begin() + 1;)
        if (counts[(--it)->Network] == most)
            return it;
    return m_places.end();
}

CCredentialLock::Place::Place(CCredentialLock& lock, std::string network) : m_lock(lock)
{
    bool displaced = false;
    {
        std::lock_guard<std::mutex> guard(m_lock.m_mutex);
        if (m_lock.m_places.size() >= static_cast<size_t>(m_lock.m_maxQueued.load()))
        {
            const auto crowded = m_lock.Crowded(network);
            if (crowded == m_lock.m_places.end())
                return;
            m_lock.m_displaced.insert(crowded->Id);
            m_lock.m_places.erase(crowded);
            displaced = true;
        }
        m_id = m_lock.m_nextId++;
        m_lock.m_places.push_back({m_id, std::move(network)});
    }
    if (displaced)
        m_lock.m_turnPassed.notify_all();
}

SessionWaitEnd CCredentialLock::Place::AwaitTurn(const CSessionWait& wait, Ms limit)
{
    if (m_id == 0)
        return SessionWaitEnd::TimedOut;
    bool left = false;
    const SessionWaitEnd end = wait.Until(
        [&](Ms slice)
        {
            {
                std::unique_lock<std::mutex> guard(m_lock.m_mutex);
                if (m_lock.m_turnPassed.wait_for(guard, slice,
                                                 [&] {
                                                     return m_lock.m_displaced.count(m_id) != 0 ||
                                                            m_lock.m_places.front().Id == m_id;
                                                 }))
                {
                    if (m_lock.m_displaced.erase(m_id) != 0)
                    {
                        m_displaced = true;
                        m_id = 0;
                    }
                    return true;
                }
            }
            left = wait.TerminalLeft();
            return left;
        },
        {}, limit);
    if (left || end != SessionWaitEnd::Done)
        Leave();
    if (m_displaced)
        return SessionWaitEnd::TimedOut;
    return left ? SessionWaitEnd::LinkLost : end;
}

void CCredentialLock::Place::Leave()
{
    if (m_id == 0)
        return;
    bool hadTurn = false;
    {
        std::lock_guard<std::mutex> guard(m_lock.m_mutex);
        auto& places = m_lock.m_places;
        const auto mine = std::find_if(places.begin(), places.end(),
                                       [&](const Waiting& place) { return place.Id == m_id; });
        if (mine == places.end())
            m_lock.m_displaced.erase(m_id); // a newcomer took it meanwhile
        else
        {
            hadTurn = mine == places.begin();
            places.erase(mine);
        }
    }
    m_id = 0;
    if (hadTurn)
        m_lock.m_turnPassed.notify_all();
}

} // namespace tess
