#include "engine/database/ODBCManager.h"

#include "engine/host/DadosCarregados.h"

#include <algorithm>

namespace tess
{

PoolOwner CurrentThreadOwner()
{
    thread_local char marker;
    return reinterpret_cast<PoolOwner>(&marker);
}

// The thread that runs a slot's bounded work, kept for the next work: the drivers set up each
// thread they are first called on, which costs more than the work itself.
struct CODBC_Manager::Runner
{
    std::mutex Lock;
    std::condition_variable Wake;
    std::function<void()> Task;
    bool Quit = false;
    std::thread Thread;

    static std::shared_ptr<Runner> Start()
    {
        auto runner = std::make_shared<Runner>();
        // The thread keeps its runner: a runner given up goes when its thread ends.
        runner->Thread = std::thread(
            [r = runner]
            {
                for (;;)
                {
                    std::function<void()> task;
                    {
                        std::unique_lock<std::mutex> guard(r->Lock);
                        r->Wake.wait(guard, [&] { return r->Task || r->Quit; });
                        if (!r->Task)
                            return;
                        task = std::move(r->Task);
                        r->Task = nullptr;
                    }
                    task();
                }
            });
        return runner;
    }
    void Post(std::function<void()> task)
    {
        {
            std::lock_guard<std::mutex> guard(Lock);
            Task = std::move(task);
        }
        Wake.notify_one();
    }
    // Ends the thread after its task; `join` waits for that.
    void Stop(bool join)
    {
        {
            std::lock_guard<std::mutex> guard(Lock);
            Quit = true;
        }
        Wake.notify_one();
        if (join)
            Thread.join();
        else
            Thread.detach();
    }
};

CODBC_Manager::CODBC_Manager() = default;

CODBC_Manager::~CODBC_Manager()
{
    Shutdown();
    std::unique_lock<std::mutex> lock(m_Lock);
    // Never pull connections from under their holders, nor the lock from under a waiter.
    m_Idle.wait(lock, [this] {
        if (m_Waiting > 0)
            return false;
        for (bool used : m_InUse)
            if (used)
                return false;
        return true;
    });
    DestroySlots();
}

void CODBC_Manager::DestroySlots()
{
    for (auto& slot : m_Slots)
        slot->Disconnect();
    m_Slots.clear();
    m_InUse.clear();
    m_HeldFor.clear();
    m_LastUser.clear();
    m_ResetAt.clear();
    for (auto& runner : m_Runners)
        if (runner)
            runner->Stop(true);
    m_Runners.clear();
}

std::unique_ptr<CDB_Interface> CODBC_Manager::NewSlot() const
{
    auto slot = std::make_unique<CDB_Interface>();
    slot->m_RefreshAfterLongData = m_RefreshAfterLongData;
    slot->m_ConfigurationsIni = m_ConfigurationsIni;
    return slot;
}

void CODBC_Manager::SetCheckBound(std::chrono::milliseconds bound)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_CheckBound = bound;
}

bool CODBC_Manager::RunBounded(size_t index, std::function<bool(CDB_Interface&)> work,
                               std::unique_lock<std::mutex>& lock)
{
    auto job = std::make_shared<Cleaning>();
    CDB_Interface* connection = m_Slots[index].get();
    m_Cleaning.push_back(job);
    const std::chrono::milliseconds bound = m_CheckBound;
    const bool stopping = m_ShutDown;
    if (!m_Runners[index])
        m_Runners[index] = Runner::Start();
    std::shared_ptr<Runner> runner = m_Runners[index];
    lock.unlock();
    runner->Post(
        [job, connection, work = std::move(work)]
        {
            const bool result = work(*connection);
            std::unique_ptr<CDB_Interface> orphan;
            {
                std::lock_guard<std::mutex> guard(job->Lock);
                job->Finished = true;
                job->Result = result;
                orphan = std::move(job->Orphan);
            }
            job->Done.notify_all();
            if (orphan)
                orphan->Disconnect();
        });
    {
        std::unique_lock<std::mutex> guard(job->Lock);
        if (stopping)
            job->Stop = true;
        job->Done.wait_for(guard, bound, [&] { return job->Finished || job->Stop; });
    }
    lock.lock();
    m_Cleaning.erase(std::find(m_Cleaning.begin(), m_Cleaning.end(), job));
    std::lock_guard<std::mutex> guard(job->Lock);
    if (job->Finished)
        return job->Result;
    // Its server does not answer in time: the connection closes alone once it does, and its
    // thread ends then.
    job->Orphan = std::move(m_Slots[index]);
    m_Slots[index] = NewSlot();
    m_LastUser[index] = PoolOwner{};
    m_Runners[index].reset();
    runner->Stop(false);
    return false;
}

