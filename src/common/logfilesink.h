// File sink of the service log: time-stamp-named files, size rotation and pruning.
//
// Files are named "yyyy-mm-dd hh.mm.ss.log" after the local time at which they are begun.
// Once the current file has reached the size limit, the next line starts a new file (as soon
// as the clock gives a new name, so an older file is never overwritten). After a file is
// begun, the oldest ".log" files in the folder (by name) are deleted until `maxFiles` remain.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

class TLogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
  // Lines from the logger named kRawLoggerName are written without the time stamp.
  static constexpr const char* kRawLoggerName = "tolvane-raw";

  TLogFileSink(std::string folder, std::uint64_t maxSize, int maxFiles);
  ~TLogFileSink() override;

  // Begins the first file; false when it cannot be created (lines are then dropped).
  bool Start();
  // Path of the file in use, empty when none.
  std::string CurrentFile();

  // "yyyy-mm-dd hh.mm.ss" of a point in time, local time.
  static std::string FileBaseName(std::chrono::system_clock::time_point t);
  // "yyyy-mm-dd hh:mm:ss" of a point in time, local time.
  static std::string LineTimeStamp(std::chrono::system_clock::time_point t);

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

private:
  bool BeginFile(std::chrono::system_clock::time_point now);
  void Prune();

  std::string folder_;  // with trailing "/"
  std::uint64_t maxSize_;
  int maxFiles_;
  std::FILE* file_ = nullptr;
  std::string path_;
  std::uint64_t size_ = 0;
};
