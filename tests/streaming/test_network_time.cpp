// Streams on network time, on a fake clock: the schedule and timestamps of the network-time
// pacer through steps of network time and stalls, the header bytes the sender writes from it,
// and a device running fast or slow bridged to network time (its chunks through the music
// chain's rate bridge, the packets taken on the network schedule, the steering closing the
// loop), checked packet by packet and by the tone that comes out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

#include "fakes.h"
#include "tone_analysis.h"
#include "streaming/bridge_steering.h"
#include "streaming/music_chain.h"
#include "streaming/network_time_pacer.h"
#include "streaming/rtp_sender.h"

using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kMs = 1000000;  // ns

// Network time as the tests set it: the system clock minus the (fake) steady clock, plus the
// offset the network clock's daemon would report.
struct FakeNetworkTime {
  std::chrono::nanoseconds systemMinusSteady{std::chrono::hours(24 * 365 * 56) + 123456789ns};
  std::chrono::nanoseconds offset{37s};

  NetworkTimeSource Source() {
    return {[this] { return offset; }, [this] { return systemMinusSteady; }};
  }
  std::int64_t NetworkNs(StreamClock::time_point steady) const {
    return std::chrono::nanoseconds(steady.time_since_epoch()).count() + systemMinusSteady.count() +
           offset.count();
  }
};

// RTP timestamp of network time ns at 48 kHz, modulo 2^32.
std::uint32_t TimestampOf(std::int64_t networkNs) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(networkNs / kMs) * 48);
}

struct PacerRig {
  explicit PacerRig(std::chrono::milliseconds period = 1ms)
      : pacer(clock, net.Source(), period, static_cast<std::uint32_t>(48 * period.count()),
              [this](const std::string& l) { log.push_back(l); }, [this] { ++changes; }) {}

  struct Sent {
    std::uint32_t timestamp;
    bool marked;
    std::int64_t networkNs;  // network time when it left
  };
  // Waits for the next slot and sends there.
  Sent Next() {
    EXPECT_TRUE(pacer.WaitForSlot());
    const Sent s{pacer.Timestamp(), pacer.Marked(), net.NetworkNs(clock.Now())};
    pacer.PacketSent();
    return s;
  }

  FakeClock clock;
  FakeNetworkTime net;
  std::vector<std::string> log;
  int changes = 0;
  NetworkTimePacer pacer;
};

}  // namespace

// Every packet leaves at the network time its timestamp names, one packet period after the one
// before, the timestamps stepping by one packet's ticks; the first packet carries the marker,
// takes the next whole period of network time and is no change of timeline.
TEST(NetworkTimePacer, PacketsLeaveAtTheirTimestampsNetworkTime) {
  for (const auto period : {1ms, 4ms}) {
    PacerRig rig(period);
    rig.clock.Advance(std::chrono::microseconds(333));  // off the period grid
    const std::int64_t start = rig.net.NetworkNs(rig.clock.Now());
    std::vector<PacerRig::Sent> sent;
    for (int i = 0; i < 2000; ++i) {
      sent.push_back(rig.Next());
      rig.clock.Advance(200us);  // the work of a send
    }
    const std::int64_t periodNs = std::chrono::nanoseconds(period).count();
    EXPECT_GE(sent[0].networkNs, start);
    EXPECT_LT(sent[0].networkNs, start + periodNs);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      ASSERT_EQ(sent[i].networkNs % periodNs, 0) << i;
      ASSERT_EQ(sent[i].timestamp, TimestampOf(sent[i].networkNs)) << i;
      ASSERT_EQ(sent[i].marked, i == 0) << i;
      if (i > 0) {
        ASSERT_EQ(sent[i].timestamp - sent[i - 1].timestamp, 48u * period.count()) << i;
      }
    }
    EXPECT_EQ(rig.changes, 0);
    EXPECT_TRUE(rig.log.empty());
  }
}

