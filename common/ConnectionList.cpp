#include "common/ConnectionList.h"

#include "common/TextHelpers.h"

namespace tess
{

std::u16string ConnectionSectionName(int number) { return u"Connection_" + IntToString(number); }

bool ContinuesConnectionList(std::u16string_view active) { return StringToInt(active) != -1; }

bool IsServedConnection(std::u16string_view active) { return StringToInt(active) == 1; }

} // namespace tess
