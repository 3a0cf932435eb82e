// The engine's systemd unit as the interface installs it.
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace
{

// The value of `key` in `section` of a unit file, "" when absent (the last one counts).
std::string UnitValue(const std::string& text, const std::string& section, const std::string& key)
{
    std::istringstream lines(text);
    std::string line, current, value;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] == '[')
            current = line;
        else if (current == "[" + section + "]" && line.rfind(key + "=", 0) == 0)
            value = line.substr(key.size() + 1);
    }
    return value;
}

// Programs the engine started for terminals stay in its control group; stopping or restarting
// the service must end only the engine, as a desktop stop does.
TEST(ServiceUnit, StoppingTheEngineLeavesTheTerminalsProgramsRunning)
{
    const std::string unit = tess::test::ReadFile(std::string(TESS_SOURCE_DIR) + "/packaging/TessalineEngine.service.in");
    ASSERT_FALSE(unit.empty());
    EXPECT_EQ(UnitValue(unit, "Service", "KillMode"), "process");
    EXPECT_EQ(UnitValue(unit, "Service", "KillSignal"), "SIGTERM");
    EXPECT_EQ(UnitValue(unit, "Service", "Type"), "notify");
}

} // namespace
