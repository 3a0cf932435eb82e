// The file sub-protocol of a session: receiving one packed file from the terminal and storing
// it ("35", the synchronisation's "03", the print requests "62" and "22", remote control), sending one package to
// the terminal ("36", the synchronisation's ToPDA files, remote control), and picking the next
// file of a folder.
//
//     // the terminal sent "35" (or "03"): its data frames follow at once
//     int32_t rc = ReceiveFile(session, u'R', u"IN.TXT.LZM", 1234, tempFolder, targetFolder, u"");
//     // rc: ReceiveStored ("06" OK sent), ReceiveRefused ("06" NOTOK sent), ReceiveBroken
//
//     std::u16string error;
//     int64_t size = 0;
//     if (!SendFile(session, u'R', u"OUT.TXT.LZM", tempFolder, session.Session().Tries(), 1, error, &size))
//         log(error);
//
// All folders and paths here are POSIX paths that the caller has mapped and checked already.
// Names travel as the terminal knows them: a package name is the stored name followed by a
// four-character package extension (".LZM" or ".ZIP").
#pragma once

#include "engine/session/ProductConfig.h"

#include "common/MemoryBudget.h"

#include <cstdint>
#include <functional>
#include <sys/stat.h>
#include <string>
#include <string_view>

namespace tess
{

class CPendingAppend;
class CSincroniza;

// Results of ReceiveFile.
inline constexpr int32_t ReceiveStored = 0;  // unpacked, stored, "06" "OK" sent
inline constexpr int32_t ReceiveRefused = 1; // received but not stored, "06" "NOTOK" sent
inline constexpr int32_t ReceiveBroken = -1; // the exchange broke off ("97" sent, or nothing)

// Result of StoreReceivedFile when the file could not be stored (the reason is logged).
inline constexpr int32_t StoreFailed = 21;

// Log numbers of the refusals that the terminal's own texts cause.
inline constexpr char16_t kLogStoreModeRefused[] = u"1.320";
inline constexpr char16_t kLogFileNameRefused[] = u"1.321";
// Log numbers of a reception stopped at once ("97"): more "04" bytes than the header announced
// (or than the protocol carries), and a disk that would fall below the free-space reserve.
inline constexpr char16_t kLogReceivedBeyondSize[] = u"1.338";
inline constexpr char16_t kLogReceiveNoSpace[] = u"1.339";

// True for the store modes a file may carry: "A" append, "R" replace, "C" new numbered name.
bool IsKnownStoreMode(char16_t mode);

// True for a name that every listing carries and every request names back as it was sent: no
// control character (listings separate with CR), no "*" or "?" (listings separate with "*",
// requests take both as wildcards) and no U+FFFD (what a UTF-8 session makes of bytes that are
// no UTF-8: two different names would be stored as one).
bool IsListableFileName(std::u16string_view name);

// The one rule of which names the engine hands a terminal (listings, the synchronisation, remote
// control): true when a name (or a listed path, "/" between its parts) reaches the terminal,
// is stored there under that same name and comes back in its next request as it is. Listable;
// each part without "\\" or ":" (a terminal's path takes the first as a separator and may not
// hold the second: a file planted as "a\\b.TXT" would land as b.TXT in a folder "a"), without
// "\"", "<", ">" or "|", not ending in "." or a blank (dropped by the terminal, so the file
// would land under another name) and no device name ("CON", "NUL.TXT", "COM1", ...); in a
// session of one byte per character (`utf8` not 1) only characters up to U+00FF, the ones such
// a session's bytes stand for. What fails is left out: a stand-in name could be another file's.
bool SessionCarriesName(std::u16string_view name, int utf8);
// Log number of a file left unsent because SessionCarriesName refuses its name.
inline constexpr char16_t kLogNameNotCarried[] = u"1.342";
// A file name as a log line shows it: at most 128 characters (LogExcerpt), each control
// character as "\x" and two hex digits, so the line stays one line whatever the name holds.
std::u16string NameForLog(std::u16string_view name);
// True when a session's text (`utf8` 1: UTF-8, else one byte per character) carries `text` as
// it is: in one byte per character only characters up to U+00FF.
bool SessionTextCarries(std::u16string_view text, int utf8);

// The stored name of a package name: the name less its four-character package extension;
// empty when the name is not longer than that.
std::u16string StoredNameOf(std::u16string_view packageName);

// True when ReceiveFile keeps a backup copy of a file stored under `storedName` (the terminal's
// transfer files: TRF_B_A.TXT, TRF_B_A*.SDF, ETRF_B_A*.SDF and their companions).
bool TakesBackupCopy(std::u16string_view storedName);

// Receives one file whose header frame ("35" or "03") the caller has read: the data frames
// "04" until "05" go into a package file in `tempFolder` (created, one level, when missing),
// never more bytes than `announcedSize` (the protocol's 2 GiB less one byte when it is not
// above 0) and only while the temporary folder's file system keeps [General]
// UnpackFreeSpaceReserve free: past either the package goes at once, the terminal hears "97"
// and the result is ReceiveBroken (logs 1.338, 1.339);
// the package is unpacked there (bounded by [General] MaxUnpackedSize and by the free space
// above [General] UnpackFreeSpaceReserve of the temporary and the target folder's file
// systems; a package or stored name too long for the file system is unpacked under a name of
// the session's own), the backup copies of
// the transfer files go to `backupFolder` (none when it is empty) and the file is stored in
// `targetFolder` by its store mode. The status row shows the progress. Nothing is left in the
// temporary folder or the target when the file is not stored: a wrong "05" count, a "97", a
// lost link, a failed unpack, backup or store, an unknown store mode, an unsafe name, a stored
// name SessionCarriesName refuses (the listings would never show it to the terminal) or a
// target that is one of the engine's own files (EngineFiles.h; the operator's remote-control
// transfers into RemoteControlTemp and the PDF files into PDF_PRINT are the engine's own doing).
// An append whose "06" "OK" cannot go out is cut back (ReceiveBroken), so the terminal's resend
// adds it once; at an engine stop, a file being stored is still stored and confirmed until the
// stop's grace is spent.
// `storedPath` (when given) receives where the file was stored ("C" may have numbered it).
int32_t ReceiveFile(CSincroniza& session, char16_t storeMode, std::u16string_view packageName,
                    int64_t announcedSize, std::u16string_view tempFolder, std::u16string_view targetFolder,
                    std::u16string_view backupFolder, std::u16string* storedPath = nullptr);

// Puts the unpacked file `source` at `target` by the store mode:
// - "R" renames over the target in one step (the old file stays whole until the new one
//   takes its name);
// - "C" takes the target name or the first free numbered name (base_n.ext) without ever
//   replacing a file, so concurrent sessions keep every file;
// - "A" appends to an existing regular target (a leading UTF-16LE byte-order mark of the
//   source is left out) under an exclusive lock, recorded in the append journal first; a
//   failed append cuts the target back to its old length. A missing target is stored as "R".
// 0 when stored (or when source and target are the same path), StoreFailed otherwise (logged).
// `storedPath` (when given) receives the path the file was stored under. With `pending`, an
// append stays undecided (target locked, journal record kept) for the caller to keep once the
// terminal has its "06" "OK", or to undo; without it the append is kept at once.
int32_t StoreReceivedFile(CSincroniza& session, char16_t storeMode, std::u16string_view source,
                          std::u16string_view target, std::u16string* storedPath = nullptr,
                          CPendingAppend* pending = nullptr);

// Sends the package folder/packageName to the terminal ("03" header, "04" pieces of 1000
// bytes, only the last one shorter, "05" with their count) and waits for its "06". A "06" other
// than "OK" sends the whole package again while tries remain. True when the terminal confirmed
// it; otherwise `error` says why. The package is deleted in every case. `size` receives the
// package's size. `localName` (when not empty) is the package's name in the folder, for a
// package name longer than the file system allows: the wire still carries `packageName`.
// `packageFd` (when not negative) is the package as CompressForSession wrote it: what is sent is
// read from it, never from whatever the name leads to (the caller closes it).
bool SendFile(CSincroniza& session, char16_t storeMode, std::u16string_view packageName, std::u16string_view folder,
              int32_t tries, int utf8, std::u16string& error, int64_t* size = nullptr,
              std::u16string_view localName = {}, int packageFd = -1);

// Copies `source` into `folder` (created, one level, when missing) under the first name that
// `candidate(n)` gives for n = 0, 1, 2, ... and that is free: the copy is written whole to a
// hidden file there first and takes its name without ever replacing a file. `maxTries` bounds
// the names tried. The path taken in `chosen` (the first candidate when nothing was taken);
// 0, or the errno of the failure (EEXIST when every name tried was taken).
int CopyUnderFreeName(std::u16string_view source, std::u16string_view folder,
                      const std::function<std::u16string(int n)>& candidate, std::u16string& chosen,
                      int maxTries = 100000);

// Gives `from` the name `to` unless `to` exists: 0, or the errno (EEXIST when it does). Where
// the file system has no RENAME_NOREPLACE, a hard link (which never replaces) and an unlink do
// the same.
int RenameNoReplace(const std::string& from, const std::string& to);

// The hidden name a sent file takes in its own folder on its way out (EngineFiles.h:
// EngineWorkName::SentAside): the engine's own, never listed, sent or kept by a later run.
bool IsSentAsideName(std::u16string_view name);

// Takes the sent file at `path` away when it is still the one `sent` describes. It leaves its
// name first, so whatever is written under the name meanwhile stays; a file found in its place
// goes back under its name, or under the first free numbered name when a newer one took it
// meanwhile, and is never deleted. 0 deleted, ENOENT gone already, ESTALE changed while it was
// sent (kept), else the errno (the file is kept under its name or a numbered one).
// `afterAside` (tests) runs once the file has left its name.
int DeleteSentFile(const std::string& path, const struct stat& sent, const std::function<void()>& afterAside = {});
// The same in the folder `folder` (the descriptor OpenFileToSend gave; `shownFolder` its path),
// never by a path a member of the service's group could lead elsewhere meanwhile.
int DeleteSentFile(int folder, const std::string& shownFolder, const std::string& name, const struct stat& sent,
                   const std::function<void()>& afterAside = {});

// What a run killed while it took sent files away left in the open folder `folder` (`shownFolder`
// its path): each file on its way out goes when it is the one that was sent and confirmed, as the
// record written before it left its name says; any other goes back under its name, or the first
// free numbered one, so that at worst a file is sent twice, never lost. A hidden file that no
// record names is left as it is. The number of files that went.
int SettleSentAsideFiles(int folder, const std::string& shownFolder);

// Gives `aside` the name `path`, or the first free numbered name beside it when `path` is
// taken, never replacing a file: 0, or the errno.
int KeepUnderFreeName(const std::string& aside, const std::string& path);

// "data.txt" with n gives "data_n.txt", "data" gives "data_n"; `firstDot` splits at the first
// "." instead of the last.
std::u16string NumberedName(std::u16string_view name, int n, bool firstDot);

// The first file (name only) that `pattern` (folder + "/" + wildcards) matches in the order of
// ListFiles, leaving out folders and THUMBS.DB in any case; empty when there is none.
std::u16string ListFolderFiles(std::u16string_view pattern);

// The status row's Progress and Speed texts. `limit` is 100000 while receiving and 10000 while
// sending: at or below it the texts count bytes, above it KB.
std::u16string TransferProgressText(int64_t done, int64_t size, int64_t limit);
std::u16string TransferSpeedText(int64_t bytesPerSecond, int64_t limit);

// [General] MaxUnpackedSize of Configurations.ini: the most bytes one unpack may write (a
// positive decimal byte count; the built-in bound otherwise).
uint64_t ReadMaxUnpackedSize(std::u16string_view configurationsIniPath);

// [General] UnpackFreeSpaceReserve of Configurations.ini: the bytes an unpack leaves free on the
// file systems it writes to (a decimal byte count, 0 allowed; kDefaultUnpackFreeSpaceReserve
// otherwise).
inline constexpr uint64_t kDefaultUnpackFreeSpaceReserve = uint64_t(64) << 20;
uint64_t ReadUnpackFreeSpaceReserve(std::u16string_view configurationsIniPath);

// [General] UnpackWindowMemory of Configurations.ini: MiB that the LZMA decoders of all unpacks
// (window, state and buffers) may hold together; kDefaultUnpackWindowMemoryMiB otherwise.
inline constexpr int64_t kDefaultUnpackWindowMemoryMiB = 256;
int64_t ReadUnpackWindowMemory(std::u16string_view configurationsIniPath);
// The engine's one budget for LZMA decoders.
CMemoryBudget& UnpackWindowMemory();

// The log line of a pack made at a lower level than asked.
inline constexpr char16_t kPackLevelLoweredLog[] = u"1.334";

// [General] PackWindowMemory of Configurations.ini: MiB that the LZMA encoders of all packs
// (window, match finder and buffers) may hold together; kDefaultPackWindowMemoryMiB otherwise.
inline constexpr int64_t kDefaultPackWindowMemoryMiB = 512;
int64_t ReadPackWindowMemory(std::u16string_view configurationsIniPath);
// The engine's one budget for LZMA encoders.
CMemoryBudget& PackWindowMemory();

// CompressFile for a session: the encoder's memory comes from PackWindowMemory. A pack that finds
// no room for its level waits at most half the terminal's time-out (keep-alives are the caller's;
// a stop ends the wait), then packs at the largest lower level that fits (logged), or is refused.
// The source is the descriptor OpenFileToSend gave; `sourcePath` names it (ZIP entry, log).
// `packageFd` (when given) receives a descriptor of the package written, for SendFile.
std::u16string CompressForSession(CSincroniza& session, int32_t compressionType, int32_t level, int sourceFd,
                                  std::u16string_view sourcePath, std::u16string_view targetPath,
                                  int* packageFd = nullptr);

// Opens the file at `path` that is to be packed and sent, once: its folder reached as FilePlace
// reaches it, the file itself never through a link and never waiting on a FIFO, and only a
// regular file (`st`: its fstat). A member of the service's group can swap the name for a link
// or a FIFO at any moment; what is packed, compared and deleted is this one file. -1 with errno
// (EINVAL: no regular file). `folder` (when given) receives a descriptor of the folder it was
// opened in, for DeleteSentFile.
int OpenFileToSend(const std::string& path, struct stat& st, int* folder = nullptr);
// The same for the file `name` in the open folder `folder` (a HeldFolder's). A `name` with folders
// below `folder` ("sub/file") reaches them one at a time, never through a link; `folderCopy` then
// receives the last of them.
int OpenFileToSendAt(int folder, const std::string& name, struct stat& st, int* folderCopy = nullptr);

// True when the open folder `fd` is the engine account's own and nobody else may enter it or
// write in it: the only kind a transfer's work folder may be.
bool IsPrivateFolder(int fd);

class HeldFolder;

// A transfer's work folder (a terminal's ToPC/Temp, ToPDA/TempR_...): made and opened from its
// folder's descriptor (that folder reached as FilePlace does) without following a link, and held
// open while the transfer uses it. Path() names the held folder itself (/proc/self/fd/N), so a
// member of the service's group who swaps its name for a link meanwhile leads no package, unpack
// or sent file elsewhere. Log lines name it by its real name (ShownWorkPaths).
class HeldWorkFolder
{
public:
    HeldWorkFolder() = default;
    ~HeldWorkFolder() { Close(); }
    HeldWorkFolder(const HeldWorkFolder&) = delete;
    HeldWorkFolder& operator=(const HeldWorkFolder&) = delete;
    // `name` in `folder`, made (mode 0700) when missing; one that is not IsPrivateFolder goes with
    // all in it and is made afresh. False with errno (ELOOP or ENOTDIR: something other than a
    // folder under its name; any other, such as EPERM, EEXIST or EACCES: no private folder could be
    // made there).
    bool Open(std::u16string_view folder, std::u16string_view name);
    // The same for a folder the engine alone may write in (`mode`): made here and now, or false
    // (EEXIST: a folder someone else made under its name is not ours to fill).
    bool OpenNew(std::u16string_view folder, std::u16string_view name, mode_t mode);
    // `name` in the held folder `folder`, as Open does, never by the folder's path.
    bool Open(const HeldFolder& folder, std::u16string_view name);
    bool IsOpen() const { return fd_ >= 0; }
    // After a failed Open, a path below which nothing can be made, shown by its real name.
    std::u16string Path() const;
    // Deletes the folder with all in it from its parent's descriptor (a link in its place goes,
    // never followed), and lets it go.
    void Remove();

private:
    bool Open(std::u16string_view folder, std::u16string_view name, mode_t mode, bool fresh);
    // The rest of an Open once the parent folder is open (`parent`, taken over; -1 with errno).
    bool OpenIn(int parent, std::u16string_view shown, std::u16string_view name, mode_t mode, bool fresh);
    void Close();
    int parent_ = -1;
    int fd_ = -1;
    // The folder's key among the shown names: its descriptor, or a negative number of its own
    // when it could not be held.
    int key_ = 0;
    std::string name_;
};

// The folder a terminal's request works in, opened once when its path has been checked
// (OpenFolderInPlace: never through a link in a folder others may write) and held while the
// request uses it. Path() names the held folder itself, as HeldWorkFolder's does, so a member of
// the service's group who swaps a folder on its path for a link meanwhile leads nothing elsewhere;
// log lines name it by `shown`.
class HeldFolder
{
public:
    HeldFolder() = default;
    ~HeldFolder() { Close(); }
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    // False with errno. A folder that is not there yet leaves Path() one below which nothing is
    // found or made, as for a missing folder.
    bool Open(std::u16string_view path, std::u16string_view shown);
    int Fd() const { return fd_; }
    std::u16string Path() const;
    // After a failed Open, the link on the way that was not followed (FilePlace::RefusedLink).
    const std::u16string& RefusedLink() const { return refusedLink_; }

private:
    void Close();
    int fd_ = -1;
    int key_ = 0;
    std::u16string refusedLink_;
};

// Log number of a terminal's folder that is reached through a link left unfollowed.
inline constexpr char16_t kLogFolderThroughLink[] = u"1.347";

// The one way a terminal's request ("35", "36", "38") and its synchronisation hold a folder they
// work in: HeldFolder::Open of `path` (`shown`: its name in logs). False when it is not held
// (errno as Open left it): the caller works in it as in a folder where nothing is found or stored,
// and opens or deletes nothing there by any path. A link on its way that lies in a folder others
// may write is never followed; the log names it (kLogFolderThroughLink), so an operator's link
// there is found as such whichever request meets it.
bool HoldTerminalFolder(CSincroniza& session, HeldFolder& held, std::u16string_view path, std::u16string_view shown);

// `text` with each held work folder's Path() in it given as the folder's real name: a log line
// names the folder an operator can find, never a descriptor of the engine's.
std::u16string ShownWorkPaths(std::u16string_view text);

} // namespace tess
