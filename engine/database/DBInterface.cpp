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
}

bool CDB_Interface::Forwardable()
{
    if (m_ConnectionType == 1 && m_ODBC)
        return true;
    m_LastError = kNotConnected;
    return false;
}

int32_t CDB_Interface::ConnectODBC(const std::u16string& dataSource, const std::u16string& database,
                                   const std::u16string& user, const std::u16string& password)
{
    if (!m_ODBC)
        m_ODBC = std::make_unique<CODBC_Interface>(m_RefreshAfterLongData);
    m_ConnectionType = 1;
    return m_ODBC->Connect(dataSource, database, user, password);
}

int32_t CDB_Interface::ConnectOLEDB(int32_t, const std::u16string&, int32_t, const std::u16string&,
                                    const std::u16string&, const std::u16string&, const std::u16string&)
{
    // The ODBC back end goes; OLE DB sessions are not served by this build.
    m_ODBC.reset();
    m_ConnectionType = 2;
    m_LastError = u"OLE DB connections are not available!";
    return -101;
}

bool CDB_Interface::IsSameODBC(const std::u16string& dataSource, const std::u16string& database,
                               const std::u16string& user, const std::u16string& password) const
{
    if (m_ConnectionType != 1 || !m_ODBC)
        return false;
    return m_ODBC->m_DataSource == dataSource && m_ODBC->m_Database == database && m_ODBC->m_User == user &&
           m_ODBC->m_Password == password;
}

bool CDB_Interface::IsSameOLEDB(int32_t, const std::u16string&, int32_t, const std::u16string&,
                                const std::u16string&, const std::u16string&, const std::u16string&) const
{
    return false;
}

int32_t CDB_Interface::ExecuteSQL(const std::u16string& text, bool returnsRows)
{
    return Forwardable() ? m_ODBC->ExecuteSQL(text, returnsRows) : -1;
}

int32_t CDB_Interface::GetColumnTitles(char, std::u16string& titles)
{
    // The ODBC side always joins with 0x05, whatever the caller asks for.
    return Forwardable() ? m_ODBC->GetColumnTitles('\x05', titles) : -1;
}

int32_t CDB_Interface::GetRecordValues(char, bool trimLeading, bool trimTrailing, std::u16string& values)
{
    return Forwardable() ? m_ODBC->GetRecordValues('\x05', trimLeading, trimTrailing, values) : -1;
}

int32_t CDB_Interface::IsRecordsetEmpty()
{
    return Forwardable() ? m_ODBC->IsRecordsetEmpty() : -1;
}

int32_t CDB_Interface::MoveNext()
{
    return Forwardable() ? m_ODBC->MoveNext() : -1;
}

int32_t CDB_Interface::IsEOF()
{
    return Forwardable() ? m_ODBC->IsEOF() : -1;
}

int32_t CDB_Interface::CloseRecordset()
{
    return Forwardable() ? m_ODBC->CloseRecordset() : -1;
}

bool CDB_Interface::IsConnected() const
{
    return m_ConnectionType == 1 && m_ODBC && m_ODBC->IsConnected();
}

std::u16string CDB_Interface::GetLastErrorText() const
{
    if (m_ConnectionType == 1 && m_ODBC)
        return m_ODBC->GetLastErrorText();
    return m_ConnectionType == 0 ? std::u16string(kNotConnected) : m_LastError;
}

void CDB_Interface::Disconnect()
{
    if (m_ConnectionType == 1 && m_ODBC)
        m_ODBC->Close();
    else if (m_ConnectionType == 0)
        m_LastError = kNotConnected;
}

bool CDB_Interface::IsConnectionBroken() const
{
    return m_ConnectionType == 1 && m_ODBC && m_ODBC->IsConnectionBroken();
}

bool CDB_Interface::IsInTransaction() const
{
    return m_ConnectionType == 1 && m_ODBC && m_ODBC->IsConnected() && m_ODBC->IsInTransaction();
}

bool CDB_Interface::RollbackOpenTransaction()
{
    return !(m_ConnectionType == 1 && m_ODBC) || m_ODBC->RollbackOpenTransaction();
}

} // namespace tess
