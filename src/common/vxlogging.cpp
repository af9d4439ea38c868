// Placeholder until the log writer lands.
#include "common/vxlogging.h"

void InitLogging() {}
void LogSystemInfo() {}
void LogStartupBanner() {}
void WriteLog(const std::string&) {}
void ShutdownLogging() {}
std::string GetLocalComputerName() { return {}; }
