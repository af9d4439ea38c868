#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

#include "codecs/opus_encoder.h"

namespace {

constexpr int kRate = OpusStreamEncoder::kSampleRate;
constexpr int kFrame = OpusStreamEncoder::kFrameSamples;

double Db(double amplitude) { return 20.0 * std::log10(amplitude); }

// Interleaved chain samples: for each channel a sine of (frequency, amplitude in full scale)
// plus, optionally, a frequency that jumps every frame so that every frame carries new audio.
std::vector<MusicSample> Tones(int frames, const std::vector<std::pair<double, double>>& perChannel) {
  const int channels = static_cast<int>(perChannel.size());
  std::vector<MusicSample> out(static_cast<std::size_t>(frames) * channels);
  for (int m = 0; m < frames; ++m)
    for (int c = 0; c < channels; ++c) {
      const auto [freq, amp] = perChannel[static_cast<std::size_t>(c)];
      out[static_cast<std::size_t>(m * channels + c)] = static_cast<MusicSample>(
          std::lround(amp * kMusicFullScale * std::sin(2 * std::numbers::pi * freq * m / kRate)));
    }
  return out;
}

// Amplitude (full scale 1.0) of `freq` in channel `c` of interleaved float audio, over the
// frames [from, from + count).
double Amplitude(const std::vector<float>& pcm, int channels, int c, double freq, int from, int count) {
  std::complex<double> sum = 0;
  for (int m = 0; m < count; ++m) {
    const double x = pcm[static_cast<std::size_t>((from + m) * channels + c)];
    sum += x * std::polar(1.0, -2 * std::numbers::pi * freq * (from + m) / kRate);
  }
  return 2.0 * std::abs(sum) / count;
}

// Encodes `input` frame by frame and decodes every packet with libopus's decoder.
std::vector<float> RoundTrip(OpusStreamEncoder& encoder, const std::vector<MusicSample>& input) {
  const int channels = encoder.Channels();
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(kRate, channels, &error);
  EXPECT_EQ(error, OPUS_OK);
  std::vector<float> out(input.size());
  std::vector<std::uint8_t> packet(OpusStreamEncoder::kMaxPacketBytes);
  const std::size_t step = static_cast<std::size_t>(kFrame * channels);
  for (std::size_t at = 0; at + step <= input.size(); at += step) {
    const int bytes = encoder.Encode(std::span(input).subspan(at, step), packet);
    EXPECT_GT(bytes, 0) << OpusStreamEncoder::ErrorText(bytes);
    if (bytes <= 0) break;
    EXPECT_EQ(opus_decode_float(decoder, packet.data(), bytes, out.data() + at, kFrame, 0), kFrame);
  }
  opus_decoder_destroy(decoder);
  return out;
}

TEST(OpusStreamEncoder, SettingsReachTheLibrary) {
  struct Case {
    int channels;
    std::int32_t bitrate;
  } cases[] = {{2, 128000}, {1, 128000}, {2, 6000}, {1, 6000}, {2, 510000}, {1, 64000}};
  for (const Case& c : cases) {
    OpusStreamEncoder encoder;
    ASSERT_TRUE(encoder.Open({c.channels, c.bitrate})) << encoder.LastError();
    const auto applied = encoder.QueryApplied();
    EXPECT_EQ(applied.sampleRate, 48000);
    EXPECT_EQ(applied.channels, c.channels);
    EXPECT_EQ(applied.bitrate, c.bitrate);
    EXPECT_EQ(applied.application, OPUS_APPLICATION_AUDIO);
    EXPECT_TRUE(applied.inbandFec);
    EXPECT_EQ(applied.packetLossPercent, 5);
  }
  OpusStreamEncoder defaults;
  ASSERT_TRUE(defaults.Open({}));
  EXPECT_EQ(defaults.QueryApplied().bitrate, 128000);
  EXPECT_EQ(defaults.QueryApplied().channels, 2);
}

TEST(OpusStreamEncoder, RefusesOutOfRange) {
  struct Case {
    int channels;
    std::int32_t bitrate;
  } cases[] = {{0, 128000}, {3, 128000}, {-1, 128000}, {2, 5999}, {2, 510001}, {1, 0}, {1, -128000}};
  for (const Case& c : cases) {
    EXPECT_FALSE(OpusStreamEncoder::IsValid({c.channels, c.bitrate}));
    OpusStreamEncoder encoder;
    EXPECT_FALSE(encoder.Open({c.channels, c.bitrate})) << c.channels << " " << c.bitrate;
    EXPECT_FALSE(encoder.IsOpen());
    EXPECT_FALSE(encoder.LastError().empty());
    EXPECT_EQ(encoder.QueryApplied().bitrate, 0);
  }
  // A refused Open closes the encoder that was open.
  OpusStreamEncoder encoder;
  ASSERT_TRUE(encoder.Open({2, 128000}));
  EXPECT_FALSE(encoder.Open({2, 1000}));
  EXPECT_FALSE(encoder.IsOpen());
}

TEST(OpusStreamEncoder, EncodesOnlyWholeFramesWhenOpen) {
  std::vector<std::uint8_t> packet(OpusStreamEncoder::kMaxPacketBytes);
  const std::vector<MusicSample> stereoFrame(kFrame * 2);
  OpusStreamEncoder encoder;
  EXPECT_LT(encoder.Encode(stereoFrame, packet), 0);  // not open
  ASSERT_TRUE(encoder.Open({2, 128000}));
  EXPECT_GT(encoder.Encode(stereoFrame, packet), 0);
  EXPECT_LT(encoder.Encode(std::span(stereoFrame).first(kFrame), packet), 0);  // a mono frame
  const std::vector<MusicSample> longer(kFrame * 2 + 2);
  EXPECT_LT(encoder.Encode(longer, packet), 0);
  EXPECT_LT(encoder.Encode(stereoFrame, std::span<std::uint8_t>()), 0);
  EXPECT_FALSE(OpusStreamEncoder::ErrorText(OPUS_BAD_ARG).empty());
  encoder.Close();
  EXPECT_LT(encoder.Encode(stereoFrame, packet), 0);
}

// A different tone in each channel comes back at its level in its own channel. Below about
// 96 kbit/s the library narrows stereo on purpose (at 64 kbit/s the other channel's tone comes
// back at -23 dB), so the stereo cases start there.
TEST(OpusStreamEncoder, TonesKeepTheirChannelAndLevel) {
  struct Case {
    int channels;
    std::int32_t bitrate;
  } cases[] = {{2, 96000}, {2, 128000}, {2, 510000}, {1, 128000}, {1, 24000}};
  const double kLeft = 1000.0, kRight = 440.0;
  const double kLeftAmp = 0.5, kRightAmp = 0.25;  // -6 and -12 dBFS
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.bitrate << " bit/s");
    OpusStreamEncoder encoder;
    ASSERT_TRUE(encoder.Open({c.channels, c.bitrate}));
    std::vector<std::pair<double, double>> tones = {{kLeft, kLeftAmp}};
    if (c.channels == 2) tones.push_back({kRight, kRightAmp});
    const auto out = RoundTrip(encoder, Tones(50 * kFrame, tones));
    // Half a second after the first 200 ms: whole periods of both tones.
    const int from = 10 * kFrame, count = kRate / 2;
    EXPECT_NEAR(Db(Amplitude(out, c.channels, 0, kLeft, from, count)), Db(kLeftAmp), 1.0);
    if (c.channels == 1) continue;
    EXPECT_NEAR(Db(Amplitude(out, 2, 1, kRight, from, count)), Db(kRightAmp), 1.0);
    // What leaks into the other channel stays 40 dB below the tone.
    EXPECT_LT(Db(Amplitude(out, 2, 0, kRight, from, count)), Db(kRightAmp) - 40.0);
    EXPECT_LT(Db(Amplitude(out, 2, 1, kLeft, from, count)), Db(kLeftAmp) - 40.0);
  }
}

