// The About box's ELF reader on any bytes: the machine field and the version note, read only
// from inside the data.
#include "fuzz/FuzzSupport.h"
#include "interface/core/ElfInfo.h"

#include <cstring>

using namespace tess;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const ElfReadAt read = [data, size](uint64_t offset, void* buffer, size_t length) {
        if (offset > size || length > size - offset)
        {
            return false;
        }
        std::memcpy(buffer, data + offset, length);
        return true;
    };
    const auto machine = ReadElfMachine(read);
    const auto version = ReadElfVersionNote(read);
    if (version)
    {
        fuzz::Check(machine.has_value(), "a version without an ELF header");
        fuzz::Check(version->size() < size, "version longer than the data");
    }
    if (machine)
    {
        fuzz::Check(!MachineBitsText(*machine).empty(), "empty width text");
    }
    return 0;
}
