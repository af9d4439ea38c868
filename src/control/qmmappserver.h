// The service's control server: the server side of the control protocol.
//
// Listens on the IPv4 wildcard address (and on the IPv6 wildcard address when the system has
// one), turns away every client that is not at 127.0.0.1 before a byte is sent, greets each
// accepted client with the welcome line and then answers one request line at a time on a
// thread of its own per connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol.h"

// One accepted client.
struct TAppClientRec {
  std::string peeraddress;  // dotted text, at most 20 characters
  std::uint8_t state = 4;   // 4: welcome not yet sent; 3: reading requests
};

// Registry of accepted clients, with its own lock. Holds at most one record per peer address;
// the records belong to their connections.
struct TClientList {
  std::mutex lock;
  std::vector<TAppClientRec*> items;
};

class TQMMAppServer {
public:
  // port 0 takes an ephemeral port (see Port()).
  explicit TQMMAppServer(std::uint16_t port = kControlPort);
  ~TQMMAppServer();  // stops the server

  TQMMAppServer(const TQMMAppServer&) = delete;
  TQMMAppServer& operator=(const TQMMAppServer&) = delete;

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

  std::unique_ptr<TClientList> Clients;  // assigned by the service before InitServer
  std::atomic<bool> reloadlist{false};

private:
  struct TConnection;
  struct TListener;

  void ListenLoop(TListener& listener);
  void RunConnection(const std::shared_ptr<TConnection>& conn);
  bool ServerConnect(TConnection& conn);
  void ServerExecute(TConnection& conn);
  void ServerDisconnect(TConnection& conn);
  void ServerException(TConnection& conn, const std::string& message);
  void WriteLine(TConnection& conn, const std::string& text);
  void ReapFinished();

  std::uint16_t port_;
  std::uint16_t boundPort_ = 0;
  std::atomic<bool> active_{false};
  std::vector<std::unique_ptr<TListener>> listeners_;
  std::mutex connectionsLock_;
  std::list<std::shared_ptr<TConnection>> connections_;
};
