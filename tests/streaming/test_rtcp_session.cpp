// The RTCP companion of a run: when its reports go (the interval's spread, on simulated time),
// what they carry (the sender's source, counts and timeline, the CNAME), the BYE at the end,
// odd ports, and what the reports of receivers do to the receiver table: well-formed ones
// about our source count, malformed and foreign ones change nothing and are logged at most
// once a minute, and a flood of forged receivers keeps at most 64.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtcp_bytes.h"
#include "streaming/rtcp_session.h"

using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kSsrc = 0x0A0B0C0D;

// A receiver report from reporter with one block about source.
Bytes ReceiverReport(std::uint32_t reporter, std::uint32_t source, std::uint8_t fraction, std::uint32_t lost,
                     std::uint32_t jitter) {
  Bytes b{0x81, 201, 0, 7};
  Put32(b, reporter);
  Put32(b, source);
  b.push_back(fraction);
  b.push_back(static_cast<std::uint8_t>(lost >> 16));
  b.push_back(static_cast<std::uint8_t>(lost >> 8));
  b.push_back(static_cast<std::uint8_t>(lost));
  Put32(b, 0);  // highest sequence number
  Put32(b, jitter);
  Put32(b, 0);  // LSR
  Put32(b, 0);  // DLSR
  return b;
}

// What the session hands to the network, and when (on the test's clock).
struct Handed {
  Bytes packet;
  double at;  // seconds of simulated time
};

class FakePort : public RtcpPort {
 public:
  explicit FakePort(std::vector<Handed>& sent, std::function<double()> now) : sent_(sent), now_(std::move(now)) {}
  void Send(std::vector<std::uint8_t> packet) override { sent_.push_back({std::move(packet), now_()}); }

 private:
  std::vector<Handed>& sent_;
  std::function<double()> now_;
};

// Simulated time for the report thread: each sleep ends at its due time at once, until the
// test's number of turns is used up; then the thread sleeps until it is stopped.
class TurnClock : public StreamClock {
 public:
  explicit TurnClock(int turns) : turns_(turns) {}
  time_point Now() override {
    std::lock_guard<std::mutex> lock(m_);
    return now_;
  }
  bool SleepUntil(time_point due, std::stop_token stop) override {
    std::unique_lock<std::mutex> lock(m_);
    if (turns_ > 0) {
      --turns_;
      if (due > now_) now_ = due;
      if (turns_ == 0) done_.notify_all();
      return !stop.stop_requested();
    }
    std::condition_variable_any().wait(lock, stop, [] { return false; });
    return false;
  }
  void WaitForTurns() {
    std::unique_lock<std::mutex> lock(m_);
    done_.wait(lock, [this] { return turns_ == 0; });
  }
  double Seconds() {
    std::lock_guard<std::mutex> lock(m_);
    return std::chrono::duration<double>(now_.time_since_epoch()).count();
  }

 private:
  std::mutex m_;
  std::condition_variable done_;
  time_point now_{};
  int turns_;
};

class FakeTransport : public RtpTransport {
 public:
  std::unique_ptr<MulticastSender> CreateMulticastSender(const StreamDestination&, const LogHandler&) override {
    return nullptr;
  }
  std::unique_ptr<UdpSendSocket> CreateUdpSocket() override { return nullptr; }
  std::unique_ptr<RtcpPort> CreateRtcpPort(const std::vector<StreamDestination>& destinations, RtcpPort::Received,
                                           const LogHandler&) override {
    ports.push_back(destinations);
    return std::make_unique<FakePort>(sent, now);
  }
  std::vector<std::vector<StreamDestination>> ports;
  std::vector<Handed> sent;
  std::function<double()> now = [] { return 0.0; };
};

struct Fixture {
  explicit Fixture(int turns, std::vector<std::int32_t> ports = {5004}) : clock(turns) {
    transport.now = [this] { return clock.Seconds(); };
    for (std::int32_t p : ports) {
      StreamDestination d;
      d.host = "239.1.2.3";
      d.port = p;
      config.destinations.push_back(d);
    }
    config.ssrc = kSsrc;
    config.clockRate = 8000;
    config.cname = "tolvane@studio";
    config.sessionBandwidth = 10000;
  }
  std::unique_ptr<RtcpSession> Start(RtcpInterval::RandomSource random = {}) {
    return std::make_unique<RtcpSession>(config, counters, timeline, table, transport, clock,
                                         [this](const std::string& line) { log.push_back(line); }, std::move(random));
  }
  // The sender has sent packets: its timeline knows where it stands.
  void Sending(std::uint32_t packets, std::uint64_t octets) {
    counters.packets = packets;
    counters.payloadOctets = octets;
    timeline.Observe(1000000, std::chrono::steady_clock::now(), 8000);
  }

