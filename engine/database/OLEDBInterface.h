// The OLE DB back end: a connection string (built from parts for the SQL Server providers, or
// given whole) reaches the office database through the provider layer over ODBC
// (common/oledb); rows come back with the OLE DB value texts, joined by 0x05.
#pragma once

#include "common/odbc/Odbc.h"
#include "engine/database/OLEDBValueText.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tess
{

class COLEDB_Interface
{
  public:
    static constexpr int32_t kLoginTimeout = 30;
    static constexpr int32_t kQueryTimeout = 600;

    // configurationsIni: the Configurations.ini whose [OLEDB] maps providers to ODBC drivers.
    explicit COLEDB_Interface(std::u16string configurationsIni);
    virtual ~COLEDB_Interface();
    COLEDB_Interface(const COLEDB_Interface&) = delete;
    COLEDB_Interface& operator=(const COLEDB_Interface&) = delete;

    static std::u16string BuildConnectionString(int32_t mode, const std::u16string& server, int32_t port,
                                                const std::u16string& database, const std::u16string& user,
                                                const std::u16string& password,
                                                const std::u16string& connectionString, bool forLog);
    int32_t Open(int32_t mode, const std::u16string& server, int32_t port, const std::u16string& database,
                 const std::u16string& user, const std::u16string& password, const std::u16string& connectionString);
    void Close();
    // The most (s) a connection string's Connect Timeout gets for the next Open, the SQLite
    // driver's lock wait following from it: a longer wait would hold the pool's place past the
    // pool's own bound for it.
    void SetLoginBound(int32_t seconds) { m_LoginBound = seconds; }
    // The most (s) each later statement runs: the engine ends it then (tests shorten it).
    void SetQueryBound(int32_t seconds) { m_QueryBound = seconds; }
    int32_t ExecuteSQL(const std::u16string& sql);
    int32_t IsRecordsetEmpty();
    int32_t MoveNext();
    int32_t IsEndOfResult();
    int32_t CloseResult();
    int32_t GetColumnCount();
    int32_t GetColumnTitles(char separator, std::u16string& titles);
    int32_t GetRecordValues(char separator, bool trimLeft, bool trimRight, std::u16string& values);
    void SetLastError(int32_t code, const std::u16string& text);
    const std::u16string& GetLastErrorText() const { return m_LastError; }
    bool IsConnected() const { return m_Connected; }
    bool IsConnectionBroken() const { return m_Broken; }
    // Rolls back whatever the connection's users left uncommitted; false (and the connection
    // closed) when ROLLBACK did not run.
    bool RollBackUncommittedWork();
    // As CODBC_Interface::ResetSession.
    bool ResetSession();
    // As CODBC_Interface::CheckAlive.
    bool CheckAlive();
    // From any thread: the running statement is cancelled and none starts until ClearCancel.
    void Cancel() { m_Connection.Cancel(); }
    void ClearCancel() { m_Connection.ClearCancel(); }
    // As CODBC_Interface::SetReadMeter.
    void SetReadMeter(odbc::Statement::ReadMeter meter) { m_Meter = std::move(meter); }
    // As CODBC_Interface::SetSqliteCharge.
    void SetSqliteCharge(odbc::SqliteChargeRef charge) { m_Connection.SetSqliteCharge(std::move(charge)); }

    // The connection string of the last attempt as it went to the driver manager (tests).
    const std::u16string& LastOdbcString() const { return m_LastOdbcString; }

    // The values of the last Open.
    int32_t m_Mode = 0;
    std::u16string m_Server;
    int32_t m_Port = 0;
    std::u16string m_User, m_Password, m_Database, m_ConnectionString;

  private:
    // As CODBC_Interface::OpenAfter.
    bool OpenAfter(bool (odbc::Connection::*step)());
    enum class Attempt
    {
        Ok,
        NotRegistered,
        Failed
    };
    Attempt TryOpen(const std::u16string& text, std::u16string& error);
    bool Fetch(std::u16string& error, bool& end);
    bool ReadValue(size_t index, OleDbValue& value, std::u16string& error);

    std::u16string m_ConfigurationsIni;
    int32_t m_LoginBound = kLoginTimeout;
    int32_t m_QueryBound = kQueryTimeout;
    odbc::Connection m_Connection;
    std::unique_ptr<odbc::Statement> m_Statement; // null: no rowset
    std::vector<odbc::ColumnInfo> m_Columns;
    std::vector<uint16_t> m_Types;
    bool m_Connected = false;
    bool m_Broken = false;
    bool m_EndOfResult = true;
    bool m_ResultOpen = false;
    bool m_FreshResult = true;
    std::u16string m_RecordBuffer;
    std::u16string m_LastError;
    std::u16string m_LastOdbcString;
    odbc::Statement::ReadMeter m_Meter;
};

} // namespace tess
