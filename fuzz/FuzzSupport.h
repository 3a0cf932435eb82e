// Small helpers shared by the fuzz targets: a private scratch folder per process and a way to
// stop on a broken invariant so that libFuzzer records the input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace tess::fuzz
{

// Aborts with a message; libFuzzer saves the input as a crash.
[[noreturn]] inline void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

inline void Check(bool condition, const char* what)
{
    if (!condition)
    {
        Fail(what);
    }
}

// A folder below $TMPDIR (or /tmp) that lives as long as the process and is removed at exit.
class ScratchFolder
{
  public:
    static const std::string& Path()
    {
        static ScratchFolder folder;
        return folder.m_path;
    }

  private:
    ScratchFolder()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tess_fuzz_XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
        {
            Fail("mkdtemp");
        }
        char* real = ::realpath(pattern.c_str(), nullptr);
        m_path = real != nullptr ? real : pattern;
        std::free(real);
    }
    ~ScratchFolder();
    std::string m_path;
};

// Removes a folder and everything below it (links are removed, never followed).
inline void RemoveTree(const std::string& path)
{
    ::nftw(
        path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p) == 0 ? 0 : 0; },
        16, FTW_DEPTH | FTW_PHYS);
}

inline void WriteFile(const std::string& path, const uint8_t* data, size_t size)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        Fail("cannot create the scratch file");
    }
    size_t done = 0;
    while (done < size)
    {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0)
        {
            Fail("cannot write the scratch file");
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

// Raw bytes as UTF-16LE units (an odd last byte is dropped).
inline std::u16string BytesToUnits(std::string_view bytes)
{
    std::u16string units(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i)
    {
        units[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                         (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    }
    return units;
}

inline ScratchFolder::~ScratchFolder()
{
    RemoveTree(m_path);
}

} // namespace tess::fuzz
