// Values of a terminal's data file reach the database only as bound parameters, never as SQL
// text. Each value is bound as text typed as the driver describes the parameter (text when it
// cannot say), so the driver converts it as it would a literal of the column's type: UTF-16 for a
// driver with wide calls, UTF-8 (SQL_C_CHAR) for a narrow one, which knows no wide C type.
#pragma once

#include "common/odbc/Odbc.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tess::driver
{

// A statement prepared once and run with new values any number of times.
class CBoundStatement
{
  public:
    explicit CBoundStatement(odbc::Connection& connection)
        : m_connection(&connection), m_statement(std::make_unique<odbc::Statement>(connection))
    {
    }

    // SQLPrepare and the description of every parameter.
    bool Prepare(std::u16string_view text);
    // Binds the values (they must stay alive until Execute returns) and runs the statement.
    // SQL_NO_DATA (a searched statement that touched no row) counts as success.
    bool Execute(const std::vector<std::u16string>& values);

    odbc::Statement& Statement() { return *m_statement; }
    // Hands the statement (with its result) to the caller; parameters are unbound first.
    std::unique_ptr<odbc::Statement> Release();
    const std::vector<odbc::Diagnostic>& LastDiagnostics() const { return m_diag; }
    const std::u16string& Text() const { return m_text; }

  private:
    struct Parameter
    {
        SQLSMALLINT SqlType = SQL_WVARCHAR;
        SQLULEN Size = 0;
        SQLSMALLINT Digits = 0;
        bool Described = false;
    };
    void Record(SQLRETURN rc);

    odbc::Connection* m_connection;
    std::unique_ptr<odbc::Statement> m_statement;
    std::u16string m_text;
    std::vector<Parameter> m_parameters;
    std::vector<SQLLEN> m_lengths;
    std::vector<std::string> m_narrow; // the values as a narrow driver gets them
    std::vector<odbc::Diagnostic> m_diag;
};

// True for a decimal number: optional sign, digits with an optional point, an optional
// exponent; blanks around it are allowed. Values of number columns must pass it.
bool IsDecimalNumber(std::u16string_view text);

} // namespace tess::driver
