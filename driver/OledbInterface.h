// OLE DB back end of the data-exchange program's database front, over the provider layer
// (OLE DB connection strings translated to ODBC, DBTYPE per column). Results: 0 success, 1 no
// rows or past the end, negative failure; the last error text is the code, " - " and a message.
#pragma once

#include "common/odbc/Odbc.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tess::driver
{

class COLEDB_Interface
{
  public:
    // configurationsIni: the file whose [OLEDB] maps providers to ODBC drivers.
    explicit COLEDB_Interface(std::u16string configurationsIni = {});
    virtual ~COLEDB_Interface();
    COLEDB_Interface(const COLEDB_Interface&) = delete;
    COLEDB_Interface& operator=(const COLEDB_Interface&) = delete;

    int32_t Open(int32_t providerType, std::u16string_view server, int32_t port, std::u16string_view database,
                 std::u16string_view user, std::u16string_view password, std::u16string_view connectionString);
    int32_t Close();
    int32_t ExecuteSQL(std::u16string_view statement);
    // The same with each "?" bound to the value of the same position (see CBoundStatement).
    int32_t ExecuteBound(std::u16string_view statement, const std::vector<std::u16string>& values);
    int32_t IsRecordsetEmpty();
    int32_t MoveNext();
    int32_t IsEOF();
    int32_t GetColumnCount();
    std::u16string ColumnValueToText(int32_t index);
    int32_t GetRecordValues(char separator, bool trimLeft, bool trimRight, std::u16string& output);
    const std::u16string& LastErrorText() const { return m_lastError; }

    // The SQL Server provider's connection string built from parts (provider type 1).
    static std::u16string BuildConnectionString(std::u16string_view server, int32_t port, std::u16string_view database,
                                                std::u16string_view user, std::u16string_view password);

  private:
    int32_t Run(std::u16string_view statement);
    void SetLastError(int32_t code, std::u16string_view message);
    void CloseResult();
    int32_t FetchRow(int32_t failCode);

    std::u16string m_configurationsIni;
    odbc::Connection m_db;
    bool m_connected = false;
    std::unique_ptr<odbc::Statement> m_result;
    std::u16string m_statement;
    bool m_bound = false;
    std::vector<std::u16string> m_values;
    bool m_resultFlag = false;
    bool m_eof = false;
    int64_t m_fetched = 0;
    std::vector<odbc::ColumnInfo> m_columns;
    std::vector<uint16_t> m_types;
    std::u16string m_row;
    std::u16string m_lastError;
};

} // namespace tess::driver
