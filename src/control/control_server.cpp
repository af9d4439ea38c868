#include "control/control_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <optional>
#include <system_error>

#include <asio.hpp>

#include "common/log.h"

namespace {

// As many pending connections as the system allows: bursts of connects do not wait.
constexpr int kListenBacklog = asio::socket_base::max_listen_connections;
// Pause of a listener after an accept error, so that a shortage is not retried in a spin.
constexpr std::chrono::milliseconds kAcceptBackoff{100};
// Shortest time between two log lines of the same recurring trouble.
constexpr std::chrono::minutes kRareLogInterval{1};
// Pause before a finished connection leaves the registry.
constexpr std::chrono::milliseconds kDisconnectPause{50};
constexpr std::size_t kPeerAddressLength = 20;
constexpr const char* kLocalClientAddress = "127.0.0.1";
constexpr const char* kClosedGracefully = "Connection Closed Gracefully.";
constexpr const char* kLineTooLong = "Max line length exceeded.";

// A log line for trouble that can recur thousands of times a second: written at most once per
// interval, with the number of repeats left out since the line before.
class RareLog {
public:
  void Write(const std::string& line) {
    const auto now = std::chrono::steady_clock::now();
    std::size_t repeats = 0;
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (next_ && now < *next_) {
        ++skipped_;
        return;
      }
      next_ = now + kRareLogInterval;
      repeats = skipped_;
      skipped_ = 0;
    }
    WriteLog(repeats == 0 ? line
                          : line + " (" + std::to_string(repeats) + " more since the last report)");
  }

private:
  std::mutex lock_;
  std::optional<std::chrono::steady_clock::time_point> next_;
  std::size_t skipped_ = 0;
};

// Sleeps for a pause, or until stop is requested.
void Pause(std::chrono::milliseconds pause, const std::stop_token& stop) {
  std::mutex m;
  std::condition_variable_any stopped;
  std::unique_lock<std::mutex> lock(m);
  stopped.wait_for(lock, stop, pause, [] { return false; });
}

}  // namespace

struct ControlServer::Listener {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  std::jthread thread;
};

struct ControlServer::RareLogs {
  RareLog acceptErrors;
  RareLog overCap;
};

struct ControlServer::Connection {
  explicit Connection(asio::ip::tcp::socket s) : socket(std::move(s)) {}

  // Closes the socket once; later calls do nothing.
  void Close() {
    std::lock_guard<std::mutex> guard(lock);
    if (closed) return;
    asio::error_code ec;
    socket.close(ec);
    closed = true;
  }
  bool Closed() {
    std::lock_guard<std::mutex> guard(lock);
    return closed;
  }
  // Wakes a read or wait on the socket from another thread; the own thread then closes it.
  void Interrupt() {
    std::lock_guard<std::mutex> guard(lock);
    if (!closed) ::shutdown(socket.native_handle(), SHUT_RDWR);
  }

  asio::ip::tcp::socket socket;
  std::string peeraddress;
  std::jthread thread;
  std::atomic<bool> finished{false};
  LineSplitter splitter;
  // When the first byte of the line being received arrived; empty between lines.
  std::optional<std::chrono::steady_clock::time_point> lineStarted;
  std::unique_ptr<ClientRecord> record;

private:
  // Guards the socket's open/closed state between its own thread and the server's stop.
  std::mutex lock;
  bool closed = false;
};

ControlServer::ControlServer(RequestProcessor process, std::uint16_t port,
                             std::chrono::seconds lineTimeLimit)
    : process_(std::move(process)),
      port_(port),
      lineTimeLimit_(lineTimeLimit),
      rareLogs_(std::make_unique<RareLogs>()) {}

ControlServer::~ControlServer() { SetActive(false); }

void ControlServer::InitServer() {
  reloadlist = false;
  SetActive(true);
}

