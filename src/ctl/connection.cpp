/*
 * Talks to the service over one TCP connection, one line at a time, with a deadline on every wait.
 * A private io_context drives each asynchronous connect or read, and RunFor pumps it until the
 * handler sets its done flag or time runs out. The constructor connects, throws NotTheService when
 * ForeignServiceProblem returns text, and reads the welcome line. Exchange writes one framed
 * request and returns the next reply line, while the LineSplitter keeps any bytes past that line
 * for later.
 */
#include "ctl/connection.h"

#include <asio.hpp>

#include "common/protocol.h"
#include "platform/socket_owner.h"

namespace {

// Whole seconds plus one truncated tenth when milliseconds are left over: 2000 gives "2 s", 2500
// gives "2.5 s" and 1050 gives "1.0 s".
std::string Seconds(std::chrono::milliseconds t) {
  const auto ms = t.count();
  return std::to_string(ms / 1000) + (ms % 1000 ? "." + std::to_string(ms % 1000 / 100) : "") + " s";
}

std::string NoReplyText(std::chrono::milliseconds timeout) {
  return "the service did not answer within " + Seconds(timeout);
}

}  // namespace

struct CtlConnection::FileState {
  asio::io_context io;
  asio::ip::tcp::socket socket{io};
  LineSplitter lines{kMaxReplyLineLength};
  std::chrono::milliseconds replyTimeout{0};

  // Runs the pending operation until it completes or timeout passes; false on timeout (the
  // operation is then cancelled and the socket closed).
  bool RunFor(std::chrono::milliseconds timeout, const bool& done) {
    // restart lets the context run again after an earlier run stopped it. The loop checks the flag
    // again because run_one_until can return after a handler that did not set it.
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done && std::chrono::steady_clock::now() < deadline)
      io.run_one_until(deadline);
    if (done) return true;
    asio::error_code ignored;
    // Closing makes the pending handler complete as aborted, and run() executes it now, while the
    // done flag, result and buffer it refers to still exist in the caller.
    socket.close(ignored);  // cancels the operation
    io.restart();
    io.run();
    return false;
  }
};

CtlConnection::CtlConnection(std::uint16_t port, std::chrono::milliseconds connectTimeout,
                               std::chrono::milliseconds replyTimeout)
    : state_(std::make_unique<FileState>()) {
  state_->replyTimeout = replyTimeout;
  const asio::ip::tcp::endpoint service(asio::ip::make_address_v4(kControlHost), port);
  bool done = false;
  asio::error_code result;
  state_->socket.async_connect(service, [&](const asio::error_code& ec) {
    result = ec;
    done = true;
  });
  if (!state_->RunFor(connectTimeout, done))
    throw NoAnswer("the service did not accept a connection within " +
                    Seconds(connectTimeout));
  if (result) throw NoAnswer("cannot connect to the service: " + result.message());
  asio::error_code ec;
  const auto local = state_->socket.local_endpoint(ec);
  if (ec) throw NoAnswer("cannot connect to the service: " + ec.message());
  if (const std::string problem = ForeignServiceProblem(local.port(), port); !problem.empty())
    throw NotTheService(problem);
  // Read and dropped, so that the first Exchange gets the reply to its own request and not the
  // welcome.
  ReadLine();  // the welcome line, not looked at
}

CtlConnection::~CtlConnection() {
  // Errors are ignored here because the socket may already have been closed by a timeout in
  // RunFor.
  asio::error_code ignored;
  state_->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  state_->socket.close(ignored);
}

std::string CtlConnection::ReadLine() {
  const auto timeout = state_->replyTimeout;
  // One deadline covers the whole line. With replyTimeout at 5000 ms and 3 s already spent on
  // partial reads, the next read gets only the 2 s that are left.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  for (;;) {
    // A line already buffered by an earlier read is returned without touching the socket.
    switch (state_->lines.Next(line)) {
      case LineSplitter::SplitResult::line:
        return FromWireText(line);
      case LineSplitter::SplitResult::tooLong:
        throw NoAnswer("the service sent a line longer than " + std::to_string(kMaxReplyLineLength) +
                       " characters");
      case LineSplitter::SplitResult::needMore:
        break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw NoAnswer(NoReplyText(timeout));
    char chunk[4096];
    bool done = false;
    asio::error_code result;
    std::size_t got = 0;
    state_->socket.async_read_some(asio::buffer(chunk),
                                   [&](const asio::error_code& ec, std::size_t n) {
                                     result = ec;
                                     got = n;
                                     done = true;
                                   });
    if (!state_->RunFor(left, done)) throw NoAnswer(NoReplyText(timeout));
    if (result == asio::error::eof) throw NoAnswer("the service closed the connection");
    if (result) throw NoAnswer("reading from the service failed: " + result.message());
    state_->lines.Append(chunk, got);
  }
}

std::string CtlConnection::Exchange(const std::string& request) {
  const std::string out = FrameLine(request);
  asio::error_code ec;
  asio::write(state_->socket, asio::buffer(out), ec);
  if (ec) throw NoAnswer("sending to the service failed: " + ec.message());
  return ReadLine();
}
