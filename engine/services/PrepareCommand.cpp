#include "common/CommandLine.h"
#include "common/TextHelpers.h"
#include "engine/services/RunApplication.h"

namespace tess
{

std::vector<std::u16string> PrepareCommand(std::u16string_view commandLine, const CommandPlaceholders& values)
{
    CommandPlaceholders prepared = values;
    prepared.version = ReplaceAll(values.version, u" ", u"_");
    return SubstitutePlaceholders(SplitCommandLine(commandLine), prepared);
}

} // namespace tess
