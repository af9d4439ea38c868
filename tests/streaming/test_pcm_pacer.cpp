// The G.711/G.722 schedule following the recording device's clock, on simulated time: a
// scripted device hands 20 ms chunks to the payload FIFO at its own rate, with arrival
// jitter, stalls and bursts, while the streamer's loop runs the real sender against it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "streaming/rtp_sender.h"

using namespace std::chrono_literals;
using Clock = StreamClock;

namespace {

constexpr std::int32_t kChunk = 160;

// Chunks of one 20 ms period each (every byte of chunk k is k mod 256), at a rate off by ppm.
struct ScriptedDevice {
  struct Script {
    double ppm = 0;
    std::chrono::milliseconds maxLateness{12};  // arrival jitter: 0 .. this late
    int burstChunks = 0;                        // chunks already waiting at the start
    std::chrono::milliseconds startStall{0};    // nothing for this long after the start, then all of it
    std::chrono::seconds stallEvery{0};         // a 130 ms stall this often (0: never)
  };

  // chunkBytes: the payload of one 20 ms chunk.
  ScriptedDevice(Script s, PayloadFifo& f, Clock::time_point start, std::int32_t chunkBytes = kChunk)
      : script(s), fifo(f), t0(start), period(0.02 / (1 + s.ppm * 1e-6)), random(7), bytes(chunkBytes) {
    Plan();
  }

  // Ideal time of chunk k on the device's own clock.
  double Ideal(std::int64_t k) const { return std::max(0.0, double(k - script.burstChunks) * period); }

  void Plan() {
    double at = Ideal(index) + std::uniform_real_distribution<double>(
                                   0, std::chrono::duration<double>(script.maxLateness).count())(random);
    at = std::max(at, std::chrono::duration<double>(script.startStall).count());
    if (script.stallEvery.count() > 0 && at > 60) {
      const double every = double(script.stallEvery.count());
      const double phase = std::fmod(at, every);
      if (phase < 0.130) at += 0.130 - phase;  // held until the stall ends
    }
    at = std::max(at, last);
    last = at;
    next = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at));
  }
  void Deliver() {
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(bytes), static_cast<std::uint8_t>(index));
    fifo.WriteBuffer(chunk.data(), bytes);
    ++index;
    Plan();
  }

  Script script;
  PayloadFifo& fifo;
  Clock::time_point t0;
  double period;  // seconds
  std::mt19937 random;
  std::int32_t bytes;
  std::int64_t index = 0;
  double last = 0;
  Clock::time_point next;
};

// Time moves only when the streamer sleeps; the device delivers whatever falls due meanwhile.
class SimClock : public StreamClock {
 public:
  time_point Now() override { return now; }
  bool SleepUntil(time_point due, std::stop_token) override {
    RunTo(due);
    return true;
  }
  void RunTo(time_point t) {
    while (device && device->next <= t) {
      now = std::max(now, device->next);
      device->Deliver();
    }
    if (t > now) now = t;
  }
  time_point now{std::chrono::hours(1)};
  ScriptedDevice* device = nullptr;
};

// Checks every packet as it leaves: sequence +1, timestamp +160, payload the next chunk.
class CheckingSender : public MulticastSender {
 public:
  explicit CheckingSender(SimClock& c) : clock(c) {}
  void Send(const std::uint8_t* p, std::size_t n) override {
    ASSERT_EQ(n, 172u);
    const std::uint16_t seq = static_cast<std::uint16_t>(p[2] << 8 | p[3]);
    const std::uint32_t ts = std::uint32_t(p[4]) << 24 | std::uint32_t(p[5]) << 16 | std::uint32_t(p[6]) << 8 | p[7];
    if (count > 0) {
      if (seq != static_cast<std::uint16_t>(lastSeq + 1)) ++seqErrors;
      if (ts != lastTs + 160) ++tsErrors;
    }
    if (p[12] != static_cast<std::uint8_t>(count) || p[171] != static_cast<std::uint8_t>(count)) ++payloadErrors;
    lastSeq = seq;
    lastTs = ts;
    const double t = std::chrono::duration<double>(clock.now - start).count();
    if (count > 0) {
      const double gap = t - lastAt;
      if (keepGaps && count > 50) gaps.push_back(gap);
    }
    lastAt = t;
    // Least-squares slope of send time over packet number, per window.
    if (t >= fitFrom && t < fitTo) {
      const double x = double(count);
      sn += 1; sx += x; sy += t; sxx += x * x; sxy += x * t;
    }
    ++count;
  }
  double FittedPeriod() const { return (sn * sxy - sx * sy) / (sn * sxx - sx * sx); }
  void Fit(double from, double to) {
    fitFrom = from;
    fitTo = to;
    sn = sx = sy = sxx = sxy = 0;
  }

