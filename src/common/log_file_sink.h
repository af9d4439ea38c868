// File sink of the service log: time-stamp-named files, size rotation and pruning.
//
// Files are named "yyyy-mm-dd hh.mm.ss.log" after the local time at which they are begun; a
// further file begun within the same second gets "_0001", "_0002", ... before ".log", so the
// names still sort in time order. Once the current file has reached the size limit, the next
// line starts a new file. Files are only ever created new (never opened when something of that
// name exists, never through a symlink); a name that is taken is skipped and logged. After a
// file is begun, the oldest of the sink's own files (regular files with names of the form
// above) are deleted until `maxFiles` remain; nothing else in the folder is touched. Once a
// second the sink checks that its file is still in the folder; when the file or the folder
// was removed, it makes the folder again and begins a new file.
//
// Every control character of a line's text is written as a visible escape, so one line handed
// to the sink is one line in the file.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
  // Lines from the logger named kRawLoggerName are written without the time stamp.
  static constexpr const char* kRawLoggerName = "tolvane-raw";
  // Most files begun within one second.
  static constexpr int kMaxFilesPerSecond = 10000;

  LogFileSink(std::string folder, std::uint64_t maxSize, int maxFiles);
  ~LogFileSink() override;

  // Begins the first file; false when it cannot be created (lines are then dropped until a
  // file can be created, which is tried once a second).
  bool Start();
  // Path of the file in use, empty when none.
  std::string CurrentFile();

  // "yyyy-mm-dd hh.mm.ss" of a point in time, local time.
  static std::string FileBaseName(std::chrono::system_clock::time_point t);
  // "yyyy-mm-dd hh:mm:ss" of a point in time, local time.
  static std::string LineTimeStamp(std::chrono::system_clock::time_point t);
  // Name of the index-th file begun in the second of baseName (index from 0).
  static std::string FileName(const std::string& baseName, int index);
  // True for the names FileName makes.
  static bool IsOwnFileName(std::string_view name);
  // text with each control character (below 0x20, 0x7F, and U+0080 to U+009F) written as an
  // escape: "\n", "\r", "\t", "\x1b", "\u0085"; everything else as it stands.
  static std::string VisibleText(std::string_view text);

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

private:
  bool BeginFile(std::chrono::system_clock::time_point now);
  void CloseFile();
  bool FileStillInPlace() const;
  void Prune();
  void WriteLine(const std::string& line);

  std::string folder_;  // with trailing "/"
  std::uint64_t maxSize_;
  int maxFiles_;
  int fd_ = -1;
  std::string path_;
  std::uint64_t size_ = 0;
  std::string second_;  // base name of the second in which the last file was begun
  int nextIndex_ = 0;   // index of the next file begun in that second
  std::chrono::steady_clock::time_point nextCheck_{};
};
