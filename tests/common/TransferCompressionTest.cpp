#include "common/TransferCompression.h"

#include "ArchiveTestHelpers.h"
#include "common/TextHelpers.h"

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tess;
using tess::archivetest::MixedData;
using tess::archivetest::ReadFile;
using tess::archivetest::Shell;
using tess::archivetest::WriteFile;

class TransferCompressionTest : public tess::archivetest::TempFolderTest
{
protected:
    bool Exists(const std::string& name) { return access(Path(name).c_str(), F_OK) == 0; }
    std::u16string Pack(int type, int level, const std::string& from, const std::string& to)
    {
        return CompressFile(type, level, WPath(from), WPath(to));
    }
    std::u16string Unpack(int type, const std::string& from, const std::string& to,
                          uint64_t max = kDefaultMaxUnpackedSize)
    {
        return UncompressFile(type, WPath(from), WPath(to), max);
    }
};

TEST_F(TransferCompressionTest, HeaderCarriesLevelDictionaryAndKnownSize)
{
    std::string data = MixedData(100000);
    WriteFile(Path("src"), data);
    struct LevelCase
    {
        int level;
        uint32_t dictionary;
    };
    for (LevelCase c : {LevelCase{0, 16u << 10}, LevelCase{1, 64u << 10}, LevelCase{4, 4u << 20},
                        LevelCase{5, 16u << 20}, LevelCase{6, 32u << 20}, LevelCase{7, 64u << 20},
                        LevelCase{9, 64u << 20}})
    {
        SCOPED_TRACE(c.level);
        ASSERT_EQ(Pack(2, c.level, "src", "pkg.lzm"), u"");
        std::string pkg = ReadFile(Path("pkg.lzm"));
        ASSERT_GT(pkg.size(), 13u);
        EXPECT_EQ(uint8_t(pkg[0]), 0x5D);
        uint32_t dict = 0;
        for (int i = 0; i < 4; ++i)
            dict |= uint32_t(uint8_t(pkg[1 + i])) << (8 * i);
        EXPECT_EQ(dict, c.dictionary);
        uint64_t size = 0;
        for (int i = 0; i < 8; ++i)
            size |= uint64_t(uint8_t(pkg[5 + i])) << (8 * i);
        EXPECT_EQ(size, data.size());
        if (c.level == 4)
        {
            EXPECT_EQ(pkg.substr(0, 13), std::string("\x5d\x00\x00\x40\x00\xa0\x86\x01\x00\x00\x00\x00\x00", 13));
        }
        std::string out;
        ASSERT_EQ(Shell("xz --format=lzma -d -c " + Path("pkg.lzm") + " > " + Path("xz.out"), &out), 0) << out;
        EXPECT_EQ(ReadFile(Path("xz.out")), data);
        ASSERT_EQ(Unpack(2, "pkg.lzm", "ours.out"), u"");
        EXPECT_EQ(ReadFile(Path("ours.out")), data);
    }
    EXPECT_EQ(LzmaHeaderDictionarySize(5000), 6144u);
    EXPECT_EQ(LzmaHeaderDictionarySize(100), 4096u);
}

TEST_F(TransferCompressionTest, OursStreamHasNoEndMarker)
{
    WriteFile(Path("src"), MixedData(5000));
    ASSERT_EQ(Pack(2, 4, "src", "pkg.lzm"), u"");
    std::string pkg = ReadFile(Path("pkg.lzm"));
    // Same stream with the unknown size: a reader now needs an end marker and finds none.
    pkg.replace(5, 8, std::string(8, '\xff'));
    WriteFile(Path("nomark.lzm"), pkg);
    EXPECT_NE(Shell("xz --format=lzma -d -c " + Path("nomark.lzm") + " > /dev/null"), 0);
}

TEST_F(TransferCompressionTest, ReadsXzFilesWithEndMarker)
{
    std::string data = MixedData(400000, 4);
    WriteFile(Path("src"), data);
    for (int level : {0, 6, 9})
    {
        ASSERT_EQ(Shell("xz --format=lzma -" + std::to_string(level) + " -c " + Path("src") + " > " + Path("x.lzma")), 0);
        ASSERT_EQ(Unpack(2, "x.lzma", "out"), u"");
        EXPECT_EQ(ReadFile(Path("out")), data);
        EXPECT_TRUE(Exists("x.lzma")); // the source stays
    }
}