  SimClock& clock;
  Clock::time_point start;
  std::int64_t count = 0;
  std::uint16_t lastSeq = 0;
  std::uint32_t lastTs = 0;
  double lastAt = 0;
  std::int64_t seqErrors = 0, tsErrors = 0, payloadErrors = 0;
  double fitFrom = 0, fitTo = 0, sn = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  bool keepGaps = false;
  std::vector<double> gaps;
};

struct Outcome {
  double worstBacklogError = 0;  // bytes, |1 s mean - target| after the first 30 s
  double maxLevel = 0;            // bytes in the FIFO at any pass after the first 30 s
  double periodAt30s = 0;         // fitted packet period over 30..90 s
  double periodLastHour = 0;
  double devicePeriod = 0;
  std::int64_t packets = 0, chunks = 0, left = 0;
  std::int64_t seqErrors = 0, tsErrors = 0, payloadErrors = 0;
  std::vector<double> gaps;
};

// The streamer's loop for `length` of simulated time: a sender step, then a 5 ms pause (passes
// that could only find the FIFO below its threshold are skipped, which changes nothing). Every
// senderStallEvery the streamer's thread itself is held up for 100 ms.
Outcome Simulate(ScriptedDevice::Script script, std::chrono::seconds length,
            std::chrono::seconds senderStallEvery = 0s, bool keepGaps = false) {
  SimClock clock;
  PayloadFifo fifo(80000, &clock);
  CheckingSender* checker = nullptr;
  std::vector<DestinationSender> dests(1);
  dests[0].host = "239.1.1.1";
  dests[0].port = 5004;
  dests[0].ismulticast = true;
  auto owned = std::make_unique<CheckingSender>(clock);
  checker = owned.get();
  dests[0].lipm = std::move(owned);
  const auto start = clock.now;
  checker->start = start;
  checker->keepGaps = keepGaps;
  ScriptedDevice device(script, fifo, start);
  clock.device = &device;
  RtpSender sender(g711u, dests, nullptr, fifo, clock, {}, nullptr);

  const double total = double(length.count());
  const double lastHourFrom = std::max(90.0, total - 3600);
  checker->Fit(30, 90);
  bool fittingLastHour = false;
  Outcome out;
  out.devicePeriod = device.period;
  const auto end = start + length;
  auto nextSenderStall = start + senderStallEvery + 61s;
  while (clock.now < end) {
    sender.SendPending();
    const double t = std::chrono::duration<double>(clock.now - start).count();
    if (t > 30) {
      out.worstBacklogError = std::max(out.worstBacklogError,
                                       std::abs(sender.Pacer().Backlog() - PcmPacer::kTargetBacklog));
      out.maxLevel = std::max(out.maxLevel, double(fifo.DataLength()));
    }
    if (!fittingLastHour && t >= lastHourFrom) {
      out.periodAt30s = checker->FittedPeriod();
      checker->Fit(lastHourFrom, total);
      fittingLastHour = true;
    }
    auto next = clock.now + 5ms;
    if (fifo.DataLength() <= kChunk && device.next > next)
      next += 5ms * ((device.next - next + 5ms - 1ns) / 5ms);
    if (senderStallEvery.count() > 0 && clock.now >= nextSenderStall) {
      next += 100ms;
      nextSenderStall += senderStallEvery;
    }
    clock.RunTo(next);
  }
  out.periodLastHour = checker->FittedPeriod();
  if (!fittingLastHour) out.periodAt30s = out.periodLastHour;
  out.packets = checker->count;
  out.chunks = device.index;
  out.left = fifo.DataLength();
  out.seqErrors = checker->seqErrors;
  out.tsErrors = checker->tsErrors;
  out.payloadErrors = checker->payloadErrors;
  out.gaps = std::move(checker->gaps);
  return out;
}

