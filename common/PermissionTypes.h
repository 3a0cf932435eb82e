// The permission types of a connection's security policy: their numbers, names, detail captions
// and what kind of detail each takes. The engine checks them; the operator's program edits them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tess
{

enum PermissionType : int32_t
{
    PermissionAll = 0,
    PermissionSynchronize = 1,
    PermissionOdbc = 2,
    PermissionOleDb = 3,
    PermissionReceiveFiles = 4,
    PermissionSendFiles = 5,
    PermissionExecute = 6,
    PermissionDateTime = 7,
    PermissionPrintPdf = 8,
    PermissionKill = 9,
    PermissionIsRunning = 10,
    PermissionShell = 11,
    PermissionListFiles = 12,
    PermissionRemoteControl = 13,
    PermissionPing = 14,
    PermissionServerInfo = 15,
    PermissionHttp = 16,
    PermissionPrint = 17,
    PermissionDirectory = 18,
};

inline constexpr int32_t kPermissionTypeCount = 19;

extern const std::array<std::u16string_view, kPermissionTypeCount> PermissionTypeNames;
extern const std::array<std::u16string_view, kPermissionTypeCount> PermissionDetailLabels;
// Twenty entries each, the last 0.
extern const std::array<int32_t, 20> PermissionTakesDetail;
extern const std::array<int32_t, 20> PermissionDetailIsFolder;
extern const std::array<int32_t, 20> PermissionDetailIsFile;

// The type a stored type text names, as the engine reads `Permissions`: decimal digits only
// (leading zeros allowed, "007" is 7), blanks around them ignored, at most 18; -1 for anything
// else (empty, not a number, too large), which is never read as type 0 "All".
int32_t PermissionTypeFromText(std::u16string_view text);

} // namespace tess
