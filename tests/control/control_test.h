// Helpers of the control tests: a service folder with its log, and a plain socket client.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "common/test_folder.h"
#include "common/log.h"
#include "common/session_descriptions.h"
#include "common/settings_store.h"
#include "control/command_handlers.h"
#include "platform/capture.h"

// Waits for a condition, checking every 20 ms, for at most 10 s; a guard against hangs only.
inline bool WaitFor(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// A temporary application folder with fresh default settings and a running log.
class ServiceFolder {
public:
  ServiceFolder()
      : store_(folder_.path() + kSettingsFileName),
        descriptions_(FirstSessionVersion()),
        handlers_(CommandContext{store_, [this] { return streamState.load(); }, [] { return GetAudioDevices(); },
                                 [this] { return streamFigures; }, descriptions_}) {
    store_.SetChangeListener([this](bool restart) {
      if (restart) restartRequested = true;
    });
    InitLogging(folder_.path());
  }
  ~ServiceFolder() {
    ShutdownLogging();
    if (immutable_) SetImmutable(false);
  }

  SettingsStore& Store() { return store_; }
  SessionDescriptions& Descriptions() { return descriptions_; }
  CommandHandlers& Handlers() { return handlers_; }
  // The settings in force.
  ServiceSettings Values() const { return store_.Snapshot(); }
  // Changes the settings in force without saving them.
  void Set(const std::function<void(ServiceSettings&)>& change) {
    ServiceSettings s = store_.Snapshot();
    change(s);
    store_.Replace(s);
  }
  // What the service body would see.
  std::atomic<bool> restartRequested{false};
  std::atomic<StreamState> streamState{ssOff};
  StreamStatus streamFigures;  // what the status board holds (set before a request)

  const TempFolder& folder() const { return folder_; }
  std::string SettingsText() const { return folder_.Read(kSettingsFileName); }
  bool SettingsExists() const { return std::filesystem::exists(folder_.path() + kSettingsFileName); }

  static constexpr const char* kLoggingShutDown =
      "Quillmark Background Music Service logging shutting down";

  // Log messages so far, without their time stamps and the closing line of the log.
  std::vector<std::string> Messages() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder_.path() + "logs", ec))
      if (e.path().extension() == ".log") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (const auto& n : names) {
      for (const auto& line : TempFolder::Lines(folder_.Read("logs/" + n))) {
        // "yyyy-mm-dd hh:mm:ss " in front of every stamped line.
        if (line.size() >= 20 && line[4] == '-' && line[13] == ':' && line[19] == ' ' &&
            line.substr(20) != kLoggingShutDown)
          out.push_back(line.substr(20));
      }
    }
    return out;
  }
  bool HasMessage(const std::string& m) const {
    const auto all = Messages();
    return std::find(all.begin(), all.end(), m) != all.end();
  }
  bool WaitForMessage(const std::string& m) const {
    return WaitFor([&] { return HasMessage(m); });
  }
  std::size_t CountStartingWith(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& m : Messages())
      if (m.rfind(prefix, 0) == 0) ++n;
    return n;
  }

  // Makes the settings file impossible to write, also for root (immutable flag).
  void MakeSettingsReadOnly() {
    if (!SettingsExists()) SettingsStore::SaveFile(folder_.path() + kSettingsFileName, Values());
    chmod((folder_.path() + kSettingsFileName).c_str(), 0444);
    immutable_ = SetImmutable(true);
  }

private:
  bool SetImmutable(bool on) const {
    const std::string path = folder_.path() + kSettingsFileName;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return ok;
  }

  TempFolder folder_;
  SettingsStore store_;
  SessionDescriptions descriptions_;
  CommandHandlers handlers_;
  bool immutable_ = false;
};

// A blocking TCP client with a receive time-out, so that no test can hang.
class TestClient {
public:
  TestClient() = default;
  ~TestClient() { Close(); }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Connects to 127.0.0.1:port from bindAddress (an IPv4 text).
  bool Connect(std::uint16_t port, const char* bindAddress = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    SetTimeout();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, bindAddress, &local.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    return connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
  }
  // Connects to [::1]:port.
  bool Connect6(std::uint16_t port) {
    fd_ = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    SetTimeout();
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    to.sin6_addr = in6addr_loopback;
    return connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
  }

  bool Send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next line including its CR LF; nothing when the connection ends (or the guard
  // time-out passes) first.
  std::optional<std::string> ReadLine() {
    while (true) {
      const auto lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buffer_.substr(0, lf + 1);
        buffer_.erase(0, lf + 1);
        return line;
      }
      if (!Fill()) return std::nullopt;
    }
  }
  // The next line without its CR LF (which must be there).
  std::string Line() {
    const auto l = ReadLine();
    if (!l || l->size() < 2 || l->substr(l->size() - 2) != "\r\n") return "<no line>";
    return l->substr(0, l->size() - 2);
  }
  // Sends a request line and returns the reply line.
  std::string Exchange(const std::string& request) {
    Send(request + "\r\n");
    return Line();
  }

  // True when the peer closed the connection; everything that arrived before is in received.
  bool ReadUntilClosed(std::string& received) {
    while (Fill()) {
    }
    received = buffer_;
    return closed_;
  }

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

private:
  void SetTimeout() {
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  }
  bool Fill() {
    char b[4096];
    const ssize_t n = recv(fd_, b, sizeof(b), 0);
    if (n > 0) {
      buffer_.append(b, static_cast<std::size_t>(n));
      return true;
    }
    closed_ = n == 0 || errno == ECONNRESET;
    return false;
  }

  int fd_ = -1;
  std::string buffer_;
  bool closed_ = false;
};
