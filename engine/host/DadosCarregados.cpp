#include "engine/host/DadosCarregados.h"

#include "platform/NamedEvent.h"

#include "common/DateHelpers.h"
#include "common/FileHelpers.h"
#include "common/Ini.h"
#include "common/TextHelpers.h"
#include "common/sqlite/DataBase.h"
#include "common/sqlite/GroupCommit.h"
#include "common/sqlite/Schema.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sqlite3.h>
#include <variant>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tess
{

namespace
{

bool ReadFlag(CIni& ini, std::u16string_view section, std::u16string_view key, std::u16string_view fallback)
{
    return StringToInt(ini.GetString(section, key, fallback)) != 0;
}

// A count of at most 9 digits, or `fallback` for anything else (empty, blanks only, a sign).
int32_t ReadDigits(CIni& ini, std::u16string_view section, std::u16string_view key, int32_t fallback)
{
    const std::u16string text = Trim(ini.GetString(section, key, u""));
    if (text.empty() || text.size() > 9 || text.find_first_not_of(u"0123456789") != std::u16string::npos)
        return fallback;
    return StringToInt(text);
}

void MakeFolder(const std::u16string& folder)
{
    // Group members (the operator's program) share these folders; others get nothing. A link
    // the group planted in its place is never followed: what would go in it is refused later.
    if (!MakeFolderInPlace(ToUtf8(folder), 0770))
        std::fprintf(stderr, "TessalineEngine: unable to make the folder %s: %s\n", ToUtf8(folder).c_str(),
                     ToUtf8(GetLastErrorText()).c_str());
}

// CR and LF would start a new line in the text log: trailing ones go, inner ones become blanks.
std::u16string OneLine(std::u16string_view text)
{
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == u'\r' || text[end - 1] == u'\n'))
        --end;
    std::u16string result;
    result.reserve(end);
    for (size_t i = 0; i < end; ++i)
    {
        char16_t c = text[i];
        if (c == u'\r' || c == u'\n')
        {
            if (c == u'\r' && i + 1 < end && text[i + 1] == u'\n')
                ++i;
            result += u' ';
        }
        else
            result += c;
    }
    return result;
}

bool AllDigits(std::u16string_view text)
{
    for (char16_t c : text)
        if (c < u'0' || c > u'9')
            return false;
    return !text.empty();
}

// "tessaline-print-<uid>-<hash of the program folder>" in the temporary folder, mode 0700 and
// ours: one engine runs per program folder, so what is in it is what an earlier run left (a
// document or picture of a stop in the middle, or of a forced end). A name someone else holds
// gets a fresh folder of our own instead.
std::u16string PreparePrintTempFolder(const std::u16string& programFolder)
{
    std::error_code error;
    std::string base = std::filesystem::temp_directory_path(error).string();
    if (error || base.empty())
        base = "/tmp";
    uint64_t hash = 1469598103934665603ULL;
    for (unsigned char c : ToUtf8(programFolder))
        hash = (hash ^ c) * 1099511628211ULL;
    char name[80];
    std::snprintf(name, sizeof name, "/tessaline-print-%u-%016llx", static_cast<unsigned>(::geteuid()),
                  static_cast<unsigned long long>(hash));
    const std::string folder = base + name;
    ::mkdir(folder.c_str(), 0700);
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
        std::string fresh = base + "/tessaline-print-XXXXXX";
        return ::mkdtemp(fresh.data()) != nullptr ? FromUtf8(fresh) : u"";
    }
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        std::filesystem::remove_all(it->path(), ignored);
    }
    return FromUtf8(folder);
}

void PurgeThreadProc(CDadosCarregados* owner)
{
    std::srand(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    owner->PurgeLog();
    // Counts of lines held back whose interval has ended get their line now, not only at the
    // next line of their kind.
    owner->WriteHeldBackLines(false);
}

} // namespace

