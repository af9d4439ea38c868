// A stand-in for the service's control server, for tests: listens on 127.0.0.1 (an ephemeral
// port unless one is given), greets each client with the welcome line, records every line it
// reads and answers requests with whatever the test's script returns. One client at a time,
// on a thread of its own. Runs only inside the tests' private network namespace.
// Made with greet false it accepts and never sends a byte: a service that hangs.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class ScriptedServer {
public:
  // Answer to one request line; nullopt: no answer; "" with closeAfter: close the connection.
  struct Answer {
    std::optional<std::string> line;
    bool closeAfter = false;
  };
  using Script = std::function<Answer(const std::string& request)>;

  static constexpr const char* kWelcome =
      "<VXSERVER><VXOBJECT NAME=\"WELCOME\"></VXOBJECT><VXCOMMAND NAME=\"WELCOME\"></VXCOMMAND>"
      "<VERSION NUMBER=\"3.0\" ID=\"VXSNDCRD\"></VERSION></VXSERVER>";

  explicit ScriptedServer(Script script, unsigned short port = 0, bool greet = true)
      : script_(std::move(script)), greet_(greet) {
    Listen(port);
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedServer() { Stop(); }

  unsigned short Port() const { return port_; }

  // Every line read so far (all connections), terminators removed.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Request lines longer than 5 characters, the ones the service answers.
  std::vector<std::string> Requests() {
    std::vector<std::string> result;
    for (const auto& line : Lines())
      if (line.size() > 5) result.push_back(line);
    return result;
  }
  int Connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
  }
  // Waits (at most 5 s) until n lines have been read.
  bool WaitForLines(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return lines_.size() >= n; });
  }
  // Waits (at most 5 s) until the current client, if any, has been dropped.
  bool WaitForNoClient() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return !clientOpen_; });
  }
  void SetScript(Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
  }
  // Closes the current client's connection from the server's side.
  void DropClient() {
    dropClient_ = true;
    WaitForNoClient();
    dropClient_ = false;
  }
  // Stops listening and drops the client; the port is free afterwards.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
  }

  // Builds the reply envelope for a command around a result element.
  static std::string Reply(const std::string& command, const std::string& result) {
    return "<VXAPPSERVER><VXOBJECT NAME=\"MAIN\"></VXOBJECT><VXCOMMAND NAME=\"" + command +
           "\"></VXCOMMAND>" + result + "</VXAPPSERVER>";
  }
  static constexpr const char* kSuccess = "<STATUS OSTATUS=\"0\"></STATUS>";
  static constexpr const char* kInvalidSettings =
      "<STATUS OSTATUS=\"E\" CODE=\"-1001\" MESSAGE=\"WARNING: Invalid settings\"></STATUS>";

  // The command name of a request line (first attribute of its second element).
  static std::string CommandOf(const std::string& request) {
    const std::size_t at = request.find("<VXCOMMAND NAME=\"");
    if (at == std::string::npos) return {};
    const std::size_t from = at + std::strlen("<VXCOMMAND NAME=\"");
    return request.substr(from, request.find('"', from) - from);
  }

private:
  void Listen(unsigned short port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listener_, 4) != 0)
      throw std::runtime_error(std::string("scripted server: ") + std::strerror(errno));
    socklen_t len = sizeof(addr);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }

  void Run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++connections_;
        clientOpen_ = true;
      }
      Serve(client);
      close(client);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        clientOpen_ = false;
      }
      changed_.notify_all();
    }
  }

  static bool SendLine(int fd, const std::string& line) {
    const std::string out = line + "\r\n";
    return send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
  }

  void Serve(int client) {
    if (greet_ && !SendLine(client, kWelcome)) return;
    std::string pending;
    while (!stop_ && !dropClient_) {
      pollfd p{client, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char chunk[4096];
      const ssize_t n = recv(client, chunk, sizeof(chunk), 0);
      if (n <= 0) return;
      pending.append(chunk, static_cast<std::size_t>(n));
      std::size_t lf;
      while ((lf = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, lf);
        pending.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Script script;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(line);
          script = script_;
        }
        changed_.notify_all();
        if (line.size() <= 5) continue;
        const Answer answer = script(line);
        if (answer.line && !SendLine(client, *answer.line)) return;
        if (answer.closeAfter) return;
      }
    }
  }

  Script script_;
  const bool greet_;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> dropClient_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  int connections_ = 0;
  bool clientOpen_ = false;
};
