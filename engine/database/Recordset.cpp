#include "engine/database/Recordset.h"

#include "common/TextHelpers.h"

namespace tess
{

CMyRecordset::CMyRecordset(odbc::Connection& connection, int32_t queryTimeout)
    : m_connection(connection), m_queryTimeout(queryTimeout)
{
}

CMyRecordset::~CMyRecordset()
{
    Close();
}

void CMyRecordset::Fail(int32_t code, std::u16string text)
{
    m_errorCode = code;
    m_errorText = std::move(text);
    m_diag.clear();
}

void CMyRecordset::FailFromStatement(SQLRETURN rc)
{
    m_errorCode = rc;
    m_diag = m_stmt ? m_stmt->LastDiagnostics() : std::vector<odbc::Diagnostic>{};
    m_errorText = odbc::DiagnosticsText(m_diag);
    if (m_errorText.empty())
        m_errorText = u"ODBC call failed (return code " + IntToString(rc) + u").";
}

bool CMyRecordset::IsStatementText(std::u16string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t' || text[i] == u'\r' || text[i] == u'\n'))
        ++i;
    text.remove_prefix(i);
    return StartsWithNoCase(text, u"{") || StartsWithNoCase(text, u"WITH") || StartsWithNoCase(text, u"SELECT");
}

std::u16string CMyRecordset::ReplaceBrackets(std::u16string_view text, char16_t quote)
{
    std::u16string out;
    out.reserve(text.size());
    bool literal = false;
    for (size_t i = 0; i < text.size(); ++i)
    {
        char16_t c = text[i];
        if (c == u'\'')
        {
            if (i + 1 < text.size() && text[i + 1] == u'\'')
            {
                out += u"''";
                ++i;
                continue;
            }
            literal = !literal;
            out.push_back(c);
            continue;
        }
        if (!literal && (c == u'[' || c == u']'))
        {
            if (i + 1 < text.size() && text[i + 1] == c)
            {
                out.push_back(c);
                ++i;
            }
            else
                out.push_back(quote);
            continue;
        }
        out.push_back(c);
    }
    return out;
}

std::u16string CMyRecordset::BuildSQL(const std::u16string& text)
{
    char16_t quote = m_connection.IdentifierQuote();
    if (quote == u' ')
        return text;
    return ReplaceBrackets(text, quote);
}

bool CMyRecordset::Open(int32_t openType, const std::u16string& text, uint32_t options)
{
    m_errorCode = 0;
    m_errorText.clear();
    m_diag.clear();
    if (m_open || (openType != useDefault && (openType < dynaset || openType > dynamic)) ||
        ((options & readOnly) && (options & appendOnly)) ||
        ((options & optimizeBulkAdd) && !(options & appendOnly)) ||
        (openType == forwardOnly && (options & skipDeletedRecords)))
    {
        Fail(kInvalidArgument, u"Invalid argument.");
        return false;
    }
    m_stmt = std::make_unique<odbc::Statement>(m_connection);
    if (!m_stmt->IsValid())
    {
        m_diag = m_stmt->LastDiagnostics();
        m_errorText = odbc::DiagnosticsText(m_diag);
        m_stmt.reset();
        return false;
    }
    if (!IsStatementText(text))
    {
        // A table name: with no bound columns there is nothing to select, and nothing runs.
        m_stmt.reset();
        Fail(kEmptyColumnList, kEmptyColumnListText);
        return false;
    }
    m_stmt->SetQueryTimeout(m_queryTimeout);
    if (openType == dynaset || openType == dynamic)
        m_stmt->SetCursorType(openType == dynaset ? SQL_CURSOR_KEYSET_DRIVEN : SQL_CURSOR_DYNAMIC);
    else if (openType == snapshot)
        m_stmt->SetCursorType(SQL_CURSOR_STATIC);
    // Forward only: in blocks where the driver can, else forward and whole.
    SQLRETURN rc = openType == forwardOnly ? m_stmt->ExecDirectForward(BuildSQL(text))
                                           : m_stmt->ExecDirect(BuildSQL(text));
    if (!odbc::Succeeded(rc))
    {
        FailFromStatement(rc);
        m_stmt.reset();
        return false;
    }
    int32_t count = m_stmt->ResultColumns();
    if (count < 0)
    {
        FailFromStatement(SQL_ERROR);
        m_stmt.reset();
        return false;
    }
    m_columns.assign(static_cast<size_t>(count), odbc::ColumnInfo{});
    for (int32_t i = 0; i < count; ++i)
    {
        if (!m_stmt->Describe(i + 1, m_columns[static_cast<size_t>(i)]))
        {
            FailFromStatement(SQL_ERROR);
            m_stmt.reset();
            m_columns.clear();
            return false;
        }
    }
    m_open = true;
    m_eof = true;
    if (count > 0)
    {
        // A statement without a result set is empty; a first fetch that fails is an error.
        rc = m_stmt->Fetch();
        if (rc == SQL_NO_DATA)
            m_eof = true;
        else if (odbc::Succeeded(rc))
            m_eof = false;
        else
        {
            FailFromStatement(rc);
            Close();
            return false;
        }
    }
    m_bof = m_eof;
    return true;
}

bool CMyRecordset::MoveNext()
{
    if (!m_open || m_eof)
        return true;
    SQLRETURN rc = m_stmt->Fetch();
    if (rc == SQL_NO_DATA)
    {
        m_eof = true;
        return true;
    }
    if (!odbc::Succeeded(rc))
    {
        FailFromStatement(rc);
        return false;
    }
    m_bof = false;
    return true;
}

bool CMyRecordset::Refetch()
{
    if (!m_open || m_eof)
        return false;
    SQLRETURN rc = m_stmt->FetchScroll(SQL_FETCH_RELATIVE, 0);
    if (!odbc::Succeeded(rc))
    {
        FailFromStatement(rc);
        return false;
    }
    return true;
}

bool CMyRecordset::GetLongFieldValue(int32_t index, std::u16string& text)
{
    if (m_columns.empty())
        return true;
    if (index < 0 || index >= static_cast<int32_t>(m_columns.size()))
    {
        Fail(kFieldNotFound, u"Field not found.");
        return false;
    }
    bool isNull = false;
    SQLRETURN rc = m_stmt->GetText(index + 1, text, isNull, kLongTextChunk);
    if (rc == SQL_NO_DATA)
    {
        Fail(SQL_NO_DATA, u"No data.");
        return false;
    }
    if (!odbc::Succeeded(rc))
    {
        FailFromStatement(rc);
        return false;
    }
    if (isNull)
        text.clear();
    return true;
}

void CMyRecordset::Close()
{
    if (m_stmt)
        m_stmt->CloseCursor();
    m_stmt.reset();
    m_columns.clear();
    m_open = false;
    m_eof = m_bof = true;
}

} // namespace tess
