#include "monitor/MonitorService.h"

int main(int argc, char** argv) { return tess::RunMonitorProcess(argc, argv); }
