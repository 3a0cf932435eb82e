// PathMapper: the one place that turns a Windows-form path (from a terminal, an INI file or a
// request) into a POSIX path, and back.
//
//     PathMapper mapper;
//     mapper.LoadDrives(configurationsIni);               // [Drives] C=/srv/tessaline/c
//     PathResult p = mapper.MapPath(u"C:\\Data\\x.txt", productFolder);
//     if (!p) return refuse(p.error);                     // never use the raw text
//     PathResult real = CheckInside(p.path, permittedFolder);
//     if (!real) return refuse(real.error);
//     open(real.path ...);                                // open what was checked
//
// Rules of MapPath:
// - "\" and "/" both separate; empty and "." segments drop out; ".." removes the segment
//   before it and is refused when it would climb above the root (never clamped).
// - "X:\..." maps through the drive table; an unmapped letter is refused, and so is a
//   drive-relative "X:name".
// - UNC paths ("\\server\share", "//server") are refused.
// - A path starting with a separator, or a relative path, lies below `base` (a POSIX folder,
//   typically the product path). With an empty base such paths are refused. A configured
//   (operator-written) POSIX path can be mapped with base "/".
// - A text holding NUL is refused.
// The result is absolute, has no "." or ".." segment and no trailing "/" (except "/").
#pragma once

#include "common/FileHelpers.h"

#include <map>
#include <string>
#include <string_view>

namespace tess
{

class CIni;

class PathMapper
{
  public:
    // Sets (or with an empty folder removes) the POSIX folder of a drive letter. False when
    // the letter is not A-Z/a-z or the folder is not absolute or leaves "/".
    bool SetDrive(char16_t letter, std::u16string_view folder);
    // Loads section [Drives] (key = letter, value = POSIX folder) in addition to what is set.
    // Entries that are not a single letter with an absolute folder are skipped. Returns the
    // number of drives loaded.
    int LoadDrives(CIni& ini);
    int LoadDrives(std::u16string_view iniPath);
    // The folder of a letter, empty when it has none.
    std::u16string GetDrive(char16_t letter) const;

    // Windows-form (or POSIX-form) text to a POSIX path; see the rules above.
    PathResult MapPath(std::u16string_view text, std::u16string_view base) const;

    // A POSIX path to the "\" form a terminal expects: below a mapped drive it becomes
    // "X:\rest" (the longest matching folder wins), else below `base` it becomes "\rest".
    // Anything else is refused so that server folders are not shown to terminals.
    PathResult ToTerminalPath(std::u16string_view posixPath, std::u16string_view base) const;

  private:
    std::map<char16_t, std::u16string> m_drives; // upper-case letter -> folder
};

// Resolves "." and ".." of an absolute POSIX path without the file system. Refused when the
// path is not absolute, holds NUL, or ".." would climb above "/".
PathResult NormalizePosixPath(std::u16string_view path);

// True for a file name that a terminal may send: not empty, not "." or "..", and no "\",
// "/", ":" or NUL.
bool IsSafeFileName(std::u16string_view name);

// Containment with links resolved: the real path of `path` (realpath of its deepest existing
// folder, then the rest appended) must be `permittedFolder`'s real path or lie below it.
// Both must be absolute; `path` must hold no "." or ".." segment (MapPath output never does).
// The result is the real path: open that one, not the text that was checked.
PathResult CheckInside(std::u16string_view path, std::u16string_view permittedFolder);

// Names compare without regard to case where a terminal or a permission wrote them (A-Z only):
// each segment of the absolute POSIX `path` that does not exist as written, and whose folder
// holds exactly one entry of that name in another case, takes the entry's own spelling. The
// rest stays as written from the first segment that matches no entry, or several. A name that
// exists as written always wins, so the result names the same file as the text whenever the
// text names one.
std::u16string ResolveNameCase(std::u16string_view path);

// Every "/" becomes "\" (for texts that are not mapped, such as names inside a folder).
std::u16string ToBackslashes(std::u16string_view text);

} // namespace tess
