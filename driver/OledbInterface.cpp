#include "driver/OledbInterface.h"

#include "driver/BoundParameters.h"
#include "driver/OdbcInterface.h"

#include "common/TextHelpers.h"
#include "common/oledb/ColumnReads.h"
#include "common/oledb/DbTypes.h"
#include "common/oledb/OleDbConnectionString.h"
#include "driver/ValueTexts.h"

#include <new>

namespace tess::driver
{
COLEDB_Interface::COLEDB_Interface(std::u16string configurationsIni) : m_configurationsIni(std::move(configurationsIni))
{
    m_row.reserve(512);
}

COLEDB_Interface::~COLEDB_Interface()
{
    Close();
}

void COLEDB_Interface::SetLastError(int32_t code, std::u16string_view message)
{
    m_lastError = IntToString(code) + u" - " + std::u16string(message);
}

std::u16string COLEDB_Interface::BuildConnectionString(std::u16string_view server, int32_t port,
                                                      std::u16string_view database, std::u16string_view user,
                                                      std::u16string_view password)
{
    // The parts come from a terminal's file: each stays one value, whatever it holds.
    using oledb::ConnectionStringValue;
    std::u16string text = u"Provider=SQLOLEDB;";
    if (!IsEmptyField(server))
        text += u"Data Source=" +
                ConnectionStringValue(std::u16string(server) + (port != 0 ? u"," + IntToString(port) : u"")) + u";";
    if (!IsEmptyField(database))
        text += u"Initial Catalog=" + ConnectionStringValue(database) + u";";
    if (!IsEmptyField(user))
        text += u"User ID=" + ConnectionStringValue(user) + u";";
    if (!IsEmptyField(password))
        text += u"Password=" + ConnectionStringValue(password) + u";";
    return text;
}

int32_t COLEDB_Interface::Open(int32_t providerType, std::u16string_view server, int32_t port,
                               std::u16string_view database, std::u16string_view user, std::u16string_view password,
                               std::u16string_view connectionString)
{
    if (m_connected)
        Close();
    std::u16string text = providerType == 1 ? BuildConnectionString(server, port, database, user, password)
                                            : std::u16string(connectionString);
    // The provider layer translates only the keywords it knows: DRIVER, SAVEFILE and the like
    // never reach the driver manager.
    oledb::OdbcTarget target;
    std::u16string error;
    if (oledb::TranslateConnectionString(text, m_configurationsIni, target, error) != oledb::Translation::Ok)
    {
        // This reason quotes the text it stopped at, which may be a piece of a password.
        if (error.rfind(u"Keyword without a value", 0) == 0)
            error = u"Keyword without a value.";
        SetLastError(-1, u"Error opening database connection!\r\n" + error);
        return -101;
    }
    // Without a time-out of its own a connect to a silent server, or a statement on a SQLite
    // database another program locks, would wait as long as the driver likes.
    m_db.SetSqliteCharge(CODBC_Interface::SqliteMemory());
    if (!m_db.Open(target.ConnectString,
                   odbc::BoundedTimeout(target.LoginTimeout, CODBC_Interface::kLoginTimeout)))
    {
        SetLastError(-1, u"Error opening database connection!\r\n" + odbc::DiagnosticsText(m_db.LastDiagnostics()));
        return -101;
    }
    m_connected = true;
    return 0;
}

void COLEDB_Interface::CloseResult()
{
    if (m_result)
        m_result->CloseCursor();
    m_result.reset();
    m_columns.clear();
    m_types.clear();
    m_resultFlag = false;
    m_fetched = 0;
}

int32_t COLEDB_Interface::Close()
{
    CloseResult();
    if (m_connected)
        m_db.Close();
    m_connected = false;
    return 0;
}

int32_t COLEDB_Interface::ExecuteSQL(std::u16string_view statement)
{
    m_bound = false;
    m_values.clear();
    return Run(statement);
}

int32_t COLEDB_Interface::ExecuteBound(std::u16string_view statement, const std::vector<std::u16string>& values)
{
    m_bound = true;
    m_values = values;
    return Run(statement);
}

int32_t COLEDB_Interface::Run(std::u16string_view statement)
{
    CloseResult();
    m_resultFlag = true;
    m_statement = statement;
    const int64_t refusals = CODBC_Interface::SqliteRefusals();
    std::u16string message;
    if (m_connected)
    {
        std::unique_ptr<odbc::Statement> s;
        SQLRETURN rc = SQL_ERROR;
        if (m_bound)
        {
            CBoundStatement bound(m_db);
            bound.Statement().SetQueryTimeout(CODBC_Interface::kQueryTimeout);
            if (bound.Prepare(statement) && bound.Execute(m_values))
                rc = SQL_SUCCESS;
            else
                message = odbc::DiagnosticsText(bound.LastDiagnostics());
            s = bound.Release();
        }
        else
        {
            s = std::make_unique<odbc::Statement>(m_db);
            if (s->IsValid())
                s->SetQueryTimeout(CODBC_Interface::kQueryTimeout);
            rc = s->IsValid() ? s->ExecDirectForward(statement) : SQL_ERROR; // rows in blocks as read
        }
        if (odbc::Succeeded(rc) || rc == SQL_NO_DATA)
        {
            int32_t count = s->ResultColumns();
            if (count >= 0)
            {
                m_columns.assign(static_cast<size_t>(count), {});
                bool described = true;
                for (int32_t i = 0; i < count && described; ++i)
                    described = s->Describe(i + 1, m_columns[static_cast<size_t>(i)]);
                if (described)
                {
                    for (size_t k = 0; k < m_columns.size(); ++k)
                    {
                        SQLLEN isUnsigned = SQL_FALSE;
                        SQLColAttributeW(s->Handle(), static_cast<SQLUSMALLINT>(k + 1), SQL_DESC_UNSIGNED, nullptr,
                                         0, nullptr, &isUnsigned);
                        m_types.push_back(oledb::DbTypeForSqlType(m_columns[k].SqlType, isUnsigned == SQL_TRUE));
                    }
                    m_result = std::move(s);
                    return 0;
                }
            }
        }
        if (message.empty())
            message = odbc::DiagnosticsText(s->LastDiagnostics());
        m_columns.clear();
    }
    if (message.empty())
        message = u"Error executing query!";
    SetLastError(-3, message + u"\r\n" + std::u16string(statement) +
                         CODBC_Interface::SqliteRefusalNote(refusals));
    return -101;
}

int32_t COLEDB_Interface::FetchRow(int32_t failCode)
{
    if (!m_result || m_columns.empty())
    {
        m_eof = true;
        return 0;
    }
    SQLRETURN rc = m_result->Fetch();
    if (rc == SQL_NO_DATA)
    {
        m_eof = true;
        return 0;
    }
    if (!odbc::Succeeded(rc))
    {
        // A row that cannot be fetched is an error, not the end of the rows.
        m_eof = true;
        SetLastError(failCode, u"Error retrieving record information!\r\n" +
                                   odbc::DiagnosticsText(m_result->LastDiagnostics()));
        return -103;
    }
    m_eof = false;
    ++m_fetched;
    return 0;
}

int32_t COLEDB_Interface::IsRecordsetEmpty()
{
    if (!m_resultFlag)
    {
        SetLastError(-4, u"There is no existing recordset!");
        return -101;
    }
    if (m_fetched > 0)
    {
        // Back to the first row: run the statement again.
        std::u16string statement = m_statement;
        if (Run(statement) != 0)
        {
            m_eof = true;
            return 1;
        }
    }
    if (int32_t rc = FetchRow(-5); rc != 0)
        return rc;
    if (m_eof)
    {
        SetLastError(1, u"No records!");
        return 1;
    }
    return 0;
}

int32_t COLEDB_Interface::MoveNext()
{
    if (!m_resultFlag)
    {
        SetLastError(-6, u"There is no existing recordset!");
        return -101;
    }
    if (int32_t rc = FetchRow(-7); rc != 0)
        return rc;
    if (m_eof)
    {
        SetLastError(2, u"No records!");
        return 1;
    }
    return 0;
}

int32_t COLEDB_Interface::IsEOF()
{
    if (!m_resultFlag)
    {
        SetLastError(-8, u"There is no existing recordset!");
        return -101;
    }
    return m_eof ? 1 : 0;
}

int32_t COLEDB_Interface::GetColumnCount()
{
    if (!m_resultFlag)
    {
        SetLastError(-9, u"There is no existing recordset!");
        return -101;
    }
    return static_cast<int32_t>(m_columns.size());
}

std::u16string COLEDB_Interface::ColumnValueToText(int32_t index)
{
    if (!m_result || m_eof || index < 0 || static_cast<size_t>(index) >= m_types.size())
        return {};
    const int32_t column = index + 1;
    bool isNull = false;
    SQLRETURN rc = SQL_SUCCESS;
    std::u16string text;
    std::u16string refusal; // a value its type cannot hold
    using namespace oledb;
    switch (m_types[static_cast<size_t>(index)])
    {
    case DBTYPE_BOOL: {
        BooleanRead b;
        rc = ReadBoolean(*m_result, column, b, isNull);
        if (b.IsText)
            text = std::move(b.Text);
        else
            text = b.Value ? u"1" : u"0"; // the provider gives VARIANT_TRUE (-1) for true
        break;
    }
    case DBTYPE_I1:
    case DBTYPE_I2:
    case DBTYPE_I4:
    case DBTYPE_I8:
    case DBTYPE_UI1:
    case DBTYPE_UI2:
    case DBTYPE_UI4:
    case DBTYPE_UI8: {
        const bool isUnsigned = IsUnsignedDbType(m_types[static_cast<size_t>(index)]);
        IntegerRead n;
        rc = ReadInteger(*m_result, column, isUnsigned, n, isNull, refusal);
        text = isUnsigned ? UInt64ToString(n.Unsigned) : Int64ToString(n.Signed);
        break;
    }
    case DBTYPE_R4:
    case DBTYPE_R8:
    case DBTYPE_NUMERIC: {
        NumberRead n;
        rc = ReadReal(*m_result, column, m_types[static_cast<size_t>(index)] == DBTYPE_R4, n, isNull, refusal);
        text = n.IsText ? std::move(n.Text) : RealToString(n.Value); // stored text as it is
        break;
    }
    case DBTYPE_DBDATE:
    case DBTYPE_DBTIME:
    case DBTYPE_DBTIMESTAMP: {
        const uint16_t type = m_types[static_cast<size_t>(index)];
        const DateTimeKind kind = type == DBTYPE_DBDATE   ? DateTimeKind::Date
                                  : type == DBTYPE_DBTIME ? DateTimeKind::Time
                                                          : DateTimeKind::Timestamp;
        DateTimeRead d;
        rc = ReadDateTime(*m_result, column, kind, d, isNull, refusal);
        const SQL_TIMESTAMP_STRUCT& ts = d.Value;
        if (d.IsText)
            text = std::move(d.Text); // as stored
        else if (kind == DateTimeKind::Time)
            text =
                PadDigitsSigned(ts.hour, 2) + PadDigitsSigned(ts.minute, 2) + PadDigitsSigned(ts.second, 2);
        else
        {
            text = PadDigitsSigned(ts.year, 4) + PadDigitsSigned(ts.month, 2) + PadDigitsSigned(ts.day, 2);
            if (kind == DateTimeKind::Timestamp)
                text += PadDigitsSigned(ts.hour, 2) + PadDigitsSigned(ts.minute, 2) +
                        PadDigitsSigned(ts.second, 2) +
                        PadDigitsSigned(static_cast<int32_t>(ts.fraction / 1000000u), 3);
        }
        break;
    }
    case DBTYPE_BYTES: {
        std::string bytes;
        rc = m_result->GetBinary(column, bytes, isNull);
        text = BytesToString(bytes.data(), bytes.size());
        break;
    }
    case DBTYPE_GUID: {
        rc = m_result->GetText(column, text, isNull);
        text = u"{" + ToUpper(text) + u"}";
        break;
    }
    default:
        rc = m_result->GetText(column, text, isNull, 128000);
        break;
    }
    if (!refusal.empty())
        throw std::runtime_error(tess::StringToUtf8(refusal));
    if (rc == SQL_ERROR)
        throw std::runtime_error(tess::StringToUtf8(odbc::DiagnosticsText(m_result->LastDiagnostics())));
    if (isNull || rc == SQL_NO_DATA)
        return {};
    return text;
}

int32_t COLEDB_Interface::GetRecordValues(char separator, bool trimLeft, bool trimRight, std::u16string& output)
{
    if (!m_resultFlag)
    {
        SetLastError(-12, u"There is no existing recordset!");
        return -101;
    }
    const int32_t n = GetColumnCount();
    if (n < 0)
        return -101; // a negative count is no column count
    m_row.clear();
    for (int32_t i = 0; i < n; ++i)
    {
        std::u16string value;
        try
        {
            value = ColumnValueToText(i);
        }
        catch (const std::exception& e)
        {
            std::u16string message = FromUtf8(e.what());
            if (message.size() > 4999)
                message.resize(4999);
            SetLastError(-15, u"Error retrieving column " + IntToString(i + 1) + u" value!\r\n" + message);
            return -104;
        }
        TrimWhite(value, trimLeft, trimRight);
        try
        {
            if (i > 0)
                m_row += static_cast<char16_t>(static_cast<int16_t>(static_cast<signed char>(separator)));
            m_row += value;
        }
        catch (const std::bad_alloc&)
        {
            SetLastError(i == 0 ? -16 : -17, u"Error allocating memory for recordset!");
            return -105;
        }
    }
    output = m_row;
    return 0;
}

} // namespace tess::driver
