#include "engine/link/ConnectionSettings.h"

#include "common/ConnectionList.h"
#include "common/PermissionTypes.h"
#include "common/TextHelpers.h"

namespace tess
{

std::u16string ConnectionSection(int number) { return ConnectionSectionName(number); }

std::vector<PermissionEntry> ParsePermissions(std::u16string_view types, std::u16string_view details,
                                              std::vector<std::u16string>* problems)
{
    std::vector<PermissionEntry> list;
    if (types.empty())
        return list;
    int32_t count = CountChar(types, '\x08') + 1;
    list.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        PermissionEntry entry;
        const std::u16string field = GetField(types, i, u'\x08');
        // The editor's list ends at the first empty field: nothing after it is shown, so nothing
        // after it is granted either.
        if (field.empty()) {
            if (problems)
                problems->push_back(u"Permission entries from " + IntToString(i + 1) +
                                    u" on ignored: entry " + IntToString(i + 1) + u" has an empty type!");
            break;
        }
        const std::u16string type = Trim(field);
        const int32_t value = PermissionTypeFromText(type);
        if (value < 0) {
            if (problems)
                problems->push_back(u"Permission entry " + IntToString(i + 1) + u" ignored: type [" + type +
                                    u"] is not a permission type!");
            continue;
        }
        entry.Type = value;
        entry.Detail = GetField(details, i, u'\x08');
        list.push_back(std::move(entry));
    }
    return list;
}

bool LoadConnectionSettings(CConnectionSettings& s, int number, const IniLookup& lookup,
                            const Descrambler& descramble)
{
    const std::u16string section = ConnectionSection(number);
    auto text = [&](std::u16string_view key, std::u16string_view def) { return lookup(section, key, def); };
    auto num = [&](std::u16string_view key, std::u16string_view def) { return StringToInt(text(key, def)); };
    bool secretsOk = true;
    auto plain = [&](std::u16string_view key) {
        std::u16string stored = text(key, u"");
        if (stored.empty())
            return std::u16string();
        std::optional<std::u16string> clear = descramble ? descramble(stored) : std::nullopt;
        if (!clear)
            secretsOk = false;
        return clear.value_or(std::u16string());
    };

    s.ConnectionNumber = number;
    s.Description = text(u"Description", u"");
    s.Type = num(u"Type", u"0");
    s.Port = num(u"Port", u"0");
    if (s.Type == ConnectionTypeSerial) {
        s.BaudRate = num(u"BaudRate", u"0");
        s.Parity = num(u"Parity", u"0");
        s.DataBits = num(u"DataBits", u"0");
        s.StopBits = num(u"StopBits", u"0");
        s.Flux = num(u"Flux", u"0");
    }
    s.ClientDefinedTimeouts = num(u"TimeoutType", u"0") != 0;
    if (s.ClientDefinedTimeouts) {
        s.Timeout = 10;
        s.Tries = 3;
    } else {
        s.Timeout = num(u"Timeout", u"10");
        s.Tries = num(u"Tries", u"1");
    }
    s.TimeWait = num(u"Timewait", u"0");
    s.TcpNoDelay = num(u"TCP_NoDelay", u"0") != 0;
    int encryption = num(u"Encrypted", u"0");
    s.Encryption = (encryption == 0 || encryption == 2) ? encryption : 1;
    s.ServerCertificateFile = text(u"ServerCertificateFile", u"");
    s.ServerCertificatePassword = plain(u"ServerCertificatePassword");
    s.RequireClientCertificate = num(u"RequireClientCertificate", u"0") != 0;
    s.AllowIgnoreCertificateErrors = num(u"AllowIgnoreCertificateErrors", u"0") != 0;
    s.ClientCertificateCAListFile = text(u"ClientCertificateCAListFile", u"");
    s.MinimumTLSVersion = text(u"MinimumTLSVersion", u"");
    s.CompressionLevel = num(u"CompressionLevel", u"4");
    s.Application1 = text(u"Application1", u"");
    s.TimeoutApplication1 = text(u"Timeout_Application1", u"300");
    s.ParallelApplication1 = text(u"Parallel_Application1", u"0");
    s.IgnoreExitCodeApplication1 = text(u"Ignore_Exit_Code_Application1", u"0");
    s.Application2 = text(u"Application2", u"");
    s.TimeoutApplication2 = text(u"Timeout_Application2", u"300");
    s.ParallelApplication2 = text(u"Parallel_Application2", u"0");
    s.IgnoreExitCodeApplication2 = text(u"Ignore_Exit_Code_Application2", u"0");
    s.Password = plain(u"Password");
    s.PermissionProblems.clear();
    s.Permissions = ParsePermissions(text(u"Permissions", u""), text(u"Permissions_Details", u""),
                                     &s.PermissionProblems);
    s.TlsContext = nullptr;
    return secretsOk;
}

} // namespace tess
