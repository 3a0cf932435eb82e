#include "engine/session/Synchronisation.h"

#include "common/DateHelpers.h"
#include "common/FileHelpers.h"
#include "common/PathMapper.h"
#include "common/TextHelpers.h"
#include "common/TransferCompression.h"
#include "common/UniqueFd.h"
#include "engine/host/CommandLinePaths.h"
#include "engine/host/DadosCarregados.h"
#include "engine/services/EngineFiles.h"
#include "engine/services/FileTransfer.h"
#include "engine/services/RunApplication.h"
#include "engine/session/ListingMemory.h"
#include "engine/session/SecurityPolicy.h"
#include "platform/RootStart.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace tess
{
namespace
{

constexpr char16_t kKeepAliveCode[] = u"96";
constexpr char16_t kWaitCode[] = u"99";

std::u16string JoinPath(std::u16string_view folder, std::u16string_view name)
{
    std::u16string path(folder);
    if (path.empty() || path.back() != u'/')
        path += u'/';
    path += name;
    return path;
}

std::u16string Quoted(std::u16string_view text) { return u"\"" + std::u16string(text) + u"\""; }

std::u16string CopyMessage(std::u16string_view lead, std::u16string_view source, std::u16string_view target)
{
    return std::u16string(lead) + u" " + Quoted(source) + u" to " + Quoted(target);
}

// The entry itself: a link a member of the service's group put in a terminal's folder would send
// whatever file the engine's account may read.
bool IsRegularFile(std::u16string_view path)
{
    struct stat st = {};
    return ::lstat(ToUtf8(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The names of one listing of a terminal's folder and what they hold of the listing memory, given
// back with them: a terminal fills its ToPC, and the office its ToPDA, with as many files as the
// disk takes.
struct CountedNames
{
    explicit CountedNames(IListingMemory& memory) : Memory(memory) {}
    ~CountedNames() { Release(); }
    CountedNames(const CountedNames&) = delete;
    CountedNames& operator=(const CountedNames&) = delete;
    void Release()
    {
        std::vector<std::u16string>().swap(Names);
        Memory.Give(Bytes);
        Bytes = 0;
    }
    IListingMemory& Memory;
    std::vector<std::u16string> Names;
    size_t Bytes = 0;
};

// The names of the files of `folder` (no sub-folders), sorted without regard to case; the
// engine's work files (a sent file on its way out, a copy on its way in) are not among them.
// Counted in `names`' memory as they are read; false when it cannot hold them.
bool FileNames(std::u16string_view folder, CountedNames& names)
{
    names.Release();
    return ListFilesEach(
        JoinPath(folder, u"*"), false, SIZE_MAX,
        [&](std::u16string_view path) {
            const size_t slash = path.rfind(u'/');
            const std::u16string_view name = slash == std::u16string_view::npos ? path : path.substr(slash + 1);
            if (name.empty() || IsEngineWorkName(name) || !IsRegularFile(JoinPath(folder, name)))
                return true;
            // The string, its text and the vector's room for it, which may double.
            const size_t bytes = 2 * sizeof(std::u16string) + (name.size() + 1) * sizeof(char16_t);
            if (!names.Memory.Take(bytes))
                return false;
            names.Bytes += bytes;
            names.Names.emplace_back(name);
            return true;
        },
        &names.Memory);
}

// The name in `folder` that equals `wanted` without regard to case; empty when none.
std::u16string FindNoCase(const std::vector<std::u16string>& names, std::u16string_view wanted)
{
    for (const std::u16string& name : names)
        if (EqualsNoCase(name, wanted))
            return name;
    return {};
}

// The in-use entry, released exactly once on every way out.
class InUseHold
{
public:
    InUseHold(CInUseList& list, int32_t terminal, std::u16string folder)
        : list_(list), terminal_(terminal), folder_(std::move(folder))
    {
    }
    ~InUseHold() { Release(); }
    InUseHold(const InUseHold&) = delete;
    InUseHold& operator=(const InUseHold&) = delete;
    void Release()
    {
        if (held_)
            list_.Remove(terminal_, folder_);
        held_ = false;
    }
    void Held() { held_ = true; }

private:
    CInUseList& list_;
    int32_t terminal_;
    std::u16string folder_;
    bool held_ = false;
};

class Synchronisation
{
public:
    Synchronisation(CSincroniza& session, SessionContext& context, CInUseList& inUse,
                    std::chrono::seconds instanceWaitBound, const SynchronisationFolderHook& afterFolderHeld)
        : session_(session), context_(context), info_(session.Session()), instanceWaitBound_(instanceWaitBound),
          hold_(inUse, session.Session().TerminalNumber, context.TerminalFolder), inUse_(inUse),
          afterFolderHeld_(afterFolderHeld), listing_(ListingMemory(), session.Session()), pending_(listing_)
    {
        ReadListingMemorySettings(session.Configuration().ConfigurationsIniPath);
        toPC_ = JoinPath(context.TerminalFolder, u"ToPC");
        toPCBackup_ = JoinPath(context.TerminalFolder, u"ToPC_BO");
        toPDA_ = JoinPath(context.TerminalFolder, u"ToPDA");
        toPDABackup_ = JoinPath(context.TerminalFolder, u"ToPDA_BO");
    }

    HandlerExit Run()
    {
        session_.Log(u"1.67", u"File syncronization requested.");
        if (!session_.CheckPermission(PermissionSynchronize, u"", u"", u"", u"", u"")) {
            session_.Log(u"1.263", u"Synchronize permission denied by Tessaline security policy!");
            session_.SendCode(u"97", u"Permission denied by Tessaline security policy!", 0);
            return HandlerExit::EndFailed;
        }
        if (!Acquire())
            return HandlerExit::EndFailed;
        session_.Log(u"1.68", u"Receiving files");
        if (!Receive() || !BackupReceived() || !RunApplication1() || !BackupToSend() || !SendAll()) {
            LogWithheldBeyondTheBound();
            return HandlerExit::EndFailed;
        }
        return HandlerExit::ReadEndFrame;
    }

private:
    bool Acquire()
    {
        const CSessionWait wait(info_);
        const InUseWait got = inUse_.Acquire(info_.TerminalNumber, context_.TerminalFolder, wait,
                                             [this] { return session_.SendCode(kWaitCode, u"", 0); });
        switch (got) {
        case InUseWait::Acquired:
            hold_.Held();
            if (!HoldFolder(toPC_, heldToPC_) || !HoldFolder(toPDA_, heldToPDA_))
                return false;
            // Only a session holding this entry works in the two Temp folders: whatever they
            // hold now is what an engine killed in mid-transfer left, never a file in use.
            DeleteFolderTreeAt(heldToPC_.Fd(), "Temp");
            DeleteFolderTreeAt(heldToPDA_.Fd(), "Temp");
            return WorkFoldersFree();
        case InUseWait::LinkLost:
            session_.Log(u"1.87", u"Communication error or connection lost!");
            return false;
        case InUseWait::TimedOut:
            session_.Log(u"1.322", u"Timeout waiting for another session of this terminal to end its synchronization!");
            session_.SendCode(u"97", u"", 0);
            return false;
        case InUseWait::Stopped:
            return false;
        }
        return false;
    }

    // One of the terminal's four folders (ToPC, ToPC_BO, ToPDA, ToPDA_BO), made when missing,
    // judged and held from the first time the synchronisation needs it to its end: listed, read,
    // written, renamed and deleted in only through the held descriptor (its Path(), or Fd()), so
    // a member of the service's group who swaps it for a link meanwhile leads nothing into, out of
    // or away from the link's folder. One that cannot be held ends the synchronisation with "97";
    // a link in the way is named in the log.
    bool HoldFolder(const std::u16string& folder, HeldFolder& held)
    {
        if (held.Fd() >= 0)
            return true;
        MakeFolderInPlace(ToUtf8(folder), 0777);
        if (HoldTerminalFolder(session_, held, folder, folder)) {
            if (afterFolderHeld_)
                afterFolderHeld_(folder);
            return true;
        }
        const int error = errno;
        if (held.RefusedLink().empty()) {
            const std::u16string what = error == ENOTDIR
                                            ? u" is taken by a file! Remove or rename it to synchronize this terminal."
                                            : u" cannot be opened!";
            session_.Log(u"1.324", u"The synchronization's folder " + Quoted(folder) + what, GetLastErrorText(error));
        }
        session_.SendCode(u"97", u"", 0);
        return false;
    }

    // A work folder, made and opened from its folder's descriptor, never through a link, and held
    // for the rest of the synchronisation: a member of the service's group who swaps it for a link
    // meanwhile leads no package, unpack or sent file elsewhere, since everything reaches it
    // through the descriptor. Something other than a folder under its name (a file put there on
    // the server) is said in the log and never removed: it is not the engine's. So is a folder of
    // someone else's that the account cannot empty and make afresh as its own.
    bool HoldWorkFolder(const std::u16string& folder, const HeldFolder& parent, HeldWorkFolder& hold)
    {
        if (hold.IsOpen() || hold.Open(parent, u"Temp"))
            return true;
        const bool notAFolder = errno == ELOOP || errno == ENOTDIR;
        const std::u16string what =
            notAFolder ? u" is taken by a file! Remove or rename it to synchronize this terminal."
                       : u" is not the server's own and cannot be made so! Remove it to synchronize this terminal.";
        session_.Log(u"1.324", u"The synchronization's work folder " + Quoted(JoinPath(folder, u"Temp")) + what);
        session_.SendCode(u"97", u"", 0);
        return false;
    }

    bool WorkFoldersFree()
    {
        const std::pair<const std::u16string*, const HeldFolder*> folders[] = {{&toPC_, &heldToPC_},
                                                                              {&toPDA_, &heldToPDA_}};
        for (const auto& [folder, held] : folders) {
            const std::u16string work = JoinPath(*folder, u"Temp");
            struct stat st = {};
            if (::fstatat(held->Fd(), "Temp", &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
                session_.Log(u"1.324",
                             u"The synchronization's work folder " + Quoted(work) +
                                 u" is taken by a file! Remove or rename it to synchronize this terminal.");
                session_.SendCode(u"97", u"", 0);
                return false;
            }
        }
        return true;
    }

    // The code of the frame in hand; empty after a failed read.
    std::u16string Code() const { return frameRead_ ? session_.Frames().RequestCode() : std::u16string(); }
    void ReadNext() { frameRead_ = session_.ReceiveFrame(); }

    bool Receive()
    {
        for (;;) {
            session_.SetRequestStatus(u"Receiving files...");
            const std::u16string code = Code();
            const std::u16string text = frameRead_ ? PayloadText(session_.Frames(), context_.Utf8) : u"";
            if (code == u"07") {
                filesWanted_ = StringToInt(text);
                session_.Log(u"1.69", u"Received all files");
                session_.SetRequestStatus(u"Received all files");
                return true;
            }
            if (code == u"03") {
                if (!HoldWorkFolder(toPC_, heldToPC_, toPCTemp_))
                    return false;
                const char16_t mode = text.empty() ? u'\0' : text[0];
                const int64_t size = text.size() > 1 ? StringToInt(std::u16string_view(text).substr(1, 10)) : 0;
                const std::u16string name = text.size() > 11 ? text.substr(11) : std::u16string();
                session_.Log(u"1.70", u"Receiving: " + LogExcerpt(name));
                // A transfer file's backup copy goes to ToPC_BO, held before anything is stored.
                if (TakesBackupCopy(StoredNameOf(name)) && !HoldFolder(toPCBackup_, heldToPCBackup_))
                    return false;
                // ReceiveFile refuses a name that holds a separator, ":", NUL or is "." or
                // "..", so nothing is ever stored outside ToPC.
                const int32_t rc = ReceiveFile(session_, mode, name, size, toPCTemp_.Path(), heldToPC_.Path(),
                                               heldToPCBackup_.Path());
                if (rc == ReceiveStored) {
                    session_.Log(u"1.72", u"Received: " + LogExcerpt(name));
                    ReadNext();
                    continue;
                }
                session_.Log(u"1.71", u"Error receiving: " + LogExcerpt(name));
                if (rc == ReceiveRefused) {
                    ReadNext();
                    if (Code() == u"03") {
                        session_.Log(u"1.168", u"Retry... " + LogExcerpt(name));
                        continue;
                    }
                }
                return false;
            }
            if (code == u"97") {
                const CFrameLayer& frames = session_.Frames();
                session_.Log(u"1.213",
                             u"Client requested communication to abort due to a client side or communication error!",
                             frames.PayloadLength() > 0 ? Utf8ToString(frames.Payload(), frames.PayloadLength())
                                                        : std::u16string());
                return false;
            }
            session_.Log(u"1.73", u"Invalid function request received! (" + code + u")");
            return false;
        }
    }

    // A dated copy: base + "_" + date + "_" + time + extension; a name that is taken gets
    // "_1", "_2"... before the extension, never an overwrite.
    bool DatedCopy(std::u16string_view source, std::u16string_view folder, std::u16string_view base,
                   std::u16string_view extension, std::u16string_view failedNumber, std::u16string_view copiedNumber)
    {
        std::u16string date;
        std::u16string time;
        GetLocalDateTimeText(&date, &time);
        const std::u16string name = std::u16string(base) + u"_" + date + u"_" + time;
        std::u16string chosen;
        const int rc = CopyUnderFreeName(source, folder, [&](int n) {
            return JoinPath(folder, n == 0 ? name + std::u16string(extension)
                                           : name + u"_" + IntToString(n) + std::u16string(extension));
        }, chosen);
        if (rc != 0) {
            session_.Log(failedNumber, CopyMessage(u"Error copying file", source, chosen), GetLastErrorText(rc));
            return false;
        }
        session_.Log(copiedNumber, CopyMessage(u"Copyed file", source, chosen));
        return true;
    }

    // A copy under the same name; one that appeared meanwhile counts as done.
    bool SameNameCopy(std::u16string_view source, std::u16string_view target, std::u16string_view failedNumber,
                      std::u16string_view copiedNumber, std::u16string_view additional)
    {
        std::u16string chosen;
        const size_t slash = target.rfind(u'/');
        const int rc =
            CopyUnderFreeName(source, target.substr(0, slash), [&](int) { return std::u16string(target); }, chosen, 1);
        if (rc != 0 && rc != EEXIST) {
            session_.Log(failedNumber, CopyMessage(u"Error copying file", source, target), GetLastErrorText(rc));
            return false;
        }
        if (rc == 0)
            session_.Log(copiedNumber, CopyMessage(u"Copyed file", source, target), additional);
        return true;
    }

    bool BackupReceived()
    {
        const std::u16string toPC = heldToPC_.Path();
        CountedNames listed(listing_);
        if (!FileNames(toPC, listed))
            return ListingRefused(toPC_);
        const std::vector<std::u16string>& names = listed.Names;
        const std::u16string transfer = FindNoCase(names, u"TRF_B_A.TXT");
        if (!transfer.empty() &&
            (!HoldFolder(toPCBackup_, heldToPCBackup_) ||
             !DatedCopy(JoinPath(toPC, transfer), heldToPCBackup_.Path(), u"TRF_B_A", u".TXT", u"1.74", u"1.75")))
            return false;
        // The databases the terminal left: TRF_B_A*.SDF and ETRF_B_A*.SDF alike.
        for (const std::u16string& name : names) {
            const std::u16string upper = ToUpper(name);
            if ((upper.rfind(u"TRF_B_A", 0) != 0 && upper.rfind(u"ETRF_B_A", 0) != 0) || !EndsWithNoCase(upper, u".SDF"))
                continue;
            if (!HoldFolder(toPCBackup_, heldToPCBackup_))
                return false;
            const std::u16string toPCBackup = heldToPCBackup_.Path();
            if (FileExists(JoinPath(toPCBackup, name)))
                continue;
            if (!SameNameCopy(JoinPath(toPC, name), JoinPath(toPCBackup, name), u"1.233", u"1.234",
                              u"This should have already been done. Maybe Haskwell had already imported, but DER "
                              u"Uvariz did not and file was still there."))
                return false;
            const std::u16string journal = name + u"-journal";
            if (IsRegularFile(JoinPath(toPC, journal)) &&
                !SameNameCopy(JoinPath(toPC, journal), JoinPath(toPCBackup, journal), u"1.235", u"1.236", u""))
                return false;
        }
        return true;
    }

    bool RunApplication1()
    {
        const CConnectionSettings& settings = session_.Settings();
        const ProductConfig& product = context_.Product;
        const Application2List lists[] = {
            {settings.Application1, settings.TimeoutApplication1, settings.ParallelApplication1,
             settings.IgnoreExitCodeApplication1},
            {product.Application1, product.TimeoutApplication1, product.ParallelApplication1,
             product.IgnoreExitCodeApplication1}};
        const CommandPlaceholders values{IntToString(info_.TerminalNumber), info_.ProductCode, info_.ClientVersion,
                                         info_.User};
        for (int source = 0; source < 2; ++source) {
            for (const Application2Entry& entry : ParseApplication2List(lists[source])) {
                const std::u16string shown = ShowCommand(entry.Command, values);
                if (source == 0)
                    session_.Log(u"1.76", u"Executing connection application 1: " + LogExcerpt(shown));
                else
                    session_.Log(u"1.77", u"Executing product application 1: " + LogExcerpt(shown));
                session_.SetRequestStatus(u"Executing:", shown);
                std::u16string exitCode;
                std::u16string error;
                std::u16string refusal;
                const std::vector<std::u16string> argv = PrepareCommand(entry.Command, values, &refusal);
                const int32_t rc = refusal.empty() ? RunSessionProgram(session_, argv, entry, true,
                                                                       instanceWaitBound_, exitCode, error)
                                                   : RunNotStarted;
                if (!refusal.empty())
                    error = refusal;
                switch (rc) {
                case RunEngineStopping:
                    return false;
                case RunLinkLost:
                    session_.Log(u"1.78", u"Communication error or connetion lost!");
                    return false;
                case RunNotStarted:
                    session_.Log(u"1.79", u"Error executing application: " + error);
                    session_.SendCode(u"97", u"", 0);
                    return false;
                case RunTimedOut:
                    session_.Log(u"1.80", u"Timeout waiting for application to exit!");
                    session_.SendCode(u"97", u"", 0);
                    return false;
                default:
                    break;
                }
                session_.Log(u"1.81", u"Application exited with code " + exitCode);
                session_.SetRequestStatus(u"Finished application.", shown);
                if (!entry.IgnoreExitCode && StringToInt(exitCode) != 0) {
                    session_.SendCode(u"97", u"", 0);
                    return false;
                }
            }
        }
        return true;
    }

    bool BackupToSend()
    {
        session_.Log(u"1.82", u"Sending files");
        const std::u16string toPDA = heldToPDA_.Path();
        CountedNames listed(listing_);
        if (!FileNames(toPDA, listed))
            return ListingRefused(toPDA_);
        const std::vector<std::u16string>& names = listed.Names;
        const std::u16string text = FindNoCase(names, u"TRF_A_B.TXT");
        if (!text.empty() &&
            (!HoldFolder(toPDABackup_, heldToPDABackup_) ||
             !DatedCopy(JoinPath(toPDA, text), heldToPDABackup_.Path(), u"TRF_A_B", u".TXT", u"1.83", u"1.84")))
            return false;
        struct Database
        {
            const char16_t* Base;
            const char16_t* Failed[2];
            const char16_t* Copied[2];
        };
        const Database databases[] = {{u"TRF_A_B", {u"1.198", u"1.200"}, {u"1.199", u"1.201"}},
                                      {u"ETRF_A_B", {u"1.227", u"1.229"}, {u"1.228", u"1.230"}}};
        for (const Database& database : databases) {
            const std::u16string base(database.Base);
            const std::u16string file = FindNoCase(names, base + u".SDF");
            if (file.empty())
                continue;
            if (!HoldFolder(toPDABackup_, heldToPDABackup_))
                return false;
            const std::u16string toPDABackup = heldToPDABackup_.Path();
            if (!DatedCopy(JoinPath(toPDA, file), toPDABackup, base, u".SDF", database.Failed[0], database.Copied[0]))
                return false;
            const std::u16string journal = FindNoCase(names, base + u".SDF-JOURNAL");
            if (!journal.empty() && !DatedCopy(JoinPath(toPDA, journal), toPDABackup, base, u".SDF-JOURNAL",
                                               database.Failed[1], database.Copied[1]))
                return false;
        }
        return true;
    }

    // The next file of ToPDA to send, exactly as it is named; files that could not be deleted
    // after they were sent are left out for the rest of the session. ToPDA is listed again only
    // once the names of the last listing are spent, so a folder of many files is listed a few
    // times per synchronisation, not once per file sent.
    std::u16string NextFile(const EngineOwnFiles& own)
    {
        std::u16string next;
        for (bool listed = false; next.empty();) {
            if (pendingAt_ >= pending_.Names.size()) {
                if (listed) {
                    LogWithheldBeyondTheBound();
                    break;
                }
                listed = true;
                pendingAt_ = 0;
                if (!FileNames(heldToPDA_.Path(), pending_)) {
                    pending_.Release();
                    listingRefused_ = true;
                    break;
                }
                continue;
            }
            std::u16string name = std::move(pending_.Names[pendingAt_++]);
            // A ToPDA folder that leads among the engine's own files never hands them out.
            if (EqualsNoCase(name, u"THUMBS.DB") || skipped_.count(name) != 0 ||
                own.Holds(JoinPath(heldToPDA_.Path(), name)))
                continue;
            // A name the terminal cannot store as it is stays where it is (a session of another
            // text may take it): under a stand-in name it would land on another file of the
            // terminal.
            if (!SessionCarriesName(name, context_.Utf8)) {
                LogWithheld(name);
                skipped_.insert(std::move(name));
                continue;
            }
            // Listed a while ago: the office program may have taken it away since.
            if (!IsRegularFile(JoinPath(heldToPDA_.Path(), name)))
                continue;
            // The terminal takes names equal but for case as one file: a second one would land
            // over the first, so it waits for the next synchronisation.
            if (!sentNoCase_.insert(ToUpper(name)).second) {
                skipped_.insert(std::move(name));
                continue;
            }
            next = std::move(name);
        }
        return next;
    }

    // A listing of one of its folders that the terminal's share of the listing memory cannot hold
    // ends the synchronisation ("97" unless the engine stops or the terminal has left); its files
    // stay where they are.
    bool ListingRefused(std::u16string_view folder)
    {
        const CListingHold::End end = listing_.Ended();
        const std::u16string reason =
            end == CListingHold::End::BeyondShare
                ? u"the terminal's listings need more than its share of the listing memory (ListingSessionMemory)"
            : end == CListingHold::End::NoRoom  ? u"the engine's listing memory is in use"
            : end == CListingHold::End::Stopped ? u"the engine stops"
                                                : u"the terminal has left";
        session_.Log(u"1.336", u"Error listing files! " + LogExcerpt(folder),
                     u"Not enough listing memory: " + reason + u"; it held " +
                         Widen(std::to_string(listing_.Peak())) + u" bytes of a share of " +
                         Widen(std::to_string(ListingMemory().Share())));
        if (end == CListingHold::End::BeyondShare || end == CListingHold::End::NoRoom)
            session_.SendCode(u"97", u"", 0);
        return false;
    }

    // A few lines per synchronisation name the files left unsent; the rest are counted in one.
    static constexpr int64_t kWithheldLines = 16;
    void LogWithheld(const std::u16string& name)
    {
        if (withheld_++ < kWithheldLines)
            session_.Log(kLogNameNotCarried,
                         u"File not sent, the terminal cannot store it under its name: " + NameForLog(name));
        else
            lastWithheld_ = name;
    }
    void LogWithheldBeyondTheBound()
    {
        if (withheld_ > kWithheldLines)
            session_.Log(kLogNameNotCarried,
                         IntToString(withheld_ - kWithheldLines) +
                             u" more file(s) not sent, the terminal cannot store them under their names; the last: " +
                             NameForLog(lastWithheld_));
        withheld_ = 0;
        lastWithheld_.clear();
    }

    // The file leaves its name before it is compared: whatever is written under the name from
    // then on is a new file and stays. Only the file that was sent is deleted; one put in its
    // place while it was sent goes back for the next session. All of it in the folder the file
    // was sent from (`folder`), whatever is put under ToPDA's name meanwhile.
    void RemoveSent(const std::u16string& name, int folder, const struct stat& sent)
    {
        const int rc = DeleteSentFile(folder, ToUtf8(toPDA_), ToUtf8(name), sent);
        if (rc == 0 || rc == ENOENT)
            return; // deleted, or gone already
        // Sent once is enough: the next listing would hand it out again and again.
        skipped_.insert(name);
        if (rc == ESTALE)
            session_.Log(u"1.323", u"The file was replaced while it was sent; the new file stays for the next "
                                   u"session: " + name);
        else
            session_.Log(u"1.91", u"Error deleting sent file!", GetLastErrorText(rc));
    }

    bool SendAll()
    {
        if (!HoldWorkFolder(toPDA_, heldToPDA_, toPDATemp_))
            return false;
        const std::u16string temp = toPDATemp_.Path();
        if (filesWanted_ == 0)
            session_.Log(u"1.85", u"Client did not request files!");
        else
            session_.Log(u"1.86", u"Sending files.");
        const int32_t type = info_.CompressionType;
        const EngineOwnFiles own(session_.Configuration().ProgramFolder, session_.Drives());
        for (;;) {
            session_.SetRequestStatus(u"Sending files...");
            const std::u16string name = filesWanted_ != 0 ? NextFile(own) : std::u16string();
            if (listingRefused_)
                return ListingRefused(toPDA_);
            if (name.empty())
                break;
            session_.Log(u"1.88", u"Sending file: " + LogExcerpt(name));
            session_.SetRequestStatus(u"Sending file...", name);

            // What was sent, to tell it from a file put in its place meanwhile (the office
            // program writes a new ToPDA file under the same name): opened once, never through a
            // link nor waiting on a FIFO a member of the service's group swapped in; packed,
            // compared and deleted as that one file.
            struct stat sentFile
            {
            };
            int sourceFolder = -1;
            const int sourceFd = OpenFileToSendAt(heldToPDA_.Fd(), ToUtf8(name), sentFile, &sourceFolder);
            if (sourceFd < 0) {
                skipped_.insert(name);
                continue;
            }
            const UniqueFd closeFolder(sourceFolder);

            const std::u16string packed = name + (type == kCompressionLzma ? u".LZM" : u".ZIP");
            // A name that fits only without the extension is packed under a name of its own;
            // the terminal still gets its name.
            const std::u16string local = ToUtf8(packed).size() > NAME_MAX ? std::u16string(u"package.tmp") : packed;
            const bool packedAlready = EndsWithNoCase(name, u".ZIP") || EndsWithNoCase(name, u".VZP");
            const int32_t level = packedAlready ? 0 : session_.Settings().CompressionLevel;
            session_.StartKeepAlive();
            std::u16string packError;
            int packageFd = -1;
            {
                // A long pack must not hold up the engine's stop.
                const CompressionStopScope stopScope(info_.EngineStop);
                packError = CompressForSession(session_, type, level, sourceFd, JoinPath(toPDA_, name),
                                               JoinPath(temp, local), &packageFd);
            }
            // Sent from the descriptor it was written with, never opened again by its name.
            const UniqueFd closePackage(packageFd);
            ::close(sourceFd);
            session_.StopKeepAlive();
            if (CSessionWait(info_).Stopping())
                return false;
            if (!packError.empty()) {
                session_.SendCode(u"97", u"", 0);
                const std::u16string shown = JoinPath(JoinPath(toPDA_, u"Temp"), name);
                session_.Log(u"1.89", u"Error compressing file: " + LogExcerpt(shown), packError);
                return false;
            }
            std::u16string error;
            int64_t size = 0;
            if (!SendFile(session_, SendModeOf(name), packed, temp, info_.Tries(), context_.Utf8, error, &size, local,
                          packageFd)) {
                session_.Log(u"1.90", u"Error sending file!", error);
                return false;
            }
            session_.Log(u"1.200", u"File sent.", IntToString(size) + u" bytes");
            RemoveSent(name, sourceFolder, sentFile);
        }
        session_.SetRequestStatus(u"Sent all files");
        if (!session_.SendCode(u"07", u"1", context_.Utf8)) {
            session_.Log(u"1.87", u"Communication error or connection lost!");
            return false;
        }
        if (filesWanted_ != 0)
            session_.Log(u"1.92", u"Sent all files.");
        hold_.Release();
        context_.SynchronizationDone = true;
        return true;
    }

    CSincroniza& session_;
    SessionContext& context_;
    const CSessionInfo& info_;
    std::chrono::seconds instanceWaitBound_;
    InUseHold hold_;
    CInUseList& inUse_;
    SynchronisationFolderHook afterFolderHeld_;
    std::u16string toPC_, toPCBackup_, toPDA_, toPDABackup_;
    HeldFolder heldToPC_, heldToPCBackup_, heldToPDA_, heldToPDABackup_;
    HeldWorkFolder toPCTemp_, toPDATemp_;
    bool frameRead_ = true; // the request frame itself is the first frame
    int64_t filesWanted_ = 0;
    std::set<std::u16string> skipped_;
    CListingHold listing_;  // the synchronisation's listings of its folders, for its terminal
    CountedNames pending_;  // the last listing of ToPDA, looked at up to pendingAt_
    size_t pendingAt_ = 0;
    bool listingRefused_ = false;
    std::set<std::u16string> sentNoCase_; // names handed out in this synchronisation, upper-cased
    int64_t withheld_ = 0;               // files left unsent for their names in this synchronisation
    std::u16string lastWithheld_;
};

} // namespace

char16_t SendModeOf(std::u16string_view name)
{
    if (EqualsNoCase(name, u"TRF_A_B.TXT") || EqualsNoCase(name, u"TRF_A_B_BO.TXT") || EndsWithNoCase(name, u".MFD") ||
        EndsWithNoCase(name, u".FWF"))
        return u'A';
    return u'R';
}

int32_t RunSessionProgram(CSincroniza& session, const std::vector<std::u16string>& argv,
                          const Application2Entry& entry, bool keepAlives, std::chrono::seconds instanceWaitBound,
                          std::u16string& exitCode, std::u16string& error)
{
    exitCode.clear();
    error.clear();
    if (argv.empty()) {
        error = u"Empty command line!";
        return RunNotStarted;
    }
    // Operator-written programs: a drive path maps through [Drives], a POSIX path stays, a
    // bare name is looked up in PATH.
    std::vector<std::u16string> mapped = argv;
    const bool bare = std::none_of(argv[0].begin(), argv[0].end(),
                                   [](char16_t c) { return c == u'/' || c == u'\\' || c == u':'; });
    if (!bare) {
        PathResult path = session.Drives().MapPath(argv[0], u"/");
        if (!path) {
            error = u"Unable to map the program path " + LogExcerpt(argv[0]) + u"!";
            return RunNotStarted;
        }
        mapped[0] = path.path;
    }
    // A root engine judges the program again as it is about to run it: the session's check at
    // identification may lie long behind (files received first), and a folder opened to others
    // since then lets them swap what runs.
    if (RunsAsRoot()) {
        std::vector<ServedPath> paths;
        AddCommandLinePaths(entry.Command, session.Drives(), paths);
        if (const std::string changeable = RootMayNotOpen(paths); !changeable.empty()) {
            error = RootRefusalText(changeable);
            session.Log(kRootRefusalLog, error);
            return RunNotStarted;
        }
    }
    const CSessionInfo& info = session.Session();
    RunApplicationOptions options;
    options.wait = true;
    options.parallel = entry.Parallel;
    options.timeoutSeconds = entry.TimeoutSeconds;
    // An entry without a time-out would wait for ever for another instance to end.
    if (!entry.Parallel && entry.TimeoutSeconds <= 0)
        options.instanceWaitSeconds = static_cast<int32_t>(instanceWaitBound.count());
    options.keepAlives = keepAlives;
    options.waits = CSessionWait(info);
    CDadosCarregados& configuration = session.Configuration();
    const bool logKeepAlive = configuration.LogMode > 0 && configuration.LogKeepAlive;
    KeepAliveSender keepAlive;
    if (keepAlives)
        keepAlive = [&session, logKeepAlive](KeepAlivePhase phase) {
            if (logKeepAlive)
                session.Log(phase == KeepAlivePhase::WaitingForInstance ? u"1.153" : u"1.154", u"Sent Keep Alive.");
            return session.SendCode(kKeepAliveCode, u"", 0);
        };
    return RunApplication(mapped, options, configuration.ApplicationStartLock, keepAlive, exitCode, error);
}

HandlerExit ServeSynchronisation(CSincroniza& session, SessionContext& context, CInUseList& inUse,
                                 std::chrono::seconds instanceWaitBound,
                                 const SynchronisationFolderHook& afterFolderHeld)
{
    Synchronisation synchronisation(session, context, inUse, instanceWaitBound, afterFolderHeld);
    return synchronisation.Run();
}

} // namespace tess
