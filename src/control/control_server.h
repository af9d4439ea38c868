// The service's control server: the transport side of the control protocol.
//
// Listens on the IPv4 wildcard address (and on the IPv6 wildcard address when the system has
// one). The listener turns away every client that is not at 127.0.0.1 right after accepting
// it, before a byte is sent and without a thread; serves at most kMaxConnections clients at
// once, each on a thread of its own that greets it with the welcome line and then reads one
// request line at a time and writes the reply that the request processing builds. No shortage
// of threads or descriptors ends the listener or the process: it only stops when switched off.
// Every thread sleeps in a blocking accept or poll and ends through its stop token, which
// shuts its socket down.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol.h"

// Clients served at once; one more is closed as soon as it is accepted.
inline constexpr std::size_t kMaxConnections = 256;
// Time a client has to finish a request line it has started. Between requests a client may
// stay silent for as long as it likes.
inline constexpr std::chrono::seconds kLineTimeLimit{30};

// Where an accepted client stands.
enum ClientState : std::uint8_t {
  csReadingRequests = 3,  // welcome sent, reading request lines
  csWelcomePending = 4,   // accepted, welcome not yet sent
};

// One accepted client.
struct ClientRecord {
  std::string peeraddress;  // dotted text, at most 20 characters
  ClientState state = csWelcomePending;
};

// Registry of accepted clients, with its own lock. Holds at most one record per peer address;
// the records belong to their connections.
struct ClientList {
  std::mutex lock;
  std::vector<ClientRecord*> items;
};

// Carries out one request line (text): true with the reply line's text in reply, false when
// the line gets no reply; throws std::runtime_error for a request that ends the connection.
using RequestProcessor = std::function<bool(const std::string& line, std::string& reply)>;

class ControlServer {
public:
  // process: what each request line is handed to, on its connection's thread. port 0 takes
  // an ephemeral port (see Port()). A shorter lineTimeLimit is for tests that cannot wait the
  // full time.
  explicit ControlServer(RequestProcessor process, std::uint16_t port = kControlPort,
                         std::chrono::seconds lineTimeLimit = kLineTimeLimit);
  ~ControlServer();  // stops the server

  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Starts listening; from here on clients can connect. Throws std::system_error when the
  // IPv4 port cannot be opened.
  void InitServer();
  // Switches the server on or off. Off closes the listeners and every connection and returns
  // once all of their threads have ended.
  void SetActive(bool active);
  bool Active() const { return active_; }
  // The IPv4 port the server listens on.
  std::uint16_t Port() const { return boundPort_; }

  // Peer addresses in the registry, for bookkeeping checks.
  std::vector<std::string> RegisteredClients();
  // Connections being served now (each with its thread).
  std::size_t ConnectionCount();

  std::unique_ptr<ClientList> Clients;  // assigned by the service before InitServer
  std::atomic<bool> reloadlist{false};

private:
  struct Connection;
  struct Listener;
  struct RareLogs;

  void ListenLoop(Listener& listener, std::stop_token stop);
  void Admit(const std::shared_ptr<Connection>& conn);
  void RunConnection(const std::shared_ptr<Connection>& conn, std::stop_token stop);
  void ServerConnect(Connection& conn);
  void ServerExecute(Connection& conn);
  void ServerDisconnect(Connection& conn, std::stop_token stop);
  void ServerException(Connection& conn, const std::string& message);
  bool ReadLine(Connection& conn, std::string& raw, std::string& error);
  void WriteLine(Connection& conn, const std::string& text);
  void ReapFinished();

  RequestProcessor process_;
  std::uint16_t port_;
  std::chrono::seconds lineTimeLimit_;
  std::uint16_t boundPort_ = 0;
  std::atomic<bool> active_{false};
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::mutex connectionsLock_;
  std::list<std::shared_ptr<Connection>> connections_;
  std::unique_ptr<RareLogs> rareLogs_;
};