std::string FormatLogLine(const std::u16string& sessionId, int32_t terminal, const std::u16string& internalId,
                          const std::u16string& date, const std::u16string& time,
                          const std::u16string& description, const std::u16string& additional)
{
    std::u16string line = OneLine(sessionId) + u" - T" + IntToString(terminal) + u" - InternalID(" +
                          OneLine(internalId) + u") - " + FormatDateText(date) + u" " + FormatTimeText(time) +
                          u": " + OneLine(description) + u"\r\n";
    if (!additional.empty())
        line += OneLine(additional) + u"\r\n";
    return ToAnsi(line);
}

CDadosCarregados::CDadosCarregados(std::u16string programFolder) : ProgramFolder(std::move(programFolder))
{
    ConfigurationsIniPath = ProgramFolder + u"/Configurations.ini";
    CIni ini;
    ini.SetFileName(ConfigurationsIniPath);

    LogToDatabase = ReadFlag(ini, u"Log", u"LogToDatabase", u"1");
    LogToFile = ReadFlag(ini, u"Log", u"LogToFile", u"0");
    LogKeepAlive = ReadFlag(ini, u"Log", u"LogKeepAlive", u"0");
    NumberOfDays = StringToInt(ini.GetString(u"Log", u"NumberOfDays", u"0"));
    {
        const int32_t mb = StringToInt(ini.GetString(u"Log", u"MaxSizeMB", u""));
        LogMaxSizeBytes = int64_t{mb > 0 ? mb : kDefaultLogMaxSizeMB} << 20;
    }
    LastPurgeDate.clear();

    {
        const int32_t mb = StringToInt(ini.GetString(u"Database", u"MaxResultMB", u"256"));
        DatabaseResultLimitBytes = int64_t{mb > 0 ? mb : 256} << 20;
        const auto mib = [&](const char16_t* key, int64_t fallback)
        {
            const int32_t value = StringToInt(ini.GetString(u"Database", key, u""));
            return int64_t{value > 0 ? value : fallback} << 20;
        };
        DatabaseResultMemory.Budget().SetLimits(
            mib(u"ResultMemoryMB", kDefaultResultMemoryMiB),
            mib(u"TerminalResultMemoryMB", kDefaultTerminalResultMemoryMiB));
    }
    ODBCMaxConnections = StringToInt(ini.GetString(u"Database", u"ODBCMaxConnections", u"0"));
    if (ODBCMaxConnections < 0)
        ODBCMaxConnections = 0;
    RefreshCursorAfterLongDataColumn =
        StringToInt(ini.GetString(u"Database", u"RefreshCursorAfterLongDataColumn", u"0")) == 1;
    {
        const int32_t queued =
            ReadDigits(ini, u"General", u"MaxQueuedCredentialChecks", CCredentialLock::kDefaultMaxQueued);
        const int32_t delayMs =
            ReadDigits(ini, u"General", u"CredentialFailureDelayMs",
                       static_cast<int32_t>(CCredentialLock::kDefaultFailureDelay.count()));
        CredentialLock.Configure(
            std::clamp(queued > 0 ? queued : CCredentialLock::kDefaultMaxQueued, 1, 4096),
            std::chrono::milliseconds(delayMs));
    }

    if (LogToDatabase && LogToFile)
        LogMode = 3;
    else if (LogToDatabase)
        LogMode = 1;
    else if (LogToFile)
        LogMode = 2;
    else
        LogMode = 0;

    LogFolder = ProgramFolder + u"/Log";
    MakeFolder(LogFolder);
    LogFilePattern = LogFolder + u"/Log_[DATE].txt";
    LogDatabasePath = LogFolder + u"/" + LogDatabaseName;
    StatusDatabasePath = ProgramFolder + u"/" + StatusDatabaseName;

    SendDateTimeToNVX = ReadFlag(ini, u"Synchronization", u"SendDateTimeToNVX", u"0");
    InUseList.clear();

    RemoteControlTempFolder = ProgramFolder + u"/RemoteControlTemp";
    // Emptied where it really is: in the installed layout a link (owned by root, in a folder
    // only root writes) leads into the data folder, and that link must stay. Set-group-ID:
    // files the operator's program stages here keep the shared group.
    if (!EmptyFolderBehindLink(ToUtf8(RemoteControlTempFolder), 02770))
        std::fprintf(stderr, "TessalineEngine: %s does not lead to a folder; it is left as it is.\n",
                     ToUtf8(RemoteControlTempFolder).c_str());
    PrintTempFolder = PreparePrintTempFolder(ProgramFolder);
    // Remote-control events of sessions that ended with a crash; those of running engines stay.
    RemoveStaleNamedEvents("Tessaline_Remote_Controller_");
}

