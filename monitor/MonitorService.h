// Process entry of TessalineMonitor: the service names from Configurations.ini, the watchdog's
// life, and the stop on SIGTERM/SIGINT (systemd runs it as a unit of its own).
#pragma once

#include <string>

namespace tess
{

struct MonitorNames
{
    std::u16string EngineServiceName;  // [Service] Name (default "Tessaline"), blanks as "_"
    std::u16string MonitorServiceName; // the engine's + "_Monitor"
    int IntervalSeconds = 1;           // [Service] MonitorInterval, below 1 (or not a number) 1
};

// Reads section [Service] of Configurations.ini in the program folder.
MonitorNames ReadMonitorNames(const std::u16string& programFolder);

// The whole life of the monitor process; returns the exit status (0 after a clean stop).
int RunMonitorProcess(int argc, char** argv);

} // namespace tess
