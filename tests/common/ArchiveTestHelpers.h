// Temporary folders, files and outside tools for the archive tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <sys/wait.h>

namespace tess::testing
{

class TempFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tess_archive_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::u16string WPath(const std::string& name) const
    {
        std::string p = Path(name);
        return std::u16string(p.begin(), p.end());
    }

    std::string dir_;
};

inline void WriteFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a shell command line (tests only); returns the exit status, output in `output`.
inline int Shell(const std::string& command, std::string* output = nullptr)
{
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return -1;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    int status = pclose(pipe);
    if (output)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Text, runs, zeros and random bytes: compressible but not trivially.
inline std::string MixedData(size_t size, unsigned seed = 7)
{
    std::mt19937 random(seed);
    std::string data;
    data.reserve(size);
    static const char* kWords[] = {"terminal ", "session ", "frame ", "0042;", "OK\r\n", "product ", "sync "};
    while (data.size() < size)
    {
        switch (random() % 4)
        {
        case 0:
            for (int i = 0; i < 200; ++i)
                data += kWords[random() % 7];
            break;
        case 1: data.append(1000 + random() % 5000, static_cast<char>(random())); break;
        case 2:
            for (int i = 0; i < 4096; ++i)
                data.push_back(static_cast<char>(random()));
            break;
        default:
            for (int i = 0; i < 2000; ++i)
                data += std::to_string(random() % 100000) + ",";
            break;
        }
    }
    data.resize(size);
    return data;
}

inline std::string RandomData(size_t size, unsigned seed = 11)
{
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& c : data)
        c = static_cast<char>(random());
    return data;
}

} // namespace tess::testing