CDadosCarregados::~CDadosCarregados()
{
    StopBackgroundWork();
    if (!PrintTempFolder.empty())
        ::rmdir(ToUtf8(PrintTempFolder).c_str()); // when nothing is left in it
}

std::u16string CDadosCarregados::GetLogFilePath(const std::u16string& date) const
{
    return ReplaceAll(LogFilePattern, u"[DATE]", date);
}

void CDadosCarregados::StartPurgeIfNewDay(const std::u16string& date)
{
    if (NumberOfDays < 1)
        return;
    std::lock_guard lock(LogLock);
    if (m_Stopping || date == LastPurgeDate)
        return;
    LastPurgeDate = date;
    // The previous purge began a day earlier; it takes no LogLock, so joining here cannot block on us.
    if (m_PurgeThread.joinable())
        m_PurgeThread.join();
    m_PurgeThread = std::thread(PurgeThreadProc, this);
}

void CDadosCarregados::StopBackgroundWork()
{
    std::thread purge;
    {
        std::lock_guard lock(LogLock);
        m_Stopping = true;
        purge = std::move(m_PurgeThread);
    }
    if (purge.joinable())
        purge.join();
}

bool CDadosCarregados::AppendToTextLog(const std::string& path, const std::string& bytes)
{
    std::lock_guard lock(LogLock);
    // The Log folder is group-writable: a link planted there must not lead the engine's
    // appends into another file, nor may anything but a plain file take the log.
    int fd = OpenLogForAppend(path, O_RDWR | O_NOFOLLOW);
    if (fd < 0)
    {
        const int error = errno;
        SetLastLogError(u"Unable to open the log file " + FromUtf8(path) + u": " +
                        (error == EINVAL ? std::u16string(u"it is not a regular file!") : GetLastErrorText(error)));
        return false;
    }
    // Where these lines start: lines cut short (a full disk) are taken back so that the next
    // ones do not run on from half an entry.
    off_t start = ::lseek(fd, 0, SEEK_END);
    // An engine killed inside an append (SIGKILL ends a large write between pages) leaves its
    // last entry without its line end; that entry is ended here so the new ones start a line.
    std::string_view text = bytes;
    std::string ended;
    char last = '\n';
    if (start > 0 && ::pread(fd, &last, 1, start - 1) == 1 && last != '\n')
    {
        ended = "\r\n" + bytes;
        text = ended;
    }
    const bool ok = WriteFully(fd, text);
    if (!ok)
        SetLastLogError(u"Unable to write the log file " + FromUtf8(path) + u": " + GetLastErrorText());
    if (!ok && start >= 0 && ::lseek(fd, 0, SEEK_CUR) > start && ::ftruncate(fd, start) != 0)
        SetLastLogError(u"Unable to write the log file " + FromUtf8(path) + u", and a partial line stayed: " +
                        GetLastErrorText());
    ::close(fd);
    return ok;
}

void CDadosCarregados::SetLastLogError(std::u16string text)
{
    std::lock_guard lock(m_LogErrorLock);
    m_LastLogError = std::move(text);
}

std::u16string CDadosCarregados::GetLastLogError() const
{
    std::lock_guard lock(m_LogErrorLock);
    return m_LastLogError;
}

namespace
{

// One entry on its way through the log gate, and what became of it.
struct PendingLogEntry
{
    std::string Path;  // the day's text log; empty when the entry goes to no file
    std::string Bytes; // its whole line(s)
    bool TextOk = false;
    CGroupCommit::Statement Row; // no Sql when the entry goes to no table
};

const std::u16string kInsertLogRow = u"Insert Into Log(SessionID, Terminal, InternalID, Date, Time, Description, "
                                     u"AdditionalErrorDescription) Values(?, ?, ?, ?, ?, ?, ?)";

} // namespace

