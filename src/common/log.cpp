#include "common/log.h"

#include <spdlog/logger.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "common/log_file_sink.h"

namespace {

// Set by systemd for the services it starts (also when their output goes to a terminal).
constexpr const char* kServiceManagerVariables[] = {"INVOCATION_ID", "JOURNAL_STREAM"};

// Copies each line, as the log files hold it, to standard error.
class TerminalSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    std::string line;
    if (msg.logger_name != LogFileSink::kRawLoggerName)
      line = LogFileSink::LineTimeStamp(msg.time) + ' ';
    line += LogFileSink::VisibleText(text) + '\n';
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
  }
  void flush_() override {}
};

// True while the service runs in the foreground of a terminal rather than under systemd.
bool InForegroundOfTerminal() {
  for (const char* name : kServiceManagerVariables)
    if (std::getenv(name) != nullptr) return false;
  return isatty(STDERR_FILENO) == 1;
}

// The log engine: one queue and one writer thread, so lines keep their order and no caller
// waits for the disk. Every line is written at once, with all queued before it, except the
// sender's progress line while it comes more often than once a gather time (ten a second with
// 1 ms packets): the writer then comes back for it once per gather time instead of waking for
// each. `stamped` writes message lines, `raw` the system information and banner lines.
class LogEngine {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kGatherTime = std::chrono::seconds(1);
  static constexpr std::size_t kQueueLimit = 8192;  // a caller waits while this many wait

  explicit LogEngine(std::vector<spdlog::sink_ptr> sinks)
      : sinks_(std::move(sinks)),
        stamped_(MakeLogger("tolvane")),
        raw_(MakeLogger(LogFileSink::kRawLoggerName)),
        writer_([this] { Run(); }) {}
  // Writes every line queued, then ends the writer.
  ~LogEngine() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    queued_.notify_one();
    writer_.join();
  }

  void Push(bool raw, const std::string& text) {
    const bool progress = !raw && std::string_view(text).starts_with(kProgressLinePrefix);
    std::unique_lock<std::mutex> lock(mutex_);
    if (queue_.size() >= kQueueLimit) {
      queued_.notify_one();
      room_.wait(lock, [this] { return queue_.size() < kQueueLimit || stopping_; });
    }
    queue_.push_back({raw, progress, spdlog::log_clock::now(), Clock::now(), text});
    if (!progress) urgent_ = true;
    // A writer that gathers progress lines comes back for them by itself.
    if (!progress || !gathering_) queued_.notify_one();
  }

 private:
  struct Line {
    bool raw;
    bool progress;
    spdlog::log_clock::time_point time;
    Clock::time_point queued;
    std::string text;
  };

  std::shared_ptr<spdlog::logger> MakeLogger(const std::string& name) const {
    auto logger = std::make_shared<spdlog::logger>(name, sinks_.begin(), sinks_.end());
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);  // every line reaches the disk when written
    return logger;
  }

  void Run() {
    std::vector<Line> batch;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      const auto due = [this] { return stopping_ || urgent_ || queue_.size() >= kQueueLimit; };
      if (gathering_)
        queued_.wait_until(lock, gatherUntil_, due);
      else
        queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      gathering_ = false;
      if (queue_.empty()) {
        if (stopping_) return;
        continue;
      }
      batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.clear();
      urgent_ = false;
      room_.notify_all();
      // Progress lines closer together than a gather time: gather the next ones.
      for (const Line& line : batch) {
        if (!line.progress) continue;
        if (lastProgress_ && line.queued - *lastProgress_ < kGatherTime) gathering_ = true;
        lastProgress_ = line.queued;
      }
      gatherUntil_ = Clock::now() + kGatherTime;
      lock.unlock();
      for (const Line& line : batch)
        (line.raw ? raw_ : stamped_)->log(line.time, spdlog::source_loc{}, spdlog::level::info,
                                          spdlog::string_view_t(line.text));
      batch.clear();
      lock.lock();
    }
  }

  std::vector<spdlog::sink_ptr> sinks_;  // the files first, then the terminal when there is one
  std::shared_ptr<spdlog::logger> stamped_;
  std::shared_ptr<spdlog::logger> raw_;
  std::mutex mutex_;
  std::condition_variable queued_;  // lines for the writer, or the end
  std::condition_variable room_;    // room in the queue
  std::deque<Line> queue_;
  bool urgent_ = false;     // a line other than a progress line waits
  bool gathering_ = false;  // progress lines wait until gatherUntil_
  Clock::time_point gatherUntil_{};
  std::optional<Clock::time_point> lastProgress_;  // when the last progress line was queued
  bool stopping_ = false;
  std::thread writer_;  // last: starts when the rest is ready
};

