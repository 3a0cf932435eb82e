// The data-exchange program's database front: picks the ODBC (type 1) or OLE DB (type 2) back
// end and passes their results and error texts through unchanged. The processes reach the back
// ends through the public members for the row operations.
#pragma once

#include "driver/OdbcInterface.h"
#include "driver/OledbInterface.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tess::driver
{

class CDB_Interface
{
  public:
    // configurationsIni: [OLEDB] provider mapping for the OLE DB back end.
    explicit CDB_Interface(std::u16string configurationsIni = {});
    virtual ~CDB_Interface() = default;

    int32_t type = 0; // 0 not connected, 1 ODBC, 2 OLE DB
    std::u16string lastErrorText;
    std::unique_ptr<CODBC_Interface> odbc;
    std::unique_ptr<COLEDB_Interface> oledb;

    int32_t ConnectODBC(std::u16string_view dataSourceName, std::u16string_view database, std::u16string_view user,
                        std::u16string_view password);
    int32_t ConnectOLEDB(int32_t providerType, std::u16string_view server, int32_t port, std::u16string_view database,
                         std::u16string_view user, std::u16string_view password, std::u16string_view connectionString);
    int32_t ExecuteSQL(std::u16string_view statement, bool returnsRows);
    // A statement whose "?" marks take the values as bound parameters.
    int32_t ExecuteBound(std::u16string_view statement, const std::vector<std::u16string>& values, bool returnsRows);
    int32_t IsRecordsetEmpty();
    int32_t IsEOF();
    int32_t Close();
    std::u16string GetLastErrorText() const;

  private:
    int32_t NotConnected();
    std::u16string m_configurationsIni;
};

} // namespace tess::driver
