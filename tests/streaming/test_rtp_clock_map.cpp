// The RTP timestamp a sender report names for its instant: exact on a schedule of due times,
// on the data packets' timeline when fed with send times (the real pacer following a device
// that runs fast or slow for hours, with jitter and sender stalls; MP3 frames leaving in
// bursts), through wrap-around, and through a reading of the wall clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>
#include <vector>

#include "streaming/payload_fifo.h"
#include "streaming/pcm_pacer.h"
#include "streaming/rtp_clock_map.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const Clock::time_point kStart{std::chrono::hours(2)};

Clock::time_point At(double seconds) {
  return kStart + std::chrono::round<Clock::duration>(std::chrono::duration<double>(seconds));
}
double Seconds(Clock::time_point t) { return std::chrono::duration<double>(t - kStart).count(); }
// Signed distance between two timestamps, in ticks.
std::int64_t Diff(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }

// The data packets' timeline as a receiver sees it: a least-squares line through the packets
// sent within a second of t, read at t.
struct Sent {
  double at;            // seconds
  std::int64_t ticks;   // unwrapped timestamp
};
double TimelineAt(const std::vector<Sent>& sent, double t) {
  const auto from = std::lower_bound(sent.begin(), sent.end(), t - 1.0, [](const Sent& s, double v) { return s.at < v; });
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (auto it = from; it != sent.end() && it->at <= t + 1.0; ++it) {
    const double x = it->at - t;
    const double y = static_cast<double>(it->ticks - from->ticks);
    n += 1; sx += x; sy += y; sxx += x * x; sxy += x * y;
  }
  const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  return static_cast<double>(from->ticks) + (sy - slope * sx) / n;  // the line at x = 0
}

// Time that moves only when the sender sleeps or waits for its next pass; the device hands
// over 20 ms chunks at its own rate, with jitter, whenever they fall due.
class SimClock : public StreamClock {
 public:
  time_point Now() override { return now; }
  bool SleepUntil(time_point due, std::stop_token) override {
    RunTo(due);
    return true;
  }
  void RunTo(time_point t) {
    while (fifo && nextChunk <= t) {
      now = std::max(now, nextChunk);
      std::uint8_t chunk[160] = {};
      fifo->WriteBuffer(chunk, 160);
      ++chunks;
      const double ideal = chunks * period;
      nextChunk = std::max(nextChunk, start + std::chrono::round<duration>(std::chrono::duration<double>(
                                                   ideal + std::uniform_real_distribution<double>(0, maxJitter)(random))));
    }
    if (t > now) now = t;
  }
  time_point now = kStart;
  time_point start = kStart;
  time_point nextChunk = kStart;
  PayloadFifo* fifo = nullptr;
  double period = 0.02;
  double maxJitter = 0;
  std::int64_t chunks = 0;
  std::mt19937 random{11};
};

struct PacerCase {
  const char* name;
  double ppm;          // the device's clock against the steady clock
  double maxJitter;    // seconds of arrival lateness
  int stallEvery;      // seconds between 100 ms stalls of the sender (0: none)
};

struct PacerOutcome {
  double worstError = 0;    // ticks, the map against the packets' timeline
  double nominalError = 0;  // ticks, a timeline at the nominal rate from the first packet, at the end
  int reports = 0;
};