// Network time that steps (the daemon's offset, or the system clock itself) starts a new
// timeline at once: the next packet carries the new network time and the marker, with one log
// line and one call to the owner; a change within the threshold is only followed. A step back
// does not wait for the old slot times to come again.
TEST(NetworkTimePacer, StepOfNetworkTimeStartsANewTimeline) {
  struct Case {
    const char* what;
    std::chrono::nanoseconds offsetStep;
    std::chrono::nanoseconds systemStep;
    bool newTimeline;
  };
  const Case cases[] = {
      {"first lock onto a grandmaster: offset 0 to 37 s", 37s, 0ns, true},
      {"grandmaster on another time, 1 s back", -1s, 0ns, true},
      {"system clock stepped 2 ms ahead", 0ns, 2ms, true},
      {"system clock stepped 10 min back", 0ns, -600s, true},
      {"offset read 0.3 ms differently", 300us, 0ns, false},
      {"system clock slewed 0.1 ms", 0ns, -100us, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PacerRig rig;
    for (int i = 0; i < 100; ++i) rig.Next();
    rig.net.offset += c.offsetStep;
    rig.net.systemMinusSteady += c.systemStep;
    const auto before = rig.clock.Now();
    std::vector<PacerRig::Sent> sent;
    for (int i = 0; i < 100; ++i) sent.push_back(rig.Next());
    EXPECT_LE(rig.clock.Now() - before, 101ms) << "no wait for old slots";
    // A small change that makes the slot earlier sends the first packet after it late by as
    // much; every other packet leaves at its slot.
    EXPECT_GE(sent[0].networkNs, static_cast<std::int64_t>(sent[0].networkNs / kMs * kMs));
    EXPECT_EQ(sent[0].timestamp, TimestampOf(sent[0].networkNs));
    EXPECT_LE(sent[0].networkNs % kMs, std::chrono::nanoseconds(NetworkTimePacer::kStepThreshold).count());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      ASSERT_EQ(sent[i].timestamp, TimestampOf(sent[i].networkNs)) << i;
      if (i > 0) {
        ASSERT_EQ(sent[i].networkNs % kMs, 0) << i;
      }
      ASSERT_EQ(sent[i].marked, c.newTimeline && i == 0) << i;
      if (i > 0) {
        ASSERT_EQ(sent[i].timestamp - sent[i - 1].timestamp, 48u) << i;
      }
    }
    EXPECT_EQ(rig.changes, c.newTimeline ? 1 : 0);
    EXPECT_EQ(rig.pacer.TimelineChanges(), c.newTimeline ? 1 : 0);
    EXPECT_EQ(rig.log.size(), c.newTimeline ? 1u : 0u);
    if (c.newTimeline) {
      EXPECT_NE(rig.log[0].find("new RTP timeline"), std::string::npos) << rig.log[0];
    }
  }
}

// A sender stalled for less than the limit sends the missed packets late with their own
// timestamps (nothing left out, no marker); a longer stall leaves out the missed slots: the
// next packet takes the present slot with the marker, on the same timeline (no change told).
TEST(NetworkTimePacer, StalledSenderCatchesUpOrLeavesOutMissedSlots) {
  struct Case {
    std::chrono::milliseconds stall;
    bool leavesOut;
  };
  for (const Case c : {Case{130ms, false}, Case{400ms, true}}) {
    SCOPED_TRACE(c.stall.count());
    PacerRig rig;
    for (int i = 0; i < 10; ++i) rig.Next();
    rig.clock.Advance(c.stall);
    const auto s = rig.Next();
    EXPECT_EQ(s.marked, c.leavesOut);
    if (c.leavesOut) {
      EXPECT_EQ(s.timestamp, TimestampOf(s.networkNs));
      EXPECT_GE(rig.pacer.SkippedSlots(), c.stall.count() - 1);
      EXPECT_EQ(rig.log.size(), 1u);
    } else {
      // The packet after the tenth, sent late: its timestamp is 1 ms after the tenth's.
      EXPECT_EQ(TimestampOf(s.networkNs) - s.timestamp, 48u * (c.stall.count() - 1));
      EXPECT_EQ(rig.pacer.SkippedSlots(), 0);
      EXPECT_TRUE(rig.log.empty());
    }
    EXPECT_EQ(rig.changes, 0);
  }
}