void ControlServer::SetActive(bool active) {
  if (active) {
    if (active_) return;
    // IPv4 wildcard: the one every local client reaches.
    auto v4 = std::make_unique<Listener>();
    const asio::ip::tcp::endpoint v4end(asio::ip::tcp::v4(), port_);
    v4->acceptor.open(v4end.protocol());
    v4->acceptor.set_option(asio::socket_base::reuse_address(true));
    v4->acceptor.bind(v4end);
    v4->acceptor.listen(kListenBacklog);
    boundPort_ = v4->acceptor.local_endpoint().port();
    listeners_.push_back(std::move(v4));

    // IPv6 wildcard on the same port when the system has IPv6; its clients are all turned away.
    auto v6 = std::make_unique<Listener>();
    asio::error_code ec;
    const asio::ip::tcp::endpoint v6end(asio::ip::tcp::v6(), boundPort_);
    v6->acceptor.open(v6end.protocol(), ec);
    if (!ec) v6->acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) v6->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) v6->acceptor.bind(v6end, ec);
    if (!ec) v6->acceptor.listen(kListenBacklog, ec);
    if (!ec) listeners_.push_back(std::move(v6));

    active_ = true;
    for (auto& l : listeners_) {
      Listener* listener = l.get();
      listener->thread =
          std::jthread([this, listener](std::stop_token stop) { ListenLoop(*listener, stop); });
    }
    return;
  }

  if (!active_.exchange(false) && listeners_.empty()) return;
  for (auto& l : listeners_) l->thread.request_stop();
  for (auto& l : listeners_) {
    if (l->thread.joinable()) l->thread.join();
    asio::error_code ec;
    l->acceptor.close(ec);
  }

  std::list<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(connectionsLock_);
    connections.swap(connections_);
  }
  for (auto& c : connections) c->thread.request_stop();
  for (auto& c : connections)
    if (c->thread.joinable()) c->thread.join();
  connections.clear();
  // The connections' sockets belong to the listeners' I/O contexts: those go last.
  listeners_.clear();
}

std::vector<std::string> ControlServer::RegisteredClients() {
  std::vector<std::string> out;
  if (!Clients) return out;
  std::lock_guard<std::mutex> lock(Clients->lock);
  for (const ClientRecord* r : Clients->items) out.push_back(r->peeraddress);
  return out;
}

std::size_t ControlServer::ConnectionCount() {
  std::lock_guard<std::mutex> lock(connectionsLock_);
  return static_cast<std::size_t>(std::count_if(
      connections_.begin(), connections_.end(), [](const auto& c) { return !c->finished; }));
}

void ControlServer::ListenLoop(Listener& listener, std::stop_token stop) {
  // A blocked accept returns once its socket is shut down.
  const std::stop_callback wake(stop, [&listener] {
    ::shutdown(listener.acceptor.native_handle(), SHUT_RDWR);
  });
  while (!stop.stop_requested()) {
    asio::ip::tcp::socket socket(listener.io);
    asio::error_code ec;
    listener.acceptor.accept(socket, ec);
    if (stop.stop_requested()) break;
    if (ec == asio::error::interrupted || ec == asio::error::try_again) continue;
    if (ec) {
      // Out of descriptors, memory or buffers, or a connection gone before it was taken:
      // none of it is the end of the listener. It goes on until the server is switched off.
      rareLogs_->acceptErrors.Write("Application server listen exception: " + ec.message());
      if (ec != asio::error::connection_aborted) Pause(kAcceptBackoff, stop);
      continue;
    }
    try {
      Admit(std::make_shared<Connection>(std::move(socket)));
    } catch (const std::exception& e) {
      // The socket went with the failed admission; the listener goes on.
      WriteLog(std::string("Application server exception: ") + e.what());
    }
  }
}

void ControlServer::Admit(const std::shared_ptr<Connection>& conn) {
  asio::error_code ec;
  const auto remote = conn->socket.remote_endpoint(ec);
  conn->peeraddress = ec ? std::string() : remote.address().to_string();
  if (conn->peeraddress != kLocalClientAddress) {
    // Turned away here, before any byte and without a thread.
    WriteLog("Client connecting");
    WriteLog("Unauthorized client.  Client is not on local machine. Client is at " +
             conn->peeraddress + ". Disconnecting client");
    conn->Close();
    return;
  }

  ReapFinished();
  if (ConnectionCount() >= kMaxConnections) {
    rareLogs_->overCap.Write("Too many clients: " + std::to_string(kMaxConnections) +
                             " are served already. Disconnecting client");
    conn->Close();
    return;
  }

  WriteLog("Client connecting");
  std::lock_guard<std::mutex> lock(connectionsLock_);
  try {
    conn->thread =
        std::jthread([this, conn](std::stop_token stop) { RunConnection(conn, stop); });
  } catch (const std::system_error& e) {
    // Out of threads: this client goes, the service stays.
    WriteLog(std::string("Unable to start a thread for the client: ") + e.what() +
             ". Disconnecting client");
    conn->Close();
    return;
  }
  connections_.push_back(conn);
}