bool CDadosCarregados::WriteLog(std::u16string_view sessionIdText, int32_t terminal, std::u16string_view internalIdText,
                                std::u16string_view descriptionText, std::u16string_view additionalText)
{
    if (LogMode == 0)
        return true;
    const std::u16string sessionId = LogExcerpt(sessionIdText, kLogFieldLength);
    const std::u16string internalId = LogExcerpt(internalIdText, kLogFieldLength);
    const std::u16string description = LogExcerpt(descriptionText, kLogFieldLength);
    const std::u16string additional = LogExcerpt(additionalText, kLogFieldLength);
    std::u16string date;
    std::u16string time;
    GetLocalDateTimeText(&date, &time);

    StartPurgeIfNewDay(date);

    PendingLogEntry entry;
    entry.TextOk = !LogToFile;
    if (LogToFile)
    {
        entry.Path = ToUtf8(GetLogFilePath(date));
        entry.Bytes = FormatLogLine(sessionId, terminal, internalId, date, time, description, additional);
    }
    std::vector<SqlValue> values;
    if (LogToDatabase)
    {
        values = {sessionId, int64_t{terminal}, internalId, date, time, description, additional};
        entry.Row.Sql = &kInsertLogRow;
        entry.Row.Values = &values;
    }
    // Entries of many sessions at one moment share one append and one transaction; this call
    // still returns only once its own entry is written.
    m_LogGate.Pass(&entry, [this](const std::vector<void*>& items) { WriteLogBatch(items); });

    bool ok = entry.TextOk;
    if (entry.Row.Sql != nullptr && !entry.Row.Ok)
    {
        SetLastLogError(entry.Row.Error);
        ok = false;
    }
    return ok;
}

void CDadosCarregados::WriteEarlyLog(std::string_view source, std::u16string_view sessionId, int32_t terminal,
                                     std::u16string_view internalId, std::u16string_view description,
                                     std::u16string_view additional)
{
    if (LogMode == 0)
        return;
    const std::u16string text =
        std::u16string(internalId) + u" " + LogExcerpt(description) + u" " + LogExcerpt(additional);
    std::vector<CRefusalDigest::HeldBack> ended;
    // A kind is the number and the fixed description; the additional text (the request's
    // code, the reason, what the terminal sent) varies from line to line.
    const std::u16string kind = std::u16string(internalId) + u" " + LogExcerpt(description, 64);
    const bool write = RefusalDigest.Note(source, kind, text, CRefusalDigest::Clock::now(), ended);
    WriteHeldBack(ended);
    if (write)
        WriteLog(sessionId, terminal, internalId, description, additional);
}

void CDadosCarregados::WriteHeldBackLines(bool all)
{
    if (LogMode == 0)
        return;
    std::vector<CRefusalDigest::HeldBack> ended;
    RefusalDigest.Flush(CRefusalDigest::Clock::now(), all, ended);
    WriteHeldBack(ended);
}

void CDadosCarregados::WriteHeldBack(const std::vector<CRefusalDigest::HeldBack>& ended)
{
    for (const CRefusalDigest::HeldBack& held : ended)
        WriteLog(u"", 0, kRefusalRepeatsLog,
                 u"Lines held back before identification: " + Widen(std::to_string(held.Count)) + u" from " +
                     Widen(held.Network.empty() ? std::string("links without an address") : held.Network) +
                     (held.Kind.empty() ? std::u16string() : u" (" + held.Kind + u")"),
                 held.Last);
}

