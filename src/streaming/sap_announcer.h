// Session announcements (SAP, RFC 2974) of the running stream.
//
// While an announcer lives it sends an announcement of the stream's session description
// at once and every 5 s to 224.2.127.254 port 9875, with the stream's TTL and through the
// stream's interface; when it is destroyed it sends one deletion of that description and
// ends its thread. The service body keeps one beside each multicast stream run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/stream_sdp.h"

inline constexpr int kSapIntervalMs = 5000;

// One SAP datagram: header (version 1, IPv4, message id hash, originating source), the
// payload type "application/sdp" and the description. deletion sets the message type bit.
std::vector<std::uint8_t> BuildSapPacket(const std::string& sdp, const std::string& origin,
                                         bool deletion);

class SapAnnouncer {
 public:
  using LogHandler = std::function<void(const std::string&)>;
  // Starts announcing stream through interfaceip (when it is an address of this machine).
  // log receives one line per problem (empty: the service log).
  SapAnnouncer(const StreamDescription& stream, const std::string& interfaceip,
                LogHandler log = {});
  ~SapAnnouncer();  // sends the deletion and waits until the thread has ended

  SapAnnouncer(const SapAnnouncer&) = delete;
  SapAnnouncer& operator=(const SapAnnouncer&) = delete;

  const std::string& Sdp() const { return sdp_; }

 private:
  void Execute(std::stop_token stop);
  void Log(const std::string& line) const;

  std::string sdp_;
  std::string origin_;
  std::string interfaceip_;
  std::int32_t ttl_;
  LogHandler log_;
  std::jthread thread_;  // last: it ends before the members above go
};