TEST_F(TransferCompressionTest, UnknownSizeStopsAtTheBound)
{
    WriteFile(Path("zeros"), std::string(1 << 20, '\0'));
    ASSERT_EQ(Shell("xz --format=lzma -c " + Path("zeros") + " > " + Path("bomb.lzma")), 0);
    WriteFile(Path("out"), "old");
    EXPECT_EQ(Unpack(2, "bomb.lzma", "out", 100000),
              u"Error uncompressing file!\r\n\nError: Unpacked size exceeds the limit\n");
    EXPECT_FALSE(Exists("out"));

    // A declared size above the bound is refused before anything is written.
    ASSERT_EQ(Pack(2, 1, "zeros", "known.lzm"), u"");
    EXPECT_EQ(Unpack(2, "known.lzm", "out", 1000),
              u"Error uncompressing file!\r\n\nError: Unpacked size exceeds the limit\n");
    EXPECT_FALSE(Exists("out"));
}

// A 4 GiB window announced by a small upload: refused before any memory is taken. Measured in
// a child process, as `time -v` would: its peak resident size.
TEST_F(TransferCompressionTest, HugeHeaderDictionaryIsRefused)
{
    ASSERT_EQ(Shell("head -c 100M /dev/zero | xz --format=lzma -1 -c > " + Path("bomb.lzma")), 0);
    std::string package = ReadFile(Path("bomb.lzma"));
    ASSERT_GT(package.size(), 13u);
    ASSERT_LT(package.size(), 200000u);
    for (int i = 1; i <= 4; ++i)
        package[static_cast<size_t>(i)] = '\xFF';
    WriteFile(Path("huge.lzma"), package);

    // The child starts with what this process holds (more under the sanitizers).
    long ownKb = 0;
    {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0)
                ownKb = std::stol(line.substr(6));
    }
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::u16string result = Unpack(2, "huge.lzma", "out");
        ::_exit(result == u"Error uncompressing file!\r\n\nError: Dictionary size exceeds the limit\n" ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the package was not refused";
    EXPECT_LT(usage.ru_maxrss, ownKb + 32 * 1024) << "peak resident size in KiB (this process: " << ownKb << ")";
    EXPECT_FALSE(Exists("out"));

    // The largest window a level writes (64 MiB) still unpacks.
    package[1] = 0;
    package[2] = 0;
    package[3] = 0;
    package[4] = 0x04;
    WriteFile(Path("largest.lzma"), package);
    EXPECT_EQ(Unpack(2, "largest.lzma", "out"), u"");
    EXPECT_EQ(std::filesystem::file_size(Path("out")), 100u << 20);
}

TEST_F(TransferCompressionTest, DamagedPackagesLeaveNoTarget)
{
    std::string data = MixedData(200000);
    WriteFile(Path("src"), data);
    ASSERT_EQ(Pack(2, 4, "src", "pkg.lzm"), u"");
    std::string pkg = ReadFile(Path("pkg.lzm"));

    struct DamageCase
    {
        const char* label;
        std::string bytes;
        std::u16string message;
    };
    std::string longer = pkg;
    longer[5] = static_cast<char>(longer[5] + 1); // declares one byte more than the stream holds
    std::string badProps = pkg;
    badProps[0] = static_cast<char>(225);
    const std::u16string data_error = u"Error uncompressing file!\r\n\nError: Data error\n";
    std::vector<DamageCase> cases = {
        {"truncated", pkg.substr(0, pkg.size() / 2), data_error},
        {"declares more", longer, data_error},
        {"short header", pkg.substr(0, 12), u"Error uncompressing file!\r\n\nError code: 6\n"},
        {"properties", badProps, u"Error uncompressing file!\r\n\nError code: 4\n"},
    };
    for (const DamageCase& c : cases)
    {
        SCOPED_TRACE(c.label);
        WriteFile(Path("bad.lzm"), c.bytes);
        WriteFile(Path("out"), "old");
        EXPECT_EQ(Unpack(2, "bad.lzm", "out"), c.message);
        EXPECT_FALSE(Exists("out"));
    }
    std::string listing;
    Shell("ls -a " + dir_, &listing);
    EXPECT_EQ(listing.find(".tmp"), std::string::npos) << listing;
}

