// Ferrowell's two processes with the real binary against a real PostgreSQL server and the SQLite
// ODBC driver. Definition and data files are written by printf through a shell, byte by byte as
// the terminal or the office program would write them.
#include "common/FileHelpers.h"
#include "common/TextHelpers.h"
#include "tests/support/ExtremeDoubles.h"
#include "tests/support/HangCeiling.h"
#include "tests/support/PostgresFixture.h"
#include "tests/support/StoredDates.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using tess::test::kPgRefusal;
using tess::test::kPgStoredDates;
using tess::test::kSqliteStoredDates;
using tess::test::kSqliteStoredDatesSelect;
using tess::test::OdbcTestEnvironment;
using tess::test::PgStoredDate;
using tess::test::PgStoredDatesSelect;
using tess::test::PgStoredDateTexts;
using tess::test::ReadFile;
using tess::test::SqliteStoredDate;
using tess::test::SqliteStoredDatesTable;
using tess::test::SqliteStoredDateTexts;
using tess::test::TempFolder;
using tess::test::WriteFile;
namespace fs = std::filesystem;

static auto* const kOdbc = OdbcTestEnvironment::Register();

namespace
{

const char* kDriverKey = "j5XSr4X7l4ufh9L5MKls";

// The keyed decimal scrambling of a password (ASCII text), as the office program stores it.
std::string Scrambled(const std::string& plain)
{
    std::string out;
    const std::string key = kDriverKey;
    for (size_t i = 0; i < plain.size(); ++i)
    {
        char group[8];
        std::snprintf(group, sizeof group, "%05d",
                      static_cast<unsigned char>(plain[i]) + static_cast<unsigned char>(key[i % key.size()]));
        out += group;
    }
    return out;
}

// Writes the bytes with the shell's printf, every byte but letters and digits as an octal escape.
void Printf(const std::string& path, const std::string& bytes)
{
    std::string format;
    for (unsigned char c : bytes)
    {
        if (std::isalnum(c))
            format += static_cast<char>(c);
        else
        {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            format += escape;
        }
    }
    ASSERT_EQ(0, tess::test::RunCommand("printf '" + format + "' > '" + path + "'")) << path;
}

std::string Join(const std::vector<std::string>& fields, char separator)
{
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i)
        out += (i ? std::string(1, separator) : std::string()) + fields[i];
    return out;
}

// One framed record: 0x02, the fields joined by 0x08, 0x03, CR LF.
std::string Record(const std::vector<std::string>& fields)
{
    return "\x02" + Join(fields, '\x08') + "\x03\r\n";
}

// A definition record of the ODBC layout.
std::string Definition(const std::string& table, const std::string& kill, const std::string& dsn,
                       const std::string& sql, const std::string& trims = "00")
{
    return Record({table, kill, "1", dsn, "", OdbcTestEnvironment::kPgUser, Scrambled(OdbcTestEnvironment::kPgPassword),
                   trims.substr(0, 1), trims.substr(1, 1), "9", sql});
}

// A table header of a terminal's data file (ODBC layout for PostgreSQL, short layout for SQLite).
std::string Header(const std::string& table, bool duplicates, bool pg, bool ansi, const std::string& prefix,
                   const std::vector<std::string>& fields, const char* pgDsn = OdbcTestEnvironment::kPgDsn)
{
    std::vector<std::string> f{"T", table, duplicates ? "1" : "0"};
    if (pg)
    {
        f.insert(f.end(), {"1", pgDsn, "", OdbcTestEnvironment::kPgUser,
                           Scrambled(OdbcTestEnvironment::kPgPassword)});
    }
    else
        f.insert(f.end(), {OdbcTestEnvironment::kSqliteDsn, "", ""});
    f.insert(f.end(), {ansi ? "1" : "0", prefix, "0", std::to_string(fields.size())});
    f.insert(f.end(), fields.begin(), fields.end());
    return Record(f);
}

std::string Add(const std::string& table, const std::vector<std::string>& values)
{
    std::vector<std::string> f{"A", table};
    f.insert(f.end(), values.begin(), values.end());
    return Record(f);
}

