// One ODBC connection to a data source name: statements, at most one open result, and the
// current row turned into one line of text. Failures are negative result codes with a last
// error text "code - message"; nothing is thrown.
#pragma once

#include "common/odbc/Odbc.h"
#include "engine/database/ODBCValueText.h"
#include "engine/database/Recordset.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tess
{

class CODBC_Interface
{
  public:
    static constexpr int32_t kQueryTimeout = 600;
    // The driver's own login wait is unbounded; a data source that does not answer must not
    // hold a session for ever.
    static constexpr int32_t kLoginTimeout = 30;

    explicit CODBC_Interface(bool refreshAfterLongData);
    // Time-outs in seconds for the next Connect and every later statement (tests shorten them).
    void SetTimeouts(int32_t loginSeconds, int32_t querySeconds)
    {
        m_LoginTimeout = loginSeconds;
        m_QueryTimeout = querySeconds;
    }
    virtual ~CODBC_Interface();
    CODBC_Interface(const CODBC_Interface&) = delete;
    CODBC_Interface& operator=(const CODBC_Interface&) = delete;

    int32_t Connect(const std::u16string& dataSource, const std::u16string& database, const std::u16string& user,
                    const std::u16string& password);
    int32_t Close();
    int32_t ExecuteSQL(const std::u16string& text, bool returnsRows);
    // The number of result columns the statement would give, found by preparing it without
    // running it (0: it yields no result set). A statement the server refuses gives -107 with
    // the text a failed result open stores (-6, "Error executing SQL query!\r\n" + message).
    int32_t PreparedColumnCount(const std::u16string& text);
    int32_t GetColumnTitles(char separator, std::u16string& titles);
    int32_t GetRecordValues(char separator, bool trimLeading, bool trimTrailing, std::u16string& values);
    int32_t IsRecordsetEmpty();
    int32_t MoveNext();
    int32_t IsEOF();
    int32_t CloseRecordset();
    void SetLastError(int32_t code, const std::u16string& text);
    const std::u16string& GetLastErrorText() const { return m_LastError; }
    bool IsConnected() const { return m_Connected; }

    // The connect string Connect builds ("DSN=name;UID=...;PWD=...;Database=..."), values quoted
    // where they hold syntax; empty when the name is no plain name or a value holds a NUL.
    static std::u16string BuildConnectString(const std::u16string& dataSource, const std::u16string& database,
                                             const std::u16string& user, const std::u16string& password);
    // The SQL C type a column of this SQL type is read as (0: as text).
    static int16_t FetchTypeFor(int16_t sqlType);

    // True once a call failed with a connection-class state (08xxx) or the driver reports the
    // connection dead: such a connection is never used again.
    bool IsConnectionBroken() const { return m_Broken; }
    // True between a BEGIN (or START TRANSACTION) this object ran and the COMMIT/ROLLBACK/END.
    bool IsInTransaction() const { return m_InTransaction; }
    // Runs ROLLBACK; false (and the connection closed) when that fails.
    bool RollbackOpenTransaction();
    // Rolls back whatever the connection's users left uncommitted, however they began it: true
    // when ROLLBACK ran (or the server says nothing was open); otherwise the connection is
    // closed, which the server answers with a rollback of its own, and the result is false.
    bool RollBackUncommittedWork();
    // Leaves nothing of its users' session behind (odbc::Connection::ResetSession); where the
    // database offers no reset, or it fails, the connection is closed. True when it stays open.
    bool ResetSession();
    // Before an idle connection serves a session: true when it still reaches its server
    // (odbc::Connection::IsAlive); a connection that does not is closed, to be opened anew.
    bool CheckAlive();
    // From any thread: the running statement is cancelled and none starts until ClearCancel.
    void Cancel() { m_Connection.Cancel(); }
    void ClearCancel() { m_Connection.ClearCancel(); }
    // Counts the values of the results opened later as they are read
    // (odbc::Statement::SetReadMeter); empty: none.
    void SetReadMeter(odbc::Statement::ReadMeter meter) { m_Meter = std::move(meter); }
    // What the SQLite driver allocates from now on, its connect included
    // (odbc::Connection::SetSqliteCharge); empty: not counted.
    void SetSqliteCharge(odbc::SqliteChargeRef charge) { m_Connection.SetSqliteCharge(std::move(charge)); }

    // The values of the last Connect.
    std::u16string m_DataSource, m_User, m_Password, m_Database;

  private:
    // Runs `step` on an open, unbroken connection; closes it when that fails.
    bool OpenAfter(bool (odbc::Connection::*step)());
    bool ReadColumn(int32_t index, std::u16string& value, std::u16string& error);
    static constexpr size_t kKeptBufferUnits = 64 * 1024;
    void NoteFailure(const std::vector<odbc::Diagnostic>& diag);
    void NoteStatement(const std::u16string& text);

    std::u16string m_RowBuffer;
    odbc::Connection m_Connection;
    std::unique_ptr<CMyRecordset> m_Recordset;
    std::vector<int16_t> m_FetchTypes;
    CDBVariant m_Value;
    std::u16string m_CurrentValue;
    int32_t m_ColumnCount = 0;
    bool m_Connected = false;
    bool m_RefreshAfterLongData;
    int32_t m_LoginTimeout = kLoginTimeout;
    int32_t m_QueryTimeout = kQueryTimeout;
    bool m_Broken = false;
    bool m_InTransaction = false;
    std::u16string m_LastError;
    odbc::Statement::ReadMeter m_Meter;
};

} // namespace tess
