#include "interface/core/ElfInfo.h"

#include "common/TextHelpers.h"

#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace tess
{
namespace
{

constexpr uint64_t kMaxNoteArea = 1u << 20;
constexpr uint32_t kMaxTableEntries = 4096;

struct ElfHeaderView
{
    bool is64 = false;
    bool bigEndian = false;
    uint16_t machine = 0;
    uint64_t phoff = 0;
    uint16_t phentsize = 0;
    uint16_t phnum = 0;
    uint64_t shoff = 0;
    uint16_t shentsize = 0;
    uint16_t shnum = 0;
};

uint64_t Get(const uint8_t* p, size_t n, bool bigEndian)
{
    uint64_t value = 0;
    for (size_t i = 0; i < n; ++i)
    {
        const size_t index = bigEndian ? i : n - 1 - i;
        value = (value << 8) | p[index];
    }
    return value;
}

bool ReadHeader(const ElfReadAt& read, ElfHeaderView& header)
{
    uint8_t ident[64] = {};
    if (!read(0, ident, 20) || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
    {
        return false;
    }
    if (ident[EI_CLASS] != ELFCLASS32 && ident[EI_CLASS] != ELFCLASS64)
    {
        return false;
    }
    if (ident[EI_DATA] != ELFDATA2LSB && ident[EI_DATA] != ELFDATA2MSB)
    {
        return false;
    }
    header.is64 = ident[EI_CLASS] == ELFCLASS64;
    header.bigEndian = ident[EI_DATA] == ELFDATA2MSB;
    header.machine = static_cast<uint16_t>(Get(ident + 18, 2, header.bigEndian));
    const size_t full = header.is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
    if (!read(0, ident, full))
    {
        return true; // the machine alone is still known
    }
    const bool be = header.bigEndian;
    if (header.is64)
    {
        header.phoff = Get(ident + 32, 8, be);
        header.shoff = Get(ident + 40, 8, be);
        header.phentsize = static_cast<uint16_t>(Get(ident + 54, 2, be));
        header.phnum = static_cast<uint16_t>(Get(ident + 56, 2, be));
        header.shentsize = static_cast<uint16_t>(Get(ident + 58, 2, be));
        header.shnum = static_cast<uint16_t>(Get(ident + 60, 2, be));
    }
    else
    {
        header.phoff = Get(ident + 28, 4, be);
        header.shoff = Get(ident + 32, 4, be);
        header.phentsize = static_cast<uint16_t>(Get(ident + 42, 2, be));
        header.phnum = static_cast<uint16_t>(Get(ident + 44, 2, be));
        header.shentsize = static_cast<uint16_t>(Get(ident + 46, 2, be));
        header.shnum = static_cast<uint16_t>(Get(ident + 48, 2, be));
    }
    return true;
}

// Walks the notes of one area; the version text when found.
std::optional<std::string> FindVersionNote(const ElfReadAt& read, uint64_t offset, uint64_t size, bool bigEndian)
{
    if (size == 0 || size > kMaxNoteArea)
    {
        return std::nullopt;
    }
    std::vector<uint8_t> area(static_cast<size_t>(size));
    if (!read(offset, area.data(), area.size()))
    {
        return std::nullopt;
    }
    size_t position = 0;
    while (area.size() - position >= 12)
    {
        const uint64_t nameSize = Get(area.data() + position, 4, bigEndian);
        const uint64_t descSize = Get(area.data() + position + 4, 4, bigEndian);
        const uint64_t type = Get(area.data() + position + 8, 4, bigEndian);
        const uint64_t nameStart = position + 12;
        const uint64_t descStart = nameStart + ((nameSize + 3) & ~uint64_t{3});
        const uint64_t next = descStart + ((descSize + 3) & ~uint64_t{3});
        if (descStart > area.size() || descSize > area.size() - descStart || nameSize > area.size() - nameStart)
        {
            return std::nullopt;
        }
        const char* name = reinterpret_cast<const char*>(area.data() + nameStart);
        if (type == kVersionNoteType && nameSize == sizeof("Tessaline") &&
            std::memcmp(name, "Tessaline", sizeof("Tessaline")) == 0)
        {
            const char* desc = reinterpret_cast<const char*>(area.data() + descStart);
            return std::string(desc, ::strnlen(desc, static_cast<size_t>(descSize)));
        }
        if (next > area.size())
        {
            break;
        }
        position = static_cast<size_t>(next);
    }
    return std::nullopt;
}

ElfReadAt FileReader(int fd)
{
    return [fd](uint64_t offset, void* buffer, size_t size) {
        auto* out = static_cast<uint8_t*>(buffer);
        size_t done = 0;
        while (done < size)
        {
            const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
            if (n <= 0)
            {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    };
}

class FileHandle
{
  public:
    explicit FileHandle(const std::u16string& path)
        : m_fd(::open(ToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC))
    {
    }
    ~FileHandle()
    {
        if (m_fd >= 0)
        {
            ::close(m_fd);
        }
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int Fd() const { return m_fd; }

  private:
    int m_fd;
};

} // namespace

std::optional<uint16_t> ReadElfMachine(const ElfReadAt& read)
{
    ElfHeaderView header;
    if (!ReadHeader(read, header))
    {
        return std::nullopt;
    }
    return header.machine;
}

std::optional<std::string> ReadElfVersionNote(const ElfReadAt& read)
{
    ElfHeaderView header;
    if (!ReadHeader(read, header))
    {
        return std::nullopt;
    }
    const bool be = header.bigEndian;
    const size_t phSize = header.is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    if (header.phoff != 0 && header.phentsize >= phSize && header.phnum <= kMaxTableEntries)
    {
        std::vector<uint8_t> entry(header.phentsize);
        for (uint16_t i = 0; i < header.phnum; ++i)
        {
            if (!read(header.phoff + uint64_t{i} * header.phentsize, entry.data(), entry.size()))
            {
                break;
            }
            if (Get(entry.data(), 4, be) != PT_NOTE)
            {
                continue;
            }
            const uint64_t offset = header.is64 ? Get(entry.data() + 8, 8, be) : Get(entry.data() + 4, 4, be);
            const uint64_t size = header.is64 ? Get(entry.data() + 32, 8, be) : Get(entry.data() + 16, 4, be);
            if (auto version = FindVersionNote(read, offset, size, be))
            {
                return version;
            }
        }
    }
    const size_t shSize = header.is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    if (header.shoff != 0 && header.shentsize >= shSize && header.shnum <= kMaxTableEntries)
    {
        std::vector<uint8_t> entry(header.shentsize);
        for (uint16_t i = 0; i < header.shnum; ++i)
        {
            if (!read(header.shoff + uint64_t{i} * header.shentsize, entry.data(), entry.size()))
            {
                break;
            }
            if (Get(entry.data() + 4, 4, be) != SHT_NOTE)
            {
                continue;
            }
            const uint64_t offset = header.is64 ? Get(entry.data() + 24, 8, be) : Get(entry.data() + 16, 4, be);
            const uint64_t size = header.is64 ? Get(entry.data() + 32, 8, be) : Get(entry.data() + 20, 4, be);
            if (auto version = FindVersionNote(read, offset, size, be))
            {
                return version;
            }
        }
    }
    return std::nullopt;
}

std::optional<uint16_t> ReadElfMachine(const std::u16string& path)
{
    FileHandle file(path);
    if (file.Fd() < 0)
    {
        return std::nullopt;
    }
    return ReadElfMachine(FileReader(file.Fd()));
}

std::optional<std::string> ReadElfVersionNote(const std::u16string& path)
{
    FileHandle file(path);
    if (file.Fd() < 0)
    {
        return std::nullopt;
    }
    return ReadElfVersionNote(FileReader(file.Fd()));
}

std::u16string MachineBitsText(uint16_t machine)
{
    switch (machine)
    {
    case EM_386:
        return u"32 bits";
    case EM_X86_64:
    case EM_IA_64:
        return u"64 bits";
    default:
        break;
    }
    static const char digits[] = "0123456789ABCDEF";
    std::u16string hex;
    uint32_t value = machine;
    do
    {
        hex.insert(hex.begin(), static_cast<char16_t>(digits[value & 15]));
        value >>= 4;
    } while (value != 0);
    if (hex.size() < 2)
    {
        hex.insert(hex.begin(), u'0');
    }
    return u"unknown bits (0x" + hex + u")";
}

std::u16string GetExecutableBitness(const std::u16string& path)
{
    const auto machine = ReadElfMachine(path);
    return machine ? MachineBitsText(*machine) : std::u16string();
}

std::u16string GetFileVersionText(const std::u16string& path)
{
    FileHandle file(path);
    if (file.Fd() < 0)
    {
        return u" ";
    }
    const ElfReadAt read = FileReader(file.Fd());
    const auto version = ReadElfVersionNote(read);
    const auto machine = ReadElfMachine(read);
    return (version ? FromUtf8(*version) : std::u16string()) + u" " +
           (machine ? MachineBitsText(*machine) : std::u16string());
}

} // namespace tess
