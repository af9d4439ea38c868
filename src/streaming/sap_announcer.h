// Session announcements (SAP, RFC 2974) of the running stream.
//
// While an announcer lives it sends an announcement of the stream's session description
// at once and every 5 s to its group (224.2.127.254, or 239.255.255.255 for AES67) port 9875,
// with the stream's TTL and through the stream's interface. When the description changes
// (asked through Refresh, or seen at the next announcement) the new one goes out at once. When
// the announcer is destroyed it sends one deletion of the last description and ends its thread.
// The service body keeps them beside each multicast stream run.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
  // The stream's description as it stands now; called on the announcer's thread.
  using Describe = std::function<std::string()>;
  // Starts announcing describe's description to group from origin (the SAP header's source)
  // through interfaceip (when it is an address of this machine) with ttl. log receives one
  // line per problem (empty: the service log).
  SapAnnouncer(Describe describe, const std::string& group, const std::string& origin,
               const std::string& interfaceip, std::int32_t ttl, LogHandler log = {});
  ~SapAnnouncer();  // sends the deletion and waits until the thread has ended

  SapAnnouncer(const SapAnnouncer&) = delete;
  SapAnnouncer& operator=(const SapAnnouncer&) = delete;

  // Reads the description again at once; a changed one is announced at once. Any thread.
  void Refresh();
  // The description announced last.
  std::string Sdp() const;

 private:
  void Execute(std::stop_token stop);
  void Log(const std::string& line) const;

  const Describe describe_;
  const std::string group_;
  const std::string origin_;
  const std::string interfaceip_;
  const std::int32_t ttl_;
  const LogHandler log_;
  mutable std::mutex lock_;
  std::condition_variable_any wake_;
  bool refresh_ = false;  // under lock_
  std::string sdp_;       // under lock_
  std::jthread thread_;   // last: it ends before the members above go
};
