// The names some engine host tests use for the shared temporary folder and file helpers.
#pragma once

#include "tests/support/TestSupport.h"

#include <string>

namespace tess::testing
{

using tess::test::TempFolder;

inline void WriteTextFile(const std::string& path, const std::string& text) { tess::test::WriteFile(path, text); }
inline std::string ReadTextFile(const std::string& path) { return tess::test::ReadFile(path); }

} // namespace tess::testing