void CODBC_Manager::CloseBounded(size_t index, std::unique_lock<std::mutex>& lock)
{
    if (!m_Slots[index]->IsConnected())
        return;
    RunBounded(
        index,
        [](CDB_Interface& connection)
        {
            connection.Disconnect();
            return true;
        },
        lock);
}

void CODBC_Manager::Initialize(int32_t slotCount, bool refreshAfterLongData)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_RefreshAfterLongData = refreshAfterLongData;
    DestroySlots();
    m_SlotCount = slotCount < 0 ? 0 : slotCount;
    for (int32_t i = 0; i < m_SlotCount; ++i)
        m_Slots.push_back(NewSlot());
    m_ResetAt.assign(static_cast<size_t>(m_SlotCount), std::chrono::steady_clock::time_point{});
    m_Runners.assign(static_cast<size_t>(m_SlotCount), nullptr);
    m_InUse.assign(static_cast<size_t>(m_SlotCount), false);
    m_HeldFor.assign(static_cast<size_t>(m_SlotCount), PoolOwner{});
    m_LastUser.assign(static_cast<size_t>(m_SlotCount), PoolOwner{});
}

namespace
{
// A session that named nobody: its state is nobody else's either.
constexpr PoolOwner kUnknownUser = ~PoolOwner{};
PoolOwner UserMark(PoolOwner owner) { return owner == 0 ? kUnknownUser : owner; }
// How long after its reset a connection is handed out without a check of its own.
constexpr std::chrono::milliseconds kFreshAfterReset{100};
} // namespace

void CODBC_Manager::CleanFor(size_t index, PoolOwner owner, std::unique_lock<std::mutex>& lock)
{
    const PoolOwner last = m_LastUser[index];
    m_LastUser[index] = PoolOwner{};
    CDB_Interface& slot = *m_Slots[index];
    if ((owner != 0 && last == owner) || !slot.IsConnected())
        return; // the session's own connection, with its state, lost server or not
    // Both close the connection when it cannot serve; the reset speaks to the server anyway.
    if (last != PoolOwner{})
    {
        if (RunBounded(index, [](CDB_Interface& c) { return c.ResetSession(); }, lock))
            m_ResetAt[index] = std::chrono::steady_clock::now();
        return;
    }
    // It may have sat idle while its server restarted; one reset a moment ago has shown that
    // the server answers.
    if (std::chrono::steady_clock::now() - m_ResetAt[index] < kFreshAfterReset)
        return;
    RunBounded(index, [](CDB_Interface& c) { return c.CheckAlive(); }, lock);
}

void CODBC_Manager::CleanAfter(PoolOwner owner, bool closing, std::unique_lock<std::mutex>& lock)
{
    const PoolOwner mark = UserMark(owner);
    std::vector<size_t> taken;
    for (size_t i = 0; i < m_Slots.size(); ++i)
    {
        if (m_InUse[i] || m_LastUser[i] != mark)
            continue;
        m_LastUser[i] = PoolOwner{};
        if (!m_Slots[i]->IsConnected())
            continue;
        m_InUse[i] = true;
        taken.push_back(i);
    }
    for (size_t i : taken)
    {
        if (closing)
            CloseBounded(i, lock);
        else if (RunBounded(i, [](CDB_Interface& c) { return c.ResetSession(); }, lock))
            m_ResetAt[i] = std::chrono::steady_clock::now();
    }
    for (size_t i : taken)
        PassOn(i);
}

void CODBC_Manager::SetConfigurationsIni(const std::u16string& path)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_ConfigurationsIni = path;
    for (auto& slot : m_Slots)
        slot->m_ConfigurationsIni = path;
}

void CODBC_Manager::Shutdown()
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_ShutDown = true;
    for (const auto& job : m_Cleaning)
    {
        std::lock_guard<std::mutex> guard(job->Lock);
        job->Stop = true;
        job->Done.notify_all();
    }
    while (!m_Queue.empty())
    {
        WaitRecord* w = m_Queue.front();
        m_Queue.pop_front();
        w->ShutDown = true;
        w->Served = true;
        w->Event.notify_one();
    }
}

