#include "common/FileHelpers.h"
#include "common/TextHelpers.h"
#include "driver/DBInterface.h"
#include "driver/DriverIni.h"
#include "driver/Processes.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace tess::driver
{
namespace
{

std::string Native(std::u16string_view path)
{
    return StringToUtf8(path);
}

std::u16string FolderOf(std::u16string_view path)
{
    const size_t slash = path.rfind(u'/');
    return slash == std::u16string_view::npos ? std::u16string(u".") : std::u16string(path.substr(0, slash));
}

std::u16string NameOf(std::u16string_view path)
{
    const size_t slash = path.rfind(u'/');
    return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

bool IsRegular(std::u16string_view path)
{
    struct stat st{};
    return ::stat(Native(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void SyncFolder(std::u16string_view folder)
{
    const int fd = ::open(Native(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        ::fsync(fd);
        ::close(fd);
    }
}

// Temporary files of runs that were killed: their process is gone.
void RemoveStaleTemporaries(std::u16string_view tempFolder)
{
    const std::u16string list = ListFiles(std::u16string(tempFolder) + u"/*.tmp", false);
    size_t start = 0;
    while (start < list.size())
    {
        size_t end = list.find(u'\r', start);
        if (end == std::u16string::npos)
            end = list.size();
        const std::u16string path = list.substr(start, end - start);
        start = end + 1;
        // name.<pid>.tmp
        const std::u16string name = NameOf(path);
        const size_t tmp = name.size() - 4;
        const size_t dot = name.rfind(u'.', tmp - 1);
        if (dot == std::u16string::npos)
            continue;
        const int32_t pid = StringToInt(name.substr(dot + 1, tmp - dot - 1));
        if (pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH))
            continue;
        ::unlink(Native(path).c_str());
    }
}

std::u16string Int64ToText(int64_t value)
{
    return FromUtf8(std::to_string(value));
}

std::u16string YesNo(bool value)
{
    return value ? u"True" : u"False";
}

// The fields of one definition record.
struct Definition : FileConnection
{
    std::u16string table;
    bool kill = false;
    bool leftTrim = false, rightTrim = false;
    std::u16string fieldCount;
    std::u16string sql;
};

Definition ParseDefinition(const CExchangeDriver& driver, std::u16string_view record)
{
    CMyToken token(record, u'\x08');
    Definition d;
    d.table = token.GetNextToken();
    d.kill = token.GetNextToken() == u"1";
    const std::u16string typeText = token.GetNextToken();
    d.databaseType = StringToInt(typeText);
    if (d.databaseType == 1)
    {
        d.dataSource = token.GetNextToken();
        d.database = token.GetNextToken();
        d.user = token.GetNextToken();
        d.password = driver.DecodeSecret(token.GetNextToken());
    }
    else if (d.databaseType == 2)
    {
        d.providerType = StringToInt(token.GetNextToken());
        d.server = token.GetNextToken();
        d.port = StringToInt(token.GetNextToken());
        d.database = token.GetNextToken();
        d.user = token.GetNextToken();
        d.password = driver.DecodeSecret(token.GetNextToken());
        d.connectionString = driver.DecodeSecret(token.GetNextToken());
    }
    else
    {
        d.dataSource = typeText;
        d.user = token.GetNextToken();
        d.password = driver.DecodeSecret(token.GetNextToken());
    }
    d.leftTrim = token.GetNextToken() == u"1";
    d.rightTrim = token.GetNextToken() == u"1";
    d.fieldCount = token.GetNextToken();
    d.sql = token.GetNextToken();
    return d;
}

std::u16string Describe(const Definition& d)
{
    std::u16string text = u"Processing table \"" + d.table + u"\"\r\nKill: " + YesNo(d.kill);
    text += DescribeConnection(d);
    text += u"\r\nLeft Trim: " + YesNo(d.leftTrim) + u"\r\nRight Trim: " + YesNo(d.rightTrim) +
            u"\r\nN\u00BA of Fields: " + d.fieldCount + u"\r\nSQL Statment: " + d.sql;
    return text;
}

// A row's text may not hold framing bytes: the terminal's reader has no escape for them, so a
// value with 0x02, 0x03 or 0x08 would split or end the record there.
bool RowFitsTheFraming(std::u16string_view row, size_t columns)
{
    size_t separators = 0;
    for (char16_t c : row)
    {
        if (c == u'\x02' || c == u'\x03')
            return false;
        if (c == u'\x08')
            ++separators;
    }
    return separators == (columns == 0 ? 0 : columns - 1);
}

} // namespace

int32_t ProcessDefinitionFile(CExchangeDriver& driver, int32_t terminal, std::u16string_view definitionPath,
                              std::u16string_view dataPath)
{
    auto log = [&](std::u16string_view text, int32_t code) { driver.WriteLog(text, kProcessToPDA, terminal, code); };

    // Only a regular file is a definition file, judged on what was opened: without waiting for
    // a writer (a FIFO) and without following a final link, so nothing can be swapped in between.
    const int definitionFd = ::open(Native(definitionPath).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    const int openError = errno;
    struct stat st{};
    if (definitionFd >= 0 && (::fstat(definitionFd, &st) != 0 || !S_ISREG(st.st_mode)))
    {
        ::close(definitionFd);
        return 0;
    }
    if (definitionFd < 0 && openError == ELOOP)
        return 0;

    log(u"Processing definition file \"" + std::u16string(definitionPath) + u"\" and data file \"" +
            std::u16string(dataPath) + u"\"",
        0);
    // A file that cannot be read (no permission, locked) waits for a later run; the next
    // definition file goes on.
    if (definitionFd < 0)
        return 0;
    std::FILE* definition = ::fdopen(definitionFd, "rb");
    if (definition == nullptr)
    {
        ::close(definitionFd);
        return 0;
    }
    ::fcntl(definitionFd, F_SETFL, ::fcntl(definitionFd, F_GETFL) & ~O_NONBLOCK);

    // The data file is written under a temporary name in a folder of its own, which the
    // engine's synchronisation never sends, and takes its name in ToPDA only when complete.
    const std::u16string tempFolder = FolderOf(dataPath) + u"/" + std::u16string(kToPdaTempFolder);
    ::mkdir(Native(tempFolder).c_str(), 0775);
    RemoveStaleTemporaries(tempFolder);
    const std::u16string tempPath =
        tempFolder + u"/" + NameOf(dataPath) + u"." + IntToString(static_cast<int32_t>(::getpid())) + u".tmp";
    const std::string tempNative = Native(tempPath);
    ::unlink(tempNative.c_str());
    std::FILE* data = nullptr;
    const int fd = ::open(tempNative.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0)
        data = ::fdopen(fd, "wb");
    if (data == nullptr)
    {
        driver.LastErrorText = u"Error opening target file \"" + std::u16string(dataPath) + u"\"\r\n" + GetLastErrorText();
        if (fd >= 0)
            ::close(fd);
        std::fclose(definition);
        log(driver.LastErrorText, -301);
        return -301;
    }
    static thread_local char outBuffer[1 << 16];
    std::setvbuf(data, outBuffer, _IOFBF, sizeof outBuffer);

    auto closeBoth = [&]() {
        if (data != nullptr)
            std::fclose(data);
        data = nullptr;
        if (definition != nullptr)
            std::fclose(definition);
        definition = nullptr;
    };
    auto fail = [&](int32_t code, std::u16string text) {
        closeBoth();
        ::unlink(tempNative.c_str());
        driver.LastErrorText = std::move(text);
        log(driver.LastErrorText, code);
        return code;
    };
    // Every text by its length: a zero byte inside a value is part of the record.
    auto write = [&](std::u16string_view text) {
        const std::string_view bytes = driver.ToUtf8(text);
        return std::fwrite(bytes.data(), 1, bytes.size(), data) == bytes.size() && std::ferror(data) == 0;
    };
    const std::u16string writeError = u"Error writing to destination file!\r\n";

    for (;;)
    {
        const CExchangeDriver::RecordRead read = driver.ReadDefinitionRecord(definition);
        if (read == CExchangeDriver::RecordRead::End)
            break;
        if (read != CExchangeDriver::RecordRead::Record)
            return fail(kRecordTooLongError,
                        u"Error reading definition file \"" + std::u16string(definitionPath) + u"\"!\r\n" +
                            (read == CExchangeDriver::RecordRead::TooLong
                                 ? u"A record is longer than " + Int64ToText(driver.MaxRecordBytes) +
                                       u" bytes ([Ferrowell] MaxRecordBytes)."
                                 : u"A record of " + Int64ToText(driver.RecordLength) +
                                       u" bytes does not fit in memory."));
        std::string_view bytes(driver.RecordBuffer.data(), static_cast<size_t>(driver.RecordLength));
        bytes = bytes.substr(0, bytes.find('\0'));
        const Definition d = ParseDefinition(driver, FromUtf8(bytes));
        log(Describe(d), 0);

        // A definition file comes from the terminal like a data file: the operator's limits on
        // data sources and users hold for its queries too.
        if (!driver.ConnectionAllowed(d.databaseType, d.providerType, d.databaseType == 2 ? d.server : d.dataSource,
                                      d.user))
            return fail(-101, u"Error connecting to database!\r\n-1 - The data source and user of this definition "
                              u"file are not allowed for terminal files ([Ferrowell] AllowedDataSources, "
                              u"AllowedUsers)!");
        CDB_Interface db(FolderOf(driver.ProgramFolder) + u"/Configurations.ini");
        const int32_t connected =
            d.databaseType == 2
                ? db.ConnectOLEDB(d.providerType, d.server, d.port, d.database, d.user, d.password, d.connectionString)
                : db.ConnectODBC(d.dataSource, d.database, d.user, d.password);
        if (connected != 0)
            return fail(connected, u"Error connecting to database!\r\n" + db.GetLastErrorText());

        int32_t count = 0;
        try
        {
            if (db.ExecuteSQL(d.sql, true) != 0)
            {
                std::u16string text = u"Error executing SQL query!\r\n" + d.sql + u"\r\n" + db.GetLastErrorText();
                db.Close();
                return fail(-302, std::move(text));
            }
            if (d.table.find(u'\x02') != std::u16string::npos)
            {
                db.Close();
                return fail(kRowValuesError, u"Error retrieving data from recordset!\r\n" + d.sql +
                                                 u"\r\nThe table name holds a record framing byte!");
            }
            if (d.kill && !write(u"\x02" u"K\x08" + d.table + u"\x03\r\n"))
            {
                db.Close();
                return fail(-303, writeError);
            }
            db.IsRecordsetEmpty();
            const size_t columns = db.type == 1 ? db.odbc->Columns().size()
                                                : static_cast<size_t>(std::max(0, db.oledb->GetColumnCount()));
            std::u16string values;
            const std::u16string head = u"\x02" u"A\x08" + d.table + u"\x08";
            while (db.IsEOF() == 0)
            {
                if (!write(head))
                {
                    db.Close();
                    return fail(-304, writeError);
                }
                const int32_t got = db.type == 1 ? db.odbc->GetRecordValues('\x08', d.leftTrim, d.rightTrim, values)
                                                 : db.oledb->GetRecordValues('\x08', d.leftTrim, d.rightTrim, values);
                if (got != 0)
                {
                    std::u16string text =
                        u"Error retrieving data from recordset!\r\n" + d.sql + u"\r\n" + db.GetLastErrorText();
                    db.Close();
                    return fail(kRowValuesError, std::move(text));
                }
                if (!RowFitsTheFraming(values, columns))
                {
                    db.Close();
                    return fail(kRowValuesError, u"Error retrieving data from recordset!\r\n" + d.sql +
                                                     u"\r\nRow " + IntToString(count + 1) +
                                                     u" holds a value with a record framing byte (0x02, 0x03 or "
                                                     u"0x08), which the terminal cannot read!");
                }
                if (!write(values))
                {
                    db.Close();
                    return fail(-306, writeError);
                }
                if (!write(u"\x03\r\n"))
                {
                    db.Close();
                    return fail(-307, writeError);
                }
                ++count;
                // A move that fails is an error, never the silent end of the rows.
                const int32_t moved = db.type == 1 ? db.odbc->MoveNext() : db.oledb->MoveNext();
                if (moved < 0)
                {
                    std::u16string text =
                        u"Error retrieving data from recordset!\r\n" + d.sql + u"\r\n" + db.GetLastErrorText();
                    db.Close();
                    return fail(kRowValuesError, std::move(text));
                }
            }
        }
        catch (const std::exception& e)
        {
            std::u16string message = FromUtf8(e.what());
            if (message.size() > 1999)
                message.resize(1999);
            return fail(-308, u"Error executing SQL query!\r\n" + d.sql + u"\r\n" + message);
        }
        db.Close();
        log(u"Imported " + IntToString(count) + u" records from database", 0);
    }

    // Complete: on disk first, then under its name in ToPDA in one step.
    if (std::fflush(data) != 0 || ::fsync(::fileno(data)) != 0)
        return fail(-307, writeError + GetLastErrorText());
    if (std::fclose(data) != 0)
    {
        data = nullptr;
        return fail(-307, writeError + GetLastErrorText());
    }
    data = nullptr;
    if (::rename(tempNative.c_str(), Native(dataPath).c_str()) != 0)
        return fail(-301, u"Error opening target file \"" + std::u16string(dataPath) + u"\"\r\n" + GetLastErrorText());
    SyncFolder(FolderOf(dataPath));
    closeBoth();
    log(u"Finished processing file \"" + std::u16string(definitionPath) + u"\"", 0);
    if (::unlink(Native(definitionPath).c_str()) != 0)
        log(u"Error deleting file \"" + std::u16string(definitionPath) + u"\" but process will not be interrupted!",
            -309);
    return 0;
}

int32_t RunToPDAProcess(CExchangeDriver& driver, int32_t terminal)
{
    driver.WriteLog(u"ToPDA Process started", kProcessToPDA, terminal, 0);
    std::u16string folder;
    if (int32_t rc = driver.TerminalFolder(terminal, folder); rc != 0)
        return rc;
    const std::u16string source = folder + u"/ToPC";
    const std::u16string target = folder + u"/ToPDA";
    std::optional<std::u16string> project;
    if (int32_t rc = driver.ReadProjectFile(source, project); rc != 0)
        return rc;

    std::vector<std::u16string> names;
    if (project)
    {
        const std::u16string name = *project + u".FWD";
        if (IsRegular(source + u"/" + name))
            names.push_back(name);
    }
    else
    {
        const std::u16string list = ListFiles(source + u"/*.FWD", false);
        size_t start = 0;
        while (start < list.size())
        {
            size_t end = list.find(u'\r', start);
            if (end == std::u16string::npos)
                end = list.size();
            names.push_back(NameOf(std::u16string_view(list).substr(start, end - start)));
            start = end + 1;
        }
    }
    for (const std::u16string& name : names)
    {
        ::mkdir(Native(target).c_str(), 0775);
        const std::u16string dataName = name.substr(0, name.size() - 3) + u"FWF";
        if (int32_t rc = ProcessDefinitionFile(driver, terminal, source + u"/" + name, target + u"/" + dataName); rc != 0)
            return rc;
    }
    driver.WriteLog(u"ToPDA Process finished", kProcessToPDA, terminal, 0);
    return 0;
}

} // namespace tess::driver
