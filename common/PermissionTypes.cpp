#include "common/PermissionTypes.h"

#include "common/TextHelpers.h"

#include <string>

namespace tess
{

const std::array<std::u16string_view, kPermissionTypeCount> PermissionTypeNames = {
    u"All",
    u"Synchronize",
    u"ODBC",
    u"OLEDB",
    u"Receive Files (Send File To PC)",
    u"Send Files (Get File From PC)",
    u"Execute Command(Run Process On PC)",
    u"Send Date/Time (Get Server Date Time)",
    u"Print PDF (Print PDF on Server)",
    u"Kill Process (Kill Process On PC)",
    u"Is Process Running (Is Process Running On PC)",
    u"Shell Execute (Shell Execute On PC)",
    u"List Files (List Files On PC)",
    u"Remote Control (Activate Tessaline Remote Controller)",
    u"Ping (Ping Tessaline)",
    u"Get Server Info (Get Tessaline Server Info)",
    u"HTTP Request (HTTPRequest / WebServiceRun)",
    u"Print (Print On PC)",
    u"Query Active Directory",
};

const std::array<std::u16string_view, kPermissionTypeCount> PermissionDetailLabels = {
    u"",
    u"",
    u"ODBC Name",
    u"Connection Prefix",
    u"Authorized folder",
    u"Authorized folder",
    u"Authorized file",
    u"",
    u"",
    u"Authorized file",
    u"Authorized file",
    u"Authorized file",
    u"Authorized folder",
    u"",
    u"",
    u"",
    u"Authorized request prefix (without http://)",
    u"Authorized printer name",
    u"Authorized domain",
};

const std::array<int32_t, 20> PermissionTakesDetail = {0, 0, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 0};
const std::array<int32_t, 20> PermissionDetailIsFolder = {0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
const std::array<int32_t, 20> PermissionDetailIsFile = {0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};

int32_t PermissionTypeFromText(std::u16string_view text)
{
    const std::u16string type = Trim(text);
    const bool digits = !type.empty() && type.find_first_not_of(u"0123456789") == std::u16string::npos;
    if (!digits)
        return -1;
    const size_t significant = type.find_first_not_of(u'0');
    const std::u16string value = significant == std::u16string::npos ? u"0" : type.substr(significant);
    if (value.size() > 2 || StringToInt(value) > 18)
        return -1;
    return StringToInt(value);
}

} // namespace tess
