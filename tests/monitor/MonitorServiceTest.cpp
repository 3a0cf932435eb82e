// The monitor's names and interval from Configurations.ini, and a name that cannot be a unit.
#include "monitor/MonitorService.h"

#include "common/TextHelpers.h"
#include "tests/support/ServiceTestSupport.h"

#include <gtest/gtest.h>

using namespace tess;
using namespace tess::test;

namespace
{

TEST(MonitorNames, FromConfigurations)
{
    struct Case
    {
        const char* ini; // nullptr: no file
        const char16_t* engine;
        const char16_t* monitor;
        int interval;
    };
    const Case cases[] = {
        {nullptr, u"Tessaline", u"Tessaline_Monitor", 1},
        {"[Service]\r\nName=Two Words\r\nMonitorInterval=30\r\n", u"Two_Words", u"Two_Words_Monitor", 30},
        {"[Service]\r\nMonitorInterval=0\r\n", u"Tessaline", u"Tessaline_Monitor", 1},
        {"[Service]\r\nMonitorInterval=-5\r\n", u"Tessaline", u"Tessaline_Monitor", 1},
        {"[Service]\r\nMonitorInterval=soon\r\n", u"Tessaline", u"Tessaline_Monitor", 1},
    };
    for (const Case& c : cases)
    {
        TempFolder folder;
        if (c.ini != nullptr)
            WriteFile(folder.Path() + "/Configurations.ini", c.ini);
        MonitorNames names = ReadMonitorNames(FromUtf8(folder.Path()));
        EXPECT_EQ(names.EngineServiceName, c.engine);
        EXPECT_EQ(names.MonitorServiceName, c.monitor);
        EXPECT_EQ(names.IntervalSeconds, c.interval);
    }
}

TEST(MonitorProcess, NameThatIsNoUnitNameEndsTheMonitor)
{
    TempFolder folder;
    std::filesystem::copy_file(BuiltProgram("TessalineMonitor"), folder.Path() + "/TessalineMonitor");
    WriteFile(folder.Path() + "/Configurations.ini", "[Service]\r\nName=../../etc/x\r\n");
    int status = -1;
    std::string errors = CommandOutput("timeout 10 '" + folder.Path() + "/TessalineMonitor' Service 2>&1", &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(errors.find("not a valid service name"), std::string::npos) << errors;
}

} // namespace
