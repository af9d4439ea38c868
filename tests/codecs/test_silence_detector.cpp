#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "codecs/level_meter.h"
#include "codecs/silence_detector.h"

namespace {

constexpr double kSound = -20.0;  // a chunk of music
constexpr double kQuiet = -70.0;  // a chunk below the default threshold

// A stretch of constant chunk level.
struct Segment {
  double dbfs;
  double seconds;
};

// An event and the audio time (end of the chunk that raised it) in seconds.
struct Seen {
  std::string what;
  double at;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) { return os << s.what << "@" << s.at; }

// Feeds the segments in chunks of chunkFrames and lists the events with their times.
std::vector<Seen> Feed(SilenceDetector& detector, const std::vector<Segment>& segments,
                       std::size_t chunkFrames) {
  const unsigned rate = detector.GetConfig().sampleRate;
  std::vector<Seen> seen;
  std::uint64_t frames = 0;
  for (const Segment& s : segments) {
    const std::uint64_t end = frames + static_cast<std::uint64_t>(std::llround(s.seconds * rate));
    while (frames < end) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunkFrames, end - frames));
      const SilenceDetector::Events e = detector.Feed(s.dbfs, n);
      frames += n;
      const double at = static_cast<double>(frames) / rate;
      if (e.becameSilent) seen.push_back({"silent", at});
      if (e.soundBack) seen.push_back({"sound", at});
      if (e.mainReturned) seen.push_back({"returned", at});
    }
  }
  return seen;
}

TEST(SilenceDetector, Defaults) {
  const SilenceDetector::Config config;
  EXPECT_EQ(config.thresholdDbfs, -50.0);
  EXPECT_EQ(config.afterSeconds, 30u);
  EXPECT_EQ(config.returnAfterSeconds, 5u);
}

TEST(SilenceDetector, LimitsOutOfRangeSettings) {
  struct Case {
    SilenceDetector::Config in;
    double threshold;
    unsigned after;
    unsigned returnAfter;
  } cases[] = {
      {{-100.0, 5000, 4000, 8000}, -90.0, 3600, 3600},
      {{10.0, 0, 0, 8000}, 0.0, 0, 0},
      {{-50.0, 30, 5, 8000}, -50.0, 30, 5},
      {{std::nan(""), 30, 5, 8000}, -90.0, 30, 5},
  };
  for (const Case& c : cases) {
    SilenceDetector d(c.in);
    EXPECT_EQ(d.GetConfig().thresholdDbfs, c.threshold);
    EXPECT_EQ(d.GetConfig().afterSeconds, c.after);
    EXPECT_EQ(d.GetConfig().returnAfterSeconds, c.returnAfter);
  }
}

