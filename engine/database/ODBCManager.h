// The engine's pool of office-database connections, shared by the database sessions of all
// terminals. With no slots every session gets a connection object of its own.
//
// Hand-over rules: a pooled connection goes only to a request with exactly the parameters it
// was opened with (anything else is disconnected first, for the taker to connect anew); a
// connection in which the session began a transaction stays with that session until it ends
// the transaction or the session ends; every connection a session ends its use with is rolled
// back, whatever its statements looked like, and closed when that fails; a connection never
// passes from one session to another with the first one's session state (settings, role,
// temporary tables, prepared statements, cursors, listeners, locks): it is reset where the
// database offers a reset and closed where it does not; a connection that lost
// its server is closed before anyone gets it again; waiters are served in the order FirstEligible
// gives, and only ever with a real connection (or null when the pool shuts down); the pool outlives every use.
// No request waits longer than one check bound in all, and no server that stops answering keeps
// a place: its work gives the place up when it overruns, or to a waiter once it runs long, and
// goes on outside the pool's count until its socket is shut down and its thread joined. While
// such work runs, further requests for that data source take no place: waiters for other data
// sources are served before them.
#pragma once

#include "engine/database/DBInterface.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tess
{

class CDadosCarregados;

// Names the database session that uses the pool (0 is nobody). A session passes its own
// object's address; the default is the calling thread, which runs one session at a time.
using PoolOwner = uintptr_t;
PoolOwner CurrentThreadOwner();

// Threads of connections given up whose driver had not returned when their pool ended (the pool
// waits its end bound for them, then leaves them running); a program with any must end without
// running its static destructors, which the drivers may still use.
int32_t AbandonedRunnerThreads();

// Work of a session that may still call a database driver after its session ended (its worker
// left to finish alone at a stop or a lost link), counted from its start to its very end: while
// any runs, the program ends without its static destructors as well, since a driver's own
// destructors would run under it.
class DriverWork
{
  public:
    DriverWork();
    ~DriverWork();
    DriverWork(const DriverWork&) = delete;
    DriverWork& operator=(const DriverWork&) = delete;
    static int32_t Running();
};

class CODBC_Manager
{
  public:
    CODBC_Manager();
    virtual ~CODBC_Manager();
    CODBC_Manager(const CODBC_Manager&) = delete;
    CODBC_Manager& operator=(const CODBC_Manager&) = delete;

    void Initialize(int32_t slotCount, bool refreshAfterLongData);
    // The Configurations.ini whose [OLEDB] maps providers to ODBC drivers, for every connection
    // the pool makes from now on and for its slots.
    void SetConfigurationsIni(const std::u16string& path);

    // The session is named by `owner`. The connection comes not connected when it must be
    // opened anew; the caller connects it.
    CDB_Interface* AcquireConnection(int32_t type, const std::u16string& dataSource, const std::u16string& database,
                                     const std::u16string& user, const std::u16string& password, int32_t mode,
                                     const std::u16string& server, int32_t port,
                                     const std::u16string& connectionString, bool again,
                                     PoolOwner owner = CurrentThreadOwner());
    // The same, and a connection that must be opened anew is opened here with `connect` (true:
    // connected), bounded like the checks. The whole request (waiting for a place, the check or
    // reset, the connect) takes at most the check bound: past it, null and `refusal` says why. A
    // connect that fails in time gives the connection not connected, its error text in it.
    // Once `ended` (when given) is true the request neither waits nor takes a place: null. It is
    // set before CancelWait, which then reaches a request that is not waiting yet as well.
    using ConnectStep = std::function<bool(CDB_Interface&)>;
    CDB_Interface* AcquireConnection(int32_t type, const std::u16string& dataSource, const std::u16string& database,
                                     const std::u16string& user, const std::u16string& password, int32_t mode,
                                     const std::u16string& server, int32_t port,
                                     const std::u16string& connectionString, bool again, PoolOwner owner,
                                     const ConnectStep& connect, std::u16string& refusal,
                                     const std::atomic<bool>* ended = nullptr);
    void ReleaseConnection(CDB_Interface* connection, PoolOwner owner = CurrentThreadOwner());
    void EndConnectionUse(CDB_Interface* connection, PoolOwner owner = CurrentThreadOwner());
    // Disconnects every slot nobody holds (caller holds the lock).
    void CloseAllConnections();
    // Wakes every waiter with null and refuses new requests; the destructor calls it.
    void Shutdown();
    // Wakes `owner`'s waiting request with null (its session ended while it waited).
    void CancelWait(PoolOwner owner);

    // How long one request for a connection may take in all (its wait for a place, the check of
    // an idle connection or its reset, its connect), and how long a reset or close after a
    // session may take; the driver's login time-out by default. A connection whose work
    // overruns gives up its place at once: it leaves the pool's count, the socket its driver
    // waits on is shut down so that the work ends, and its thread is joined.
    void SetCheckBound(std::chrono::milliseconds bound);
    // That bound in whole seconds (at least 1): the most a connect string may ask a driver to wait.
    int32_t CheckBoundSeconds() const;
    // How long a check, reset or connect runs in its place before a request that finds no place
    // free takes that place (the work goes on outside the pool's count and its requester waits
    // for a place again with what it got).
    void SetDisplaceAfter(std::chrono::milliseconds after);
    // How long the pool's end waits for the work of given-up connections whose driver does not
    // wait on a socket; past it their threads are left to end by themselves.
    void SetEndBound(std::chrono::milliseconds bound);
    // Connections outside the pool's count (given up or displaced) whose work has not ended.
    int32_t OutsideCount() const;

    int32_t SlotCount() const;
    int32_t UseCount() const;
    int32_t WaitingCount() const;
    // How often waiting requests have looked at the pool again (each wake that was not their end).
    int64_t WaiterLooks() const;
    // Index of a slot, -1 for an object that is none.
    int32_t SlotIndex(const CDB_Interface* connection) const;

  private:
    struct WaitRecord
    {
        std::condition_variable Event;
        bool Served = false;
        bool ShutDown = false;
        CDB_Interface* Handed = nullptr;
        PoolOwner Owner = 0;
        const std::u16string* Source = nullptr; // the data source asked for (see SourceKey)
        bool Carrying = false; // holds a connection got outside the count: needs only a place
        bool Answering = false; // its data source answered within the grace last time
        bool KnownSilent = false; // its data source's last work ran past the grace
        bool Configured = false;  // a configured data source (a DSN): one of a few, not any text
        bool HasServed = false;   // its data source gave some work what it asked for, in time or late
        std::chrono::steady_clock::time_point Asked; // when its request came
        bool Changed = false;  // the pool's state changed: look again
    };
    struct Request
    {
        int32_t Type;
        const std::u16string& DataSource;
        const std::u16string& Database;
        const std::u16string& User;
        const std::u16string& Password;
        int32_t Mode;
        const std::u16string& Server;
        int32_t Port;
        const std::u16string& ConnectionString;
    };
    using Clock = std::chrono::steady_clock;
    struct Runner;
    // Lets a work that ends outside the pool's count wake its waiters, as long as the pool lives.
    struct Signal
    {
        std::mutex Lock;
        CODBC_Manager* Pool = nullptr;
        void Wake();
    };
    // One piece of bounded work on a slot's connection, run on the slot's runner thread.
    struct Work
    {
        std::mutex Lock;
        std::condition_variable Done;
        bool Finished = false;
        bool Result = false;
        bool Stop = false;        // shutdown: the caller waits no longer
        bool Displaceable = false; // a request's own check, reset or connect
        bool Displaced = false;   // its place went to a waiter; the connection is Held outside
        bool Ended = false;       // the runner is through with it (an orphan closed)
        std::unique_ptr<CDB_Interface> Held;   // displaced: for its caller to take back
        std::unique_ptr<CDB_Interface> Orphan; // given up: closed by the runner after the work
        Clock::time_point Started;
        size_t Slot = 0;
        std::u16string Source; // the request's data source; empty for work after a session
        std::weak_ptr<Runner> Thread;
    };
    // A runner whose connection left the pool's count, with its work; joined once that ended.
    struct OutsideWork
    {
        std::shared_ptr<Runner> Thread;
        std::shared_ptr<Work> Job;
    };
    enum class Ran
    {
        True,
        False,
        Displaced, // the caller lost its place; what it got is in `carry`
        GivenUp    // overran (or shutdown): the slot holds a new, unconnected connection
    };
    bool Matches(const CDB_Interface& slot, const Request& r) const;
    // One text per server (host and port where the request names them), to tell requests for
    // the same server apart whatever user, database or option they name.
    static std::u16string SourceKey(const Request& r);
    // A request's work for `source` has run past the grace and not ended (in its place or
    // outside the count): that server does not answer now, and more requests for it would only
    // take places from the others.
    std::shared_ptr<Work> Stalled(const std::u16string& source, Clock::time_point now) const;
    // Whether a request may take a place (free, handed over or displaced) now: not while its
    // data source is stalled, unless it carries a connection it already got.
    bool MayTakePlace(const std::u16string& source, bool carrying, Clock::time_point now) const;
    // The first waiter that may take a place now, in arrival order: one that carries a connection
    // before all; then, turn about, one whose data source answered in time last time and one of
    // the others (a terminal may name any server, so requests for servers not known to answer
    // must not keep those that do waiting, nor may these starve a new or slow data source).
    // Among the others, those asked lately go before those overdue (turn about the one asked last
    // and the one asked first), but the overdue have a turn after a place for each slot went to
    // fresh ones while they waited (a terminal can keep a fresh request always queued), and
    // those of data sources known silent come last until they too have waited a grace and a half:
    // a new data source must not queue behind requests for servers that stay silent, not even
    // once it has waited its grace and a half behind them, nor may a server silent once be kept
    // out for good by servers never seen before; null when none may.
    WaitRecord* FirstEligible(Clock::time_point now) const;
    // Whether a waiter, named by a text of the terminal's, has waited a grace and a half.
    bool Overdue(const WaitRecord& w, Clock::time_point now) const;
    // Whether a waiter has waited a grace and a half, whatever names its data source.
    bool WaitedLong(const WaitRecord& w, Clock::time_point now) const;
    // A waiter takes a place: the other kind has the next turn (and among the overdue, the other end).
    void Took(const WaitRecord& w);
    // Whether `source`'s last work ended within the grace; what a work showed of its source.
    bool Answers(const std::u16string& source) const;
    // Whether `source`'s last work ran past the grace.
    bool KnownSilent(const std::u16string& source) const;
    // `inTime`: the work ended within the grace; `served`: it got what it asked for (in time or not).
    void NoteAnswer(const std::u16string& source, bool inTime, bool served);
    // Wakes the waiter that may take a place now (the others could not act on what changed).
    void WakeWaiters();
    // The next moment a work outside the count passes the check bound (max when none).
    Clock::time_point NextOutsideBound(Clock::time_point now) const;
    std::unique_ptr<CDB_Interface> NewSlot() const;
    // Runs `work` on the slot (in use, so ours) outside the lock, on the slot's runner thread,
    // until `deadline` or shutdown; a connection that takes longer is given up. A displaceable
    // work's place may go to a waiter meanwhile (its connection then comes back in `carry`
    // once the work ended in time). Called and returns with the lock held.
    // `source` names the request's data source; `locked` tells, when the work overran, whether
    // its driver was found waiting for a lock rather than for its server.
    Ran RunBounded(size_t index, std::function<bool(CDB_Interface&)> work, std::unique_lock<std::mutex>& lock,
                   Clock::time_point deadline, std::unique_ptr<CDB_Interface>* carry = nullptr,
                   const std::u16string* source = nullptr, bool* locked = nullptr);
    // The slot's connection leaves the count (to be closed by the work's runner) and the slot
    // gets a new one; lock and the work's lock held.
    void GiveUp(size_t index, const std::shared_ptr<Work>& job);
    // Closes the slot's connection outside the lock, bounded as above.
    void CloseBounded(size_t index, std::unique_lock<std::mutex>& lock);
    // A waiter takes the place of the longest-running displaceable work past the grace; the
    // index of that slot (now the waiter's), or -1. A data source keeps at most the pool's size
    // of connections outside the count, and all of them together twice that: at that bound the
    // oldest outside work waiting on its server is ended, to make room for the next displacement
    // (`full` is set: its driver may go on with another link, so the caller looks again shortly).
    int32_t Displace(bool* full = nullptr);
    // The next moment a running work passes the grace (max when none).
    Clock::time_point NextDisplacement(Clock::time_point now) const;
    // Joins the outside runners whose work ended; ends the socket wait of those past the bound.
    void ReapOutside();
    // Puts `carry` (a connection the request got outside the count) into the slot; the slot's
    // own connection leaves to be closed outside the count.
    void SwapIn(size_t index, std::unique_ptr<CDB_Interface> carry);
    // Gives a slot that was in use to the first waiter that may take it, or frees it (lock
    // held); true when a waiter got it.
    bool PassOn(size_t index);
    void DestroySlots();
    // The slot as it may go to `owner`: reset (outside the lock; the slot is in use, so it is
    // ours) when another session used it since its last reset, else checked that it still
    // reaches its server (not when it is `owner`'s own). Called and returns with the lock.
    Ran CleanFor(size_t index, PoolOwner owner, std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
                 std::unique_ptr<CDB_Interface>* carry, const std::u16string& source, bool* locked);
    // Resets, outside the lock, every free slot `owner` used last (its session is over).
    // Closes them instead when the pool is about to close them anyway.
    void CleanAfter(PoolOwner owner, bool closing, std::unique_lock<std::mutex>& lock);

    mutable std::mutex m_Lock;
    std::condition_variable m_Idle; // the destructor waits here for users to leave
    int32_t m_SlotCount = 1;
    bool m_RefreshAfterLongData = false;
    std::u16string m_ConfigurationsIni;
    int32_t m_UseCount = 0;
    std::vector<std::unique_ptr<CDB_Interface>> m_Slots;
    std::vector<bool> m_InUse;
    std::vector<PoolOwner> m_HeldFor; // a session's open transaction keeps its slot
    std::vector<PoolOwner> m_LastUser; // whose session state a slot may carry (0: none)
    // When each slot's reset last ended; a reset is its own proof that the server answers.
    std::vector<std::chrono::steady_clock::time_point> m_ResetAt;
    std::chrono::milliseconds m_CheckBound{std::chrono::seconds(CODBC_Interface::kLoginTimeout)};
    std::chrono::milliseconds m_DisplaceAfter{1000};
    std::chrono::milliseconds m_EndBound{5000};
    std::vector<std::shared_ptr<Work>> m_Active; // work whose caller waits for it
    std::vector<OutsideWork> m_Outside;
    std::vector<std::shared_ptr<Runner>> m_Runners; // per slot, made at its first bounded work
    std::deque<WaitRecord*> m_Queue;
    // Data sources whose last work ended within the grace, with when; bounded, oldest dropped.
    std::map<std::u16string, Clock::time_point> m_Answering;
    // Data sources whose last work ran past the grace, with when; bounded the same way.
    std::map<std::u16string, Clock::time_point> m_Silent;
    // Data sources that gave some work what it asked for, in time or late; bounded the same way.
    std::map<std::u16string, Clock::time_point> m_Served;
    bool m_OthersTurn = false; // the next place goes to a waiter of a data source not answering
    bool m_OldestOverdueTurn = false; // the next overdue waiter served is the one asked first
    int32_t m_FreshInARow = 0; // places fresh requests took in a row while overdue ones waited
    int32_t m_Waiting = 0;
    int64_t m_Looks = 0;
    std::shared_ptr<Signal> m_Signal;
    bool m_ShutDown = false;
};

// Builds the engine's pool from the configuration object's ODBCMaxConnections and
// RefreshCursorAfterLongDataColumn and keeps it in configuration.ConnectionPool.
CODBC_Manager& StartConnectionPool(CDadosCarregados& configuration);

} // namespace tess
