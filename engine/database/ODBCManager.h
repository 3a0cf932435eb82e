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
// its server is closed before anyone gets it again; a waiter is served in arrival order and only
// ever with a real connection (or null when the pool shuts down); the pool outlives every use.
#pragma once

#include "engine/database/DBInterface.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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

    // The session is named by `owner`.
    CDB_Interface* AcquireConnection(int32_t type, const std::u16string& dataSource, const std::u16string& database,
                                     const std::u16string& user, const std::u16string& password, int32_t mode,
                                     const std::u16string& server, int32_t port,
                                     const std::u16string& connectionString, bool again,
                                     PoolOwner owner = CurrentThreadOwner());
    void ReleaseConnection(CDB_Interface* connection, PoolOwner owner = CurrentThreadOwner());
    void EndConnectionUse(CDB_Interface* connection, PoolOwner owner = CurrentThreadOwner());
    // Disconnects every slot nobody holds (caller holds the lock).
    void CloseAllConnections();
    // Wakes every waiter with null and refuses new requests; the destructor calls it.
    void Shutdown();
    // Wakes `owner`'s waiting request with null (its session ended while it waited).
    void CancelWait(PoolOwner owner);

    // How long the check of an idle connection, its reset or its closing may take before the
    // pool gives the connection up (it is left to close alone) and hands out a new one; the
    // driver's login time-out by default, as for a connect.
    void SetCheckBound(std::chrono::milliseconds bound);

    int32_t SlotCount() const;
    int32_t UseCount() const;
    int32_t WaitingCount() const;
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
    struct Cleaning
    {
        std::mutex Lock;
        std::condition_variable Done;
        bool Finished = false;
        bool Stop = false;
        bool Result = false;
        std::unique_ptr<CDB_Interface> Orphan; // the connection, once the pool gave it up
    };
    bool Matches(const CDB_Interface& slot, const Request& r) const;
    std::unique_ptr<CDB_Interface> NewSlot() const;
    // Runs `work` on the slot (in use, so ours) outside the lock, on a thread of its own, for at
    // most the check bound or until shutdown; a connection that takes longer is given up to that
    // thread and the slot gets a new, unconnected one. Called and returns with the lock held.
    bool RunBounded(size_t index, std::function<bool(CDB_Interface&)> work, std::unique_lock<std::mutex>& lock);
    // Closes the slot's connection outside the lock, bounded as above.
    void CloseBounded(size_t index, std::unique_lock<std::mutex>& lock);
    // Gives a slot that was in use to the first waiter, or frees it (lock held).
    void PassOn(size_t index);
    void DestroySlots();
    // The slot as it may go to `owner`: reset (outside the lock; the slot is in use, so it is
    // ours) when another session used it since its last reset, else checked that it still
    // reaches its server (not when it is `owner`'s own). Called and returns with the lock.
    void CleanFor(size_t index, PoolOwner owner, std::unique_lock<std::mutex>& lock);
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
    std::vector<std::shared_ptr<Cleaning>> m_Cleaning;
    struct Runner;
    std::vector<std::shared_ptr<Runner>> m_Runners; // per slot, made at its first bounded work
    std::deque<WaitRecord*> m_Queue;
    int32_t m_Waiting = 0;
    bool m_ShutDown = false;
};

// Builds the engine's pool from the configuration object's ODBCMaxConnections and
// RefreshCursorAfterLongDataColumn and keeps it in configuration.ConnectionPool.
CODBC_Manager& StartConnectionPool(CDadosCarregados& configuration);

} // namespace tess