TEST_F(TransferCompressionTest, SourceFailures)
{
    EXPECT_EQ(Pack(2, 4, "missing", "pkg.lzm"), u"Error compressing file!\r\n\nError: Can not open input file\n");
    EXPECT_FALSE(Exists("pkg.lzm"));
    EXPECT_EQ(CompressFile(2, 4, u"/proc/self/mem", WPath("pkg.lzm")),
              u"Error compressing file!\r\n\nError: Can not read input file\n");
    EXPECT_FALSE(Exists("pkg.lzm"));
    EXPECT_EQ(CompressFile(1, 4, u"/proc/self/mem", WPath("pkg.zip")),
              u"Error compressing file!\r\nError reading file");
    EXPECT_FALSE(Exists("pkg.zip"));
    EXPECT_EQ(Pack(1, 4, "missing", "pkg.zip"), u"Error compressing file!\r\nCouldn't create/open file");
    EXPECT_EQ(Pack(1, 4, "missing", "no/folder/pkg.zip"),
              u"Error opening file for compression!\r\nCouldn't create/open file");
    EXPECT_EQ(Unpack(2, "missing", "out"), u"Error uncompressing file!\r\n\nError: Can not open input file\n");
    EXPECT_EQ(Unpack(1, "missing", "out"), u"Error opening file for uncompression!\r\nCouldn't create/open file");
    WriteFile(Path("text"), std::string(300, 'x'));
    EXPECT_EQ(Unpack(1, "text", "out"), u"Error opening file for uncompression!\r\nunknown zip result code");
    EXPECT_FALSE(Exists("out"));
}

// A source path far beyond 260 characters (Linux has no such limit) packs and unpacks.
TEST_F(TransferCompressionTest, ZipOfALongSourcePath)
{
    std::string folder;
    for (int i = 0; i < 12; ++i)
        folder += "/" + std::string(60, static_cast<char>('a' + i));
    ASSERT_EQ(Shell("mkdir -p '" + Path(folder.substr(1)) + "'"), 0);
    const std::string source = folder.substr(1) + "/file.txt";
    ASSERT_GT(Path(source).size(), 700u);
    WriteFile(Path(source), "long way down");
    ASSERT_EQ(Pack(1, 6, source, "long.zip"), u"");
    std::string out;
    EXPECT_EQ(Shell("unzip -t " + Path("long.zip"), &out), 0) << out;
    ASSERT_EQ(Unpack(1, "long.zip", "long.out"), u"");
    EXPECT_EQ(ReadFile(Path("long.out")), "long way down");
}

TEST_F(TransferCompressionTest, TargetThatCannotBeDeleted)
{
    WriteFile(Path("src"), "data");
    mkdir(Path("target").c_str(), 0755);
    WriteFile(Path("target/keep"), "x");
    std::u16string error = Pack(2, 4, "src", "target");
    EXPECT_EQ(error.rfind(u"Error deleting existing target file!\r\n", 0), 0u);
    EXPECT_EQ(error.substr(error.size() - 4), u"(21)"); // EISDIR
    EXPECT_TRUE(Exists("target/keep"));
}

TEST_F(TransferCompressionTest, ZipPackagesRoundTripWithTools)
{
    std::string data = MixedData(500000, 8);
    WriteFile(Path("file.txt"), data);
    WriteFile(Path("pkg.zip"), "left over");
    ASSERT_EQ(Pack(1, 9, "file.txt", "pkg.zip"), u"");
    std::string out;
    EXPECT_EQ(Shell("unzip -t " + Path("pkg.zip"), &out), 0) << out;
    EXPECT_EQ(Shell("python3 -m zipfile -t " + Path("pkg.zip"), &out), 0) << out;
    EXPECT_EQ(Shell("zipinfo -1 " + Path("pkg.zip"), &out), 0);
    EXPECT_EQ(out, Path("file.txt").substr(1) + "\n"); // the source path, made relative
    ASSERT_EQ(Unpack(1, "pkg.zip", "sub/dir/out"), u"");
    EXPECT_EQ(ReadFile(Path("sub/dir/out")), data);

    // A name ending in .zip is stored.
    WriteFile(Path("inner.zip"), data);
    ASSERT_EQ(Pack(0, 4, "inner.zip", "pkg2.zip"), u"");
    EXPECT_EQ(Shell("zipinfo " + Path("pkg2.zip") + " | grep -c ' stor '", &out), 0) << out;

    // Several entries: only the first is unpacked.
    WriteFile(Path("second.txt"), "second");
    ASSERT_EQ(Shell("cd " + dir_ + " && zip -q -9 multi.zip file.txt second.txt"), 0);
    ASSERT_EQ(Unpack(1, "multi.zip", "first"), u"");
    EXPECT_EQ(ReadFile(Path("first")), data);
}

