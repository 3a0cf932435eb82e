// OLE DB connection strings from a terminal ("11"/"18"/"19" of kind 2): the input, as UTF-8 or
// (first byte odd) UTF-16LE, is parsed and translated for a provider mapped to the SQLite ODBC
// driver. A parsed string has no key twice and survives being written back with quotes; a
// translated one is an ODBC string of the known keywords only, each once, whose values read
// back as the terminal gave them (no value can add a keyword).
#include "common/TextHelpers.h"
#include "common/oledb/OleDbConnectionString.h"
#include "fuzz/FuzzSupport.h"

#include <cstdlib>
#include <set>
#include <string>

using namespace tess;
using namespace tess::oledb;

namespace
{

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

std::u16string UpperAscii(std::u16string text)
{
    for (char16_t& c : text)
    {
        c = Upper(c);
    }
    return text;
}

// Writes the properties back in the most quoted form the syntax has.
std::u16string WriteBack(const std::vector<Property>& properties)
{
    std::u16string out;
    for (const Property& p : properties)
    {
        for (char16_t c : p.Key)
        {
            out += c == u'=' ? u"==" : std::u16string(1, c);
        }
        out += u"=\"";
        for (char16_t c : p.Value)
        {
            out += c == u'"' ? u"\"\"" : std::u16string(1, c);
        }
        out += u"\";";
    }
    return out;
}

// Splits an ODBC connection string ("KEY=value;" or "KEY={va}}lue};") into pairs.
bool SplitOdbc(std::u16string_view text, std::vector<std::pair<std::u16string, std::u16string>>& pairs)
{
    size_t i = 0;
    while (i < text.size())
    {
        size_t eq = text.find(u'=', i);
        if (eq == std::u16string_view::npos)
        {
            return false;
        }
        std::u16string key(text.substr(i, eq - i));
        i = eq + 1;
        std::u16string value;
        if (i < text.size() && text[i] == u'{')
        {
            ++i;
            for (;;)
            {
                if (i >= text.size())
                {
                    return false;
                }
                if (text[i] == u'}')
                {
                    if (i + 1 < text.size() && text[i + 1] == u'}')
                    {
                        value += u'}';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                value += text[i++];
            }
        }
        else
        {
            size_t end = text.find(u';', i);
            if (end == std::u16string_view::npos)
            {
                return false;
            }
            value = std::u16string(text.substr(i, end - i));
            i = end;
        }
        if (i >= text.size() || text[i] != u';')
        {
            return false;
        }
        ++i;
        pairs.emplace_back(std::move(key), std::move(value));
    }
    return true;
}

const std::u16string& ConfigurationsIni()
{
    static const std::u16string path = [] {
        const std::string folder = fuzz::ScratchFolder::Path();
        const std::string ini = "[OLEDB]\r\nFUZZ=SQLite3\r\n";
        fuzz::WriteFile(folder + "/Configurations.ini", reinterpret_cast<const uint8_t*>(ini.data()), ini.size());
        const std::string drivers = "[SQLite3]\nDriver=libsqlite3odbc.so\n";
        fuzz::WriteFile(folder + "/odbcinst.ini", reinterpret_cast<const uint8_t*>(drivers.data()), drivers.size());
        ::setenv("ODBCSYSINI", folder.c_str(), 1);
        ::setenv("ODBCINSTINI", "odbcinst.ini", 1);
        return Widen(folder + "/Configurations.ini");
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::u16string text = (data[0] & 1) != 0 ? fuzz::BytesToUnits(bytes) : FromUtf8(bytes);

    std::vector<Property> properties;
    std::u16string error;
    if (ParseConnectionString(text, properties, error))
    {
        std::set<std::u16string> keys;
        for (const Property& p : properties)
        {
            fuzz::Check(!p.Key.empty(), "empty key");
            fuzz::Check(keys.insert(UpperAscii(p.Key)).second, "a key given twice was taken");
        }
        std::vector<Property> again;
        fuzz::Check(ParseConnectionString(WriteBack(properties), again, error), "written back does not parse");
        fuzz::Check(again.size() == properties.size(), "written back gives another count");
        for (size_t i = 0; i < again.size(); ++i)
        {
            fuzz::Check(again[i].Key == properties[i].Key && again[i].Value == properties[i].Value,
                        "written back gives another property");
        }
    }
    else
    {
        fuzz::Check(!error.empty(), "refusal without a reason");
    }

    OdbcTarget target;
    const Translation result = TranslateConnectionString(text, ConfigurationsIni(), target, error);
    if (result != Translation::Ok)
    {
        fuzz::Check(target.ConnectString.empty(), "refused string left a connection string");
        return 0;
    }
    std::vector<std::pair<std::u16string, std::u16string>> pairs;
    fuzz::Check(SplitOdbc(target.ConnectString, pairs), "translated string is not ODBC syntax");
    fuzz::Check(!pairs.empty() && pairs[0].first == u"DRIVER" && pairs[0].second == u"SQLite3",
                "the driver is not the mapped one");
    static const std::set<std::u16string> known{u"DRIVER", u"SERVER", u"PORT", u"DATABASE", u"UID", u"PWD"};
    std::set<std::u16string> seen;
    for (const auto& [key, value] : pairs)
    {
        fuzz::Check(known.count(key) == 1, "translated string holds an unknown keyword");
        fuzz::Check(seen.insert(key).second, "translated string holds a keyword twice");
        fuzz::Check(value.find(u'\0') == std::u16string::npos, "NUL in a translated value");
    }
    auto given = [&](std::initializer_list<const char16_t*> names) -> const Property* {
        for (const char16_t* name : names)
        {
            if (const Property* p = FindProperty(properties, name))
            {
                return p;
            }
        }
        return nullptr;
    };
    for (const auto& [key, value] : pairs)
    {
        if (key == u"DATABASE")
        {
            const Property* p = given({u"Initial Catalog", u"Database"});
            fuzz::Check(p != nullptr && p->Value == value, "database value changed on the way");
        }
        else if (key == u"UID")
        {
            const Property* p = given({u"User ID", u"UID", u"User"});
            fuzz::Check(p != nullptr && p->Value == value, "user value changed on the way");
        }
        else if (key == u"PWD")
        {
            const Property* p = given({u"Password", u"PWD"});
            fuzz::Check(p != nullptr && p->Value == value, "password value changed on the way");
        }
    }
    return 0;
}
