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

// The prefixes of the names the engine gives its work files beside a terminal's files: a sent
// file on its way out, a copy on its way to its name. mkstemp adds six letters or digits.
inline constexpr char kSentAsideFilePrefix[] = ".tess-sent-";
inline constexpr char kWorkCopyFilePrefix[] = ".tess-";

enum class EngineWorkName
{
    None,
    SentAside, // ".tess-sent-" + six letters or digits
    Copy       // ".tess-" + six letters or digits
};

// The one rule of what the engine may hide, sweep or remove beside a terminal's files, judged on
// the name's bytes as stored on disk: exactly the names mkstemp makes from those prefixes (six
// ASCII letters or digits), so no other name, in any encoding, is one.
EngineWorkName EngineWorkNameOf(std::string_view nameOnDisk);
// Either kind: never listed or sent, and no terminal may store a file under one.
bool IsEngineWorkName(std::string_view nameOnDisk);
// The same rule on the name's UTF-8 form, the form it has on disk.
bool IsEngineWorkName(std::u16string_view name);

// True when no terminal may store a file `name` in `folder`: one of the engine's work names, or
// a name that takes the place of a terminal's work folder (TakesEngineWorkFolderName). What
// the upload refuses, "C" numbering and the put-back of a sent file pass over.
bool IsReservedEngineName(std::u16string_view folder, std::u16string_view name);

// True when `name` in `folder` would take the place of a terminal's work folder: "Temp" or
// "TempR_..." in any case, in a terminal folder's ToPC or ToPDA. A file there would stop every
// synchronisation of that terminal, so no terminal may store one.
bool TakesEngineWorkFolderName(std::u16string_view folder, std::u16string_view name);

// True when the POSIX folder is, or lies inside, a terminal's work folder: "Temp" or a
// "TempR_..." folder in a terminal folder's (TR...) ToPC or ToPDA. What is there is the
// engine's: packages in progress, partial unpacks, swept at start. A held folder
// (HeldFolder::Path) counts by the real folder it holds.
bool InEngineWorkFolder(std::u16string_view folder);

} // namespace tess
