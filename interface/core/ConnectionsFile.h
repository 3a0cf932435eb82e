// Connections.ini as the operator's program edits it: the 31 keys of a connection, their values
// when absent and for a new connection, the load into records, the whole-file save, and the
// exchange between a record and the properties form with the form's checks.
#pragma once

#include "interface/core/SectionListFile.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tess
{

enum ConnectionKeyIndex : size_t
{
    CkDescription,
    CkActive,
    CkType,
    CkPort,
    CkTimeoutType,
    CkTimeout,
    CkTries,
    CkTimewait,
    CkTcpNoDelay,
    CkEncrypted,
    CkCompressionLevel,
    CkServerCertificateFile,
    CkServerCertificatePassword,
    CkRequireClientCertificate,
    CkClientCertificateCAListFile,
    CkMinimumTLSVersion,
    CkBaudRate,
    CkParity,
    CkDataBits,
    CkStopBits,
    CkPassword,
    CkApplication1,
    CkTimeoutApplication1,
    CkParallelApplication1,
    CkIgnoreExitCodeApplication1,
    CkApplication2,
    CkTimeoutApplication2,
    CkParallelApplication2,
    CkIgnoreExitCodeApplication2,
    CkPermissions,
    CkPermissionsDetails,
    kConnectionKeyCount
};

extern const std::array<std::u16string_view, kConnectionKeyCount> kConnectionKeys;
extern const std::array<std::u16string_view, kConnectionKeyCount> kConnectionAbsentValues;
extern const std::array<std::u16string_view, kConnectionKeyCount> kConnectionNewValues;

// The layout of Connections.ini: sections Connection_1, 2, ... up to the first without a
// Description.
const SectionListLayout& ConnectionsLayout();

// The file's path in the program folder.
inline constexpr std::u16string_view kConnectionsFileName = u"Connections.ini";

// One connection: the stored texts in key order (passwords scrambled) and the lines of its
// section that are not among the keys.
using ConnectionRecord = ListedSection;

ConnectionRecord NewConnectionRecord();

// Loads the file. Values as the engine reads them: Active "1" only for the value 1 (else "0");
// Type "1", "4" or "3"; TimeoutType "1" for any value but 0 (then Timeout "10", Tries "3"); every
// missing key its absent value; everything else as stored.
SectionListFile LoadConnectionsFile(std::u16string_view path);
bool SaveConnectionsFile(std::u16string_view path, const SectionListFile& file, std::u16string& error);

// The seven visible columns: Active, Description, Type, Port, Timeout, Retries, Timewait.
std::array<std::u16string, 7> ConnectionColumns(const ConnectionRecord& record);

// The properties form's values. Number boxes are texts as typed; indexes are drop-down positions.
struct ConnectionForm
{
    bool Active = true;
    std::u16string Description;
    int TypeIndex = 1; // 0 COM, 1 TCP/IP, 2 Bluetooth
    std::u16string Port;
    int TimeoutTypeIndex = 1;
    std::u16string Timeout;
    std::u16string Tries;
    std::u16string Timewait;
    int BaudRateIndex = 8;
    int ParityIndex = 0;
    int DataBitsIndex = 1;
    int StopBitsIndex = 0;
    std::u16string Password;
    bool PasswordUnreadable = false; // the stored password does not descramble: asked again
    bool TcpNoDelay = false;
    int EncryptionIndex = 0;
    int CompressionIndex = 4;
    std::u16string ServerCertificateFile;
    std::u16string ServerCertificatePassword;
    bool ServerCertificatePasswordUnreadable = false; // kept as stored
    bool RequireClientCertificate = false;
    std::u16string ClientCertificateCAListFile;
    std::u16string MinimumTLSVersion;
    std::array<std::u16string, 8> Applications; // Application1 .. Ignore_Exit_Code_Application2
    std::u16string Permissions;
    std::u16string PermissionsDetails;
};

ConnectionForm FormFromRecord(const ConnectionRecord& record, std::u16string_view connectionKey);
// Writes the form into the record (extra lines stay). A Bluetooth port stays as typed; a server
// certificate password that did not descramble keeps its stored text.
void RecordFromForm(const ConnectionForm& form, ConnectionRecord& record, std::u16string_view connectionKey);

// A Save the form refuses: the message and the accessible name of the box at fault.
struct FormRefusal
{
    std::u16string Message;
    std::u16string Box;
};

// The checks before the two questions (password, permissions), in the order Save runs them.
std::optional<FormRefusal> CheckConnectionForm(ConnectionForm& form);

// Messages shared by the editors.
std::u16string NumberBoxMessage(std::u16string_view box);
std::u16string UnstorableTextMessage(std::u16string_view box);

} // namespace tess
