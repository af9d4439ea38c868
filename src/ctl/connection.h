// tolvanectl's connection to the service: one TCP connection to 127.0.0.1:17551, the welcome
// line read, then one request line and its reply line at a time. Every wait has a deadline,
// so a service that does not answer (or a listener that accepts and stays silent) ends the
// command instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

// No service answered in time, or the connection broke.
class NoAnswer : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CtlConnection {
 public:
  // Connects within connectTimeout and reads the welcome line within replyTimeout. Throws
  // NoAnswer when either fails.
  CtlConnection(std::uint16_t port, std::chrono::milliseconds connectTimeout,
                 std::chrono::milliseconds replyTimeout);
  ~CtlConnection();
  CtlConnection(const CtlConnection&) = delete;
  CtlConnection& operator=(const CtlConnection&) = delete;

  // Sends request as one line and returns the reply line (bytes above 0x7F as U+FFFD).
  // Throws NoAnswer when no whole line comes back within the reply deadline.
  std::string Exchange(const std::string& request);

 private:
  std::string ReadLine();
  struct FileState;
  std::unique_ptr<FileState> state_;
};
