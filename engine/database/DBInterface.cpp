#include "engine/database/DBInterface.h"

namespace tess
{
namespace
{
const char16_t* const kNotConnected = u"Not connected to ODBC or OLEDB!";
}

CDB_Interface::CDB_Interface() = default;

CDB_Interface::~CDB_Interface()
{
    m_ODBC.reset();
    m_OLEDB.reset();
}

int32_t CDB_Interface::NotConnected()
{
    m_LastError = kNotConnected;
    return -1;
}

int32_t CDB_Interface::ConnectODBC(const std::u16string& dataSource, const std::u16string& database,
                                   const std::u16string& user, const std::u16string& password)
{
    m_OLEDB.reset();
    if (!m_ODBC)
        m_ODBC = std::make_unique<CODBC_Interface>(m_RefreshAfterLongData);
    m_ODBC->SetSqliteCharge(m_Charge);
    m_ConnectionType = 1;
    return m_ODBC->Connect(dataSource, database, user, password);
}

int32_t CDB_Interface::ConnectOLEDB(int32_t mode, const std::u16string& server, int32_t port,
                                    const std::u16string& database, const std::u16string& user,
                                    const std::u16string& password, const std::u16string& connectionString)
{
    m_ODBC.reset();
    if (!m_OLEDB)
        m_OLEDB = std::make_unique<COLEDB_Interface>(m_ConfigurationsIni);
    m_OLEDB->SetSqliteCharge(m_Charge);
    m_ConnectionType = 2;
    m_OLEDB->SetLoginBound(m_LoginBound);
    return m_OLEDB->Open(mode, server, port, database, user, password, connectionString);
}

bool CDB_Interface::IsSameODBC(const std::u16string& dataSource, const std::u16string& database,
                               const std::u16string& user, const std::u16string& password) const
{
    if (m_ConnectionType != 1 || !m_ODBC)
        return false;
    return m_ODBC->m_DataSource == dataSource && m_ODBC->m_Database == database && m_ODBC->m_User == user &&
           m_ODBC->m_Password == password;
}

bool CDB_Interface::IsSameOLEDB(int32_t mode, const std::u16string& server, int32_t port,
                                const std::u16string& database, const std::u16string& user,
                                const std::u16string& password, const std::u16string& connectionString) const
{
    if (m_ConnectionType != 2 || !m_OLEDB)
        return false;
    return m_OLEDB->m_Mode == mode && m_OLEDB->m_Server == server && m_OLEDB->m_Port == port &&
           m_OLEDB->m_Database == database && m_OLEDB->m_User == user && m_OLEDB->m_Password == password &&
           m_OLEDB->m_ConnectionString == connectionString;
}

int32_t CDB_Interface::ExecuteSQL(const std::u16string& text, bool returnsRows)
{
    if (m_ConnectionType == 1 && m_ODBC)
        return m_ODBC->ExecuteSQL(text, returnsRows);
    if (m_ConnectionType == 2 && m_OLEDB)
        return m_OLEDB->ExecuteSQL(text);
    return NotConnected();
}

int32_t CDB_Interface::GetColumnTitles(char separator, std::u16string& titles)
{
    // The ODBC side always joins with 0x05, whatever the caller asks for.
    if (m_ConnectionType == 1 && m_ODBC)
        return m_ODBC->GetColumnTitles('\x05', titles);
    if (m_ConnectionType == 2 && m_OLEDB)
        return m_OLEDB->GetColumnTitles(separator, titles);
    return NotConnected();
}

int32_t CDB_Interface::GetRecordValues(char separator, bool trimLeading, bool trimTrailing, std::u16string& values)
{
    if (m_ConnectionType == 1 && m_ODBC)
        return m_ODBC->GetRecordValues('\x05', trimLeading, trimTrailing, values);
    if (m_ConnectionType == 2 && m_OLEDB)
        return m_OLEDB->GetRecordValues(separator, trimLeading, trimTrailing, values);
    return NotConnected();
}

int32_t CDB_Interface::IsRecordsetEmpty()
{
    if (m_ConnectionType == 1 && m_ODBC)
        return m_ODBC->IsRecordsetEmpty();
    if (m_ConnectionType == 2 && m_OLEDB)
        return m_OLEDB->IsRecordsetEmpty();
    return NotConnected();
}

int32_t CDB_Interface::MoveNext()
{
    if (m_ConnectionType == 1 && m_ODBC)
        return m_ODBC->MoveNext();
    if (m_ConnectionType == 2 && m_OLEDB)
        return m_OLEDB->MoveNext();
    return NotConnected();
}

int32_t CDB_Interface::IsEOF()
{
    if (m_ConnectionType == 1 && m_ODBC)
        return m_ODBC->IsEOF();
    if (m_ConnectionType == 2 && m_OLEDB)
        return m_OLEDB->IsEndOfResult();
    return NotConnected();
}

int32_t CDB_Interface::CloseRecordset()
{
    if (m_ConnectionType == 1 && m_ODBC)
        return m_ODBC->CloseRecordset();
    if (m_ConnectionType == 2 && m_OLEDB)
        return m_OLEDB->CloseResult();
    return NotConnected();
}

bool CDB_Interface::IsConnected() const
{
    if (m_ConnectionType == 1 && m_ODBC)
        return m_ODBC->IsConnected();
    if (m_ConnectionType == 2 && m_OLEDB)
        return m_OLEDB->IsConnected();
    return false;
}

std::u16string CDB_Interface::GetLastErrorText() const
{
    if (m_ConnectionType == 1 && m_ODBC)
        return m_ODBC->GetLastErrorText();
    if (m_ConnectionType == 2 && m_OLEDB)
        return m_OLEDB->GetLastErrorText();
    return m_ConnectionType == 0 ? std::u16string(kNotConnected) : m_LastError;
}

void CDB_Interface::Disconnect()
{
    if (m_ConnectionType == 1 && m_ODBC)
        m_ODBC->Close();
    else if (m_ConnectionType == 2 && m_OLEDB)
        m_OLEDB->Close();
    else
        m_LastError = kNotConnected;
}

bool CDB_Interface::IsConnectionBroken() const
{
    if (m_ConnectionType == 1 && m_ODBC)
        return m_ODBC->IsConnectionBroken();
    if (m_ConnectionType == 2 && m_OLEDB)
        return m_OLEDB->IsConnectionBroken();
    return false;
}

bool CDB_Interface::IsInTransaction() const
{
    return m_ConnectionType == 1 && m_ODBC && m_ODBC->IsConnected() && m_ODBC->IsInTransaction();
}

bool CDB_Interface::RollbackOpenTransaction()
{
    return !(m_ConnectionType == 1 && m_ODBC) || m_ODBC->RollbackOpenTransaction();
}

bool CDB_Interface::RollBackUncommittedWork()
{
    if (m_ConnectionType == 1 && m_ODBC)
        return m_ODBC->RollBackUncommittedWork();
    if (m_ConnectionType == 2 && m_OLEDB)
        return m_OLEDB->RollBackUncommittedWork();
    return true;
}

bool CDB_Interface::OnBackEnd(bool (CODBC_Interface::*odbc)(), bool (COLEDB_Interface::*oledb)())
{
    if (m_ConnectionType == 1 && m_ODBC)
        return (*m_ODBC.*odbc)();
    if (m_ConnectionType == 2 && m_OLEDB)
        return (*m_OLEDB.*oledb)();
    return false;
}

bool CDB_Interface::ResetSession()
{
    return OnBackEnd(&CODBC_Interface::ResetSession, &COLEDB_Interface::ResetSession);
}

bool CDB_Interface::CheckAlive()
{
    return OnBackEnd(&CODBC_Interface::CheckAlive, &COLEDB_Interface::CheckAlive);
}

void CDB_Interface::Cancel()
{
    if (m_ConnectionType == 1 && m_ODBC)
        m_ODBC->Cancel();
    else if (m_ConnectionType == 2 && m_OLEDB)
        m_OLEDB->Cancel();
}

void CDB_Interface::SetReadMeter(const odbc::Statement::ReadMeter& meter)
{
    if (m_ODBC)
        m_ODBC->SetReadMeter(meter);
    if (m_OLEDB)
        m_OLEDB->SetReadMeter(meter);
}

void CDB_Interface::SetSqliteCharge(const odbc::SqliteChargeRef& charge)
{
    m_Charge = charge;
    if (m_ODBC)
        m_ODBC->SetSqliteCharge(charge);
    if (m_OLEDB)
        m_OLEDB->SetSqliteCharge(charge);
}

void CDB_Interface::ClearCancel()
{
    if (m_ConnectionType == 1 && m_ODBC)
        m_ODBC->ClearCancel();
    else if (m_ConnectionType == 2 && m_OLEDB)
        m_OLEDB->ClearCancel();
}

} // namespace tess