// The sender on network time writes the pacer's timestamps and marker bits into the packets,
// begins when the steering's start backlog waits, and leaves the burst beyond it out before the
// first packet.
TEST(NetworkTimeSender, HeadersCarryNetworkTimeAndTheMarkerOfEachTimeline) {
  FakeClock clock;
  Wire wire;
  wire.clock = &clock;
  PayloadFifo fifo(80000, &clock);
  FakeUdpSocket socket(wire);
  std::vector<DestinationSender> dests(1);
  dests[0].host = "127.0.0.1";
  dests[0].port = 9876;
  std::stop_source stop;
  const PacketShape shape = PacketShapeOf(FindStreamFormat(l24), 2, 1);
  RtpSender sender(l24, dests, &socket, fifo, clock, stop.get_token(), nullptr, shape);
  FakeNetworkTime net;
  int changes = 0;
  NetworkTimePacer pacer(clock, net.Source(), 1ms, shape.ticks, nullptr, [&] { ++changes; });
  BridgeSteering steering(fifo, clock, 6, 48000);
  sender.FollowNetworkTime(pacer, steering);

  // 100 ms of frames numbered in their first byte arrive at once.
  std::vector<std::uint8_t> frames(4800 * 6);
  for (std::size_t f = 0; f < 4800; ++f) frames[f * 6] = static_cast<std::uint8_t>(f);
  fifo.WriteBuffer(frames.data(), static_cast<std::int32_t>(frames.size()));
  ASSERT_TRUE(sender.WaitUntilReady(std::chrono::steady_clock::now()));
  for (int i = 0; i < 30; ++i) {
    if (i == 10) net.offset += 5s;
    sender.SendPending();
  }
  const auto sent = wire.Snapshot();
  ASSERT_EQ(sent.size(), 30u);
  // The burst beyond the start backlog went before the first packet.
  const std::size_t first = 4800 - static_cast<std::size_t>(steering.StartBytes()) / 6;
  EXPECT_EQ(sent[0].bytes[12], static_cast<std::uint8_t>(first));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto& p = sent[i].bytes;
    ASSERT_EQ(p.size(), 12u + 288u);
    const std::uint32_t ts = (std::uint32_t{p[4]} << 24) | (std::uint32_t{p[5]} << 16) | (std::uint32_t{p[6]} << 8) | p[7];
    // (The network time of the first ten, before the offset moved on by 5 s.)
    EXPECT_EQ(ts, TimestampOf(net.NetworkNs(sent[i].at) - (i < 10 ? 5000 * kMs : 0))) << i;
    EXPECT_EQ((p[1] & 0x80) != 0, i == 0 || i == 10) << i;
    EXPECT_EQ(p[1] & 0x7f, 97) << i;
    EXPECT_EQ(p[12], static_cast<std::uint8_t>(first + 48 * i)) << "frames in order, none left out";
  }
  EXPECT_EQ(changes, 1);
}

class BridgedDevice : public ::testing::TestWithParam<double> {};

