// Connections.ini as the engine, the monitor and the operator's program all read it: sections
// Connection_1, Connection_2, ... up to the first whose Active is absent or -1; a section in the
// list is served when its Active is 1. Each value is the first entry of its key in any section of
// that name, by the line rules of CIni (Ini.h).
#pragma once

#include <string>
#include <string_view>

namespace tess
{

// What an absent Active reads as: the end of the list.
inline constexpr std::u16string_view kAbsentActive = u"-1";

std::u16string ConnectionSectionName(int number);
// True when a section whose Active reads `active` (kAbsentActive when it has none) belongs to
// the list.
bool ContinuesConnectionList(std::u16string_view active);
// True when the engine serves a listed section whose Active reads `active`.
bool IsServedConnection(std::u16string_view active);

} // namespace tess