void CDadosCarregados::WriteLogBatch(const std::vector<void*>& items)
{
    std::vector<PendingLogEntry*> entries;
    entries.reserve(items.size());
    for (void* item : items)
        entries.push_back(static_cast<PendingLogEntry*>(item));

    // Text lines: one append per file (a batch spans two files only across midnight).
    for (size_t first = 0; first < entries.size();)
    {
        if (entries[first]->Path.empty())
        {
            ++first;
            continue;
        }
        const std::string& path = entries[first]->Path;
        std::string bytes;
        size_t last = first;
        for (; last < entries.size() && entries[last]->Path == path; ++last)
            bytes += entries[last]->Bytes;
        const bool ok = AppendToTextLog(path, bytes);
        for (size_t i = first; i < last; ++i)
            entries[i]->TextOk = ok;
        first = last;
    }

    std::vector<CGroupCommit::Statement*> rows;
    for (PendingLogEntry* entry : entries)
    {
        m_LogBytesSinceHold += static_cast<int64_t>(entry->Bytes.size());
        if (entry->Row.Sql != nullptr)
        {
            rows.push_back(&entry->Row);
            for (const SqlValue& value : *entry->Row.Values)
                if (const auto* text = std::get_if<std::u16string>(&value))
                    m_LogBytesSinceHold += static_cast<int64_t>(text->size()) * 3;
        }
    }
    CGroupCommit* log = LogCommit.load();
    if (!rows.empty() && log == nullptr)
    {
        for (CGroupCommit::Statement* row : rows)
            row->Error = u"The log database is not open!";
    }
    else if (!rows.empty())
    {
        log->RunTogether(rows);
        for (CGroupCommit::Statement* row : rows)
            if (!row->Ok)
                row->Error = u"Unable to write to the log database: " + row->Error;
    }
    // Looked at after an eighth of the bound has been written: each store stays within its share
    // plus that eighth.
    if (m_LogBytesSinceHold >= LogMaxSizeBytes / 8)
    {
        m_LogBytesSinceHold = 0;
        HoldLogSize();
    }
}

void CDadosCarregados::HoldLogSize()
{
    const int64_t share = LogToFile && LogToDatabase ? LogMaxSizeBytes / 2 : LogMaxSizeBytes;
    if (LogToFile)
        HoldTextLogSize(share);
    if (LogToDatabase)
        HoldLogTableSize(share);
}

void CDadosCarregados::HoldTextLogSize(int64_t share)
{
    // Day files by name: Log_YYYYMMDD.txt sorts by date.
    std::vector<std::pair<std::string, int64_t>> files;
    int64_t total = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(ToUtf8(LogFolder), error), end; !error && it != end;
         it.increment(error))
    {
        const std::string name = it->path().filename().string();
        if (name.size() != 16 || name.compare(0, 4, "Log_") != 0 || name.compare(12, 4, ".txt") != 0 ||
            !AllDigits(FromUtf8(name.substr(4, 8))))
            continue;
        struct stat st = {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        files.emplace_back(it->path().string(), static_cast<int64_t>(st.st_size));
        total += st.st_size;
    }
    if (total <= share)
        return;
    std::sort(files.begin(), files.end());
    // Down to three quarters, so that the next look is an eighth of the bound away.
    const int64_t target = share / 4 * 3;
    std::lock_guard lock(LogLock);
    // Lines written before identification go first, oldest first, as far as the other lines
    // need the room: a flood of refusals never pushes out what identified sessions wrote.
    int64_t early = 0;
    for (const auto& file : files)
    {
        int64_t bytes = 0;
        EarlyTextLines(file.first, 0, bytes);
        early += bytes;
    }
    const int64_t keepEarly = std::max(target - (total - early), std::min(early, share / 4));
    for (size_t i = 0; i < files.size() && early > keepEarly; ++i)
    {
        int64_t bytes = 0;
        const int64_t dropped = EarlyTextLines(files[i].first, early - keepEarly, bytes);
        early -= dropped;
        total -= dropped;
        files[i].second -= dropped;
    }
    if (total <= target)
        return;
    for (size_t i = 0; i + 1 < files.size() && total > target; ++i)
    {
        if (::unlink(files[i].first.c_str()) == 0)
            total -= files[i].second;
    }
    if (total <= target)
        return;
    // The newest file alone is too large: its start goes, from a line's beginning on.
    const std::string& path = files.back().first;
    const int fd = OpenLogForAppend(path, O_RDWR | O_NOFOLLOW);
    if (fd < 0)
        return;
    // Writes at an offset: an appending descriptor would add them at the end instead.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0)
    {
        ::close(fd);
        return;
    }
    struct stat st = {};
    if (::fstat(fd, &st) == 0 && st.st_size > target)
    {
        off_t from = st.st_size - target;
        std::vector<char> buffer(1 << 16);
        // The first line end at or after the cut.
        off_t scan = from;
        bool found = false;
        while (!found)
        {
            const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), scan);
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n; ++i)
                if (buffer[static_cast<size_t>(i)] == '\n')
                {
                    from = scan + i + 1;
                    found = true;
                    break;
                }
            scan += n;
        }
        if (!found)
            from = st.st_size;
        off_t to = 0;
        for (;;)
        {
            const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), from);
            if (n <= 0 || ::pwrite(fd, buffer.data(), static_cast<size_t>(n), to) != n)
                break;
            from += n;
            to += n;
        }
        if (::ftruncate(fd, to) != 0)
            SetLastLogError(u"Unable to shorten the log file " + FromUtf8(path) + u": " + GetLastErrorText());
    }
    ::close(fd);
}

