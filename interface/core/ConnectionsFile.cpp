#include "interface/core/ConnectionsFile.h"

#include "common/ConnectionList.h"
#include "common/Scrambler.h"
#include "common/TextHelpers.h"
#include "interface/core/ConfigurationLists.h"

#include <algorithm>

namespace tess
{

const std::array<std::u16string_view, kConnectionKeyCount> kConnectionKeys = {
    u"Description",
    u"Active",
    u"Type",
    u"Port",
    u"TimeoutType",
    u"Timeout",
    u"Tries",
    u"Timewait",
    u"TCP_NoDelay",
    u"Encrypted",
    u"CompressionLevel",
    u"ServerCertificateFile",
    u"ServerCertificatePassword",
    u"RequireClientCertificate",
    u"ClientCertificateCAListFile",
    u"MinimumTLSVersion",
    u"BaudRate",
    u"Parity",
    u"DataBits",
    u"StopBits",
    u"Password",
    u"Application1",
    u"Timeout_Application1",
    u"Parallel_Application1",
    u"Ignore_Exit_Code_Application1",
    u"Application2",
    u"Timeout_Application2",
    u"Parallel_Application2",
    u"Ignore_Exit_Code_Application2",
    u"Permissions",
    u"Permissions_Details",
};

const std::array<std::u16string_view, kConnectionKeyCount> kConnectionAbsentValues = {
    u"", u"0", u"3", u"0", u"0", u"0", u"0", u"0", u"0", u"0", u"4", u"", u"", u"0", u"", u"",
    u"9", u"0", u"2", u"1", u"", u"", u"", u"", u"", u"", u"", u"", u"", u"", u"",
};

const std::array<std::u16string_view, kConnectionKeyCount> kConnectionNewValues = {
    u"", u"1", u"3", u"9000", u"1", u"10", u"3", u"0", u"0", u"0", u"4", u"", u"", u"0", u"", u"1.2",
    u"9", u"0", u"2", u"1", u"", u"", u"", u"", u"", u"", u"", u"", u"", u"", u"",
};

const SectionListLayout& ConnectionsLayout()
{
    static const SectionListLayout layout = [] {
        SectionListLayout l;
        l.Prefix = u"Connection_";
        l.Keys.assign(kConnectionKeys.begin(), kConnectionKeys.end());
        l.Absent.assign(kConnectionAbsentValues.begin(), kConnectionAbsentValues.end());
        // The engine's list: every section it serves is shown, whatever its Description.
        l.Continues = [](const IniSectionBlock& section) {
            return ContinuesConnectionList(FindEntry(section, u"Active").value_or(std::u16string(kAbsentActive)));
        };
        return l;
    }();
    return layout;
}

ConnectionRecord NewConnectionRecord()
{
    ConnectionRecord record;
    record.Values.assign(kConnectionNewValues.begin(), kConnectionNewValues.end());
    return record;
}

SectionListFile LoadConnectionsFile(std::u16string_view path)
{
    SectionListFile file = ReadSectionList(path, ConnectionsLayout());
    for (auto& item : file.Items) {
        auto& v = item.Values;
        // As the engine reads them: only 1 starts a connection, any TimeoutType but 0 lets the
        // terminal choose.
        v[CkActive] = IsServedConnection(v[CkActive]) ? u"1" : u"0";
        const int type = StringToInt(v[CkType]);
        v[CkType] = type == 1 ? u"1" : type == 4 ? u"4" : u"3";
        if (StringToInt(v[CkTimeoutType]) != 0) {
            v[CkTimeoutType] = u"1";
            v[CkTimeout] = u"10";
            v[CkTries] = u"3";
        } else {
            v[CkTimeoutType] = u"0";
        }
    }
    return file;
}

bool SaveConnectionsFile(std::u16string_view path, const SectionListFile& file, std::u16string& error)
{
    return WriteSectionListFile(path, file, ConnectionsLayout(), error);
}

std::array<std::u16string, 7> ConnectionColumns(const ConnectionRecord& record)
{
    const auto& v = record.Values;
    const bool automatic = v[CkTimeoutType] == u"1";
    return {v[CkActive] == u"1" ? u"Yes" : u"No",
            v[CkDescription],
            v[CkType] == u"1"   ? u"Local COM Port"
            : v[CkType] == u"4" ? u"Bluetooth"
                                : u"TCP/IP",
            v[CkPort],
            automatic ? u"Auto" : v[CkTimeout],
            automatic ? u"Auto" : v[CkTries],
            v[CkTimewait]};
}

namespace
{

int Clamp(int value, int low, int high) { return std::min(std::max(value, low), high); }

} // namespace

ConnectionForm FormFromRecord(const ConnectionRecord& record, std::u16string_view connectionKey)
{
    const auto& v = record.Values;
    ConnectionForm f;
    f.Active = v[CkActive] == u"1";
    f.Description = v[CkDescription];
    f.TypeIndex = v[CkType] == u"1" ? 0 : v[CkType] == u"4" ? 2 : 1;
    f.Port = f.TypeIndex == 2 ? v[CkPort] : IntToString(StringToInt(v[CkPort]));
    f.TimeoutTypeIndex = v[CkTimeoutType] == u"1" ? 1 : 0;
    f.Timeout = f.TimeoutTypeIndex == 1 ? u"10" : IntToString(StringToInt(v[CkTimeout]));
    f.Tries = f.TimeoutTypeIndex == 1 ? u"3" : IntToString(StringToInt(v[CkTries]));
    f.Timewait = IntToString(StringToInt(v[CkTimewait]));
    f.BaudRateIndex = Clamp(StringToInt(v[CkBaudRate]) - 1, 0, 8);
    f.ParityIndex = Clamp(StringToInt(v[CkParity]), 0, 2);
    f.DataBitsIndex = Clamp(StringToInt(v[CkDataBits]) - 1, 0, 1);
    f.StopBitsIndex = Clamp(StringToInt(v[CkStopBits]) - 1, 0, 1);
    DescrambleResult password = Descramble(v[CkPassword], connectionKey);
    f.PasswordUnreadable = !password.Ok;
    f.Password = password.Ok ? password.Text : std::u16string();
    f.TcpNoDelay = StringToInt(v[CkTcpNoDelay]) != 0;
    // The engine runs 0 and 2 as they are and every other value as the payload cipher.
    const int encryption = StringToInt(v[CkEncrypted]);
    f.EncryptionIndex = encryption == 0 || encryption == 2 ? encryption : 1;
    f.CompressionIndex = Clamp(StringToInt(v[CkCompressionLevel]), 0, 9);
    f.ServerCertificateFile = v[CkServerCertificateFile];
    DescrambleResult serverPassword = Descramble(v[CkServerCertificatePassword], connectionKey);
    f.ServerCertificatePasswordUnreadable = !serverPassword.Ok;
    f.ServerCertificatePassword = serverPassword.Ok ? serverPassword.Text : std::u16string();
    f.RequireClientCertificate = StringToInt(v[CkRequireClientCertificate]) != 0;
    f.ClientCertificateCAListFile = v[CkClientCertificateCAListFile];
    f.MinimumTLSVersion = v[CkMinimumTLSVersion];
    for (size_t i = 0; i < f.Applications.size(); ++i)
        f.Applications[i] = v[CkApplication1 + i];
    f.Permissions = v[CkPermissions];
    f.PermissionsDetails = v[CkPermissionsDetails];
    return f;
}

void RecordFromForm(const ConnectionForm& f, ConnectionRecord& record, std::u16string_view connectionKey)
{
    auto& v = record.Values;
    v.resize(kConnectionKeyCount);
    v[CkDescription] = f.Description;
    v[CkActive] = f.Active ? u"1" : u"0";
    v[CkType] = f.TypeIndex == 0 ? u"1" : f.TypeIndex == 2 ? u"4" : u"3";
    if (f.TypeIndex == 2) {
        v[CkPort] = f.Port;
    } else {
        auto port = ParseBoxNumber(f.Port);
        v[CkPort] = IntToString(port.value_or(0));
    }
    v[CkTimeoutType] = f.TimeoutTypeIndex == 1 ? u"1" : u"0";
    if (f.TimeoutTypeIndex == 1) {
        v[CkTimeout] = u"10";
        v[CkTries] = u"3";
    } else {
        v[CkTimeout] = IntToString(ParseBoxNumber(f.Timeout).value_or(0));
        v[CkTries] = IntToString(ParseBoxNumber(f.Tries).value_or(0));
    }
    v[CkTimewait] = IntToString(ParseBoxNumber(f.Timewait).value_or(0));
    v[CkTcpNoDelay] = f.TcpNoDelay ? u"1" : u"0";
    v[CkEncrypted] = IntToString(f.EncryptionIndex);
    v[CkCompressionLevel] = IntToString(f.CompressionIndex);
    v[CkServerCertificateFile] = f.ServerCertificateFile;
    if (!f.ServerCertificatePasswordUnreadable)
        v[CkServerCertificatePassword] = Scramble(f.ServerCertificatePassword, connectionKey);
    v[CkRequireClientCertificate] = f.RequireClientCertificate ? u"1" : u"0";
    v[CkClientCertificateCAListFile] = f.ClientCertificateCAListFile;
    v[CkMinimumTLSVersion] = f.MinimumTLSVersion;
    v[CkBaudRate] = IntToString(f.BaudRateIndex + 1);
    v[CkParity] = IntToString(f.ParityIndex);
    v[CkDataBits] = IntToString(f.DataBitsIndex + 1);
    v[CkStopBits] = IntToString(f.StopBitsIndex + 1);
    v[CkPassword] = Scramble(f.Password, connectionKey);
    for (size_t i = 0; i < f.Applications.size(); ++i)
        v[CkApplication1 + i] = f.Applications[i];
    v[CkPermissions] = f.Permissions;
    v[CkPermissionsDetails] = f.PermissionsDetails;
}

std::u16string NumberBoxMessage(std::u16string_view box)
{
    return u"The box \"" + std::u16string(box) + u"\" must hold a whole number from 0 to 2147483647!";
}

std::u16string UnstorableTextMessage(std::u16string_view box)
{
    return u"The box \"" + std::u16string(box) +
           u"\" holds a character that cannot be stored (backspace, line break or NUL)!";
}

std::optional<FormRefusal> CheckConnectionForm(ConnectionForm& f)
{
    f.Description = Trim(f.Description);
    if (f.Description.empty())
        return FormRefusal{u"You must enter a description for the connection!", u"Description"};
    if (HasUnstorableCharacter(f.Description))
        return FormRefusal{UnstorableTextMessage(u"Description"), u"Description"};
    if (f.TypeIndex != 2) {
        auto port = ParseBoxNumber(f.Port);
        if (!port)
            return FormRefusal{NumberBoxMessage(u"Port"), u"Port"};
        if (f.TypeIndex == 1 && (*port < 1 || *port > 65535))
            return FormRefusal{u"The box \"Port\" must hold a TCP port from 1 to 65535!", u"Port"};
        if (f.TypeIndex == 0 && *port < 1)
            return FormRefusal{u"The box \"Port\" must hold a COM port number from 1 on!", u"Port"};
    } else if (HasUnstorableCharacter(f.Port)) {
        return FormRefusal{UnstorableTextMessage(u"Port"), u"Port"};
    }
    if (f.TimeoutTypeIndex != 1) {
        auto timeout = ParseBoxNumber(f.Timeout);
        if (!timeout)
            return FormRefusal{NumberBoxMessage(u"Timeout"), u"Timeout"};
        if (*timeout == 0)
            return FormRefusal{u"The timeout can not be 0!", u"Timeout"};
        auto tries = ParseBoxNumber(f.Tries);
        if (!tries)
            return FormRefusal{NumberBoxMessage(u"Tries"), u"Tries"};
        if (*tries == 0)
            return FormRefusal{u"The Tries can not be 0!", u"Tries"};
    }
    if (!ParseBoxNumber(f.Timewait))
        return FormRefusal{NumberBoxMessage(u"Timewait"), u"Timewait"};
    return std::nullopt;
}

} // namespace tess