void ExpectFollowed(const Outcome& o, const std::string& what) {
  EXPECT_EQ(o.seqErrors, 0) << what;
  EXPECT_EQ(o.tsErrors, 0) << what;
  EXPECT_EQ(o.payloadErrors, 0) << what << ": a chunk was dropped or sent twice";
  EXPECT_EQ(o.packets * kChunk + o.left, o.chunks * kChunk) << what << ": every chunk sent or waiting";
  EXPECT_LE(o.worstBacklogError, 320) << what << ": backlog more than 40 ms off its target";
  EXPECT_NEAR(o.periodAt30s / o.devicePeriod, 1.0, 200e-6) << what << ": period not settled by 30 s";
  EXPECT_NEAR(o.periodLastHour / o.devicePeriod, 1.0, 200e-6) << what;
}

class FollowsDeviceClock : public ::testing::TestWithParam<double> {};

TEST_P(FollowsDeviceClock, OverASimulatedWeek) {
  ScriptedDevice::Script script;
  script.ppm = GetParam();
  script.stallEvery = 600s;  // the machine holds the capture up now and then
  const Outcome o = Simulate(script, std::chrono::hours(24 * 7), 900s);
  ExpectFollowed(o, "device " + std::to_string(GetParam()) + " ppm");
  std::printf("device %+.0f ppm: period at 30 s %.6f ms, last hour %.6f ms (device %.6f ms), "
              "worst 1 s backlog %.0f bytes off target, FIFO at most %.0f bytes, %lld packets\n",
              GetParam(), o.periodAt30s * 1e3, o.periodLastHour * 1e3, o.devicePeriod * 1e3,
              o.worstBacklogError, o.maxLevel, static_cast<long long>(o.packets));
}

INSTANTIATE_TEST_SUITE_P(Ppm, FollowsDeviceClock, ::testing::Values(2000.0, 100.0, -100.0, -2000.0),
                         [](const auto& info) {
                           const double v = info.param;
                           return std::string(v < 0 ? "slow" : "fast") + std::to_string(int(std::abs(v)));
                         });

TEST(DeviceClock, AudioPiledUpAtTheStartIsBroughtBackToTarget) {
  struct Case {
    const char* what;
    ScriptedDevice::Script script;
  } cases[] = {
      {"1 s burst, exact device", {0, 12ms, 50, 0ms, 0s}},
      {"2 s burst, device 2000 ppm slow", {-2000, 12ms, 100, 0ms, 0s}},
      {"700 ms stall at the start, device 2000 ppm fast", {2000, 12ms, 0, 700ms, 0s}},
  };
  for (const Case& c : cases) {
    const Outcome o = Simulate(c.script, 600s);
    ExpectFollowed(o, c.what);
    std::printf("%s: worst 1 s backlog after 30 s %.0f bytes off target, period at 30 s %.6f ms\n",
                c.what, o.worstBacklogError, o.periodAt30s * 1e3);
  }
}

TEST(DeviceClock, ExactDeviceKeepsTheTwentyMillisecondPeriod) {
  ScriptedDevice::Script script;  // exact, arrivals up to 12 ms late
  const Outcome o = Simulate(script, 600s, 0s, true);
  ExpectFollowed(o, "exact device");
  std::vector<double> gaps = o.gaps;
  std::sort(gaps.begin(), gaps.end());
  ASSERT_GT(gaps.size(), 1000u);
  const auto at = [&](double q) { return gaps[static_cast<std::size_t>(q * double(gaps.size() - 1))]; };
  EXPECT_NEAR(at(0.5), 0.020, 0.000005);
  EXPECT_NEAR(at(0.01), 0.020, 0.0005);
  EXPECT_NEAR(at(0.99), 0.020, 0.0005);
  std::printf("exact device: gaps p1 %.4f ms, median %.4f ms, p99 %.4f ms\n", at(0.01) * 1e3,
              at(0.5) * 1e3, at(0.99) * 1e3);
}

