// SQLite's own defences on every connection the SQLite ODBC driver opens for us. The engine and
// the driver share one libsqlite3, so an auto-extension sees each connection the driver opens on
// the thread that connects; `Connection::Open` arms it around SQLDriverConnect. The engine's own
// databases (common/sqlite) are opened on threads that never arm it and stay as they are.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;

namespace tess::odbc
{

// The guard of one SQLite connection: what its authorizer lets through, and the deadline and
// cancel its progress handler ends statements at. Lives as long as the odbc::Connection that
// holds it (after the driver has closed the database).
class SqliteGuard
{
  public:
    explicit SqliteGuard(sqlite3* db);
    ~SqliteGuard();
    SqliteGuard(const SqliteGuard&) = delete;
    SqliteGuard& operator=(const SqliteGuard&) = delete;

    // Once the driver's connect has returned: its own functions are told from SQLite's, the
    // switches the driver turned on go off again, and the lock wait gets its bound (ms; 0 keeps
    // the driver's).
    void Settle(int32_t busyBoundMs);

    // A statement's end: from `deadline` on (or after Cancel, until ClearCancel) the running
    // statement stops at its next step. Any thread.
    void SetDeadline(std::chrono::steady_clock::time_point deadline);
    void ClearDeadline();
    void Cancel() { m_cancelled.store(true); }
    void ClearCancel() { m_cancelled.store(false); }

  private:
    friend struct GuardAccess;
    sqlite3* m_db;
    std::atomic<int64_t> m_deadline; // steady clock nanoseconds, INT64_MAX: none
    std::atomic<bool> m_cancelled{false};
    std::vector<std::string> m_allowed; // functions SQLite itself defines
    std::map<std::string, int> m_seen;  // definitions per function name right after the open
};

// Largest value (text or blob) a guarded connection makes or reads, bytes.
inline constexpr int kSqliteValueLimit = 64 * 1024 * 1024;

// Around one SQLDriverConnect on this thread: the SQLite connection the driver opens meanwhile,
// if any, is guarded (Taken gives it). A database file that `mayOpen` refuses (given its path as
// SQLite opens it) is not opened at all.
class SqliteGuardScope
{
  public:
    explicit SqliteGuardScope(std::function<bool(const std::string&)> mayOpen);
    ~SqliteGuardScope();
    SqliteGuardScope(const SqliteGuardScope&) = delete;
    SqliteGuardScope& operator=(const SqliteGuardScope&) = delete;
    // The guard of the connection seen, or null when the driver opened none.
    std::unique_ptr<SqliteGuard> Taken();
    // True when a database file was refused.
    bool Refused() const;
};

// The program's rule for SQLite database files no connection for a terminal may open (the
// engine's own databases and files); called with the file's path. Set once at start.
void SetSqliteFileRule(std::function<bool(const std::string& path)> forbidden);

} // namespace tess::odbc
