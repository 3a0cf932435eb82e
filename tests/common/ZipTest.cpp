#include "common/ZipReader.h"
#include "common/ZipWriter.h"

#include "ArchiveTestHelpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tess;
using tess::archivetest::MixedData;
using tess::archivetest::RandomData;
using tess::archivetest::ReadFile;
using tess::archivetest::Shell;
using tess::archivetest::WriteFile;

namespace
{

uint32_t Le32(const std::string& s, size_t at)
{
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
           uint32_t(uint8_t(s[at + 3])) << 24;
}
uint16_t Le16(const std::string& s, size_t at)
{
    return static_cast<uint16_t>(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8);
}

} // namespace

class ZipTest : public tess::archivetest::TempFolderTest
{
protected:
    // Writes one archive of the given sources (entry name = file name).
    int32_t Pack(const std::string& archive, const std::vector<std::string>& names)
    {
        ZipHandle* zip = ZipWriterCreate(WPath(archive));
        EXPECT_NE(zip, nullptr);
        int32_t rc = 0;
        for (const std::string& name : names)
        {
            rc = ZipWriterAddFile(zip, std::u16string(name.begin(), name.end()), WPath(name));
            if (rc != 0)
                break;
        }
        EXPECT_EQ(ZipWriterClose(zip), 0);
        return rc;
    }

    // Extracts the first entry of the archive to `target`.
    int32_t Unpack(const std::string& archive, const std::string& target, uint64_t max = kDefaultMaxUnpackedSize)
    {
        ZipHandle* zip = ZipReaderOpen(WPath(archive), WPath("base"));
        if (!zip)
            return ZipReaderLastResult();
        int32_t rc = ZipReaderExtractEntry(zip, WPath(target), max);
        EXPECT_EQ(ZipReaderClose(zip), 0);
        return rc;
    }

    void Python(const std::string& script)
    {
        WriteFile(Path("make.py"), "import zipfile, struct, os\nos.chdir('" + dir_ + "')\n" + script);
        std::string out;
        ASSERT_EQ(Shell("python3 " + Path("make.py"), &out), 0) << out;
    }

    bool Exists(const std::string& name) { return access(Path(name).c_str(), F_OK) == 0; }

    void ExpectToolsAccept(const std::string& archive)
    {
        std::string out;
        EXPECT_EQ(Shell("unzip -t " + Path(archive), &out), 0) << out;
        EXPECT_EQ(Shell("zipinfo " + Path(archive), &out), 0) << out;
        EXPECT_EQ(Shell("python3 -m zipfile -t " + Path(archive), &out), 0) << out;
    }
};

struct MethodCase
{
    const char* name;
    uint16_t method;
};

class ZipWriterMethodTest : public ZipTest, public ::testing::WithParamInterface<MethodCase>
{
};

TEST_P(ZipWriterMethodTest, ToolsReadWhatWeWriteAndWeReadItBack)
{
    const MethodCase& c = GetParam();
    std::string data = MixedData(300000);
    WriteFile(Path(c.name), data);
    ASSERT_EQ(Pack("out.zip", {c.name}), 0);
    ExpectToolsAccept("out.zip");

    std::string zip = ReadFile(Path("out.zip"));
    EXPECT_EQ(Le16(zip, 8), c.method);
    EXPECT_EQ(Le16(zip, 6), c.method == 8 ? 2 : 0); // flags: maximum compression for deflate
    if (c.method == 0)
    {
        EXPECT_EQ(Le32(zip, 18), Le32(zip, 22));
    }

    std::string out;
    ASSERT_EQ(Shell("unzip -p " + Path("out.zip") + " > " + Path("tool.out"), &out), 0) << out;
    EXPECT_EQ(ReadFile(Path("tool.out")), data);
    ASSERT_EQ(Unpack("out.zip", "ours.out"), 0);
    EXPECT_EQ(ReadFile(Path("ours.out")), data);
}