TEST_F(TransferCompressionTest, UnpackedFileIsWritable)
{
    WriteFile(Path("ro.txt"), "read only");
    chmod(Path("ro.txt").c_str(), 0444);
    for (int type : {1, 2})
    {
        SCOPED_TRACE(type);
        ASSERT_EQ(Pack(type, 4, "ro.txt", "pkg"), u"");
        ASSERT_EQ(Unpack(type, "pkg", "out"), u"");
        struct stat sb = {};
        ASSERT_EQ(stat(Path("out").c_str(), &sb), 0);
        EXPECT_NE(sb.st_mode & S_IWUSR, 0u);
        EXPECT_EQ(sb.st_mode & 0111, 0u);
        EXPECT_EQ(ReadFile(Path("out")), "read only");
    }
}

TEST_F(TransferCompressionTest, EmptyFile)
{
    WriteFile(Path("empty"), "");
    for (int type : {1, 2})
    {
        ASSERT_EQ(Pack(type, 0, "empty", "pkg"), u"");
        ASSERT_EQ(Unpack(type, "pkg", "out"), u"");
        EXPECT_TRUE(Exists("out"));
        EXPECT_EQ(ReadFile(Path("out")), "");
    }
    std::string out;
    ASSERT_EQ(Pack(2, 0, "empty", "e.lzm"), u"");
    EXPECT_EQ(Shell("xz --format=lzma -d -c " + Path("e.lzm") + " | wc -c", &out), 0);
    EXPECT_EQ(out, "0\n");
}

// A raised stop flag ends packing and unpacking of both kinds as a failure without a target;
// outside its scope the same calls succeed.
TEST_F(TransferCompressionTest, StopFlagEndsTheWork)
{
    WriteFile(Path("src"), MixedData(300000));
    ASSERT_EQ(Pack(2, 1, "src", "ok.lzm"), u"");
    ASSERT_EQ(Pack(1, 1, "src", "ok.zip"), u"");
    std::atomic<bool> stop{true};
    {
        CompressionStopScope scope(&stop);
        EXPECT_NE(Pack(2, 1, "src", "pkg.lzm").find(u"Stopped"), std::u16string::npos);
        EXPECT_NE(Pack(1, 1, "src", "pkg.zip").find(u"Stopped"), std::u16string::npos);
        EXPECT_NE(Unpack(2, "ok.lzm", "out2").find(u"Stopped"), std::u16string::npos);
        EXPECT_NE(Unpack(1, "ok.zip", "out1").find(u"Stopped"), std::u16string::npos);
        for (const char* name : {"pkg.lzm", "pkg.zip", "out2", "out1"})
            EXPECT_FALSE(Exists(name)) << name;
    }
    EXPECT_EQ(Unpack(2, "ok.lzm", "out2"), u"");
    EXPECT_EQ(ReadFile(Path("out2")), ReadFile(Path("src")));
}

// A declared size bounds the window on its own: a 10-byte file whose header asks for a 4 GiB
// dictionary unpacks with a small one. Without a size the same header is still refused.
TEST_F(TransferCompressionTest, LargeDictionaryWithADeclaredSizeUnpacks)
{
    WriteFile(Path("ten"), "0123456789");
    ASSERT_EQ(Pack(2, 9, "ten", "ten.lzm"), u"");
    std::string package = ReadFile(Path("ten.lzm"));
    for (int i = 1; i <= 4; ++i)
        package[static_cast<size_t>(i)] = '\xFF';
    WriteFile(Path("huge-window.lzm"), package);
    EXPECT_EQ(Unpack(2, "huge-window.lzm", "out"), u"");
    EXPECT_EQ(ReadFile(Path("out")), "0123456789");

    ASSERT_EQ(Shell("printf 0123456789 | xz --format=lzma -c > " + Path("unsized.lzma")), 0);
    package = ReadFile(Path("unsized.lzma"));
    for (int i = 1; i <= 4; ++i)
        package[static_cast<size_t>(i)] = '\xFF';
    WriteFile(Path("unsized-huge.lzma"), package);
    EXPECT_EQ(Unpack(2, "unsized-huge.lzma", "out2"),
              u"Error uncompressing file!\r\n\nError: Dictionary size exceeds the limit\n");
    EXPECT_FALSE(Exists("out2"));
}