void CODBC_Manager::CancelWait(PoolOwner owner)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    for (auto it = m_Queue.begin(); it != m_Queue.end(); ++it)
    {
        if ((*it)->Owner != owner)
            continue;
        WaitRecord* w = *it;
        m_Queue.erase(it);
        w->Served = true;
        w->Event.notify_one();
        return;
    }
}

int32_t CODBC_Manager::SlotCount() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_SlotCount;
}

int32_t CODBC_Manager::UseCount() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_UseCount;
}

int32_t CODBC_Manager::WaitingCount() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return static_cast<int32_t>(m_Queue.size());
}

int32_t CODBC_Manager::SlotIndex(const CDB_Interface* connection) const
{
    for (size_t i = 0; i < m_Slots.size(); ++i)
        if (m_Slots[i].get() == connection)
            return static_cast<int32_t>(i);
    return -1;
}

bool CODBC_Manager::Matches(const CDB_Interface& slot, const Request& r) const
{
    if (slot.IsConnectionBroken())
        return false;
    if (r.Type == 1)
        return slot.IsSameODBC(r.DataSource, r.Database, r.User, r.Password);
    if (r.Type == 2)
        return slot.IsSameOLEDB(r.Mode, r.Server, r.Port, r.Database, r.User, r.Password, r.ConnectionString);
    return false;
}

CDB_Interface* CODBC_Manager::AcquireConnection(int32_t type, const std::u16string& dataSource,
                                                const std::u16string& database, const std::u16string& user,
                                                const std::u16string& password, int32_t mode,
                                                const std::u16string& server, int32_t port,
                                                const std::u16string& connectionString, bool again,
                                                PoolOwner owner)
{
    std::unique_lock<std::mutex> lock(m_Lock);
    if (m_SlotCount == 0)
    {
        bool refresh = m_RefreshAfterLongData;
        std::u16string ini = m_ConfigurationsIni;
        lock.unlock();
        auto* own = new CDB_Interface();
        own->m_RefreshAfterLongData = refresh;
        own->m_ConfigurationsIni = std::move(ini);
        return own;
    }
    if (m_ShutDown)
        return nullptr;
    if (!again)
        ++m_UseCount;
    Request request{type, dataSource, database, user, password, mode, server, port, connectionString};
    // The session's own connection with its open transaction.
    for (size_t i = 0; i < m_Slots.size(); ++i)
    {
        if (owner != 0 && m_InUse[i] && m_HeldFor[i] == owner)
        {
            m_HeldFor[i] = PoolOwner{};
            CDB_Interface& slot = *m_Slots[i];
            if (!Matches(slot, request) && slot.IsConnected())
                CloseBounded(i, lock); // the disconnect rolls its transaction back
            return m_Slots[i].get();
        }
    }
    // First pass: a free slot that is not connected, or connected with exactly these parameters.
    for (size_t i = 0; i < m_Slots.size(); ++i)
    {
        if (m_InUse[i])
            continue;
        CDB_Interface& slot = *m_Slots[i];
        if (slot.m_ConnectionType == 0 || !slot.IsConnected() || Matches(slot, request))
        {
            m_InUse[i] = true;
            if (slot.IsConnected() && slot.IsConnectionBroken())
                CloseBounded(i, lock);
            CleanFor(i, owner, lock);
            return m_Slots[i].get();
        }
    }
    // Second pass: a free slot connected elsewhere, closed for the taker to reconnect.
    for (size_t i = 0; i < m_Slots.size(); ++i)
    {
        if (m_InUse[i])
            continue;
        m_LastUser[i] = PoolOwner{};
        m_InUse[i] = true;
        CloseBounded(i, lock);
        return m_Slots[i].get();
    }
    WaitRecord record;
    record.Owner = owner;
    m_Queue.push_back(&record);
    ++m_Waiting;
    record.Event.wait(lock, [&] { return record.Served; });
    --m_Waiting;
    m_Idle.notify_all();
    if (record.ShutDown || record.Handed == nullptr)
        return nullptr;
    CDB_Interface* handed = record.Handed;
    const int32_t index = SlotIndex(handed);
    if (index < 0)
        return handed;
    const size_t at = static_cast<size_t>(index);
    if (handed->IsConnected() && !Matches(*handed, request))
    {
        m_LastUser[at] = PoolOwner{};
        CloseBounded(at, lock);
    }
    CleanFor(at, owner, lock);
    return m_Slots[at].get();
}

