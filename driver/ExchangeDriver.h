// The data-exchange program's one working object: its folders (the product's base folder from
// Products.ini one folder above the program's own), record framing bytes, daily log,
// LastError.txt and the helpers both processes share.
#pragma once

#include "common/PathMapper.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess::driver
{

// Result codes of the program itself (the processes and the database layer have their own).
inline constexpr int32_t kProjectFileError = -501;
// A terminal number outside 0..9999 names no terminal folder.
inline constexpr int32_t kTerminalNumberError = -701;
// Products.ini gives no base folder, or one that does not map to a local folder.
inline constexpr int32_t kBaseFolderError = -702;
// A record of a definition file, or a field of a data file, is longer than MaxRecordBytes (or
// more than the memory can hold). The file stays; every run gives this error until the operator
// removes it.
inline constexpr int32_t kRecordTooLongError = -703;
// [Ferrowell] MaxRecordBytes when it is missing or not a positive number: 64 MiB.
inline constexpr int64_t kDefaultMaxRecordBytes = int64_t{64} << 20;

inline constexpr int32_t kProcessNone = 0;
inline constexpr int32_t kProcessToPC = 1;
inline constexpr int32_t kProcessToPDA = 2;

class CExchangeDriver
{
  public:
    // The program's own folder comes from /proc/self/exe.
    CExchangeDriver();
    // For a given program folder (POSIX, no trailing "/").
    explicit CExchangeDriver(std::u16string_view programFolder);
    ~CExchangeDriver() = default;
    CExchangeDriver(const CExchangeDriver&) = delete;
    CExchangeDriver& operator=(const CExchangeDriver&) = delete;

    const std::u16string ProductCode = u"VT40";
    const std::u16string FallbackProductCode = u"VT";
    // POSIX folder of the chosen product; empty when none (BaseFolderProblem says why).
    std::u16string BaseFolder;
    std::u16string BaseFolderProblem;
    // INI files that are there but were not read (too large, no regular file): their defaults
    // applied. The run's log says them.
    std::vector<std::u16string> IniProblems;
    std::u16string ProgramFolder;
    // [Security] DriverKey of Configurations.ini next to Products.ini.
    std::u16string DriverKey;
    // [Ferrowell] of the same file (read with the program's own CIni):
    // AllowedSqlExpressions: values of a terminal's data file that may stand in a statement as
    // SQL expressions (compared without regard to case); empty by default, so every value is a
    // bound parameter.
    std::vector<std::u16string> AllowedSqlExpressions;
    // AllowedDataSources / AllowedUsers: the data sources (ODBC names; the server for OLE DB)
    // and users that a terminal's data file may name; "*" (the default) allows any.
    std::vector<std::u16string> AllowedDataSources;
    std::vector<std::u16string> AllowedUsers;
    // Whether a terminal's data file may connect to this data source as this user.
    bool ConnectionAllowed(int32_t databaseType, int32_t providerType, std::u16string_view dataSource,
                           std::u16string_view user) const;
    // Whether a value may stand in a statement as an expression.
    bool ExpressionAllowed(std::u16string_view value) const;

    // MaxRecordBytes: the longest record of a definition file and the longest field of a data
    // file, in bytes; a longer one fails its file with kRecordTooLongError.
    int64_t MaxRecordBytes = kDefaultMaxRecordBytes;

    int64_t RecordLength = 0;
    int64_t RecordCapacity = 0;
    std::vector<char> RecordBuffer;
    std::vector<char> Utf8Buffer;
    int64_t Utf8BufferSize = 1000;

    static constexpr char RecordStartByte = 0x02;
    static constexpr char RecordEndByte = 0x03;
    static constexpr char FieldSeparatorByte = 0x08;
    static constexpr char FieldDefinitionSeparatorByte = 0x04;
    static constexpr char KillOperationByte = 0x4B;
    static constexpr char AddOperationByte = 0x41;
    const std::u16string RecordStart{u'\x02'};
    const std::u16string RecordEnd{u'\x03'};
    const std::u16string FieldSeparator{u'\x08'};
    const std::u16string FieldDefinitionSeparator{u'\x04'};
    const std::u16string KillOperation{u'K'};
    const std::u16string AddOperation{u'A'};
    const std::u16string LineEnd{u"\r\n"};

    std::u16string LastErrorText;

    void LoadProductPath();
    // kind: 1 ToPC, 2 ToPDA, other none; terminal < 0 for the program's own lines; code 0 none.
    void WriteLog(std::u16string_view message, int32_t kind, int32_t terminal, int32_t code);
    void WriteLastError(int32_t code);
    std::u16string LogFolder() const { return ProgramFolder + u"/FerrowellLog"; }
    std::u16string LastErrorPath() const { return LogFolder() + u"/LastError.txt"; }

    // The UTF-8 of the whole text in Utf8Buffer (a NUL follows it); NUL characters inside the
    // text stay, so the caller writes the returned length, never up to the first zero byte.
    std::string_view ToUtf8(std::u16string_view text);
    // The next framed record into RecordBuffer (NUL-terminated, RecordLength bytes).
    enum class RecordRead
    {
        Record,
        End,      // end of file, also inside an unfinished record
        TooLong,  // more than MaxRecordBytes before the end byte
        NoMemory, // the buffer could not grow
    };
    RecordRead ReadDefinitionRecord(std::FILE* file);

    // The terminal's folder (BaseFolder + "/TR" + four digits). A negative code with
    // LastErrorText set when the number is outside 0..9999 or there is no base folder.
    int32_t TerminalFolder(int32_t terminal, std::u16string& folder);

    // Reads FerrowellProject.FWP of a ToPC folder: 0 with no name when it does not exist, 0 and
    // the name when it does, kProjectFileError when it exists but cannot be read or names no
    // plain file.
    int32_t ReadProjectFile(std::u16string_view toPcFolder, std::optional<std::u16string>& name);

    // The processes; each is given the terminal number and returns the result code. Until a
    // process is installed its run finds the terminal's folders and does nothing more.
    using Process = std::function<int32_t(CExchangeDriver&, int32_t terminal)>;
    Process ToPCProcess;
    Process ToPDAProcess;
    int32_t RunToPC(int32_t terminal);
    int32_t RunToPDA(int32_t terminal);

    // A stored password or connection string decoded with DriverKey.
    std::u16string DecodeSecret(std::u16string_view stored) const;

  private:
    int32_t Run(const Process& process, int32_t terminal);
    PathMapper m_mapper;
};

// The next size of a growing record buffer: 2 x capacity + 2000 bytes, at most limit (64-bit, so
// a buffer past 2 GiB never wraps).
int64_t GrowRecordCapacity(int64_t capacity, int64_t limit);

// A list setting: entries separated by ";", blanks around each removed, empty entries dropped.
std::vector<std::u16string> SplitListSetting(std::u16string_view text);

// Current local date YYYYMMDD and time HHMMSS.
void GetDateTimeStrings(std::u16string& date, std::u16string& time);
// "000000000" + the number, rightmost four characters (log lines).
std::u16string FormatTerminalNumber(int32_t terminal);
// Reverse of the keyed decimal scrambler over whole groups of five; characters past the last
// full group are ignored. A text that is not a scrambled text decodes to the empty text.
std::u16string DecodePassword(std::u16string_view stored, std::u16string_view key);
// An OLE DB connection string for log lines: parsed by the OLE DB quoting rules and written
// again with the value of every key that names a password (also inside nested values such as
// Extended Properties) as "*****"; "*****" alone when it does not parse.
std::u16string MaskConnectionString(std::u16string_view text);

// The database a data or definition file names: ODBC (type 1: data source, database, user,
// password) or OLE DB (type 2: SQL Server fields for provider 1, else a connection string).
struct FileConnection
{
    int32_t databaseType = 0;
    std::u16string dataSource, database, user, password;
    int32_t providerType = 0;
    std::u16string server;
    int32_t port = 0;
    std::u16string connectionString;
};

// The log lines of a FileConnection ("\r\nODBC: ...", "\r\nOLEDB ..."); passwords as "*****".
std::u16string DescribeConnection(const FileConnection& c);

} // namespace tess::driver
