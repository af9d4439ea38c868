#include "control/qmmappserver.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <system_error>

#include <asio.hpp>

#include "common/vxlogging.h"
#include "control/mainfunctions.h"

namespace {

// Backlog passed to listen for both the IPv4 and the IPv6 listener.
constexpr int kListenBacklog = 15;
constexpr std::size_t kPeerAddressLength = 20;
// Compared as text, so a loopback client on the IPv6 listener ("::1") does not match and is turned
// away.
constexpr const char* kLocalClientAddress = "127.0.0.1";
constexpr const char* kClosedGracefully = "Connection Closed Gracefully.";
constexpr const char* kLineTooLong = "Max line length exceeded.";

}  // namespace

// The acceptor's io context also owns every socket it accepts, so a listener has to outlive its
// connections.
struct TQMMAppServer::TListener {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  std::thread thread;
};

// Shared between the connection's own thread and SetActive(false), which reads closed under lock
// to decide whether to shut the socket down.
struct TQMMAppServer::TConnection {
  explicit TConnection(asio::ip::tcp::socket s) : socket(std::move(s)) {}

  asio::ip::tcp::socket socket;
  std::thread thread;
  // Set as RunConnection's last step, after the record has left the registry; ReapFinished joins
  // only connections with this set.
  std::atomic<bool> finished{false};
  // Guards the socket's open/closed state between its own thread and the server's stop.
  std::mutex lock;
  bool closed = false;
  // Keeps bytes received past the end of one line for the next ServerExecute call.
  TLineSplitter splitter;
  std::unique_ptr<TAppClientRec> record;
};

TQMMAppServer::TQMMAppServer(std::uint16_t port) : port_(port) {}

TQMMAppServer::~TQMMAppServer() { SetActive(false); }

void TQMMAppServer::InitServer() {
  reloadlist = false;
  SetActive(true);
}

// On: the IPv4 steps use asio's throwing overloads, so a failure there propagates; boundPort_
// takes the port actually bound, which differs from port_ when port_ is 0.
void TQMMAppServer::SetActive(bool active) {
  if (active) {
    if (active_) return;
    // IPv4 wildcard: the one every local client reaches.
    auto v4 = std::make_unique<TListener>();
    const asio::ip::tcp::endpoint v4end(asio::ip::tcp::v4(), port_);
    v4->acceptor.open(v4end.protocol());
    v4->acceptor.set_option(asio::socket_base::reuse_address(true));
    v4->acceptor.bind(v4end);
    v4->acceptor.listen(kListenBacklog);
    boundPort_ = v4->acceptor.local_endpoint().port();
    listeners_.push_back(std::move(v4));

    // IPv6 wildcard on the same port when the system has IPv6; its clients are all turned away.
    auto v6 = std::make_unique<TListener>();
    asio::error_code ec;
    const asio::ip::tcp::endpoint v6end(asio::ip::tcp::v6(), boundPort_);
    v6->acceptor.open(v6end.protocol(), ec);
    // Without v6_only the IPv6 socket could also take IPv4 traffic on this port and clash with the
    // IPv4 bind.
    if (!ec) v6->acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) v6->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) v6->acceptor.bind(v6end, ec);
    if (!ec) v6->acceptor.listen(kListenBacklog, ec);
    // On any IPv6 error the listener is dropped without a log and the server runs on IPv4 alone.
    if (!ec) listeners_.push_back(std::move(v6));

    // Set before the threads start because ListenLoop runs only while active_ is true.
    active_ = true;
    for (auto& l : listeners_) {
      TListener* listener = l.get();
      listener->thread = std::thread([this, listener] { ListenLoop(*listener); });
    }
    return;
  }

  // exchange clears active_ at once, so listen loops and ServerExecute see the stop; it returns
  // early only when the server was already off with nothing left to tear down.
  if (!active_.exchange(false) && listeners_.empty()) return;
  // A blocked accept returns once its socket is shut down.
  for (auto& l : listeners_) ::shutdown(l->acceptor.native_handle(), SHUT_RDWR);
  for (auto& l : listeners_) {
    if (l->thread.joinable()) l->thread.join();
    asio::error_code ec;
    l->acceptor.close(ec);
  }

  // The list is taken out under the lock, so the joins below run without holding connectionsLock_.
  std::list<std::shared_ptr<TConnection>> connections;
  {
    std::lock_guard<std::mutex> lock(connectionsLock_);
    connections.swap(connections_);
  }
  // Shuts down only sockets not yet closed, under the connection's lock, so it never touches a
  // descriptor the connection's own thread has already closed.
  for (auto& c : connections) {
    std::lock_guard<std::mutex> lock(c->lock);
    if (!c->closed) ::shutdown(c->socket.native_handle(), SHUT_RDWR);
  }
  for (auto& c : connections)
    if (c->thread.joinable()) c->thread.join();
  connections.clear();
  // The connections' sockets belong to the listeners' I/O contexts: those go last.
  listeners_.clear();
}