// The schedule from the first packet on, for every packet time: the send time of each packet
// against its RTP time, as a receiver's arrival stamps would show it.
struct StreamCase {
  const char* what;
  AudioFormatCode format;
  PacketShape shape;
  std::int32_t chunkBytes;  // payload of one 20 ms chunk
  ScriptedDevice::Script script;
};

// Records each packet's send time and RTP time; counts payload that is not the next in line.
class TimingSender : public MulticastSender {
 public:
  TimingSender(SimClock& c, Clock::time_point t0, const StreamCase& sc) : clock(c), start(t0), stream(sc) {}
  void Send(const std::uint8_t* p, std::size_t n) override {
    const std::uint32_t ts = std::uint32_t(p[4]) << 24 | std::uint32_t(p[5]) << 16 | std::uint32_t(p[6]) << 8 | p[7];
    if (count == 0) firstTs = ts;
    const std::int64_t offset = count * stream.shape.payloadBytes;
    const auto chunkOf = [&](std::int64_t byte) { return static_cast<std::uint8_t>(byte / stream.chunkBytes); };
    if (n != RtpHeaderWriter::kSize + static_cast<std::size_t>(stream.shape.payloadBytes) ||
        p[RtpHeaderWriter::kSize] != chunkOf(offset) || p[n - 1] != chunkOf(offset + stream.shape.payloadBytes - 1))
      ++payloadErrors;
    sent.push_back({std::chrono::duration<double>(clock.now - start).count(),
                    double(ts - firstTs) / (stream.shape.ticks * 1e6 / stream.shape.microseconds)});
    ++count;
  }

  SimClock& clock;
  Clock::time_point start;
  const StreamCase& stream;
  std::uint32_t firstTs = 0;
  std::int64_t count = 0, payloadErrors = 0;
  std::vector<std::pair<double, double>> sent;  // (send time, RTP time) in seconds
};

// What a measuring run reports of a window of the stream (the same figures as the benchmark):
// the drift of send time against RTP time, and the packets more than half a packet time
// before the stream's own schedule (its median offset, drift removed).
struct ScheduleFigures {
  double driftPpm = 0;
  std::int64_t early = 0;
  double worstEarlyMs = 0;
  std::size_t packets = 0;
};

ScheduleFigures Figures(const std::vector<std::pair<double, double>>& sent, double from, double to,
                        double periodSeconds) {
  std::vector<double> t, m;
  for (const auto& [at, media] : sent)
    if (at >= from && at < to) {
      t.push_back(at);
      m.push_back(media);
    }
  ScheduleFigures f;
  f.packets = t.size();
  if (t.size() < 10) return f;
  const double n = double(t.size());
  double mt = 0, mm = 0;
  for (std::size_t i = 0; i < t.size(); ++i) mt += t[i] / n, mm += m[i] / n;
  double sxy = 0, sxx = 0;
  for (std::size_t i = 0; i < t.size(); ++i) sxy += (m[i] - mm) * (t[i] - mt), sxx += (m[i] - mm) * (m[i] - mm);
  const double slope = sxy / sxx;
  f.driftPpm = (slope - 1) * 1e6;
  std::vector<double> residual;
  for (std::size_t i = 0; i < t.size(); ++i) residual.push_back(t[i] - m[i] - (slope - 1) * m[i]);
  std::vector<double> sorted = residual;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
  const double schedule = sorted[sorted.size() / 2];
  for (const double r : residual) {
    f.worstEarlyMs = std::max(f.worstEarlyMs, (schedule - r) * 1e3);
    if (schedule - r > periodSeconds / 2) ++f.early;
  }
  return f;
}

