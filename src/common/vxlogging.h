// The service's log: time-stamped lines in rotating files in AppFolder + "logs/"; while the
// service runs in the foreground of a terminal (not under systemd), also on standard error.
//
// WriteLog may be called from any thread; it only queues the line. Lines keep the order in
// which they were queued. Calls before InitLogging or after ShutdownLogging are dropped.
#pragma once

#include <cstdint>
#include <string>

inline constexpr std::uint64_t kLogFileMaxSize = 250000;
inline constexpr int kLogFilesKept = 5;

void InitLogging();
void LogSystemInfo();
void LogStartupBanner();
void WriteLog(const std::string& message);
void ShutdownLogging();
std::string GetLocalComputerName();
