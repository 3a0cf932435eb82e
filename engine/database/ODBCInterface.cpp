#include "engine/database/ODBCInterface.h"

#include "common/oledb/ColumnReads.h"

#include "common/TextHelpers.h"

#include <new>

namespace tess
{
namespace
{
bool IsBlankOrEmpty(const std::u16string& v) { return v.empty() || v == u" "; }

bool IsTextType(int16_t t)
{
    return t == SQL_WVARCHAR || t == SQL_WCHAR || t == SQL_LONGVARCHAR || t == SQL_CHAR || t == SQL_VARCHAR;
}

bool IsWhite(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f'; }

// The first word of a statement, upper case, leading white space skipped.
std::u16string FirstWord(const std::u16string& text, size_t* end = nullptr)
{
    size_t i = 0;
    while (i < text.size() && IsWhite(text[i]))
        ++i;
    size_t start = i;
    while (i < text.size() && !IsWhite(text[i]) && text[i] != u';')
        ++i;
    if (end != nullptr)
        *end = i;
    return ToUpper(std::u16string_view(text).substr(start, i - start));
}
} // namespace

CODBC_Interface::CODBC_Interface(bool refreshAfterLongData) : m_RefreshAfterLongData(refreshAfterLongData)
{
    m_RowBuffer.reserve(512);
}

CODBC_Interface::~CODBC_Interface()
{
    CloseRecordset();
    Close();
}

void CODBC_Interface::SetLastError(int32_t code, const std::u16string& text)
{
    m_LastError = IntToString(code) + u" - " + text;
}

void CODBC_Interface::NoteFailure(const std::vector<odbc::Diagnostic>& diag)
{
    if (odbc::HasConnectionFailure(diag) || (m_Connected && m_Connection.IsDead()))
        m_Broken = true;
}

void CODBC_Interface::NoteStatement(const std::u16string& text)
{
    size_t end = 0;
    std::u16string word = FirstWord(text, &end);
    if (word == u"BEGIN" || (word == u"START" && FirstWord(text.substr(end)) == u"TRANSACTION"))
        m_InTransaction = true;
    else if (word == u"COMMIT" || word == u"END" || word == u"ABORT")
        m_InTransaction = false;
    else if (word == u"ROLLBACK" && FirstWord(text.substr(end)) != u"TO")
        m_InTransaction = false;
}

std::u16string CODBC_Interface::BuildConnectString(const std::u16string& dataSource, const std::u16string& database,
                                                   const std::u16string& user, const std::u16string& password)
{
    if (!odbc::IsPlainDataSourceName(dataSource))
        return std::u16string();
    std::u16string text = u"DSN=" + dataSource;
    struct Part
    {
        const char16_t* key;
        const std::u16string* value;
    } parts[] = {{u";UID=", &user}, {u";PWD=", &password}, {u";Database=", &database}};
    for (const Part& p : parts)
    {
        if (IsBlankOrEmpty(*p.value))
            continue;
        std::optional<std::u16string> quoted = odbc::ConnectionValue(*p.value);
        if (!quoted)
            return std::u16string();
        text += p.key + *quoted;
    }
    return text;
}

int32_t CODBC_Interface::Connect(const std::u16string& dataSource, const std::u16string& database,
                                 const std::u16string& user, const std::u16string& password)
{
    if (m_Connected)
        Close();
    m_DataSource = dataSource;
    m_Database = database;
    m_User = user;
    m_Password = password;
    m_Broken = false;
    m_InTransaction = false;
    std::u16string connect = BuildConnectString(dataSource, database, user, password);
    if (connect.empty())
    {
        SetLastError(-1, u"Error opening database connection!\r\nThe data source name or a connection value is not "
                         u"valid.");
        return -101;
    }
    if (!m_Connection.Open(connect, m_LoginTimeout))
    {
        SetLastError(-1, u"Error opening database connection!\r\n" + odbc::DiagnosticsText(m_Connection.LastDiagnostics()));
        return -101;
    }
    m_Connected = true;
    return 0;
}

int32_t CODBC_Interface::Close()
{
    if (m_Recordset)
        CloseRecordset();
    m_Connection.Close();
    m_Connected = false;
    m_InTransaction = false;
    return 0;
}

bool CODBC_Interface::RollbackOpenTransaction()
{
    if (!m_InTransaction)
        return true;
    if (m_Connected && !m_Broken && ExecuteSQL(u"ROLLBACK", false) == 0)
        return true;
    Close();
    return false;
}

bool CODBC_Interface::RollBackUncommittedWork()
{
    if (!m_Connected)
        return true;
    if (m_Recordset)
        CloseRecordset();
    if (!m_Broken)
    {
        odbc::Statement stmt(m_Connection);
        if (stmt.IsValid())
        {
            stmt.SetQueryTimeout(m_QueryTimeout);
            if (odbc::Succeeded(stmt.ExecDirect(u"ROLLBACK")) || odbc::SaysNoTransactionOpen(stmt.LastDiagnostics()))
            {
                m_InTransaction = false;
                return true;
            }
        }
    }
    Close();
    return false;
}

bool CODBC_Interface::OpenAfter(bool (odbc::Connection::*step)())
{
    if (!m_Connected)
        return false;
    if (m_Recordset)
        CloseRecordset();
    if (!m_Broken && (m_Connection.*step)())
        return true;
    Close();
    return false;
}

bool CODBC_Interface::ResetSession()
{
    if (!OpenAfter(&odbc::Connection::ResetSession))
        return false;
    m_InTransaction = false;
    return true;
}

bool CODBC_Interface::CheckAlive()
{
    return OpenAfter(&odbc::Connection::IsAlive);
}

int16_t CODBC_Interface::FetchTypeFor(int16_t sqlType)
{
    switch (sqlType)
    {
    case SQL_WLONGVARCHAR:
    case SQL_WVARCHAR:
    case SQL_WCHAR:
        return SQL_C_WCHAR;
    case SQL_BIT:
        return SQL_C_BIT;
    case SQL_TINYINT:
    case SQL_SMALLINT:
        return SQL_C_SLONG;
    case SQL_LONGVARBINARY:
    case SQL_VARBINARY:
    case SQL_BINARY:
        return SQL_C_BINARY;
    case SQL_LONGVARCHAR:
    case SQL_CHAR:
    case SQL_VARCHAR:
        return SQL_C_CHAR;
    case SQL_NUMERIC:
    case SQL_DECIMAL:
    case SQL_FLOAT:
    case SQL_DOUBLE:
        return SQL_C_DOUBLE;
    case SQL_REAL:
        return SQL_C_FLOAT;
    case SQL_DATE:
    case SQL_TIME:
    case SQL_TIMESTAMP:
        return SQL_C_TIMESTAMP;
    default:
        return 0;
    }
}

int32_t CODBC_Interface::PreparedColumnCount(const std::u16string& text)
{
    if (!m_Connected)
    {
        SetLastError(-9, u"Error executing SQL query!\r\n" + text + u"\r\nNot connected.");
        return -106;
    }
    odbc::Statement stmt(m_Connection);
    int32_t count = -1;
    if (stmt.IsValid() && odbc::Succeeded(stmt.Prepare(text)))
        count = stmt.ResultColumns();
    if (count < 0)
    {
        NoteFailure(stmt.LastDiagnostics());
        SetLastError(-6, u"Error executing SQL query!\r\n" + odbc::DiagnosticsText(stmt.LastDiagnostics()));
        return -107;
    }
    return count;
}

int32_t CODBC_Interface::ExecuteSQL(const std::u16string& text, bool returnsRows)
{
    CloseRecordset();
    if (!m_Connected)
    {
        SetLastError(-9, u"Error executing SQL query!\r\n" + text + u"\r\nNot connected.");
        return -106;
    }
    if (!returnsRows)
    {
        odbc::Statement stmt(m_Connection);
        SQLRETURN rc = SQL_ERROR;
        if (stmt.IsValid())
        {
            stmt.SetQueryTimeout(m_QueryTimeout);
            rc = stmt.ExecDirect(text);
            if (odbc::Succeeded(rc) && !stmt.DrainResults())
                rc = SQL_ERROR;
        }
        if (!odbc::Succeeded(rc))
        {
            NoteFailure(stmt.LastDiagnostics());
            SetLastError(-9, u"Error executing SQL query!\r\n" + text + u"\r\n" +
                                 odbc::DiagnosticsText(stmt.LastDiagnostics()));
            return -106;
        }
        NoteStatement(text);
        return 0;
    }
    try
    {
        m_Recordset = std::make_unique<CMyRecordset>(m_Connection, m_QueryTimeout);
    }
    catch (const std::bad_alloc&)
    {
        SetLastError(-4, u"Error creating recordset!\r\nOut of memory.");
        m_Recordset.reset();
        return -101;
    }
    int32_t openType = m_RefreshAfterLongData ? CMyRecordset::dynaset : CMyRecordset::forwardOnly;
    if (!m_Recordset->Open(openType, text, CMyRecordset::readOnly | CMyRecordset::executeDirect))
    {
        int32_t code = m_Recordset->ErrorCode();
        NoteFailure(m_Recordset->Diagnostics());
        std::u16string message = m_Recordset->ErrorText();
        m_Recordset.reset();
        if (code == 0)
        {
            SetLastError(-5, u"Error executing SQL query!\r\n" + text + u"\r\n" + message);
            return -102;
        }
        SetLastError(-6, u"Error executing SQL query!\r\n" + message);
        if (code == CMyRecordset::kEmptyColumnList)
            return -11;
        return code == CMyRecordset::kInvalidArgument ? -103 : -107;
    }
    NoteStatement(text);
    m_Recordset->Statement()->SetReadMeter(m_Meter);
    m_ColumnCount = m_Recordset->GetODBCFieldCount();
    m_FetchTypes.assign(static_cast<size_t>(m_ColumnCount), 0);
    for (int32_t i = 0; i < m_ColumnCount; ++i)
        m_FetchTypes[static_cast<size_t>(i)] = FetchTypeFor(m_Recordset->GetODBCFieldInfo(i).SqlType);
    return 0;
}

int32_t CODBC_Interface::GetColumnTitles(char separator, std::u16string& titles)
{
    if (!m_Recordset)
    {
        SetLastError(-10, u"There is no existing recordset!");
        return -101;
    }
    titles.clear();
    for (int32_t i = 0; i < m_ColumnCount; ++i)
    {
        if (i > 0)
            titles.push_back(static_cast<char16_t>(static_cast<uint8_t>(separator)));
        const std::u16string& name = m_Recordset->GetODBCFieldInfo(i).Name;
        titles += name.empty() ? u"Col" + IntToString(i + 1) : name;
    }
    return 0;
}

bool CODBC_Interface::ReadColumn(int32_t index, std::u16string& value, std::u16string& error)
{
    const odbc::ColumnInfo& info = m_Recordset->GetODBCFieldInfo(index);
    odbc::Statement& stmt = *m_Recordset->Statement();
    int16_t sqlType = info.SqlType;
    int16_t fetchType = m_FetchTypes[static_cast<size_t>(index)];
    int32_t column = index + 1;
    value.clear();
    auto fail = [&](const std::vector<odbc::Diagnostic>& diag) {
        NoteFailure(diag);
        error = odbc::DiagnosticsText(diag);
        return false;
    };
    if (sqlType == SQL_LONGVARCHAR || sqlType == SQL_WLONGVARCHAR)
    {
        if (!m_Recordset->GetLongFieldValue(index, value))
        {
            if (m_Recordset->ErrorCode() == SQL_NO_DATA)
                return true;
            NoteFailure(m_Recordset->Diagnostics());
            error = m_Recordset->ErrorText();
            return false;
        }
        if (m_RefreshAfterLongData)
            m_Recordset->Refetch(); // drivers that cannot go on after long data read the row again
        return true;
    }
    bool isNull = false;
    SQLRETURN rc;
    // Small integers as text too: a driver may return more than the width it declares (SQLite
    // keeps any value in a `smallint` column), and a 32-bit read would give another number.
    if (fetchType == 0 || IsTextType(sqlType) || sqlType == SQL_NUMERIC || sqlType == SQL_DECIMAL ||
        sqlType == SQL_SMALLINT || sqlType == SQL_TINYINT)
    {
        rc = stmt.GetText(column, value, isNull);
        if (rc == SQL_NO_DATA)
            return true;
        if (!odbc::Succeeded(rc))
            return fail(stmt.LastDiagnostics());
        if ((sqlType == SQL_NUMERIC || sqlType == SQL_DECIMAL) && !isNull)
            value = NumericColumnText(value); // exact digits, never through a double
        return true;
    }
    m_Value = CDBVariant{};
    switch (fetchType)
    {
    case SQL_C_BIT:
    {
        oledb::BooleanRead b;
        rc = oledb::ReadBoolean(stmt, column, b, isNull);
        if (b.IsText)
        {
            m_Value.m_dwType = CDBVariant::DBVT_WIDE_STRING;
            m_Value.m_strVal = std::move(b.Text);
        }
        else
        {
            m_Value.m_dwType = CDBVariant::DBVT_BOOL;
            m_Value.m_boolVal = b.Value;
        }
        break;
    }
    case SQL_C_SLONG:
    {
        SQLINTEGER v = 0;
        rc = stmt.GetFixed(column, SQL_C_SLONG, &v, sizeof v, isNull);
        m_Value.m_dwType = CDBVariant::DBVT_LONG;
        m_Value.m_lVal = v;
        break;
    }
    case SQL_C_BINARY:
        // A binary value reaches the terminal as empty text, NULL or not: it is never read.
        return true;
    case SQL_C_DOUBLE:
    case SQL_C_FLOAT:
    {
        // SQLite's driver declares `numeric` as a double, and keeps text in such a column.
        oledb::NumberRead v;
        rc = oledb::ReadNumber(stmt, column, v, isNull);
        if (v.IsText)
        {
            m_Value.m_dwType = CDBVariant::DBVT_WIDE_STRING;
            m_Value.m_strVal = std::move(v.Text);
        }
        else if (fetchType == SQL_C_FLOAT)
        {
            m_Value.m_dwType = CDBVariant::DBVT_SINGLE;
            m_Value.m_fltVal = static_cast<float>(v.Value);
        }
        else
        {
            m_Value.m_dwType = CDBVariant::DBVT_DOUBLE;
            m_Value.m_dblVal = v.Value;
        }
        break;
    }
    case SQL_C_TIMESTAMP:
    {
        const oledb::DateTimeKind kind = sqlType == SQL_DATE   ? oledb::DateTimeKind::Date
                                         : sqlType == SQL_TIME ? oledb::DateTimeKind::Time
                                                               : oledb::DateTimeKind::Timestamp;
        oledb::DateTimeRead d;
        std::u16string refusal;
        rc = oledb::ReadDateTime(stmt, column, kind, d, isNull, refusal);
        if (!refusal.empty())
        {
            error = refusal;
            return false;
        }
        if (d.IsText)
        {
            m_Value.m_dwType = CDBVariant::DBVT_WIDE_STRING;
            m_Value.m_strVal = std::move(d.Text);
        }
        else
        {
            m_Value.m_dwType = CDBVariant::DBVT_DATE;
            m_Value.m_date = d.Value;
        }
        break;
    }
    default:
        rc = stmt.GetText(column, m_Value.m_strVal, isNull);
        m_Value.m_dwType = CDBVariant::DBVT_WIDE_STRING;
        break;
    }
    if (rc == SQL_NO_DATA)
        return true;
    if (!odbc::Succeeded(rc))
        return fail(stmt.LastDiagnostics());
    if (isNull)
        m_Value.m_dwType = CDBVariant::DBVT_NULL;
    value = VariantToText(m_Value, sqlType);
    return true;
}

int32_t CODBC_Interface::GetRecordValues(char separator, bool trimLeading, bool trimTrailing, std::u16string& values)
{
    if (!m_Recordset)
    {
        SetLastError(-12, u"There is no existing recordset!");
        return -101;
    }
    m_RowBuffer.clear();
    for (int32_t i = 0; i < m_ColumnCount; ++i)
    {
        std::u16string error;
        if (!ReadColumn(i, m_CurrentValue, error))
        {
            SetLastError(-16, u"Error retrieving column " + IntToString(i) + u" value!\r\n" + error);
            return -104;
        }
        TruncateAtNul(m_CurrentValue);
        std::u16string_view v = m_CurrentValue;
        if (trimLeading)
            while (!v.empty() && IsWhite(v.front()))
                v.remove_prefix(1);
        if (trimTrailing)
            while (!v.empty() && IsWhite(v.back()))
                v.remove_suffix(1);
        try
        {
            if (i > 0)
                m_RowBuffer.push_back(static_cast<char16_t>(static_cast<uint8_t>(separator)));
            m_RowBuffer.append(v);
        }
        catch (const std::bad_alloc&)
        {
            SetLastError(i == 0 ? -16 : -17, u"Error allocating memory for recordset!");
            return -105;
        }
    }
    values = m_RowBuffer;
    // A large row's buffers are not kept for the rows after it, beyond what its result counts.
    if (m_RowBuffer.capacity() > kKeptBufferUnits)
        std::u16string().swap(m_RowBuffer);
    if (m_CurrentValue.capacity() > kKeptBufferUnits)
        std::u16string().swap(m_CurrentValue);
    return 0;
}

int32_t CODBC_Interface::IsRecordsetEmpty()
{
    if (!m_Recordset)
    {
        SetLastError(-16, u"There is no existing recordset!");
        return -101;
    }
    if (m_Recordset->IsEOF())
    {
        SetLastError(1, u"No records!");
        return 1;
    }
    return 0;
}

int32_t CODBC_Interface::MoveNext()
{
    if (!m_Recordset)
    {
        SetLastError(-19, u"There is no existing recordset!");
        return -101;
    }
    if (m_Recordset->IsEOF())
    {
        SetLastError(1, u"No records or End Of File!");
        return 1;
    }
    if (!m_Recordset->MoveNext())
    {
        NoteFailure(m_Recordset->Diagnostics());
        SetLastError(-22, u"Error retrieving next record!\r\n" + m_Recordset->ErrorText());
        return -104;
    }
    return 0;
}

int32_t CODBC_Interface::IsEOF()
{
    if (!m_Recordset)
    {
        SetLastError(-23, u"There is no existing recordset!");
        return -101;
    }
    return m_Recordset->IsEOF() ? 1 : 0;
}

int32_t CODBC_Interface::CloseRecordset()
{
    if (!m_Recordset)
    {
        SetLastError(-25, u"There is no existing recordset!");
        return -101;
    }
    m_FetchTypes.clear();
    m_Recordset->Close();
    m_Recordset.reset();
    m_ColumnCount = 0;
    return 0;
}

} // namespace tess
