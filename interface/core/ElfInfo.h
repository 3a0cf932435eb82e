// What the About box reads from a program file: its processor width (ELF e_machine) and the
// product version that the build puts into an ELF note (name "Tessaline", type 1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tess
{

inline constexpr uint32_t kVersionNoteType = 1;

// Reads size bytes at offset into buffer; false when they are not all there.
using ElfReadAt = std::function<bool(uint64_t offset, void* buffer, size_t size)>;

// e_machine of an ELF file (either byte order, 32 or 64 bits); nothing when it is not one.
std::optional<uint16_t> ReadElfMachine(const ElfReadAt& read);

// The text of the first version note in the note segments or note sections; nothing when there
// is none. Note sizes are bounded; a malformed table ends the search.
std::optional<std::string> ReadElfVersionNote(const ElfReadAt& read);

// The same over a file (POSIX path, UTF-16).
std::optional<uint16_t> ReadElfMachine(const std::u16string& path);
std::optional<std::string> ReadElfVersionNote(const std::u16string& path);

// "32 bits" (EM_386), "64 bits" (EM_X86_64, EM_IA_64), else "unknown bits (0x" + at least
// two upper-case hex digits + ")"; empty when the file cannot be read as ELF.
std::u16string MachineBitsText(uint16_t machine);
std::u16string GetExecutableBitness(const std::u16string& path);

// Version + " " + GetExecutableBitness; a file without a version note gives " " + width, a
// missing file a single blank.
std::u16string GetFileVersionText(const std::u16string& path);

} // namespace tess
