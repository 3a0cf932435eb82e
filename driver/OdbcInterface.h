// ODBC back end of the data-exchange program's database front: one connection, at most one
// open result positioned on its current row, and the row's columns joined into one text.
// Results: 0 success, 1 no rows or past the end, negative failure; the last error text is the
// code, " - " and a message.
#pragma once

#include "common/odbc/Odbc.h"
#include "driver/BoundParameters.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tess::driver
{

class CODBC_Interface
{
  public:
    // A connect's login time-out in seconds; a SQLite statement's wait for another program's
    // lock is bounded by it too. The OLE DB path uses it where the string gives none.
    static constexpr int32_t kLoginTimeout = 15;
    // The most a statement runs (s), on either back end.
    static constexpr int32_t kQueryTimeout = 600;
    // What the SQLite driver may hold for all of this program's connections together (its copy
    // of a whole result among it), as the engine's results by default; beyond it a statement fails,
    // its error naming this cap.
    static constexpr int64_t kSqliteMemory = int64_t{1024} << 20;
    // The charge of every connection of this program (either back end) against kSqliteMemory.
    static const odbc::SqliteChargeRef& SqliteMemory();
    // Allocations SqliteMemory has refused so far.
    static int64_t SqliteRefusals();
    // A line saying the cap ran out when it refused anything since `refusalsBefore`; else empty.
    static std::u16string SqliteRefusalNote(int64_t refusalsBefore);

    CODBC_Interface();
    ~CODBC_Interface();
    CODBC_Interface(const CODBC_Interface&) = delete;
    CODBC_Interface& operator=(const CODBC_Interface&) = delete;

    int32_t Connect(std::u16string_view dataSourceName, std::u16string_view database, std::u16string_view user,
                    std::u16string_view password);
    int32_t Close();
    int32_t ExecuteSQL(std::u16string_view statement, bool returnsRows);
    // The same with each "?" of the statement bound to the value of the same position (text
    // typed as the driver describes the parameter). Statements without rows stay prepared for
    // the next call with the same text.
    int32_t ExecuteBound(std::u16string_view statement, const std::vector<std::u16string>& values, bool returnsRows);
    int32_t GetRecordValues(char separator, bool trimLeft, bool trimRight, std::u16string& output);
    int32_t IsRecordsetEmpty();
    int32_t IsEOF();
    int32_t MoveNext();
    int32_t CloseRecordset();
    const std::u16string& LastErrorText() const { return m_lastError; }
    bool IsConnected() const { return m_connected; }

    // The connect string a Connect builds; empty (with a reason) for a data source name that is
    // not a plain name or a value that cannot be passed.
    static std::u16string BuildConnectString(std::u16string_view dataSourceName, std::u16string_view database,
                                             std::u16string_view user, std::u16string_view password,
                                             std::u16string& reason);
    // Column descriptions of the open result (ODBC 2 codes for date and time).
    const std::vector<odbc::ColumnInfo>& Columns() const { return m_columns; }

  private:
    int32_t Execute(std::u16string_view statement, bool returnsRows, const std::vector<std::u16string>* values);
    void SetLastError(int32_t code, std::u16string_view message);
    // `result`, with the error naming the SQLite memory cap when it refused anything since
    // `refusalsBefore`.
    int32_t NamingRefusal(int64_t refusalsBefore, int32_t result);
    bool AppendToRowBuffer(std::u16string_view text);
    static std::u16string Message(const std::vector<odbc::Diagnostic>& diagnostics);

    std::u16string m_dataSourceName, m_user, m_password, m_database;
    std::u16string m_row;
    odbc::Connection m_db;
    bool m_connected = false;
    std::unique_ptr<odbc::Statement> m_result;
    bool m_eof = true;
    std::vector<odbc::ColumnInfo> m_columns;
    std::vector<int16_t> m_fetchTypes;
    std::u16string m_lastError;
    // Prepared statements without rows, most recently used last.
    std::vector<std::unique_ptr<CBoundStatement>> m_prepared;
};

// The C type in which a column of this SQL type is read when it is not read as text (0: text).
int16_t FetchTypeForSqlType(int16_t sqlType);

} // namespace tess::driver
