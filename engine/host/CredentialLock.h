// The engine's credential checks ("55") take turns: one check at a time, in the order they
// came, however many connections ask. A check that fails keeps its turn until the failure delay
// has passed since the turn came, so every wrong password costs that delay in one queue for the
// whole engine. The queue is bounded: a check that finds it full takes the place of the newest
// one waiting from a network (NetworkOf) that holds the most places, as long as its own network
// holds fewer, so one crowd cannot keep everyone else out; otherwise it is not made. A place
// waits without limit of its own only as long as the checks before it may take.
//
//     CCredentialLock::Place place(configuration.CredentialLock, NetworkOf(peer));
//     if (place.Joined() && place.AwaitTurn(wait, limit) == SessionWaitEnd::Done) { check; }
#pragma once

#include "engine/link/SessionWait.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>

namespace tess
{

class CCredentialLock
{
  public:
    using Ms = std::chrono::milliseconds;

    // [General] MaxQueuedCredentialChecks and CredentialFailureDelayMs.
    static constexpr int kDefaultMaxQueued = 16;
    static constexpr Ms kDefaultFailureDelay{2000};
    static constexpr Ms kMaxFailureDelay{60000};

    // Before any session asks.
    void Configure(int maxQueued, Ms failureDelay);
    // Checks waiting or under way at once, the one holding the turn included.
    int MaxQueued() const { return m_maxQueued.load(); }
    Ms FailureDelay() const { return Ms(m_failureDelayMs.load()); }
    // Places taken now.
    int Queued() const;

    // One check's place in the queue, given up when it goes out of scope.
    class Place
    {
      public:
        // `network`: where the terminal asking is (NetworkOf), for the share of a full queue.
        Place(CCredentialLock& lock, std::string network);
        ~Place() { Leave(); }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

        // False when the queue was full: the check is not made.
        bool Joined() const { return m_id != 0; }
        // Waits for the turn through `wait` (its stop ends it) at most `limit`; the terminal
        // leaving gives the place up (LinkLost). TimedOut with Displaced() when a newcomer from
        // a less crowded network took the place.
        SessionWaitEnd AwaitTurn(const CSessionWait& wait, Ms limit);
        bool Displaced() const { return m_displaced; }
        // Gives the place (or the turn) to the next.
        void Leave();

      private:
        CCredentialLock& m_lock;
        uint64_t m_id = 0;
        bool m_displaced = false;
    };

  private:
    struct Waiting
    {
        uint64_t Id;
        std::string Network;
    };
    // Under m_mutex: the waiting place a newcomer from `network` takes when the queue is full
    // (never the turn), or m_places.end().
    std::deque<Waiting>::iterator Crowded(const std::string& network);

    mutable std::mutex m_mutex;
    std::condition_variable m_turnPassed;
    std::deque<Waiting> m_places;   // the first holds the turn
    std::set<uint64_t> m_displaced; // places taken by newcomers, until their waiters see it
    uint64_t m_nextId = 1;
    std::atomic<int> m_maxQueued{kDefaultMaxQueued};
    std::atomic<int64_t> m_failureDelayMs{kDefaultFailureDelay.count()};
};

} // namespace tess