  RtcpSession::Config config;
  RtpSendCounters counters;
  RtpClockMap timeline{8000};
  ReceiverTable table;
  FakeTransport transport;
  TurnClock clock;
  std::vector<std::string> log;
};

std::size_t CountType(const Bytes& b, std::uint8_t type) {
  std::size_t n = 0;
  for (std::size_t at = 0; at + 4 <= b.size(); at += (static_cast<std::size_t>(b[at + 2]) << 8 | b[at + 3]) * 4 + 4)
    if (b[at + 1] == type) ++n;
  return n;
}

}  // namespace

// 400 reports on simulated time with the real random spread: the first after 1.03 to 3.08 s,
// the later ones 2.05 to 6.16 s apart, spread over that whole range (not a fixed period).
TEST(RtcpSession, ReportsAtTheSenderIntervalFirstOneEarly) {
  Fixture f(400);
  f.Sending(500, 80000);
  auto session = f.Start();
  f.clock.WaitForTurns();
  session->Goodbye();
  ASSERT_EQ(f.transport.sent.size(), 401u);  // 400 reports and the BYE
  const double start = 0;  // the simulated clock's start
  EXPECT_GE(f.transport.sent[0].at - start, 1.025);
  EXPECT_LE(f.transport.sent[0].at - start, 3.08);
  double low = 1e9, high = 0, sum = 0;
  for (std::size_t i = 1; i < 400; ++i) {
    const double gap = f.transport.sent[i].at - f.transport.sent[i - 1].at;
    low = std::min(low, gap);
    high = std::max(high, gap);
    sum += gap;
  }
  EXPECT_GE(low, 2.04);
  EXPECT_LE(high, 6.17);
  EXPECT_LT(low, 2.4);   // the spread reaches both ends
  EXPECT_GT(high, 5.8);
  EXPECT_NEAR(sum / 399, 4.1, 0.3);
  std::printf("[ figures  ] report gaps %.2f to %.2f s, mean %.2f s\n", low, high, sum / 399);
}

// A report: SR of the sender's source with its counts and the timeline's timestamp for now,
// then the SDES with the CNAME; the BYE closes with the same and a BYE of the source, once.
TEST(RtcpSession, ReportCarriesTheSenderAndTheByeGoesOnce) {
  Fixture f(1);
  f.Sending(1234, 197440);
  auto session = f.Start([] { return 0.0; });
  f.clock.WaitForTurns();
  session->Goodbye();
  session->Goodbye();
  session.reset();
  ASSERT_EQ(f.transport.sent.size(), 2u);
  const Bytes& sr = f.transport.sent[0].packet;
  EXPECT_EQ(sr[1], 200);
  EXPECT_EQ(Get32(sr, 4), kSsrc);
  EXPECT_EQ(Get32(sr, 20), 1234u);
  EXPECT_EQ(Get32(sr, 24), 197440u);
  // The timeline observed 1000000 a moment ago at 8000 ticks/s: the report names a little more.
  const std::uint32_t rtp = Get32(sr, 16);
  EXPECT_GE(rtp, 1000000u);
  EXPECT_LT(rtp, 1000000u + 8000u);
  EXPECT_EQ(sr[29], 202);
  EXPECT_EQ(std::string(sr.begin() + 38, sr.begin() + 38 + sr[37]), "tolvane@studio");
  EXPECT_EQ(CountType(sr, 203), 0u);
  const Bytes& bye = f.transport.sent[1].packet;
  EXPECT_EQ(CountType(bye, 200), 1u);
  ASSERT_EQ(CountType(bye, 203), 1u);
  EXPECT_EQ(Get32(bye, bye.size() - 4), kSsrc);
  // The lowest draw: half the initial 2.5 s, compensated by e - 3/2.
  EXPECT_NEAR(f.transport.sent[0].at, 2.5 * 0.5 / (2.718281828459045 - 1.5), 1e-6);
}

// Nothing sent before the first RTP packet: no report, and no BYE at the end.
TEST(RtcpSession, SilentBeforeTheFirstPacket) {
  Fixture f(3);
  auto session = f.Start();
  f.clock.WaitForTurns();
  session.reset();
  EXPECT_TRUE(f.transport.sent.empty());
  EXPECT_EQ(f.transport.ports.size(), 1u);
}