namespace
{

// The message number of a log file line that begins an entry ("<id> - T<n> - InternalID(<x>) - "),
// or nothing for a continuation line.
std::optional<std::u16string> EntryNumber(std::string_view line)
{
    const size_t open = line.find(" - InternalID(");
    if (open == std::string_view::npos || line.find(" - T") > open)
        return std::nullopt;
    const size_t start = open + 14;
    const size_t close = line.find(") - ", start);
    if (close == std::string_view::npos || close - start > 32)
        return std::nullopt;
    return Widen(line.substr(start, close - start));
}

} // namespace

int64_t CDadosCarregados::EarlyTextLines(const std::string& path, int64_t drop, int64_t& earlyBytes)
{
    earlyBytes = 0;
    const int fd = drop > 0 ? OpenLogForAppend(path, O_RDWR | O_NOFOLLOW)
                            : ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    if (drop > 0)
    {
        // Writes at an offset: an appending descriptor would add them at the end instead.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0)
        {
            ::close(fd);
            return 0;
        }
    }
    // Lines are taken one by one from a buffer; a line longer than the buffer is cut at its end
    // and its parts follow the entry it belongs to.
    constexpr size_t kBuffer = 1 << 20;
    std::vector<char> buffer(kBuffer);
    off_t readAt = 0;
    off_t writeAt = 0;
    int64_t dropped = 0;
    bool early = false;
    bool dropping = false;
    size_t have = 0;
    bool failed = false;
    for (;;)
    {
        const ssize_t n = ::pread(fd, buffer.data() + have, kBuffer - have, readAt);
        if (n < 0)
        {
            failed = true;
            break;
        }
        readAt += n;
        have += static_cast<size_t>(n);
        const bool last = n == 0;
        size_t from = 0;
        while (from < have)
        {
            const char* begin = buffer.data() + from;
            const void* end = std::memchr(begin, '\n', have - from);
            size_t length = end ? static_cast<size_t>(static_cast<const char*>(end) - begin) + 1 : have - from;
            if (!end && !last && from > 0)
                break; // the rest of this line comes with the next read
            const std::string_view line(begin, length);
            if (const auto number = EntryNumber(line))
            {
                early = IsEarlyLogNumber(*number);
                dropping = early && dropped < drop;
            }
            if (early)
                earlyBytes += static_cast<int64_t>(length);
            if (dropping)
                dropped += static_cast<int64_t>(length);
            else if (drop > 0)
            {
                if (writeAt != readAt - static_cast<off_t>(have - from) &&
                    ::pwrite(fd, begin, length, writeAt) != static_cast<ssize_t>(length))
                {
                    failed = true;
                    break;
                }
                writeAt += static_cast<off_t>(length);
            }
            from += length;
        }
        if (failed || last)
            break;
        std::memmove(buffer.data(), buffer.data() + from, have - from);
        have -= from;
    }
    if (drop > 0 && dropped > 0 && !failed && ::ftruncate(fd, writeAt) != 0)
        SetLastLogError(u"Unable to shorten the log file " + FromUtf8(path) + u": " + GetLastErrorText());
    ::close(fd);
    return failed ? 0 : dropped;
}

