#include "driver/OdbcInterface.h"

#include "common/TextHelpers.h"
#include "common/oledb/ColumnReads.h"
#include "driver/ValueTexts.h"

#include <algorithm>
#include <cwctype>
#include <new>

namespace tess::driver
{
namespace
{

bool IsWhite(char16_t c)
{
    return c == u' ' || (c >= 0x09 && c <= 0x0D);
}

bool StartsWithWord(std::u16string_view text, std::u16string_view word)
{
    size_t i = 0;
    while (i < text.size() && IsWhite(text[i]))
        ++i;
    return StartsWithNoCase(text.substr(i), word);
}

} // namespace

int16_t FetchTypeForSqlType(int16_t sqlType)
{
    switch (sqlType)
    {
    case -10:
    case -9:
    case -8:
        return -8;
    case -7:
        return -7;
    case -6:
    case 5:
        return -16;
    case -2:
    case -3:
    case -4:
        return -2;
    case 1:
    case 12:
    case -1:
        return 1;
    case 2:
    case 3:
    case 6:
    case 8:
        return 8;
    case 7:
        return 7;
    case 9:
    case 10:
    case 11:
        return 11;
    default:
        return 0;
    }
}

const odbc::SqliteChargeRef& CODBC_Interface::SqliteMemory()
{
    // Never freed: blocks made under it may be freed as the program ends.
    static const auto* charge = new odbc::SqliteChargeRef(new odbc::CappedSqliteCharge(kSqliteMemory));
    return *charge;
}

CODBC_Interface::CODBC_Interface()
{
    m_row.reserve(512);
}

CODBC_Interface::~CODBC_Interface()
{
    CloseRecordset();
    Close();
}

void CODBC_Interface::SetLastError(int32_t code, std::u16string_view message)
{
    m_lastError = IntToString(code) + u" - " + std::u16string(message);
}

std::u16string CODBC_Interface::Message(const std::vector<odbc::Diagnostic>& diagnostics)
{
    std::u16string text = odbc::DiagnosticsText(diagnostics);
    if (text.size() > 4999)
        text.resize(4999);
    return text;
}

std::u16string CODBC_Interface::BuildConnectString(std::u16string_view dataSourceName, std::u16string_view database,
                                                   std::u16string_view user, std::u16string_view password,
                                                   std::u16string& reason)
{
    // The name and values come from definition and data files: a name is a plain name and a
    // value is braced when it holds connection-string syntax, so neither can add a keyword.
    if (!odbc::IsPlainDataSourceName(dataSourceName))
    {
        reason = u"Invalid data source name!";
        return {};
    }
    std::u16string text = u"DSN=" + std::u16string(dataSourceName);
    auto add = [&](std::u16string_view key, std::u16string_view value) {
        auto v = odbc::ConnectionValue(value);
        if (!v)
            return false;
        text += u";" + std::u16string(key) + u"=" + *v;
        return true;
    };
    if ((!IsEmptyField(user) && !add(u"UID", user)) || (!IsEmptyField(password) && !add(u"PWD", password)) ||
        (!IsEmptyField(database) && !add(u"Database", database)))
    {
        reason = u"Invalid connection value!";
        return {};
    }
    return text;
}

int32_t CODBC_Interface::Connect(std::u16string_view dataSourceName, std::u16string_view database,
                                 std::u16string_view user, std::u16string_view password)
{
    if (m_connected)
        Close();
    m_dataSourceName = dataSourceName;
    m_database = database;
    m_user = user;
    m_password = password;
    std::u16string reason;
    std::u16string connect = BuildConnectString(dataSourceName, database, user, password, reason);
    if (connect.empty())
    {
        SetLastError(-1, u"Error opening database connection!\r\n" + reason);
        return -101;
    }
    m_db.SetSqliteCharge(SqliteMemory());
    if (!m_db.Open(connect, kLoginTimeout))
    {
        std::u16string message = Message(m_db.LastDiagnostics());
        if (message.size() > 1999)
            message.resize(1999);
        SetLastError(-2, u"Error opening database connection!\r\n" + message);
        return -102;
    }
    m_connected = true;
    return 0;
}

int32_t CODBC_Interface::Close()
{
    CloseRecordset();
    m_prepared.clear();
    if (m_connected)
        m_db.Close();
    m_connected = false;
    return 0;
}

int32_t CODBC_Interface::CloseRecordset()
{
    if (!m_result)
        return -101;
    m_fetchTypes.clear();
    m_columns.clear();
    m_result->CloseCursor();
    m_result.reset();
    m_eof = true;
    return 0;
}

int32_t CODBC_Interface::ExecuteSQL(std::u16string_view statement, bool returnsRows)
{
    const int64_t refusals = SqliteRefusals();
    return NamingRefusal(refusals, Execute(statement, returnsRows, nullptr));
}

int32_t CODBC_Interface::ExecuteBound(std::u16string_view statement, const std::vector<std::u16string>& values,
                                      bool returnsRows)
{
    const int64_t refusals = SqliteRefusals();
    return NamingRefusal(refusals, Execute(statement, returnsRows, &values));
}

int64_t CODBC_Interface::SqliteRefusals()
{
    return static_cast<const odbc::CappedSqliteCharge*>(SqliteMemory().get())->Refusals();
}

std::u16string CODBC_Interface::SqliteRefusalNote(int64_t refusalsBefore)
{
    // The driver's own text is lost with the memory it could not get (it is made in that memory):
    // the failure says why.
    if (SqliteRefusals() <= refusalsBefore)
        return {};
    return u"\r\nThe SQLite driver's memory for results (" +
           IntToString(static_cast<int32_t>(kSqliteMemory >> 20)) +
           u" MiB for all of this program's connections) ran out.";
}

int32_t CODBC_Interface::NamingRefusal(int64_t refusalsBefore, int32_t result)
{
    if (result != 0)
        m_lastError += SqliteRefusalNote(refusalsBefore);
    return result;
}

int32_t CODBC_Interface::Execute(std::u16string_view statement, bool returnsRows,
                                 const std::vector<std::u16string>* values)
{
    CloseRecordset();
    if (!returnsRows && values != nullptr)
    {
        std::u16string message = u"Not connected!";
        if (m_connected)
        {
            auto found = std::find_if(m_prepared.begin(), m_prepared.end(),
                                      [&](const auto& p) { return p->Text() == statement; });
            std::unique_ptr<CBoundStatement> bound;
            if (found != m_prepared.end())
            {
                bound = std::move(*found);
                m_prepared.erase(found);
            }
            else
            {
                bound = std::make_unique<CBoundStatement>(m_db);
                bound->Statement().SetQueryTimeout(kQueryTimeout);
                if (!bound->Prepare(statement))
                {
                    SetLastError(-9, u"Error executing SQL query!\r\n" + std::u16string(statement) + u"\r\n" +
                                         Message(bound->LastDiagnostics()));
                    return -106;
                }
            }
            if (bound->Execute(*values))
            {
                bound->Statement().DrainResults();
                m_prepared.push_back(std::move(bound));
                if (m_prepared.size() > 8)
                    m_prepared.erase(m_prepared.begin());
                return 0;
            }
            message = Message(bound->LastDiagnostics());
        }
        SetLastError(-9, u"Error executing SQL query!\r\n" + std::u16string(statement) + u"\r\n" + message);
        return -106;
    }
    if (!returnsRows)
    {
        std::u16string message = u"Not connected!";
        if (m_connected)
        {
            odbc::Statement direct(m_db);
            if (direct.IsValid())
            {
                direct.SetQueryTimeout(kQueryTimeout);
                SQLRETURN rc = direct.ExecDirect(statement);
                if (odbc::Succeeded(rc) || rc == SQL_NO_DATA)
                {
                    direct.DrainResults();
                    return 0;
                }
            }
            message = Message(direct.LastDiagnostics());
        }
        SetLastError(-9, u"Error executing SQL query!\r\n" + std::u16string(statement) + u"\r\n" + message);
        return -106;
    }

    if (!m_connected)
    {
        SetLastError(-4, u"Error creating recordset!\r\nNot connected!");
        return -101;
    }
    auto result = std::make_unique<odbc::Statement>(m_db);
    if (!result->IsValid())
    {
        SetLastError(-4, u"Error creating recordset!\r\n" + Message(result->LastDiagnostics()));
        return -101;
    }
    result->SetQueryTimeout(kQueryTimeout);
    // A text that is not a query or a procedure call names a table.
    std::u16string text(statement);
    if (!StartsWithWord(text, u"SELECT") && !StartsWithWord(text, u"{CALL"))
        text = u"SELECT * FROM " + text;
    SQLRETURN rc = SQL_SUCCESS;
    if (values != nullptr)
    {
        CBoundStatement bound(m_db);
        bound.Statement().SetQueryTimeout(kQueryTimeout);
        if (!bound.Prepare(text) || !bound.Execute(*values))
        {
            SetLastError(-6, u"Error executing SQL query!\r\n" + Message(bound.LastDiagnostics()));
            return -103;
        }
        result = bound.Release();
    }
    else
        rc = result->ExecDirectForward(text); // rows in blocks as they are read
    if (!odbc::Succeeded(rc) && rc != SQL_NO_DATA)
    {
        SetLastError(-6, u"Error executing SQL query!\r\n" + Message(result->LastDiagnostics()));
        return -103;
    }
    int32_t count = result->ResultColumns();
    if (count < 0)
    {
        SetLastError(-8, u"Error retrieving column information!\r\nColumn: 0\r\n" + Message(result->LastDiagnostics()));
        return -105;
    }
    m_result = std::move(result);
    m_columns.assign(static_cast<size_t>(count), {});
    m_fetchTypes.assign(static_cast<size_t>(count), 0);
    for (int32_t i = 0; i < count; ++i)
    {
        if (!m_result->Describe(i + 1, m_columns[static_cast<size_t>(i)]))
        {
            std::u16string message = Message(m_result->LastDiagnostics());
            CloseRecordset();
            SetLastError(-8, u"Error retrieving column information!\r\nColumn: " + IntToString(i) + u"\r\n" + message);
            return -105;
        }
        m_fetchTypes[static_cast<size_t>(i)] = FetchTypeForSqlType(m_columns[static_cast<size_t>(i)].SqlType);
    }
    // The first row. A failing fetch is an error: an empty result would make the terminal
    // empty its table.
    m_eof = true;
    if (count > 0)
    {
        rc = m_result->Fetch();
        if (rc == SQL_NO_DATA)
            m_eof = true;
        else if (odbc::Succeeded(rc))
            m_eof = false;
        else
        {
            std::u16string message = Message(m_result->LastDiagnostics());
            CloseRecordset();
            SetLastError(-6, u"Error executing SQL query!\r\n" + message);
            return -103;
        }
    }
    return 0;
}

bool CODBC_Interface::AppendToRowBuffer(std::u16string_view text)
{
    try
    {
        if (m_row.size() + text.size() + 10 > m_row.capacity())
            m_row.reserve(std::max(2 * m_row.capacity(), m_row.size() + text.size() + 10));
        m_row.append(text);
        return true;
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

int32_t CODBC_Interface::GetRecordValues(char separator, bool trimLeft, bool trimRight, std::u16string& output)
{
    if (!m_result)
    {
        SetLastError(-12, u"There is no existing recordset!");
        return -101;
    }
    m_row.clear();
    for (size_t i = 0; i < m_columns.size(); ++i)
    {
        const int16_t sqlType = m_columns[i].SqlType;
        const int16_t fetchType = m_fetchTypes[i];
        const int32_t column = static_cast<int32_t>(i) + 1;
        std::u16string value;
        bool isNull = false;
        SQLRETURN rc = SQL_SUCCESS;
        // Small integers (-6, 5) as text too: a driver may return more than the width it declares
        // (SQLite keeps any value in a `smallint` column), and a 32-bit read gives another number.
        const bool asText = sqlType == -10 || sqlType == -4 || sqlType == -1 || fetchType == 0 || sqlType == 1 ||
                            sqlType == 12 || sqlType == -8 || sqlType == -9 || sqlType == -6 || sqlType == 5;
        if (asText)
            rc = m_result->GetText(column, value, isNull, 128000);
        else
        {
            CDBVariant v;
            switch (fetchType)
            {
            case -7: {
                oledb::BooleanRead b;
                rc = oledb::ReadBoolean(*m_result, column, b, isNull);
                v.kind = b.IsText ? CDBVariant::WideString : CDBVariant::Bool;
                v.boolVal = b.Value;
                v.text = std::move(b.Text);
                break;
            }
            case -16: {
                SQLINTEGER n = 0;
                rc = m_result->GetFixed(column, SQL_C_SLONG, &n, sizeof n, isNull);
                v.kind = CDBVariant::Long;
                v.longVal = n;
                break;
            }
            case 8:
            case 7: {
                // SQLite's driver declares `numeric` as a double, and keeps text in such a column.
                oledb::NumberRead n;
                rc = oledb::ReadNumber(*m_result, column, n, isNull);
                if (n.IsText)
                {
                    v.kind = CDBVariant::WideString;
                    v.text = std::move(n.Text);
                }
                else if (fetchType == 7)
                {
                    v.kind = CDBVariant::Single;
                    v.singleVal = static_cast<float>(n.Value);
                }
                else
                {
                    v.kind = CDBVariant::Double;
                    v.doubleVal = n.Value;
                }
                break;
            }
            case 11: {
                const oledb::DateTimeKind kind = sqlType == 9    ? oledb::DateTimeKind::Date
                                                 : sqlType == 10 ? oledb::DateTimeKind::Time
                                                                 : oledb::DateTimeKind::Timestamp;
                oledb::DateTimeRead d;
                std::u16string refusal;
                rc = oledb::ReadDateTime(*m_result, column, kind, d, isNull, refusal);
                if (!refusal.empty())
                {
                    SetLastError(-16, u"Error retrieving column " + IntToString(column) + u" value!\r\n" +
                                          refusal);
                    return -104;
                }
                const SQL_TIMESTAMP_STRUCT& ts = d.Value;
                v.kind = d.IsText ? CDBVariant::WideString : CDBVariant::Date;
                v.date = {ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second, ts.fraction};
                v.text = std::move(d.Text);
                break;
            }
            default: // binary: no text
                v.kind = CDBVariant::Binary;
                break;
            }
            if (isNull)
                v.kind = CDBVariant::Null;
            if (rc != SQL_ERROR && rc != SQL_NO_DATA)
                value = DBVariantToString(v, sqlType);
        }
        if (rc == SQL_ERROR)
        {
            SetLastError(-16, u"Error retrieving column " + IntToString(column) + u" value!\r\n" +
                                  Message(m_result->LastDiagnostics()));
            return -104;
        }
        if (rc == SQL_NO_DATA || isNull)
            value.clear();
        size_t nul = value.find(u'\0');
        if (nul != std::u16string::npos)
            value.resize(nul);
        TrimWhite(value, trimLeft, trimRight);
        if (i > 0 && !AppendToRowBuffer(std::u16string(1, static_cast<char16_t>(static_cast<int16_t>(
                                                              static_cast<signed char>(separator))))))
        {
            SetLastError(-17, u"Error allocating memory for recordset!");
            return -105;
        }
        if (!AppendToRowBuffer(value))
        {
            SetLastError(i == 0 ? -16 : -17, u"Error allocating memory for recordset!");
            return -105;
        }
    }
    output = m_row;
    return 0;
}

int32_t CODBC_Interface::IsRecordsetEmpty()
{
    if (!m_result)
    {
        SetLastError(-16, u"There is no existing recordset!");
        return -101;
    }
    if (m_eof)
    {
        SetLastError(1, u"No records!");
        return 1;
    }
    return 0;
}

int32_t CODBC_Interface::IsEOF()
{
    if (!m_result)
    {
        SetLastError(-23, u"There is no existing recordset!");
        return -101;
    }
    return m_eof ? 1 : 0;
}

int32_t CODBC_Interface::MoveNext()
{
    if (!m_result)
    {
        SetLastError(-19, u"There is no existing recordset!");
        return -101;
    }
    if (m_eof)
    {
        SetLastError(1, u"No records or End Of File!");
        return 1;
    }
    SQLRETURN rc = m_result->Fetch();
    if (rc == SQL_NO_DATA)
    {
        m_eof = true;
        return 0;
    }
    if (!odbc::Succeeded(rc))
    {
        // The walk ends here: a caller that loops until the end must not spin on this row.
        m_eof = true;
        SetLastError(-22, u"Error retrieving next record!\r\n" + Message(m_result->LastDiagnostics()));
        return -104;
    }
    return 0;
}

} // namespace tess::driver