// The window is the header's dictionary held to the declared size, and both come from the
// terminal: a large file announced with a 4 GiB dictionary is refused, as is an unsized stream
// whose bound leaves room for a large window; 64 MiB and a small declared size still unpack.
TEST_F(TransferCompressionTest, WindowAboveTheLargestLevelIsRefusedWhateverTheSize)
{
    constexpr uint64_t kSize = uint64_t(80) << 20;
    ASSERT_EQ(Shell("head -c " + std::to_string(kSize) +
                    " /dev/zero | xz --format=lzma --lzma1=preset=0,nice=273,mf=hc3,depth=1 -c > " + Path("z.lzma")),
              0);
    const std::string stream = ReadFile(Path("z.lzma"));
    ASSERT_GT(stream.size(), 13u);
    struct Case
    {
        uint32_t dictionary;
        uint64_t declared;
        uint64_t bound;
        bool unpacks;
    };
    const Case cases[] = {
        {0xFFFFFFFFu, kSize, kDefaultMaxUnpackedSize, false},
        {(64u << 20) + 1, kSize, kDefaultMaxUnpackedSize, false},
        {0xFFFFFFFFu, UINT64_MAX, uint64_t(100) << 20, false},
        {64u << 20, kSize, kDefaultMaxUnpackedSize, true},
        {0xFFFFFFFFu, UINT64_MAX, uint64_t(64) << 20, false}, // the bound cuts the data, not the window
        {1u << 20, UINT64_MAX, kDefaultMaxUnpackedSize, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.dictionary) + " " + std::to_string(c.declared) + " " + std::to_string(c.bound));
        std::string package = stream;
        for (int i = 0; i < 4; ++i)
            package[static_cast<size_t>(1 + i)] = static_cast<char>(c.dictionary >> (8 * i));
        for (int i = 0; i < 8; ++i)
            package[static_cast<size_t>(5 + i)] = static_cast<char>(c.declared >> (8 * i));
        WriteFile(Path("case.lzma"), package);
        const std::u16string result = Unpack(2, "case.lzma", "out", c.bound);
        if (c.unpacks) {
            EXPECT_EQ(result, u"");
            EXPECT_EQ(std::filesystem::file_size(Path("out")), kSize);
        } else {
            EXPECT_NE(result, u"");
            EXPECT_FALSE(Exists("out"));
        }
        if (c.dictionary > (64u << 20) && c.bound > (64u << 20)) {
            EXPECT_EQ(result, u"Error uncompressing file!\r\n\nError: Dictionary size exceeds the limit\n");
        }
        std::filesystem::remove(Path("out"));
    }
}

// Files of 2 GiB or more are outside the protocol: the built-in bound stays below.
TEST_F(TransferCompressionTest, DefaultBoundStaysBelowTwoGiB)
{
    // A package that declares exactly 2 GiB is refused before a byte is written.
    std::string package = "\x5D" + std::string("\x00\x00\x01\x00", 4) + std::string("\x00\x00\x00\x80\x00\x00\x00\x00", 8) +
                          std::string(32, '\0');
    WriteFile(Path("declared.lzm"), package);
    EXPECT_EQ(Unpack(2, "declared.lzm", "out"), u"Error uncompressing file!\r\n\nError: Unpacked size exceeds the limit\n");
    EXPECT_FALSE(Exists("out"));
}

