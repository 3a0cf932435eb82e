// Temporary folders, files and outside tools for the archive tests.
#pragma once

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tess::archivetest
{

using tess::test::ReadFile;
using tess::test::WriteFile;

class TempFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir_ = folder_.Path();
        ASSERT_FALSE(dir_.empty());
    }
    std::string Path(const std::string& name) const { return folder_ / name; }
    std::u16string WPath(const std::string& name) const
    {
        std::string p = Path(name);
        return std::u16string(p.begin(), p.end());
    }

    tess::test::TempFolder folder_;
    std::string dir_;
};

// Runs a shell command line (tests only); returns the exit status, output and errors in `output`.
inline int Shell(const std::string& command, std::string* output = nullptr)
{
    return tess::test::RunCommand(command + " 2>&1", output);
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

} // namespace tess::archivetest
