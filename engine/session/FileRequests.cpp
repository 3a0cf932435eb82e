#include "engine/session/FileRequests.h"

#include "common/DateHelpers.h"
#include "common/FileHelpers.h"
#include "common/PathMapper.h"
#include "common/TextHelpers.h"
#include "common/TransferCompression.h"
#include "common/UniqueFd.h"
#include "engine/host/DadosCarregados.h"
#include "engine/services/EngineFiles.h"
#include "engine/services/FileTransfer.h"
#include "engine/session/ListingMemory.h"
#include "engine/session/SecurityPolicy.h"

#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace tess
{
namespace
{

constexpr char16_t kNotAuthorized[] = u"Path not authorized by Tessaline security policy!";
constexpr char16_t kDeniedEnd[] = u" permission denied by Tessaline security policy!";

std::u16string Quoted(std::u16string_view text) { return u"\"" + std::u16string(text) + u"\""; }

std::u16string JoinPath(std::u16string_view folder, std::u16string_view name)
{
    std::u16string path(folder);
    if (path.empty() || path.back() != u'/')
        path += u'/';
    path += name;
    return path;
}

// A path checked for a request: the real folder (links resolved), held from the check on.
struct CheckedPath
{
    bool Ok = false;
    std::u16string RealFolder;
    std::u16string Shown; // the folder named in logs
    // What the request works in: the folder it was granted, whatever a member of the service's
    // group puts under a name on its path meanwhile.
    HeldFolder Held;
    std::u16string Work() const { return Held.Path(); }
};

// Same folder: the one held is the one the real path names.
bool SameFolder(int fd, const std::u16string& path)
{
    struct stat held = {};
    struct stat named = {};
    return ::fstat(fd, &held) == 0 && ::stat(ToUtf8(path).c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// The folder must be mapped, granted by the policy (which also holds its real path inside the
// permitted folder) and, for a file request, the name must be one a terminal may use.
// `beforeHeld` (tests) runs between the check and the hold.
void CheckRequestPath(CSincroniza& session, int32_t type, const TerminalPath& path, bool isFileName,
                      CheckedPath& checked, const std::function<void()>& beforeHeld = {})
{
    checked.Shown = path.Ok ? path.Folder : path.TerminalFolder;
    if (!path.Ok)
        return;
    if (isFileName ? !IsSafeFileName(path.Name)
                   : (!path.Name.empty() && !IsSafeFileName(path.Name)))
        return;
    if (!session.CheckPathPermission(type, path.Folder))
        return;
    // What is opened below is the real folder, never the text that was checked: the policy
    // compares without regard to case, so a folder written in another case than on disk is
    // the one on disk (unless one of the terminal's spelling exists).
    const std::u16string spelled = ResolveNameCase(path.Folder);
    PathResult real = CheckInside(spelled, u"/");
    if (!real)
        return;
    checked.RealFolder = real.path;
    if (beforeHeld)
        beforeHeld();
    // Held at once, reached as the check reached it but never through a link in a folder others
    // may write: one swapped in since is never followed, and neither is one swapped in later. A
    // folder that cannot be held (not there yet, a file, FIFO or such a link in its place) stays
    // one where nothing is found or stored, and nothing is opened there by its path: each request
    // keeps its own answer for a missing folder.
    if (HoldTerminalFolder(session, checked.Held, spelled, real.path) && !SameFolder(checked.Held.Fd(), real.path))
        return;
    checked.Ok = true;
}

void RunHook(const FolderHeldHook& hook, RequestKind kind)
{
    if (hook)
        hook(kind);
}

// The engine's own files, for the paths of this request.
EngineOwnFiles OwnFiles(CSincroniza& session)
{
    return EngineOwnFiles(session.Configuration().ProgramFolder, session.Drives());
}

// A file named by the terminal: an existing link must not lead out of its folder, and it must
// not be one of the engine's own files.
PathResult RealFile(const CheckedPath& folder, std::u16string_view name, const EngineOwnFiles& own)
{
    // The folder may not exist yet (storing there then fails on its own): resolve what exists
    // and require the result inside the folder's real path.
    PathResult real = CheckInside(JoinPath(folder.RealFolder, name), u"/");
    const std::u16string lead = JoinPath(folder.RealFolder, u"");
    if (real && real.path.compare(0, lead.size(), lead) != 0)
        return PathResult::Failure(u"The path leads out of its folder!");
    if (real && own.Holds(real.path))
        return PathResult::Failure(u"One of the engine's own files!");
    return real;
}

// Whether a terminal's path fits what the file system can hold: the whole below PATH_MAX bytes
// and each folder in it at most NAME_MAX. One that does not cannot be resolved, and is refused
// before any part of it is walked. (A file name too long is left to the request: it finds or
// stores nothing.)
bool FitsFileSystemLimits(std::u16string_view text)
{
    if (text.size() >= PATH_MAX)
        return false;
    const std::string bytes = ToUtf8(text);
    if (bytes.size() >= PATH_MAX)
        return false;
    size_t part = 0;
    for (const char c : bytes) {
        if (c != '\\' && c != '/')
            ++part;
        else if (part > NAME_MAX)
            return false;
        else
            part = 0;
    }
    return true;
}

HandlerExit RefusePath(CSincroniza& session, std::u16string_view number, std::u16string_view lead,
                       std::u16string_view folder)
{
    session.Log(number, std::u16string(lead) + Quoted(LogExcerpt(folder)) + kDeniedEnd);
    session.SendCode(u"37", kNotAuthorized);
    return HandlerExit::EndFailed;
}

// "TempR_" + date + "_" + time + "_" + unique id, made and held in the terminal folder's <sub>.
// That folder is held as the request's own folder is: a link put in its place is named in the
// log, as any request that meets it names it.
bool OpenTempFolder(CSincroniza& session, const SessionContext& context, std::u16string_view sub,
                    HeldWorkFolder& temp)
{
    std::u16string date;
    std::u16string time;
    GetLocalDateTimeText(&date, &time);
    const std::u16string id = MakeUniqueId(&session.Configuration().UniqueIdLock);
    const std::u16string folder = JoinPath(context.TerminalFolder, sub);
    MakeFolderInPlace(ToUtf8(folder), 0777);
    HeldFolder parent;
    HoldTerminalFolder(session, parent, folder, folder);
    return temp.Open(parent, u"TempR_" + date + u"_" + time + u"_" + id);
}

HandlerExit ServeSendFileToPc(CSincroniza& session, SessionContext& context, const FolderHeldHooks& hooks)
{
    const FolderHeldHook& afterHeld = hooks.AfterHeld;
    session.Log(u"1.37", u"File reception requested.");
    session.Log(u"1.38", u"Receiving file...");
    for (;;) {
        if (!RequestFitsItsFields(RequestKind::FileFromTerminal, session))
            return HandlerExit::EndFailed;
        session.SetRequestStatus(u"Receiving file...");
        const std::u16string text = PayloadText(session.Frames(), context.Utf8);
        const char16_t mode = text.empty() ? u'\0' : text[0];
        const int64_t size = text.size() > 1 ? StringToInt(std::u16string_view(text).substr(1, 10)) : 0;
        const std::u16string_view pathText = text.size() > 11 ? std::u16string_view(text).substr(11) : std::u16string_view();
        const TerminalPath target = ResolveTerminalPath(pathText, context, u"ToPC", session.Drives());
        session.Log(u"1.39", LogExcerpt(target.Name));

        CheckedPath folder;
        CheckRequestPath(session, PermissionReceiveFiles, target, true, folder,
                         [&] { RunHook(hooks.BeforeHeld, RequestKind::FileFromTerminal); });
        // The name stored is the package name less its extension: both are checked. In a folder
        // that is not held nothing is stored, whatever its path now leads to.
        const EngineOwnFiles own = OwnFiles(session);
        const std::u16string stored = StoredNameOf(target.Name);
        if (!folder.Ok || (folder.Held.Fd() >= 0 && (!RealFile(folder, target.Name, own) ||
                                                     (!stored.empty() && !RealFile(folder, stored, own)))))
            return RefusePath(session, u"1.256", u"Receive File to folder ", folder.Shown);

        HeldWorkFolder held;
        OpenTempFolder(session, context, u"ToPC", held);
        const std::u16string temp = held.Path();
        if (afterHeld)
            afterHeld(RequestKind::FileFromTerminal);
        const int32_t rc = ReceiveFile(session, mode, target.Name, size, temp, folder.Work(), u"");
        if (rc == ReceiveStored) {
            const bool next = session.ReceiveFrame();
            held.Remove();
            if (next && session.Frames().RequestCode() == u"35")
                continue;
            session.Log(u"1.42", u"Received file.");
            if (!next) {
                // What the end-of-session step does with an empty code.
                session.Log(u"1.101", u"Unexpected end of communication!");
                return HandlerExit::EndOk;
            }
            return HandlerExit::HandOver;
        }
        session.Log(u"1.41", u"Error receiving file: " + LogExcerpt(target.Name));
        if (rc == ReceiveRefused && session.ReceiveFrame() && session.Frames().RequestCode() == u"35") {
            session.Log(u"1.167", u"Retry... " + LogExcerpt(target.Name));
            held.Remove();
            continue;
        }
        held.Remove();
        return HandlerExit::EndFailed;
    }
}

HandlerExit ServeGetFileFromPc(CSincroniza& session, SessionContext& context, const FolderHeldHooks& hooks)
{
    const FolderHeldHook& afterHeld = hooks.AfterHeld;
    session.Log(u"1.43", u"File send requested.");
    const std::u16string text = PayloadText(session.Frames(), context.Utf8);
    const char16_t mode = text.empty() ? u'\0' : text[0];
    const std::u16string_view list = text.size() > 1 ? std::u16string_view(text).substr(1) : std::u16string_view();
    const int32_t type = session.Session().CompressionType;
    for (int32_t n = 0;; ++n) {
        const std::u16string entry = GetField(list, n, u'\r');
        if (entry.empty())
            return HandlerExit::ReadEndFrame;
        const TerminalPath source = ResolveTerminalPath(entry, context, u"ToPDA", session.Drives());
        CheckedPath folder;
        CheckRequestPath(session, PermissionSendFiles, source, true, folder,
                         [&] { RunHook(hooks.BeforeHeld, RequestKind::FileToTerminal); });
        if (!folder.Ok)
            return RefusePath(session, u"1.257", u"Send file from folder ", folder.Shown);
        // A folder that is not held holds nothing to send: no path of it is opened.
        if (folder.Held.Fd() < 0) {
            session.SendCode(u"37", u"File not found!");
            session.Log(u"1.45", u"File not found " + LogExcerpt(JoinPath(folder.RealFolder, source.Name)));
            return HandlerExit::EndFailed;
        }
        // The file on disk whose name differs only in case when none has the terminal's
        // spelling; the wire keeps the terminal's name.
        const std::u16string spelled = ResolveNameCase(JoinPath(folder.RealFolder, source.Name));
        const std::u16string name = spelled.substr(spelled.rfind(u'/') + 1);
        const PathResult real = RealFile(folder, name, OwnFiles(session));
        if (!real)
            return RefusePath(session, u"1.257", u"Send file from folder ", folder.Shown);
        const std::u16string path = JoinPath(folder.RealFolder, name);
        struct stat st = {};
        // The engine's work files (a sent file on its way out, packages in progress) are not
        // the terminal's. The file is opened once, never through a link: a name a member of the
        // service's group swaps meanwhile sends nothing else.
        // In the folder held since the check; a link to a file below it is reached from there,
        // one folder at a time.
        if (afterHeld)
            afterHeld(RequestKind::FileToTerminal);
        const std::u16string lead = JoinPath(folder.RealFolder, u"");
        const std::u16string inFolder = real.path.substr(std::min(lead.size(), real.path.size()));
        int sourceFolder = -1;
        const int sourceFd = IsEngineWorkName(name) || InEngineWorkFolder(folder.RealFolder)
                                 ? -1
                                 : OpenFileToSendAt(folder.Held.Fd(), ToUtf8(inFolder), st, &sourceFolder);
        if (sourceFd < 0) {
            session.SendCode(u"37", u"File not found!");
            session.Log(u"1.45", u"File not found " + LogExcerpt(path));
            return HandlerExit::EndFailed;
        }
        const UniqueFd closeSource(sourceFd);
        const UniqueFd closeSourceFolder(sourceFolder);

        HeldWorkFolder held;
        OpenTempFolder(session, context, u"ToPDA", held);
        const std::u16string temp = held.Path();
        session.SetRequestStatus(u"Sending file...");
        session.Log(u"1.46", LogExcerpt(path));

        const std::u16string packed = source.Name + (type == kCompressionLzma ? u".LZM" : u".ZIP");
        // The package takes a name of its own when the terminal's name with the extension is
        // longer than the file system allows; the wire still carries the terminal's name.
        const std::u16string local = ToUtf8(packed).size() > NAME_MAX ? std::u16string(u"package.tmp") : packed;
        const bool packedAlready = EndsWithNoCase(source.Name, u".ZIP") || EndsWithNoCase(source.Name, u".VZP");
        const int32_t level = packedAlready ? 0 : session.Settings().CompressionLevel;
        session.StartKeepAlive();
        std::u16string packError;
        int packageFd = -1;
        {
            // A long pack must not hold up the engine's stop.
            const CompressionStopScope stopScope(session.Session().EngineStop);
            packError = CompressForSession(session, type, level, sourceFd, real.path, JoinPath(temp, local), &packageFd);
        }
        // Sent from the descriptor it was written with, never opened again by its name.
        const UniqueFd closePackage(packageFd);
        session.StopKeepAlive();
        if (!packError.empty()) {
            session.SendCode(u"37", u"Error compressing file!\r\n" + packError);
            held.Remove();
            session.Log(u"1.47", u"Error compressing file!", packError);
            return HandlerExit::EndFailed;
        }

        std::u16string error;
        int64_t packedSize = 0;
        const bool sent =
            SendFile(session, mode, packed, temp, session.Session().Tries(), context.Utf8, error, &packedSize, local,
                     packageFd);
        held.Remove();
        if (!sent) {
            session.Log(u"1.48", u"Error sending file!\r\n" + error);
            return HandlerExit::EndFailed;
        }
        session.Log(u"1.49", u"File sent.", Widen(std::to_string(packedSize)) + u" bytes");
        if (mode == u'D') {
            // Only the file that was sent: one rewritten or replaced meanwhile stays unsent.
            // In the folder it was sent from, whatever a member of the service's group puts
            // under that folder's name meanwhile.
            const std::string sentPath = ToUtf8(real.path);
            const size_t slash = sentPath.rfind('/');
            const int rc = DeleteSentFile(sourceFolder, sentPath.substr(0, slash), sentPath.substr(slash + 1), st);
            if (rc == 0)
                session.Log(u"1.50", u"Deleted file " + LogExcerpt(path));
            else if (rc == ESTALE)
                session.Log(u"1.323", u"The file was changed while it was sent; it stays for the next request: " +
                                          LogExcerpt(path));
            else
                session.Log(u"1.51", u"Error deleting file " + LogExcerpt(path), GetLastErrorText(rc));
        }
        session.SetRequestStatus(u"Sent file", path);
    }
}

// A listing that could not hold what it needs: "37" with the reason, as the other failures of the
// file requests answer, and nothing at all once the engine stops or the terminal has left.
HandlerExit RefuseListing(CSincroniza& session, const CListingHold& memory, std::u16string_view pattern)
{
    std::u16string reason;
    switch (memory.Ended()) {
    case CListingHold::End::BeyondShare:
        reason =
            u"the terminal's listings need more than its share of the listing memory (ListingSessionMemory)";
        break;
    case CListingHold::End::NoRoom:
        reason = u"the engine's listing memory is in use";
        break;
    case CListingHold::End::Stopped:
        reason = u"the engine stops";
        break;
    default:
        reason = u"the terminal has left";
        break;
    }
    const std::u16string error = u"Not enough listing memory: " + reason;
    session.Log(u"1.336", u"Error listing files! " + LogExcerpt(pattern),
                error + u"; it held " + Widen(std::to_string(memory.Peak())) + u" bytes of a share of " +
                    Widen(std::to_string(ListingMemory().Share())));
    if (memory.Ended() == CListingHold::End::BeyondShare || memory.Ended() == CListingHold::End::NoRoom)
        session.SendCode(u"37", u"Error listing files!\r\n" + error);
    return HandlerExit::EndFailed;
}

HandlerExit ServeListFiles(CSincroniza& session, SessionContext& context, const FolderHeldHook& afterHeld)
{
    session.Log(u"1.52", u"File list requested.");
    session.SetRequestStatus(u"Listing files...");
    const std::u16string text = PayloadText(session.Frames(), context.Utf8);
    const bool recursive = !text.empty() && text[0] == u'S';
    const std::u16string_view patternText = text.size() > 1 ? std::u16string_view(text).substr(1) : std::u16string_view();
    const TerminalPath pattern = ResolveTerminalPath(patternText, context, u"ToPDA", session.Drives());
    CheckedPath folder;
    CheckRequestPath(session, PermissionListFiles, pattern, false, folder);
    const EngineOwnFiles own = OwnFiles(session);
    if (!folder.Ok || own.Holds(folder.RealFolder))
        return RefusePath(session, u"1.258", u"List files from folder ", folder.Shown);

    if (afterHeld)
        afterHeld(RequestKind::ListFiles);
    session.StartKeepAlive();
    // What the listing holds (the names read, the answer and its encoded copies) comes from the
    // engine's listing memory as it grows, within the terminal's share.
    ReadListingMemorySettings(session.Configuration().ConfigurationsIniPath);
    CListingHold memory(ListingMemory(), session.Session());
    // Entries go back in the terminal's own spelling of the folder, relative to its ToPDA
    // folder when it named none.
    const std::u16string lead = JoinPath(folder.Work(), u"");
    const std::u16string realLead = JoinPath(folder.RealFolder, u"");
    const std::u16string shownLead = pattern.DefaultFolder ? std::u16string() : pattern.TerminalFolder + u"\\";
    std::u16string answer;
    size_t answerBytes = 0; // taken for the answer's text
    // Sub-folders are measured by their paths on disk, as a request would name them.
    const bool listed = ListFilesEach(
        JoinPath(folder.Work(), pattern.Name), recursive, ToUtf8(folder.RealFolder).size(),
        [&](std::u16string_view entry) {
            if (entry.substr(0, lead.size()) == lead)
                entry.remove_prefix(lead.size());
            // Judged by the name it has on disk.
            const std::u16string named = realLead + std::u16string(entry);
            // The engine's own files are never shown, wherever the listing finds them.
            if (own.Holds(named))
                return true;
            // Nor the engine's work files and folders: a sent file on its way out, the packages
            // and unpacks of transfers in progress.
            const size_t slash = named.rfind(u'/');
            if (IsEngineWorkName(std::u16string_view(named).substr(slash + 1)) ||
                InEngineWorkFolder(std::u16string_view(named).substr(0, slash)))
                return true;
            // Only what "36" can name back: a name this session's text cannot carry is left out.
            if (!SessionCarriesName(entry, context.Utf8))
                return true;
            const std::u16string shown = shownLead + ToBackslashes(entry);
            // The answer grows by doubling: the larger text is counted before it is made, the
            // one it is copied from until it is gone.
            const size_t need = answer.size() + (answer.empty() ? 0 : 1) + shown.size();
            if (need > answer.capacity()) {
                const size_t grown = std::max(need, 2 * answer.capacity());
                if (!memory.Take((grown + 1) * sizeof(char16_t)))
                    return false;
                answer.reserve(grown);
                memory.Give(answerBytes);
                answerBytes = (grown + 1) * sizeof(char16_t);
            }
            if (!answer.empty())
                answer += u'*';
            answer += shown;
            return true;
        },
        &memory);
    // It goes out encoded, and the link may copy it once more.
    const bool held =
        listed && memory.Take(static_cast<size_t>(session.Frames().SendCodeBytes(answer, context.Utf8)));
    session.StopKeepAlive();
    if (!held)
        return RefuseListing(session, memory, JoinPath(folder.RealFolder, pattern.Name));

    if (!session.SendCode(u"39", answer)) {
        session.Log(u"1.54", u"Error sending data!" + LogExcerpt(JoinPath(folder.RealFolder, pattern.Name)) + u"\\" + LogExcerpt(answer));
        return HandlerExit::EndFailed;
    }
    session.Log(u"1.55", u"Files listed " + LogExcerpt(answer));
    session.SetRequestStatus(u"Files listed");
    return HandlerExit::ReadEndFrame;
}

} // namespace

TerminalPath ResolveTerminalPath(std::u16string_view text, const SessionContext& context,
                                 std::u16string_view defaultFolder, const PathMapper& drives)
{
    TerminalPath result;
    if (!FitsFileSystemLimits(text)) {
        // Refused as it is: only what a log shows of it is kept, no copy of the whole.
        const size_t last = text.find_last_of(u"\\/");
        result.DefaultFolder = last == std::u16string_view::npos;
        result.Name = LogExcerpt(result.DefaultFolder ? text : text.substr(last + 1));
        if (!result.DefaultFolder) {
            const bool belowProduct = (text[0] == u'\\' || text[0] == u'/') &&
                                      (text.size() < 2 || (text[1] != u'\\' && text[1] != u'/'));
            result.TerminalFolder = LogExcerpt((belowProduct ? context.ProductPath : std::u16string()) +
                                               ReplaceAll(LogExcerpt(text.substr(0, last)), u"/", u"\\"));
        }
        return result;
    }
    const std::u16string path = ReplaceAll(text, u"/", u"\\");
    const size_t last = path.rfind(u'\\');
    PathResult folder;
    if (last == std::u16string::npos) {
        result.Name = path;
        result.DefaultFolder = true;
        folder = NormalizePosixPath(JoinPath(context.TerminalFolder, defaultFolder));
    } else {
        std::u16string folderText = path.substr(0, last);
        result.Name = path.substr(last + 1);
        const bool belowProduct = path[0] == u'\\' && (path.size() < 2 || path[1] != u'\\');
        if (belowProduct) {
            result.TerminalFolder = context.ProductPath + folderText;
            // Without a product path such a text would name the program folder, whose terminal
            // folders stay reachable only through the forms without a leading separator.
            if (context.ProductPath.empty())
                return result;
            folder = drives.MapPath(folderText.empty() ? std::u16string(u"\\") : folderText, context.ProductFolder);
        } else {
            result.TerminalFolder = folderText;
            // "C:" alone is the root of the drive.
            if (!folderText.empty() && folderText.back() == u':')
                folderText += u'\\';
            folder = drives.MapPath(folderText, context.ProductFolder);
        }
    }
    // Mapped below a product path or a drive's folder, the path must still fit.
    if (folder && ToUtf8(folder.path).size() + 1 + ToUtf8(result.Name).size() < PATH_MAX) {
        result.Ok = true;
        result.Folder = folder.path;
    }
    return result;
}

HandlerExit ServeFileRequest(RequestKind kind, CSincroniza& session, SessionContext& context,
                             const FolderHeldHooks& hooks)
{
    switch (kind) {
    case RequestKind::FileFromTerminal:
        return ServeSendFileToPc(session, context, hooks);
    case RequestKind::FileToTerminal:
        return ServeGetFileFromPc(session, context, hooks);
    default:
        return ServeListFiles(session, context, hooks.AfterHeld);
    }
}

} // namespace tess
