/*
 * Sends log lines through spdlog. InitLogging builds one engine from a single-worker queue, a file
 * sink and, in a terminal, a standard-error sink, then installs it under engineLock. WriteLog and
 * WriteRaw take the lock shared and drop the line when no engine is installed. LogSystemInfo and
 * LogStartupBanner write unstamped report lines. ShutdownLogging detaches the engine and lets the
 * queue drain outside the lock.
 */
#include "common/log.h"

#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <shared_mutex>
#include <sstream>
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
    // Lines from the raw logger get no time stamp, and VisibleText is applied to every line before
    // it reaches standard error.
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
  // Without those variables, only a standard error that is a terminal counts as foreground; output
  // sent to a file or pipe does not.
  return isatty(STDERR_FILENO) == 1;
}

// The log engine: one queue and one worker thread, so lines keep their order. `stamped`
// writes message lines, `raw` the system information and banner lines.
struct LogEngine {
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::vector<spdlog::sink_ptr> sinks;  // the files first, then the terminal when there is one
  std::shared_ptr<spdlog::async_logger> stamped;
  std::shared_ptr<spdlog::async_logger> raw;
};

// Writers hold engineLock shared, so many threads can log at once, while InitLogging and
// ShutdownLogging swap engine under the exclusive lock.
std::shared_mutex engineLock;
std::unique_ptr<LogEngine> engine;

std::shared_ptr<spdlog::async_logger> MakeLogger(const std::string& name, const LogEngine& e) {
  auto logger = std::make_shared<spdlog::async_logger>(
      name, e.sinks.begin(), e.sinks.end(), e.pool, spdlog::async_overflow_policy::block);
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);  // every line reaches the disk at once
  return logger;
}

void WriteRaw(const std::string& line) {
  std::shared_lock<std::shared_mutex> lock(engineLock);
  if (engine) engine->raw->log(spdlog::level::info, spdlog::string_view_t(line));
}

std::string Heading(const std::string& title) {
  const size_t width = 60;
  // Centres the title in a row of 60 '=' characters. A 7-character title gives side (60-7-2)/2 =
  // 25, so 25 '=', then the padded title (34 characters), then 26 more '='.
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
    // A value quoted with ' or " loses its first and last characters; any other value is kept as
    // written.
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
    // The value starts two characters after the colon, skipping ": ". A line that ends at the
    // colon gives an empty value.
    std::string value = colon + 1 < line.size() ? line.substr(colon + 2) : std::string();
    if (key == "processor") ++count;
    // Each "processor" line starts a new processor. Only fields seen while count is 1 are kept, so
    // the report shows the first processor while count ends as the total.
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
    // Each line is read as a name and a number. Dropping the last character of the name removes
    // its colon ("MemTotal:" becomes "MemTotal"); the values are in kB, hence the multiplications
    // by 1024.
    if (ls >> key >> value) kb[key.substr(0, key.size() - 1)] = value;
  }
  const unsigned long long total = kb["MemTotal"] * 1024ULL;
  const unsigned long long avail = kb["MemAvailable"] * 1024ULL;
  // Load is the used share: 16 GiB total with 4 GiB available gives 100 - 25 = 75. A missing
  // MemTotal gives 0 rather than a division by zero.
  const unsigned load = total ? static_cast<unsigned>(100 - avail * 100 / total) : 0;
  lines.push_back("Memory load: " + std::to_string(load) + "%");
  lines.push_back("Total physical memory: " + Megabytes(total));
  lines.push_back("Available physical memory: " + Megabytes(avail));
  lines.push_back("Total swap: " + Megabytes(kb["SwapTotal"] * 1024ULL));
  lines.push_back("Available swap: " + Megabytes(kb["SwapFree"] * 1024ULL));
  struct statvfs fsinfo{};
  // Disk figures describe the file system that holds the application folder, or the current folder
  // when none is given. When statvfs fails, the disk lines are left out.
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
  // "logs/" is appended directly, so appFolder needs its trailing '/'; for example, "/opt/app/"
  // gives "/opt/app/logs/".
  const std::string folder = appFolder + "logs/";
  std::error_code ec;
  std::filesystem::create_directory(folder, ec);  // an existing folder is no error

  auto e = std::make_unique<LogEngine>();
  // A queue of 8192 messages served by one worker thread keeps the lines of both loggers in the
  // order they were queued.
  e->pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
  auto files = std::make_shared<LogFileSink>(folder, kLogFileMaxSize, kLogFilesKept);
  // A folder that cannot be written leaves the service without a log; it runs on.
  files->Start();
  e->sinks.push_back(files);
  if (InForegroundOfTerminal()) e->sinks.push_back(std::make_shared<TerminalSink>());
  e->stamped = MakeLogger("tolvane", *e);
  e->raw = MakeLogger(LogFileSink::kRawLoggerName, *e);

  // The engine is fully built before the exclusive lock is taken, so writers wait only for the
  // pointer swap.
  std::unique_lock<std::shared_mutex> lock(engineLock);
  engine = std::move(e);
}

void LogSystemInfo(const std::string& appFolder) {
  // All three blocks are built first, then written line by line in the order OS, CPU, memory.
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
  if (engine) engine->stamped->log(spdlog::level::info, spdlog::string_view_t(message));
}

void ShutdownLogging() {
  // Written while the engine is still installed, so the line is queued before the drain.
  WriteLog("Quillmark Background Music Service logging shutting down");
  std::unique_ptr<LogEngine> e;
  {
    std::unique_lock<std::shared_mutex> lock(engineLock);
    e = std::move(engine);
  }
  // A second call, or a call made without InitLogging, finds no engine and returns.
  if (!e) return;
  // Dropping the loggers and then the pool lets the worker write every queued line first.
  e->stamped.reset();
  e->raw.reset();
  e->pool.reset();
}

std::string GetLocalComputerName() {
  char name[256] = {};
  // A failed gethostname gives an empty name. The buffer is zeroed and one byte longer than the
  // size passed, so a cut-off name stays terminated.
  if (gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}