void CODBC_Manager::PassOn(size_t index)
{
    CDB_Interface* connection = m_Slots[index].get();
    if (connection->IsConnected() && connection->IsConnectionBroken())
        connection->Disconnect();
    if (!m_Queue.empty() && !m_ShutDown)
    {
        WaitRecord* w = m_Queue.front();
        m_Queue.pop_front();
        w->Handed = connection;
        w->Served = true;
        w->Event.notify_one();
        return; // stays in use: it moved to the waiter
    }
    m_InUse[index] = false;
    m_Idle.notify_all();
}

void CODBC_Manager::ReleaseConnection(CDB_Interface* connection, PoolOwner owner)
{
    if (connection == nullptr)
        return;
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_SlotCount == 0)
        return;
    int32_t index = SlotIndex(connection);
    if (index < 0 || !m_InUse[static_cast<size_t>(index)])
        return;
    if (connection->IsInTransaction() && !connection->IsConnectionBroken())
    {
        // Its transaction is the session's: nobody else may run statements inside it.
        m_HeldFor[static_cast<size_t>(index)] = owner;
        return;
    }
    if (connection->IsConnected())
        m_LastUser[static_cast<size_t>(index)] = UserMark(owner);
    PassOn(static_cast<size_t>(index));
}

void CODBC_Manager::EndConnectionUse(CDB_Interface* connection, PoolOwner owner)
{
    std::unique_lock<std::mutex> lock(m_Lock);
    if (m_SlotCount == 0)
    {
        lock.unlock();
        if (connection != nullptr)
        {
            connection->RollbackOpenTransaction();
            connection->Disconnect();
            delete connection;
        }
        return;
    }
    // A slot still kept for this session's transaction is the session's connection.
    for (size_t i = 0; i < m_Slots.size(); ++i)
    {
        if (owner != 0 && m_InUse[i] && m_HeldFor[i] == owner)
        {
            m_HeldFor[i] = PoolOwner{};
            connection = m_Slots[i].get();
        }
    }
    int32_t index = connection != nullptr ? SlotIndex(connection) : -1;
    if (connection != nullptr && index < 0)
        return; // no slot of this pool
    // The last session's connections are all closed below: no reset is owed to a connection
    // that closes (the server rolls back what it left).
    const bool closing = m_UseCount <= 1 && m_Queue.empty();
    if (index >= 0 && connection->IsConnected())
    {
        const size_t at = static_cast<size_t>(index);
        if (closing)
            CloseBounded(at, lock);
        // Whatever the session left uncommitted goes, however it was begun; a connection that
        // cannot roll back is closed. Its session state goes too before anyone else may have
        // it: reset, or closed.
        else if (RunBounded(
                     at, [](CDB_Interface& c) { return c.RollBackUncommittedWork() && c.ResetSession(); }, lock))
            m_ResetAt[at] = std::chrono::steady_clock::now();
    }
    if (index >= 0)
        m_LastUser[static_cast<size_t>(index)] = PoolOwner{};
    // Connections the session gave back after its statements carry its state as well.
    CleanAfter(owner, closing, lock);
    if (m_UseCount > 0)
        --m_UseCount;
    if (index >= 0)
    {
        bool handedOn = !m_Queue.empty() && !m_ShutDown;
        PassOn(static_cast<size_t>(index));
        if (handedOn)
            return;
    }
    if (m_UseCount == 0)
        CloseAllConnections();
}

void CODBC_Manager::CloseAllConnections()
{
    for (size_t i = 0; i < m_Slots.size(); ++i)
        if (!m_InUse[i])
            m_Slots[i]->Disconnect();
}

CODBC_Manager& StartConnectionPool(CDadosCarregados& configuration)
{
    auto pool = std::make_shared<CODBC_Manager>();
    pool->SetConfigurationsIni(configuration.ConfigurationsIniPath);
    pool->Initialize(configuration.ODBCMaxConnections, configuration.RefreshCursorAfterLongDataColumn);
    configuration.ConnectionPool = pool;
    return *pool;
}

} // namespace tess