// Voice-like audio: harmonics of a pitch that moves every frame, with a moving level, so that
// concealment cannot guess a lost frame from the one before.
std::vector<MusicSample> MovingVoice(int frames, int channels) {
  std::vector<MusicSample> out(static_cast<std::size_t>(frames * kFrame * channels));
  double phase = 0;
  for (int m = 0; m < frames * kFrame; ++m) {
    const int frame = m / kFrame;
    phase += 2 * std::numbers::pi * (140 + 60 * std::sin(frame * 0.9) + (frame % 3) * 25) / kRate;
    double x = 0;
    for (int h = 1; h <= 8; ++h) x += std::sin(h * phase) / h;
    x *= 0.25 * (0.6 + 0.4 * std::sin(frame * 0.7));
    for (int c = 0; c < channels; ++c)
      out[static_cast<std::size_t>(m * channels + c)] = static_cast<MusicSample>(std::lround(x * kMusicFullScale * (c ? 0.7 : 1.0)));
  }
  return out;
}

// Mean ratio (dB) of a frame decoded from its own packet to the difference from what the
// decoder makes of it when that packet is lost and the next one arrives (decoded with FEC),
// over several lost frames.
double RecoveredFrameSnr(const std::vector<std::vector<std::uint8_t>>& packets, int channels) {
  const std::size_t frameSamples = static_cast<std::size_t>(kFrame * channels);
  double sumDb = 0;
  int losses = 0;
  for (std::size_t lost = 20; lost + 1 < packets.size(); lost += 4, ++losses) {
    int error = 0;
    OpusDecoder* whole = opus_decoder_create(kRate, channels, &error);
    OpusDecoder* lossy = opus_decoder_create(kRate, channels, &error);
    std::vector<float> a(frameSamples), b(frameSamples);
    for (std::size_t k = 0; k < lost; ++k) {
      const auto& p = packets[k];
      EXPECT_EQ(opus_decode_float(whole, p.data(), static_cast<int>(p.size()), a.data(), kFrame, 0), kFrame);
      EXPECT_EQ(opus_decode_float(lossy, p.data(), static_cast<int>(p.size()), b.data(), kFrame, 0), kFrame);
    }
    const auto& own = packets[lost];
    const auto& next = packets[lost + 1];
    EXPECT_EQ(opus_decode_float(whole, own.data(), static_cast<int>(own.size()), a.data(), kFrame, 0), kFrame);
    EXPECT_EQ(opus_decode_float(lossy, next.data(), static_cast<int>(next.size()), b.data(), kFrame, 1), kFrame);
    double signal = 0, noise = 0;
    for (std::size_t i = 0; i < frameSamples; ++i) {
      signal += a[i] * a[i];
      noise += (a[i] - b[i]) * (a[i] - b[i]);
    }
    sumDb += 10 * std::log10(signal / noise);
    opus_decoder_destroy(whole);
    opus_decoder_destroy(lossy);
  }
  return sumDb / losses;
}

