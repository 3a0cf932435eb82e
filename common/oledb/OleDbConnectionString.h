// OLE DB connection strings on Linux: parsed with the OLE DB quoting rules, the provider mapped
// to an installed ODBC driver through [OLEDB] of Configurations.ini, and only the keywords this
// layer knows translated into an ODBC connection string. DRIVER, FILEDSN, SAVEFILE, DSN and any
// other keyword never reach the driver manager.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tess::oledb
{

struct Property
{
    std::u16string Key;   // as written, blanks around it removed
    std::u16string Value; // quotes removed, doubled quotes made single
};

// "key=value" pairs separated by ";". A key compares without regard to case; "==" inside a key
// stands for "="; a value in double or single quotes may hold ";" and its own quote doubled;
// unquoted values lose the blanks around them. False with a reason on a syntax error or a key
// given twice (a later copy would override what a permission check approved).
bool ParseConnectionString(std::u16string_view text, std::vector<Property>& out, std::u16string& error);

// A value as it goes after "key=": unchanged unless it holds ";" or starts (after blanks) with
// a quote, then in double quotes with its own double quotes doubled: it stays one value and
// can never add a keyword of its own.
std::u16string ConnectionStringValue(std::u16string_view value);

// The value of a key (any letter case), or null.
const Property* FindProperty(const std::vector<Property>& properties, std::u16string_view key);

// The ODBC driver for a provider name: [OLEDB] of the given Configurations.ini, key = provider
// (any letter case), value = the driver's name in odbcinst.ini. The SQL Server providers
// (MSOLEDBSQL, MSOLEDBSQL19, SQLOLEDB) default to "FreeTDS". Empty when there is no mapping.
std::u16string MapProvider(const std::u16string& configurationsIni, std::u16string_view provider);

// True when the driver manager lists the driver (odbcinst.ini).
bool IsOdbcDriverInstalled(std::u16string_view driver);

enum class Translation
{
    Ok,
    NotRegistered, // the provider has no mapping, or its driver is not installed
    Refused,       // syntax, a key twice, a value that cannot be passed
};

struct OdbcTarget
{
    std::u16string ConnectString; // "DRIVER={...};SERVER=...;PORT=...;DATABASE=...;UID=...;PWD=..."
    std::u16string Driver;
    int32_t LoginTimeout = 0;     // from Connect Timeout, 0 when not given
};

// Parses and translates one OLE DB connection string.
Translation TranslateConnectionString(std::u16string_view text, const std::u16string& configurationsIni,
                                      OdbcTarget& target, std::u16string& error);

} // namespace tess::oledb
