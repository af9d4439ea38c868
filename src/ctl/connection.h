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

// The program listening on the control port belongs to neither root, nor the service user,
// nor the user running tolvanectl: it is not talked to.
class NotTheService : public NoAnswer {
 public:
  using NoAnswer::NoAnswer;
};

class CtlConnection {
 public:
  // Connects within connectTimeout, makes sure the program at the other end is the service's
  // (NotTheService otherwise) and reads the welcome line within replyTimeout. Throws NoAnswer
  // when connecting or reading fails.
  CtlConnection(std::uint16_t port, std::chrono::milliseconds connectTimeout,
                 std::chrono::milliseconds replyTimeout);
  ~CtlConnection();
  CtlConnection(const CtlConnection&) = delete;
  CtlConnection& operator=(const CtlConnection&) = delete;

  // Sends request as one line (characters above U+007F as character references) and returns
  // the reply line (UTF-8; a byte that is not part of it as U+FFFD).
  // Throws NoAnswer when no whole line comes back within the reply deadline.
  std::string Exchange(const std::string& request);

 private:
  std::string ReadLine();
  struct FileState;
  std::unique_ptr<FileState> state_;
};