// In-band FEC is really in the packets: a lost frame comes back from the next packet far
// closer than from an encoder with the same settings but FEC off, which leaves the decoder
// only concealment.
TEST(OpusStreamEncoder, LostFrameComesBackFromNextPacket) {
  struct Case {
    int channels;
    std::int32_t bitrate;
  } cases[] = {{1, 48000}, {2, 128000}};
  constexpr int kFrames = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.bitrate << " bit/s");
    const auto input = MovingVoice(kFrames, c.channels);
    const std::size_t step = static_cast<std::size_t>(kFrame * c.channels);

    OpusStreamEncoder encoder;
    ASSERT_TRUE(encoder.Open({c.channels, c.bitrate}));
    int error = 0;
    OpusEncoder* withoutFec = opus_encoder_create(kRate, c.channels, OPUS_APPLICATION_AUDIO, &error);
    ASSERT_EQ(error, OPUS_OK);
    opus_encoder_ctl(withoutFec, OPUS_SET_BITRATE(c.bitrate));
    opus_encoder_ctl(withoutFec, OPUS_SET_PACKET_LOSS_PERC(5));
    opus_encoder_ctl(withoutFec, OPUS_SET_INBAND_FEC(0));

    std::vector<std::vector<std::uint8_t>> ours, plain;
    std::vector<float> floats(step);
    for (std::size_t at = 0; at < input.size(); at += step) {
      std::vector<std::uint8_t> packet(OpusStreamEncoder::kMaxPacketBytes);
      const int bytes = encoder.Encode(std::span(input).subspan(at, step), packet);
      ASSERT_GT(bytes, 0);
      packet.resize(static_cast<std::size_t>(bytes));
      ours.push_back(packet);
      for (std::size_t i = 0; i < step; ++i) floats[i] = static_cast<float>(input[at + i]) / kMusicFullScale;
      packet.assign(OpusStreamEncoder::kMaxPacketBytes, 0);
      const int plainBytes = opus_encode_float(withoutFec, floats.data(), kFrame, packet.data(),
                                               static_cast<int>(packet.size()));
      ASSERT_GT(plainBytes, 0);
      packet.resize(static_cast<std::size_t>(plainBytes));
      plain.push_back(packet);
    }
    opus_encoder_destroy(withoutFec);

    const double fecDb = RecoveredFrameSnr(ours, c.channels);
    const double concealedDb = RecoveredFrameSnr(plain, c.channels);
    EXPECT_GT(fecDb, 4.0);
    EXPECT_GT(fecDb, concealedDb + 4.0) << "FEC " << fecDb << " dB, concealment " << concealedDb << " dB";
  }
}

}  // namespace