// The real pacer sends G.711 packets for `hours`; after each packet the map learns when it
// went out and at which rate the pacer now runs; every 2 to 6 s a report reads the map.
PacerOutcome RunPacer(const PacerCase& c, double hours) {
  SimClock clock;
  PayloadFifo fifo(80000, &clock);
  clock.fifo = &fifo;
  clock.period = 0.02 / (1 + c.ppm * 1e-6);
  clock.maxJitter = c.maxJitter;
  PcmPacer pacer(clock, fifo);
  RtpClockMap map(8000);

  const std::uint32_t firstTs = 0xFFF00000;  // wraps within the first minutes
  std::uint32_t ts = firstTs;
  std::int64_t sentTicks = 0;
  std::vector<Sent> sent;
  std::vector<std::pair<double, std::uint32_t>> reports;  // report instant, timestamp named
  const Clock::time_point end = At(hours * 3600);
  Clock::time_point nextReport = At(3);
  std::mt19937 reportRandom(6);
  std::uniform_real_distribution<double> reportInterval(2.05, 6.16);
  Clock::time_point nextStall = At(c.stallEvery > 0 ? c.stallEvery + 0.5 : 1e9);
  std::uint8_t payload[160];
  while (clock.now < end) {
    if (fifo.DataLength() > 160) {
      pacer.WaitForSlot();
      fifo.ReadBuffer(payload, 160);
      sent.push_back({Seconds(clock.now), sentTicks});
      pacer.PacketSent();
      map.Observe(ts, clock.now, pacer.SendRate());
      ts += 160;
      sentTicks += 160;
    }
    if (clock.now >= nextReport) {
      reports.emplace_back(Seconds(clock.now), *map.RtpAt(clock.now));
      nextReport += std::chrono::round<Clock::duration>(std::chrono::duration<double>(reportInterval(reportRandom)));
    }
    Clock::time_point next = clock.now + 5ms;
    if (clock.now >= nextStall) {
      next += 100ms;
      nextStall += std::chrono::seconds(c.stallEvery);
    }
    clock.RunTo(next);
  }

  PacerOutcome out;
  for (const auto& [at, named] : reports) {
    if (at > sent.back().at - 1.0) break;
    const double expected = TimelineAt(sent, at);
    const std::int64_t namedTicks = Diff(named, firstTs);  // within 2^31 of the first timestamp
    const double unwrapped = static_cast<double>(namedTicks) +
                             std::round((expected - static_cast<double>(namedTicks)) / 4294967296.0) * 4294967296.0;
    out.worstError = std::max(out.worstError, std::abs(unwrapped - expected));
    ++out.reports;
  }
  out.nominalError = std::abs(static_cast<double>(sent.back().ticks) - (sent.back().at - sent.front().at) * 8000);
  return out;
}

}  // namespace

TEST(RtpClockMap, NothingBeforeTheFirstPoint) {
  RtpClockMap map(8000);
  EXPECT_FALSE(map.RtpAt(kStart));
  map.Observe(1000, kStart);
  EXPECT_EQ(map.RtpAt(kStart), 1000u);
  EXPECT_EQ(map.RtpAt(At(0.5)), 5000u);  // nominal rate without one given
  EXPECT_EQ(map.RtpAt(At(-0.125)), 0u);
  map.Reset();
  EXPECT_FALSE(map.RtpAt(kStart));
}

// A schedule whose rate changes every second (a pacer following its device), fed with the due
// time of every packet: any instant between two packets maps onto the line between them.
TEST(RtpClockMap, DueTimesOfAScheduleGiveTheScheduleExactly) {
  std::mt19937 random(5);
  std::uniform_real_distribution<double> rateOffset(-0.005, 0.005);
  std::uniform_real_distribution<double> within(0.0, 1.0);
  RtpClockMap map(8000);
  std::uint32_t ts = 4294900000u;
  double due = 0;
  double rate = 8000;
  map.Observe(ts, At(due), rate);
  double worst = 0;
  for (int k = 0; k < 50 * 3600; ++k) {
    if (k % 50 == 0) rate = 8000 * (1 + rateOffset(random));
    const double nextDue = due + 160 / rate;
    // The pacer knows the next slot as soon as a packet has gone.
    map.Observe(ts + 160, At(nextDue), rate);
    if (k % 7 == 0) {
      const double f = within(random);
      const double t = due + f * (nextDue - due);
      const double expected = f * 160;
      worst = std::max(worst, std::abs(static_cast<double>(Diff(*map.RtpAt(At(t)), ts)) - expected));
    }
    ts += 160;
    due = nextDue;
  }
  EXPECT_LE(worst, 1.0);  // rounding to whole ticks and nanoseconds
}