INSTANTIATE_TEST_SUITE_P(Names, ZipWriterMethodTest,
                         ::testing::Values(MethodCase{"notes.txt", 8}, MethodCase{"NOEXT", 8},
                                           MethodCase{"old.zip.bak", 8}, MethodCase{"inner.ZIP", 0},
                                           MethodCase{"pack.TGZ", 0}, MethodCase{"x.Z", 0}, MethodCase{"y.gz", 0}));

TEST_F(ZipTest, DeflateEdgeDataRoundTrips)
{
    std::vector<std::pair<std::string, std::string>> cases = {
        {"empty.txt", ""},
        {"random.bin", RandomData(200000)},
        {"run.bin", std::string(100000, 'a')},
        {"slide.bin", MixedData(1 << 20, 3)},
    };
    for (const auto& [name, data] : cases)
    {
        SCOPED_TRACE(name);
        WriteFile(Path(name), data);
        ASSERT_EQ(Pack(name + ".zip", {name}), 0);
        ExpectToolsAccept(name + ".zip");
        std::string zip = ReadFile(Path(name + ".zip"));
        uint32_t compressed = Le32(zip, 18);
        if (data.empty())
        {
            EXPECT_EQ(Le16(zip, 8), 8);
            EXPECT_EQ(compressed, 2u);
            EXPECT_EQ(zip.substr(30 + name.size() + 17, 2), std::string("\x03\x00", 2));
        }
        if (name == "random.bin")
        {
            EXPECT_LE(compressed, data.size() + 5 * (data.size() / 16384 + 1));
        }
        if (name == "run.bin")
        {
            EXPECT_LT(compressed, 1000u);
        }
        ASSERT_EQ(Unpack(name + ".zip", name + ".out"), 0);
        EXPECT_EQ(ReadFile(Path(name + ".out")), data);
    }
}

TEST_F(ZipTest, ArchiveWithoutEntriesIsTheEndRecordOnly)
{
    ASSERT_EQ(Pack("empty.zip", {}), 0);
    std::string zip = ReadFile(Path("empty.zip"));
    ASSERT_EQ(zip.size(), 22u);
    EXPECT_EQ(Le32(zip, 0), 0x06054b50u);
    // An end record at the very start counts as not found.
    EXPECT_EQ(ZipReaderOpen(WPath("empty.zip"), WPath("base")), nullptr);
    EXPECT_EQ(ZipReaderLastResult(), kZipOpenReadFailed);
}

TEST_F(ZipTest, EntryNamesUseCodePage850AndForwardSlashes)
{
    WriteFile(Path("src"), "x");
    ZipHandle* zip = ZipWriterCreate(WPath("names.zip"));
    ASSERT_NE(zip, nullptr);
    ASSERT_EQ(ZipWriterAddFile(zip, u"dir\\Ol\u00E1\u00E7\u20AC.txt", WPath("src")), 0);
    ASSERT_EQ(ZipWriterClose(zip), 0);
    std::string archive = ReadFile(Path("names.zip"));
    EXPECT_EQ(archive.substr(30, Le16(archive, 26)), std::string("dir/Ol\xa0\x87?.txt"));
    ExpectToolsAccept("names.zip");
}

