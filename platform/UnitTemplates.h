// The unit and rule templates of packaging/, built into the program so that the install step
// never depends on where a package put them (generated from packaging/ at configure time).
#pragma once

namespace tess::unit_templates
{
extern const char* const kEngineUnit;  // packaging/TessalineEngine.service.in
extern const char* const kMonitorUnit; // packaging/TessalineMonitor.service.in
extern const char* const kMonitorRule; // packaging/50-tessaline-monitor.rules.in
} // namespace tess::unit_templates
