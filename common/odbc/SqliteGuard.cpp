#include "common/odbc/SqliteGuard.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <sqlite3.h>
#include <strings.h>

namespace tess::odbc
{

struct GuardAccess
{
    static int Authorize(void* arg, int action, const char* a1, const char* a2, const char*, const char*);
    static int Progress(void* arg);
};

namespace
{
struct Armed
{
    bool Active = false;
    std::function<bool(const std::string&)> MayOpen;
    std::unique_ptr<SqliteGuard> Guard;
    bool Refused = false;
};
thread_local Armed t_armed;

std::mutex& RuleLock()
{
    static std::mutex lock;
    return lock;
}
std::function<bool(const std::string&)>& FileRule()
{
    static std::function<bool(const std::string&)> rule;
    return rule;
}

int64_t Now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool SameName(const std::string& a, const char* b)
{
    return b != nullptr && ::strcasecmp(a.c_str(), b) == 0;
}

// Each function the connection knows, with how many definitions it has.
std::map<std::string, int> FunctionDefinitions(sqlite3* db)
{
    std::map<std::string, int> names;
    sqlite3_stmt* stmt = nullptr;
    // The pragma itself, not its table: it reads no schema, so it waits on no lock.
    if (sqlite3_prepare_v2(db, "PRAGMA function_list", -1, &stmt, nullptr) != SQLITE_OK)
        return names;
    while (sqlite3_step(stmt) == SQLITE_ROW)
        if (const unsigned char* name = sqlite3_column_text(stmt, 0))
        {
            std::string n(reinterpret_cast<const char*>(name));
            std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
            ++names[n];
        }
    sqlite3_finalize(stmt);
    return names;
}

// The pragmas that change paths, waits, trust or the whole process.
constexpr const char* kRefusedPragmas[] = {
    "busy_timeout",    "temp_store_directory", "data_store_directory", "trusted_schema",
    "writable_schema", "soft_heap_limit",      "hard_heap_limit",      "threads",
};
// The pragmas whose setting keeps what a session writes in memory rather than on disk (the
// temporary store, the page cache's size and its spill); journal_mode to memory too.
constexpr const char* kRefusedSettings[] = {"temp_store", "cache_size", "default_cache_size", "cache_spill"};
// SQLite's own functions that load code or take an address to call.
constexpr const char* kRefusedFunctions[] = {"load_extension", "fts3_tokenizer"};

void Harden(sqlite3* db)
{
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kSqliteValueLimit);
}

// Every connection SQLite opens in this process comes here; only those of an armed thread are
// the driver's for us.
int OnOpen(sqlite3* db, char** error, const sqlite3_api_routines*)
{
    Armed& armed = t_armed;
    if (!armed.Active)
        return SQLITE_OK;
    if (armed.Guard)
    {
        *error = sqlite3_mprintf("a second SQLite connection in one connect");
        return SQLITE_ERROR;
    }
    const char* file = sqlite3_db_filename(db, "main");
    const std::string path = file != nullptr ? file : "";
    bool forbidden = false;
    if (!path.empty())
    {
        std::lock_guard<std::mutex> guard(RuleLock());
        forbidden = FileRule() && FileRule()(path);
    }
    if (forbidden || (!path.empty() && armed.MayOpen && !armed.MayOpen(path)))
    {
        armed.Refused = true;
        *error = sqlite3_mprintf("the database %s is not this data source's to open", path.c_str());
        return SQLITE_AUTH;
    }
    armed.Guard = std::make_unique<SqliteGuard>(db);
    return SQLITE_OK;
}

void RegisterOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&OnOpen)); });
}
} // namespace