// The free space of the file systems an unpack writes to, on a small tmpfs: a declared size
// that does not leave the reserve is refused before anything is written, and a stream without
// a declared size (as Python's lzma writes it) stops once the free space reaches the reserve.
TEST_F(TransferCompressionTest, UnpackingKeepsTheFreeSpaceReserve)
{
    const std::string small = Path("small");
    std::filesystem::create_directory(small);
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0700"), 0)
        << "a tmpfs needs root: " << std::strerror(errno);
    struct Unmount
    {
        std::string folder;
        ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
    } unmount{small};
    auto freeBytes = [&] {
        struct statvfs sv = {};
        return ::statvfs(small.c_str(), &sv) == 0 ? uint64_t(sv.f_bavail) * sv.f_frsize : 0;
    };
    const uint64_t reserve = uint64_t(2) << 20;
    const UnpackSpace space{reserve, {small}};

    // 7 MiB declared: does not fit 8 MiB less 2 MiB. 5 MiB does.
    WriteFile(Path("seven"), std::string(7u << 20, 'z'));
    WriteFile(Path("five"), std::string(5u << 20, 'z'));
    ASSERT_EQ(Pack(2, 1, "seven", "seven.lzm"), u"");
    ASSERT_EQ(Pack(2, 1, "five", "five.lzm"), u"");
    ASSERT_EQ(Pack(1, 1, "seven", "seven.zip"), u"");
    const std::u16string noSpace = u"Error uncompressing file!\r\n\nError: Not enough free disk space\n";
    EXPECT_EQ(UncompressFile(2, WPath("seven.lzm"), FromUtf8(small + "/out"), kDefaultMaxUnpackedSize, &space), noSpace);
    EXPECT_EQ(UncompressFile(1, WPath("seven.zip"), FromUtf8(small + "/out"), kDefaultMaxUnpackedSize, &space), noSpace);
    EXPECT_TRUE(std::filesystem::is_empty(small));
    EXPECT_EQ(UncompressFile(2, WPath("five.lzm"), FromUtf8(small + "/out"), kDefaultMaxUnpackedSize, &space), u"");
    EXPECT_EQ(std::filesystem::file_size(small + "/out"), 5u << 20);
    std::filesystem::remove(small + "/out");

    // 64 MiB of zeros without a declared size: a package of a few KiB.
    ASSERT_EQ(Shell("python3 -c \"import lzma,sys; sys.stdout.buffer.write(lzma.compress(bytes(64 << 20), "
                    "format=lzma.FORMAT_ALONE, preset=1))\" > " + Path("bomb.lzma")),
              0);
    ASSERT_LT(std::filesystem::file_size(Path("bomb.lzma")), 64u << 10);
    EXPECT_EQ(UncompressFile(2, WPath("bomb.lzma"), FromUtf8(small + "/out"), kDefaultMaxUnpackedSize, &space),
              noSpace);
    EXPECT_TRUE(std::filesystem::is_empty(small));
    EXPECT_GT(freeBytes(), reserve);
    // The target's own folder counts even when it is not listed.
    const UnpackSpace elsewhere{reserve, {Path("")}};
    EXPECT_EQ(UncompressFile(2, WPath("bomb.lzma"), FromUtf8(small + "/out"), kDefaultMaxUnpackedSize, &elsewhere),
              noSpace);
}

// The encoder's memory is asked for before it is made: the level asked for first (waiting), then
// each lower one without waiting, then the lowest again, waiting; the first granted is the level
// packed, and none granted refuses the pack without leaving a target.
TEST_F(TransferCompressionTest, EncoderMemoryIsAskedLevelByLevel)
{
    const std::string data = MixedData(3 << 20);
    WriteFile(Path("src"), data);
    struct Case
    {
        int grantedFrom; // the largest level granted; -1: none
        const char* asks; // level and wait flag of each ask
        uint32_t dictionary;
    };
    for (const Case& c : {Case{9, "9w", 64u << 20}, Case{3, "9w8 7 6 5 4 3 ", 1u << 20},
                          Case{0, "9w8 7 6 5 4 3 2 1 0 0w", 16u << 10}, Case{-1, "9w8 7 6 5 4 3 2 1 0 0w", 0}}) {
        SCOPED_TRACE(c.grantedFrom);
        std::string asks;
        uint64_t levelNineBytes = 0;
        const PackMemoryAdmit admit = [&](int32_t level, uint64_t bytes, bool wait) {
            asks += std::to_string(level) + (wait ? "w" : " ");
            if (level == 9)
                levelNineBytes = bytes;
            // Granted from that level down, the lowest only to a waiting ask.
            return level <= c.grantedFrom && (level > 0 || wait || c.grantedFrom > 0);
        };
        const std::u16string error = CompressFile(2, 9, WPath("src"), WPath("pkg.lzm"), admit);
        EXPECT_EQ(asks, c.asks);
        // Level 9's window is the whole 3 MiB file: its match finder and buffers, not 674 MiB.
        EXPECT_GT(levelNineBytes, uint64_t(30) << 20);
        EXPECT_LT(levelNineBytes, uint64_t(64) << 20);
        if (c.grantedFrom < 0) {
            EXPECT_NE(error.find(u"Not enough pack memory"), std::u16string::npos);
            EXPECT_FALSE(Exists("pkg.lzm"));
            continue;
        }
        ASSERT_EQ(error, u"");
        const std::string pkg = ReadFile(Path("pkg.lzm"));
        ASSERT_GT(pkg.size(), 13u);
        uint32_t dict = 0;
        for (int i = 0; i < 4; ++i)
            dict |= uint32_t(uint8_t(pkg[1 + i])) << (8 * i);
        EXPECT_EQ(dict, c.dictionary);
        EXPECT_EQ(Shell("xz --format=lzma -dc '" + Path("pkg.lzm") + "' | cmp - '" + Path("src") + "'"), 0);
    }
}
