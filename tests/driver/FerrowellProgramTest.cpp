// The command line, the run around the processes, and the program's exit status (the real
// binary, copied one folder below a program folder of its own).
#include "driver/FerrowellProgram.h"

#include "common/TextHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace tess::driver;
using tess::test::ReadFile;
using tess::test::TempFolder;
using tess::test::WriteFile;

TEST(FerrowellCommandLine, Words)
{
    struct
    {
        std::u16string line;
        std::vector<std::u16string> words;
    } cases[] = {
        {u"topc x 12", {u"topc", u"x", u"12"}},
        {u"\"TOPDA\" \"a b\" \"7\"", {u"TOPDA", u"a b", u"7"}},
        {u"TOPC    x   7", {u"TOPC", u"x", u"7"}},
        {u" TOPC x 7", {u"", u"TOPC", u"x", u"7"}},
        {u"TOPC \"\" 7", {u"TOPC", u"", u"7"}},
        {u"", {}},
        {u"a\"b c\"d e", {u"ab cd", u"e"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.words, SplitDriverWords(c.line)) << tess::StringToUtf8(c.line);

    struct
    {
        std::u16string line;
        std::u16string mode;
        int32_t terminal;
    } reads[] = {
        {u"topc x 12", u"topc", 12},       {u"TOPC x", u"TOPC", 0},         {u"TOPC x abc", u"TOPC", 0},
        {u"TOPC x \" -7x\"", u"TOPC", -7}, {u" TOPC x 7", u"", 0},         {u"ToPC_ToPDA 5 5", u"ToPC_ToPDA", 5},
        {u"", u"", 0},                     {u"TOPDA x 12345", u"TOPDA", 12345},
    };
    for (const auto& r : reads)
    {
        EXPECT_EQ(r.mode, GetModeFromCommandLine(r.line)) << tess::StringToUtf8(r.line);
        EXPECT_EQ(r.terminal, GetTerminalFromCommandLine(r.line)) << tess::StringToUtf8(r.line);
    }
    EXPECT_EQ(u"ToPC_ToPDA 5 5", ManualCommandLine(5, true, true));
    EXPECT_EQ(u"ToPC 5 5", ManualCommandLine(5, true, false));
    EXPECT_EQ(u"ToPDA 0 0", ManualCommandLine(0, false, true));
    EXPECT_EQ(u"", ManualCommandLine(5, false, false));
}

TEST(FerrowellCommandLine, ExitStatusIsTheLowByte)
{
    EXPECT_EQ(0, ExitStatusForResult(0));
    EXPECT_EQ(155, ExitStatusForResult(-101));
    EXPECT_EQ(12, ExitStatusForResult(-500));
    EXPECT_EQ(255, ExitStatusForResult(-1));
}

namespace
{

struct Install
{
    TempFolder dir;
    std::string Programs() const { return dir / "programs"; }
    std::string Binary() const { return Programs() + "/Ferrowell/Ferrowell"; }
    Install()
    {
        std::filesystem::create_directories(Programs() + "/Ferrowell");
        std::filesystem::copy_file(TESS_FERROWELL, Binary());
        std::filesystem::create_directories(dir / "base/TR0012/ToPC");
        WriteFile(Programs() + "/Products.ini", "[Product_1]\nCode=VT40\nPath=" + (dir / "base") + "\n");
    }
    int Run(const std::string& args, std::string* output = nullptr) const
    {
        return tess::test::RunCommand("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '" + Binary() + "' " + args +
                                          " 2>&1",
                                      output);
    }
    std::string LastError() const { return ReadFile(Programs() + "/Ferrowell/FerrowellLog/LastError.txt"); }
    bool HasLastError() const { return std::filesystem::exists(Programs() + "/Ferrowell/FerrowellLog/LastError.txt"); }
};

std::string Utf16(const std::string& ascii)
{
    std::string out = "\xFF\xFE";
    for (char c : ascii)
    {
        out += c;
        out += '\0';
    }
    return out;
}

} // namespace

TEST(FerrowellProgram, ExitCodesOfTheRealBinary)
{
    Install in;
    const std::string project = in.dir / "base/TR0012/ToPC/FerrowellProject.FWP";
    WriteFile(project, "x");
    EXPECT_EQ(0, in.Run("topc x 12"));
    EXPECT_FALSE(std::filesystem::exists(project)) << "the project file goes after every run";
    EXPECT_FALSE(in.HasLastError());

    WriteFile(project, "x");
    EXPECT_EQ(0, in.Run("unknown x 12")); // no mode: nothing runs, exit 0
    EXPECT_FALSE(std::filesystem::exists(project));

    // Terminal out of range: refused, the low byte of -701 as status, the whole code kept.
    EXPECT_EQ(ExitStatusForResult(kTerminalNumberError), in.Run("TOPDA x 12345"));
    std::string last = in.LastError();
    ASSERT_GE(last.size(), 14u);
    EXPECT_EQ(Utf16("-701\r\n"), last.substr(0, 14));
    EXPECT_FALSE(std::filesystem::exists(in.dir / "base/TR2345"));

    // A successful run afterwards removes LastError.txt.
    EXPECT_EQ(0, in.Run("\"TOPC\" \"a b\" 12"));
    EXPECT_FALSE(in.HasLastError());

    // No base folder: an error, never a folder at the root.
    WriteFile(in.Programs() + "/Products.ini", "[Product_1]\nCode=VT40\nPath=\n");
    EXPECT_EQ(ExitStatusForResult(kBaseFolderError), in.Run("TOPC x 3"));
    EXPECT_EQ(Utf16("-702\r\n"), in.LastError().substr(0, 14));

    // No arguments and no display: usage and an error status, no log.
    std::string out;
    EXPECT_EQ(2, in.Run("", &out));
    EXPECT_NE(std::string::npos, out.find("Usage"));

    std::u16string date, time;
    GetDateTimeStrings(date, time);
    std::string log = ReadFile(in.Programs() + "/Ferrowell/FerrowellLog/Log_" + tess::StringToUtf8(date) + ".txt");
    std::u16string text;
    for (size_t i = 2; i + 1 < log.size(); i += 2)
        text += static_cast<char16_t>(static_cast<unsigned char>(log[i]) | (static_cast<unsigned char>(log[i + 1]) << 8));
    EXPECT_NE(std::u16string::npos, text.find(u"[*** Start ***]\r\nCommandLine: topc x 12\r\n"));
    EXPECT_NE(std::u16string::npos, text.find(u"CommandLine: TOPC \"a b\" 12\r\n"));
    EXPECT_NE(std::u16string::npos, text.find(u": [*** End ***]\r\n"));
}

// The log folder is the operators' group's: a FIFO planted as the day's log never holds the run,
// and a link planted there never leads the entries into another file.
TEST(FerrowellProgram, PlantedLogFilesNeitherHoldTheRunNorGetItsEntries)
{
    Install in;
    const std::string folder = in.Programs() + "/Ferrowell/FerrowellLog";
    std::filesystem::create_directories(folder);
    const std::string victim = in.dir / "victim.txt";
    WriteFile(victim, "untouched\n");
    struct Case
    {
        const char* what;
        std::function<int(const std::string&)> plant;
    } cases[] = {
        {"fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0660); }},
        {"link", [&](const std::string& p) { return ::symlink(victim.c_str(), p.c_str()); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::u16string date, time;
        GetDateTimeStrings(date, time);
        const std::string log = folder + "/Log_" + tess::StringToUtf8(date) + ".txt";
        std::filesystem::remove(log);
        ASSERT_EQ(0, c.plant(log));
        // Killed at the ceiling (status 137) when it waits.
        EXPECT_EQ(0, tess::test::RunCommand("timeout -s KILL " + std::to_string(tess::test::kHangCeiling.count()) +
                                            " env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '" + in.Binary() +
                                            "' topc x 12 >/dev/null 2>&1"));
        EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(log)) ||
                    std::filesystem::is_symlink(std::filesystem::symlink_status(log)));
    }
    EXPECT_EQ("untouched\n", ReadFile(victim));
}

// Configurations.ini and Products.ini far larger than any INI file are not read; the run's
// log says so for each.
TEST(FerrowellProgram, OversizeIniFilesAreSaidInTheLog)
{
    Install in;
    for (const char* name : {"Configurations.ini", "Products.ini"})
        tess::test::WriteSparseFile(in.Programs() + "/" + name, 64u << 20, "\r\n[Ferrowell]\r\nMaxRecordBytes=1\r\n");
    in.Run("topc x 12");
    std::u16string date, time;
    GetDateTimeStrings(date, time);
    std::string log = ReadFile(in.Programs() + "/Ferrowell/FerrowellLog/Log_" + tess::StringToUtf8(date) + ".txt");
    std::u16string text;
    for (size_t i = 2; i + 1 < log.size(); i += 2)
        text += static_cast<char16_t>(static_cast<unsigned char>(log[i]) | (static_cast<unsigned char>(log[i + 1]) << 8));
    for (const char* name : {"Configurations.ini", "Products.ini"})
        EXPECT_NE(std::u16string::npos, text.find(tess::FromUtf8("Unable to read " + in.Programs() + "/" + name +
                                                                 ": File too large(27)!")))
            << name;
}

TEST(FerrowellProgram, ModeDispatch)
{
    TempFolder dir;
    std::filesystem::create_directories(dir / "programs/Ferrowell");
    std::filesystem::create_directories(dir / "base");
    WriteFile(dir / "programs/Products.ini", "[Product_1]\nCode=VT\nPath=" + (dir / "base") + "\n");
    struct
    {
        std::u16string line;
        int32_t pcResult;
        std::string calls;
        int32_t result;
    } cases[] = {
        {u"TOPC x 3", 0, "C3", 0},
        {u"topda x 3", 0, "D3", 0},
        {u"ToPC_ToPDA 3 3", 0, "C3D3", 0},
        {u"TOPC_TOPDA x 3", -302, "C3", -302}, // ToPDA does not run after a failed ToPC
        {u" TOPC x 3", 0, "", 0},
        {u"TOPC x", 0, "C0", 0},
    };
    for (const auto& c : cases)
    {
        CExchangeDriver d(tess::FromUtf8(dir / "programs/Ferrowell"));
        std::string calls;
        d.ToPCProcess = [&](CExchangeDriver& drv, int32_t t) {
            calls += "C" + std::to_string(t);
            if (c.pcResult != 0)
                drv.LastErrorText = u"failed";
            return c.pcResult;
        };
        d.ToPDAProcess = [&](CExchangeDriver&, int32_t t) {
            calls += "D" + std::to_string(t);
            return 0;
        };
        EXPECT_EQ(c.result, RunCommandLine(d, c.line)) << tess::StringToUtf8(c.line);
        EXPECT_EQ(c.calls, calls) << tess::StringToUtf8(c.line);
        EXPECT_EQ(c.result != 0, std::filesystem::exists(tess::StringToUtf8(d.LastErrorPath())));
    }
}