void ControlServer::ReapFinished() {
  std::list<std::shared_ptr<Connection>> done;
  {
    std::lock_guard<std::mutex> lock(connectionsLock_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->finished) {
        done.push_back(*it);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : done)
    if (c->thread.joinable()) c->thread.join();
}

void ControlServer::RunConnection(const std::shared_ptr<Connection>& conn, std::stop_token stop) {
  {
    // A read or wait on the socket returns once it is shut down.
    const std::stop_callback wake(stop, [&conn] { conn->Interrupt(); });
    try {
      ServerConnect(*conn);
      while (!conn->Closed()) ServerExecute(*conn);
    } catch (const std::exception& e) {
      ServerException(*conn, e.what());
    }
  }
  conn->Close();
  ServerDisconnect(*conn, stop);
  conn->finished = true;
}

void ControlServer::ServerConnect(Connection& conn) {
  WriteLog("Adding client");
  conn.record = std::make_unique<ClientRecord>();
  conn.record->peeraddress = conn.peeraddress.substr(0, kPeerAddressLength);
  conn.record->state = csWelcomePending;
  if (Clients) {
    // The earlier record of this address leaves and the new one comes in as one step, so two
    // clients connecting at once cannot both stay registered.
    std::lock_guard<std::mutex> lock(Clients->lock);
    auto& items = Clients->items;
    const auto same = std::find_if(items.begin(), items.end(), [&](const ClientRecord* r) {
      return r->peeraddress == conn.record->peeraddress;
    });
    if (same != items.end()) items.erase(same);
    items.push_back(conn.record.get());
    reloadlist = true;
  }
  WriteLog("Client added");
}

void ControlServer::ServerExecute(Connection& conn) {
  if (!active_) {
    WriteLog("Invalid status, disconnecting");
    conn.Close();
    return;
  }
  if (conn.record->state == csWelcomePending) {
    WriteLog("Sending welcome");
    WriteLine(conn, kWelcomeLine);
    conn.record->state = csReadingRequests;
    return;
  }
  if (conn.record->state != csReadingRequests) return;

  std::string raw;
  std::string error;
  if (!ReadLine(conn, raw, error)) {
    if (!error.empty()) WriteLog("Error reading stream: " + error);
    // The peer is gone, the rest of an over-long line can never be told apart from the next
    // request, or a started line never ended: either way this connection is over.
    conn.Close();
    return;
  }

  if (raw.size() <= kIgnoredLineLength) return;
  if (!active_) {
    WriteLog("Error: Not Connected");
    return;
  }
  std::string reply;
  if (process_(FromWireText(raw), reply)) {
    if (!IsPolledReply(reply)) WriteLog("Sending response: " + reply);
    WriteLine(conn, reply);
  }
}

bool ControlServer::ReadLine(Connection& conn, std::string& raw, std::string& error) {
  while (true) {
    const LineSplitter::SplitResult r = conn.splitter.Next(raw);
    if (r == LineSplitter::SplitResult::line) {
      conn.lineStarted.reset();
      return true;
    }
    if (r == LineSplitter::SplitResult::tooLong) {
      error = kLineTooLong;
      return false;
    }
    // Between lines the wait has no end; a started line has to be finished in time.
    const auto now = std::chrono::steady_clock::now();
    int timeout = -1;
    if (conn.splitter.Pending() > 0) {
      if (!conn.lineStarted) conn.lineStarted = now;
      const auto left = *conn.lineStarted + lineTimeLimit_ - now;
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(
          0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
    pollfd p{conn.socket.native_handle(), POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      WriteLog("Client did not finish its request line within " +
               std::to_string(lineTimeLimit_.count()) + " seconds. Disconnecting client");
      return false;
    }
    char buffer[4096];
    asio::error_code ec;
    const std::size_t n = conn.socket.read_some(asio::buffer(buffer), ec);
    if (ec) {
      error = ec == asio::error::eof ? kClosedGracefully : ec.message();
      return false;
    }
    conn.splitter.Append(buffer, n);
  }
}

void ControlServer::WriteLine(Connection& conn, const std::string& text) {
  asio::write(conn.socket, asio::buffer(FrameLine(text)));
}

void ControlServer::ServerDisconnect(Connection& conn, std::stop_token stop) {
  // Cut short when the server is switched off: the registry goes with it.
  Pause(kDisconnectPause, stop);
  if (!conn.record) return;
  if (Clients) {
    std::lock_guard<std::mutex> lock(Clients->lock);
    auto& items = Clients->items;
    items.erase(std::remove(items.begin(), items.end(), conn.record.get()), items.end());
  }
  conn.record.reset();
  reloadlist = true;
}

void ControlServer::ServerException(Connection& conn, const std::string& message) {
  WriteLog("Application server exception: " + message);
  conn.Close();
}
