/*
 * Turns each captured PCM chunk into payload bytes according to the format's encoder kind. G.722
 * stages PCM in a byte ring and encodes whole samples; MP3 hands chunks to the external encoder,
 * whose output callback writes the FIFO; any other kind is optionally filtered, amplified and
 * companded to A-law or µ-law, one byte per sample. Release closes the MP3 encoder while f_encoder
 * is still set, so its last bytes pass OnMp3Data.
 */
#include "streaming/audio_chain.h"

#include <cstring>

#include "codecs/g711.h"
#include "common/stream_format.h"

AudioChain::AudioChain(AudioFormatCode format, bool usedsp, std::int32_t amplification,
                         bool hasDestinations, PayloadFifo& fifo, StopCheck stopping,
                         std::unique_ptr<Mp3Encoder> mp3encoder)
    : laudioformat(format),
      lusedsp(usedsp),
      lamplification(amplification),
      hasDestinations_(hasDestinations),
      multicastbuffer(fifo),
      stopping_(std::move(stopping)) {
  // One 44100 Hz chunk is the largest; room for a few so nothing grows on the audio path.
  samples_.reserve(4096);
  encoded_.reserve(4096);

  const std::int32_t highCut = FindStreamFormat(laudioformat).highpassHz;
  const std::int32_t lowCut = FindStreamFormat(laudioformat).lowpassHz;
  for (std::uint8_t channel = 0; channel < 2; ++channel) {
    hipass.SetCutoff(channel, highCut);
    lowpass.SetCutoff(channel, lowCut);
    // The volume passed is amplification times 100, so 100 becomes 10000.
    amplify.SetVolume(channel, lamplification * 100);
  }
  // Enabled for every format, but only the G.711 path with lusedsp runs the filters.
  hipass.fEnabled = true;
  lowpass.fEnabled = true;
  amplify.fEnabled = true;

  const EncoderKind encoder = FindStreamFormat(laudioformat).encoder;
  if (encoder == EncoderKind::g722) {
    g722encvar = std::make_unique<g722enc>();
    g722encvar->g722_encode_init(64000, g722enc::optSampleRate8000);
    g722buffer = std::make_unique<ByteRing>(5000);
  }
  // An encoder passed for any other format is destroyed with the parameter when the constructor
  // ends.
  if (encoder == EncoderKind::mp3 && mp3encoder) {
    f_encoder = std::move(mp3encoder);
    f_encoder->OnData = [this](const std::uint8_t* data, std::size_t bytes) { OnMp3Data(data, bytes); };
  }
}

void AudioChain::OnCapture(std::uint8_t* data, std::size_t bytes) {
  if (stopping_ && stopping_()) return;
  const auto len = static_cast<std::int32_t>(bytes);

  const EncoderKind encoder = FindStreamFormat(laudioformat).encoder;
  if (encoder == EncoderKind::g722) {
    if (lamplification != 100) amplify.Process(data, len, 16, 1, false);
    if (!g722buffer || !g722encvar) return;
    g722buffer->WriteBuffer(data, len);
    // Whole samples only: an odd byte waits in the staging FIFO for the next chunk.
    const std::int32_t n = g722buffer->DataLength() & ~1;
    if (n > 0) {
      // Example: 321 bytes buffered gives n = 320, so 160 samples are encoded and one byte is left
      // for next time.
      samples_.resize(static_cast<std::size_t>(n / 2));
      g722buffer->ReadBuffer(samples_.data(), n);
      encoded_.resize(static_cast<std::size_t>(n / 2));
      // Only the bytes the encoder reports are written, not the whole encoded_ buffer.
      const std::int32_t produced = g722encvar->g722_encode(encoded_.data(), samples_.data(), n / 2);
      multicastbuffer.WriteBuffer(encoded_.data(), produced);
    }
    return;
  }

  if (encoder == EncoderKind::mp3) {
    if (f_encoder) f_encoder->EncodeChunk(data, bytes);
    return;
  }

  // The G.711 path (g711u, g711a, pcmanetd, pcmbarix).
  if (lusedsp) {
    hipass.Process(data, len, 8000, 16, 1, false);
    lowpass.Process(data, len, 8000, 16, 1, false);
  }
  if (lamplification != 100) amplify.Process(data, len, 16, 1, false);
  // An odd trailing byte is dropped here: 321 bytes give 160 samples.
  const std::int32_t count = len / 2;
  samples_.resize(static_cast<std::size_t>(count));
  std::memcpy(samples_.data(), data, static_cast<std::size_t>(count) * 2);
  encoded_.resize(static_cast<std::size_t>(count));
  if (encoder == EncoderKind::aLaw)
    LinearToALaw(count, samples_.data(), encoded_.data());
  else
    LinearToULaw(count, samples_.data(), encoded_.data());
  if (hasDestinations_) multicastbuffer.WriteBuffer(encoded_.data(), count);
}

void AudioChain::OnMp3Data(const std::uint8_t* data, std::size_t bytes) {
  // Drops output once the encoder is released or the stream is stopping.
  if (!f_encoder || (stopping_ && stopping_())) return;
  multicastbuffer.WriteBuffer(data, static_cast<std::int32_t>(bytes));
}

void AudioChain::Release() {
  if (f_encoder) f_encoder->Close();
  f_encoder.reset();
  g722encvar.reset();
  g722buffer.reset();
}