TEST(RtpClockMap, EarlyPointsPullTheLineLatePointsWaitForTheWindow) {
  RtpClockMap map(8000);
  map.Observe(0, kStart, 8000);
  // 100 ms late: the line keeps its place.
  map.Observe(1600, At(0.3), 8000);
  EXPECT_EQ(map.RtpAt(At(0.3)), 2400u);
  // 10 ms early: the line moves there at once.
  map.Observe(3200, At(0.39), 8000);
  EXPECT_EQ(map.RtpAt(At(0.39)), 3200u);
  // The window that began with the first point ends with the first point a second later
  // (k = 19); it held the early point, so the line stays. In the next window every point comes
  // 35 ms or more late: when it ends (k = 53), the line moves 35 ms later.
  for (int k = 1; k <= 53; ++k) {
    const double late = k == 40 ? 0.035 : 0.055;
    const double at = 0.39 + 0.03 * k + late;
    map.Observe(3200 + 240 * k, At(at), 8000);
    if (k == 52) {
      EXPECT_EQ(map.RtpAt(At(at - late)), 3200u + 240 * k);
    }
    if (k == 53) {
      EXPECT_EQ(map.RtpAt(At(at - late + 0.035)), 3200u + 240 * k);
    }
  }
}

TEST(RtpClockMap, WallClockThroughAPairOfReadings) {
  RtpClockMap map(90000);
  const ClockPair pair = ClockPair::Now();
  map.Observe(123456, pair.steady - 2s, 90000);
  for (auto d : {0ms, 1500ms, -700ms}) {
    EXPECT_EQ(map.RtpAtWall(pair.wall + d, pair), map.RtpAt(pair.steady + d));
  }
  EXPECT_EQ(map.RtpAtWall(pair.wall, pair), 123456u + 180000u);
}

// The real pacer for three hours of a device off by 2000 ppm, with arrival jitter and the
// sender held up for 100 ms every 11 s: every report's timestamp lies on the packets' timeline within
// one packet (160 ticks), while a timeline at the nominal rate would be off by many seconds.
TEST(RtpClockMap, PacerFollowingItsDeviceForHours) {
  const PacerCase cases[] = {
      {"device fast", 2000, 0.012, 11},
      {"device slow", -2000, 0.012, 11},
      {"exact device, no jitter", 0, 0, 0},
  };
  for (const PacerCase& c : cases) {
    const PacerOutcome out = RunPacer(c, 3);
    EXPECT_GT(out.reports, 2500) << c.name;
    EXPECT_LT(out.worstError, 160) << c.name;
    if (c.ppm != 0) {
      EXPECT_GT(out.nominalError, 8000 * 10) << c.name;  // the test would see a drifting map
    }
    std::printf("[ figures  ] %s: worst report error %.1f ticks (%.2f ms) over %d reports\n", c.name,
                out.worstError, out.worstError / 8, out.reports);
  }
}

// MP3: frames of 1152 samples at 44100 Hz on a 90 kHz timeline, completed by the 20 ms
// chunks of a device 1000 ppm fast and sent at the sender's next 5 ms pass, so they leave
// 0 to 25 ms after their time, two at once now and then. Fed with send times at the nominal
// rate, the map stays within one frame of what was sent.
TEST(RtpClockMap, Mp3FramesSentInBursts) {
  const double ppm = 1000;
  const double chunk = 0.02 / (1 + ppm * 1e-6);
  const double frameMs = 1152 * 1000.0 / 44100;
  RtpClockMap map(90000);
  std::vector<Sent> sent;
  std::vector<std::pair<double, std::uint32_t>> reports;
  double nextReport = 2;
  double positionMs = 0;
  for (int k = 0; k < 44100 / 1152 * 3600; ++k) {
    // The chunk that completes frame k, then the next pass of the sender's loop.
    const double complete = std::ceil((k + 1) * 1152 / 882.0) * chunk;
    const double at = std::ceil(complete / 0.005) * 0.005;
    while (nextReport < at) {
      reports.emplace_back(nextReport, *map.RtpAt(At(nextReport)));
      nextReport += 4;
    }
    // The first frame carries the run's random timestamp, the others 90 kHz of their position.
    const std::uint32_t ts = k == 0 ? 777 : static_cast<std::uint32_t>(positionMs * 90);
    if (k > 0) sent.push_back({at, ts});
    map.Observe(ts, At(at));
    positionMs += frameMs;
  }
  double worst = 0;
  for (const auto& [at, named] : reports) {
    if (at > sent.back().at - 1.0) break;
    worst = std::max(worst, std::abs(static_cast<double>(named) - TimelineAt(sent, at)));
  }
  EXPECT_LT(worst, 2351);
  std::printf("[ figures  ] MP3: worst report error %.0f ticks (%.2f ms)\n", worst, worst / 90);
}
