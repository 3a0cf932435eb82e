// File, folder, command-line and error-text helpers.
//
// Two kinds of path text meet here:
// - Windows-form texts (terminals, INI files, permission details): "\" separates, "/" is
//   accepted as well. GetFileNameFromPath, CanonicalizePath, AddTrailingBackslash,
//   GetCommandProgram and GetCommandFolder work on these, lexically, without the file system.
// - POSIX paths (after common/PathMapper.h mapped them): "/" separates. DeleteFolderTree,
//   FileExists, ListFiles and GetProgramFolder work on these. Texts are UTF-16 and reach the
//   file system as UTF-8.
// Nothing here follows a symbolic link while walking a tree.
#pragma once

#include <cstdint>
#include <functional>
#include <sys/stat.h>
#include <sys/types.h>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tess
{

// The answer of an operation on a path that can be refused: either ok with a path, or not ok
// with an error text (English, ending with "!"). The path is empty when not ok.
struct PathResult
{
    bool ok = false;
    std::u16string path;
    std::u16string error;

    explicit operator bool() const { return ok; }
    static PathResult Success(std::u16string value) { return {true, std::move(value), {}}; }
    static PathResult Failure(std::u16string text) { return {false, {}, std::move(text)}; }
};

// ---- Windows-form texts ----

// The part after the last "\" or "/"; the whole text when there is none.
// C:\a\b.txt gives b.txt; C:\a\ gives an empty text.
std::u16string GetFileNameFromPath(std::u16string_view path);

// Every "/" becomes "\"; "." and ".." segments are resolved and repeated separators collapse
// (except the leading pair of a UNC path). No length limit. Fails (never returns the raw
// text) when ".." would climb above the root ("C:", "\\server\share", "\" or the start of a
// relative path) or the text holds a NUL. C:/a/./b/../c gives C:\a\c.
PathResult CanonicalizePath(std::u16string_view path);

// The text with "\" appended unless it already ends with "\"; an empty text gives "\".
std::u16string AddTrailingBackslash(std::u16string_view text);

// The program part of a command line: the text between a leading double quote and the next
// one; otherwise the text before the first blank (when that blank is not the first
// character); otherwise the whole text.
std::u16string GetCommandProgram(std::u16string_view commandLine);

// The folder of the program part (see GetCommandProgram; after an unclosed leading quote the
// whole text, quote included), before its last "\" or "/"; empty when it has none. This is the working
// folder of a started program. "C:\Program Files\x.exe" -a gives C:\Program Files.
std::u16string GetCommandFolder(std::u16string_view commandLine);

// Windows wildcard match of one file name, without regard to case: "*" any run, "?" exactly
// one character. "*.*" matches every name, and a pattern ending in ".*" also matches the name
// without an extension ("abc.*" matches "abc"), as Windows does.
bool MatchWildcard(std::u16string_view pattern, std::u16string_view name);

// ---- POSIX paths ----

// The text with "/" appended unless it already ends with "/"; an empty text gives "/".
std::u16string AddTrailingSeparator(std::u16string_view text);

// Deletes the folder with everything in it (a trailing "/" is allowed). Symbolic links are
// removed, never followed; a folder met twice on the way down (bind mounts) is not entered
// again. Files that cannot be deleted stay, and so do the folders that hold them.
// True when the walk went through (a folder that does not exist gives true); false when a
// folder could not be read. True does not mean that the folder is gone.
// The folders above it are reached as FilePlace reaches them (false, nothing removed, when a link
// on the way lies in a folder others may write).
bool DeleteFolderTree(std::u16string_view folder);
// The same for the folder `name` in the open folder `parent`.
bool DeleteFolderTreeAt(int parent, const std::string& name);
// Opens the folder `path` (O_RDONLY | O_DIRECTORY), reached as FilePlace reaches it and never
// through a link FilePlace would not follow; -1 with errno.
int OpenFolderInPlace(const std::string& path);
// The same; `refusedLink` receives the link it did not follow (FilePlace::RefusedLink), or is
// emptied.
int OpenFolderInPlace(const std::string& path, std::string& refusedLink);
// Empties the folder that `folder` names, which may be one link to a folder (as in the installed
// layout, where the program folder links into the data folder): the link stays, and the folder
// it leads to is emptied (made, mode 0770, when missing) without following any further link.
// The folder is given `mode` when it is ours. False when it is no folder (left as it is).
bool EmptyFolderBehindLink(const std::string& folder, mode_t mode);

// Existence of a file, folder or link (the link itself, not its target).
// When the last part holds "*" or "?", true when any entry of the folder matches it
// (MatchWildcard: without regard to case); otherwise the exact path is tested.
// A folder's own path counts; a path that ends in "/" finds nothing.
bool FileExists(std::u16string_view path);

// The full paths (folder part + "/" + name) of the files matching the pattern
// (folder + "/" + file pattern, MatchWildcard), separated by a single CR, sorted without regard
// to case. Folders never appear; links are listed as files unless they point at a folder.
// With `recursive`, each sub-folder's list follows (depth first, sub-folders sorted the same
// way); links to folders are not entered and no folder is entered twice. A folder that does
// not exist gives an empty text. `folderBytes`: the length of the folder's path on disk when
// `pattern` reaches it another way (a held folder's /proc/self/fd/N), so that sub-folders are
// entered only while their paths on disk stay below PATH_MAX.
std::u16string ListFiles(std::u16string_view pattern, bool recursive, size_t folderBytes = SIZE_MAX);

// What a listing holds while it walks (the names of the folder it reads and sorts, the
// sub-folders still to visit, the path it hands on), told to whoever bounds it: Take before more
// is held (false ends the listing), Give once it is freed.
class IListingMemory
{
  public:
    virtual bool Take(size_t bytes) = 0;
    virtual void Give(size_t bytes) = 0;

  protected:
    ~IListingMemory() = default;
};

// ListFiles a path at a time, in its order and by the same walk: `listed` gets each path (false
// from it ends the listing), and none is kept here. With `memory`, what the walk holds is taken
// from it as the entries are read, never all at once. False when the listing was ended.
bool ListFilesEach(std::u16string_view pattern, bool recursive, size_t folderBytes,
                   const std::function<bool(std::u16string_view path)>& listed,
                   IListingMemory* memory = nullptr);

// The text of an errno value: strerror text + "(" + the code + ")", no blank before "(".
// With a server response (the HTTP forwarding passes the last response text), "\n" and the
// response come before "(".
std::u16string GetLastErrorText(int errorCode, std::u16string_view serverResponse = {});
// The same for the calling thread's current errno; read it before any other call.
std::u16string GetLastErrorText();

// The full path of the running executable (/proc/self/exe), never cut; empty when it cannot
// be read.
std::u16string GetProgramPath();

// The folder of the running executable (/proc/self/exe), without a trailing "/". No length
// limit. Empty when the link cannot be read: callers must not build paths from an empty text.
std::u16string GetProgramFolder();

// Opens a log file to append to (made with mode 0660 when missing) without waiting, and only a
// regular file: a FIFO or device in a log's place would hold the open, deaf to a stop. `flags`
// is O_WRONLY or O_RDWR, with O_NOFOLLOW where the log itself is never a link. The file is reached
// as FilePlace does: a link planted in a folder the group writes leads no append elsewhere (ELOOP). -1 with
// errno on failure; EINVAL when something other than a regular file is there.
int OpenLogForAppend(const std::string& path, int flags);
// The same way to a file to keep (a lock file), or to read by a name a terminal gave (a file it
// prints): `flags` as for open(2), O_CREAT with 0660.
int OpenRegularFileInPlace(const std::string& path, int flags);
// Opens `path` for reading (O_RDONLY | O_CLOEXEC | `flags`, e.g. O_NOFOLLOW) without waiting, and
// only a regular file: a FIFO a member put in a folder the group writes (the terminals' folders
// lie in the data folder) would hold the open, deaf to a stop. The descriptor reads blocking as
// usual. -1 with errno: EISDIR for a folder, EINVAL for anything else that is no regular file.
int OpenRegularFileForReading(const std::string& path, int flags = 0);
// Makes the folder `path` (its last part reached as FilePlace does; a link there is never
// followed). True when it is made or a real folder is there; false with errno otherwise.
bool MakeFolderInPlace(const std::string& path, mode_t mode);

// Why the file at `path` cannot be taken as a regular file by a reader that opens it by name
// (SQLite): empty when it is one, and when there is none; else the reason ("not a regular file"
// for a FIFO, device or folder, whose open or read could wait for ever; errno text otherwise, as
// "Too many levels of symbolic links(40)" for a link that FilePlace does not follow). Reached as
// FilePlace reaches it and looked at without being opened.
std::u16string RegularFileProblem(const std::string& path);

// The path that symbolic links lead to (relative targets taken from the link's own folder, at
// most 40 links), so that writers replace the file a link points at instead of the link. Only
// links that FilePlace follows are followed; the path itself when there is none or the way
// cannot be walked. The target of a dangling link is the file to create.
std::string FollowFinalLinks(const std::string& path);

// The folder that holds the last part of a path, opened without following a link that anyone but
// that folder's owner could have put there: a link is followed (at most 40 in all) only where it
// lies in a folder that belongs to root or to us and that neither group nor others may write.
// So the installed program folder's links (root's) into the data folder are followed, and a link
// planted in the data folder (which the service's group writes) never is. The last part itself
// is followed only under the same rule; it is never opened here.
class FilePlace
{
  public:
    FilePlace() = default;
    ~FilePlace();
    FilePlace(const FilePlace&) = delete;
    FilePlace& operator=(const FilePlace&) = delete;

    // False with errno (ELOOP: a link on the way lies in a folder others may write). Without
    // `followLast` a link as the last part is left as the name, never followed.
    bool Open(const std::string& path, bool followLast = true);
    int Folder() const { return m_folder; }
    const std::string& Name() const { return m_name; }
    // The path as reached: the folder's path + "/" + the name.
    std::string Path() const;
    // Every folder passed belongs to root and only root may change its entries (a sticky folder
    // excepted: there nobody else may replace root's entries).
    bool OnlyRootCanChangeFolders() const { return m_onlyRoot; }
    // The file itself for reading, never through a link (ELOOP) and never blocking on a FIFO;
    // -1 with errno.
    int OpenForReading() const;
    // The link met on the way, or as the last part, that was left unfollowed because it lies in
    // a folder others may write (its path as reached); empty when there was none.
    const std::string& RefusedLink() const { return m_refusedLink; }

  private:
    int m_folder = -1;
    std::string m_folderPath;
    std::string m_name;
    std::string m_refusedLink;
    bool m_onlyRoot = true;
};

// Nobody but root may change this file or folder itself: root's, and neither others nor a group
// but root's (gid 0) may write it, nor anyone but root that its ACL names (the group bits of a
// file with an ACL are its mask, not the owning group's); for a folder, its default ACL gives
// nobody but root write to what is made in it later either. `fd`: the file, open (O_PATH will
// do); `st`: its fstat.
bool OnlyRootChangesItself(int fd, const struct stat& st);

// Whether the ACL of the file open at `fd` (`st`: its fstat) lets anyone open it beyond what its
// mode bits show: a user other than root, or a group other than root's and `alsoGroup`, that it
// names (or its owning group, when that is neither) with any permission the mask lets through.
bool AclOpensToOthers(int fd, const struct stat& st, gid_t alsoGroup);

// Whether anyone but root can change what `path` (absolute) names, or put something else in its
// place: it or a folder on the way from "/" (the links FilePlace follows included, so a root
// folder's link into a folder the group writes counts as that folder) is not root's or may be
// written by group or others, or by anyone an ACL names (OnlyRootChangesItself). A missing last
// part counts when others may make it there (a sticky folder). A path that cannot be walked
// counts as changeable.
bool OthersThanRootCanChange(const std::string& path);

// The first of `folder` and everything below it (folders reached through links included) that
// OthersThanRootCanChange, or empty when there is none. At most `maxEntries` entries of the whole
// tree are looked at: a tree holding more counts as changeable (`folder` is given).
std::string FirstInFolderOthersCanChange(const std::string& folder, size_t maxEntries = 100000);

// What several tree walks share: each folder is walked once, however many trees hold it, and
// the entries looked at come out of one allowance.
struct TreeWalk
{
    std::set<std::pair<dev_t, ino_t>> Walked;
    size_t EntriesLeft = 100000;
};

// FirstInFolderOthersCanChange with `walk`'s folders left out and its allowance: running out
// of it makes `folder` count as changeable.
std::string FirstInFolderOthersCanChange(const std::string& folder, TreeWalk& walk);

// The folder holding `path`: "/" for a name at the top or a path without a folder.
std::string FolderAbove(std::string_view path);
std::u16string FolderAbove(std::u16string_view path);

// One path a program started as root would open, run or write, as its settings name it.
struct ServedPath
{
    enum class Kind
    {
        File,   // the file itself and every folder above it
        Tree,   // a folder with everything below it
        Device, // a device node: judged by the folders that hold it, since writing it is its use
        // What a shell's command text runs when only the shell can tell (a glob, a variable, "~",
        // a change of folder): counts as changeable, `Path` saying which text it is.
        Unresolved,
    };
    std::string Path;
    Kind What = Kind::File;
};

// The first of `paths` that others than root can change (OthersThanRootCanChange, or
// FirstInFolderOthersCanChange for a tree), or empty. A path that does not exist yet is judged by
// its nearest existing folder: who may change that may make it. Each tree is looked at up to
// 100000 entries, all of them together up to `maxEntries`, each folder once: past either bound
// the tree counts as changeable, so the check ends however many trees the settings name.
inline constexpr size_t kServedPathsMaxEntries = 1000000;
std::string FirstServedPathOthersCanChange(const std::vector<ServedPath>& paths,
                                           size_t maxEntries = kServedPathsMaxEntries);

// Replaces `target` with `data` in one step: a new temporary file beside it (O_EXCL|O_NOFOLLOW),
// written, given `mode` (and the uid/gid of `owner` when given and allowed), synced, renamed over
// the target, and the folder synced. Readers see the old bytes or the new ones, never a missing or
// partial file; on failure the target keeps its old bytes and the temporary file is removed.
// The target's folder is reached as FilePlace does: a link in a folder only its owner (root or
// us) may change is followed, as in the installed layout where the program folder links to the
// data, and the link stays; a link anywhere else is never written through ("Error replacing
// <what>: Too many levels of symbolic links (40)!").
// Temporaries left by a writer that was killed are removed by the next write. `what` names the
// file in `error`: "Error writing temporary <what>: <reason> (<errno>)!".
bool ReplaceFileAtomically(const std::string& target, std::string_view data, mode_t mode, const struct stat* owner,
                          std::u16string& error, std::u16string_view what = u"file");

// ReplaceFileAtomically for a file its caller opened at `place` and read: the rename replaces
// only that file (`opened`: its fstat), or, with `opened` null, only where no file is (EEXIST). A
// file swapped in meanwhile is never replaced ("Stale file handle").
bool ReplaceOpenedFile(const FilePlace& place, const struct stat* opened, std::string_view data, mode_t mode,
                       const struct stat* owner, std::u16string& error, std::u16string_view what = u"file");

// Writes all of `data` to `fd`, again after a signal and after a short write. False on an error
// (errno says which; a write that takes nothing counts as EIO). The one write-everything loop.
bool WriteFully(int fd, std::string_view data);
inline bool WriteFully(int fd, const void* data, size_t size)
{
    return WriteFully(fd, std::string_view(static_cast<const char*>(data), size));
}

// ReplaceFileAtomically with the access policy of files the service account must read (secrets,
// certificates): an existing target keeps its owner, group and mode, narrowed to `widest`; a new
// one gets `widest`, our user and the group of `groupFolder` (empty: the folder the target
// really lands in, after links in its last part).
bool ReplaceFileKeepingAccess(const std::string& target, std::string_view data, mode_t widest,
                              std::u16string& error, std::u16string_view what = u"file",
                              const std::string& groupFolder = {});

// Like ReplaceFileAtomically, for a file that must not exist yet: the temporary file is renamed with
// RENAME_NOREPLACE, so an existing file (even one made meanwhile) is never replaced (EEXIST).
// errorNumber is the errno of the failing step.
bool CreateFileAtomically(const std::string& target, std::string_view data, mode_t mode, std::u16string& error,
                          int& errorNumber, std::u16string_view what = u"file");

// The process's file-creation mask, read without changing it (umask() would, for a moment,
// under other threads).
mode_t CurrentUmask();

} // namespace tess
