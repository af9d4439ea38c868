// Fakes for the sender's seams: a clock that moves only when told or slept on, and sockets that
// record what they were given and fail on request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "streaming/rtp_destination.h"
#include "streaming/stream_clock.h"

// Its time moves only through Advance or SleepUntil, and every call holds the one mutex, so sender
// threads and the test can share it.
class FakeClock : public StreamClock {
 public:
  time_point Now() override {
    std::lock_guard<std::mutex> lock(m);
    return now;
  }
  // Records each requested wait, which is negative when the due time has passed. It jumps to the
  // due time but never moves backward, always returns true and ignores the stop token.
  bool SleepUntil(time_point due, std::stop_token) override {
    std::lock_guard<std::mutex> lock(m);
    sleeps.push_back(due - now);
    if (due > now) now = due;
    return true;
  }
  void Advance(std::chrono::microseconds d) {
    std::lock_guard<std::mutex> lock(m);
    now += d;
  }
  std::size_t SleepCount() {
    std::lock_guard<std::mutex> lock(m);
    return sleeps.size();
  }

  std::mutex m;
  time_point now{std::chrono::seconds(1000)};
  std::vector<duration> sleeps;
};

struct SentPacket {
  std::string to;  // "mc:<index>" or the unicast host
  std::vector<std::uint8_t> bytes;
  StreamClock::time_point at;
};

// Shared log of everything sent by the fakes of one test.
struct Wire {
  // One log for all fakes of a test; each packet is stamped with the clock's time if a clock is
  // set, or the default time_point otherwise.
  std::mutex m;
  std::vector<SentPacket> packets;
  StreamClock* clock = nullptr;
  void Add(const std::string& to, const std::uint8_t* p, std::size_t n) {
    std::lock_guard<std::mutex> lock(m);
    packets.push_back({to, std::vector<std::uint8_t>(p, p + n),
                       clock ? clock->Now() : StreamClock::time_point{}});
  }
  // Returns a copy taken under the lock, so a test can examine packets while senders keep adding
  // to the log.
  std::vector<SentPacket> Snapshot() {
    std::lock_guard<std::mutex> lock(m);
    return packets;
  }
};

class FakeMulticastSender : public MulticastSender {
 public:
  FakeMulticastSender(Wire& w, std::string n) : wire(w), name(std::move(n)) {}
  void Send(const std::uint8_t* p, std::size_t n) override {
    // With fail set, the send throws before recording, so a failed send never appears on the Wire.
    if (fail) throw std::runtime_error("multicast send failed");
    wire.Add(name, p, n);
  }
  Wire& wire;
  std::string name;
  bool fail = false;
};

class FakeUdpSocket : public UdpSendSocket {
 public:
  explicit FakeUdpSocket(Wire& w) : wire(w) {}
  void SendTo(const std::string& host, std::uint16_t port, const std::uint8_t* p,
              std::size_t n) override {
    // Any host in failingHosts throws; all others are logged as host, a colon and the port.
    for (const std::string& f : failingHosts)
      if (f == host) throw std::runtime_error("unreachable");
    wire.Add(host + ":" + std::to_string(port), p, n);
  }
  Wire& wire;
  std::vector<std::string> failingHosts;
};

class FakeTransport : public RtpTransport {
 public:
  explicit FakeTransport(Wire& w) : wire(w) {}
  std::unique_ptr<MulticastSender> CreateMulticastSender(const StreamDestination& d,
                                                          const LogHandler&) override {
    // Each multicast sender is logged under "mc:" followed by the destination's host.
    return std::make_unique<FakeMulticastSender>(wire, "mc:" + d.host);
  }
  std::unique_ptr<UdpSendSocket> CreateUdpSocket() override {
    return std::make_unique<FakeUdpSocket>(wire);
  }
  Wire& wire;
};

// Fields of an RTP header, read big-endian: the sequence number from bytes 2 and 3, the timestamp
// from bytes 4 to 7 and the SSRC from bytes 8 to 11.
inline std::uint16_t Seq(const std::vector<std::uint8_t>& p) {
  return static_cast<std::uint16_t>(p[2] << 8 | p[3]);
}
inline std::uint32_t Ts(const std::vector<std::uint8_t>& p) {
  return static_cast<std::uint32_t>(p[4]) << 24 | static_cast<std::uint32_t>(p[5]) << 16 |
         static_cast<std::uint32_t>(p[6]) << 8 | p[7];
}
inline std::uint32_t Ssrc(const std::vector<std::uint8_t>& p) {
  return static_cast<std::uint32_t>(p[8]) << 24 | static_cast<std::uint32_t>(p[9]) << 16 |
         static_cast<std::uint32_t>(p[10]) << 8 | p[11];
}
