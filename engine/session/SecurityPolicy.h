// The security policy of a connection: the permission type table and the check that a session
// runs before it serves a request.
//
//     PathMapper drives; drives.LoadDrives(configurationsIni);
//     if (!CheckPermission(settings.Permissions, PermissionReceiveFiles, {}, {}, u"C:\\Data\\In", {}, {},
//                          drives, productPosixPath)) refuse(...);
//
// Matching:
// - Type 0 "All" grants everything; a type that takes no detail grants by being held; a detail
//   of exactly "*" grants any detail.
// - Folder and file details and the requested paths are mapped with PathMapper (Windows or
//   POSIX form) and compared as canonical POSIX paths, exactly. A folder detail grants that
//   folder; "...\*" grants the folder and everything below it; "...\abc*" grants the folders
//   whose path begins so. After the textual match, the real path (links resolved) must still
//   lie inside the permitted folder. A path that cannot be mapped or resolved is refused.
// - Text details (data source, connection string prefix, HTTP prefix, printer, domain) are
//   compared with A-Z folded to a-z only; an HTTP prefix detail is first canonicalised like a
//   path ("/" becomes "\", dot segments resolved), the others are taken as written.
#pragma once

#include "common/PathMapper.h"
#include "engine/link/ConnectionSettings.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// A detail that matters and is neither a folder nor a file (types 2, 3, 16, 17, 18).
bool IsTextPermissionType(int32_t type);

// The whole check. `exact` and `prefix` serve the text types; `folder` the folder types;
// `file` and `command` (whose program, argv[0], is compared) the file types. Request paths
// and details are mapped with `mapper`; a request path starting with a separator lies below
// `base` (the product's POSIX path). Pass "" for every role that does not apply.
bool CheckPermission(const std::vector<PermissionEntry>& list, int32_t type, std::u16string_view exact,
                     std::u16string_view prefix, std::u16string_view folder, std::u16string_view file,
                     std::u16string_view command, const PathMapper& mapper, std::u16string_view base);

// For callers that have already mapped the request's path to POSIX (the path they will use):
// the folder or file rule of the type applied to `posixPath`.
bool CheckPathPermission(const std::vector<PermissionEntry>& list, int32_t type, std::u16string_view posixPath,
                         const PathMapper& mapper);

} // namespace tess
