#include "common/oledb/OleDbConnectionString.h"

#include "common/Ini.h"
#include "common/TextHelpers.h"
#include "common/odbc/Odbc.h"

#include <optional>

namespace tess::oledb
{
namespace
{
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

std::u16string TrimBlanks(std::u16string_view v)
{
    while (!v.empty() && IsBlank(v.front()))
        v.remove_prefix(1);
    while (!v.empty() && IsBlank(v.back()))
        v.remove_suffix(1);
    return std::u16string(v);
}

bool KeyIs(std::u16string_view key, std::initializer_list<const char16_t*> names)
{
    for (const char16_t* n : names)
        if (EqualsNoCase(key, n))
            return true;
    return false;
}
} // namespace

bool ParseConnectionString(std::u16string_view text, std::vector<Property>& out, std::u16string& error)
{
    out.clear();
    size_t i = 0;
    while (i < text.size())
    {
        // Key up to a single "=" ("==" is part of the key).
        std::u16string key;
        for (;;)
        {
            if (i >= text.size())
            {
                if (!TrimBlanks(key).empty())
                {
                    error = u"Keyword without a value: " + TrimBlanks(key);
                    return false;
                }
                return true;
            }
            char16_t c = text[i];
            if (c == u'=')
            {
                if (i + 1 < text.size() && text[i + 1] == u'=')
                {
                    key.push_back(u'=');
                    i += 2;
                    continue;
                }
                ++i;
                break;
            }
            if (c == u';')
            {
                if (!TrimBlanks(key).empty())
                {
                    error = u"Keyword without a value: " + TrimBlanks(key);
                    return false;
                }
                key.clear();
                ++i;
                continue;
            }
            key.push_back(c);
            ++i;
        }
        key = TrimBlanks(key);
        if (key.empty())
        {
            error = u"Value without a keyword.";
            return false;
        }
        while (i < text.size() && IsBlank(text[i]))
            ++i;
        std::u16string value;
        if (i < text.size() && (text[i] == u'"' || text[i] == u'\''))
        {
            char16_t quote = text[i++];
            bool closed = false;
            while (i < text.size())
            {
                if (text[i] == quote)
                {
                    if (i + 1 < text.size() && text[i + 1] == quote)
                    {
                        value.push_back(quote);
                        i += 2;
                        continue;
                    }
                    ++i;
                    closed = true;
                    break;
                }
                value.push_back(text[i++]);
            }
            if (!closed)
            {
                error = u"Unterminated quoted value of " + key + u".";
                return false;
            }
            while (i < text.size() && IsBlank(text[i]))
                ++i;
            if (i < text.size() && text[i] != u';')
            {
                error = u"Text after the quoted value of " + key + u".";
                return false;
            }
        }
        else
        {
            size_t start = i;
            while (i < text.size() && text[i] != u';')
                ++i;
            value = TrimBlanks(text.substr(start, i - start));
        }
        if (i < text.size())
            ++i; // the ";"
        if (FindProperty(out, key) != nullptr)
        {
            error = u"Keyword given twice: " + key;
            return false;
        }
        out.push_back(Property{std::move(key), std::move(value)});
    }
    return true;
}

std::u16string ConnectionStringValue(std::u16string_view value)
{
    size_t first = 0;
    while (first < value.size() && IsBlank(value[first]))
        ++first;
    const bool quoted = first < value.size() && (value[first] == u'"' || value[first] == u'\'');
    if (!quoted && value.find(u';') == std::u16string_view::npos)
        return std::u16string(value);
    std::u16string text = u"\"";
    for (char16_t c : value)
    {
        if (c == u'"')
            text += u'"';
        text += c;
    }
    return text + u"\"";
}

const Property* FindProperty(const std::vector<Property>& properties, std::u16string_view key)
{
    for (const Property& p : properties)
        if (EqualsNoCase(p.Key, key))
            return &p;
    return nullptr;
}

std::u16string MapProvider(const std::u16string& configurationsIni, std::u16string_view provider)
{
    std::u16string name = TrimBlanks(provider);
    if (name.empty())
        return std::u16string();
    CIni ini;
    ini.SetFileName(configurationsIni);
    for (const auto& [key, value] : ini.GetSectionEntries(u"OLEDB"))
        if (EqualsNoCase(TrimBlanks(key), name))
            return TrimBlanks(value);
    if (KeyIs(name, {u"MSOLEDBSQL", u"MSOLEDBSQL19", u"SQLOLEDB"}))
        return u"FreeTDS";
    return std::u16string();
}

bool IsOdbcDriverInstalled(std::u16string_view driver)
{
    SQLHENV env = odbc::SharedEnvironment();
    if (env == SQL_NULL_HENV || driver.empty())
        return false;
    char16_t name[512];
    char16_t attributes[2048];
    SQLSMALLINT nameLength = 0, attributesLength = 0;
    SQLUSMALLINT direction = SQL_FETCH_FIRST;
    bool found = false;
    // Walk the whole list: an interrupted walk would start in the middle next time.
    for (;;)
    {
        SQLRETURN rc = SQLDriversW(env, direction, reinterpret_cast<SQLWCHAR*>(name), std::size(name), &nameLength,
                                   reinterpret_cast<SQLWCHAR*>(attributes), std::size(attributes), &attributesLength);
        if (!odbc::Succeeded(rc))
            break;
        direction = SQL_FETCH_NEXT;
        std::u16string_view listed(name, static_cast<size_t>(std::min<SQLSMALLINT>(nameLength, 511)));
        if (EqualsNoCase(listed, driver))
            found = true;
    }
    return found;
}

Translation TranslateConnectionString(std::u16string_view text, const std::u16string& configurationsIni,
                                      OdbcTarget& target, std::u16string& error)
{
    target = OdbcTarget{};
    std::vector<Property> properties;
    if (!ParseConnectionString(text, properties, error))
        return Translation::Refused;
    const Property* provider = FindProperty(properties, u"Provider");
    std::u16string driver = MapProvider(configurationsIni, provider != nullptr ? provider->Value : u"");
    if (driver.empty())
    {
        error = u"Provider is not registered: " + (provider != nullptr ? provider->Value : std::u16string());
        return Translation::NotRegistered;
    }
    if (!IsOdbcDriverInstalled(driver))
    {
        error = u"Provider is not registered: the ODBC driver " + driver + u" is not installed.";
        return Translation::NotRegistered;
    }
    std::u16string server, port, database, user, password;
    bool haveServer = false, haveDatabase = false, haveUser = false, havePassword = false;
    for (const Property& p : properties)
    {
        if (KeyIs(p.Key, {u"Data Source", u"Server", u"Address", u"Addr", u"Network Address"}))
        {
            if (haveServer)
            {
                error = u"Keyword given twice: " + p.Key;
                return Translation::Refused;
            }
            haveServer = true;
            server = p.Value;
            size_t comma = server.rfind(u',');
            if (comma != std::u16string::npos)
            {
                port = TrimBlanks(std::u16string_view(server).substr(comma + 1));
                server = TrimBlanks(std::u16string_view(server).substr(0, comma));
            }
        }
        else if (KeyIs(p.Key, {u"Initial Catalog", u"Database"}))
        {
            if (haveDatabase)
            {
                error = u"Keyword given twice: " + p.Key;
                return Translation::Refused;
            }
            haveDatabase = true;
            database = p.Value;
        }
        else if (KeyIs(p.Key, {u"User ID", u"UID", u"User"}))
        {
            if (haveUser)
            {
                error = u"Keyword given twice: " + p.Key;
                return Translation::Refused;
            }
            haveUser = true;
            user = p.Value;
        }
        else if (KeyIs(p.Key, {u"Password", u"PWD"}))
        {
            if (havePassword)
            {
                error = u"Keyword given twice: " + p.Key;
                return Translation::Refused;
            }
            havePassword = true;
            password = p.Value;
        }
        else if (KeyIs(p.Key, {u"Connect Timeout", u"Connection Timeout", u"Timeout"}))
        {
            target.LoginTimeout = StringToInt(p.Value);
        }
        // Everything else (encryption options of the SQL Server providers, and any keyword this
        // layer does not know) stays here.
    }
    for (char16_t c : port)
    {
        if (c < u'0' || c > u'9')
        {
            error = u"The port is not a number: " + port;
            return Translation::Refused;
        }
    }
    std::u16string out;
    auto add = [&](const char16_t* key, const std::u16string& value) {
        if (value.empty())
            return true;
        std::optional<std::u16string> v = odbc::ConnectionValue(value);
        if (!v)
            return false;
        out += key + *v + u";";
        return true;
    };
    std::optional<std::u16string> quotedDriver = odbc::QuoteConnectionValue(driver);
    if (!quotedDriver)
    {
        error = u"The driver name cannot be passed.";
        return Translation::Refused;
    }
    out = u"DRIVER=" + *quotedDriver + u";";
    if (!add(u"SERVER=", server) || !add(u"PORT=", port) || !add(u"DATABASE=", database) || !add(u"UID=", user) ||
        !add(u"PWD=", password))
    {
        error = u"A value holds a character that cannot be passed.";
        return Translation::Refused;
    }
    target.ConnectString = std::move(out);
    target.Driver = std::move(driver);
    return Translation::Ok;
}

} // namespace tess::oledb
