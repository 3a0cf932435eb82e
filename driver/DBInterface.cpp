#include "driver/DBInterface.h"

namespace tess::driver
{

CDB_Interface::CDB_Interface(std::u16string configurationsIni) : m_configurationsIni(std::move(configurationsIni))
{
}

int32_t CDB_Interface::NotConnected()
{
    lastErrorText = u"Not connected to ODBC or OLEDB!";
    return -1;
}

int32_t CDB_Interface::ConnectODBC(std::u16string_view dataSourceName, std::u16string_view database,
                                   std::u16string_view user, std::u16string_view password)
{
    oledb.reset();
    if (!odbc)
        odbc = std::make_unique<CODBC_Interface>();
    type = 1;
    return odbc->Connect(dataSourceName, database, user, password);
}

int32_t CDB_Interface::ConnectOLEDB(int32_t providerType, std::u16string_view server, int32_t port,
                                    std::u16string_view database, std::u16string_view user,
                                    std::u16string_view password, std::u16string_view connectionString)
{
    odbc.reset();
    if (!oledb)
        oledb = std::make_unique<COLEDB_Interface>(m_configurationsIni);
    type = 2;
    return oledb->Open(providerType, server, port, database, user, password, connectionString);
}

int32_t CDB_Interface::ExecuteSQL(std::u16string_view statement, bool returnsRows)
{
    if (type == 1 && odbc)
        return odbc->ExecuteSQL(statement, returnsRows);
    if (type == 2 && oledb)
        return oledb->ExecuteSQL(statement);
    return NotConnected();
}

int32_t CDB_Interface::ExecuteBound(std::u16string_view statement, const std::vector<std::u16string>& values,
                                    bool returnsRows)
{
    if (type == 1 && odbc)
        return odbc->ExecuteBound(statement, values, returnsRows);
    if (type == 2 && oledb)
        return oledb->ExecuteBound(statement, values);
    return NotConnected();
}

int32_t CDB_Interface::IsRecordsetEmpty()
{
    if (type == 1 && odbc)
        return odbc->IsRecordsetEmpty();
    if (type == 2 && oledb)
        return oledb->IsRecordsetEmpty();
    return NotConnected();
}

int32_t CDB_Interface::IsEOF()
{
    if (type == 1 && odbc)
        return odbc->IsEOF();
    if (type == 2 && oledb)
        return oledb->IsEOF();
    return NotConnected();
}

int32_t CDB_Interface::Close()
{
    if (type == 1 && odbc)
        return odbc->Close();
    if (type == 2 && oledb)
        return oledb->Close();
    return NotConnected();
}

std::u16string CDB_Interface::GetLastErrorText() const
{
    if (type == 1 && odbc)
        return odbc->LastErrorText();
    if (type == 2 && oledb)
        return oledb->LastErrorText();
    return lastErrorText;
}

} // namespace tess::driver
