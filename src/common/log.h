// The service's log: time-stamped lines in rotating files in the application folder's "logs/";
// while the service runs in the foreground of a terminal (not under systemd), also on standard
// error.
//
// WriteLog may be called from any thread; it only queues the line. Lines keep the order in
// which they were queued. Calls before InitLogging or after ShutdownLogging are dropped.
#pragma once

#include <cstdint>
#include <string>

inline constexpr std::uint64_t kLogFileMaxSize = 250000;
inline constexpr int kLogFilesKept = 5;

struct ServiceSettings;

// appFolder: the application folder, with a trailing "/"; the log files go to its "logs/".
void InitLogging(const std::string& appFolder);
// The system's lines (operating system, processor, memory, the disk of appFolder).
void LogSystemInfo(const std::string& appFolder);
// The banner with the version and where the stream goes.
void LogStartupBanner(const ServiceSettings& settings);
void WriteLog(const std::string& message);
void ShutdownLogging();
std::string GetLocalComputerName();