// RTCP goes to the RTP port + 1 of even ports; an odd port gets none and one log line.
TEST(RtcpSession, OddPortsGetNoRtcp) {
  Fixture f(0, {5004, 5007, 6000});
  auto session = f.Start();
  ASSERT_EQ(f.transport.ports.size(), 1u);
  ASSERT_EQ(f.transport.ports[0].size(), 2u);
  EXPECT_EQ(f.transport.ports[0][0].port, 5005);
  EXPECT_EQ(f.transport.ports[0][1].port, 6001);
  ASSERT_EQ(f.log.size(), 1u);
  EXPECT_NE(f.log[0].find("5007"), std::string::npos);

  Fixture odd(0, {5007});
  auto none = odd.Start();
  EXPECT_FALSE(none->Active());
  EXPECT_TRUE(odd.transport.ports.empty());
  EXPECT_EQ(odd.log.size(), 1u);
}

// Well-formed reports about our source count; malformed and foreign ones change nothing and
// give one log line in all; a receiver's BYE takes it out; our own looped report is no receiver.
TEST(RtcpSession, ReceiversReportsIntoTheTable) {
  Fixture f(0);
  auto session = f.Start();
  const Bytes good = ReceiverReport(77, kSsrc, 64, 1234, 80);
  Bytes wrongVersion = good;
  wrongVersion[0] = 0x41;
  Bytes wrongLength = good;
  wrongLength[3] = 8;
  Bytes notAReport = good;
  notAReport[1] = 202;
  Bytes padded = good;
  padded[0] |= 0x20;  // padding claimed, last octet 0
  const struct {
    const char* name;
    Bytes datagram;
  } ignored[] = {
      {"empty", {}},
      {"short", Bytes(good.begin(), good.begin() + 3)},
      {"cut block", Bytes(good.begin(), good.end() - 4)},
      {"wrong version", wrongVersion},
      {"length beyond the datagram", wrongLength},
      {"first packet not a report", notAReport},
      {"bad padding", padded},
      {"foreign source", ReceiverReport(78, kSsrc + 1, 0, 0, 0)},
  };
  for (int round = 0; round < 50; ++round)
    for (const auto& c : ignored) session->OnDatagram(c.datagram, "192.0.2.9:4000");
  EXPECT_TRUE(f.table.Receivers(std::chrono::steady_clock::now()).empty());
  ASSERT_EQ(f.log.size(), 1u);
  EXPECT_NE(f.log[0].find("192.0.2.9:4000"), std::string::npos);

  // Our own report, looped back by the group.
  f.Sending(10, 1600);
  session->OnDatagram(BuildSenderReport({kSsrc, {}, 0, 10, 1600}, "tolvane@studio"), "127.0.0.1:40000");
  EXPECT_TRUE(f.table.Receivers(std::chrono::steady_clock::now()).empty());

  session->OnDatagram(good, "10.0.0.2:5005");
  const auto receivers = f.table.Receivers(std::chrono::steady_clock::now());
  ASSERT_EQ(receivers.size(), 1u);
  EXPECT_EQ(receivers[0].ssrc, 77u);
  EXPECT_EQ(receivers[0].address, "10.0.0.2:5005");
  EXPECT_DOUBLE_EQ(receivers[0].fractionLostPercent, 25.0);
  EXPECT_EQ(receivers[0].cumulativeLost, 1234);
  EXPECT_DOUBLE_EQ(receivers[0].jitterMs, 10.0);

  Bytes bye{0x81, 203, 0, 1};
  Put32(bye, 77);
  Bytes withBye = ReceiverReport(77, kSsrc + 5, 0, 0, 0);  // a block about another source, then BYE
  withBye.insert(withBye.end(), bye.begin(), bye.end());
  session->OnDatagram(withBye, "10.0.0.2:5005");
  EXPECT_TRUE(f.table.Receivers(std::chrono::steady_clock::now()).empty());
  EXPECT_EQ(f.log.size(), 1u);  // within the minute
}

// A thousand forged receivers: 64 are kept, the rest turned away and counted.
TEST(RtcpSession, ForgedReceiversKeepAtMost64) {
  Fixture f(0);
  auto session = f.Start();
  for (std::uint32_t i = 0; i < 1000; ++i)
    session->OnDatagram(ReceiverReport(1000 + i, kSsrc, 0, 0, 0), "198.51.100." + std::to_string(i % 250) + ":9");
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(f.table.Receivers(now).size(), 64u);
  EXPECT_EQ(f.table.Summary(now).turnedAway, 936u);
}
