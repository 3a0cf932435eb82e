#include "driver/BoundParameters.h"

#include "common/TextHelpers.h"

#include <algorithm>

namespace tess::driver
{

namespace
{
bool IsDateTimeSqlType(SQLSMALLINT type)
{
    switch (type)
    {
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIME:
    case SQL_TYPE_TIMESTAMP:
    case SQL_DATE:
    case SQL_TIME:
    case SQL_TIMESTAMP:
    case -154: // SQL Server's time with fractions
    case -155: // SQL Server's datetimeoffset
        return true;
    default:
        return false;
    }
}
} // namespace

void CBoundStatement::Record(SQLRETURN rc)
{
    if (rc == SQL_ERROR || rc == SQL_SUCCESS_WITH_INFO)
        m_diag = odbc::ReadDiagnostics(SQL_HANDLE_STMT, m_statement->Handle());
}

bool CBoundStatement::Prepare(std::u16string_view text)
{
    m_diag.clear();
    m_text = text;
    m_parameters.clear();
    if (!m_statement->IsValid())
    {
        m_diag = m_statement->LastDiagnostics();
        return false;
    }
    SQLRETURN rc = m_statement->Prepare(text);
    if (!odbc::Succeeded(rc))
    {
        m_diag = m_statement->LastDiagnostics();
        return false;
    }
    SQLSMALLINT count = 0;
    rc = ::SQLNumParams(m_statement->Handle(), &count);
    if (!odbc::Succeeded(rc))
    {
        Record(rc);
        return false;
    }
    m_parameters.assign(static_cast<size_t>(count), {});
    for (SQLSMALLINT i = 0; i < count; ++i)
    {
        Parameter& p = m_parameters[static_cast<size_t>(i)];
        SQLSMALLINT nullable = 0;
        rc = ::SQLDescribeParam(m_statement->Handle(), static_cast<SQLUSMALLINT>(i + 1), &p.SqlType, &p.Size, &p.Digits,
                                &nullable);
        p.Described = odbc::Succeeded(rc) && p.SqlType != SQL_UNKNOWN_TYPE;
        // A date or time goes as text for the database to read: psqlODBC parses a text bound as
        // a date itself and writes its parse, which drops an era ("2024-01-02 BC") and an
        // offset, and makes midnight of a time it cannot read ('t' in a time column).
        if (IsDateTimeSqlType(p.SqlType))
            p.Described = false;
        if (!p.Described)
        {
            p.SqlType = m_connection->IsNarrow() ? SQL_VARCHAR : SQL_WVARCHAR;
            p.Size = 0;
            p.Digits = 0;
        }
    }
    return true;
}

bool CBoundStatement::Execute(const std::vector<std::u16string>& values)
{
    m_diag.clear();
    if (values.size() != m_parameters.size())
    {
        m_diag.push_back({"07002", 0, u"The statement has " + IntToString(static_cast<int32_t>(m_parameters.size())) +
                                          u" parameters but " + IntToString(static_cast<int32_t>(values.size())) +
                                          u" values were given!"});
        return false;
    }
    m_statement->CloseCursor();
    const bool narrow = m_connection->IsNarrow();
    m_lengths.assign(values.size(), 0);
    m_narrow.assign(narrow ? values.size() : 0, std::string());
    for (size_t i = 0; i < values.size(); ++i)
    {
        const Parameter& p = m_parameters[i];
        const std::u16string& v = values[i];
        SQLPOINTER data = const_cast<char16_t*>(v.data());
        m_lengths[i] = static_cast<SQLLEN>(v.size() * sizeof(char16_t));
        size_t units = v.size();
        if (narrow)
        {
            std::optional<std::string> bytes = m_connection->NarrowText(v);
            if (!bytes)
            {
                m_diag.push_back({"22021", 0,
                                  u"Value " + IntToString(static_cast<int32_t>(i + 1)) +
                                      u" holds characters that cannot reach the driver unchanged."});
                return false;
            }
            m_narrow[i] = std::move(*bytes);
            data = m_narrow[i].data();
            m_lengths[i] = static_cast<SQLLEN>(m_narrow[i].size());
            units = m_narrow[i].size();
        }
        SQLULEN size = p.Size;
        const bool character = p.SqlType == SQL_CHAR || p.SqlType == SQL_VARCHAR || p.SqlType == SQL_LONGVARCHAR ||
                               p.SqlType == SQL_WCHAR || p.SqlType == SQL_WVARCHAR || p.SqlType == SQL_WLONGVARCHAR;
        if (!p.Described || character || size == 0)
            size = std::max<SQLULEN>(size, std::max<size_t>(units, 1));
        SQLRETURN rc = ::SQLBindParameter(m_statement->Handle(), static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT,
                                          narrow ? SQL_C_CHAR : SQL_C_WCHAR, p.SqlType, size, p.Digits, data,
                                          m_lengths[i], &m_lengths[i]);
        if (!odbc::Succeeded(rc))
        {
            Record(rc);
            return false;
        }
    }
    SQLRETURN rc = m_statement->Execute();
    if (rc == SQL_NO_DATA || odbc::Succeeded(rc))
        return true;
    m_diag = m_statement->LastDiagnostics();
    if (m_diag.empty())
        m_diag.push_back({"HY000", 0, u"The statement failed without a diagnostic!"});
    return false;
}

std::unique_ptr<odbc::Statement> CBoundStatement::Release()
{
    if (m_statement && m_statement->IsValid())
        ::SQLFreeStmt(m_statement->Handle(), SQL_RESET_PARAMS);
    m_parameters.clear();
    return std::move(m_statement);
}

bool IsDecimalNumber(std::u16string_view text)
{
    size_t i = 0;
    size_t n = text.size();
    while (i < n && (text[i] == u' ' || text[i] == u'\t'))
        ++i;
    while (n > i && (text[n - 1] == u' ' || text[n - 1] == u'\t'))
        --n;
    if (i < n && (text[i] == u'+' || text[i] == u'-'))
        ++i;
    size_t digits = 0;
    while (i < n && text[i] >= u'0' && text[i] <= u'9')
        ++i, ++digits;
    if (i < n && text[i] == u'.')
    {
        ++i;
        while (i < n && text[i] >= u'0' && text[i] <= u'9')
            ++i, ++digits;
    }
    if (digits == 0)
        return false;
    if (i < n && (text[i] == u'e' || text[i] == u'E'))
    {
        ++i;
        if (i < n && (text[i] == u'+' || text[i] == u'-'))
            ++i;
        size_t exponent = 0;
        while (i < n && text[i] >= u'0' && text[i] <= u'9')
            ++i, ++exponent;
        if (exponent == 0)
            return false;
    }
    return i == n;
}

} // namespace tess::driver
