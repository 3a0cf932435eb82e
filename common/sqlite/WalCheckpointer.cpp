#include "common/sqlite/WalCheckpointer.h"

#include "common/FileHelpers.h"
#include "common/TextHelpers.h"
#include "common/sqlite/DataBase.h"
#include "common/sqlite/SqliteFiles.h"

#include <sqlite3.h>

namespace tess
{

namespace
{

// Under steady writing a passive checkpoint never quite reaches the end of the WAL, and SQLite
// starts the file over only once one has. At this many times the limit the thread copies the
// last pages again while it holds the connection (its writers pause for a few pages, not for the
// whole copy), so that the next commit starts the WAL over.
constexpr int kRestartFactor = 4;
// Should the thread fall behind all the same, a commit at this many times the limit copies the
// rest itself, as SQLite's own checkpoint would at every limit.
constexpr int kInlineFactor = 16;
constexpr int kBusyTimeoutMs = 2000;

} // namespace

CWalCheckpointer::CWalCheckpointer(int pages) : m_Pages(pages < 1 ? 1 : pages) {}

CWalCheckpointer::~CWalCheckpointer()
{
    Stop();
}

bool CWalCheckpointer::Start(CDataBaseConnection& connection)
{
    Stop();
    const std::u16string database = connection.GetPath();
    GuardSqliteOpens();
    if (!SqliteFilesProblem(database).empty())
        return false;
    // The file as the connection reached it: a link is followed only where FilePlace follows one.
    const std::string path = FollowFinalLinks(ToUtf8(database));
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
        sqlite3_close_v2(handle);
        return false;
    }
    sqlite3_busy_timeout(handle, kBusyTimeoutMs);
    // A new connection learns that the file is in WAL mode only from its first read; before
    // that a checkpoint through it does nothing at all.
    std::string mode;
    sqlite3_exec(
        handle, "PRAGMA journal_mode",
        [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) = values[0] != nullptr ? values[0] : "";
            return 0;
        },
        &mode, nullptr);
    if (mode != "wal") {
        sqlite3_close_v2(handle);
        return false;
    }
    m_Handle = handle;
    m_Connection = &connection;
    {
        std::lock_guard lock(m_Lock);
        m_Stopping = false;
    }
    try {
        m_Thread = std::thread(&CWalCheckpointer::Run, this);
    } catch (const std::system_error&) {
        sqlite3_close_v2(m_Handle);
        m_Handle = nullptr;
        m_Connection = nullptr;
        return false;
    }
    connection.SetWalHook(&CWalCheckpointer::OnCommit, this);
    return true;
}

void CWalCheckpointer::Stop()
{
    if (m_Connection != nullptr)
        m_Connection->SetWalHook(nullptr, nullptr);
    {
        std::lock_guard lock(m_Lock);
        m_Stopping = true;
    }
    m_Wake.notify_one();
    if (m_Thread.joinable())
        m_Thread.join();
    m_Connection = nullptr;
    if (m_Handle != nullptr) {
        sqlite3_close_v2(m_Handle);
        m_Handle = nullptr;
    }
}

int CWalCheckpointer::OnCommit(void* self, sqlite3* handle, const char* database, int pages)
{
    auto* me = static_cast<CWalCheckpointer*>(self);
    if (pages >= me->m_Pages * kInlineFactor) {
        // Busy (the thread is checkpointing right now) is no failure: the next commit tries again.
        sqlite3_wal_checkpoint_v2(handle, database, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return SQLITE_OK;
    }
    // Once per limit's worth of new pages: the WAL keeps growing while the writing goes on.
    if (pages < me->m_Signalled)
        me->m_Signalled = 0; // the WAL was started over
    if (pages - me->m_Signalled >= me->m_Pages) {
        me->m_Signalled = pages;
        me->m_Pending = true;
        std::lock_guard lock(me->m_Lock);
        me->m_Wake.notify_one();
    }
    return SQLITE_OK;
}

void CWalCheckpointer::Run()
{
    std::unique_lock lock(m_Lock);
    for (;;) {
        m_Wake.wait(lock, [this] { return m_Stopping || m_Pending.load(); });
        if (m_Stopping)
            return;
        m_Pending = false;
        lock.unlock();
        int inLog = 0;
        int copied = 0;
        int rc = sqlite3_wal_checkpoint_v2(m_Handle, nullptr, SQLITE_CHECKPOINT_PASSIVE, &inLog, &copied);
        if (rc == SQLITE_OK && copied > 0)
            ++m_Checkpoints;
        if (rc == SQLITE_OK && inLog >= m_Pages * kRestartFactor) {
            std::lock_guard hold(m_Connection->Mutex());
            sqlite3_wal_checkpoint_v2(m_Handle, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        }
        lock.lock();
    }
}

} // namespace tess
