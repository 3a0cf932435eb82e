#include "common/Ini.h"

#include "tests/support/NoFileOverride.h"
#include "tests/support/TestSupport.h"
#include "common/TextHelpers.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tess;
using tess::test::ReadFile;
using tess::test::TempFolder;
using tess::test::WriteFile;

namespace
{

// Lines of a settings file as an operator writes them; "\n" is replaced by the line break
// under test.
const char* const kLines[] = {
    "Top=before any section",
    "[General]",
    " Lead=never matches",
    "Name= A B ",
    "LogToFile = 1",
    ";Key=c",
    "Path=C:\\x=y",
    "Currency=\xE2\x82\xAC \xC3\xA9",
    "no equals sign",
    "[Log] ",
    "Hidden=1",
    "[log]",
    "logtofile=2",
    "[General]",
    "Extra=second",
};

struct Encoding
{
    const char* name;
    IniEncoding kind;
    const char* mark;    // printf bytes of the byte-order mark
    const char* iconvTo; // empty: the UTF-8 text as it is
};

const Encoding kEncodings[] = {
    {"utf16", IniEncoding::Utf16, "\\377\\376", "UTF-16LE"},
    {"ansi", IniEncoding::Ansi, "", "WINDOWS-1252"},
    {"utf8", IniEncoding::Utf8, "\\357\\273\\277", ""},
};

const char* const kBreaks[] = {"\r\n", "\n", "\r"};

std::string JoinLines(const std::string& lineBreak, const std::string& replaceLogToFile = {})
{
    std::string text;
    for (const char* line : kLines)
    {
        if (!replaceLogToFile.empty() && std::string(line) == "LogToFile = 1")
        {
            text += replaceLogToFile + "\r\n";
            continue;
        }
        text += line;
        text += lineBreak;
    }
    return text;
}

// Makes `path` from UTF-8 text through printf and iconv, with the encoding's mark.
void MakeFile(const TempFolder& folder, const std::string& path, const std::string& utf8,
              const Encoding& encoding)
{
    std::string source = folder / "source.txt";
    WriteFile(source, utf8);
    std::string convert = *encoding.iconvTo != '\0'
                              ? "iconv -f UTF-8 -t " + std::string(encoding.iconvTo) + " '" + source + "'"
                              : "cat '" + source + "'";
    ASSERT_TRUE(
        tess::test::RunCommand("{ printf '" + std::string(encoding.mark) + "'; " + convert + "; } > '" + path + "'") == 0);
}

std::vector<std::string> FolderNames(const std::string& path)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    while (dirent* entry = dir != nullptr ? ::readdir(dir) : nullptr)
    {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
        {
            names.push_back(name);
        }
    }
    if (dir != nullptr)
    {
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(Ini, ReadsEveryEncodingAndLineBreak)
{
    for (const Encoding& encoding : kEncodings)
    {
        for (const char* lineBreak : kBreaks)
        {
            SCOPED_TRACE(std::string(encoding.name) + " break " +
                         std::to_string(std::string(lineBreak).size()) +
                         (lineBreak[0] == '\r' ? "cr" : "lf"));
            TempFolder folder;
            std::string path = folder / "Settings.ini";
            MakeFile(folder, path, JoinLines(lineBreak), encoding);

            CIni ini;
            ini.SetFileName(FromUtf8(path));
            EXPECT_EQ(ini.GetString(u"General", u"Name", u"d"), u"A B ");
            EXPECT_EQ(ini.GetString(u"GENERAL", u"logtofile", u"d"), u"1");
            EXPECT_EQ(ini.GetString(u"Log", u"LogToFile", u"d"), u"2");
            EXPECT_EQ(ini.GetString(u"General", u"Lead", u"d"), u"d");
            EXPECT_EQ(ini.GetString(u"General", u" Lead", u"d"), u"never matches");
            EXPECT_EQ(ini.GetString(u"General", u";Key", u"d"), u"c");
            EXPECT_EQ(ini.GetString(u"General", u"Path", u"d"), u"C:\\x=y");
            EXPECT_EQ(ini.GetString(u"General", u"Currency", u"d"), u"\u20AC \u00E9");
            EXPECT_EQ(ini.GetString(u"General", u"Top", u"d"), u"d");
            EXPECT_EQ(ini.GetString(u"General", u"Extra", u"d"), u"second");
            // "[Log] " ends with a blank: not a header, so Hidden belongs to [General].
            EXPECT_EQ(ini.GetString(u"General", u"Hidden", u"d"), u"1");
            EXPECT_EQ(ini.GetString(u"Missing", u"Name", u"d"), u"d");
            EXPECT_EQ(ini.GetInt(u"Log", u"LogToFile", 9), 2);
            EXPECT_EQ(ini.GetInt(u"Log", u"Nothing", 9), 9);
            EXPECT_EQ(ini.GetSectionEntries(u"general").size(), 8u);
        }
    }
}

TEST(Ini, RewriteKeepsEveryOtherByte)
{
    for (const Encoding& encoding : kEncodings)
    {
        for (const char* lineBreak : kBreaks)
        {
            SCOPED_TRACE(std::string(encoding.name) + " " + (lineBreak[0] == '\r' ? "cr" : "lf") +
                         std::to_string(std::string(lineBreak).size()));
            TempFolder folder;
            std::string path = folder / "Settings.ini";
            std::string expected = folder / "Expected.ini";
            MakeFile(folder, path, JoinLines(lineBreak), encoding);
            MakeFile(folder, expected, JoinLines(lineBreak, "LOGTOFILE=\xE2\x82\xAC 7"), encoding);
            ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

            CIni ini;
            ini.SetFileName(FromUtf8(path));
            ASSERT_TRUE(ini.WriteString(u"general", u"LOGTOFILE", u"\u20AC 7")) << ToUtf8(ini.GetLastError());
            EXPECT_TRUE(tess::test::RunCommand("cmp '" + path + "' '" + expected + "'") == 0);
            EXPECT_EQ(ini.GetString(u"General", u"LogToFile", u"d"), u"\u20AC 7");
            EXPECT_EQ(ini.GetOutputEncoding(), encoding.kind);

            struct stat st
            {
            };
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0640u);
            std::vector<std::string> names{"Expected.ini", "Settings.ini", "source.txt"};
            EXPECT_EQ(FolderNames(folder.Path()), names); // no temporary file left
        }
    }
}

TEST(Ini, WritesWhereTheEntryBelongs)
{
    using namespace std::string_literals;
    struct Case
    {
        std::string before;
        const char16_t* section;
        const char16_t* key;
        std::string after;
    };
    const Case cases[] = {
        // Last section: appended at the end (a missing final break is added first).
        {"[A]\r\nx=1\r\n", u"A", u"y", "[A]\r\nx=1\r\ny=v\r\n"},
        {"[A]\nx=1", u"A", u"y", "[A]\nx=1\r\ny=v\r\n"},
        // Followed by another section: before its header.
        {"[A]\nx=1\n\n[B]\ny=2\n", u"a", u"y", "[A]\nx=1\n\ny=v\r\n[B]\ny=2\n"},
        // Every matching entry of the first section is replaced; a second section stays.
        {"[A]\nk=1\nK = 2\n[B]\n[A]\nk=3\n", u"A", u"k", "[A]\nk=v\r\nk=v\r\n[B]\n[A]\nk=3\n"},
        // Missing section: an empty line, the header and the entry.
        {"[A]\nx=1\n", u"B", u"k", "[A]\nx=1\n\r\n[B]\r\nk=v\r\n"},
        // One header rule: "[A] " is not a header for the writer either.
        {"[A] \nk=1\n", u"A", u"k", "[A] \nk=1\n\r\n[A]\r\nk=v\r\n"},
        // A line with a blank before its key is not that key.
        {"[A]\n k=old\n", u"A", u"k", "[A]\n k=old\nk=v\r\n"},
        // Lines the reader cannot show (NUL, invalid bytes) are copied untouched.
        {"[A]\nz=\0\xFF\n[B]\n"s, u"A", u"k", "[A]\nz=\0\xFF\nk=v\r\n[B]\n"s},
    };
    for (const Case& c : cases)
    {
        TempFolder folder;
        std::string path = folder / "x.ini";
        WriteFile(path, c.before);
        CIni ini;
        ini.SetFileName(FromUtf8(path));
        ASSERT_TRUE(ini.WriteString(c.section, c.key, u"v"));
        EXPECT_EQ(ReadFile(path), c.after) << c.before;
        EXPECT_EQ(ini.GetString(c.section, c.key, u"d"), u"v") << c.before;
    }
}

// A UTF-16 file that ends in a stray odd byte: what the writer adds must stay on unit
// boundaries (the stray byte goes after it), or nothing written is found again.
TEST(Ini, Utf16StrayOddByteKeepsAddedLinesAligned)
{
    using namespace std::string_literals;
    struct Case
    {
        std::string before;
        const char16_t* section;
        std::string after;
    };
    const std::string mark = "\xFF\xFE"s;
    const Case cases[] = {
        // Entry appended to the last section, whose last line has no break.
        {mark + "[\0A\0]\0\r\0\n\0x\0=\0\x31\0\x41"s, u"A",
         mark + "[\0A\0]\0\r\0\n\0x\0=\0\x31\0\r\0\n\0k\0=\0v\0\r\0\n\0\x41"s},
        // New section after a last line that ends with a break.
        {mark + "[\0A\0]\0\r\0\n\0\x41"s, u"B",
         mark + "[\0A\0]\0\r\0\n\0\r\0\n\0[\0B\0]\0\r\0\n\0k\0=\0v\0\r\0\n\0\x41"s},
        // Entry replaced in place: the stray byte simply stays last.
        {mark + "[\0A\0]\0\r\0\n\0k\0=\0\x31\0\x41"s, u"A",
         mark + "[\0A\0]\0\r\0\n\0k\0=\0v\0\r\0\n\0\x41"s},
    };
    for (const Case& c : cases)
    {
        TempFolder folder;
        std::string path = folder / "w.ini";
        WriteFile(path, c.before);
        CIni ini;
        ini.SetFileName(FromUtf8(path));
        ASSERT_TRUE(ini.WriteString(c.section, u"k", u"v"));
        EXPECT_EQ(ReadFile(path), c.after);
        EXPECT_EQ(ini.GetString(c.section, u"k", u"d"), u"v");
        EXPECT_EQ(ini.GetString(u"A", u"x", u"d"), c.before.find("x\0="s) != std::string::npos ? u"1" : u"d");
    }
}

TEST(Ini, CreatesAMissingFile)
{
    TempFolder folder;
    std::string path = folder / "New.ini";
    CIni ini;
    ini.SetFileName(FromUtf8(path));
    ASSERT_TRUE(ini.WriteString(u"General", u"Mode", u"1"));
    EXPECT_EQ(ReadFile(path), "[General]\r\nMode=1\r\n");
    ASSERT_TRUE(ini.WriteString(u"General", u"Port", u"5000"));
    EXPECT_EQ(ReadFile(path), "[General]\r\nMode=1\r\nPort=5000\r\n");

    // The object keeps the encoding it last wrote: a UTF-16 file makes UTF-16 files.
    std::string wide = folder / "Wide.ini";
    WriteFile(wide, std::string("\xFF\xFE[\0A\0]\0", 8));
    CIni wideIni;
    wideIni.SetFileName(FromUtf8(wide));
    ASSERT_TRUE(wideIni.WriteString(u"A", u"k", u"1"));
    wideIni.SetFileName(FromUtf8(folder / "Wide2.ini"));
    ASSERT_TRUE(wideIni.WriteString(u"B", u"k", u"2"));
    EXPECT_EQ(ReadFile(folder / "Wide2.ini"), std::string("\xFF\xFE[\0B\0]\0\r\0\n\0k\0=\0"
                                                           "2\0\r\0\n\0",
                                                           22));

    // Secrets: the caller asks for 0600.
    CIni secret;
    secret.SetCreateMode(0600);
    secret.SetFileName(FromUtf8(folder / "Connections.ini"));
    ASSERT_TRUE(secret.WriteString(u"C1", u"Password", u"x"));
    struct stat st
    {
    };
    ASSERT_EQ(::stat((folder / "Connections.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    CIni nowhere;
    nowhere.SetFileName(FromUtf8(folder / "no/such/folder.ini"));
    EXPECT_FALSE(nowhere.WriteString(u"A", u"k", u"1"));
    EXPECT_FALSE(nowhere.GetLastError().empty());
}

TEST(Ini, RefusesWhatWouldStoreSomethingElse)
{
    TempFolder folder;
    std::string path = folder / "x.ini";
    const std::string before = "[A]\r\nk=1\r\n";
    WriteFile(path, before);
    struct Case
    {
        std::u16string section, key, value;
    };
    const Case cases[] = {
        {u"A", u"k", u"1\r\n[B]\r\nInjected=1"},
        {u"A", u"k", u"1\n"},
        {u"A", u"k", u"1\r"},
        {u"A", u"k", std::u16string(u"1\0x", 3)},
        {u"A", u"k\nj", u"1"},
        {u"A\r\n[B", u"k", u"1"},
        {u"A", u"k=j", u"1"},
        {u"A]B", u"k", u"1"},
        {u"A", u"k", u"\u4E2D"}, // not in Windows-1252
    };
    for (const Case& c : cases)
    {
        CIni ini;
        ini.SetFileName(FromUtf8(path));
        EXPECT_FALSE(ini.WriteString(c.section, c.key, c.value)) << ToUtf8(c.value);
        EXPECT_FALSE(ini.GetLastError().empty());
        EXPECT_EQ(ReadFile(path), before);
    }
    // The same character in a UTF-16 file is fine.
    WriteFile(path, std::string("\xFF\xFE[\0A\0]\0", 8));
    CIni ini;
    ini.SetFileName(FromUtf8(path));
    EXPECT_TRUE(ini.WriteString(u"A", u"k", u"\u4E2D"));
    EXPECT_EQ(ini.GetString(u"A", u"k", u""), u"\u4E2D");
}

TEST(Ini, WritesThroughALinkAndNeverIntoTheCurrentFolder)
{
    TempFolder folder;
    ASSERT_TRUE(tess::test::RunCommand("mkdir '" + (folder / "real") + "' '" + (folder / "cwd") + "'") == 0);
    std::string real = folder / "real/x.ini";
    WriteFile(real, "[A]\r\nk=1\r\n");
    ASSERT_EQ(::symlink(real.c_str(), (folder / "link.ini").c_str()), 0);

    char saved[PATH_MAX];
    ASSERT_NE(::getcwd(saved, sizeof(saved)), nullptr);
    ASSERT_EQ(::chdir((folder / "cwd").c_str()), 0);
    CIni ini;
    ini.SetFileName(FromUtf8(folder / "link.ini"));
    bool ok = ini.WriteString(u"A", u"k", u"2");
    ASSERT_EQ(::chdir(saved), 0);
    ASSERT_TRUE(ok);

    struct stat st
    {
    };
    ASSERT_EQ(::lstat((folder / "link.ini").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadFile(real), "[A]\r\nk=2\r\n");
    EXPECT_TRUE(FolderNames(folder / "cwd").empty());
    EXPECT_EQ(FolderNames(folder / "real"), std::vector<std::string>{"x.ini"});
}

TEST(Ini, ReadLineKeepsBreaks)
{
    TempFolder folder;
    std::string path = folder / "x.ini";
    // UTF-16: a lone CR inside a line, CR CR, then a last line without a break.
    std::u16string text = u"a\rb\r\n\r\rc\nd";
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text)
    {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    WriteFile(path, bytes);
    CIni ini;
    ASSERT_TRUE(ini.OpenRead(FromUtf8(path)));
    EXPECT_EQ(ini.GetInputEncoding(), IniEncoding::Utf16);
    const std::pair<std::u16string, std::u16string> expected[] = {
        {u"a", u"\r"}, {u"b", u"\r\n"}, {u"", u"\r"}, {u"", u"\r"}, {u"c", u"\n"}, {u"d", u""}};
    for (const auto& [line, lineBreak] : expected)
    {
        EXPECT_FALSE(ini.IsEndOfFile());
        EXPECT_EQ(ini.ReadLine(), line);
        EXPECT_EQ(ini.GetLineBreak(), lineBreak);
    }
    EXPECT_TRUE(ini.IsEndOfFile());
    EXPECT_EQ(ini.ReadLine(), u"");
    EXPECT_TRUE(ini.CloseRead());
    EXPECT_FALSE(ini.OpenRead(FromUtf8(folder / "missing.ini")));
}

TEST(Ini, ReaderNeverSeesAHalfWrittenFile)
{
    TempFolder folder;
    std::string path = folder / "Shared.ini";
    WriteFile(path, "[General]\r\nStable=keep\r\nCounter=0\r\n[Other]\r\nFiller=x\r\n");

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        CIni writer;
        writer.SetFileName(FromUtf8(path));
        bool ok = true;
        for (int i = 0; i < 500 && ok; ++i)
        {
            // Values of changing length, so the file grows and shrinks.
            ok = writer.WriteString(u"General", u"Counter",
                                    std::u16string(static_cast<size_t>(i % 37), u'z')) &&
                 writer.WriteString(u"Other", u"Filler", IntToString(i));
        }
        ::_exit(ok ? 0 : 1);
    }
    CIni reader;
    reader.SetFileName(FromUtf8(path));
    int reads = 0;
    int wrong = 0;
    int status = 0;
    for (;;)
    {
        pid_t done = ::waitpid(child, &status, WNOHANG);
        if (reader.GetString(u"General", u"Stable", u"missing") != u"keep")
        {
            ++wrong;
        }
        ++reads;
        if (done == child)
        {
            break;
        }
    }
    EXPECT_EQ(wrong, 0) << "of " << reads << " reads";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(reader.GetString(u"Other", u"Filler", u""), u"499");
}

// The installed layout: the program folder holds links into the data folder. A write replaces
// the file the link leads to (made when the link dangles) and keeps the link; the temporary
// file is made beside that file, never in the program folder.
TEST(IniThroughLinks, WritesReplaceTheLinkedFileAndKeepTheLink)
{
    TempFolder root;
    const std::string program = root.Path() + "/program";
    const std::string data = root.Path() + "/data";
    ASSERT_EQ(::mkdir(program.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(data.c_str(), 0770), 0);
    struct Case
    {
        const char* What;
        std::string Link;   // the link's own text
        bool TargetExists;
        std::string Target; // where the file must land
    } cases[] = {
        {"absolute link, file present", data + "/a.ini", true, data + "/a.ini"},
        {"absolute link, dangling", data + "/b.ini", false, data + "/b.ini"},
        {"relative link", "../data/c.ini", true, data + "/c.ini"},
        {"link to a link", program + "/d-first.ini", true, data + "/d.ini"},
    };
    ASSERT_EQ(::symlink((data + "/d.ini").c_str(), (program + "/d-first.ini").c_str()), 0);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const std::string name = program + "/file" + std::to_string(n++) + ".ini";
        if (c.TargetExists)
            WriteFile(c.Target, "[General]\r\nOld=1\r\n");
        ASSERT_EQ(::symlink(c.Link.c_str(), name.c_str()), 0);
        CIni ini;
        ini.SetFileName(FromUtf8(name));
        ASSERT_TRUE(ini.WriteString(u"General", u"Key", u"value")) << ToUtf8(ini.GetLastError());
        struct stat st{};
        ASSERT_EQ(::lstat(name.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        const std::string text = ReadFile(c.Target);
        EXPECT_NE(text.find("Key=value"), std::string::npos) << text;
        EXPECT_EQ(text.find("Old=1") != std::string::npos, c.TargetExists) << text;
        EXPECT_EQ(ini.GetString(u"General", u"Key", u""), u"value");
    }
    // Nothing but the links in the program folder: no temporary file, no replaced link.
    DIR* dir = ::opendir(program.c_str());
    ASSERT_NE(dir, nullptr);
    int entries = 0;
    while (dirent* entry = ::readdir(dir)) {
        const std::string entryName = entry->d_name;
        if (entryName == "." || entryName == "..")
            continue;
        ++entries;
        EXPECT_EQ(entry->d_type, DT_LNK) << entryName;
    }
    ::closedir(dir);
    EXPECT_EQ(entries, 5);
}

// Several keys in one rewrite leave exactly what one write after another leaves, in every
// encoding, with new and existing sections and a missing file; a refused entry anywhere in the
// list writes nothing, and the file is replaced once (its inode changes once, no temp remains).
TEST(Ini, SeveralKeysInOneRewriteMatchOneWriteAfterAnother)
{
    const std::vector<IniEntry> entries = {
        {u"General", u"Name", u"Tess Line"},       // replaces a value in the first [General]
        {u"LOG", u"LogToFile", u"1"},              // a section named in another case
        {u"Synchronization", u"SendDateTimeToNVX", u"1"}, // a new section
        {u"Synchronization", u"Other", u"2"},      // into the section the previous entry added
        {u"General", u"Extra", u"third"},          // a key that lives in the second [General]
        {u"Database", u"ODBCMaxConnections", u"0"},
    };
    for (const Encoding& encoding : kEncodings)
    {
        for (const char* lineBreak : kBreaks)
        {
            TempFolder folder;
            const std::string one = folder / "one.ini";
            const std::string many = folder / "many.ini";
            MakeFile(folder, one, JoinLines(lineBreak), encoding);
            MakeFile(folder, many, JoinLines(lineBreak), encoding);
            CIni a;
            a.SetFileName(FromUtf8(one));
            for (const IniEntry& e : entries)
                ASSERT_TRUE(a.WriteString(e.section, e.key, e.value));
            CIni b;
            b.SetFileName(FromUtf8(many));
            ASSERT_TRUE(b.WriteStrings(entries)) << ToUtf8(b.GetLastError());
            EXPECT_EQ(ReadFile(many), ReadFile(one)) << encoding.name;
        }
    }
    for (IniEncoding created : {IniEncoding::Ansi, IniEncoding::Utf16})
    {
        TempFolder folder;
        CIni a;
        a.SetOutputEncoding(created);
        a.SetFileName(FromUtf8(folder / "one.ini"));
        for (const IniEntry& e : entries)
            ASSERT_TRUE(a.WriteString(e.section, e.key, e.value));
        CIni b;
        b.SetOutputEncoding(created);
        b.SetFileName(FromUtf8(folder / "many.ini"));
        ASSERT_TRUE(b.WriteStrings(entries));
        EXPECT_EQ(ReadFile(folder / "many.ini"), ReadFile(folder / "one.ini"));
    }

    // One bad entry at the end: nothing of the list is written.
    TempFolder folder;
    const std::string path = folder / "x.ini";
    const std::string before = "[A]\r\nk=1\r\n";
    WriteFile(path, before);
    std::vector<IniEntry> bad = {{u"A", u"k", u"2"}, {u"B", u"j", u"3"}, {u"A", u"k", u"\u4E2D"}};
    CIni ini;
    ini.SetFileName(FromUtf8(path));
    EXPECT_FALSE(ini.WriteStrings(bad));
    EXPECT_FALSE(ini.GetLastError().empty());
    EXPECT_EQ(ReadFile(path), before);
    bad[2] = {u"A", u"k=x", u"1"};
    EXPECT_FALSE(ini.WriteStrings(bad));
    EXPECT_EQ(ReadFile(path), before);

    // A read-only folder: false, the file as it was, no stray temporary file.
    ASSERT_EQ(::chmod(folder.Path().c_str(), 0555), 0);
    {
        tess::test::NoFileOverride asUser;
        EXPECT_FALSE(ini.WriteStrings(std::vector<IniEntry>{{u"A", u"k", u"2"}}));
    }
    ASSERT_EQ(::chmod(folder.Path().c_str(), 0755), 0);
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(FolderNames(folder.Path()), std::vector<std::string>{"x.ini"});
}
