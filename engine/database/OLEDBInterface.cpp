#include "engine/database/OLEDBInterface.h"

#include "common/TextHelpers.h"
#include "common/oledb/ColumnReads.h"
#include "common/oledb/DbTypes.h"
#include "common/oledb/OleDbConnectionString.h"
#include "engine/database/ODBCValueText.h"

#include <cwctype>
#include <new>

namespace tess
{
using namespace tess::oledb;

namespace
{
bool Present(const std::u16string& v) { return !v.empty() && v != u" "; }

const char16_t* const kMsOleDbSql = u"Provider=MSOLEDBSQL;";
const char16_t* const kMsOleDbSql19 = u"Provider=MSOLEDBSQL19;Encrypt=optional;Use Encryption for Data=optional;";
const char16_t* const kSqlOleDb = u"Provider=SQLOLEDB;";

bool IsWide(char16_t c) { return std::iswspace(static_cast<wint_t>(c)) != 0; }
} // namespace

COLEDB_Interface::COLEDB_Interface(std::u16string configurationsIni) : m_ConfigurationsIni(std::move(configurationsIni))
{
    m_RecordBuffer.reserve(512);
}

COLEDB_Interface::~COLEDB_Interface()
{
    Close();
}

void COLEDB_Interface::SetLastError(int32_t code, const std::u16string& text)
{
    m_LastError = IntToString(code) + u" - " + text;
}

std::u16string COLEDB_Interface::BuildConnectionString(int32_t mode, const std::u16string& server, int32_t port,
                                                       const std::u16string& database, const std::u16string& user,
                                                       const std::u16string& password,
                                                       const std::u16string& connectionString, bool forLog)
{
    if (mode != 1)
        return forLog ? u"Connection string not logged for security reasons, check with administrator for "
                        u"connection string specified in application"
                      : connectionString;
    // The parts come from the terminal: each stays one value, whatever it holds.
    using oledb::ConnectionStringValue;
    std::u16string text = kMsOleDbSql;
    if (Present(server))
        text += u"Data Source=" + ConnectionStringValue(server + (port != 0 ? u"," + IntToString(port) : u"")) + u";";
    if (Present(database))
        text += u"Initial Catalog=" + ConnectionStringValue(database) + u";";
    if (Present(user))
        text += u"User ID=" + ConnectionStringValue(user) + u";";
    if (Present(password))
        text += u"Password=" + (forLog ? std::u16string(u"******") : ConnectionStringValue(password)) + u";";
    return text;
}

COLEDB_Interface::Attempt COLEDB_Interface::TryOpen(const std::u16string& text, std::u16string& error)
{
    OdbcTarget target;
    Translation t = TranslateConnectionString(text, m_ConfigurationsIni, target, error);
    if (t == Translation::NotRegistered)
        return Attempt::NotRegistered;
    if (t == Translation::Refused)
        return Attempt::Failed;
    m_LastOdbcString = target.ConnectString;
    if (!m_Connection.Open(target.ConnectString,
                           odbc::BoundedTimeout(target.LoginTimeout > 0 ? target.LoginTimeout : kLoginTimeout,
                                                m_LoginBound)))
    {
        error = odbc::DiagnosticsText(m_Connection.LastDiagnostics());
        return Attempt::Failed;
    }
    return Attempt::Ok;
}

int32_t COLEDB_Interface::Open(int32_t mode, const std::u16string& server, int32_t port,
                               const std::u16string& database, const std::u16string& user,
                               const std::u16string& password, const std::u16string& connectionString)
{
    std::u16string text = BuildConnectionString(mode, server, port, database, user, password, connectionString, false);
    if (m_Connected)
        Close();
    m_Mode = mode;
    m_Server = server;
    m_Port = port;
    m_Database = database;
    m_User = user;
    m_Password = password;
    m_ConnectionString = connectionString;
    m_Broken = false;
    m_LastOdbcString.clear();
    std::u16string error;
    Attempt a = TryOpen(text, error);
    // The SQL Server providers one after the other, only while the one asked for is not there.
    if (a == Attempt::NotRegistered && mode == 1)
    {
        a = TryOpen(ReplaceAll(text, kMsOleDbSql, kMsOleDbSql19), error);
        if (a == Attempt::NotRegistered)
            a = TryOpen(ReplaceAll(text, kMsOleDbSql, kSqlOleDb), error);
    }
    if (a != Attempt::Ok)
    {
        SetLastError(-1, u"Error opening database connection!\r\n" + error);
        return -101;
    }
    m_Connected = true;
    return 0;
}

void COLEDB_Interface::Close()
{
    CloseResult();
    m_Connection.Close();
    m_Connected = false;
}

bool COLEDB_Interface::RollBackUncommittedWork()
{
    if (!m_Connected)
        return true;
    CloseResult();
    if (!m_Broken)
    {
        odbc::Statement stmt(m_Connection);
        if (stmt.IsValid() &&
            (odbc::Succeeded(stmt.ExecDirect(u"ROLLBACK")) || odbc::SaysNoTransactionOpen(stmt.LastDiagnostics())))
            return true;
    }
    Close();
    return false;
}

bool COLEDB_Interface::OpenAfter(bool (odbc::Connection::*step)())
{
    if (!m_Connected)
        return false;
    CloseResult();
    if (!m_Broken && (m_Connection.*step)())
        return true;
    Close();
    return false;
}

bool COLEDB_Interface::ResetSession()
{
    return OpenAfter(&odbc::Connection::ResetSession);
}

bool COLEDB_Interface::CheckAlive()
{
    return OpenAfter(&odbc::Connection::IsAlive);
}

int32_t COLEDB_Interface::ExecuteSQL(const std::u16string& sql)
{
    CloseResult();
    m_ResultOpen = true;
    m_EndOfResult = true;
    auto stmt = std::make_unique<odbc::Statement>(m_Connection);
    std::u16string error;
    if (stmt->IsValid()) {
        stmt->SetReadMeter(m_Meter);
        stmt->SetQueryTimeout(m_QueryBound); // a driver that refuses it is still ended by the engine
    }
    bool ok = stmt->IsValid() && odbc::Succeeded(stmt->ExecDirectForward(sql));
    int32_t count = ok ? stmt->ResultColumns() : -1;
    if (ok && count < 0)
        ok = false;
    std::vector<odbc::ColumnInfo> columns(static_cast<size_t>(std::max(count, 0)));
    for (int32_t i = 0; ok && i < count; ++i)
        ok = stmt->Describe(i + 1, columns[static_cast<size_t>(i)]);
    if (!ok)
    {
        if (odbc::HasConnectionFailure(stmt->LastDiagnostics()) || m_Connection.IsDead())
            m_Broken = true;
        error = odbc::DiagnosticsText(stmt->LastDiagnostics());
        SetLastError(-3, (error.empty() ? std::u16string(u"Error executing query!") : error) + u"\r\n" + sql);
        return -101;
    }
    if (count > 0)
    {
        m_Columns = std::move(columns);
        m_Types.clear();
        for (const odbc::ColumnInfo& c : m_Columns)
        {
            SQLLEN isUnsigned = SQL_FALSE;
            SQLColAttributeW(stmt->Handle(), static_cast<SQLUSMALLINT>(&c - m_Columns.data() + 1), SQL_DESC_UNSIGNED,
                             nullptr, 0, nullptr, &isUnsigned);
            m_Types.push_back(DbTypeForSqlType(c.SqlType, isUnsigned == SQL_TRUE));
        }
        m_Statement = std::move(stmt);
    }
    m_FreshResult = true;
    return 0;
}

bool COLEDB_Interface::Fetch(std::u16string& error, bool& end)
{
    SQLRETURN rc = m_Statement->Fetch();
    if (rc == SQL_NO_DATA)
    {
        end = true;
        return true;
    }
    if (!odbc::Succeeded(rc))
    {
        if (odbc::HasConnectionFailure(m_Statement->LastDiagnostics()) || m_Connection.IsDead())
            m_Broken = true;
        error = odbc::DiagnosticsText(m_Statement->LastDiagnostics());
        end = true;
        return false;
    }
    end = false;
    return true;
}

int32_t COLEDB_Interface::IsRecordsetEmpty()
{
    if (!m_ResultOpen)
    {
        SetLastError(-4, u"There is no existing recordset!");
        return -101;
    }
    if (!m_Statement || !m_FreshResult)
    {
        // No rowset, or one that cannot go back to its start.
        m_EndOfResult = true;
    }
    else
    {
        std::u16string error;
        if (!Fetch(error, m_EndOfResult))
        {
            // A failed read is an error, never "no rows": that would tell a terminal to empty its table.
            SetLastError(-5, u"Error retrieving record information!\r\n" + error);
            return -103;
        }
    }
    if (m_EndOfResult)
    {
        SetLastError(1, u"No records!");
        return 1;
    }
    m_FreshResult = false;
    return 0;
}

int32_t COLEDB_Interface::MoveNext()
{
    if (!m_ResultOpen)
    {
        SetLastError(-6, u"There is no existing recordset!");
        return -101;
    }
    if (m_Statement && !m_EndOfResult)
    {
        std::u16string error;
        if (!Fetch(error, m_EndOfResult))
        {
            SetLastError(-7, u"Error retrieving record information!\r\n" + error);
            return -103;
        }
        m_FreshResult = false;
    }
    if (!m_Statement)
        m_EndOfResult = true;
    if (m_EndOfResult)
    {
        SetLastError(2, u"No records!");
        return 1;
    }
    return 0;
}

int32_t COLEDB_Interface::IsEndOfResult()
{
    if (!m_ResultOpen || !m_Statement)
    {
        SetLastError(-8, u"There is no existing recordset!");
        return -101;
    }
    return m_EndOfResult ? 1 : 0;
}

int32_t COLEDB_Interface::CloseResult()
{
    if (m_Statement)
        m_Statement->CloseCursor();
    m_Statement.reset();
    m_Columns.clear();
    m_Types.clear();
    m_ResultOpen = false;
    return 0;
}

int32_t COLEDB_Interface::GetColumnCount()
{
    if (!m_ResultOpen)
    {
        SetLastError(-9, u"There is no existing recordset!");
        return -101;
    }
    return static_cast<int32_t>(m_Columns.size());
}

int32_t COLEDB_Interface::GetColumnTitles(char, std::u16string& titles)
{
    if (!m_ResultOpen)
    {
        SetLastError(-10, u"There is no existing recordset!");
        return -101;
    }
    titles.clear();
    for (size_t k = 0; k < m_Columns.size(); ++k)
    {
        if (k > 0)
            titles.push_back(u'\x05');
        titles += m_Columns[k].Name.empty() ? u"Col" + IntToString(static_cast<int32_t>(k + 1)) : m_Columns[k].Name;
    }
    return 0;
}

bool COLEDB_Interface::ReadValue(size_t index, OleDbValue& v, std::u16string& error)
{
    odbc::Statement& s = *m_Statement;
    int32_t column = static_cast<int32_t>(index + 1);
    v = OleDbValue{};
    v.Type = m_Types[index];
    bool isNull = false;
    std::u16string refusal; // a value its type cannot hold
    SQLRETURN rc = SQL_SUCCESS;
    switch (v.Type)
    {
    case DBTYPE_BOOL:
    {
        BooleanRead b;
        rc = ReadBoolean(s, column, b, isNull);
        v.Int = b.Value ? -1 : 0; // VARIANT_TRUE
        if (b.IsText)
        {
            v.Type = DBTYPE_WSTR; // the stored text, as a text column gives it
            v.Text = std::move(b.Text);
        }
        break;
    }
    case DBTYPE_I1:
    case DBTYPE_I2:
    case DBTYPE_I4:
    case DBTYPE_I8:
    case DBTYPE_UI1:
    case DBTYPE_UI2:
    case DBTYPE_UI4:
    case DBTYPE_UI8:
    {
        const bool isUnsigned = IsUnsignedDbType(v.Type);
        IntegerRead x;
        rc = ReadInteger(s, column, isUnsigned, x, isNull, refusal);
        v.Int = x.Signed;
        v.UInt = x.Unsigned;
        break;
    }
    case DBTYPE_R4:
    case DBTYPE_R8:
    {
        NumberRead x;
        rc = ReadReal(s, column, v.Type == DBTYPE_R4, x, isNull, refusal);
        v.Real = x.Value;
        if (x.IsText)
        {
            v.Type = DBTYPE_WSTR; // the stored text, as a text column gives it
            v.Text = std::move(x.Text);
        }
        break;
    }
    case DBTYPE_DBDATE:
    case DBTYPE_DBTIME:
    case DBTYPE_DBTIME2:
    case DBTYPE_DBTIMESTAMP:
    case DBTYPE_DBTIMESTAMPOFFSET:
    {
        const DateTimeKind kind = v.Type == DBTYPE_DBDATE ? DateTimeKind::Date
                                  : v.Type == DBTYPE_DBTIME || v.Type == DBTYPE_DBTIME2
                                      ? DateTimeKind::Time
                                      : DateTimeKind::Timestamp;
        DateTimeRead d;
        rc = ReadDateTime(s, column, kind, d, isNull, refusal);
        if (d.IsText)
        {
            v.Type = DBTYPE_WSTR;
            v.Text = std::move(d.Text);
            break;
        }
        const SQL_TIMESTAMP_STRUCT& ts = d.Value;
        v.Year = ts.year;
        v.Month = ts.month;
        v.Day = ts.day;
        v.Hour = ts.hour;
        v.Minute = ts.minute;
        v.Second = ts.second;
        v.Fraction = ts.fraction;
        break;
    }
    case DBTYPE_GUID:
    {
        SQLGUID g{};
        rc = s.GetFixed(column, SQL_C_GUID, &g, sizeof g, isNull);
        v.Bytes.assign(reinterpret_cast<const char*>(&g), sizeof g);
        break;
    }
    case DBTYPE_BYTES:
        rc = s.GetBinary(column, v.Bytes, isNull);
        break;
    default: // NUMERIC (exact digits) and every text
        rc = s.GetText(column, v.Text, isNull, 128000);
        break;
    }
    if (rc == SQL_NO_DATA)
    {
        v.Status = DBSTATUS_S_ISNULL;
        return true;
    }
    if (!refusal.empty())
    {
        error = refusal;
        return false;
    }
    if (!odbc::Succeeded(rc))
    {
        if (odbc::HasConnectionFailure(s.LastDiagnostics()) || m_Connection.IsDead())
            m_Broken = true;
        error = odbc::DiagnosticsText(s.LastDiagnostics());
        return false;
    }
    v.Status = isNull ? DBSTATUS_S_ISNULL : DBSTATUS_S_OK;
    return true;
}

int32_t COLEDB_Interface::GetRecordValues(char, bool trimLeft, bool trimRight, std::u16string& values)
{
    if (!m_ResultOpen)
    {
        SetLastError(-12, u"There is no existing recordset!");
        return -101;
    }
    m_RecordBuffer.clear();
    if (!m_Statement)
    {
        values.clear();
        return 0;
    }
    OleDbValue value;
    for (size_t i = 0; i < m_Columns.size(); ++i)
    {
        std::u16string error;
        if (!ReadValue(i, value, error))
        {
            SetLastError(-15, u"Error retrieving column " + IntToString(static_cast<int32_t>(i + 1)) + u" value!\r\n" +
                                  error);
            return -104;
        }
        std::u16string text = OleDbValueToText(value, '\x05');
        // A NUL cuts this value only; the columns after it keep theirs.
        TruncateAtNul(text);
        std::u16string_view t = text;
        if (trimLeft)
            while (!t.empty() && IsWide(t.front()))
                t.remove_prefix(1);
        if (trimRight)
            while (!t.empty() && IsWide(t.back()))
                t.remove_suffix(1);
        try
        {
            if (i > 0)
                m_RecordBuffer.push_back(u'\x05');
            m_RecordBuffer.append(t);
        }
        catch (const std::bad_alloc&)
        {
            SetLastError(i == 0 ? -16 : -17, u"Error allocating memory for recordset!");
            return -105;
        }
    }
    values = m_RecordBuffer;
    // A large row's buffer is not kept for the rows after it, beyond what its result counts.
    if (m_RecordBuffer.capacity() > 64 * 1024)
        std::u16string().swap(m_RecordBuffer);
    return 0;
}

} // namespace tess