std::vector<std::string> TQMMAppServer::RegisteredClients() {
  std::vector<std::string> out;
  if (!Clients) return out;
  std::lock_guard<std::mutex> lock(Clients->lock);
  for (const TAppClientRec* r : Clients->items) out.push_back(r->peeraddress);
  return out;
}

void TQMMAppServer::ListenLoop(TListener& listener) {
  while (active_) {
    asio::ip::tcp::socket socket(listener.io);
    asio::error_code ec;
    listener.acceptor.accept(socket, ec);
    // After the shutdown in SetActive, accept fails; checking active_ first keeps that from being
    // logged as an error.
    if (!active_) break;
    if (ec) {
      if (ec == asio::error::interrupted || ec == asio::error::connection_aborted ||
          ec == asio::error::try_again)
        continue;
      WriteLog("Application server listen exception: " + ec.message());
      break;  // no further clients on this address
    }
    auto conn = std::make_shared<TConnection>(std::move(socket));
    // Finished connections are joined only here, when the next client is accepted, or by
    // SetActive(false).
    ReapFinished();
    std::lock_guard<std::mutex> lock(connectionsLock_);
    conn->thread = std::thread([this, conn] { RunConnection(conn); });
    connections_.push_back(conn);
  }
}

void TQMMAppServer::ReapFinished() {
  std::list<std::shared_ptr<TConnection>> done;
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

// However the connection ends, its socket is closed exactly once, then ServerDisconnect removes
// its record, and only then is finished set.
void TQMMAppServer::RunConnection(const std::shared_ptr<TConnection>& conn) {
  bool accepted = false;
  try {
    accepted = ServerConnect(*conn);
    if (accepted) {
      while (true) {
        {
          std::lock_guard<std::mutex> lock(conn->lock);
          if (conn->closed) break;
        }
        ServerExecute(*conn);
      }
    }
  } catch (const std::exception& e) {
    ServerException(*conn, e.what());
  } catch (...) {
    ServerException(*conn, "Unknown error");
  }
  {
    std::lock_guard<std::mutex> lock(conn->lock);
    if (!conn->closed) {
      asio::error_code ec;
      conn->socket.close(ec);
      conn->closed = true;
    }
  }
  ServerDisconnect(*conn);
  conn->finished = true;
}

// Returns false for a non-local peer, after closing its socket; RunConnection then skips the
// request loop.
bool TQMMAppServer::ServerConnect(TConnection& conn) {
  WriteLog("Client connecting");
  asio::error_code ec;
  const auto remote = conn.socket.remote_endpoint(ec);
  const std::string peer = ec ? std::string() : remote.address().to_string();
  if (peer != kLocalClientAddress) {
    WriteLog("Unauthorized client.  Client is not on local machine. Client is at " + peer +
             ". Disconnecting client");
    std::lock_guard<std::mutex> lock(conn.lock);
    conn.socket.close(ec);
    conn.closed = true;
    return false;
  }

  WriteLog("Adding client");
  conn.record = std::make_unique<TAppClientRec>();
  conn.record->peeraddress = peer.substr(0, kPeerAddressLength);
  // 4 means welcome pending and 3 means reading requests, as ServerExecute tests them.
  conn.record->state = 4;
  if (Clients) {
    {
      std::lock_guard<std::mutex> lock(Clients->lock);
      auto& items = Clients->items;
      const auto same = std::find_if(items.begin(), items.end(), [&](const TAppClientRec* r) {
        return r->peeraddress == conn.record->peeraddress;
      });
      if (same != items.end()) items.erase(same);
    }
    std::lock_guard<std::mutex> lock(Clients->lock);
    Clients->items.push_back(conn.record.get());
    reloadlist = true;
  }
  WriteLog("Client added");
  return true;
}

void TQMMAppServer::ServerExecute(TConnection& conn) {
  if (!active_) {
    WriteLog("Invalid status, disconnecting");
    std::lock_guard<std::mutex> lock(conn.lock);
    asio::error_code ec;
    conn.socket.close(ec);
    conn.closed = true;
    return;
  }
  if (conn.record->state == 4) {
    WriteLog("Sending welcome");
    WriteLine(conn, kWelcomeLine);
    conn.record->state = 3;
    return;
  }
  if (conn.record->state != 3) return;

  // Read one line.
  std::string raw;
  std::string error;
  // Next hands out a line from buffered bytes first; the socket is read only when no complete line
  // is buffered, and read_some blocks until data arrives or the socket is shut down.
  while (error.empty()) {
    const TLineSplitter::TResult r = conn.splitter.Next(raw);
    if (r == TLineSplitter::TResult::line) break;
    if (r == TLineSplitter::TResult::tooLong) {
      error = kLineTooLong;
      break;
    }
    char buffer[4096];
    asio::error_code ec;
    const std::size_t n = conn.socket.read_some(asio::buffer(buffer), ec);
    if (ec) {
      error = ec == asio::error::eof ? kClosedGracefully : ec.message();
      break;
    }
    conn.splitter.Append(buffer, n);
  }
  if (!error.empty()) {
    WriteLog("Error reading stream: " + error);
    // The peer is gone, or the rest of an over-long line can never be told apart from the
    // next request: either way this connection is over.
    std::lock_guard<std::mutex> lock(conn.lock);
    asio::error_code ec;
    conn.socket.close(ec);
    conn.closed = true;
    return;
  }

  // Lines of kIgnoredLineLength bytes or fewer get neither a reply nor a log line.
  if (raw.size() <= kIgnoredLineLength) return;
  if (!active_) {
    WriteLog("Error: Not Connected");
    return;
  }
  std::string reply;
  if (ProcessRequest(FromWireText(raw), reply)) {
    WriteLog("Sending response: " + reply);
    WriteLine(conn, reply);
  }
}

void TQMMAppServer::WriteLine(TConnection& conn, const std::string& text) {
  asio::write(conn.socket, asio::buffer(FrameLine(text)));
}

// The fixed 50 ms sleep is not cut short by a stop, so SetActive(false) waits for it on every
// connection it joins.
void TQMMAppServer::ServerDisconnect(TConnection& conn) {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A turned-away client never got a record, so there is nothing to unregister.
  if (!conn.record) return;
  if (Clients) {
    std::lock_guard<std::mutex> lock(Clients->lock);
    auto& items = Clients->items;
    items.erase(std::remove(items.begin(), items.end(), conn.record.get()), items.end());
  }
  conn.record.reset();
  reloadlist = true;
}

// Any exception is swallowed so that RunConnection's closing and disconnect steps still run.
void TQMMAppServer::ServerException(TConnection& conn, const std::string& message) {
  try {
    WriteLog("Application server exception: " + message);
    std::lock_guard<std::mutex> lock(conn.lock);
    asio::error_code ec;
    conn.socket.close(ec);
    conn.closed = true;
  } catch (...) {
  }
}