void CDadosCarregados::HoldLogTableSize(int64_t share)
{
    CDataBaseConnection* db = LogDatabase.load();
    if (db == nullptr)
        return;
    std::lock_guard lock(db->Mutex());
    sqlite3* handle = db->Handle();
    if (handle == nullptr)
        return;
    auto number = [handle](const char* sql) {
        int64_t value = -1;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            value = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        return value;
    };
    const int64_t pageSize = number("PRAGMA page_size");
    const int64_t pages = number("PRAGMA page_count");
    const int64_t freePages = number("PRAGMA freelist_count");
    if (pageSize <= 0 || pages < 0 || freePages < 0)
        return;
    const int64_t used = (pages - freePages) * pageSize;
    if (used <= share)
        return;
    // One pass gives the rows and their text, of all and of the early ones; the pages used are
    // shared out in proportion to the text.
    std::string early = "InternalID In (";
    for (const char16_t* id : kEarlyLogNumbers)
        early += (early.back() == '(' ? "'" : ",'") + ToUtf8(id) + "'";
    early += ")";
    const std::string size = "(Length(SessionID) + Length(InternalID) + Length(Description) + "
                             "Coalesce(Length(AdditionalErrorDescription), 0) + 32)";
    int64_t rows = 0, text = 0, earlyRows = 0, earlyText = 0;
    {
        sqlite3_stmt* statement = nullptr;
        const std::string sql = "Select Count(*), Coalesce(Sum(" + size + "), 0), Coalesce(Sum(" + early +
                                "), 0), Coalesce(Sum(Case When " + early + " Then " + size + " Else 0 End), 0) From Log";
        if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
        {
            rows = sqlite3_column_int64(statement, 0);
            text = sqlite3_column_int64(statement, 1);
            earlyRows = sqlite3_column_int64(statement, 2);
            earlyText = sqlite3_column_int64(statement, 3);
        }
        sqlite3_finalize(statement);
    }
    if (rows <= 0 || text <= 0)
        return;
    auto dropOldest = [&](const std::string& where, int64_t count) {
        sqlite3_stmt* statement = nullptr;
        const std::string sql = "Delete From Log Where rowid In (Select rowid From Log" + where +
                                " Order By rowid Limit ?)";
        if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK)
        {
            sqlite3_bind_int64(statement, 1, count);
            if (sqlite3_step(statement) != SQLITE_DONE)
                SetLastLogError(u"Unable to hold the log database's size: " + FromUtf8(sqlite3_errmsg(handle)));
        }
        sqlite3_finalize(statement);
    };
    // Down to three quarters; the pages the rows free are reused, so the file stays near its
    // share. Rows written before identification go first (the table keeps its insertion order
    // in rowid), as far as the other rows need the room.
    const double perChar = static_cast<double>(used) / static_cast<double>(text);
    const int64_t target = share / 4 * 3;
    const int64_t earlyBytes = static_cast<int64_t>(static_cast<double>(earlyText) * perChar);
    const int64_t keepEarly = std::max(target - (used - earlyBytes), std::min(earlyBytes, share / 4));
    int64_t usedNow = used;
    if (earlyRows > 0 && earlyBytes > keepEarly)
    {
        const int64_t drop = std::max<int64_t>(
            1, static_cast<int64_t>(static_cast<double>(earlyRows) * static_cast<double>(earlyBytes - keepEarly) /
                                    static_cast<double>(earlyBytes)));
        dropOldest(" Where " + early, drop);
        rows -= drop;
        // What is left is as planned; the estimate's rounding must not take other rows.
        usedNow = used - earlyBytes + keepEarly;
    }
    if (usedNow <= target || rows <= 0)
        return;
    const int64_t keep =
        static_cast<int64_t>(static_cast<double>(rows) * static_cast<double>(target) / static_cast<double>(usedNow));
    dropOldest("", std::max<int64_t>(1, rows - keep));
}

