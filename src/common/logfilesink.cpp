/*
 * Writes each log line to a file named after the local second in which the file was begun, and
 * rotates by size. Start opens the first file. sink_it_, called under the base sink's mutex,
 * checks the size, adds a time stamp except for the raw logger, and appends the line. BeginFile
 * swaps the FILE handle and then calls Prune, which trims the folder's ".log" files to maxFiles_
 * in name order. size_ counts only lines that fwrite wrote in full, and flush_ flushes the stdio
 * buffer.
 */
#include "common/logfilesink.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string Format(std::chrono::system_clock::time_point t, const char* pattern) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&tt, &local);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof(buf), pattern, &local);
  return std::string(buf, n);
}

}  // namespace

TLogFileSink::TLogFileSink(std::string folder, std::uint64_t maxSize, int maxFiles)
    : folder_(std::move(folder)), maxSize_(maxSize), maxFiles_(maxFiles) {
  // The trailing "/" lets every path be built as folder_ + name; an empty folder stays empty, so
  // names are relative to the working directory.
  if (!folder_.empty() && folder_.back() != '/') folder_ += '/';
}

TLogFileSink::~TLogFileSink() {
  if (file_) std::fclose(file_);
}

std::string TLogFileSink::FileBaseName(std::chrono::system_clock::time_point t) {
  return Format(t, "%Y-%m-%d %H.%M.%S");
}

std::string TLogFileSink::LineTimeStamp(std::chrono::system_clock::time_point t) {
  return Format(t, "%Y-%m-%d %H:%M:%S");
}

bool TLogFileSink::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  return BeginFile(std::chrono::system_clock::now());
}

std::string TLogFileSink::CurrentFile() {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

bool TLogFileSink::BeginFile(std::chrono::system_clock::time_point now) {
  const std::string path = folder_ + FileBaseName(now) + ".log";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // On failure the previous file stays open and in use, so lines keep going to it.
  if (!f) return false;
  if (file_) std::fclose(file_);
  file_ = f;
  path_ = path;
  size_ = 0;
  Prune();
  return true;
}

void TLogFileSink::Prune() {
  std::error_code ec;
  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(folder_, ec)) {
    if (entry.path().extension() == ".log") logs.push_back(entry.path());
  }
  // Names of the form "yyyy-mm-dd hh.mm.ss" sort in time order as strings, so the oldest come
  // first. For example, with maxFiles_ 5 and 7 files, logs[0] and logs[1] are removed; remove
  // errors land in ec.
  std::sort(logs.begin(), logs.end());
  for (size_t i = 0; logs.size() - i > static_cast<size_t>(maxFiles_); ++i) {
    fs::remove(logs[i], ec);
  }
}

void TLogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  // Rotation is checked before the write, so a file ends at or past maxSize_ by at most its last
  // line.
  if (size_ >= maxSize_) {
    // A new file only when the clock gives a new name; until then the current file grows.
    const auto now = std::chrono::system_clock::now();
    if (folder_ + FileBaseName(now) + ".log" != path_) BeginFile(now);
  }
  if (!file_) return;
  std::string line;
  if (msg.logger_name != kRawLoggerName) {
    line = LineTimeStamp(msg.time);
    line += ' ';
  }
  line.append(msg.payload.data(), msg.payload.size());
  line += '\n';
  if (std::fwrite(line.data(), 1, line.size(), file_) == line.size()) size_ += line.size();
}

void TLogFileSink::flush_() {
  if (file_) std::fflush(file_);
}
