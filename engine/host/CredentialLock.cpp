#include "engine/host/CredentialLock.h"

#include <algorithm>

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

CCredentialLock::Place::Place(CCredentialLock& lock) : m_lock(lock)
{
    std::lock_guard<std::mutex> guard(m_lock.m_mutex);
    if (m_lock.m_places.size() >= static_cast<size_t>(m_lock.m_maxQueued.load()))
        return;
    m_id = m_lock.m_nextId++;
    m_lock.m_places.push_back(m_id);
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
                                                 [&] { return m_lock.m_places.front() == m_id; }))
                    return true;
            }
            left = wait.TerminalLeft();
            return left;
        },
        {}, limit);
    if (left || end != SessionWaitEnd::Done)
        Leave();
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
        hadTurn = places.front() == m_id;
        places.erase(std::find(places.begin(), places.end(), m_id));
    }
    m_id = 0;
    if (hadTurn)
        m_lock.m_turnPassed.notify_all();
}

} // namespace tess