// A device 0.2 % fast or slow, its 20 ms chunks arriving with jitter, bridged to network time:
// every 1 ms packet finds its 48 frames waiting (exactly 48 per millisecond of timestamp, the
// timestamps never jump), the steering learns the device's rate and holds the backlog near its
// target, and the 1 kHz tone comes out clean (THD+N at or below -90 dB, no frame dropped or
// repeated, which would break the sine) at the frequency the device's tone has in network time.
TEST_P(BridgedDevice, EveryMillisecondCarries48FramesOfTheDevicesAudio) {
  const double ppm = GetParam();
  const double deviceRate = 48000 * (1 + ppm * 1e-6);
  FakeClock clock;
  FakeNetworkTime net;
  PayloadFifo fifo(80000, &clock);
  BridgeSteering steering(fifo, clock, 6, 48000);
  NetworkTimePacer pacer(clock, net.Source(), 1ms, 48, nullptr, nullptr);
  MusicChain chain({l24, 2, false, 100, true, 128000, &steering.Rate()}, fifo);
  ASSERT_TRUE(chain.Bridge() && chain.Bridge()->Ready());

  std::mt19937 random(7);
  std::uniform_int_distribution<int> jitter(-8000, 8000);  // us
  const auto chunkPeriod = std::chrono::duration<double>(960 / deviceRate);
  const auto origin = clock.Now();
  std::int64_t chunks = 0;
  std::vector<std::uint8_t> chunk(960 * 2 * 4);
  const auto deliverUntil = [&](StreamClock::time_point t) {
    while (true) {
      // Chunk k is due at k chunk periods of the device, plus jitter, never before the one before.
      const auto due = origin + std::chrono::duration_cast<StreamClock::duration>(chunkPeriod * (chunks + 1)) +
                       std::chrono::microseconds(jitter(random));
      if (due > t) return;
      if (due > clock.Now()) clock.now = due;
      for (int f = 0; f < 960; ++f) {
        const double v = 0.5 * std::sin(2 * std::numbers::pi * 1000.0 / 48000 * static_cast<double>(chunks * 960 + f));
        const auto s = static_cast<std::int32_t>(std::lround(v * 2147483647.0));
        for (int c = 0; c < 2; ++c) std::memcpy(&chunk[static_cast<std::size_t>(f * 2 + c) * 4], &s, 4);
      }
      chain.OnCapture(chunk.data(), chunk.size());
      ++chunks;
    }
  };

  // The start as the sender makes it: once the start backlog waits, the excess goes.
  while (fifo.DataLength() < steering.StartBytes()) deliverUntil(clock.Now() + 1ms), clock.Advance(1ms);
  std::vector<std::uint8_t> packet(288);
  const std::int32_t excess = fifo.DataLength() - steering.StartBytes();
  std::vector<std::uint8_t> drop(static_cast<std::size_t>(std::max(excess, 0)));
  fifo.ReadBuffer(drop.data(), excess / 6 * 6);
  steering.Start();

  const int seconds = 120;
  std::vector<double> left;
  std::uint32_t lastTs = 0;
  std::int32_t leastBacklog = 1 << 30;
  for (int i = 0; i < seconds * 1000; ++i) {
    if (pacer.Started()) deliverUntil(pacer.NextSlot());
    ASSERT_TRUE(pacer.WaitForSlot());
    leastBacklog = std::min(leastBacklog, fifo.DataLength());
    ASSERT_GT(fifo.DataLength(), 288) << "packet " << i << ": its frames are not there";
    ASSERT_EQ(fifo.ReadBuffer(packet.data(), 288), 288);
    const std::uint32_t ts = pacer.Timestamp();
    ASSERT_EQ(ts, TimestampOf(net.NetworkNs(clock.Now())));
    if (i > 0) {
      ASSERT_EQ(ts - lastTs, 48u) << i;
    }
    lastTs = ts;
    if (i >= (seconds - 2) * 1000)
      for (int f = 0; f < 48; ++f) {
        const std::uint8_t* p = &packet[static_cast<std::size_t>(f) * 6];
        const std::int32_t v = static_cast<std::int32_t>((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                                         (std::uint32_t{p[2]} << 8)) >> 8;
        left.push_back(v);
      }
    pacer.PacketSent();
    steering.PacketSent();
  }
  const double expectedCycles = 1000.0 / 48000 * (deviceRate / 48000);
  const double thdNoise = tone::NotchThdPlusNoiseDb(left, 48000, expectedCycles * 48000);
  const double largestBreak = tone::LargestBreak(left, expectedCycles);
  std::printf("device %+.0f ppm: learnt %+.1f ppm, mean backlog %.0f frames (target %.0f), least %d frames, "
              "THD+N %.1f dB, largest break %.0f (of amplitude 4194304)\n",
              ppm, (steering.DeviceRate() / 48000 - 1) * 1e6, steering.Backlog(), steering.TargetBacklog(),
              leastBacklog / 6, thdNoise, largestBreak);
  EXPECT_NEAR((steering.DeviceRate() / 48000 - 1) * 1e6, ppm, 20);
  EXPECT_NEAR(steering.Backlog(), steering.TargetBacklog(), 48);
  EXPECT_LE(thdNoise, -90);
  // A frame dropped or repeated breaks the sine by about amplitude x 0.13; the wander of the
  // steered rate, by far less than this.
  EXPECT_LT(largestBreak, 1000);
}

INSTANTIATE_TEST_SUITE_P(FastAndSlow, BridgedDevice, ::testing::Values(2000.0, -2000.0, 0.0));
