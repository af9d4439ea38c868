// The processing and encoding chain: turns each captured PCM chunk into payload bytes in the
// payload FIFO. Runs on the capture thread, one chunk at a time; configured on the streamer's
// thread before the capture starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "codecs/amplifier.h"
#include "codecs/highpass_filter.h"
#include "codecs/lowpass_filter.h"
#include "codecs/byte_ring.h"
#include "codecs/g722_encoder.h"
#include "codecs/mp3_encoder.h"
#include "common/settings.h"
#include "streaming/payload_fifo.h"

class AudioChain {
 public:
  using StopCheck = std::function<bool()>;

  // Complete once constructed: cutoffs and volume set, both filters and the amplifier
  // enabled, the G.722 encoder (64 kbit/s, 8 kHz input) and its 5000-byte staging FIFO made
  // for g722, and for pcmmp3 the MP3 encoder (loaded and configured or not) taken with the
  // output handler attached. hasDestinations: the G.711 path writes nothing without one.
  AudioChain(AudioFormatCode format, bool usedsp, std::int32_t amplification,
              bool hasDestinations, PayloadFifo& fifo, StopCheck stopping,
              std::unique_ptr<Mp3Encoder> mp3encoder = nullptr);
  ~AudioChain() { Release(); }
  AudioChain(const AudioChain&) = delete;
  AudioChain& operator=(const AudioChain&) = delete;

  // Capture handler: one chunk of 16-bit mono PCM, changed in place.
  void OnCapture(std::uint8_t* data, std::size_t bytes);
  // MP3 output handler: encoded bytes from the encoder.
  void OnMp3Data(const std::uint8_t* data, std::size_t bytes);

  // Closes the MP3 encoder (its last bytes reach the output handler) and releases the codecs.
  void Release();

  HighpassFilter hipass;
  LowpassFilter lowpass;
  Amplifier amplify;
  std::unique_ptr<g722enc> g722encvar;
  std::unique_ptr<ByteRing> g722buffer;
  std::unique_ptr<Mp3Encoder> f_encoder;

 private:
  AudioFormatCode laudioformat;
  bool lusedsp;
  std::int32_t lamplification;
  bool hasDestinations_;
  PayloadFifo& multicastbuffer;
  StopCheck stopping_;
  std::vector<std::int16_t> samples_;
  std::vector<std::uint8_t> encoded_;
};