void CDadosCarregados::PurgeLog()
{
    if (NumberOfDays <= 0)
        return;
    std::u16string today;
    std::u16string now;
    GetLocalDateTimeText(&today, &now);
    std::u16string cutOff = AddDaysToDate(today, -NumberOfDays);
    if (cutOff.size() != 8)
        return;

    if (LogToFile)
    {
        std::u16string list = ListFiles(ReplaceAll(LogFilePattern, u"[DATE]", u"*"), false);
        size_t start = 0;
        while (start < list.size())
        {
            size_t end = list.find(u'\r', start);
            if (end == std::u16string::npos)
                end = list.size();
            std::u16string path = list.substr(start, end - start);
            start = end + 1;
            if (path.empty())
                break;
            if (path.size() < 12)
                continue;
            std::u16string datePart = path.substr(path.size() - 12, 8);
            // Only names that carry a date: a "/" sorts below the digits and must not count as old.
            if (AllDigits(datePart) && datePart < cutOff)
                ::unlink(ToUtf8(path).c_str());
        }
    }

    if (LogToDatabase)
    {
        CDataBaseConnection* db = LogDatabase.load();
        if (db == nullptr)
            return;
        CDataBaseRecordset rs(*db);
        rs.Execute(u"Delete From Log Where Date<?", {cutOff}, true);
    }
}

bool CDadosCarregados::SetSessionStatus(const std::u16string& sessionId, int32_t terminal,
                                        const std::u16string& product, const std::u16string& description,
                                        const std::u16string& status, const std::u16string& progress,
                                         const std::u16string& speed, const std::u16string& file)
{
    CGroupCommit* db = StatusCommit.load();
    if (db == nullptr)
        return false;
    // An upsert: the row's IsRemoteControl mark, set by the remote-control service, stays.
    return db->Execute(u"Insert Into CurrentStatus(SessionID, Terminal, Product, Description, Status, Progress, Speed, "
               u"File) Values(?, ?, ?, ?, ?, ?, ?, ?) On Conflict(SessionID) Do Update Set "
               u"Terminal=excluded.Terminal, Product=excluded.Product, Description=excluded.Description, "
               u"Status=excluded.Status, Progress=excluded.Progress, Speed=excluded.Speed, File=excluded.File",
               {sessionId, int64_t{terminal}, product, description, status, progress, speed, file});
}

void CDadosCarregados::RemoveSessionStatus(const std::u16string& sessionId)
{
    CGroupCommit* db = StatusCommit.load();
    if (db == nullptr)
        return;
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        if (db->Execute(u"Delete From CurrentStatus Where SessionID=?", {sessionId}))
            return;
    }
}

bool CDadosCarregados::SetConnectionStatus(int32_t connectionId, int32_t state, const std::u16string& text)
{
    CGroupCommit* db = StatusCommit.load();
    if (db == nullptr)
        return false;
    // A new row starts with no sessions; an existing row keeps its count, since sessions of
    // the connection may still be running when its state changes.
    return db->Execute(u"Insert Into ConnectionsStatus(ConnectionID, ConnectionStatus, ActiveSessions, Status) "
                      u"Values(?, ?, 0, ?) On Conflict(ConnectionID) Do Update Set "
                      u"ConnectionStatus=excluded.ConnectionStatus, Status=excluded.Status",
                      {int64_t{connectionId}, int64_t{state}, text});
}

bool CDadosCarregados::ChangeActiveSessions(int32_t connectionId, int32_t delta)
{
    CGroupCommit* db = StatusCommit.load();
    if (db == nullptr)
        return false;
    return db->Execute(u"Update ConnectionsStatus Set ActiveSessions=ActiveSessions+? Where ConnectionID=?",
                       {int64_t{delta}, int64_t{connectionId}});
}

} // namespace tess
