// The RTCP companion of one stream run's RTP sender.
//
// While the run lasts it sends a sender report with the CNAME to every destination's RTCP port
// (the RTP port + 1; destinations on an odd port get none, with one log line) at the sender
// interval of RFC 3550, the first one early; the report pairs the wall clock with the RTP
// timestamp the sender's own timeline gives for that instant, and carries the run's packet and
// octet counts. Goodbye (or the end of the session) sends the last report with a BYE. What
// comes back is read on the port's thread: report blocks about our source go into the
// receiver table, a receiver's BYE takes it out; malformed packets and reports about other
// sources change nothing and get at most one log line a minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "streaming/receiver_table.h"
#include "streaming/rtcp_interval.h"
#include "streaming/rtcp_packets.h"
#include "streaming/rtp_clock_map.h"
#include "streaming/rtp_destination.h"
#include "streaming/rtp_send_counters.h"
#include "streaming/stream_clock.h"

class RtcpSession {
 public:
  using LogHandler = std::function<void(const std::string& line)>;

  struct Config {
    std::vector<StreamDestination> destinations;  // where the RTP goes
    std::uint32_t ssrc = 0;                       // the run's synchronisation source
    std::uint32_t clockRate = 8000;               // RTP timestamp units per second
    std::string cname;                            // "tolvane@" and the host name
    double sessionBandwidth = 0;                  // bytes per second of the RTP, headers included
  };

  // Malformed and foreign packets get at most one log line per this time.
  static constexpr std::chrono::seconds kIgnoredLineGap{60};

  // counters, timeline: the sender's (read when a report goes out); receivers: where the
  // reports go; transport: makes the sockets (none: the session stays silent); clock: when
  // reports fall due; log: the run's log; random: the interval's spread, uniform in [0, 1)
  // (empty: drawn from a generator of the session's own). Starts the report thread.
  RtcpSession(Config config, const RtpSendCounters& counters, const RtpClockMap& timeline,
              ReceiverTable& receivers, RtpTransport& transport, StreamClock& clock, LogHandler log,
              RtcpInterval::RandomSource random = {});
  // Goodbye(), then the sockets close once the BYE has gone.
  ~RtcpSession();

  RtcpSession(const RtcpSession&) = delete;
  RtcpSession& operator=(const RtcpSession&) = delete;

  // The run ends: reports stop and the BYE goes out at once (only after something was sent,
  // and only once).
  void Goodbye();
  // Some destination gets RTCP.
  bool Active() const { return port_ != nullptr; }

  // One datagram read from a socket (the port's thread calls it; tests too).
  void OnDatagram(std::span<const std::uint8_t> datagram, const std::string& from);

 private:
  void Execute(std::stop_token stop);
  // The sender report as of now; nothing before the timeline knows the first packet.
  std::optional<RtcpSenderInfo> SenderInfoNow() const;
  void Ignored(const std::string& from);

  const Config config_;
  const RtpSendCounters& counters_;
  const RtpClockMap& timeline_;
  ReceiverTable& receivers_;
  StreamClock& clock_;
  LogHandler log_;

  std::mutex lock_;  // the interval and what the reading and the report thread share below
  RtcpInterval interval_;
  bool reported_ = false;   // a report went out
  bool goodbye_ = false;    // the BYE went out (or the session was told the run ended)
  std::uint64_t ignored_ = 0;  // malformed or foreign packets since the last line about them
  std::chrono::steady_clock::time_point nextIgnoredLine_{};

  std::unique_ptr<RtcpPort> port_;
  std::jthread thread_;  // last: it ends before the members above go
};