// The streamer's loop as the stream run drives it: it sleeps until the next packet's slot
// (or a quarter packet time after the last packet, when it is behind), then until more than
// a packet's payload waits, and runs a sender step.
std::vector<std::pair<double, double>> RunStream(const StreamCase& c, std::chrono::seconds length,
                                                 std::int64_t* payloadErrors) {
  SimClock clock;
  PayloadFifo fifo(80000, &clock);
  const auto start = clock.now;
  std::vector<DestinationSender> dests(1);
  dests[0].host = "239.1.1.1";
  dests[0].port = 5004;
  dests[0].ismulticast = true;
  auto owned = std::make_unique<TimingSender>(clock, start, c);
  TimingSender& timing = *owned;
  dests[0].lipm = std::move(owned);
  ScriptedDevice device(c.script, fifo, start, c.chunkBytes);
  clock.device = &device;
  RtpSender sender(c.format, dests, nullptr, fifo, clock, {}, nullptr, c.shape);
  const auto catchUp = std::chrono::microseconds(c.shape.microseconds / 4);
  const auto end = start + length;
  Clock::time_point lastPacket{};
  while (clock.now < end) {
    if (sender.Pacer().Started()) clock.RunTo(std::max(sender.Pacer().NextSlot(), lastPacket + catchUp));
    if (fifo.DataLength() <= c.shape.payloadBytes) {
      clock.RunTo(device.next);
      continue;
    }
    const std::int64_t before = timing.count;
    sender.SendPending();
    if (timing.count != before) lastPacket = clock.now;
  }
  *payloadErrors = timing.payloadErrors;
  return std::move(timing.sent);
}

// From the first seconds on, the short packets keep to one schedule as the 20 ms ones do: none
// leaves more than half a packet time before it, and the schedule does not drift against an
// exact device. (A schedule that starts away from its backlog target and is steered there
// meanwhile fails both, as does one that follows the arrival jitter of the chunks.)
TEST(ShortPackets, KeepOneScheduleFromTheStart) {
  const StreamCase cases[] = {
      {"G.711 20 ms", g711u, {}, 160, {}},
      {"L16 stereo 1 ms", l16, {192, 48, 1000}, 3840, {}},
      {"L16 mono 1 ms", l16, {96, 48, 1000}, 1920, {}},
      {"L24 stereo 5 ms", l24, {1440, 240, 5000}, 5760, {}},
      {"L16 stereo 1 ms, device 100 ppm fast", l16, {192, 48, 1000}, 3840, {100, 12ms, 0, 0ms, 0s}},
      {"L16 stereo 1 ms, device 100 ppm slow", l16, {192, 48, 1000}, 3840, {-100, 12ms, 0, 0ms, 0s}},
  };
  for (const StreamCase& c : cases) {
    std::int64_t payloadErrors = 0;
    const auto sent = RunStream(c, 70s, &payloadErrors);
    EXPECT_EQ(payloadErrors, 0) << c.what;
    const double period = c.shape.microseconds * 1e-6;
    for (const auto& [from, to] : {std::pair{2.0, 12.0}, std::pair{2.0, 62.0}}) {
      const ScheduleFigures f = Figures(sent, from, to, period);
      // Against the device's clock: a device off by ppm sends its RTP time that much faster.
      const double drift = f.driftPpm + c.script.ppm;
      std::printf("%-40s %2.0f..%2.0f s: %zu packets, drift %+.0f ppm against the device, %lld early "
                  "(worst %.3f ms)\n",
                  c.what, from, to, f.packets, drift, static_cast<long long>(f.early), f.worstEarlyMs);
      EXPECT_EQ(f.early, 0) << c.what << " from " << from << " to " << to << " s";
      // A device a little off may be followed a while later (the loop lets a small lead
      // error be): the schedule then keeps the nominal period, never more than that off.
      EXPECT_LT(std::abs(drift), std::abs(c.script.ppm) + 50) << c.what << " from " << from << " to " << to << " s";
    }
  }
}

}  // namespace