TEST_F(ZipTest, AttributesOfReadOnlyFilesAndPrograms)
{
    std::string program(200, '\0');
    program[0] = 'M';
    program[1] = 'Z';
    program[60] = 100;
    program.replace(100, 4, std::string("PE\0\0", 4));
    WriteFile(Path("tool.exe"), program);
    WriteFile(Path("ro.txt"), "read only");
    chmod(Path("ro.txt").c_str(), 0444);
    ASSERT_EQ(Pack("attr.zip", {"tool.exe", "ro.txt"}), 0);
    std::string zip = ReadFile(Path("attr.zip"));
    size_t central = zip.find("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    uint32_t first = Le32(zip, central + 38);
    EXPECT_EQ(first & 0x00C00000u, 0x00C00000u); // owner write and execute
    size_t second = zip.find("PK\x01\x02", central + 4);
    ASSERT_NE(second, std::string::npos);
    uint32_t ro = Le32(zip, second + 38);
    EXPECT_EQ(ro & 0x01u, 0x01u);
    EXPECT_EQ(ro & 0x00800000u, 0u);
    EXPECT_EQ(Le16(zip, central + 4), 0x0B17);
    ExpectToolsAccept("attr.zip");
}

TEST_F(ZipTest, WriterRefusesBadHandlesAndMissingSources)
{
    EXPECT_EQ(ZipWriterAddFile(nullptr, u"a", WPath("a")), kZipArgs);
    EXPECT_EQ(ZipWriterClose(nullptr), kZipArgs);
    EXPECT_EQ(ZipWriterCreate(WPath("no/such/folder.zip")), nullptr);
    EXPECT_EQ(ZipWriterResultText(kZipLastResult), u"Couldn't create/open file");

    ZipHandle* zip = ZipWriterCreate(WPath("w.zip"));
    ASSERT_NE(zip, nullptr);
    EXPECT_EQ(ZipWriterAddFile(zip, u"missing", WPath("missing")), kZipNoFile);
    EXPECT_EQ(ZipReaderClose(zip), kZipMixed);
    EXPECT_EQ(ZipReaderExtractEntry(zip, WPath("t")), kZipMixed);
    EXPECT_EQ(ZipWriterClose(zip), 0);
}

TEST_F(ZipTest, WriterReportsSourceReadErrorAndKeepsArchiveValid)
{
    WriteFile(Path("good.txt"), "good data");
    ZipHandle* zip = ZipWriterCreate(WPath("w.zip"));
    ASSERT_NE(zip, nullptr);
    ASSERT_EQ(ZipWriterAddFile(zip, u"good.txt", WPath("good.txt")), 0);
    // Reading this file fails at once with an I/O error.
    EXPECT_EQ(ZipWriterAddFile(zip, u"mem", u"/proc/self/mem"), kZipRead);
    EXPECT_EQ(ZipWriterResultText(kZipLastResult), u"Error reading file");
    ASSERT_EQ(ZipWriterClose(zip), 0);
    ExpectToolsAccept("w.zip");
    std::string out;
    Shell("zipinfo -1 " + Path("w.zip"), &out);
    EXPECT_EQ(out, "good.txt\n");
}

TEST_F(ZipTest, WriterRefusesSourcesOf4GiBOrMore)
{
    int fd = open(Path("huge").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(4) << 30), 0); // sparse
    close(fd);
    ZipHandle* zip = ZipWriterCreate(WPath("w.zip"));
    ASSERT_NE(zip, nullptr);
    EXPECT_EQ(ZipWriterAddFile(zip, u"huge", WPath("huge")), kZipArgs);
    ASSERT_EQ(ZipWriterClose(zip), 0);
    EXPECT_EQ(ReadFile(Path("w.zip")).size(), 22u);
}

// Archives made by Info-ZIP's zip.
struct ToolCase
{
    const char* label;
    const char* command; // %d = folder
};

class ZipReaderToolTest : public ZipTest, public ::testing::WithParamInterface<ToolCase>
{
};

TEST_P(ZipReaderToolTest, ReadsArchivesOfZip)
{
    std::string data = MixedData(150000, 5);
    WriteFile(Path("data.txt"), data);
    WriteFile(Path("prefix"), RandomData(5000, 9));
    std::string command = GetParam().command;
    size_t at;
    while ((at = command.find("%d")) != std::string::npos)
        command.replace(at, 2, dir_);
    std::string out;
    ASSERT_EQ(Shell(command, &out), 0) << out;
    ASSERT_EQ(Unpack("t.zip", "result"), 0);
    EXPECT_EQ(ReadFile(Path("result")), data);
}

