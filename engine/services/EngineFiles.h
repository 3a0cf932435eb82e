// The engine's own files: what no path a terminal names may ever reach, whatever the product
// path, the drive table or the permissions say.
//
//     const EngineOwnFiles own(configuration.ProgramFolder, session.Drives());
//     if (own.Holds(realPath)) refuse();
//
// Compared by real path (links resolved): in the installed package the program folder's INI
// files, databases and folders are links into the data folder, and a terminal may reach that
// folder under its own name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tess
{

class PathMapper;

class EngineOwnFiles
{
public:
    // The files and folders of the program folder the engine, the monitor, the interface and
    // Ferrowell keep there, and the certificate and CA files that Connections.ini names.
    EngineOwnFiles(std::u16string_view programFolder, const PathMapper& drives);

    // True when `posixPath` (absolute) is one of them or lies inside one of them, after its
    // links are resolved.
    bool Holds(std::u16string_view posixPath) const;

private:
    void Add(const std::string& path);
    std::vector<std::string> m_paths; // real paths, and the names as written
};

// The real path of an absolute path: links resolved as far as it exists, a final link followed
// even when what it names is missing; the missing rest appended as written.
// Walks each part once, without recursion: the work grows with the path's length.
std::string LooseRealPath(const std::string& path);

// Names the engine gives its work files beside a terminal's files: a sent file on its way out
// (".tess-sent-" + six characters) and a copy on its way to its name (".tess-" + six). None is
// ever listed or sent, and no terminal may store a file under one.
bool IsEngineWorkName(std::u16string_view name);

// True when `name` in `folder` would take the place of a terminal's work folder: "Temp" or
// "TempR_..." in any case, in a terminal folder's ToPC or ToPDA. A file there would stop every
// synchronisation of that terminal, so no terminal may store one.
bool TakesEngineWorkFolderName(std::u16string_view folder, std::u16string_view name);

// True when the POSIX folder is, or lies inside, a terminal's work folder: "Temp" or a
// "TempR_..." folder in a terminal folder's (TR...) ToPC or ToPDA. What is there is the
// engine's: packages in progress, partial unpacks, swept at start.
bool InEngineWorkFolder(std::u16string_view folder);

} // namespace tess
