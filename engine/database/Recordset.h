// The result of one statement that returns rows: statement classification (a text that is not
// a query is a table name and fails with the empty-column-list code), bracket quoting, the first
// fetch at open, cursor moves and long text read in 128000-character pieces.
#pragma once

#include "common/odbc/Odbc.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tess
{

class CMyRecordset
{
  public:
    enum OpenType
    {
        dynaset = 0,
        snapshot = 1,
        forwardOnly = 2,
        dynamic = 3,
        useDefault = -1
    };
    enum Options : uint32_t
    {
        none = 0,
        appendOnly = 0x8,
        readOnly = 0x4,
        optimizeBulkAdd = 0x4000,
        executeDirect = 0x2000,
        skipDeletedRecords = 0x1,
    };
    // Codes of failures that are not the driver's.
    static constexpr int32_t kEmptyColumnList = 1003;
    static constexpr int32_t kFieldNotFound = 1026;
    static constexpr int32_t kInvalidArgument = 1000;
    static constexpr size_t kLongTextChunk = 128000;
    // The text of kEmptyColumnList.
    static constexpr const char16_t* kEmptyColumnListText = u"Operation failed, no columns selected.";

    CMyRecordset(odbc::Connection& connection, int32_t queryTimeout);
    virtual ~CMyRecordset();
    CMyRecordset(const CMyRecordset&) = delete;
    CMyRecordset& operator=(const CMyRecordset&) = delete;

    // True when open (at the first row or at the end). False with ErrorCode()/ErrorText():
    // ErrorCode 0 when no statement handle could be made, else the driver's return code or one
    // of the codes above.
    bool Open(int32_t openType, const std::u16string& text, uint32_t options);
    bool IsOpen() const { return m_open; }

    // The statement text as it goes to the driver (brackets replaced by the quote character).
    std::u16string BuildSQL(const std::u16string& text);
    // True when the text is taken as a statement ("{", "{CALL", "WITH", "SELECT"), compared
    // without regard to case after leading white space.
    static bool IsStatementText(std::u16string_view text);
    // Square brackets outside literals become the quote character ("[[" -> "[", "]]" -> "]").
    static std::u16string ReplaceBrackets(std::u16string_view text, char16_t quote);

    int32_t GetODBCFieldCount() const { return static_cast<int32_t>(m_columns.size()); }
    const odbc::ColumnInfo& GetODBCFieldInfo(int32_t index) const { return m_columns[static_cast<size_t>(index)]; }
    bool IsEOF() const { return m_eof; }
    bool IsBOF() const { return m_bof; }
    // Next row (end flag at the end); false on a driver error.
    bool MoveNext();
    // Fetches the current row again (dynaset results only); false when the driver refuses.
    bool Refetch();
    // The whole text of a long column; false on error (ErrorCode 100: read already).
    bool GetLongFieldValue(int32_t index, std::u16string& text);
    void Close();

    odbc::Statement* Statement() { return m_stmt.get(); }
    int32_t ErrorCode() const { return m_errorCode; }
    const std::u16string& ErrorText() const { return m_errorText; }
    const std::vector<odbc::Diagnostic>& Diagnostics() const { return m_diag; }

  private:
    void Fail(int32_t code, std::u16string text);
    void FailFromStatement(SQLRETURN rc);

    odbc::Connection& m_connection;
    int32_t m_queryTimeout;
    std::unique_ptr<odbc::Statement> m_stmt;
    std::vector<odbc::ColumnInfo> m_columns;
    bool m_open = false;
    bool m_eof = true;
    bool m_bof = true;
    int32_t m_errorCode = 0;
    std::u16string m_errorText;
    std::vector<odbc::Diagnostic> m_diag;
};

} // namespace tess
