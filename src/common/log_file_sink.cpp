#include "common/log_file_sink.h"

#include "common/visible_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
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

constexpr std::string_view kExtension = ".log";

}  // namespace

LogFileSink::LogFileSink(std::string folder, std::uint64_t maxSize, int maxFiles)
    : folder_(std::move(folder)), maxSize_(maxSize), maxFiles_(maxFiles) {
  if (!folder_.empty() && folder_.back() != '/') folder_ += '/';
}

LogFileSink::~LogFileSink() { CloseFile(); }

std::string LogFileSink::FileBaseName(std::chrono::system_clock::time_point t) {
  return Format(t, "%Y-%m-%d %H.%M.%S");
}

std::string LogFileSink::LineTimeStamp(std::chrono::system_clock::time_point t) {
  return Format(t, "%Y-%m-%d %H:%M:%S");
}

std::string LogFileSink::FileName(const std::string& baseName, int index) {
  if (index == 0) return baseName + std::string(kExtension);
  // "_" sorts after the "." of ".log", so the suffixed names follow the plain one.
  char suffix[16];
  std::snprintf(suffix, sizeof(suffix), "_%04d", index);
  return baseName + suffix + std::string(kExtension);
}

bool LogFileSink::IsOwnFileName(std::string_view name) {
  // "dddd-dd-dd dd.dd.dd" then optionally "_dddd", then ".log".
  static constexpr std::string_view kForm = "dddd-dd-dd dd.dd.dd";
  if (name.size() < kForm.size() + kExtension.size()) return false;
  for (size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(name[i])) != 0;
    if (kForm[i] == 'd' ? !digit : name[i] != kForm[i]) return false;
  }
  std::string_view rest = name.substr(kForm.size());
  if (rest.size() == 5 + kExtension.size() && rest[0] == '_') {
    for (size_t i = 1; i < 5; ++i)
      if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return false;
    rest = rest.substr(5);
  }
  return rest == kExtension;
}

std::string LogFileSink::VisibleText(std::string_view text) { return ::VisibleText(text); }

bool LogFileSink::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  nextCheck_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  return BeginFile(std::chrono::system_clock::now());
}

std::string LogFileSink::CurrentFile() {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

void LogFileSink::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
  size_ = 0;
}

bool LogFileSink::BeginFile(std::chrono::system_clock::time_point now) {
  // The folder may have been removed while the service runs; an existing one is no error.
  ::mkdir(folder_.c_str(), 0777);
  const std::string base = FileBaseName(now);
  if (base != second_) {
    second_ = base;
    nextIndex_ = 0;
  }
  std::vector<std::string> taken;
  int fd = -1;
  std::string name;
  while (fd < 0 && nextIndex_ < kMaxFilesPerSecond) {
    name = FileName(base, nextIndex_++);
    // Only a new file: nothing that is there already, symlinks included, is ever opened.
    fd = ::open((folder_ + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
    if (fd < 0) taken.push_back(name);
  }
  // The full file is closed also when no new one can be begun: lines are dropped instead of
  // growing it past the limit.
  CloseFile();
  if (fd < 0) return false;
  fd_ = fd;
  path_ = folder_ + name;
  for (const auto& t : taken)
    WriteLine(LineTimeStamp(now) + " Log file name \"" + t + "\" is taken by another file; not used\n");
  Prune();
  return true;
}

bool LogFileSink::FileStillInPlace() const {
  struct stat opened{}, named{};
  if (::fstat(fd_, &opened) != 0 || ::stat(path_.c_str(), &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

void LogFileSink::Prune() {
  std::error_code ec;
  std::vector<std::string> own;
  for (const auto& entry : fs::directory_iterator(folder_, ec)) {
    const std::string name = entry.path().filename().string();
    // symlink_status: a symlink is not one of the sink's files, whatever its name.
    if (IsOwnFileName(name) && fs::is_regular_file(entry.symlink_status(ec))) own.push_back(name);
  }
  std::sort(own.begin(), own.end());
  size_t count = own.size();
  for (const auto& name : own) {
    if (count <= static_cast<size_t>(maxFiles_)) break;
    if (folder_ + name == path_) continue;  // never the file in use, whatever the clock did
    if (::unlink((folder_ + name).c_str()) == 0 || errno == ENOENT) --count;
  }
}

void LogFileSink::WriteLine(const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a full disk: the rest of the line is lost
    done += static_cast<size_t>(n);
  }
  size_ += done;
}

void LogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  const auto now = std::chrono::system_clock::now();
  const auto tick = std::chrono::steady_clock::now();
  if (tick >= nextCheck_) {
    nextCheck_ = tick + std::chrono::seconds(1);
    if (fd_ < 0 || !FileStillInPlace()) BeginFile(now);
  }
  if (fd_ >= 0 && size_ >= maxSize_) BeginFile(now);
  if (fd_ < 0) return;
  std::string line;
  if (msg.logger_name != kRawLoggerName) {
    line = LineTimeStamp(msg.time);
    line += ' ';
  }
  line += VisibleText(std::string_view(msg.payload.data(), msg.payload.size()));
  line += '\n';
  WriteLine(line);
}

void LogFileSink::flush_() {
  // Lines are written straight to the file; nothing is buffered here.
}
