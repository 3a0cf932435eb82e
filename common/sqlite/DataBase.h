// SQLite connection and recordset wrapper used by the engine and the operator's program.
// Failures are false results with an error text, never exceptions.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tess
{

// One SQLite connection. Every statement on it runs under its mutex, so the reopen after an
// I/O error never pulls the handle from under another thread.
class CDataBaseConnection
{
public:
    CDataBaseConnection();
    virtual ~CDataBaseConnection();
    CDataBaseConnection(const CDataBaseConnection&) = delete;
    CDataBaseConnection& operator=(const CDataBaseConnection&) = delete;

    // Opens (and creates, group-readable/writable) the file. A non-empty key fails: this build's
    // SQLite has no page-encryption codec, and an unencrypted file must not pass for an encrypted one.
    bool Open(const std::u16string& path, const std::u16string& key, bool exclusive);
    // Opens an existing file for reading only: a missing file is not created and every write
    // fails. Reopens (EnsureOpen, the reopen flag of a recordset) stay read-only.
    bool OpenReadOnly(const std::u16string& path);
    bool IsReadOnly() const;
    // Reopens from the stored path and key; returns the open flag.
    bool EnsureOpen();
    void Close();
    bool IsOpen() const;

    // Kept across reopens; 0 = no wait.
    void SetBusyTimeout(int milliseconds);
    // While `stop` (null: none) is true, busy waits and the pauses between reopens end at once,
    // so that a stop asked for during a start is not held by another process's lock.
    void SetStopFlag(const std::atomic<bool>* stop);
    bool StopAsked() const;

    // Why the last Open failed (empty after a successful one).
    std::u16string GetLastOpenError() const;
    std::u16string GetPath() const;

    // Called after each commit with the WAL's page count, in place of SQLite's automatic
    // checkpoint; kept across reopens. A null hook brings the automatic checkpoint back.
    using WalHook = int (*)(void* context, sqlite3* handle, const char* database, int pages);
    void SetWalHook(WalHook hook, void* context);

    // Held by every Execute; callers may hold it around several statements that belong together.
    std::recursive_mutex& Mutex() { return m_Mutex; }
    // Only under Mutex().
    sqlite3* Handle() const { return m_Handle; }

    bool InjectionGuard() const { return m_InjectionGuard; }

    // Prepared statements kept for reuse, keyed on the SQL text. Only under Mutex(). Take
    // hands out a reset statement with no bindings (nullptr when none is kept) and removes it
    // from the cache while it is in use; Return resets it and keeps it, unless the cache is
    // full. Close finalizes them all, so a reopened handle never sees a statement of the old one.
    sqlite3_stmt* TakeCachedStatement(const std::u16string& sql);
    void ReturnCachedStatement(const std::u16string& sql, sqlite3_stmt* statement);
    size_t CachedStatementCount() const;

    static constexpr size_t MaxCachedStatements = 32;

private:
    bool OpenLocked();
    void FinalizeCachedStatements();
    static int BusyWait(void* context, int count);

    bool m_InjectionGuard = true;
    sqlite3* m_Handle = nullptr;
    bool m_Exclusive = false;
    bool m_ReadOnly = false;
    bool m_Open = false;
    std::u16string m_Path;
    std::u16string m_Key;
    int m_BusyTimeout = 0;
    std::atomic<const std::atomic<bool>*> m_Stop{nullptr};
    WalHook m_WalHook = nullptr;
    void* m_WalHookContext = nullptr;
    std::u16string m_LastOpenError;
    std::map<std::u16string, sqlite3_stmt*, std::less<>> m_Statements;
    mutable std::recursive_mutex m_Mutex;
};

// A value bound to a "?" of a statement.
using SqlValue = std::variant<std::monostate, int64_t, std::u16string>;

// Runs one SQL text at a time and keeps a query's result as a table of texts.
class CDataBaseRecordset
{
public:
    explicit CDataBaseRecordset(CDataBaseConnection& connection);
    virtual ~CDataBaseRecordset();
    CDataBaseRecordset(const CDataBaseRecordset&) = delete;
    CDataBaseRecordset& operator=(const CDataBaseRecordset&) = delete;

    // Runs a fixed SQL text (no data in it). reopen: after a disk I/O error the connection is
    // reopened and the text runs once more.
    bool Execute(std::u16string sql, bool reopen);
    // Runs an SQL text whose "?" placeholders take the values in order. Data never goes into
    // the text itself.
    bool Execute(std::u16string sql, const std::vector<SqlValue>& values, bool reopen);

    bool MoveNext();
    bool IsEOF() const { return m_EndOfFile; }
    std::u16string GetFieldValue(int32_t column) const;
    // Whether the value is SQL NULL (false outside the result, like an empty text).
    bool IsFieldNull(int32_t column) const;

    int32_t GetColumnCount() const { return m_ColumnCount; }
    int32_t GetRowCount() const { return m_RowCount; }
    std::u16string GetColumnName(int32_t column) const;
    const std::u16string& GetLastError() const { return m_LastError; }
    // The primary SQLite result code of the last Execute (0 after success or a refusal).
    int GetLastResultCode() const { return m_LastResultCode; }

private:
    bool Run(const std::u16string& sql, const std::vector<SqlValue>& values, bool reopen);
    const std::optional<std::string>* Cell(int32_t column) const;

    std::u16string m_LastError;
    int32_t m_CurrentRow = -1;
    int32_t m_ColumnCount = 0;
    int32_t m_RowCount = 0;
    std::vector<std::string> m_ColumnNames;
    std::vector<std::optional<std::string>> m_Table;
    bool m_HasTable = false;
    bool m_EndOfFile = false;
    int m_LastResultCode = 0;
    CDataBaseConnection& m_Connection;
};

// The guard's verdict on an SQL text: false when a ";" stands outside a quoted literal.
bool PassesInjectionGuard(std::u16string_view sql);

} // namespace tess