INSTANTIATE_TEST_SUITE_P(
    Zip, ZipReaderToolTest,
    ::testing::Values(
        ToolCase{"Stored", "cd %d && zip -q -0 t.zip data.txt"},
        ToolCase{"Best", "cd %d && zip -q -9 t.zip data.txt"},
        ToolCase{"FromStandardInput", "cd %d && zip -q - - < data.txt | cat > t.zip"},
        ToolCase{"PrefixUnadjusted", "cd %d && zip -q a.zip data.txt && cat prefix a.zip > t.zip"},
        ToolCase{"PrefixAdjusted", "cd %d && zip -q a.zip data.txt && cat prefix a.zip > t.zip && zip -q -A t.zip"},
        ToolCase{"SeveralEntries", "cd %d && echo other > z.txt && zip -q t.zip data.txt z.txt"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ZipTest, EndRecordSearchIsBoundedTo65535Bytes)
{
    WriteFile(Path("data.txt"), "commented");
    Python("for n, c in (('near.zip', 65513), ('far.zip', 65535)):\n"
           "    with zipfile.ZipFile(n, 'w') as z:\n"
           "        z.write('data.txt')\n"
           "        z.comment = b'c' * c\n");
    ASSERT_EQ(Unpack("near.zip", "near.out"), 0);
    EXPECT_EQ(ReadFile(Path("near.out")), "commented");
    EXPECT_EQ(ZipReaderOpen(WPath("far.zip"), WPath("base")), nullptr);
}

TEST_F(ZipTest, NonArchivesAreRefused)
{
    WriteFile(Path("text.zip"), std::string(1000, 't'));
    EXPECT_EQ(ZipReaderOpen(WPath("text.zip"), WPath("base")), nullptr);
    EXPECT_EQ(ZipReaderResultText(kZipLastResult), u"unknown zip result code");
    EXPECT_EQ(ZipReaderOpen(WPath("missing.zip"), WPath("base")), nullptr);
    EXPECT_EQ(ZipReaderResultText(kZipLastResult), u"Couldn't create/open file");
    EXPECT_EQ(ZipReaderExtractEntry(nullptr, WPath("t")), kZipArgs);
}

// Damaged or unsupported entries fail with 0x700 and leave no target.
struct BadCase
{
    const char* label;
    const char* script;
};

class ZipReaderBadEntryTest : public ZipTest, public ::testing::WithParamInterface<BadCase>
{
};

TEST_P(ZipReaderBadEntryTest, RefusedWithoutTarget)
{
    WriteFile(Path("data.txt"), MixedData(50000, 2));
    WriteFile(Path("result"), "old");
    Python(GetParam().script);
    EXPECT_EQ(Unpack("t.zip", "result"), kZipCorrupt);
    EXPECT_EQ(ReadFile(Path("result")), "old"); // untouched: nothing replaced it
    std::string out;
    Shell("ls -a " + dir_, &out);
    EXPECT_EQ(out.find(".tmp"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Entries, ZipReaderBadEntryTest,
    ::testing::Values(
        BadCase{"StoredCrcMismatch",
                "zipfile.ZipFile('t.zip','w').write('data.txt')\n"
                "d = bytearray(open('t.zip','rb').read()); d[30 + 8 + 100] ^= 1\n"
                "open('t.zip','wb').write(d)\n"},
        BadCase{"DeflateStreamBroken",
                "with zipfile.ZipFile('t.zip','w', zipfile.ZIP_DEFLATED) as z: z.write('data.txt')\n"
                "d = bytearray(open('t.zip','rb').read())\n"
                "for i in range(60, 400): d[i] ^= 0x55\n"
                "open('t.zip','wb').write(d)\n"},
        BadCase{"DeflatesMoreThanDeclared",
                "with zipfile.ZipFile('t.zip','w', zipfile.ZIP_DEFLATED) as z: z.write('data.txt')\n"
                "d = bytearray(open('t.zip','rb').read())\n"
                "c = d.find(b'PK\\x01\\x02')\n"
                "for at in (22, c + 24): d[at:at+4] = struct.pack('<I', 1000)\n"
                "open('t.zip','wb').write(d)\n"},
        BadCase{"Encrypted",
                "with zipfile.ZipFile('t.zip','w') as z: z.write('data.txt')\n"
                "d = bytearray(open('t.zip','rb').read())\n"
                "c = d.find(b'PK\\x01\\x02')\n"
                "d[6] |= 1; d[c + 8] |= 1\n"
                "open('t.zip','wb').write(d)\n"},
        BadCase{"Zip64LocalHeader",
                "with zipfile.ZipFile('t.zip','w') as z:\n"
                "    with z.open('data.txt', 'w', force_zip64=True) as f: f.write(open('data.txt','rb').read())\n"},
        BadCase{"Zip64Central",
                "with zipfile.ZipFile('t.zip','w') as z: z.write('data.txt')\n"
                "d = bytearray(open('t.zip','rb').read())\n"
                "c = d.find(b'PK\\x01\\x02')\n"
                "d[c + 20:c + 28] = b'\\xff' * 8; d[18:26] = b'\\xff' * 8\n"
                "open('t.zip','wb').write(d)\n"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ZipTest, Zip64ArchiveOfZipIsRefused)
{
    WriteFile(Path("data.txt"), "sixty-four");
    ASSERT_EQ(Shell("cd " + dir_ + " && zip -q -fz t.zip data.txt"), 0);
    int32_t rc = Unpack("t.zip", "result");
    EXPECT_TRUE(rc == kZipOpenInvalid || rc == kZipCorrupt) << rc;
    EXPECT_FALSE(Exists("result"));
}

TEST_F(ZipTest, EncryptedArchiveOfZipIsRefused)
{
    WriteFile(Path("data.txt"), "secret");
    ASSERT_EQ(Shell("cd " + dir_ + " && zip -q -P pw t.zip data.txt"), 0);
    EXPECT_EQ(Unpack("t.zip", "result"), kZipCorrupt);
    EXPECT_FALSE(Exists("result"));
}

TEST_F(ZipTest, SizeBoundStopsLargeEntries)
{
    WriteFile(Path("zeros"), std::string(1 << 20, '\0'));
    ASSERT_EQ(Pack("z.zip", {"zeros"}), 0);
    EXPECT_EQ(Unpack("z.zip", "result", 4096), kZipCorrupt);
    EXPECT_FALSE(Exists("result"));
    EXPECT_EQ(Unpack("z.zip", "result", 1 << 20), 0);
}

TEST_F(ZipTest, FolderEntriesStayInsideTheBaseFolder)
{
    mkdir(Path("base").c_str(), 0755);
    Python("def folder(name):\n"
           "    i = zipfile.ZipInfo(name); i.external_attr = 0x10\n"
           "    with zipfile.ZipFile(name.strip('/').replace('/', '_').replace(':', '_') + '.zip', 'w') as z:\n"
           "        z.writestr(i, b'')\n"
           "for n in ('sub/inner/', '../evil/', '/abs/', 'C:/drive/', 'a/../../up/', 'a\\\\..\\\\..\\\\back/'):\n"
           "    folder(n)\n");
    EXPECT_EQ(Unpack("sub_inner.zip", "result"), 0);
    struct stat sb = {};
    EXPECT_EQ(stat(Path("base/sub/inner").c_str(), &sb), 0);
    EXPECT_TRUE(S_ISDIR(sb.st_mode));
    EXPECT_FALSE(Exists("result"));

    for (const char* archive : {".._evil.zip", "abs.zip", "C__drive.zip", "a_.._.._up.zip", "a\\..\\..\\back.zip"})
    {
        SCOPED_TRACE(archive);
        EXPECT_EQ(Unpack(archive, "result"), kZipCorrupt);
    }
    EXPECT_FALSE(Exists("evil"));
    EXPECT_FALSE(Exists("up"));
    EXPECT_FALSE(Exists("back"));
    EXPECT_NE(access("/abs", F_OK), 0);
}

TEST_F(ZipTest, FolderEntryDoesNotFollowLinksOutOfTheBase)
{
    mkdir(Path("base").c_str(), 0755);
    mkdir(Path("outside").c_str(), 0755);
    ASSERT_EQ(symlink(Path("outside").c_str(), Path("base/link").c_str()), 0);
    Python("i = zipfile.ZipInfo('link/made/'); i.external_attr = 0x10\n"
           "with zipfile.ZipFile('t.zip', 'w') as z: z.writestr(i, b'')\n");
    EXPECT_EQ(Unpack("t.zip", "result"), 0);
    EXPECT_FALSE(Exists("outside/made"));
}

TEST_F(ZipTest, AttributesNeverMakeFilesExecutable)
{
    Python("i = zipfile.ZipInfo('run.sh', (2020, 5, 17, 10, 30, 0))\n"
           "i.external_attr = (0o100755 << 16) | 0x01\n"
           "i.extra = struct.pack('<HHBI', 0x5455, 5, 1, 1234567890)\n"
           "with zipfile.ZipFile('t.zip', 'w') as z: z.writestr(i, b'#!/bin/sh\\n')\n");
    ASSERT_EQ(Unpack("t.zip", "result"), 0);
    struct stat sb = {};
    ASSERT_EQ(stat(Path("result").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0111, 0u);
    EXPECT_EQ(sb.st_mode & 0222, 0u); // read-only attribute
    EXPECT_EQ(sb.st_mtime, 1234567890); // from the "UT" block
}

TEST_F(ZipTest, DosTimeIsLocalTime)
{
    Python("i = zipfile.ZipInfo('f', (2021, 3, 4, 5, 6, 8))\n"
           "with zipfile.ZipFile('t.zip', 'w') as z: z.writestr(i, b'')\n");
    ASSERT_EQ(Unpack("t.zip", "result"), 0);
    EXPECT_EQ(ReadFile(Path("result")), "");
    struct stat sb = {};
    ASSERT_EQ(stat(Path("result").c_str(), &sb), 0);
    struct tm tm = {};
    localtime_r(&sb.st_mtime, &tm);
    EXPECT_EQ(tm.tm_year, 121);
    EXPECT_EQ(tm.tm_hour, 5);
    EXPECT_EQ(tm.tm_sec, 8);
}

// The extra field of the local header comes from the terminal: its blocks are walked only
// within the field, whatever sizes they declare.
TEST_F(ZipTest, ExtraFieldBlocksStayInsideTheField)
{
    struct Case
    {
        const char* label;
        const char* extra; // Python expression
        time_t modified;   // 0: the DOS time
    };
    const Case cases[] = {
        {"size beyond the field", "struct.pack('<HH', 0xCAFE, 0xF0) + b'abcd'", 0},
        {"size one past the field", "struct.pack('<HH', 0xCAFE, 5) + b'abcd'", 0},
        {"times after a foreign block", "struct.pack('<HH', 0xCAFE, 2) + b'xy' + struct.pack('<HHBI', 0x5455, 5, 1, 946684800)",
         946684800},
        {"times block cut short", "struct.pack('<HHB', 0x5455, 5, 1) + b'ab'", 0},
    };
    for (const Case& c : cases)
    {
        Python(std::string("i = zipfile.ZipInfo('f', (2021, 3, 4, 5, 6, 8))\n"
                           "i.extra = ") +
               c.extra + "\nwith zipfile.ZipFile('t.zip', 'w') as z: z.writestr(i, b'data')\n");
        ASSERT_EQ(Unpack("t.zip", "result"), 0) << c.label;
        EXPECT_EQ(ReadFile(Path("result")), "data") << c.label;
        struct stat sb = {};
        ASSERT_EQ(stat(Path("result").c_str(), &sb), 0);
        if (c.modified != 0)
        {
            EXPECT_EQ(sb.st_mtime, c.modified) << c.label;
        }
        else
        {
            struct tm tm = {};
            localtime_r(&sb.st_mtime, &tm);
            EXPECT_EQ(tm.tm_year, 121) << c.label;
            EXPECT_EQ(tm.tm_sec, 8) << c.label;
        }
        unlink(Path("result").c_str());
    }
}

TEST_F(ZipTest, WriterTimesRoundTrip)
{
    WriteFile(Path("old.txt"), "x");
    struct timespec times[2] = {{946684800, 0}, {946684800, 0}}; // 2000-01-01 UTC
    ASSERT_EQ(utimensat(AT_FDCWD, Path("old.txt").c_str(), times, 0), 0);
    ASSERT_EQ(Pack("t.zip", {"old.txt"}), 0);
    ASSERT_EQ(Unpack("t.zip", "result"), 0);
    struct stat sb = {};
    ASSERT_EQ(stat(Path("result").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mtime, 946684800);
}
