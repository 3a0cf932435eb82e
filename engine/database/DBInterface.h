// The one front through which database sessions and the pool talk to an office database. It
// forwards to the ODBC back end (type 1) or the OLE DB back end (type 2, the provider layer over
// ODBC).
#pragma once

#include "engine/database/ODBCInterface.h"
#include "engine/database/OLEDBInterface.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tess
{

class CDB_Interface
{
  public:
    CDB_Interface();
    virtual ~CDB_Interface();
    CDB_Interface(const CDB_Interface&) = delete;
    CDB_Interface& operator=(const CDB_Interface&) = delete;

    int32_t ConnectODBC(const std::u16string& dataSource, const std::u16string& database, const std::u16string& user,
                        const std::u16string& password);
    int32_t ConnectOLEDB(int32_t mode, const std::u16string& server, int32_t port, const std::u16string& database,
                         const std::u16string& user, const std::u16string& password,
                         const std::u16string& connectionString);
    bool IsSameODBC(const std::u16string& dataSource, const std::u16string& database, const std::u16string& user,
                    const std::u16string& password) const;
    bool IsSameOLEDB(int32_t mode, const std::u16string& server, int32_t port, const std::u16string& database,
                     const std::u16string& user, const std::u16string& password,
                     const std::u16string& connectionString) const;
    int32_t ExecuteSQL(const std::u16string& text, bool returnsRows);
    int32_t GetColumnTitles(char separator, std::u16string& titles);
    int32_t GetRecordValues(char separator, bool trimLeading, bool trimTrailing, std::u16string& values);
    int32_t IsRecordsetEmpty();
    int32_t MoveNext();
    int32_t IsEOF();
    int32_t CloseRecordset();
    bool IsConnected() const;
    std::u16string GetLastErrorText() const;
    void Disconnect();

    // For the pool: a connection that lost its server, and a transaction left open.
    bool IsConnectionBroken() const;
    bool IsInTransaction() const;
    bool RollbackOpenTransaction();
    // Rolls back any uncommitted work of either back end, whatever statements began it; false
    // when that could not be done and the connection was closed instead.
    bool RollBackUncommittedWork();
    // Before the connection serves another session: nothing of the last one's session state
    // stays (a reset where the database has one, else the connection is closed). True when it
    // is still open.
    bool ResetSession();
    // Before an idle connection serves a session: true when it still reaches its server; one
    // that does not is closed, for the taker to connect anew.
    bool CheckAlive();
    // From another thread while the holder executes: cancels the running statement, and
    // refuses later ones until ClearCancel. Only while the back end does not change.
    void Cancel();
    void ClearCancel();
    // Counts the values of the results opened later as they are read, on either back end.
    void SetReadMeter(const odbc::Statement::ReadMeter& meter);
    // What the SQLite driver allocates from now on, on either back end and in a connect, is taken
    // from `charge` (odbc::Connection::SetSqliteCharge); empty: not counted.
    void SetSqliteCharge(const odbc::SqliteChargeRef& charge);

    int32_t m_ConnectionType = 0; // 0 never connected, 1 ODBC, 2 OLE DB
    bool m_RefreshAfterLongData = false;
    std::u16string m_ConfigurationsIni; // [OLEDB] provider mapping for OLE DB connects
    int32_t m_LoginBound = COLEDB_Interface::kLoginTimeout; // COLEDB_Interface::SetLoginBound

  private:
    int32_t NotConnected();
    // The back end's own operation; false when never connected.
    bool OnBackEnd(bool (CODBC_Interface::*odbc)(), bool (COLEDB_Interface::*oledb)());

    std::u16string m_LastError;
    odbc::SqliteChargeRef m_Charge;
    std::unique_ptr<CODBC_Interface> m_ODBC;
    std::unique_ptr<COLEDB_Interface> m_OLEDB;
};

} // namespace tess
