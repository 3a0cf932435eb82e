#include "common/TransferCompression.h"

#include "ArchiveTestHelpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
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
