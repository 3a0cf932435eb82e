// Plain ODBC plumbing over unixODBC, shared by the engine and the data-exchange program: handles
// that free themselves, diagnostics with their SQLSTATE, brace quoting of connection-string
// values, column descriptions with ODBC 2 date/time codes, and values read in pieces.
// SQLWCHAR is 16 bits here, so std::u16string goes straight through the wide calls.
#pragma once

#include "common/odbc/SqliteMemory.h"

#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tess::odbc
{

class SqliteGuard;

// One diagnostic record of a handle.
struct Diagnostic
{
    std::string SqlState;       // five characters, e.g. "08001"
    int32_t NativeError = 0;
    std::u16string Message;
};

// All diagnostic records of a handle (at most 20).
std::vector<Diagnostic> ReadDiagnostics(SQLSMALLINT handleType, SQLHANDLE handle);
// The records as one text: each message, then "\r\nSQLSTATE: " and its state; records joined
// by "\r\n". Empty when there is none.
std::u16string DiagnosticsText(const std::vector<Diagnostic>& records);
// True when one record has a connection-class state (08xxx): the link to the server is gone.
bool HasConnectionFailure(const std::vector<Diagnostic>& records);

// True when a failed ROLLBACK says only that no transaction was open (SQLite: "cannot rollback
// - no transaction is active"; SQL Server: 3903; SQLSTATE 25P01 where a driver makes it an error).
bool SaysNoTransactionOpen(const std::vector<Diagnostic>& records);

inline bool Succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// A connection-string value in ODBC braces ("{" + value with "}" doubled + "}"). Empty when the
// value cannot be passed at all (it holds a NUL); callers then refuse the value.
std::optional<std::u16string> QuoteConnectionValue(std::u16string_view value);
// The value as it goes after "KEY=": unchanged when it holds nothing a connection string reads
// as syntax (";", "{", "}", "=", blanks at either end), else braced as above. Some drivers
// (psqlODBC for UID) do not take braces off; such a value then fails to log in, but it never
// adds a keyword.
std::optional<std::u16string> ConnectionValue(std::u16string_view value);
// A data source name is a plain name: not empty, at most SQL_MAX_DSN_LENGTH (32) characters
// and none of []{}(),;?*=!@\ or control characters.
bool IsPlainDataSourceName(std::u16string_view name);

// A time-out that a terminal, a connection string or a data source names for one of the
// program's waits, kept within the program's own bound for that wait: the bound when none
// (0 or less) or a longer one is named. Every such wait goes through here.
int32_t BoundedTimeout(int64_t named, int32_t bound);

// ODBC 3 date/time codes (91, 92, 93) become the ODBC 2 codes (9, 10, 11); others unchanged.
SQLSMALLINT ToOdbc2Type(SQLSMALLINT sqlType);

// The process's one environment handle (ODBC 3 behaviour, driver manager pooling off).
// Created on first use; thread-safe.
SQLHENV SharedEnvironment();

// One connection handle, freed (and disconnected) with the object.
class Connection
{
  public:
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // SQLDriverConnect without a prompt. loginTimeout in seconds (0 keeps the driver's); callers
    // keep a value a terminal names within their bound (BoundedTimeout). A connection of the
    // SQLite driver is guarded by SQLite's own defences before any statement (SqliteGuard.h): its
    // database only the data source's own (a DSN's file, never one SetSqliteFileRule forbids), no
    // ATTACH, no function but SQLite's own, no pragma that changes paths, waits or trust, its lock
    // wait bounded by half the login time-out. A SQLite connection the guard did not see is
    // refused.
    bool Open(std::u16string_view connectString, int32_t loginTimeout);
    // Disconnects; a new handle is made on the next Open.
    void Close();
    bool IsOpen() const { return m_open; }
    // The driver's own answer to SQL_ATTR_CONNECTION_DEAD (false when it cannot tell).
    bool IsDead() const;
    SQLHDBC Handle() const { return m_dbc; }
    // Diagnostics of the last failed call on this object.
    const std::vector<Diagnostic>& LastDiagnostics() const { return m_diag; }
    // The identifier quote character of the driver (" when it does not say).
    char16_t IdentifierQuote();
    // Commit or roll back through SQLEndTran.
    bool EndTransaction(bool commit);
    // The database's own name (SQL_DBMS_NAME, e.g. "PostgreSQL", "SQLite"); empty when closed.
    const std::u16string& DbmsName();
    // Returns the session to the state this connection had right after its login (settings,
    // roles, temporary tables, prepared statements, held cursors, listeners, advisory locks)
    // where the database offers a reset: PostgreSQL's DISCARD ALL, then the settings the driver
    // and the data source made at connect put back, and the links to other servers that the
    // reset leaves (dblink, postgres_fdw) closed. False when it has no reset, it failed, or the
    // session left what cannot be undone (a library loaded into the server process); the caller
    // must then not hand the connection to anyone else.
    bool ResetSession();
    // True when the connection still reaches its server: the driver's own flag, and for
    // PostgreSQL, whose driver learns of a lost server only when it next speaks, a round trip.
    bool IsAlive();
    // Results of later statements come from the server in blocks as they are fetched, not whole
    // at the execute: psqlODBC's declare/fetch mode with kBlockRows rows a block (a smaller block
    // of the data source stays). Nothing for other drivers. False when the driver refused.
    bool ReadResultsInBlocks(bool on = true);
    static constexpr int32_t kBlockRows = 100;
    // True when the text reaches the driver as it is. A driver with wide calls gets it unchanged
    // (a lone surrogate is still refused); one without gets it from the driver manager converted
    // from UCS-2 to UTF-8 (see Allocate), and text that conversion cannot carry (characters
    // beyond the BMP, lone surrogates, anything beyond ASCII where no UTF-8 locale exists) would
    // arrive narrowed to one byte per character instead.
    bool Carries(std::u16string_view text) const;
    // True when the driver has only narrow calls: its text is UTF-8 (PostgreSQL's client
    // encoding is set so at connect), bound and read as SQL_C_CHAR.
    bool IsNarrow() const { return !m_wide; }
    // The text as a narrow driver takes it (UTF-8); nothing when Carries refuses it.
    std::optional<std::string> NarrowText(std::u16string_view text) const;

    // Counts a statement run on the connection: a session setting asked after the last holds
    // until the next one runs. ExecDirect counts its own; a caller running statements past it
    // (SQLExecute of a prepared statement) notes them.
    void NoteExecution() { ++m_executions; }
    // PostgreSQL: whether the session's DateStyle writes dates in ISO order, as last asked;
    // false when not asked since the last statement.
    bool KnownIsoDates(bool& iso) const
    {
        iso = m_isoDates;
        return m_isoDatesAt == m_executions;
    }
    void NoteIsoDates(bool iso)
    {
        m_isoDates = iso;
        m_isoDatesAt = m_executions;
    }

    // From any thread: the statement executing on this connection is cancelled, and every
    // execution that starts later is refused with HY008 until ClearCancel. The driver's own
    // SQLCancel is called, past the driver manager: the manager's clears the statement's
    // diagnostics without the statement's lock while the executing call writes them.
    void Cancel();
    void ClearCancel();
    bool CancelRequested() const { return m_cancelled.load(); }
    // True when the connection is the SQLite driver's, guarded.
    bool IsSqlite() const { return m_sqlite != nullptr; }
    // What SQLite allocates in the driver calls of this connection and its statements from now on
    // (its connect among them) is taken from `charge` (SqliteMemory.h); a refusal fails the call
    // as the driver's "out of memory". None: nothing is counted. Set by the thread using it.
    void SetSqliteCharge(SqliteChargeRef charge) { m_charge = std::move(charge); }

  private:
    friend class Statement;
    friend class BoundTimer;
    // `sqliteDriver`: the connect string is known to reach the SQLite driver.
    bool Open(std::u16string_view connectString, int32_t loginTimeout, bool sqliteDriver);
    // Brackets one execution so that Cancel reaches it; false: cancelled already.
    bool BeginExecution(SQLHSTMT stmt);
    void EndExecution();
    // From the bound's timer: the statement `stmt`, when it still executes, is cancelled; later
    // ones are not.
    void Expire(SQLHSTMT stmt);
    // The end of the statement `owner` runs under (SQLite stops it at its next step; no bound:
    // time_point::max()), and its clearing by the same statement.
    void SetStatementEnd(const void* owner, std::chrono::steady_clock::time_point end);
    void ClearStatementEnd(const void* owner);
    bool Allocate();
    // The charge armed around a driver call: only a connection the SQLite guard saw has one.
    SqliteCharge* ArmedCharge() const { return m_sqlite ? m_charge.get() : nullptr; }
    // A narrow PostgreSQL driver sends the bytes it gets in the client encoding its locale
    // chose (SQL_ASCII: stored as they are); the driver manager gives it UTF-8.
    bool SettleEncoding();
    SQLHDBC m_dbc = SQL_NULL_HDBC;
    bool m_open = false;
    std::vector<Diagnostic> m_diag;
    char16_t m_quote = 0;
    bool m_utf8 = false; // the driver manager converts for narrow drivers through UTF-8
    bool m_wide = false; // the driver has its own wide calls
    std::unique_ptr<SqliteGuard> m_sqlite; // the guard of a SQLite connection
    SqliteChargeRef m_charge;
    const void* m_endOwner = nullptr;      // the statement whose end the guard holds
    std::u16string m_dbms;
    uint64_t m_executions = 0;
    uint64_t m_isoDatesAt = UINT64_MAX;
    bool m_isoDates = false;
    // PostgreSQL: what the session was right after the login, for ResetSession.
    struct Baseline
    {
        bool Known = false;
        std::vector<std::pair<std::u16string, std::u16string>> Settings; // set by driver or data source
        std::vector<std::u16string> LibrarySettings;                      // of libraries loaded then
        std::u16string CurrentUser, SessionUser;
        // The data source's own statements at connect (psqlODBC's ConnSettings), run again
        // after the reset: what they set (a role, a session user, custom settings) is not all
        // listed where it could be read back. Nothing when they could not be learnt.
        std::optional<std::u16string> ConnectStatements;
    };
    std::optional<std::u16string> m_connectStatements; // of the connect string last opened
    Baseline m_baseline;
    void NoteBaseline();
    std::mutex m_cancelLock; // the executing handle stays alive while Cancel uses it
    SQLHSTMT m_executing = SQL_NULL_HSTMT;
    SQLHSTMT m_executingInDriver = SQL_NULL_HSTMT;   // the driver's own handle of m_executing
    SQLRETURN (*m_driverCancel)(SQLHSTMT) = nullptr; // the driver's SQLCancel, when found
    std::atomic<bool> m_cancelled{false};
};

// Describes one result column.
struct ColumnInfo
{
    std::u16string Name;
    SQLSMALLINT SqlType = 0; // ODBC 2 codes for date, time and timestamp
    SQLULEN Precision = 0;
    SQLSMALLINT Scale = 0;
    SQLSMALLINT Nullable = 0;
};

// One statement handle on an open connection, freed with the object.
class Statement
{
  public:
    explicit Statement(Connection& connection);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool IsValid() const { return m_stmt != SQL_NULL_HSTMT; }
    SQLHSTMT Handle() const { return m_stmt; }
    Connection& Owner() const { return *m_connection; }
    const std::vector<Diagnostic>& LastDiagnostics() const { return m_diag; }

    // Statement attributes; false (with diagnostics) when the driver refuses.
    // The statement's bound: the engine cancels an execution still running then, whatever the
    // statement sets for itself (a SQLite statement also stops there while its rows are read).
    bool SetQueryTimeout(int32_t seconds);
    bool SetCursorType(SQLULEN cursorType);
    // SQLExecDirect; SQL_NO_DATA (a searched statement that touched no row) counts as success.
    // Text the connection cannot carry unchanged is refused (SQLSTATE 22021) before the driver.
    // One that ran past the bound fails with HYT00 first among its diagnostics.
    SQLRETURN ExecDirect(std::u16string_view text);
    // SQLPrepare: the statement is compiled, not run; the same refusal.
    SQLRETURN Prepare(std::u16string_view text);
    // SQLExecute of the prepared statement, within the bound and reached by Cancel as ExecDirect.
    SQLRETURN Execute();
    // Number of result columns of the current result (0: no result set); -1 on failure.
    int32_t ResultColumns();
    bool Describe(int32_t column1, ColumnInfo& info);
    // A forward-only cursor whose rows come in blocks as they are fetched
    // (Connection::ReadResultsInBlocks): the driver never holds the whole result.
    bool SetForwardInBlocks();
    // ExecDirect of a statement whose rows are read forward, in blocks where the driver can
    // (SetForwardInBlocks). A statement PostgreSQL cannot run as a cursor (SELECT ... INTO, a
    // WITH that changes rows) fails its cursor's declaration before any of it runs: it is run
    // again as it is, its rows read whole.
    SQLRETURN ExecDirectForward(std::u16string_view text);
    // Told of the memory a value's read is about to take (bytes) before its buffer grows; false
    // refuses it, and the read fails with SQLSTATE HY001. Counts every GetText and GetBinary.
    using ReadMeter = std::function<bool(int64_t bytes)>;
    void SetReadMeter(ReadMeter meter) { m_meter = std::move(meter); }
    // SQLFetch / SQLFetchScroll; Connection::Cancel reaches them as it reaches an execution.
    SQLRETURN Fetch();
    SQLRETURN FetchScroll(SQLSMALLINT orientation, SQLLEN offset);
    // Reads every remaining result set and discards it.
    bool DrainResults();
    // SQLCloseCursor, ignoring "no cursor open".
    bool CloseCursor();

    // A column as UTF-16 text read in pieces of chunkChars characters (any length; drivers that
    // answer SQL_NO_TOTAL included). SQL_NULL_DATA gives isNull. Returns SQL_SUCCESS,
    // SQL_NO_DATA (the column was read already) or SQL_ERROR.
    SQLRETURN GetText(int32_t column1, std::u16string& out, bool& isNull, size_t chunkChars = 4096);
    // A fixed-size value (SQL_C_SLONG, SQL_C_DOUBLE, SQL_C_TYPE_TIMESTAMP, ...).
    SQLRETURN GetFixed(int32_t column1, SQLSMALLINT cType, void* target, SQLLEN size, bool& isNull);
    // Binary data in pieces.
    SQLRETURN GetBinary(int32_t column1, std::string& out, bool& isNull);

  private:
    // The refusals of ExecDirect and Prepare; false with them recorded.
    bool Admits(std::u16string_view text);
    // One execution: counted, reached by Cancel, ended at the bound.
    SQLRETURN Run(const std::function<SQLRETURN()>& execute);
    // One call of the driver that Cancel and the statement's bound reach; an execution also sets
    // where a SQLite statement stops.
    SQLRETURN Bounded(const std::function<SQLRETURN()>& call, bool execution);
    void Record(SQLRETURN rc);
    // One SQLGetData call, repeated while the driver is still executing: SQL_NO_DATA, SQL_ERROR
    // (recorded), or the call's success with isNull set for SQL_NULL_DATA.
    SQLRETURN GetPiece(int32_t column1, SQLSMALLINT cType, void* target, SQLLEN size, SQLLEN& indicator,
                       bool& isNull);
    SQLRETURN GetNarrowText(int32_t column1, std::u16string& out, bool& isNull, size_t chunkBytes);
    // False (with HY001 recorded) when the meter refuses `bytes` more.
    bool Meter(size_t bytes);
    Connection* m_connection;
    SQLHSTMT m_stmt = SQL_NULL_HSTMT;
    std::vector<Diagnostic> m_diag;
    ReadMeter m_meter;
    int32_t m_bound = 0; // seconds, 0: none
    // Where the statement's bound ends, from its execution on: its fetches keep it.
    std::chrono::steady_clock::time_point m_end = std::chrono::steady_clock::time_point::max();
};

} // namespace tess::odbc