// Timelines with the default settings at 8000 Hz in 20 ms chunks.
TEST(SilenceDetector, TimelinesWithDefaults) {
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    std::vector<Seen> expected;
  } cases[] = {
      {"music with quiet passages of a few seconds never counts as dead air",
       {{kSound, 20}, {kQuiet, 4}, {kSound, 10}, {kQuiet, 8}, {kSound, 2}, {kQuiet, 29.98}, {kSound, 3}},
       {{"returned", 5.0}, {"returned", 29.0}}},
      {"thirty seconds below the threshold is dead air; sound ends it at once",
       {{kSound, 10}, {kQuiet, 40}, {kSound, 7}},
       {{"returned", 5.0}, {"silent", 40.0}, {"sound", 50.02}, {"returned", 55.0}}},
      {"digital silence from the start",
       {{-120.0, 31}, {kSound, 6}},
       {{"silent", 30.0}, {"sound", 31.02}, {"returned", 36.0}}},
      {"a click in the dead air restarts the count",
       {{kQuiet, 20}, {kSound, 0.02}, {kQuiet, 35}},
       {{"silent", 50.02}}},
      {"the threshold itself is sound, just below it is quiet",
       {{-50.0, 40}, {-50.01, 31}},
       {{"returned", 5.0}, {"silent", 70.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SilenceDetector detector({});
    EXPECT_EQ(Feed(detector, c.segments, 160), c.expected);
  }
}

// With the default threshold, the level measured from real blocks decides: a tone at -40 dBFS
// is sound, the same tone at -60 dBFS and digital silence are quiet.
TEST(SilenceDetector, FedFromMeasuredChunks) {
  auto tone = [](double dbfs) {
    std::vector<std::int16_t> v(160);
    const double amplitude = 32768.0 * std::pow(10.0, dbfs / 20.0) * std::sqrt(2.0);
    for (std::size_t n = 0; n < v.size(); ++n)
      v[n] = static_cast<std::int16_t>(std::lrint(amplitude * std::sin(2 * std::numbers::pi * 400 * n / 8000.0)));
    return v;
  };
  SilenceDetector detector({-50.0, 2, 1, 8000});
  const auto loud = tone(-40.0);
  const auto soft = tone(-60.0);
  const std::vector<std::int16_t> zero(160, 0);
  int silentAt = -1;
  for (int i = 0; i < 150; ++i) {
    const auto& chunk = i < 50 ? loud : (i < 100 ? soft : zero);
    if (detector.Feed(MeasureBlock(chunk, 1).rmsDbfs, chunk.size()).becameSilent) silentAt = i;
  }
  EXPECT_EQ(silentAt, 149) << "two seconds after the level fell below -50 dBFS";
  EXPECT_EQ(detector.SilentSeconds(), 2u);
}

TEST(SilenceDetector, DetectionOffStillCountsSilentSeconds) {
  SilenceDetector detector({-50.0, 0, 5, 8000});
  EXPECT_TRUE(Feed(detector, {{kQuiet, 3600}}, 160).empty());
  EXPECT_FALSE(detector.Silent());
  EXPECT_EQ(detector.SilentSeconds(), 3600u);
}

TEST(SilenceDetector, SilentAndSoundSecondsFollowTheAudio) {
  SilenceDetector detector({-50.0, 3, 2, 8000});
  Feed(detector, {{kSound, 4.5}}, 160);
  EXPECT_EQ(detector.SilentSeconds(), 0u);
  EXPECT_EQ(detector.SoundSeconds(), 4u);
  EXPECT_TRUE(detector.MainSteady());
  Feed(detector, {{kQuiet, 2.99}}, 160);
  EXPECT_EQ(detector.SilentSeconds(), 2u);
  EXPECT_EQ(detector.SoundSeconds(), 0u) << "a pause of more than a second ends the run";
  EXPECT_FALSE(detector.MainSteady());
  EXPECT_FALSE(detector.Silent());
  Feed(detector, {{kQuiet, 0.01}}, 80);
  EXPECT_TRUE(detector.Silent());
  EXPECT_EQ(detector.SilentSeconds(), 3u);
  Feed(detector, {{kSound, 0.02}}, 160);
  EXPECT_FALSE(detector.Silent());
  EXPECT_EQ(detector.SilentSeconds(), 0u);
}

// Switching back after a fallback: the main source must have had sound for ReturnAfter
// seconds. Pauses of up to a second inside the run belong to it; longer ones start it again;
// the run never completes on a quiet chunk.
TEST(SilenceDetector, ReturnAfterSound) {
  struct Case {
    const char* name;
    SilenceDetector::Config config;
    std::vector<Segment> segments;
    std::vector<Seen> expected;
  } cases[] = {
      {"steady sound",
       {-50.0, 2, 5, 8000}, {{kQuiet, 3}, {kSound, 6}},
       {{"silent", 2.0}, {"sound", 3.02}, {"returned", 8.0}}},
      {"a short pause belongs to the run",
       {-50.0, 2, 5, 8000}, {{kQuiet, 3}, {kSound, 3}, {kQuiet, 0.5}, {kSound, 3}},
       {{"silent", 2.0}, {"sound", 3.02}, {"returned", 8.0}}},
      {"a pause of more than a second starts the run again",
       {-50.0, 2, 5, 8000}, {{kQuiet, 3}, {kSound, 3}, {kQuiet, 1.5}, {kSound, 6}},
       {{"silent", 2.0}, {"sound", 3.02}, {"returned", 12.5}}},
      {"the run does not complete inside a pause",
       {-50.0, 2, 5, 8000}, {{kQuiet, 3}, {kSound, 4.5}, {kQuiet, 0.8}, {kSound, 1}},
       {{"silent", 2.0}, {"sound", 3.02}, {"returned", 8.32}}},
      {"ReturnAfter 0: back with the first chunk of sound",
       {-50.0, 2, 0, 8000}, {{kQuiet, 3}, {kSound, 1}},
       {{"silent", 2.0}, {"sound", 3.02}, {"returned", 3.02}}},
      {"dead air inside a long run of mostly quiet audio",
       {-50.0, 2, 5, 8000}, {{kSound, 5}, {kQuiet, 2}, {kSound, 1}},
       {{"returned", 5.0}, {"silent", 7.0}, {"sound", 7.02}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SilenceDetector detector(c.config);
    EXPECT_EQ(Feed(detector, c.segments, 160), c.expected);
  }
}

// Time is counted in frames: other rates and chunk sizes give the same event times, to
// within one chunk.
TEST(SilenceDetector, TimeComesFromFrameCounts) {
  const std::vector<Segment> timeline = {{kSound, 2}, {kQuiet, 31}, {kSound, 6}};
  struct Case {
    unsigned rate;
    std::size_t chunk;
  } cases[] = {{8000, 160}, {44100, 882}, {48000, 960}, {48000, 1000}, {8000, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    SilenceDetector detector({-50.0, 30, 5, c.rate});
    const std::vector<Seen> seen = Feed(detector, timeline, c.chunk);
    ASSERT_EQ(seen.size(), 3u);
    const double slack = static_cast<double>(c.chunk) / c.rate + 1e-9;
    EXPECT_EQ(seen[0].what, "silent");
    EXPECT_NEAR(seen[0].at, 32.0, slack);
    EXPECT_EQ(seen[1].what, "sound");
    EXPECT_NEAR(seen[1].at, 33.0, slack);
    EXPECT_EQ(seen[2].what, "returned");
    EXPECT_NEAR(seen[2].at, 38.0, slack);
  }
}

TEST(SilenceDetector, ResetStartsOver) {
  SilenceDetector detector({-50.0, 2, 3, 8000});
  Feed(detector, {{kSound, 4}, {kQuiet, 3}}, 160);
  ASSERT_TRUE(detector.Silent());
  detector.Reset();
  EXPECT_FALSE(detector.Silent());
  EXPECT_FALSE(detector.MainSteady());
  EXPECT_EQ(detector.SilentSeconds(), 0u);
  EXPECT_EQ(detector.SoundSeconds(), 0u);
  // After a reset sound is no "sound back", and the run of sound counts from zero.
  EXPECT_EQ(Feed(detector, {{kSound, 4}}, 160), (std::vector<Seen>{{"returned", 3.0}}));
}

}  // namespace
