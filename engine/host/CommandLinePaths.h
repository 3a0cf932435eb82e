// What the engine's settings have it open, run or write, as paths to judge before root does any
// of it: the start judges everything the INI files name, a session what it is about to serve.
#pragma once

#include "common/FileHelpers.h"
#include "common/PathMapper.h"
#include "engine/link/ConnectionSettings.h"
#include "engine/session/ProductConfig.h"

#include <string>
#include <vector>

namespace tess
{

// An Application1 or Application2 setting (command lines run one after another): each program
// as the session finds it, what its "#!" line runs, and every argument that may name a path (a
// response file "@path" as the path it names). What only a shell could tell counts as
// Kind::Unresolved.
void AddCommandLinePaths(const std::u16string& setting, const PathMapper& drives, std::vector<ServedPath>& paths);

// What a permission lets terminals have the engine read, write or run: the folders of file
// transfers and listings (with what is below them) and the programs it starts.
void AddPermissionPaths(const PermissionEntry& permission, const PathMapper& drives, std::vector<ServedPath>& paths);

// What one session of a product is about to serve or run: Products.ini and Connections.ini
// (read again for it), the product's folder, the terminal's folder with all in it, the programs
// the product and the connection name with the paths on their command lines, and the programs
// the connection's permissions start.
std::vector<ServedPath> SessionNamedPaths(const std::u16string& programFolder, const ProductLookup& product,
                                          const std::u16string& terminalFolder,
                                          const CConnectionSettings& connection, const PathMapper& drives);

} // namespace tess