std::shared_mutex engineLock;
std::unique_ptr<LogEngine> engine;

void WriteRaw(const std::string& line) {
  std::shared_lock<std::shared_mutex> lock(engineLock);
  if (engine) engine->Push(true, line);
}

std::string Heading(const std::string& title) {
  const size_t width = 60;
  const size_t side = (width - title.size() - 2) / 2;
  std::string h(side, '=');
  h += " " + title + " ";
  h.append(width - h.size(), '=');
  return h;
}

std::string Closing() { return std::string(60, '='); }

// "key: value" pairs of /etc/os-release.
std::map<std::string, std::string> OsRelease() {
  std::map<std::string, std::string> values;
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string v = line.substr(eq + 1);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
    values[line.substr(0, eq)] = v;
  }
  return values;
}

std::vector<std::string> OsBlock() {
  std::vector<std::string> lines{Heading("OS version info")};
  utsname u{};
  uname(&u);
  const auto os = OsRelease();
  const auto get = [&](const char* k) {
    const auto it = os.find(k);
    return it == os.end() ? std::string() : it->second;
  };
  lines.push_back("Platform: " + std::string(u.sysname) + " " +
                  (get("PRETTY_NAME").empty() ? std::string("Linux") : get("PRETTY_NAME")));
  lines.push_back("Version: " + get("VERSION_ID"));
  lines.push_back("Kernel release: " + std::string(u.release));
  lines.push_back("Kernel build: " + std::string(u.version));
  lines.push_back("Machine: " + std::string(u.machine));
  lines.push_back(Closing());
  return lines;
}

std::vector<std::string> CpuBlock() {
  std::vector<std::string> lines{Heading("CPU info")};
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  std::map<std::string, std::string> first;  // fields of the first processor
  int count = 0;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    key.erase(key.find_last_not_of(" \t") + 1);
    std::string value = colon + 1 < line.size() ? line.substr(colon + 2) : std::string();
    if (key == "processor") ++count;
    if (count == 1 && !first.count(key)) first[key] = value;
  }
  const auto get = [&](const char* k) {
    const auto it = first.find(k);
    return it == first.end() ? std::string("unknown") : it->second;
  };
  utsname u{};
  uname(&u);
  lines.push_back("Processor architecture: " + std::string(u.machine));
  lines.push_back("Vendor: " + get("vendor_id"));
  lines.push_back("Model: " + get("model name"));
  lines.push_back("Number of processors: " + std::to_string(count));
  lines.push_back("Processors online: " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)));
  lines.push_back("Family: " + get("cpu family") + ", model " + get("model") + ", stepping " +
                  get("stepping"));
  lines.push_back("Speed: " + get("cpu MHz") + " MHz");
  lines.push_back("Page size: " + std::to_string(sysconf(_SC_PAGESIZE)));
  lines.push_back(Closing());
  return lines;
}

std::string Megabytes(unsigned long long bytes) {
  return std::to_string(bytes / (1024ULL * 1024ULL)) + " MB";
}