int GuardAccess::Authorize(void* arg, int action, const char* a1, const char* a2, const char*, const char*)
{
    const auto* guard = static_cast<const SqliteGuard*>(arg);
    switch (action)
    {
    case SQLITE_ATTACH:
        // Plain VACUUM attaches a temporary database without a name (on disk beyond its cache);
        // every other ATTACH names a file (VACUUM INTO too) or memory that would grow as the
        // terminal fills it. SQLite gives no name when the file is an expression other than a
        // literal ('a' || 'b', a parameter): refused.
        return a1 != nullptr && *a1 == 0 ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_DETACH:
        return SQLITE_DENY;
    case SQLITE_FUNCTION:
        if (a2 == nullptr)
            return SQLITE_DENY;
        for (const std::string& name : guard->m_allowed)
            if (SameName(name, a2))
                return SQLITE_OK;
        return SQLITE_DENY;
    case SQLITE_PRAGMA:
        for (const char* name : kRefusedPragmas)
            if (a1 != nullptr && ::strcasecmp(a1, name) == 0)
                return SQLITE_DENY;
        // a2: the value set, null when the pragma is only read.
        if (a1 != nullptr && a2 != nullptr)
        {
            for (const char* name : kRefusedSettings)
                if (::strcasecmp(a1, name) == 0)
                    return SQLITE_DENY;
            if (::strcasecmp(a1, "journal_mode") == 0 && ::strcasecmp(a2, "memory") == 0)
                return SQLITE_DENY;
        }
        return SQLITE_OK;
    default:
        return SQLITE_OK;
    }
}

int GuardAccess::Progress(void* arg)
{
    const auto* guard = static_cast<const SqliteGuard*>(arg);
    return guard->m_cancelled.load() || Now() >= guard->m_deadline.load() ? 1 : 0;
}

SqliteGuard::SqliteGuard(sqlite3* db) : m_db(db), m_deadline(INT64_MAX)
{
    // Right after the open: what the connection knows now is SQLite's own (its built-in functions
    // and those of the extensions built into the library); the driver adds its own after this.
    m_seen = FunctionDefinitions(db);
    for (const auto& [name, count] : m_seen)
        m_allowed.push_back(name);
    Harden(db);
    sqlite3_set_authorizer(db, &GuardAccess::Authorize, this);
    sqlite3_progress_handler(db, 1000, &GuardAccess::Progress, this);
}

SqliteGuard::~SqliteGuard() = default;

void SqliteGuard::Settle(int32_t busyBoundMs)
{
    // A name the driver defined (or defined again over one of SQLite's) is the driver's.
    const std::map<std::string, int> now = FunctionDefinitions(m_db);
    std::vector<std::string> allowed;
    for (const std::string& name : m_allowed)
    {
        const auto before = m_seen.find(name);
        const auto after = now.find(name);
        const bool redefined =
            after != now.end() && (before == m_seen.end() || after->second != before->second);
        const bool refused = std::any_of(std::begin(kRefusedFunctions), std::end(kRefusedFunctions),
                                         [&](const char* r) { return name == r; });
        if (!redefined && !refused)
            allowed.push_back(name);
    }
    m_allowed = std::move(allowed);
    // The driver turns extension loading on for its LoadExt option.
    Harden(m_db);
    if (busyBoundMs > 0)
        sqlite3_busy_timeout(m_db, busyBoundMs);
}

void SqliteGuard::SetDeadline(std::chrono::steady_clock::time_point deadline)
{
    m_deadline.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count());
}

void SqliteGuard::ClearDeadline()
{
    m_deadline.store(INT64_MAX);
}

SqliteGuardScope::SqliteGuardScope(std::function<bool(const std::string&)> mayOpen)
{
    RegisterOnce();
    t_armed = Armed{};
    t_armed.Active = true;
    t_armed.MayOpen = std::move(mayOpen);
}

SqliteGuardScope::~SqliteGuardScope()
{
    t_armed = Armed{};
}

std::unique_ptr<SqliteGuard> SqliteGuardScope::Taken()
{
    return std::move(t_armed.Guard);
}

bool SqliteGuardScope::Refused() const
{
    return t_armed.Refused;
}

void SetSqliteFileRule(std::function<bool(const std::string& path)> forbidden)
{
    std::lock_guard<std::mutex> guard(RuleLock());
    FileRule() = std::move(forbidden);
}

} // namespace tess::odbc