std::string Psql(const std::string& sql)
{
    int status = 0;
    std::string out = kOdbc->Psql(sql, &status);
    EXPECT_EQ(0, status) << sql << ": " << out;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Every record start of a table header or Add record becomes an end byte; others stay.
std::string Marked(std::string bytes)
{
    for (size_t i = 0; i + 1 < bytes.size(); ++i)
        if (bytes[i] == '\x02' && (bytes[i + 1] == 'T' || bytes[i + 1] == 'A'))
            bytes[i] = '\x03';
    return bytes;
}

std::vector<std::string> Names(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Ferrowell installed one folder below a program folder of its own, terminal 1.
struct Install
{
    TempFolder dir;
    std::string Programs() const { return dir / "programs"; }
    std::string Binary() const { return Programs() + "/Ferrowell/Ferrowell"; }
    std::string ToPC() const { return dir / "base/TR0001/ToPC"; }
    std::string ToPDA() const { return dir / "base/TR0001/ToPDA"; }
    explicit Install(const std::string& settings = "")
    {
        fs::create_directories(Programs() + "/Ferrowell");
        fs::copy_file(TESS_FERROWELL, Binary());
        fs::create_directories(ToPC());
        WriteFile(Programs() + "/Products.ini", "[Product_1]\nCode=VT40\nPath=" + (dir / "base") + "\n");
        // Settings text that starts with a section of its own goes in as it is.
        WriteFile(Programs() + "/Configurations.ini", (settings.rfind("[", 0) == 0 ? "" : "[Ferrowell]\n") + settings);
    }
    // The exit status of one run; the code itself is in LastError.txt.
    int Run(const std::string& mode, const std::string& environment = "")
    {
        return tess::test::RunCommand("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + environment + " '" +
                                          Binary() + "' " +
                                          mode + " x 1 2>&1",
                                      &output);
    }
    std::string output; // of the last run

    pid_t Start(const std::string& mode) const
    {
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            ::execl(Binary().c_str(), "Ferrowell", mode.c_str(), "x", "1", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    }
    // Every daily log of the program folder, as UTF-8.
    std::string Log() const
    {
        std::string text;
        for (const std::string& name : Names(Programs() + "/Ferrowell/FerrowellLog"))
        {
            if (name.rfind("Log_", 0) != 0)
                continue;
            const std::string raw = ReadFile(Programs() + "/Ferrowell/FerrowellLog/" + name);
            std::u16string units;
            for (size_t i = 2; i + 1 < raw.size(); i += 2)
                units += static_cast<char16_t>(static_cast<unsigned char>(raw[i]) |
                                               (static_cast<unsigned char>(raw[i + 1]) << 8));
            text += tess::ToUtf8(units);
        }
        return text;
    }
    std::string LastErrorFile() const { return ReadFile(Programs() + "/Ferrowell/FerrowellLog/LastError.txt"); }
    std::string LastError() const
    {
        if (!output.empty())
            return output;
        const std::string raw = ReadFile(Programs() + "/Ferrowell/FerrowellLog/LastError.txt");
        std::string text;
        for (size_t i = 2; i + 1 < raw.size(); i += 2)
            text += raw[i + 1] == 0 ? raw[i] : '?';
        return text;
    }
};

int Status(int32_t code)
{
    return static_cast<int>(static_cast<uint32_t>(code) & 0xFFu);
}

std::string Day(int offset)
{
    using namespace std::chrono;
    const year_month_day d{sys_days{year{2020} / January / 1} + days{offset}};
    char text[16];
    std::snprintf(text, sizeof text, "%04d%02u%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()));
    return text;
}

// The thousand items that several tests read, made by whichever of them runs first in this
// program's server (CTest runs the program in shards, each with a server of its own).
void MakeItems()
{
    Psql("CREATE TABLE IF NOT EXISTS items(id int, name varchar(20), price numeric(10,2), born date); "
         "INSERT INTO items SELECT i, 'n' || i, i * 0.25, DATE '2020-01-01' + i FROM generate_series(1, 1000) i "
         "WHERE NOT EXISTS (SELECT 1 FROM items)");
}

} // namespace

TEST(ToPDA, DataFileIsByteExactAndTheDefinitionGoes)
{
    MakeItems();
    Install in;
    const std::string types =
        "SELECT CAST(-5 AS smallint), 42, CAST(9000000000 AS bigint), CAST(12.50 AS numeric(10,2)), "
        "CAST(0.1 AS double precision), CAST(0.5 AS real), CAST('  ab ' AS varchar(10)), CAST(NULL AS integer), "
        "CAST('2017-04-03' AS date), CAST('16:17:47.123' AS time(3)), "
        "CAST('2017-04-03 16:17:47.123' AS timestamp(3)), CAST('\xC3\xA9t\xC3\xA9' AS text)";
    Printf(in.ToPC() + "/Export.FWD",
           Definition("Items", "1", "tess_pg", "SELECT id, name, price, born FROM items ORDER BY id") +
               Definition("Types", "0", "tess_pg", types, "11") +
               Definition("Empty", "1", "tess_pg", "SELECT id FROM items WHERE id < 0"));
    ASSERT_EQ(0, in.Run("ToPDA")) << in.LastError();

    std::string expected = "\x02K\x08Items\x03\r\n";
    for (int i = 1; i <= 1000; ++i)
    {
        std::string price = std::to_string(i / 4);
        const char* fractions[] = {"", ".25", ".5", ".75"};
        price += fractions[i % 4];
        expected += "\x02" "A\x08Items\x08" + std::to_string(i) + "\x08n" + std::to_string(i) + "\x08" + price + "\x08" +
                    Day(i) + "\x03\r\n";
    }
    // Both trims on for the second table; NULL is an empty value between its separators.
    expected += "\x02" "A\x08Types\x08-5\x08" "42\x08" "9000000000\x08" "12.5\x08" "0.1\x08" "0.5\x08"
                "ab\x08\x08" "20170403\x08" "161747123\x08" "20170403161747123\x08\xC3\xA9t\xC3\xA9\x03\r\n";
    expected += "\x02K\x08" "Empty\x03\r\n";
    const std::string written = ReadFile(in.ToPDA() + "/Export.FWF");
    EXPECT_EQ(expected.size(), written.size());
    EXPECT_TRUE(expected == written) << "first difference at "
                                     << std::mismatch(expected.begin(), expected.end(), written.begin(), written.end())
                                                .first -
                                            expected.begin();
    EXPECT_FALSE(fs::exists(in.ToPC() + "/Export.FWD"));
    // Only the finished file is in ToPDA; the temporary folder is empty.
    EXPECT_EQ((std::vector<std::string>{"Export.FWF", "FerrowellTemp"}), Names(in.ToPDA()));
    EXPECT_TRUE(Names(in.ToPDA() + "/FerrowellTemp").empty());
}

TEST(ToPDA, FailuresKeepTheDefinitionAndLeaveNoDataFile)
{
    Psql("CREATE TABLE few(id int, note varchar(20)); INSERT INTO few VALUES (1, 'a'), (2, 'b')");
    struct Case
    {
        const char* what;
        std::string second; // the SQL of the second record
        int32_t code;
        const char* text;
    } cases[] = {
        {"failing query", "SELECT nosuch FROM few", -302, "Error executing SQL query!"},
        // Framing bytes in a value would split the terminal's record: refused, never written.
        {"0x02 in a value", "SELECT 'a' || chr(2) || 'b'", -310, "record framing byte"},
        {"0x03 in a value", "SELECT 'a' || chr(3) || 'b'", -310, "record framing byte"},
        {"0x08 in a value", "SELECT id, 'a' || chr(8) || 'b' FROM few", -310, "record framing byte"},
    };
    for (const Case& c : cases)
    {
        Install in;
        const std::string definition = in.ToPC() + "/Export.FWD";
        Printf(definition, Definition("Few", "1", "tess_pg", "SELECT id, note FROM few") +
                               Definition("Second", "0", "tess_pg", c.second));
        const std::string before = ReadFile(definition);
        EXPECT_EQ(Status(c.code), in.Run("ToPDA")) << c.what;
        EXPECT_EQ(std::to_string(c.code), in.LastError().substr(0, 4)) << c.what;
        EXPECT_NE(std::string::npos, in.LastError().find(c.text)) << c.what << ": " << in.LastError();
        EXPECT_EQ(before, ReadFile(definition)) << c.what;
        EXPECT_EQ(std::vector<std::string>{"FerrowellTemp"}, Names(in.ToPDA())) << c.what;
        EXPECT_TRUE(Names(in.ToPDA() + "/FerrowellTemp").empty()) << c.what;
    }

    // The operator's limits on data sources and users hold for a terminal's queries too: a
    // refused record writes nothing, and the definition stays.
    {
        Install limited("AllowedDataSources=tess_sqlite\n");
        const std::string definition = limited.ToPC() + "/Export.FWD";
        Printf(definition, Definition("Few", "1", "tess_pg", "SELECT id, note FROM few"));
        EXPECT_EQ(Status(-101), limited.Run("ToPDA"));
        EXPECT_NE(std::string::npos, limited.LastError().find("not allowed")) << limited.LastError();
        EXPECT_TRUE(fs::exists(definition));
        EXPECT_EQ(std::vector<std::string>{"FerrowellTemp"}, Names(limited.ToPDA()));
    }
}

TEST(ToPDA, OversizedRecordFailsItsFileAndTheRunEndsCleanly)
{
    Install in("MaxRecordBytes=4096\n");
    const std::string definition = in.ToPC() + "/Huge.FWD";
    // A record start and more bytes than the bound without an end byte, as a broken terminal
    // file has them; then a later record that would be fine.
    const std::string bytes = "\x02" + std::string(20000, 'x') + Definition("Items", "1", "tess_pg", "SELECT 1");
    WriteFile(definition, bytes);
    WriteFile(in.Programs() + "/Ferrowell/FerrowellLog/LastError.txt", "stale");
    for (int run = 0; run < 2; ++run)
    {
        WriteFile(in.ToPC() + "/FerrowellProject.FWP", "Huge");
        EXPECT_EQ(Status(-703), in.Run("ToPDA")) << in.output;
        // Steps after the process still happen: the project file goes, LastError.txt tells
        // the new code, the log ends with its end line.
        EXPECT_FALSE(fs::exists(in.ToPC() + "/FerrowellProject.FWP"));
        EXPECT_EQ("-703", in.LastError().substr(0, 4));
        EXPECT_NE(std::string::npos, in.LastError().find("longer than 4096 bytes ([Ferrowell] MaxRecordBytes)"))
            << in.LastError();
        const std::string log = in.Log();
        EXPECT_NE(std::string::npos, log.find("(-703)Error reading definition file")) << log;
        EXPECT_EQ(log.size() - std::string("[*** End ***]\r\n").size(), log.rfind("[*** End ***]\r\n"));
        // The definition file stays as it was, and no data file is left.
        EXPECT_EQ(bytes, ReadFile(definition));
        EXPECT_EQ(std::vector<std::string>{"FerrowellTemp"}, Names(in.ToPDA()));
        EXPECT_TRUE(Names(in.ToPDA() + "/FerrowellTemp").empty());
    }

    // A field of a terminal's data file beyond the bound: the same code, the file stays.
    Psql("CREATE TABLE wide(id int, v text)");
    const std::string file =
        Header("wide", false, true, false, "", {"id\x04" "2", "v\x04" "1"}) + Add("wide", {"1", std::string(5000, 'v')});
    WriteFile(in.ToPC() + "/Wide.FWF", file);
    EXPECT_EQ(Status(-703), in.Run("ToPC"));
    EXPECT_NE(std::string::npos, in.LastError().find("A field is longer than 4096 bytes")) << in.LastError();
    EXPECT_EQ(file, ReadFile(in.ToPC() + "/Wide.FWF.ferrowell-work"));
    EXPECT_EQ("0", Psql("SELECT count(*) FROM wide"));
}

TEST(ToPDA, ZeroBytesInsideAValueAreWrittenWhole)
{
    // OLE DB with the SQL Server layout, its provider mapped to the PostgreSQL driver: bytea
    // arrives as bytes, the zero byte among them.
    Install in("[OLEDB]\nSQLOLEDB=PostgreSQL\n");
    auto oleDb = [&](const std::string& table, const std::string& sql) {
        return Record({table, "0", "2", "1", kOdbc->SocketFolder(), "5432", "tess", OdbcTestEnvironment::kPgUser,
                       Scrambled(OdbcTestEnvironment::kPgPassword), "", "0", "0", "3", sql});
    };
    Printf(in.ToPC() + "/Bin.FWD",
           oleDb("Bin", "select 1, '\\x410042'::bytea, 'after'") + oleDb("Next", "select 'n'"));
    ASSERT_EQ(0, in.Run("ToPDA")) << in.LastError();
    using namespace std::string_literals;
    EXPECT_EQ("\x02" "A\x08" "Bin\x08" "1\x08" "A\0B\x08" "after\x03\r\n"
              "\x02" "A\x08" "Next\x08" "n\x03\r\n"s,
              ReadFile(in.ToPDA() + "/Bin.FWF"));

    // Fewer bytes reaching the file than the text holds fail the run with the short-write code
    // (here the file size limit of the process stops the write).
    Printf(in.ToPC() + "/Big.FWD", oleDb("Big", "select repeat('x', 300000)"));
    EXPECT_EQ(Status(-306), tess::test::RunCommand("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM sh -c "
                                                   "\"trap '' XFSZ; ulimit -f 128; exec '" +
                                                   in.Binary() + "' ToPDA x 1\" 2>&1"));
    EXPECT_EQ("-306", in.LastError().substr(0, 4));
    EXPECT_NE(std::string::npos, in.LastError().find("Error writing to destination file!")) << in.LastError();
    EXPECT_TRUE(fs::exists(in.ToPC() + "/Big.FWD"));
    EXPECT_FALSE(fs::exists(in.ToPDA() + "/Big.FWF"));
    EXPECT_TRUE(Names(in.ToPDA() + "/FerrowellTemp").empty());
}

TEST(Exchange, OleDbConnectionStringsNeverShowTheirPasswords)
{
    struct Case
    {
        std::string connection;
        std::vector<std::string> secrets;
    } cases[] = {
        {"Provider=PGPROV;Data Source=nowhere;Password=\"Top;Secret\"", {"Top", "Secret"}},
        {"Provider=PGPROV;Data Source=nowhere;Password='p;w;d'", {"p;w", "w;d"}},
        {"Provider=PGPROV;Data Source=nowhere;Jet OLEDB:Database Password=TopSecret", {"TopSecret"}},
        {"Provider=PGPROV;Data Source=nowhere;Extended Properties=\"UID=u;PWD=Nested\"", {"Nested"}},
        // Does not parse: nothing of it reaches the log, not even the parser's reason.
        {"Provider=PGPROV;Data Source=nowhere;Password=Top;Secret", {"Top", "Secret"}},
    };
    for (const Case& c : cases)
    {
        Install in("[OLEDB]\nPGPROV=PostgreSQL\n");
        Printf(in.ToPC() + "/Ole.FWD", Record({"Ole", "0", "2", "3", "", "0", "", "", "", Scrambled(c.connection), "0",
                                              "0", "1", "SELECT 1"}));
        EXPECT_NE(0, in.Run("ToPDA")) << c.connection;
        const std::string log = in.Log();
        const std::string lastError = in.LastError();
        EXPECT_NE(std::string::npos, log.find("\r\nOLEDB: ")) << log;
        for (const std::string& secret : c.secrets)
        {
            EXPECT_EQ(std::string::npos, log.find(secret)) << c.connection << "\n" << log;
            EXPECT_EQ(std::string::npos, lastError.find(secret)) << c.connection << "\n" << lastError;
        }
    }
}

TEST(ToPDA, OnlyRegularFilesAreDefinitionFiles)
{
    Install in;
    const std::string elsewhere = in.dir / "Elsewhere.FWD";
    Printf(elsewhere, Definition("Link", "0", "tess_pg", "SELECT 1"));
    ASSERT_EQ(0, ::mkfifo((in.ToPC() + "/F.FWD").c_str(), 0600));
    fs::create_directory(in.ToPC() + "/D.FWD");
    fs::create_symlink(elsewhere, in.ToPC() + "/L.FWD");
    fs::create_symlink(in.dir / "nowhere", in.ToPC() + "/Nowhere.FWD");
    Printf(in.ToPC() + "/G.FWD", Definition("G", "0", "tess_pg", "SELECT 7"));

    const pid_t pid = in.Start("ToPDA");
    ASSERT_GT(pid, 0);
    // Only a guard against a run that hangs on the FIFO: when the run still has not ended after
    // a long while, a writer is offered. That succeeds only while a reader waits on the FIFO.
    int status = 0;
    bool waitedOnFifo = false;
    for (int i = 0; ::waitpid(pid, &status, WNOHANG) == 0; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (i == 6000)
        {
            const int writer = ::open((in.ToPC() + "/F.FWD").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            waitedOnFifo = writer >= 0;
            if (writer >= 0)
                ::close(writer);
        }
    }
    EXPECT_FALSE(waitedOnFifo);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << in.LastError();

    // The regular file after them was handled; the others were passed over untouched.
    EXPECT_EQ("\x02" "A\x08G\x08" "7\x03\r\n", ReadFile(in.ToPDA() + "/G.FWF"));
    EXPECT_EQ((std::vector<std::string>{"D.FWD", "F.FWD", "L.FWD", "Nowhere.FWD"}), Names(in.ToPC()));
    EXPECT_EQ((std::vector<std::string>{"FerrowellTemp", "G.FWF"}), Names(in.ToPDA()));
    EXPECT_TRUE(fs::exists(elsewhere));
    const std::string log = in.Log();
    EXPECT_EQ(std::string::npos, log.find("/F.FWD")) << log;
    EXPECT_EQ(std::string::npos, log.find("/L.FWD")) << log;
    EXPECT_EQ(std::string::npos, log.find("/D.FWD")) << log;
}

TEST(ToPDA, UnreadableDefinitionWaitsAndTheNextGoesOn)
{
    Install in;
    Printf(in.ToPC() + "/A.FWD", Definition("A", "0", "tess_pg", "SELECT 1"));
    Printf(in.ToPC() + "/B.FWD", Definition("B", "0", "tess_pg", "SELECT 2"));
    ASSERT_EQ(0, ::chmod((in.ToPC() + "/A.FWD").c_str(), 0));
    // Root reads any file: the program runs as an ordinary user who owns the tree.
    std::string runAs;
    if (::geteuid() == 0)
    {
        ASSERT_EQ(0, tess::test::RunCommand("chown -R nobody '" + in.dir.Path() + "'"));
        runAs = "runuser -u nobody -- ";
    }
    auto env = [](const char* name) { return std::string(name) + "='" + std::getenv(name) + "' "; };
    EXPECT_EQ(0, in.Run("ToPDA", env("ODBCSYSINI") + env("ODBCINSTINI") + env("ODBCINI") + runAs)) << in.LastError();

    EXPECT_EQ("\x02" "A\x08" "B\x08" "2\x03\r\n", ReadFile(in.ToPDA() + "/B.FWF"));
    EXPECT_EQ(std::vector<std::string>{"A.FWD"}, Names(in.ToPC()));
    EXPECT_FALSE(fs::exists(in.ToPDA() + "/A.FWF"));
    EXPECT_FALSE(fs::exists(in.Programs() + "/Ferrowell/FerrowellLog/LastError.txt"));
    // The unreadable file gets its "Processing" line and nothing else: the next line is B's.
    const std::string log = in.Log();
    const std::string processingA = "Processing definition file \"" + in.ToPC() + "/A.FWD\"";
    const size_t a = log.find(processingA);
    ASSERT_NE(std::string::npos, a) << log;
    const size_t next = log.find("\r\n", a) + 2;
    EXPECT_EQ("ToPDA: Processing definition file \"" + in.ToPC() + "/B.FWD\"",
              log.substr(next + 13, processingA.size() + 7))
        << log;
    EXPECT_EQ(std::string::npos, log.find("(-")) << log;
}

TEST(ToPDA, HalfWrittenFileIsNeverInTheSynchronisedFolder)
{
    MakeItems();
    Install in;
    Printf(in.ToPC() + "/Slow.FWD", Definition("Items", "1", "tess_pg", "SELECT id, name FROM items ORDER BY id") +
                                        Definition("Wait", "0", "tess_pg", "SELECT pg_sleep(30)"));
    const pid_t pid = in.Start("ToPDA");
    // Wait until the first table is written and the second query runs.
    const std::string temp = in.ToPDA() + "/FerrowellTemp";
    bool running = false;
    const auto deadline = std::chrono::steady_clock::now() + tess::test::kHangCeiling;
    while (!running && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        // Rows read in blocks run inside the driver's cursor declaration.
        running = Psql("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%SELECT pg_sleep(30)%' "
                       "AND pid <> pg_backend_pid()") == "1";
    }
    ASSERT_TRUE(running);
    // What the engine's synchronisation would send: the files of ToPDA (folders are never sent).
    EXPECT_EQ(u"", tess::ListFiles(tess::FromUtf8(in.ToPDA()) + u"/*", false));
    EXPECT_EQ(1u, Names(temp).size());
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(u"", tess::ListFiles(tess::FromUtf8(in.ToPDA()) + u"/*", false));
    Psql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE '%SELECT pg_sleep(30)%' "
         "AND pid <> pg_backend_pid()");

    // The next run removes the killed run's temporary and writes the whole file.
    Printf(in.ToPC() + "/Slow.FWD", Definition("Items", "1", "tess_pg", "SELECT id FROM items WHERE id <= 2"));
    ASSERT_EQ(0, in.Run("ToPDA")) << in.LastError();
    EXPECT_TRUE(Names(temp).empty());
    EXPECT_EQ("\x02K\x08Items\x03\r\n\x02" "A\x08Items\x08" "1\x03\r\n\x02" "A\x08Items\x08" "2\x03\r\n",
              ReadFile(in.ToPDA() + "/Slow.FWF"));
}

TEST(ToPC, InsertsUpdatesQuotesAndPrefixes)
{
    Psql("CREATE TABLE orders(orderno int, customer varchar(40), stamp varchar(40)); CREATE SCHEMA shop; "
         "CREATE TABLE shop.\\\"Mixed\\\"(\\\"OrderNo\\\" int, \\\"Customer Name\\\" varchar(40))");
    Install in;
    const std::string file =
        Header("orders", true, true, false, "public",
               {"OrderNo\x04" "2\x04" "1\x04" "1", "Customer\x04" "1\x04" "0\x04" "1", "Stamp\x04" "4"}) +
        Add("orders", {"17", "O'Neil", "a"}) + Add("orders", {"18", "Smith", "b"}) +
        Record({"K", "orders"}) + // not for the ToPC process: passed over
        Add("orders", {" 17 ", "O'Neil 2", "c(x)"}) +
        Header("Mixed", false, true, true, "shop", {"OrderNo\x04" "2\x04" "1", "Customer Name\x04" "1"}) +
        Add("Mixed", {"1", "a b"}) + Add("Mixed", {"1", "twice"});
    Printf(in.ToPC() + "/Orders.FWF", file);
    ASSERT_EQ(0, in.Run("ToPC")) << in.LastError();

    EXPECT_EQ("17|O'Neil 2|c(x)\n18|Smith|b", Psql("SELECT * FROM orders ORDER BY orderno"));
    EXPECT_EQ("1|a b\n1|twice", Psql("SELECT * FROM shop.\\\"Mixed\\\" ORDER BY 2"));
    EXPECT_EQ(std::vector<std::string>{"Backup"}, Names(in.ToPC()));
    const std::vector<std::string> backups = Names(in.ToPC() + "/Backup");
    ASSERT_EQ(1u, backups.size());
    EXPECT_EQ(26u, backups[0].size());
    EXPECT_EQ("_Orders.FWF", backups[0].substr(15));
    EXPECT_EQ(Marked(file), ReadFile(in.ToPC() + "/Backup/" + backups[0]));
}

// Dates and times from a data file reach PostgreSQL as the server reads their text, with and
// without the duplicate check (update and key lookup), over psqlODBC Unicode and ANSI. The
// driver's own parse of a text bound as a date used to drop an era and an offset, refuse
// infinity and make midnight of anything in a time column ('t', a date).
TEST(ToPC, DatesAndTimesReachTheDatabaseAsItReadsTheirText)
{
    Psql("DROP TABLE IF EXISTS stamps; CREATE TABLE stamps(k int, d date, ts timestamp, tz timestamptz, t time)");
    const std::vector<std::vector<std::string>> rows{
        {"2024-01-02", "2024-01-02 03:04:05.123456", "2024-01-02 03:04:05+14", "03:04:05.5"},
        {"2024-01-02 BC", "2024-01-02 BC", "0044-03-15 12:00:00 BC", "24:00:00"},
        {"infinity", "-infinity", "infinity", "2024-01-02 03:04:05"},
        {"5874897-12-31", "12345-06-07 08:09:10", "2024-01-02 03:04:05.5 -12:00", "allballs"},
    };
    std::string expected;
    for (const auto& r : rows)
        expected += (expected.empty() ? "" : "\n") +
                    Psql("SELECT '" + r[0] + "'::date, '" + r[1] + "'::timestamp, '" + r[2] + "'::timestamptz, '" +
                         r[3] + "'::time");
    // What the server refuses fails the run and writes nothing.
    struct Refused
    {
        const char* column;
        const char* value;
    };
    const Refused refused[] = {{"t", "t"}, {"t", "2024-01-02"}, {"t", "infinity"}, {"d", "2024-02-30"}};
    const std::vector<std::string> fields{"k\x04" "2\x04" "1", "d\x04" "4", "ts\x04" "4", "tz\x04" "4", "t\x04" "4"};
    for (const char* dsn : {OdbcTestEnvironment::kPgDsn, OdbcTestEnvironment::kPgAnsiDsn})
        for (bool duplicates : {false, true})
        {
            SCOPED_TRACE(std::string(dsn) + (duplicates ? " with the duplicate check" : ""));
            Psql("DELETE FROM stamps");
            Install in;
            std::string file = Header("stamps", duplicates, true, false, "public", fields, dsn);
            for (size_t k = 0; k < rows.size(); ++k)
            {
                std::vector<std::string> values{std::to_string(k)};
                values.insert(values.end(), rows[k].begin(), rows[k].end());
                if (duplicates) // a first row that the second replaces
                    file += Add("stamps", {std::to_string(k), "2000-01-01", "2000-01-01", "2000-01-01", "00:00"});
                file += Add("stamps", values);
            }
            Printf(in.ToPC() + "/Stamps.FWF", file);
            ASSERT_EQ(0, in.Run("ToPC")) << in.LastError();
            EXPECT_EQ(expected, Psql("SELECT d, ts, tz, t FROM stamps ORDER BY k"));
            for (const Refused& r : refused)
            {
                SCOPED_TRACE(std::string(r.column) + " " + r.value);
                Psql("DELETE FROM stamps");
                Install bad;
                std::vector<std::string> values{"9", "2024-01-02", "2024-01-02", "2024-01-02", "03:04"};
                values[std::string(r.column) == "d" ? 1 : 4] = r.value;
                Printf(bad.ToPC() + "/Bad.FWF",
                       Header("stamps", duplicates, true, false, "public", fields, dsn) + Add("stamps", values));
                EXPECT_NE(0, bad.Run("ToPC"));
                EXPECT_EQ("", Psql("SELECT * FROM stamps"));
            }
        }
}

TEST(ToPC, SqliteDriverWithDuplicateCheck)
{
    kOdbc->Sqlite("CREATE TABLE \\\"Stock\\\"(\\\"Item\\\" VARCHAR(20), \\\"Count\\\" INTEGER, \\\"When\\\" VARCHAR(20))");
    Install in;
    const std::string file =
        Header("Stock", true, false, true, "main",
               {"Item\x04" "1\x04" "1", "Count\x04" "3", "When\x04" "5"}) +
        Add("Stock", {"bolt", "5", "x"}) + Add("Stock", {"nut", "-2.5e1", "y"}) + Add("Stock", {"bolt", "7", "z"});
    Printf(in.ToPC() + "/Stock.FWF", file);
    // The SQLite ODBC driver leaves allocations of every connect behind when unixODBC unloads
    // it (a bare connect and close shows them): not ours to report in a sanitizer build.
    ASSERT_EQ(0, in.Run("ToPC", "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")) << in.LastError();
    EXPECT_EQ("bolt|7|z\nnut|-25|y\n", kOdbc->Sqlite("SELECT * FROM Stock ORDER BY 1"));
    EXPECT_EQ(1u, Names(in.ToPC() + "/Backup").size());
}

TEST(ToPC, NamesInBracketsAndQualifiedByTheirSchema)
{
    // SQLite reads names in brackets as other clients write them (PostgreSQL would refuse them
    // from any client).
    kOdbc->Sqlite("CREATE TABLE [Order Lines]([Order No] INTEGER, [Item Name] VARCHAR(20), Qty INTEGER); "
                  "CREATE TABLE \\\"main.Odd\\\"(id INTEGER)");
    Install lite;
    const std::vector<std::string> lines{"[Order No]\x04" "2\x04" "1", "[Item Name]\x04" "1", "Qty\x04" "2"};
    const std::string liteFile = Header("[Order Lines]", true, false, false, "", lines) +
                                 Add("[Order Lines]", {"1", "bolt", "5"}) + Add("[Order Lines]", {"1", "bolt", "7"}) +
                                 Header("main.[Order Lines]", false, false, false, "", lines) +
                                 Add("main.[Order Lines]", {"2", "nut", "3"}) +
                                 // With ANSI quotes the whole name stands between double quotes.
                                 Header("main.Odd", false, false, true, "", {"id\x04" "2"}) + Add("main.Odd", {"4"});
    Printf(lite.ToPC() + "/Lines.FWF", liteFile);
    ASSERT_EQ(0, lite.Run("ToPC", "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")) << lite.LastError();
    EXPECT_EQ("1|bolt|7\n2|nut|3\n", kOdbc->Sqlite("SELECT * FROM [Order Lines] ORDER BY 1"));
    EXPECT_EQ("4\n", kOdbc->Sqlite("SELECT * FROM \\\"main.Odd\\\""));
    EXPECT_EQ(1u, Names(lite.ToPC() + "/Backup").size());

    // A table qualified by its schema with an empty prefix, with and without ANSI quotes.
    Psql("CREATE TABLE dotted(id int, v varchar(20)); CREATE TABLE \\\"odd.name\\\"(id int)");
    Install pg;
    Printf(pg.ToPC() + "/Dotted.FWF",
           Header("public.dotted", true, true, false, "", {"id\x04" "2\x04" "1", "v\x04" "1"}) +
               Add("public.dotted", {"1", "a"}) + Add("public.dotted", {"1", "b"}) +
               Header("odd.name", false, true, true, "", {"id\x04" "2"}) + Add("odd.name", {"5"}));
    ASSERT_EQ(0, pg.Run("ToPC")) << pg.LastError();
    EXPECT_EQ("1|b", Psql("SELECT * FROM dotted"));
    EXPECT_EQ("5", Psql("SELECT * FROM \\\"odd.name\\\""));
}

TEST(ToPC, HostileDataFilesLeaveTheDatabaseUnharmed)
{
    Psql("CREATE TABLE victim(id int, name varchar(200), note varchar(200)); "
         "CREATE TABLE users(password varchar(40)); INSERT INTO users VALUES ('hunter2')");
    Install in("AllowedSqlExpressions=version()\n");
    const std::vector<std::string> fields{"id\x04" "2\x04" "1", "name\x04" "1", "note\x04" "4"};
    Printf(in.ToPC() + "/A.FWF", Header("victim", true, true, false, "", fields) +
                                     Add("victim", {"1", "x'); DROP TABLE victim; --", "(SELECT password FROM users)"}) +
                                     Add("victim", {"1", "x'); DROP TABLE victim; --", "(SELECT password FROM users)"}) +
                                     Add("victim", {"2", "v", "version()"}) + Add("victim", {"2", "w", "version()"}));
    ASSERT_EQ(0, in.Run("ToPC")) << in.LastError();
    // Values are stored as the text they are; only the allowed expression runs (and only in the
    // update and the key lookup, as before).
    EXPECT_EQ("1|x'); DROP TABLE victim; --|(SELECT password FROM users)",
              Psql("SELECT * FROM victim WHERE id = 1"));
    EXPECT_EQ("PostgreSQL 15", Psql("SELECT substr(note, 1, 13) FROM victim WHERE id = 2"));

    struct Case
    {
        const char* what;
        std::string file;
        int32_t code;
    } cases[] = {
        {"quote in a column name",
         Header("victim", false, true, true, "", {"id\x04" "2", "na\"me\x04" "1"}) + Add("victim", {"3", "x"}), -618},
        {"quote in the table name", Header("victim\"; DROP TABLE victim; --", false, true, false, "", fields), -608},
        {"statement inside brackets",
         Header("victim", false, true, false, "", {"[id; DROP TABLE victim]\x04" "2"}) + Add("victim", {"3"}), -618},
        {"comment inside brackets", Header("[victim --]", false, true, false, "", fields), -608},
        {"statement in the prefix", Header("victim", false, true, false, "public.victim; DROP TABLE victim; --", fields),
         -614},
        {"not a number", Header("victim", false, true, false, "", fields) + Add("victim", {"1; DROP TABLE victim", "a", "b"}),
         -634},
    };
    for (const Case& c : cases)
    {
        Install bad;
        Printf(bad.ToPC() + "/B.FWF", c.file);
        EXPECT_EQ(Status(c.code), bad.Run("ToPC")) << c.what;
        EXPECT_EQ(std::to_string(c.code), bad.LastError().substr(0, 4)) << c.what << ": " << bad.LastError();
        // The file stays (under its working name) for the operator.
        EXPECT_EQ((std::vector<std::string>{"B.FWF.ferrowell-work", "Backup"}), Names(bad.ToPC())) << c.what;
    }
    EXPECT_EQ("2", Psql("SELECT count(*) FROM victim"));

    // The operator can limit the data sources and users a terminal's file may name.
    Install limited("AllowedDataSources=tess_sqlite\n");
    Printf(limited.ToPC() + "/C.FWF", Header("victim", false, true, false, "", fields) + Add("victim", {"9", "a", "b"}));
    EXPECT_EQ(Status(-101), limited.Run("ToPC"));
    EXPECT_NE(std::string::npos, limited.LastError().find("not allowed")) << limited.LastError();
    EXPECT_EQ("0", Psql("SELECT count(*) FROM victim WHERE id = 9"));
}

TEST(ToPC, KilledRunsResumeWhereTheyStopped)
{
    Psql("CREATE TABLE k1(id int, v varchar(20)); CREATE TABLE k2(id int, v varchar(20))");
    // Enough rows that each run is still writing when its threshold is seen (one psql poll takes
    // as long as dozens of rows).
    constexpr int kRows = 2000;
    for (const bool duplicates : {false, true})
    {
        const std::string table = duplicates ? "k2" : "k1";
        Install in;
        std::string file = Header(table, duplicates, true, false, "", {"id\x04" "2\x04" "1", "v\x04" "1"});
        for (int i = 1; i <= kRows; ++i)
            file += Add(table, {std::to_string(i), "v" + std::to_string(i)});
        Printf(in.ToPC() + "/Kill.FWF", file);
        int kills = 0;
        for (const int threshold : {50, 700, 1400})
        {
            const pid_t pid = in.Start("ToPC");
            for (int i = 0; i < 2000; ++i)
            {
                if (std::stoi(Psql("SELECT count(*) FROM " + table)) >= threshold)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
            if (WIFSIGNALED(status))
                ++kills;
        }
        // The kills came while rows were being written.
        EXPECT_GE(kills, 2);
        EXPECT_FALSE(fs::exists(in.ToPC() + "/Kill.FWF"));
        ASSERT_EQ(0, in.Run("ToPC")) << in.LastError();
        EXPECT_EQ(std::to_string(kRows), Psql("SELECT count(DISTINCT id) FROM " + table));
        const int total = std::stoi(Psql("SELECT count(*) FROM " + table));
        if (duplicates)
            EXPECT_EQ(kRows, total);
        else
        {
            // At most the one row in flight at each kill is written twice.
            EXPECT_LE(total, kRows + kills);
            EXPECT_EQ("0", Psql("SELECT count(*) FROM (SELECT id FROM " + table + " GROUP BY id HAVING count(*) > 2) d"));
        }
        const std::vector<std::string> backups = Names(in.ToPC() + "/Backup");
        ASSERT_EQ(1u, backups.size());
        EXPECT_EQ(Marked(file), ReadFile(in.ToPC() + "/Backup/" + backups[0]));
    }
}

TEST(ToPC, NewFileOfTheSameNameIsNotMixedIntoTheOneInHand)
{
    Psql("CREATE TABLE same(id int, v varchar(20))");
    Install in;
    const std::string fields = "id\x04" "2";
    std::string first = Header("same", false, true, false, "", {fields});
    for (int i = 1; i <= 300; ++i)
        first += Add("same", {std::to_string(i)});
    Printf(in.ToPC() + "/Same.FWF", first);
    const pid_t pid = in.Start("ToPC");
    for (int i = 0; i < 2000 && std::stoi(Psql("SELECT count(*) FROM same")) < 20; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The engine stores a newer file of the same name: a file of its own.
    ASSERT_FALSE(fs::exists(in.ToPC() + "/Same.FWF"));
    Printf(in.ToPC() + "/Same.FWF", Header("same", false, true, false, "", {fields}) + Add("same", {"1000"}));
    ASSERT_EQ(0, in.Run("ToPC")) << in.LastError();
    EXPECT_EQ("1000", Psql("SELECT max(id) FROM same"));
    EXPECT_EQ("301", Psql("SELECT count(DISTINCT id) FROM same"));
    // Two backups of the same name in one second: neither replaces the other.
    EXPECT_EQ(2u, Names(in.ToPC() + "/Backup").size());
    EXPECT_EQ(std::vector<std::string>{"Backup"}, Names(in.ToPC()));
}

TEST(Exchange, OleDbConnectionBothWays)
{
    Psql("CREATE TABLE ole(id int, v varchar(20))");
    Install in("[OLEDB]\nPGPROV=PostgreSQL\n");
    const std::string connection = "Provider=PGPROV;Data Source=" + kOdbc->SocketFolder() +
                                   ",5432;Initial Catalog=tess;User ID=tess;Password=\"s3cret;pw\"";
    Printf(in.ToPC() + "/Ole.FWF",
           Record({"T", "ole", "1", "2", "3", "", "0", "", "", "", Scrambled(connection), "0", "", "0", "2",
                   "id\x04" "2\x04" "1", "v\x04" "1"}) +
               Add("ole", {"1", "one"}) + Add("ole", {"2", "(SELECT 'x')"}) + Add("ole", {"1", "uno"}));
    ASSERT_EQ(0, in.Run("ToPC")) << in.LastError();
    EXPECT_EQ("1|uno\n2|(SELECT 'x')", Psql("SELECT * FROM ole ORDER BY id"));

    Printf(in.ToPC() + "/Ole.FWD", Record({"Ole", "0", "2", "3", "", "0", "", "", "", Scrambled(connection), "0",
                                          "0", "2", "SELECT id, v FROM ole ORDER BY id"}));
    ASSERT_EQ(0, in.Run("ToPDA")) << in.LastError();
    EXPECT_EQ("\x02" "A\x08Ole\x08" "1\x08uno\x03\r\n\x02" "A\x08Ole\x08" "2\x08(SELECT 'x')\x03\r\n",
              ReadFile(in.ToPDA() + "/Ole.FWF"));
    // Both processes logged the connection string; its quoted password never shows.
    const std::string log = in.Log();
    EXPECT_NE(std::string::npos, log.find("Password=*****")) << log;
    EXPECT_EQ(std::string::npos, log.find("s3cret")) << log;
    EXPECT_EQ(std::string::npos, log.find("pw\"")) << log;
}

// Names are checked as the driver receives them. A name with letters beyond Latin-1 would have
// reached the SQLite driver narrowed to one byte per character ("aĽaĠorĠa" as "a=a or a", "ｔ2"
// as "T2"); it is refused with the name errors and the table keeps its rows.
TEST(ToPC, NamesBeyondLatin1AreRefusedAndTheTableKeepsItsRows)
{
    kOdbc->Sqlite("CREATE TABLE t2(a VARCHAR(20), b VARCHAR(20)); "
                  "INSERT INTO t2 VALUES ('1','x'),('2','x'),('3','x'),('4','x'),('5','x'),('6','x'),('7','x')");
    struct Case
    {
        const char* what;
        std::string table;
        std::vector<std::string> fields;
        int32_t code;
    } cases[] = {
        {"U+013D and U+0120 in a key name (not written)",
         "t2",
         {"a\xC4\xBD" "a\xC4\xA0or\xC4\xA0" "a\x04" "1\x04" "1\x04" "0", "b\x04" "1"},
         -618},
        {"U+0127 in a column name", "t2", {"a\x04" "1\x04" "1", "b\xC4\xA7\x04" "1"}, -618},
        {"U+FF54 in the table name", "\xEF\xBD\x94" "2", {"a\x04" "1\x04" "1", "b\x04" "1"}, -608},
        {"U+0120 in the table name", "t2\xC4\xA0", {"a\x04" "1\x04" "1", "b\x04" "1"}, -608},
    };
    for (const Case& c : cases)
    {
        Install in;
        Printf(in.ToPC() + "/N.FWF",
               Header(c.table, true, false, false, "", c.fields) + Add(c.table, {"1", "PWNED"}));
        EXPECT_EQ(Status(c.code), in.Run("ToPC", "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")) << c.what;
        EXPECT_EQ(std::to_string(c.code), in.LastError().substr(0, 4)) << c.what << ": " << in.LastError();
        EXPECT_EQ("1|x\n2|x\n3|x\n4|x\n5|x\n6|x\n7|x\n", kOdbc->Sqlite("SELECT * FROM t2 ORDER BY a")) << c.what;
    }
}

// A definition's statement reaches the driver as written, on the narrow SQLite driver and on
// PostgreSQL's: the row with a letter beyond ASCII is found, and hex('Ľ') is its UTF-8.
TEST(ToPDA, StatementsReachTheDriverAsWritten)
{
    kOdbc->Sqlite("CREATE TABLE wares(id INTEGER, name VARCHAR(20)); "
                  "INSERT INTO wares VALUES (1, 'Nut \xC3\xA7'), (2, 'Nut c')");
    Psql("CREATE TABLE wares(id int, name varchar(20)); INSERT INTO wares VALUES (1, 'Nut \xC3\xA7'), (2, 'Nut c')");
    const std::string query = "select id,name from wares where name='Nut \xC3\xA7'";
    for (const char* dsn : {OdbcTestEnvironment::kSqliteDsn, OdbcTestEnvironment::kPgDsn})
    {
        Install in;
        const std::string hex = std::string(dsn) == OdbcTestEnvironment::kPgDsn
                                    ? "select upper(encode(convert_to('\xC4\xBD', 'UTF8'), 'hex'))"
                                    : "select hex('\xC4\xBD')";
        Printf(in.ToPC() + "/Export.FWD", Definition("Wares", "1", dsn, query) + Definition("Hex", "1", dsn, hex));
        ASSERT_EQ(0, in.Run("ToPDA", "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")) << dsn << ": " << in.LastError();
        EXPECT_EQ("\x02K\x08Wares\x03\r\n\x02" "A\x08Wares\x08" "1\x08Nut \xC3\xA7\x03\r\n"
                  "\x02K\x08Hex\x03\r\n\x02" "A\x08Hex\x08" "C4BD\x03\r\n",
                  ReadFile(in.ToPDA() + "/Export.FWF"))
            << dsn;
    }
}

// psqlODBC's narrow (ANSI) driver, in a UTF8 database and in a LATIN1 one whose data source
// leaves the client encoding at SQL_ASCII. ToPC binds the terminal's values as the driver takes
// them and they are stored as the same characters; ToPDA finds the row its condition names, and
// a condition the database cannot hold (no euro sign in LATIN1) fails the run: never an empty
// data file with exit 0.
TEST(Exchange, NarrowDriverKeepsTheCharactersBothWays)
{
    for (const auto& c : OdbcTestEnvironment::kPgAnsiSources)
    {
        SCOPED_TRACE(c.Dsn);
        int status = -1;
        // chr(231) is a c with cedilla in either database, whatever psql's client encoding.
        const std::string made = kOdbc->Psql("DROP TABLE IF EXISTS narrow_wares; "
                                             "CREATE TABLE narrow_wares(id int, name varchar(20)); "
                                             "INSERT INTO narrow_wares VALUES (1, 'Nut ' || chr(231)), (2, 'Nut c')",
                                             &status, c.Database);
        ASSERT_EQ(0, status) << made;
        {
            Install in;
            Printf(in.ToPC() + "/Wares.FWF",
                   Header("narrow_wares", true, true, false, "public", {"id\x04" "2\x04" "1\x04" "1", "name\x04" "1"},
                          c.Dsn) +
                       Add("narrow_wares", {"3", "B\xC3\xA9"}) + Add("narrow_wares", {"2", "Nut \xC3\xA7 2"}));
            ASSERT_EQ(0, in.Run("ToPC", "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")) << in.LastError();
            EXPECT_EQ("1|4e757420c3a7\n2|4e757420c3a72032\n3|42c3a9\n",
                      kOdbc->Psql("SELECT id, encode(convert_to(name, 'UTF8'), 'hex') FROM narrow_wares ORDER BY id",
                                  nullptr, c.Database));
        }
        {
            Install in;
            Printf(in.ToPC() + "/Export.FWD",
                   Definition("Wares", "1", c.Dsn, "select id,name from narrow_wares where name='Nut \xC3\xA7'"));
            ASSERT_EQ(0, in.Run("ToPDA", "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")) << in.LastError();
            EXPECT_EQ("\x02K\x08Wares\x03\r\n\x02" "A\x08Wares\x08" "1\x08Nut \xC3\xA7\x03\r\n",
                      ReadFile(in.ToPDA() + "/Export.FWF"));
        }
        if (std::string(c.Database) != "tess")
        {
            Install in;
            const std::string definition = in.ToPC() + "/Export.FWD";
            Printf(definition,
                   Definition("Wares", "1", c.Dsn, "select id,name from narrow_wares where name='Nut \xE2\x82\xAC'"));
            EXPECT_NE(0, in.Run("ToPDA", "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"));
            EXPECT_TRUE(fs::exists(definition));
            EXPECT_EQ(std::vector<std::string>{"FerrowellTemp"}, Names(in.ToPDA()));
        }
    }
}

// Floating values over the whole double range, NaN and the infinities: ToPDA writes each as its
// text by the number rule through PostgreSQL and SQLite. (A value near DBL_MAX used to end the
// program with no data file.)
TEST(ToPDA, FloatsOfAnySizeAreWrittenAsTheirText)
{
    std::string select = "SELECT ", texts;
    size_t n = 0;
    for (const auto& c : tess::test::kExtremeDoubles)
    {
        select += std::string(n ? ", " : "") + c.pgLiteral;
        texts += std::string(n++ ? "\x08" : "") + c.text;
    }
    for (const auto& c : tess::test::kExtremeFloats)
    {
        select += std::string(", ") + c.pgLiteral;
        texts += std::string("\x08") + c.text;
    }
    Install in;
    Printf(in.ToPC() + "/Floats.FWD",
           Definition("Pg", "0", "tess_pg", select) +
               Definition("Lite", "0", OdbcTestEnvironment::kSqliteDsn,
                          "SELECT CAST(1e308 AS REAL), CAST(-1.79e308 AS REAL), CAST(9e999 AS REAL), "
                          "CAST(-9e999 AS REAL)"));
    ASSERT_EQ(0, in.Run("ToPDA")) << in.LastError();
    EXPECT_EQ("\x02" "A\x08Pg\x08" + texts + "\x03\r\n" +
                  "\x02" "A\x08Lite\x08" "100000000000000E+294\x08-179000000000000E+294\x08Infinity\x08-Infinity\x03\r\n",
              ReadFile(in.ToPDA() + "/Floats.FWF"));
}

// Integers at and past every width's limits in SQLite columns that declare narrower types:
// ToPDA over OLE DB writes each as the ODBC layout does, byte for byte, and a value no 64-bit
// integer holds fails the run with the value, writing no data file. (OLE DB used to read these
// columns as 32-bit: 9223372036854775807 was written as -1.)
TEST(ToPDA, IntegersPastTheirDeclaredWidthAreWrittenExactlyOrRefused)
{
    const char* const values[] = {"127", "-129", "256", "32768", "-32769", "65536", "2147483648", "-2147483649",
                                  "4294967296", "9007199254740993", "9223372036854775807", "-9223372036854775808"};
    std::string insert = "DROP TABLE IF EXISTS lim; CREATE TABLE lim (k integer, i integer, s smallint, t tinyint, "
                         "b bigint); ";
    std::string row;
    for (size_t k = 0; k < std::size(values); ++k)
    {
        const std::string v = values[k];
        insert += "INSERT INTO lim VALUES (" + std::to_string(k) + ", " + v + ", " + v + ", " + v + ", " + v + "); ";
    }
    insert += "INSERT INTO lim VALUES (100, 9223372036854775808, 1.5, '12abc', '0x10');";
    int status = -1;
    ASSERT_EQ("", kOdbc->Sqlite(insert, &status));
    ASSERT_EQ(0, status);
    std::string records;
    for (size_t k = 0; k < std::size(values); ++k)
    {
        const std::string v = values[k];
        records += "\x02" "A\x08T\x08" + std::to_string(k) + "\x08" + v + "\x08" + v + "\x08" + v + "\x08" + v +
                   "\x03\r\n";
    }
    const std::string connection = "Provider=LITEPROV;Initial Catalog=" + kOdbc->SqlitePath();
    auto oledb = [&](const std::string& table, const std::string& sql) {
        return Record({table, "0", "2", "3", "", "0", "", "", "", Scrambled(connection), "0", "0", "2", sql});
    };
    const std::string select = "SELECT k, i, s, t, b FROM lim WHERE k < 100 ORDER BY k";
    {
        Install in("[OLEDB]\nLITEPROV=SQLite3\n");
        Printf(in.ToPC() + "/Ole.FWD", oledb("T", select));
        Printf(in.ToPC() + "/Odbc.FWD", Definition("T", "0", OdbcTestEnvironment::kSqliteDsn, select));
        ASSERT_EQ(0, in.Run("ToPDA")) << in.LastError();
        EXPECT_EQ(records, ReadFile(in.ToPDA() + "/Odbc.FWF"));
        EXPECT_EQ(records, ReadFile(in.ToPDA() + "/Ole.FWF"));
    }
    {
        Install in("[OLEDB]\nLITEPROV=SQLite3\n");
        Printf(in.ToPC() + "/Ole.FWD", oledb("T", "SELECT 9223372036854775807, -9223372036854775808"));
        ASSERT_EQ(0, in.Run("ToPDA")) << in.LastError();
        EXPECT_EQ("\x02" "A\x08T\x08" "9223372036854775807\x08-9223372036854775808\x03\r\n",
                  ReadFile(in.ToPDA() + "/Ole.FWF"));
    }
    for (const char* column : {"i", "s", "t", "b"})
    {
        Install in("[OLEDB]\nLITEPROV=SQLite3\n");
        Printf(in.ToPC() + "/Ole.FWD", oledb("T", std::string("SELECT ") + column + " FROM lim WHERE k = 100"));
        EXPECT_NE(0, in.Run("ToPDA")) << column;
        EXPECT_NE(std::string::npos, in.LastError().find("is no whole number")) << column << ": " << in.LastError();
        EXPECT_EQ(std::vector<std::string>{"FerrowellTemp"}, Names(in.ToPDA())) << column;
    }
}

// Text SQLite keeps in its number columns (its driver declares `numeric` and `real` as double):
// ToPDA writes the stored text as it is over ODBC and OLE DB alike, numbers as their value
// text, NULL as nothing. (The driver's double conversion used to give 'abc' as NULL and '12,5'
// as 12.)
TEST(ToPDA, TextInSqliteNumberColumnsIsWrittenAsStored)
{
    const struct
    {
        const char* stored; // SQL literal
        const char* odbc;   // written for every number column, ODBC layout
        const char* oledb;  // OLE DB layout: its own number rule
    } cases[] = {
        {"NULL", "", ""},
        {"'abc'", "abc", "abc"},
        {"'12,5'", "12,5", "12,5"},
        {"''", "", ""},
        {"'12abc'", "12abc", "12abc"},
        {"'0x10'", "0x10", "0x10"},
        {"'1 000'", "1 000", "1 000"},
        {"1.5", "1.5", "1.5"},
        {"123456.789", "123456.789", "123456.789000000004307366907596588134765625"}, // past numeric(5,2)
        {"'-1e999'", "-Infinity", "-inf"},
        {"'NaN'", "NaN", "NaN"}, // text SQLite kept, not a number
        {"'inf'", "inf", "inf"},
        {"'-Infinity'", "-Infinity", "-Infinity"},
    };
    std::string insert = "DROP TABLE IF EXISTS num; CREATE TABLE num (k integer, n numeric(5,2), m numeric, "
                         "r real); ";
    std::string odbcRecords, oledbRecords;
    for (size_t k = 0; k < std::size(cases); ++k)
    {
        const std::string v = cases[k].stored, o = cases[k].odbc, e = cases[k].oledb;
        insert += "INSERT INTO num VALUES (" + std::to_string(k) + ", " + v + ", " + v + ", " + v + "); ";
        odbcRecords += "\x02" "A\x08T\x08" + o + "\x08" + o + "\x08" + o + "\x03\r\n";
        oledbRecords += "\x02" "A\x08T\x08" + e + "\x08" + e + "\x08" + e + "\x03\r\n";
    }
    int status = -1;
    ASSERT_EQ("", kOdbc->Sqlite(insert, &status));
    ASSERT_EQ(0, status);
    const std::string connection = "Provider=LITEPROV;Initial Catalog=" + kOdbc->SqlitePath();
    const std::string select = "SELECT n, m, r FROM num ORDER BY k";
    Install in("[OLEDB]\nLITEPROV=SQLite3\n");
    Printf(in.ToPC() + "/Ole.FWD",
           Record({"T", "0", "2", "3", "", "0", "", "", "", Scrambled(connection), "0", "0", "2", select}));
    Printf(in.ToPC() + "/Odbc.FWD", Definition("T", "0", OdbcTestEnvironment::kSqliteDsn, select));
    ASSERT_EQ(0, in.Run("ToPDA")) << in.LastError();
    EXPECT_EQ(odbcRecords, ReadFile(in.ToPDA() + "/Odbc.FWF"));
    EXPECT_EQ(oledbRecords, ReadFile(in.ToPDA() + "/Ole.FWF"));
}

// Dates, times and booleans that the drivers' own conversions changed without an error (SQLite's
// any value in any column, PostgreSQL's infinities, BC dates and years past 9999): ToPDA writes a
// date or time whole and in range as its digits, a number in a boolean column as 1 or 0, and
// any other value as stored, over ODBC (psqlODBC Unicode and ANSI) and OLE DB alike. (They used to
// be written as the empty text, today's date, 0 for -1 and 'abc', 170000 and 010000 for the
// times 1700000000 and -1, and 00440315 for a BC date.)
TEST(ToPDA, DatesTimesAndBooleansAreWrittenAsStoredOrAsThemselves)
{
    int status = -1;
    ASSERT_EQ("", kOdbc->Sqlite(SqliteStoredDatesTable(), &status));
    ASSERT_EQ(0, status);
    auto records = [](const std::vector<std::vector<std::string>>& rows)
    {
        std::string out;
        for (const auto& row : rows)
            out += Record(
                [&]
                {
                    std::vector<std::string> fields{"A", "T"};
                    fields.insert(fields.end(), row.begin(), row.end());
                    return fields;
                }());
        return out;
    };
    std::vector<std::vector<std::string>> odbcRows, oledbRows;
    for (const SqliteStoredDate& c : kSqliteStoredDates)
    {
        odbcRows.push_back(SqliteStoredDateTexts(c, false));
        oledbRows.push_back(SqliteStoredDateTexts(c, true));
    }
    const std::string lite = "Provider=LITEPROV;Initial Catalog=" + kOdbc->SqlitePath();
    const std::string pg = "Provider=PGPROV;Data Source=" + kOdbc->SocketFolder() +
                           ",5432;Initial Catalog=tess;User ID=tess;Password=\"s3cret;pw\"";
    auto oledbDefinition = [](const std::string& connection, const std::string& select) {
        return Record(
            {"T", "0", "2", "3", "", "0", "", "", "", Scrambled(connection), "0", "0", "2", select});
    };
    Install in("[OLEDB]\nLITEPROV=SQLite3\nPGPROV=PostgreSQL\n");
    Printf(in.ToPC() + "/Lite.FWD",
           Definition("T", "0", OdbcTestEnvironment::kSqliteDsn, kSqliteStoredDatesSelect));
    Printf(in.ToPC() + "/LiteOle.FWD", oledbDefinition(lite, kSqliteStoredDatesSelect));
    Printf(in.ToPC() + "/Pg.FWD", Definition("T", "0", OdbcTestEnvironment::kPgDsn, PgStoredDatesSelect()));
    Printf(in.ToPC() + "/PgAnsi.FWD",
           Definition("T", "0", OdbcTestEnvironment::kPgAnsiDsn, PgStoredDatesSelect()));
    Printf(in.ToPC() + "/PgOle.FWD", oledbDefinition(pg, PgStoredDatesSelect()));
    ASSERT_EQ(0, in.Run("ToPDA")) << in.LastError();
    EXPECT_EQ(records(odbcRows), ReadFile(in.ToPDA() + "/Lite.FWF"));
    EXPECT_EQ(records(oledbRows), ReadFile(in.ToPDA() + "/LiteOle.FWF"));
    EXPECT_EQ(records(std::vector<std::vector<std::string>>{PgStoredDateTexts(false)}),
              ReadFile(in.ToPDA() + "/Pg.FWF"));
    EXPECT_EQ(records(std::vector<std::vector<std::string>>{PgStoredDateTexts(false)}),
              ReadFile(in.ToPDA() + "/PgAnsi.FWF"));
    EXPECT_EQ(records(std::vector<std::vector<std::string>>{PgStoredDateTexts(true)}),
              ReadFile(in.ToPDA() + "/PgOle.FWF"));
    // What psqlODBC cannot give fails its definition, which stays for a later run.
    for (const PgStoredDate& c : kPgStoredDates)
    {
        if (!c.refused)
            continue;
        const std::string select = std::string("SELECT ") + c.expression;
        const std::string definitions[] = {Definition("T", "0", OdbcTestEnvironment::kPgDsn, select),
                                           Definition("T", "0", OdbcTestEnvironment::kPgAnsiDsn, select),
                                           oledbDefinition(pg, select)};
        for (const std::string& definition : definitions)
        {
            Install refused("[OLEDB]\nPGPROV=PostgreSQL\n");
            Printf(refused.ToPC() + "/Pg.FWD", definition);
            EXPECT_NE(0, refused.Run("ToPDA")) << c.expression;
            EXPECT_NE(std::string::npos, refused.LastError().find(kPgRefusal))
                << c.expression << ": " << refused.LastError();
            EXPECT_TRUE(fs::exists(refused.ToPC() + "/Pg.FWD")) << c.expression;
        }
    }
}

// Run as root, Ferrowell serves only on files root alone can change: where others may change its
// settings, Products.ini, the terminal's folders or a data file (by their mode bits, or root's
// own shared with setfacl, the group bits then showing the ACL's mask), it takes the service account
// (here root's own Configurations.ini names one that does not exist, so it must refuse) before
// it reads them, and says why; in a layout only root can change it runs as root.
TEST(Exchange, RootRunsOnlyWhereOnlyRootChangesTheFiles)
{
    ASSERT_EQ(::geteuid(), 0u) << "runs Ferrowell as root";
    const struct group* others = ::getgrnam("nogroup");
    ASSERT_NE(others, nullptr);
    const std::string settings = "[Service]\nUser=tsnone" + std::to_string(::getpid()) + "\n";
    {
        Install in(settings);
        EXPECT_EQ(0, in.Run("ToPDA")) << in.output;
        EXPECT_EQ(in.output.find("Started as root"), std::string::npos) << in.output;
    }
    struct Case
    {
        const char* What;
        std::string (*Changeable)(const Install&); // made group-writable for nogroup
        bool File;
        const char* Acl = nullptr; // instead, root's and shared so (setfacl -m)
    };
    const Case cases[] = {
        {"Products.ini", [](const Install& in) { return in.Programs() + "/Products.ini"; }, true},
        {"the terminal's ToPC", [](const Install& in) { return in.ToPC(); }, false},
        {"a data file", [](const Install& in) { return in.ToPC() + "/Orders.FWF"; }, true},
        {"Products.ini, an ACL naming a user", [](const Install& in) { return in.Programs() + "/Products.ini"; }, true,
         "u:nobody:rw"},
        {"the terminal's ToPC, an ACL naming a group", [](const Install& in) { return in.ToPC(); }, false,
         "g:nogroup:rwx"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.What);
        Install in(settings);
        const std::string path = c.Changeable(in);
        if (c.File && !fs::exists(path))
            WriteFile(path, "x");
        ASSERT_EQ(::chown(path.c_str(), 0, c.Acl != nullptr ? 0 : others->gr_gid), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.Acl != nullptr ? (c.File ? 0644 : 0755) : (c.File ? 0664 : 02775)), 0);
        if (c.Acl != nullptr)
        {
            ASSERT_EQ(0, tess::test::RunCommand("setfacl -m " + std::string(c.Acl) + " '" + path + "'"));
        }
        EXPECT_EQ(2, in.Run("ToPC_ToPDA")) << in.output;
        EXPECT_NE(in.output.find("Started as root, and others than root may change " + path + ": no account to serve as"),
                  std::string::npos)
            << in.output;
        EXPECT_NE(in.output.find("Not started."), std::string::npos) << in.output;
        // Nothing was read or written: not even the start of a log.
        EXPECT_EQ(in.Log(), "");
    }
}
