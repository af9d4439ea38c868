// The processing and encoding chain: turns each captured PCM chunk into payload bytes in the
// payload FIFO. Runs on the capture thread, one chunk at a time; configured on the streamer's
// thread before the capture starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "codecs/dspAmplify.h"
#include "codecs/dspHighpass.h"
#include "codecs/dspLowpass.h"
#include "codecs/fifobufferrtp.h"
#include "codecs/g722Encode.h"
#include "codecs/mp3encoder.h"
#include "common/globalvars.h"
#include "streaming/payloadfifo.h"

class TAudioChain {
 public:
  using StopCheck = std::function<bool()>;

  // Complete once constructed: cutoffs and volume set, both filters and the amplifier
  // enabled, the G.722 encoder (64 kbit/s, 8 kHz input) and its 5000-byte staging FIFO made
  // for g722, and for pcmmp3 the MP3 encoder (loaded and configured or not) taken with the
  // output handler attached. hasDestinations: the G.711 path writes nothing without one.
  TAudioChain(TPCMAudioFormat format, bool usedsp, std::int32_t amplification,
              bool hasDestinations, TPayloadFifo& fifo, StopCheck stopping,
              std::unique_ptr<TMp3Encoder> mp3encoder = nullptr);
  ~TAudioChain() { Release(); }
  TAudioChain(const TAudioChain&) = delete;
  TAudioChain& operator=(const TAudioChain&) = delete;

  // Capture handler: one chunk of 16-bit mono PCM, changed in place.
  void OnCapture(std::uint8_t* data, std::size_t bytes);
  // MP3 output handler: encoded bytes from the encoder.
  void OnMp3Data(const std::uint8_t* data, std::size_t bytes);

  // Closes the MP3 encoder (its last bytes reach the output handler) and releases the codecs.
  void Release();

  TDCHighpass hipass;
  TDCLowpass lowpass;
  TDCAmplify amplify;
  std::unique_ptr<g722enc> g722encvar;
  std::unique_ptr<TFifoBufferRTP> g722buffer;
  std::unique_ptr<TMp3Encoder> f_encoder;

 private:
  TPCMAudioFormat laudioformat;
  bool lusedsp;
  std::int32_t lamplification;
  bool hasDestinations_;
  TPayloadFifo& multicastbuffer;
  StopCheck stopping_;
  std::vector<std::int16_t> samples_;
  std::vector<std::uint8_t> encoded_;
};
