// Random inputs and hex text for the tests that compare our codecs with real command-line tools.
#pragma once

#include "tests/support/TestSupport.h"

#include <openssl/rand.h>
#include <stdexcept>
#include <string>

namespace tess::testing
{

inline std::string RandomBytes(size_t count)
{
    std::string bytes(count, '\0');
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("RAND_bytes failed");
    return bytes;
}

inline std::string RandomAlnum(size_t count)
{
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string bytes = RandomBytes(count);
    for (char& c : bytes)
        c = kChars[static_cast<unsigned char>(c) % 62];
    return bytes;
}

inline std::string ToHex(const std::string& bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes)
    {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 0x0F];
    }
    return hex;
}

} // namespace tess::testing
