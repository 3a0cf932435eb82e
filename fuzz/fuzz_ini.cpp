// The INI reader on any file content: lookups, section listing, and a write that must keep
// every other entry and be read back.
#include "common/Ini.h"
#include "common/TextHelpers.h"
#include "fuzz/FuzzSupport.h"

#include <string>
#include <vector>

using namespace tess;

namespace
{

using Entries = std::vector<std::pair<std::u16string, std::u16string>>;

std::vector<std::u16string> SectionNames(CIni& ini, const std::u16string& path)
{
    std::vector<std::u16string> names;
    if (!ini.OpenRead(path))
    {
        fuzz::Fail("cannot open the scratch INI");
    }
    size_t lines = 0;
    do
    {
        std::u16string line = ini.ReadLine();
        if (++lines > 1000000)
        {
            fuzz::Fail("ReadLine never reaches the end");
        }
        if (line.size() >= 2 && line.front() == u'[' && line.back() == u']')
        {
            std::u16string name = line.substr(1, line.find(u']', 1) - 1);
            bool known = false;
            for (const auto& n : names)
            {
                known = known || EqualsNoCase(n, name);
            }
            if (!known && names.size() < 8)
            {
                names.push_back(name);
            }
        }
    } while (!ini.IsEndOfFile());
    ini.CloseRead();
    return names;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz::ScratchFolder::Path() + "/fuzz.ini";
    fuzz::WriteFile(path, data, size);
    const std::u16string widePath = FromUtf8(path);

    CIni ini;
    ini.SetFileName(widePath);
    (void)ini.GetString(u"General", u"Mode", u"0");
    (void)ini.GetInt(u"General", u"Port", 5000);
    (void)ini.GetSectionEntries(u"Drives");

    std::vector<std::u16string> sections = SectionNames(ini, widePath);
    std::vector<Entries> before;
    for (const auto& section : sections)
    {
        before.push_back(ini.GetSectionEntries(section));
        // The first entry of a key is what a lookup gives.
        for (const auto& [key, value] : before.back())
        {
            std::u16string found = ini.GetString(section, key, u"\x01missing");
            for (const auto& [k, v] : before.back())
            {
                if (EqualsNoCase(k, key))
                {
                    fuzz::Check(found == v, "GetString differs from the first listed entry");
                    break;
                }
            }
            break;
        }
    }
    if (sections.empty())
    {
        return 0;
    }

    // Replace the first key of the first section (or add one) and read it back.
    const std::u16string& section = sections[0];
    std::u16string key = before[0].empty() ? std::u16string(u"FuzzKey") : before[0][0].first;
    if (!key.empty() && (key.back() == u' ' || key.back() == u'\t'))
    {
        return 0; // trailing blanks of a key are not part of it
    }
    const std::u16string value = u"fuzz value";
    if (!ini.WriteString(section, key, value))
    {
        return 0;
    }
    fuzz::Check(ini.GetString(section, key, u"\x01missing") == value, "written value not read back");
    for (size_t i = 1; i < sections.size(); ++i)
    {
        fuzz::Check(ini.GetSectionEntries(sections[i]) == before[i], "another section changed");
    }
    Entries after = ini.GetSectionEntries(section);
    Entries expected;
    for (const auto& entry : before[0])
    {
        if (!EqualsNoCase(entry.first, key))
        {
            expected.push_back(entry);
        }
    }
    Entries kept;
    for (const auto& entry : after)
    {
        if (!EqualsNoCase(entry.first, key))
        {
            kept.push_back(entry);
        }
    }
    fuzz::Check(kept == expected, "other entries of the section changed");
    return 0;
}