std::vector<std::string> MemoryBlock(const std::string& appFolder) {
  std::vector<std::string> lines{Heading("Memory status")};
  // MemAvailable is what the kernel reports as available for new work.
  std::ifstream in("/proc/meminfo");
  std::map<std::string, unsigned long long> kb;
  std::string key;
  unsigned long long value = 0;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    if (ls >> key >> value) kb[key.substr(0, key.size() - 1)] = value;
  }
  const unsigned long long total = kb["MemTotal"] * 1024ULL;
  const unsigned long long avail = kb["MemAvailable"] * 1024ULL;
  const unsigned load = total ? static_cast<unsigned>(100 - avail * 100 / total) : 0;
  lines.push_back("Memory load: " + std::to_string(load) + "%");
  lines.push_back("Total physical memory: " + Megabytes(total));
  lines.push_back("Available physical memory: " + Megabytes(avail));
  lines.push_back("Total swap: " + Megabytes(kb["SwapTotal"] * 1024ULL));
  lines.push_back("Available swap: " + Megabytes(kb["SwapFree"] * 1024ULL));
  struct statvfs fsinfo{};
  const std::string folder = appFolder.empty() ? std::string(".") : appFolder;
  if (statvfs(folder.c_str(), &fsinfo) == 0) {
    const unsigned long long dtotal = static_cast<unsigned long long>(fsinfo.f_blocks) * fsinfo.f_frsize;
    const unsigned long long dfree = static_cast<unsigned long long>(fsinfo.f_bavail) * fsinfo.f_frsize;
    lines.push_back("Total disk space: " + Megabytes(dtotal));
    lines.push_back("Available disk space: " + Megabytes(dfree) + " (" +
                    std::to_string(dtotal ? dfree * 100 / dtotal : 0) + "% free)");
  }
  lines.push_back(Closing());
  return lines;
}

}  // namespace

void InitLogging(const std::string& appFolder) {
  const std::string folder = appFolder + "logs/";
  std::error_code ec;
  std::filesystem::create_directory(folder, ec);  // an existing folder is no error

  std::vector<spdlog::sink_ptr> sinks;
  auto files = std::make_shared<LogFileSink>(folder, kLogFileMaxSize, kLogFilesKept);
  // A folder that cannot be written leaves the service without a log; it runs on.
  files->Start();
  sinks.push_back(files);
  if (InForegroundOfTerminal()) sinks.push_back(std::make_shared<TerminalSink>());
  auto e = std::make_unique<LogEngine>(std::move(sinks));

  std::unique_lock<std::shared_mutex> lock(engineLock);
  engine = std::move(e);
}

void LogSystemInfo(const std::string& appFolder) {
  for (const auto& block : {OsBlock(), CpuBlock(), MemoryBlock(appFolder)}) {
    for (const auto& line : block) WriteRaw(line);
  }
}

void LogStartupBanner(const ServiceSettings& settings) {
  const std::string& multicastIP = settings.MulticastIP;
  const std::string& interfaceIP = settings.InterfaceIP;
  const std::int32_t port = settings.MulticastPort;
  const std::int32_t ttl = settings.TTL;
  WriteRaw(std::string("Quillmark Background Music Service Version: ") + kVersionText);
  WriteRaw("Build B2A");
  WriteRaw("Computer Name: " + GetLocalComputerName());
  WriteRaw("Multicast Address: " + multicastIP);
  WriteRaw("Multicast Port: " + std::to_string(port));
  WriteRaw("Interface IP: " + interfaceIP);
  WriteRaw("TTL: " + std::to_string(ttl));
}

void WriteLog(const std::string& message) {
  std::shared_lock<std::shared_mutex> lock(engineLock);
  // The message is written as it stands: no formatting, no tag expansion.
  if (engine) engine->Push(false, message);
}

void ShutdownLogging() {
  WriteLog("Quillmark Background Music Service logging shutting down");
  std::unique_ptr<LogEngine> e;
  {
    std::unique_lock<std::shared_mutex> lock(engineLock);
    e = std::move(engine);
  }
  // Its end writes every queued line first.
  e.reset();
}

std::string GetLocalComputerName() {
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}
