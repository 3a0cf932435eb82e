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
//   POSIX form) and compared as canonical POSIX paths with A-Z folded to a-z (C:\Data grants
//   c:/data). A folder detail grants that folder; "...\*" grants the folder and everything
//   below it; "...\abc*" grants the folders whose path begins so. After the textual match, the
//   real path (links resolved) must still lie inside the permitted folder, both taken in the
//   spelling on disk (ResolveNameCase): a detail grants the folder it names on disk, never
//   another whose name differs only in case. A path that cannot be mapped or resolved is
//   refused.
// - Text details (data source, connection string prefix, printer, domain) are compared with A-Z
//   folded to a-z only, taken as written.
// - HTTP details (type 16) are judged by HttpGrantCovers (HttpGrant.h) against the place the
//   request goes: one with "/" names a server and a path on it; one without is a beginning of the
//   request's prefix text, canonicalised like a path first (dot segments resolved).
#pragma once

#include "common/PathMapper.h"
#include "common/PermissionTypes.h"
#include "engine/link/ConnectionSettings.h"
#include "engine/session/HttpGrant.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tess
{

// A detail that matters and is neither a folder nor a file (types 2, 3, 16, 17, 18).
bool IsTextPermissionType(int32_t type);

// The whole check. `exact` and `prefix` serve the text types; `folder` the folder types;
// `file` and `command` (whose program, argv[0], is compared) the file types. Request paths
// and details are mapped with `mapper`; a request path starting with a separator lies below
// `base` (the product's POSIX path). Pass "" for every role that does not apply.
bool CheckPermission(const std::vector<PermissionEntry>& list, int32_t type, std::u16string_view exact,
                     std::u16string_view prefix, std::u16string_view folder, std::u16string_view file,
                     std::u16string_view command, const PathMapper& mapper, std::u16string_view base);

// Type 16 for the place an HTTP request goes: the request itself, each redirect, "53".
bool CheckHttpPermission(const std::vector<PermissionEntry>& list, const HttpTarget& target);

// For callers that have already mapped the request's path to POSIX (the path they will use):
// the folder or file rule of the type applied to `posixPath`.
bool CheckPathPermission(const std::vector<PermissionEntry>& list, int32_t type, std::u16string_view posixPath,
                         const PathMapper& mapper);

// For file types asked about a bare program name ("24"/"26" with "myprog"): the name as sent
// equals the detail (A-Z folded). Type 0 and a detail of "*" grant as always; an empty name is
// granted by nothing else.
bool CheckProgramNamePermission(const std::vector<PermissionEntry>& list, int32_t type, std::u16string_view name);

} // namespace tess
