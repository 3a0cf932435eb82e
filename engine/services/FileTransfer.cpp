#include "engine/services/FileTransfer.h"

#include "common/DateHelpers.h"
#include "common/FileHelpers.h"
#include "common/Ini.h"
#include "common/PathMapper.h"
#include "common/TextHelpers.h"
#include "common/TransferCompression.h"
#include "common/UniqueFd.h"
#include "engine/host/DadosCarregados.h"
#include "engine/link/SessionWait.h"
#include "engine/services/AppendJournal.h"
#include "engine/services/EngineFiles.h"
#include "engine/session/Sincroniza.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <set>
#include <chrono>
#include <map>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tess
{
namespace
{

constexpr int64_t kReceiveLimit = 100000;
constexpr int64_t kSendLimit = 10000;
constexpr int32_t kPieceSize = 1000;
// Package reads and writes go through buffers this large; the wire pieces stay 1000 bytes.
constexpr size_t kIoBuffer = 256 * 1024;
// Numbered names tried before "C" or a backup copy gives up.
constexpr int kMaxNumberedNames = 100000;
// How long an append waits for another session's append to the same file.
constexpr std::chrono::minutes kAppendLockLimit{30};

std::u16string Num(int64_t value) { return Widen(std::to_string(value)); }

std::string Native(std::u16string_view path) { return ToUtf8(path); }

std::u16string JoinPath(std::u16string_view folder, std::u16string_view name)
{
    std::u16string path(folder);
    if (path.empty() || path.back() != u'/')
        path += u'/';
    path += name;
    return path;
}

std::u16string FolderOf(std::u16string_view path)
{
    const size_t slash = path.rfind(u'/');
    if (slash == std::u16string_view::npos)
        return u".";
    return slash == 0 ? std::u16string(u"/") : std::u16string(path.substr(0, slash));
}

std::u16string NameOf(std::u16string_view path)
{
    const size_t slash = path.rfind(u'/');
    return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

std::u16string Quoted(std::u16string_view text) { return u"\"" + std::u16string(text) + u"\""; }

ssize_t ReadSome(int fd, char* data, size_t size)
{
    for (;;) {
        const ssize_t n = ::read(fd, data, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// Collects the "04" payloads and writes them in large blocks, each only while the disk keeps
// the free-space reserve after it.
class PackageWriter
{
public:
    PackageWriter(int fd, uint64_t reserve) : fd_(fd), reserve_(reserve) { buffer_.reserve(kIoBuffer); }
    bool Append(const char* data, size_t size)
    {
        if (buffer_.size() + size > kIoBuffer && !Flush())
            return false;
        if (size >= kIoBuffer)
            return Write(data, size);
        buffer_.insert(buffer_.end(), data, data + size);
        return true;
    }
    bool Flush()
    {
        const bool ok = buffer_.empty() || Write(buffer_.data(), buffer_.size());
        buffer_.clear();
        return ok;
    }
    // The last failure was the reserve, not the disk.
    bool OutOfRoom() const { return outOfRoom_; }

private:
    bool Write(const char* data, size_t size)
    {
        if (!KeepsFreeSpaceReserve(fd_, {}, size, reserve_)) {
            outOfRoom_ = true;
            return false;
        }
        return WriteFully(fd_, data, size);
    }
    int fd_;
    uint64_t reserve_;
    bool outOfRoom_ = false;
    std::vector<char> buffer_;
};

// Copies the rest of `in` to `out`; gives up (ECANCELED) once `halt` is set.
bool CopyStream(int in, int out, int& error, const std::atomic<bool>* halt = nullptr)
{
    std::vector<char> buffer(kIoBuffer);
    for (;;) {
        if (halt != nullptr && halt->load()) {
            error = ECANCELED;
            return false;
        }
        const ssize_t n = ReadSome(in, buffer.data(), buffer.size());
        if (n == 0)
            return true;
        if (n < 0 || !WriteFully(out, buffer.data(), static_cast<size_t>(n))) {
            error = errno;
            return false;
        }
    }
}

// A new hidden file in `folder` (O_EXCL), for content that takes its real name in one step.
int CreateTempIn(std::u16string_view folder, std::string& path)
{
    path = Native(JoinPath(folder, u".tess-XXXXXX"));
    return ::mkostemp(path.data(), O_CLOEXEC);
}

// A copy of `source` in a new hidden file of `folder`, written to the disk; the path in `temp`.
bool CopyToTempIn(std::u16string_view source, std::u16string_view folder, std::string& temp, int& error)
{
    UniqueFd in(OpenRegularFileForReading(Native(source), O_NOFOLLOW));
    if (in.Get() < 0) {
        error = errno;
        return false;
    }
    UniqueFd out(CreateTempIn(folder, temp));
    if (out.Get() < 0) {
        error = errno;
        temp.clear();
        return false;
    }
    bool ok = CopyStream(in.Get(), out.Get(), error);
    if (ok && ::fsync(out.Get()) != 0) {
        error = errno;
        ok = false;
    }
    if (out.Close() != 0 && ok) {
        error = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        temp.clear();
    }
    return ok;
}

// Takes the first free name that `candidate(n)` gives for n = 0, 1, 2, ... for `from`
// (never replacing a file). The chosen name in `chosen`; 0 or the errno of the failure.
template <typename Candidate>
int PlaceUnderFreeName(const std::string& from, Candidate candidate, std::u16string& chosen)
{
    for (int n = 0; n <= kMaxNumberedNames; ++n) {
        chosen = candidate(n);
        // A name the engine keeps for itself, which it hides, sweeps or would refuse from a
        // terminal, is never taken ("TempR.TXT" numbered "TempR_1.TXT" in ToPC). A number adds
        // only "_" and digits, which no work name holds: a numbered name is kept for the engine
        // by its base alone, so no other number will do either.
        if (IsReservedEngineName(FolderOf(chosen), NameOf(chosen))) {
            if (n > 0)
                return EEXIST;
            continue;
        }
        const int rc = RenameNoReplace(from, Native(chosen));
        if (rc != EEXIST)
            return rc;
    }
    return EEXIST;
}

bool MakeFolder(std::u16string_view folder)
{
    return ::mkdir(Native(folder).c_str(), 0777) == 0 || errno == EEXIST;
}

class Progress
{
public:
    Progress(CSincroniza& session, int64_t size, int64_t limit)
        : session_(session), size_(size), limit_(limit), start_(std::chrono::steady_clock::now())
    {
    }
    void Update(int64_t done)
    {
        const int64_t seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_).count();
        const int64_t speed = done / std::max<int64_t>(1, seconds);
        std::u16string speedText = TransferSpeedText(speed, limit_);
        std::u16string progressText = TransferProgressText(done, size_, limit_);
        std::lock_guard guard(session_.SessionLock);
        session_.Status.Speed = std::move(speedText);
        session_.Status.Progress = std::move(progressText);
    }
    void Final(int64_t done)
    {
        {
            std::lock_guard guard(session_.SessionLock);
            session_.Status.Progress = TransferProgressText(done, size_, limit_);
        }
        session_.PublishStatus();
    }

private:
    CSincroniza& session_;
    int64_t size_;
    int64_t limit_;
    std::chrono::steady_clock::time_point start_;
};

void StartStatus(CSincroniza& session, std::u16string_view status, std::u16string_view file, int64_t size)
{
    {
        std::lock_guard guard(session.SessionLock);
        session.Status.Status = status;
        session.Status.Progress = u"0/" + Num(size);
        session.Status.Speed.clear();
        session.Status.File = file;
    }
    session.PublishStatus();
}

bool SendText(CSincroniza& session, std::u16string_view code, std::u16string_view text)
{
    return session.SendCode(code, text, 0);
}

// The payload of the frame in hand, one character per byte (counts, confirmations).
std::u16string PayloadTextOf(CSincroniza& session)
{
    const CFrameLayer& frames = session.Frames();
    return frames.PayloadLength() > 0 ? BytesToString(frames.Payload(), frames.PayloadLength(), false)
                                      : std::u16string();
}

// --- backup copies of the terminal's transfer files -----------------------------------------

enum class BackupKind
{
    None,
    Dated,   // TRF_B_A.TXT: a copy named with the date and time
    Numbered // TRF_B_A*.SDF, ETRF_B_A*.SDF and their companions: the name, numbered when taken
};

BackupKind BackupKindOf(std::u16string_view storedName)
{
    const std::u16string upper = ToUpper(storedName);
    if (upper == u"TRF_B_A.TXT")
        return BackupKind::Dated;
    if ((upper.rfind(u"TRF_B_A", 0) == 0 || upper.rfind(u"ETRF_B_A", 0) == 0) &&
        upper.find(u".SDF") != std::u16string::npos)
        return BackupKind::Numbered;
    return BackupKind::None;
}

// False when the copy failed (logged; the caller ends the reception).
bool MakeBackupCopy(CSincroniza& session, std::u16string_view unpacked, std::u16string_view storedName,
                    std::u16string_view backupFolder)
{
    const BackupKind kind = BackupKindOf(storedName);
    if (kind == BackupKind::None)
        return true;
    const std::u16string plainPath = JoinPath(backupFolder, storedName);
    std::string temp;
    int error = 0;
    std::u16string chosen;
    bool ok = MakeFolder(backupFolder) && CopyToTempIn(unpacked, backupFolder, temp, error);
    if (ok) {
        // Names are taken without replacing anything, so copies of two sessions never meet.
        int rc = 0;
        if (kind == BackupKind::Dated) {
            rc = PlaceUnderFreeName(temp, [&](int) {
                // Date and time of a unique identifier: a new one for every name tried.
                const std::u16string id = MakeUniqueId(&session.Configuration().UniqueIdLock);
                return JoinPath(backupFolder, u"TRF_B_A_" + id.substr(0, 8) + u"_" + id.substr(8, 9) + u".TXT");
            }, chosen);
        } else {
            rc = PlaceUnderFreeName(temp, [&](int n) {
                return n == 0 ? plainPath : JoinPath(backupFolder, NumberedName(storedName, n, true));
            }, chosen);
        }
        if (rc != 0) {
            ::unlink(temp.c_str());
            ok = false;
        }
    }
    if (kind == BackupKind::Dated) {
        if (ok)
            session.Log(u"1.202", u"Copyed file " + Quoted(LogExcerpt(unpacked)) + u" to " + Quoted(LogExcerpt(chosen)));
        else
            session.Log(u"1.201", u"Error copying file " + Quoted(LogExcerpt(unpacked)) + u" to " +
                                      Quoted(chosen.empty() ? JoinPath(backupFolder, u"TRF_B_A_.TXT") : chosen));
    } else {
        if (ok)
            session.Log(u"1.232", u"Copyed file " + Quoted(LogExcerpt(unpacked)) + u" to \"" + LogExcerpt(plainPath));
        else
            session.Log(u"1.231", u"Error copying file " + Quoted(LogExcerpt(unpacked)) + u" to \"" + LogExcerpt(plainPath));
    }
    return ok;
}

// --- storing --------------------------------------------------------------------------------

// The append is recorded in the journal before a byte is added, and undone unless it is kept:
// by the caller once the terminal has its "06" (`pending`), else here on success.
int32_t StoreAppend(CSincroniza& session, std::u16string_view source, std::u16string_view target, bool& absent,
                    CPendingAppend* pending)
{
    absent = false;
    const std::string targetPath = Native(target);
    UniqueFd out;
    for (int attempt = 0;; ++attempt) {
        // O_NONBLOCK keeps a FIFO from holding the session; only a regular file is appended to.
        out.Reset(::open(targetPath.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!out && errno == ENOENT) {
            absent = true;
            return 0;
        }
        const int fd = out.Get();
        struct stat st = {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            out.Close();
            session.Log(u"1.161", u"File processing error! Error opening target file: " + LogExcerpt(target));
            return StoreFailed;
        }
        ::fcntl(fd, F_SETFL, O_APPEND);
        // One append at a time per file: two sessions appending never interleave their blocks.
        // In a session the wait keeps the terminal alive and ends when the stop's grace is spent;
        // outside one (tools, tests) nothing needs either and the lock is simply awaited.
        SessionWaitEnd locked = SessionWaitEnd::Done;
        if (session.HasSession()) {
            const CSessionWait wait(session.Session().Timeout(), session.Session().EngineHalt);
            locked = wait.Until(
                [fd](CSessionWait::Ms slice) {
                    for (;;) {
                        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
                            return true;
                        if (errno != EINTR)
                            break;
                    }
                    std::this_thread::sleep_for(std::clamp(slice, CSessionWait::Ms(1), CSessionWait::Ms(10)));
                    return false;
                },
                [&session] { return session.SendCode(u"96", u"", 0); }, kAppendLockLimit);
        } else {
            while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
        if (locked != SessionWaitEnd::Done) {
            out.Close();
            session.Log(u"1.161", u"File processing error! Error opening target file: " + LogExcerpt(target),
                        u"The file stayed locked by another append.");
            return StoreFailed;
        }
        // A program that takes the file by renaming it (Ferrowell's working name) may have done
        // so while this append waited: the bytes then belong to the file now under the name.
        struct stat now = {};
        if (::lstat(targetPath.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
            break;
        out.Close();
        if (attempt >= 10) {
            session.Log(u"1.161", u"File processing error! Error opening target file: " + LogExcerpt(target));
            return StoreFailed;
        }
    }
    UniqueFd in(OpenRegularFileForReading(Native(source), O_NOFOLLOW));
    if (in.Get() < 0) {
        out.Close();
        session.Log(u"1.162", u"File processing error! Error opening received file: " + LogExcerpt(source));
        return StoreFailed;
    }
    // The length under the lock is the length to return to when the append fails, or when the
    // terminal never hears that it succeeded; the journal keeps it across a crash.
    const off_t oldLength = ::lseek(out.Get(), 0, SEEK_END);
    int error = 0;
    bool ok = oldLength >= 0;
    if (!ok)
        error = errno;
    CPendingAppend append;
    const std::u16string journal =
        session.HasConfiguration() ? AppendJournalFolder(session.Configuration().LogFolder) : std::u16string();
    // A run after a crash finds the target by its real name, never by this run's descriptor.
    if (ok && !append.Begin(journal, ShownWorkPaths(target), ::dup(out.Get()), oldLength)) {
        error = errno;
        ok = false;
    }
    char head[2];
    ssize_t got = ok ? ReadSome(in.Get(), head, sizeof head) : 0;
    if (got < 0) {
        error = errno;
        ok = false;
    }
    const bool byteOrderMark = got == 2 && static_cast<unsigned char>(head[0]) == 0xFF &&
                               static_cast<unsigned char>(head[1]) == 0xFE;
    if (ok && got > 0 && !byteOrderMark && !WriteFully(out.Get(), head, static_cast<size_t>(got))) {
        error = errno;
        ok = false;
    }
    if (ok)
        ok = CopyStream(in.Get(), out.Get(), error, session.HasSession() ? session.Session().EngineHalt : nullptr);
    if (ok && ::fsync(out.Get()) != 0) {
        error = errno;
        ok = false;
    }
    if (!ok) {
        if (append.Pending())
            append.Undo();
        else if (oldLength >= 0 && ::ftruncate(out.Get(), oldLength) == 0)
            ::fsync(out.Get());
        session.Log(u"1.163", u"File processing error! Error writing to target file: " + LogExcerpt(target),
                    GetLastErrorText(error).substr(0, 2047));
        return StoreFailed;
    }
    in.Close();
    ::unlink(Native(source).c_str());
    // The pending append holds its own descriptor of the target, and with it the lock.
    out.Close();
    if (pending != nullptr)
        *pending = std::move(append);
    else
        append.Keep();
    return 0;
}

// A rename, or across file systems a copy into the target's folder renamed from there.
int32_t StoreReplace(CSincroniza& session, std::u16string_view source, std::u16string_view target)
{
    const std::string from = Native(source);
    const std::string to = Native(target);
    int error = 0;
    if (::rename(from.c_str(), to.c_str()) == 0)
        return 0;
    error = errno;
    if (error == EXDEV) {
        std::string temp;
        if (CopyToTempIn(source, FolderOf(target), temp, error)) {
            if (::rename(temp.c_str(), to.c_str()) == 0) {
                ::unlink(from.c_str());
                return 0;
            }
            error = errno;
            ::unlink(temp.c_str());
        }
    }
    session.Log(u"1.164",
                u"File processing error! Error renaming file: " + std::u16string(source) + u" to: " +
                    std::u16string(target),
                GetLastErrorText(error));
    return StoreFailed;
}

int32_t StoreNewName(CSincroniza& session, std::u16string_view source, std::u16string_view target,
                     std::u16string* storedPath)
{
    const std::u16string folder = FolderOf(target);
    const std::u16string name = NameOf(target);
    auto candidate = [&](int n) { return n == 0 ? std::u16string(target) : JoinPath(folder, NumberedName(name, n, false)); };
    std::u16string chosen;
    int error = PlaceUnderFreeName(Native(source), candidate, chosen);
    if (error == EXDEV) {
        std::string temp;
        if (CopyToTempIn(source, folder, temp, error)) {
            error = PlaceUnderFreeName(temp, candidate, chosen);
            if (error == 0)
                ::unlink(Native(source).c_str());
            else
                ::unlink(temp.c_str());
        }
    }
    if (error == 0) {
        if (storedPath != nullptr)
            *storedPath = std::move(chosen);
        return 0;
    }
    session.Log(u"1.165",
                u"File processing error! Error renaming file: " + std::u16string(source) + u" to: " + chosen,
                GetLastErrorText(error));
    return StoreFailed;
}

// Marks the session as storing a received file for as long as it lives.
class FinishingScope
{
public:
    explicit FinishingScope(CSessionInfo& session) : session_(session) { session_.Finishing.store(true); }
    ~FinishingScope() { session_.Finishing.store(false); }
    FinishingScope(const FinishingScope&) = delete;
    FinishingScope& operator=(const FinishingScope&) = delete;
    // The stop came first: the connection thread may already have shut the link.
    bool Stopping() const { return session_.EngineStop != nullptr && session_.EngineStop->load(); }

private:
    CSessionInfo& session_;
};

// The most bytes the "04" frames of one file may carry: what its header announced, or the
// protocol's largest package (2 GiB less one byte) when it announced nothing.
int64_t ReceptionBound(int64_t announcedSize)
{
    constexpr int64_t protocolLimit = INT32_MAX;
    return announcedSize > 0 ? std::min(announcedSize, protocolLimit) : protocolLimit;
}

// Reads the frames of a file that will not be stored, up to and including "05", so that the
// terminal's next frame is read where it begins. The result is what ReceiveFile returns.
int32_t DrainRefusedFile(CSincroniza& session, int64_t announcedSize, int64_t& frames, int32_t& expected)
{
    frames = 0;
    int64_t bytes = 0;
    const int64_t bound = ReceptionBound(announcedSize);
    for (;;) {
        if (!session.ReceiveFrame())
            return ReceiveBroken;
        const std::u16string& code = session.Frames().RequestCode();
        if (code == u"04") {
            ++frames;
            // Read without end, it would hold the session for as long as the terminal sends.
            const int64_t length = std::max<int32_t>(session.Frames().PayloadLength(), 0);
            if (length > bound - bytes) {
                SendText(session, u"97", u"");
                session.Log(kLogReceivedBeyondSize, u"More data received than announced! File refused.");
                return ReceiveBroken;
            }
            bytes += length;
            continue;
        }
        if (code == u"05") {
            expected = StringToInt(PayloadTextOf(session));
            return ReceiveRefused;
        }
        if (code == u"97")
            session.Log(u"1.218", u"Client aborted communication!",
                        Utf8ToString(session.Frames().Payload(), session.Frames().PayloadLength()));
        return ReceiveBroken;
    }
}


std::u16string DescribeMode(char16_t mode)
{
    if (mode >= 0x21 && mode < 0x7F)
        return Quoted(std::u16string(1, mode));
    return u"(character " + Num(mode) + u")";
}

// The package size in the "03" header: 10 digits, more only for packages the protocol cannot
// carry anyway.
std::u16string SizeField(int64_t size)
{
    std::u16string digits = Num(size);
    if (digits.size() < 10)
        digits.insert(0, 10 - digits.size(), u'0');
    return digits;
}

// A name the file system takes as one path segment.
bool FitsFileSystem(std::u16string_view name) { return ToUtf8(name).size() <= NAME_MAX; }

// Whether a received file would land on one of the engine's own files. The engine's own
// staging folders are no terminal's target: the operator's remote-control files go to
// RemoteControlTemp and a printed PDF to PDF_PRINT under names the engine makes.
bool IsEngineOwnTarget(CSincroniza& session, std::u16string_view target)
{
    const CDadosCarregados& configuration = session.Configuration();
    const std::string real = LooseRealPath(Native(target));
    for (const std::u16string& staging : {configuration.RemoteControlTempFolder,
                                           configuration.ProgramFolder + u"/PDF_PRINT"}) {
        const std::string folder = LooseRealPath(Native(staging));
        if (!staging.empty() && real.size() > folder.size() && real.compare(0, folder.size(), folder) == 0 &&
            real[folder.size()] == '/')
            return false;
    }
    return EngineOwnFiles(configuration.ProgramFolder, session.Drives()).Holds(target);
}

} // namespace

int RenameNoReplace(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    if (::link(from.c_str(), to.c_str()) != 0)
        return errno;
    ::unlink(from.c_str());
    return 0;
}

bool TakesBackupCopy(std::u16string_view storedName) { return BackupKindOf(storedName) != BackupKind::None; }

bool IsSentAsideName(std::u16string_view name)
{
    return EngineWorkNameOf(ToUtf8(name)) == EngineWorkName::SentAside;
}

namespace
{
int RenameNoReplaceAt(int folder, const std::string& from, const std::string& to)
{
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0)
        return errno;
    ::unlinkat(folder, from.c_str(), 0);
    return 0;
}

// Gives `aside` in `folder` the name `name`, or the first free numbered one (`shownFolder`: the
// folder's path, for the names the engine keeps).
int KeepUnderFreeNameAt(int folder, const std::string& aside, const std::string& name, const std::string& shownFolder)
{
    const std::u16string wide = FromUtf8(name);
    int rc = RenameNoReplaceAt(folder, aside, name);
    for (int n = 1; rc == EEXIST && n < 100000; ++n) {
        const std::u16string numbered = NumberedName(wide, n, false);
        // Kept for the engine by its base alone (see PlaceUnderFreeName): no number will do.
        if (IsReservedEngineName(FromUtf8(shownFolder), numbered))
            break;
        rc = RenameNoReplaceAt(folder, aside, ToUtf8(numbered));
    }
    return rc;
}

// Six letters or digits, as mkstemp makes them, for a hidden name taken with O_EXCL.
std::string SixCharacters()
{
    static std::atomic<uint64_t> counter{0};
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint64_t value = counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL ^
                     static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                     static_cast<uint64_t>(::getpid()) << 40;
    std::string text(6, 'A');
    for (char& c : text) {
        c = kDigits[value % 62];
        value /= 62;
    }
    return text;
}

// The folder of `path`, reached as FilePlace reaches it, and the name in it.
int OpenFolderOf(const std::string& path, std::string& folder, std::string& name)
{
    const size_t slash = path.rfind('/');
    folder = slash == std::string::npos ? std::string(".") : path.substr(0, std::max<size_t>(slash, 1));
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    return OpenFolderInPlace(folder);
}
} // namespace

int KeepUnderFreeName(const std::string& aside, const std::string& path)
{
    std::string folder, name;
    const int dir = OpenFolderOf(path, folder, name);
    if (dir < 0)
        return errno;
    const size_t slash = aside.rfind('/');
    const int rc = KeepUnderFreeNameAt(dir, slash == std::string::npos ? aside : aside.substr(slash + 1), name, folder);
    ::close(dir);
    return rc;
}

int DeleteSentFile(const std::string& path, const struct stat& sent, const std::function<void()>& afterAside)
{
    std::string folder, name;
    const int dir = OpenFolderOf(path, folder, name);
    if (dir < 0)
        return errno;
    const int rc = DeleteSentFile(dir, folder, name, sent, afterAside);
    ::close(dir);
    return rc;
}

namespace
{
// What a record of a file on its way out holds: which hidden name the file takes, the empty file
// that keeps that name until then, the file that was sent and confirmed, and the name it had.
constexpr char kSentRecordMagic[] = "tess-sent-record 1\n";

struct SentRecord
{
    std::string Aside;
    ino_t Placeholder = 0;
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = 0;
    int64_t MtimeSec = 0;
    int64_t MtimeNsec = 0;
    std::string Name;
};

std::string RecordText(const SentRecord& record)
{
    return std::string(kSentRecordMagic) + record.Aside + "\n" + std::to_string(record.Placeholder) + "\n" +
           std::to_string(record.Device) + " " + std::to_string(record.Inode) + " " + std::to_string(record.Size) +
           " " + std::to_string(record.MtimeSec) + " " + std::to_string(record.MtimeNsec) + "\n" + record.Name;
}

// A record as RecordText wrote it, naming a hidden name of the engine's and a plain name; false
// for anything else (a file the office sent, a record cut short).
bool ParseRecord(const std::string& text, SentRecord& record)
{
    if (text.compare(0, sizeof kSentRecordMagic - 1, kSentRecordMagic) != 0)
        return false;
    size_t at = sizeof kSentRecordMagic - 1;
    auto line = [&](std::string& out) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos)
            return false;
        out = text.substr(at, end - at);
        at = end + 1;
        return true;
    };
    std::string placeholder, identity;
    if (!line(record.Aside) || !line(placeholder) || !line(identity))
        return false;
    record.Name = text.substr(at);
    unsigned long long values[6] = {};
    long long sec = 0, nsec = 0;
    if (std::sscanf(placeholder.c_str(), "%llu", &values[0]) != 1 ||
        std::sscanf(identity.c_str(), "%llu %llu %llu %lld %lld", &values[1], &values[2], &values[3], &sec, &nsec) !=
            5)
        return false;
    record.Placeholder = static_cast<ino_t>(values[0]);
    record.Device = static_cast<dev_t>(values[1]);
    record.Inode = static_cast<ino_t>(values[2]);
    record.Size = static_cast<off_t>(values[3]);
    record.MtimeSec = sec;
    record.MtimeNsec = nsec;
    return EngineWorkNameOf(record.Aside) == EngineWorkName::SentAside && !record.Name.empty() &&
           record.Name != "." && record.Name != ".." && record.Name.find('/') == std::string::npos &&
           record.Name.find('\0') == std::string::npos && !IsEngineWorkName(std::string_view(record.Name));
}

bool IsRecordedSentFile(const struct stat& st, const SentRecord& record)
{
    return S_ISREG(st.st_mode) && st.st_dev == record.Device && st.st_ino == record.Inode &&
           st.st_size == record.Size && st.st_mtim.tv_sec == record.MtimeSec &&
           st.st_mtim.tv_nsec == record.MtimeNsec;
}

// A new hidden name of the engine's own in `folder`, taken with O_EXCL; -1 with errno.
int MakeHiddenFile(int folder, std::string& name)
{
    for (int attempt = 0;; ++attempt) {
        name = std::string(kSentAsideFilePrefix) + SixCharacters();
        const int made = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (made >= 0)
            return made;
        if (errno != EEXIST || attempt >= 100)
            return -1;
    }
}
} // namespace

int DeleteSentFile(int folder, const std::string& shownFolder, const std::string& name, const struct stat& sent,
                   const std::function<void()>& afterAside)
{
    // A hidden name of the engine's own, taken first so that the rename replaces nothing else.
    std::string aside;
    const int placeholder = MakeHiddenFile(folder, aside);
    if (placeholder < 0)
        return errno;
    struct stat held = {};
    ::fstat(placeholder, &held);
    ::close(placeholder);
    // Written to the disk before the file leaves its name: a run killed before the end leaves
    // what the next start needs to tell the sent file (deleted) from any other (put back).
    SentRecord record;
    record.Aside = aside;
    record.Placeholder = held.st_ino;
    record.Device = sent.st_dev;
    record.Inode = sent.st_ino;
    record.Size = sent.st_size;
    record.MtimeSec = sent.st_mtim.tv_sec;
    record.MtimeNsec = sent.st_mtim.tv_nsec;
    record.Name = name;
    std::string recordName;
    const int recordFd = MakeHiddenFile(folder, recordName);
    if (recordFd < 0) {
        const int error = errno;
        ::unlinkat(folder, aside.c_str(), 0);
        return error;
    }
    const bool written = WriteFully(recordFd, RecordText(record)) && ::fsync(recordFd) == 0;
    const int writeError = errno;
    ::close(recordFd);
    const auto dropRecord = [&] { ::unlinkat(folder, recordName.c_str(), 0); };
    if (!written) {
        dropRecord();
        ::unlinkat(folder, aside.c_str(), 0);
        return writeError != 0 ? writeError : EIO;
    }
    if (::renameat(folder, name.c_str(), folder, aside.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(folder, aside.c_str(), 0);
        dropRecord();
        return error;
    }
    if (afterAside)
        afterAside();
    struct stat now = {};
    const bool same = ::fstatat(folder, aside.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == sent.st_dev &&
                      now.st_ino == sent.st_ino && now.st_size == sent.st_size &&
                      now.st_mtim.tv_sec == sent.st_mtim.tv_sec && now.st_mtim.tv_nsec == sent.st_mtim.tv_nsec;
    if (same) {
        const int rc = ::unlinkat(folder, aside.c_str(), 0) == 0 ? 0 : errno;
        dropRecord();
        return rc;
    }
    // Not the file that was sent: it was written meanwhile and is kept, under its name or,
    // when a newer one took that, a numbered one.
    const int rc = KeepUnderFreeNameAt(folder, aside, name, shownFolder);
    if (rc == 0)
        dropRecord();
    return rc == 0 ? ESTALE : rc;
}

int SettleSentAsideFiles(int folder, const std::string& shownFolder)
{
    // The records first: a hidden file one of them names is a file on its way out, never a record.
    std::vector<std::pair<std::string, SentRecord>> records;
    std::set<std::string> named;
    const int listFd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (dir == nullptr) {
        if (listFd >= 0)
            ::close(listFd);
        return 0;
    }
    std::vector<std::string> hidden;
    while (const dirent* entry = ::readdir(dir))
        if (EngineWorkNameOf(entry->d_name) == EngineWorkName::SentAside)
            hidden.emplace_back(entry->d_name);
    ::closedir(dir);
    constexpr size_t kRecordMax = 8192;
    for (const std::string& name : hidden) {
        UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st = {};
        if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<size_t>(st.st_size) > kRecordMax)
            continue;
        std::string text(kRecordMax, '\0');
        size_t have = 0;
        for (ssize_t n; have < text.size() && (n = ReadSome(fd.Get(), text.data() + have, text.size() - have)) > 0;)
            have += static_cast<size_t>(n);
        text.resize(have);
        SentRecord record;
        if (ParseRecord(text, record)) {
            named.insert(record.Aside);
            records.emplace_back(name, std::move(record));
        }
    }
    int removed = 0;
    for (const auto& [recordName, record] : records) {
        if (named.count(recordName) != 0)
            continue;
        struct stat st = {};
        if (::fstatat(folder, record.Aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                continue; // looked at again at the next start
        } else if (!S_ISREG(st.st_mode)) {
            continue; // not the engine's doing: left as it is
        } else if ((st.st_ino == record.Placeholder && st.st_size == 0) || IsRecordedSentFile(st, record)) {
            // The name never left (the empty file that kept the hidden name), or the very file
            // that was sent and confirmed: either goes.
            if (::unlinkat(folder, record.Aside.c_str(), 0) != 0)
                continue;
            ++removed;
        } else if (KeepUnderFreeNameAt(folder, record.Aside, record.Name, shownFolder) != 0) {
            continue;
        }
        ::unlinkat(folder, recordName.c_str(), 0);
    }
    return removed;
}

std::u16string NumberedName(std::u16string_view name, int n, bool firstDot)
{
    const size_t dot = firstDot ? name.find(u'.') : name.rfind(u'.');
    if (dot == std::u16string_view::npos)
        return std::u16string(name) + u"_" + Num(n);
    return std::u16string(name.substr(0, dot)) + u"_" + Num(n) + std::u16string(name.substr(dot));
}

int CopyUnderFreeName(std::u16string_view source, std::u16string_view folder,
                      const std::function<std::u16string(int n)>& candidate, std::u16string& chosen, int maxTries)
{
    chosen = candidate(0);
    if (!MakeFolder(folder))
        return errno;
    std::string temp;
    int error = 0;
    if (!CopyToTempIn(source, folder, temp, error))
        return error;
    for (int n = 0; n < std::max(1, maxTries); ++n) {
        std::u16string name = candidate(n);
        const int rc = RenameNoReplace(temp, Native(name));
        if (rc != EEXIST) {
            if (rc == 0)
                chosen = std::move(name);
            else
                ::unlink(temp.c_str());
            return rc;
        }
    }
    ::unlink(temp.c_str());
    return EEXIST;
}

bool IsListableFileName(std::u16string_view name)
{
    for (size_t i = 0; i < name.size(); ++i) {
        const char16_t c = name[i];
        if (c < 0x20 || c == 0x7F || c == u'*' || c == u'?' || c == 0xFFFD)
            return false;
        // A surrogate stands only in a pair: alone it has no UTF-8 form on disk.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF)
            ++i;
        else if (c >= 0xD800 && c <= 0xDFFF)
            return false;
    }
    return true;
}

bool SessionTextCarries(std::u16string_view text, int utf8)
{
    return utf8 == 1 || std::all_of(text.begin(), text.end(), [](char16_t c) { return c <= 0xFF; });
}

namespace
{

// "CON", "PRN", "AUX", "NUL", "COM0".."COM9", "LPT0".."LPT9": a terminal opens the device, not
// a file, whatever extension follows and with blanks before it.
bool IsDeviceName(std::u16string_view part)
{
    std::u16string_view base = part.substr(0, part.find(u'.'));
    while (!base.empty() && base.back() == u' ')
        base.remove_suffix(1);
    for (const char16_t* device : {u"CON", u"PRN", u"AUX", u"NUL"})
        if (EqualsNoCase(base, device))
            return true;
    if (base.size() != 4 || base[3] < u'0' || base[3] > u'9')
        return false;
    return EqualsNoCase(base.substr(0, 3), u"COM") || EqualsNoCase(base.substr(0, 3), u"LPT");
}

// One part of a terminal's path that its file system stores under that same name.
bool TerminalStoresPart(std::u16string_view part)
{
    if (part.empty() || part == u"." || part == u"..")
        return false;
    // A path separator, a drive's colon, and what the terminal's file system refuses.
    if (part.find_first_of(u"\\:\"<>|") != std::u16string_view::npos)
        return false;
    // The terminal drops a trailing dot or blank: the file would land under another name.
    if (part.back() == u'.' || part.back() == u' ')
        return false;
    return !IsDeviceName(part);
}

} // namespace

bool SessionCarriesName(std::u16string_view name, int utf8)
{
    if (!IsListableFileName(name) || !SessionTextCarries(name, utf8))
        return false;
    size_t start = 0;
    for (;;) {
        const size_t slash = name.find(u'/', start);
        const std::u16string_view part = name.substr(start, slash == std::u16string_view::npos ? slash : slash - start);
        // A listed path's leading "/" (outside the terminal's folder) has nothing before it.
        if (!(part.empty() && start == 0 && slash == 0) && !TerminalStoresPart(part))
            return false;
        if (slash == std::u16string_view::npos)
            return true;
        start = slash + 1;
    }
}

std::u16string NameForLog(std::u16string_view name)
{
    constexpr size_t kShown = 128;
    const std::u16string excerpt = LogExcerpt(name, kShown);
    std::u16string shown;
    shown.reserve(excerpt.size());
    for (const char16_t c : excerpt) {
        if (c < 0x20 || c == 0x7F) {
            static constexpr char16_t kHex[] = u"0123456789ABCDEF";
            shown += u"\\x";
            shown += kHex[c >> 4];
            shown += kHex[c & 0xF];
        } else {
            shown += c;
        }
    }
    return shown;
}

bool IsKnownStoreMode(char16_t mode) { return mode == u'A' || mode == u'R' || mode == u'C'; }

std::u16string StoredNameOf(std::u16string_view packageName)
{
    return packageName.size() > 4 ? std::u16string(packageName.substr(0, packageName.size() - 4))
                                   : std::u16string();
}

std::u16string TransferProgressText(int64_t done, int64_t size, int64_t limit)
{
    const int64_t percent = size > 0 ? done * 100 / size : 100;
    if (size <= limit)
        return Num(done) + u"/" + Num(size) + u" B (" + Num(percent) + u"%)";
    return Num(done / 1024) + u"/" + Num(size / 1024) + u" KB (" + Num(percent) + u"%)";
}

std::u16string TransferSpeedText(int64_t bytesPerSecond, int64_t limit)
{
    if (bytesPerSecond <= limit)
        return Num(bytesPerSecond) + u" B/s";
    return Num(bytesPerSecond / 1024) + u" KB/s";
}

namespace
{

// A byte count of `[General] key`: digits only, or nothing.
std::optional<uint64_t> ReadGeneralByteCount(std::u16string_view configurationsIniPath, std::u16string_view key)
{
    CIni ini;
    ini.SetFileName(configurationsIniPath);
    const std::u16string text = Trim(ini.GetString(u"General", key, u""));
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    uint64_t value = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - u'0');
    }
    return value;
}

} // namespace

uint64_t ReadMaxUnpackedSize(std::u16string_view configurationsIniPath)
{
    const uint64_t value = ReadGeneralByteCount(configurationsIniPath, u"MaxUnpackedSize").value_or(0);
    return value > 0 ? value : kDefaultMaxUnpackedSize;
}

uint64_t ReadUnpackFreeSpaceReserve(std::u16string_view configurationsIniPath)
{
    return ReadGeneralByteCount(configurationsIniPath, u"UnpackFreeSpaceReserve").value_or(kDefaultUnpackFreeSpaceReserve);
}

namespace
{
// A memory setting in MiB, up to 1 TiB; absent, zero or unreadable gives the default.
int64_t ReadGeneralMiB(std::u16string_view configurationsIniPath, std::u16string_view key, int64_t defaultMiB)
{
    const uint64_t mib = ReadGeneralByteCount(configurationsIniPath, key).value_or(0);
    return mib > 0 ? static_cast<int64_t>(std::min<uint64_t>(mib, 1024 * 1024)) : defaultMiB;
}
} // namespace

int64_t ReadUnpackWindowMemory(std::u16string_view configurationsIniPath)
{
    return ReadGeneralMiB(configurationsIniPath, u"UnpackWindowMemory", kDefaultUnpackWindowMemoryMiB);
}

CMemoryBudget& UnpackWindowMemory()
{
    static CMemoryBudget budget(kDefaultUnpackWindowMemoryMiB * 1024 * 1024);
    return budget;
}

int64_t ReadPackWindowMemory(std::u16string_view configurationsIniPath)
{
    return ReadGeneralMiB(configurationsIniPath, u"PackWindowMemory", kDefaultPackWindowMemoryMiB);
}

CMemoryBudget& PackWindowMemory()
{
    static CMemoryBudget budget(kDefaultPackWindowMemoryMiB * 1024 * 1024);
    return budget;
}

namespace
{
constexpr char16_t kHeldFolderPrefix[] = u"/proc/self/fd/";

// The real names of the held work folders, by descriptor.
std::mutex& HeldFoldersMutex()
{
    static std::mutex mutex;
    return mutex;
}
std::map<int, std::u16string>& HeldFolderNames()
{
    static std::map<int, std::u16string> names;
    return names;
}

// A folder that could not be held still gets a name of its own below the prefix, one no
// descriptor has: whatever is tried in it fails, and its log lines name the real folder.
int UnheldFolderKey()
{
    static std::atomic<uint32_t> next{0};
    return -2 - static_cast<int>(next.fetch_add(1, std::memory_order_relaxed) % 1000000000u);
}
} // namespace

bool IsPrivateFolder(int fd)
{
    struct stat st = {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

int OpenFileToSend(const std::string& path, struct stat& st, int* folder)
{
    FilePlace place;
    if (!place.Open(path, false))
        return -1;
    return OpenFileToSendAt(place.Folder(), place.Name(), st, folder);
}

int OpenFileToSendAt(int folder, const std::string& name, struct stat& st, int* folderCopy)
{
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) {
        // Each folder on the way entered as it is, never through a link swapped in for it.
        UniqueFd below(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
        for (size_t at = 0; below && at < slash;) {
            const size_t end = std::min(name.find('/', at), slash);
            const std::string part = name.substr(at, end - at);
            at = end + 1;
            if (part.empty() || part == ".")
                continue;
            below.Reset(::openat(below.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        if (!below)
            return -1;
        return OpenFileToSendAt(below.Get(), name.substr(slash + 1), st, folderCopy);
    }
    UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return -1;
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fd.Close();
        errno = EINVAL;
        return -1;
    }
    if (folderCopy != nullptr) {
        *folderCopy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
        if (*folderCopy < 0)
            return -1;
    }
    return fd.Release();
}

bool HeldFolder::Open(std::u16string_view path, std::u16string_view shown)
{
    Close();
    std::string refusedLink;
    fd_ = OpenFolderInPlace(ToUtf8(path), refusedLink);
    const int error = errno;
    refusedLink_ = fd_ >= 0 ? std::u16string() : FromUtf8(refusedLink);
    key_ = fd_ >= 0 ? fd_ : UnheldFolderKey();
    {
        const std::lock_guard<std::mutex> lock(HeldFoldersMutex());
        HeldFolderNames()[key_] = std::u16string(shown);
    }
    errno = error;
    return fd_ >= 0;
}

std::u16string HeldFolder::Path() const
{
    return kHeldFolderPrefix + FromUtf8(std::to_string(key_ != 0 ? key_ : -1));
}

bool HoldTerminalFolder(CSincroniza& session, HeldFolder& held, std::u16string_view path, std::u16string_view shown)
{
    if (held.Open(path, shown))
        return true;
    const int error = errno;
    if (!held.RefusedLink().empty())
        session.Log(kLogFolderThroughLink,
                    u"The folder " + Quoted(LogExcerpt(shown)) + u" is reached through the link " +
                        Quoted(LogExcerpt(held.RefusedLink())) +
                        u", which lies in a folder others may write and is never followed: nothing is found or "
                        u"stored there.");
    errno = error;
    return false;
}

void HeldFolder::Close()
{
    if (key_ != 0) {
        const std::lock_guard<std::mutex> lock(HeldFoldersMutex());
        HeldFolderNames().erase(key_);
    }
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    key_ = 0;
}

bool HeldWorkFolder::Open(std::u16string_view folder, std::u16string_view name)
{
    return Open(folder, name, 0700, false);
}

bool HeldWorkFolder::OpenNew(std::u16string_view folder, std::u16string_view name, mode_t mode)
{
    return Open(folder, name, mode, true);
}

bool HeldWorkFolder::Open(const HeldFolder& folder, std::u16string_view name)
{
    Close();
    const int parent = folder.Fd() >= 0 ? ::fcntl(folder.Fd(), F_DUPFD_CLOEXEC, 0) : -1;
    if (folder.Fd() < 0)
        errno = ENOENT;
    return OpenIn(parent, ShownWorkPaths(folder.Path()), name, 0700, false);
}

bool HeldWorkFolder::Open(std::u16string_view folder, std::u16string_view name, mode_t mode, bool fresh)
{
    Close();
    const std::string folderPath = ToUtf8(folder);
    MakeFolderInPlace(folderPath, 0777);
    return OpenIn(OpenFolderInPlace(folderPath), folder, name, mode, fresh);
}

bool HeldWorkFolder::OpenIn(int parent, std::u16string_view folder, std::u16string_view name, mode_t mode, bool fresh)
{
    const std::u16string shown = std::u16string(folder) + u"/" + std::u16string(name);
    const auto fail = [&] {
        const int error = errno;
        Close();
        key_ = UnheldFolderKey();
        {
            const std::lock_guard<std::mutex> lock(HeldFoldersMutex());
            HeldFolderNames()[key_] = shown;
        }
        errno = error;
        return false;
    };
    parent_ = parent;
    if (parent_ < 0)
        return fail();
    name_ = ToUtf8(name);
    const bool made = ::mkdirat(parent_, name_.c_str(), mode) == 0;
    if (!made && fresh)
        return fail();
    fd_ = ::openat(parent_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A default ACL of the folder above may have widened what was just made.
    if (fd_ >= 0 && made)
        ::fchmod(fd_, mode);
    if (fd_ >= 0 && !fresh && !IsPrivateFolder(fd_)) {
        // Made by someone else, or by a run that let the group in: whatever it holds is nobody's
        // work now, and a folder others may write in is no place for a package.
        ::close(fd_);
        fd_ = -1;
        DeleteFolderTreeAt(parent_, name_);
        if (::mkdirat(parent_, name_.c_str(), mode) != 0)
            return fail();
        fd_ = ::openat(parent_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ >= 0)
            ::fchmod(fd_, mode);
        if (fd_ >= 0 && !IsPrivateFolder(fd_)) {
            ::close(fd_);
            fd_ = -1;
            errno = EPERM;
        }
    }
    if (fd_ < 0)
        return fail();
    key_ = fd_;
    const std::lock_guard<std::mutex> lock(HeldFoldersMutex());
    HeldFolderNames()[key_] = shown;
    return true;
}

std::u16string HeldWorkFolder::Path() const
{
    return kHeldFolderPrefix + FromUtf8(std::to_string(key_ != 0 ? key_ : -1));
}

std::u16string ShownWorkPaths(std::u16string_view text)
{
    std::u16string shown;
    size_t done = 0;
    for (size_t at = text.find(kHeldFolderPrefix); at != std::u16string_view::npos;
         at = text.find(kHeldFolderPrefix, at + 1)) {
        size_t end = at + std::char_traits<char16_t>::length(kHeldFolderPrefix);
        const bool negative = end < text.size() && text[end] == u'-';
        if (negative)
            ++end;
        int64_t key = 0;
        const size_t digits = end;
        while (end < text.size() && text[end] >= u'0' && text[end] <= u'9' && end - digits < 10)
            key = key * 10 + (text[end++] - u'0');
        if (end == digits || (end < text.size() && text[end] != u'/'))
            continue;
        if (negative)
            key = -key;
        if (key < INT_MIN || key > INT_MAX)
            continue;
        const std::lock_guard<std::mutex> lock(HeldFoldersMutex());
        const auto found = HeldFolderNames().find(static_cast<int>(key));
        if (found == HeldFolderNames().end())
            continue;
        shown.append(text.substr(done, at - done)).append(found->second);
        done = end;
    }
    if (done == 0)
        return std::u16string(text);
    return shown.append(text.substr(done));
}

void HeldWorkFolder::Remove()
{
    if (parent_ >= 0 && !name_.empty())
        DeleteFolderTreeAt(parent_, name_);
    Close();
}

void HeldWorkFolder::Close()
{
    if (key_ != 0) {
        const std::lock_guard<std::mutex> lock(HeldFoldersMutex());
        HeldFolderNames().erase(key_);
    }
    if (fd_ >= 0)
        ::close(fd_);
    if (parent_ >= 0)
        ::close(parent_);
    fd_ = parent_ = -1;
    key_ = 0;
    name_.clear();
}

std::u16string CompressForSession(CSincroniza& session, int32_t compressionType, int32_t level, int sourceFd,
                                  std::u16string_view sourcePath, std::u16string_view targetPath, int* packageFd)
{
    CMemoryBudget& encoders = PackWindowMemory();
    encoders.SetCapacity(ReadPackWindowMemory(session.Configuration().ConfigurationsIniPath) * 1024 * 1024);
    CMemoryReservation held;
    const CSessionWait wait(session.Session());
    int32_t asked = -1;
    int32_t used = -1;
    const PackMemoryAdmit admit = [&](int32_t at, uint64_t bytes, bool mayWait) {
        if (asked < 0)
            asked = at;
        const auto need = static_cast<int64_t>(std::min<uint64_t>(bytes, INT64_MAX));
        if (need > encoders.Capacity())
            return false;
        const CSessionWait::Ms patience(mayWait ? int64_t(wait.TimeoutSeconds()) * 500 : 0);
        const bool taken =
            WaitForRoom([&](CSessionWait::Ms within) { return encoders.TryTake(need, within); }, patience,
                        wait.RoomSlices()) == RoomWait::Done;
        if (taken) {
            held = CMemoryReservation(encoders, need);
            used = at;
        }
        return taken;
    };
    std::u16string error = CompressFile(compressionType, level, sourceFd, sourcePath, targetPath, admit, packageFd);
    held.Reset();
    if (error.empty() && used >= 0 && used < asked)
        session.Log(kPackLevelLoweredLog,
                    u"Packed at level " + IntToString(used) + u" instead of " + IntToString(asked) +
                        u": the engine's pack memory holds no more.",
                    LogExcerpt(sourcePath));
    return error;
}

int32_t ReceiveFile(CSincroniza& session, char16_t storeMode, std::u16string_view packageName,
                    int64_t announcedSize, std::u16string_view tempFolder, std::u16string_view targetFolder,
                    std::u16string_view backupFolder, std::u16string* storedPath)
{
    const std::u16string storedName = StoredNameOf(packageName);

    // A name or mode that cannot be stored is refused once the terminal has sent the file,
    // so that its next frame is read where it begins; nothing is written for it.
    const char16_t* refusalNumber = nullptr;
    std::u16string refusal;
    // A name the listings and the synchronisation would never hand back is refused: the terminal
    // would be told it is stored and then never find it again.
    if (!IsSafeFileName(packageName) || !IsSafeFileName(storedName) || !IsListableFileName(packageName) ||
        !SessionCarriesName(storedName, 1)) {
        refusalNumber = kLogFileNameRefused;
        refusal = u"Invalid file name! File refused: " + Quoted(packageName);
    } else if (!IsKnownStoreMode(storeMode)) {
        refusalNumber = kLogStoreModeRefused;
        refusal = u"Invalid store mode " + DescribeMode(storeMode) + u"! File refused: " + Quoted(storedName);
    } else if (IsEngineOwnTarget(session, JoinPath(targetFolder, storedName))) {
        refusalNumber = kLogFileNameRefused;
        refusal = u"One of the engine's own files! File refused: " + Quoted(JoinPath(targetFolder, storedName));
    } else if (IsReservedEngineName(targetFolder, storedName) || InEngineWorkFolder(targetFolder)) {
        // The engine hides such a file and clears it away: the terminal would be told it is
        // stored and then never see it again.
        refusalNumber = kLogFileNameRefused;
        refusal = u"A name the engine keeps for its work files! File refused: " +
                  Quoted(JoinPath(targetFolder, storedName));
    }
    if (refusalNumber != nullptr) {
        StartStatus(session, u"Receiving file ...", storedName, announcedSize);
        int64_t frames = 0;
        int32_t expected = 0;
        const int32_t rc = DrainRefusedFile(session, announcedSize, frames, expected);
        if (rc == ReceiveRefused) {
            SendText(session, u"06", u"NOTOK");
            session.Log(refusalNumber, refusal);
        }
        return rc;
    }

    MakeFolder(tempFolder);
    // Names the file system cannot hold (a 252-byte name takes 256 with ".LZM") give way to the
    // session's own; the stored name stays the terminal's.
    const std::u16string ownName = u".tess-" + session.Session().SessionId;
    const std::u16string packagePath =
        JoinPath(tempFolder, FitsFileSystem(packageName) ? std::u16string(packageName) : ownName + u".package");
    const std::u16string unpackedPath =
        JoinPath(tempFolder, FitsFileSystem(storedName) ? storedName : ownName + u".unpacked");
    const std::string packageNative = Native(packagePath);
    // Written and unpacked through this one descriptor: the package is never opened again by its
    // name, which a member of the service's group could meanwhile lead to another file.
    ::unlink(packageNative.c_str());
    UniqueFd file(::open(packageNative.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.Get() < 0) {
        SendText(session, u"97", u"");
        session.Log(u"1.268", u"Unable to open file " + Quoted(LogExcerpt(packagePath)) + u" for writing!");
        return ReceiveBroken;
    }
    auto dropPackage = [&] {
        file.Close();
        ::unlink(packageNative.c_str());
    };

    StartStatus(session, u"Receiving file ...", storedName, announcedSize);
    session.StartStatusThread();
    // What the terminal may send: no more than it announced, and only while the disk keeps the
    // same reserve as an unpack. Past either the package goes at once and the terminal hears
    // "97": a terminal sending without end fills no disk.
    const std::u16string& ini = session.Configuration().ConfigurationsIniPath;
    const uint64_t reserve = ReadUnpackFreeSpaceReserve(ini);
    const int64_t bound = ReceptionBound(announcedSize);
    auto refuse = [&](const char16_t* number, std::u16string text) {
        dropPackage();
        SendText(session, u"97", u"");
        session.StopStatusThread();
        session.Log(number, std::move(text) + u" File refused: " + Quoted(LogExcerpt(storedName)));
        return ReceiveBroken;
    };
    const std::u16string noRoom = u"Not enough free disk space to receive the file!";
    Progress progress(session, announcedSize, kReceiveLimit);
    PackageWriter writer(file.Get(), reserve);
    int64_t frames = 0;
    int64_t bytes = 0;
    for (;;) {
        if (!session.ReceiveFrame()) {
            dropPackage();
            session.StopStatusThread();
            return ReceiveBroken;
        }
        const std::u16string& code = session.Frames().RequestCode();
        if (code == u"04") {
            ++frames;
            const int64_t length = std::max<int32_t>(session.Frames().PayloadLength(), 0);
            if (length > bound - bytes)
                return refuse(kLogReceivedBeyondSize, u"More data received than announced!");
            if (length > 0 && !writer.Append(session.Frames().Payload(), static_cast<size_t>(length))) {
                if (writer.OutOfRoom())
                    return refuse(kLogReceiveNoSpace, noRoom);
                dropPackage();
                SendText(session, u"97", u"");
                session.StopStatusThread();
                return ReceiveBroken;
            }
            bytes += length;
            progress.Update(bytes);
            continue;
        }
        if (code == u"05")
            break;
        if (code == u"97")
            session.Log(u"1.218", u"Client aborted communication!",
                        Utf8ToString(session.Frames().Payload(), session.Frames().PayloadLength()));
        dropPackage();
        session.StopStatusThread();
        return ReceiveBroken;
    }
    if (!writer.Flush() || ::lseek(file.Get(), 0, SEEK_SET) != 0) {
        if (writer.OutOfRoom())
            return refuse(kLogReceiveNoSpace, noRoom);
        dropPackage();
        SendText(session, u"97", u"");
        session.StopStatusThread();
        return ReceiveBroken;
    }
    if (StringToInt(PayloadTextOf(session)) != frames) {
        SendText(session, u"06", u"NOTOK");
        session.StopStatusThread();
        session.Log(u"1.160", u"Invalid data legnth received!");
        dropPackage();
        return ReceiveRefused;
    }

    session.StartKeepAlive();
    const CompressionStopScope stopScope(session.Session().EngineStop);
    const UnpackSpace space{reserve, {Native(tempFolder), Native(targetFolder)}};
    // The decoder's memory comes from the engine-wide budget. A package that finds none waits at
    // most half the terminal's time-out (the keep-alives go on meanwhile) and is then refused.
    CMemoryBudget& windows = UnpackWindowMemory();
    windows.SetCapacity(ReadUnpackWindowMemory(ini) * 1024 * 1024);
    CMemoryReservation window;
    const CSessionWait wait(session.Session());
    const UnpackMemoryAdmit admit = [&](uint64_t bytes) {
        const auto need = static_cast<int64_t>(std::min<uint64_t>(bytes, INT64_MAX));
        if (need > windows.Capacity())
            return false;
        const bool taken = WaitForRoom([&](CSessionWait::Ms within) { return windows.TryTake(need, within); },
                                       CSessionWait::Ms(int64_t(wait.TimeoutSeconds()) * 500),
                                       wait.RoomSlices()) == RoomWait::Done;
        if (taken)
            window = CMemoryReservation(windows, need);
        return taken;
    };
    const std::u16string error = UncompressFile(session.Session().CompressionType, file.Get(), unpackedPath,
                                                ReadMaxUnpackedSize(ini), &space, admit);
    window.Reset();
    session.StopKeepAlive();
    dropPackage();
    if (!error.empty()) {
        SendText(session, u"06", u"NOTOK");
        session.StopStatusThread();
        session.Log(u"1.159", u"Error uncompressing file: " + LogExcerpt(packagePath), error);
        return ReceiveRefused;
    }

    if (!backupFolder.empty() && !MakeBackupCopy(session, unpackedPath, storedName, backupFolder)) {
        session.StopStatusThread();
        ::unlink(Native(unpackedPath).c_str());
        return ReceiveBroken;
    }

    // Storing and confirming belong together: at a stop the session may still do both (its link
    // stays open until the stop's grace is spent), but does not begin once the stop has come.
    const FinishingScope finishing(session.Session());
    if (finishing.Stopping()) {
        session.StopStatusThread();
        ::unlink(Native(unpackedPath).c_str());
        return ReceiveBroken;
    }
    CPendingAppend append;
    if (StoreReceivedFile(session, storeMode, unpackedPath, JoinPath(targetFolder, storedName), storedPath,
                          &append) == 0) {
        // An addition the terminal does not hear of goes again: it would send the file again.
        const ILink* link = session.Session().Link;
        const bool peerGone = append.Pending() && link != nullptr && link->PeerGone();
        const bool confirmed = !peerGone && SendText(session, u"06", u"OK");
        if (append.Pending() && !confirmed) {
            append.Undo();
            session.StopStatusThread();
            return ReceiveBroken;
        }
        append.Keep();
        session.StopStatusThread();
        progress.Final(bytes);
        return ReceiveStored;
    }
    SendText(session, u"06", u"NOTOK");
    session.StopStatusThread();
    ::unlink(Native(unpackedPath).c_str());
    return ReceiveRefused;
}

int32_t StoreReceivedFile(CSincroniza& session, char16_t storeMode, std::u16string_view source,
                          std::u16string_view target, std::u16string* storedPath, CPendingAppend* pending)
{
    auto stored = [&](int32_t rc) {
        if (rc == 0 && storedPath != nullptr)
            *storedPath = target;
        return rc;
    };
    // Linux names differ by case, so only the same text is the same file.
    if (source == target)
        return stored(0);
    switch (storeMode) {
    case u'A': {
        bool absent = false;
        const int32_t rc = StoreAppend(session, source, target, absent, pending);
        if (!absent)
            return stored(rc);
        return stored(StoreReplace(session, source, target));
    }
    case u'R':
        return stored(StoreReplace(session, source, target));
    case u'C':
        return StoreNewName(session, source, target, storedPath);
    default:
        session.Log(kLogStoreModeRefused,
                    u"Invalid store mode " + DescribeMode(storeMode) + u"! File refused: " + std::u16string(source));
        return StoreFailed;
    }
}

bool SendFile(CSincroniza& session, char16_t storeMode, std::u16string_view packageName, std::u16string_view folder,
              int32_t tries, int utf8, std::u16string& error, int64_t* size, std::u16string_view localName,
              int packageFd)
{
    const std::u16string packagePath = JoinPath(folder, localName.empty() ? packageName : localName);
    const std::string native = Native(packagePath);
    // The pause after each piece ([Timewait], 10 ms units) ends at once when the engine stops,
    // and so does the transfer.
    const CSessionWait wait(session.Session());
    const CSessionWait::Ms pause(int64_t{std::max(0, session.Settings().TimeWait)} * 10);
    auto fail = [&](std::u16string text, bool abort) {
        if (abort)
            SendText(session, u"97", u"");
        ::unlink(native.c_str());
        error = std::move(text);
        return false;
    };
    for (;; --tries) {
        // The package as it was written, through the packer's own descriptor when there is one;
        // else by its name, never through a link put in its place.
        UniqueFd in(packageFd >= 0 ? (::lseek(packageFd, 0, SEEK_SET) == 0 ? ::fcntl(packageFd, F_DUPFD_CLOEXEC, 0) : -1)
                                  : OpenRegularFileForReading(native, O_NOFOLLOW));
        if (in.Get() < 0) {
            const std::u16string reason = GetLastErrorText();
            return fail(u"Error opening local file!\r\n" + reason, false);
        }
        struct stat st = {};
        if (::fstat(in.Get(), &st) != 0) {
            in.Close();
            return fail(u"Error reading local file size!", false);
        }
        const int64_t length = st.st_size;
        if (size != nullptr)
            *size = length;
        if (!session.SendCode(u"03", std::u16string(1, storeMode) + SizeField(length) + std::u16string(packageName),
                              utf8))
            return fail(u"Error sending data!", true);

        StartStatus(session, u"Sending file ...", StoredNameOf(packageName), length);
        session.StartStatusThread();
        Progress progress(session, length, kSendLimit);
        std::vector<char> buffer(kIoBuffer);
        int64_t frames = 0;
        int64_t sent = 0;
        bool ok = true;
        // Every piece but the last holds 1000 bytes, however the reads fall: a piece cut short
        // by the end of a read is sent whole after the next one.
        size_t have = 0;
        bool atEnd = false;
        while (ok) {
            while (!atEnd && have < buffer.size()) {
                const ssize_t n = ReadSome(in.Get(), buffer.data() + have, buffer.size() - have);
                if (n < 0) {
                    ok = false;
                    break;
                }
                atEnd = n == 0;
                have += static_cast<size_t>(n);
            }
            if (!ok)
                break;
            size_t at = 0;
            while (ok && (have - at >= kPieceSize || (atEnd && at < have))) {
                const int32_t piece = static_cast<int32_t>(std::min<size_t>(kPieceSize, have - at));
                if (!session.Frames().SendFrame(u"04", buffer.data() + at, piece, tries)) {
                    ok = false;
                    break;
                }
                at += static_cast<size_t>(piece);
                ++frames;
                sent += piece;
                if (!wait.Sleep(pause)) {
                    ok = false;
                    break;
                }
                progress.Update(sent);
            }
            std::memmove(buffer.data(), buffer.data() + at, have - at);
            have -= at;
            if (atEnd && have == 0)
                break;
        }
        session.StopStatusThread();
        if (!ok) {
            in.Close();
            return fail(u"Error sending data!", true);
        }
        progress.Final(sent);
        in.Close();
        if (!session.SendCode(u"05", Num(frames), 0))
            return fail(u"Error sending data!", true);

        if (!session.ReceiveFrame())
            return fail(u"Error receving confirmation!", true);
        const std::u16string code = session.Frames().RequestCode();
        if (code == u"37")
            return fail(u"Error sending file! Client error: " + PayloadTextOf(session), true);
        if (code != u"06")
            return fail(u"Error receving confirmation!", true);
        const std::u16string answer = Utf8ToString(session.Frames().Payload(), session.Frames().PayloadLength());
        if (answer == u"OK") {
            ::unlink(native.c_str());
            error.clear();
            return true;
        }
        if (tries <= 0)
            return fail(u"Error sending file! " + GetField(answer, 1, u'\x08'), true);
    }
}

std::u16string ListFolderFiles(std::u16string_view pattern)
{
    const std::u16string list = ListFiles(pattern, false);
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find(u'\r', start);
        if (end == std::u16string::npos)
            end = list.size();
        const std::u16string name = NameOf(std::u16string_view(list).substr(start, end - start));
        if (!name.empty() && !EqualsNoCase(name, u"THUMBS.DB") && !IsEngineWorkName(name))
            return name;
        start = end + 1;
    }
    return {};
}

} // namespace tess
