// Fuzz target over the codec stages with outside-shaped input: the MP3 frame scanner walks the
// bytes as the RTP sender does, the filters and the amplifier process them with parameters taken
// from the first bytes, the G.711 and G.722 encoders encode them, and a FIFO replays a script of
// writes and reads against a plain model.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "codecs/amplifier.h"
#include "codecs/highpass_filter.h"
#include "codecs/lowpass_filter.h"
#include "codecs/byte_ring.h"
#include "codecs/g711.h"
#include "codecs/g722_encoder.h"
#include "codecs/mp3_frame_scanner.h"

namespace {

// Steps frame by frame from the first header. It aborts on a frame with no length or duration,
// which would stop Seek from advancing. It stops at a frame that runs past the input.
void Scan(const std::uint8_t* data, std::size_t size) {
  ByteStreamView s(data, size);
  if (!Mp3FrameScanner::GetFirstFrame(s)) return;
  while (Mp3FrameScanner::IsFrameHeader(s)) {
    double duration = 0;
    std::int32_t length = 0;
    Mp3FrameScanner::GetFrameInfo(s, duration, length);
    if (length <= 0 || duration <= 0) std::abort();
    if (s.Position() + length > s.Size()) break;
    s.Seek(length);
  }
}

void Process(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return;
  // The first eight bytes choose the parameters; the rest is the audio block. Sample widths,
  // channel counts (0 to 11) and both flags are taken by modulo or bit, so any byte is valid.
  static const std::uint8_t kBits[] = {8, 16, 24, 32, 12};
  const std::uint8_t bits = kBits[data[0] % 5];
  const std::uint8_t channels = static_cast<std::uint8_t>(data[1] % 12);
  const bool isFloat = data[2] & 1;
  const bool seperate = data[2] & 2;
  std::int32_t rate = 0, value = 0;
  std::memcpy(&rate, data + 3, 2);
  std::memcpy(&value, data + 5, 3);
  // Shifts the three-byte value down so cutoffs and volumes can also be negative.
  value -= 1 << 22;
  std::vector<std::uint8_t> block(data + 8, data + size);
  const auto len = static_cast<std::int32_t>(block.size());

  HighpassFilter hp;
  LowpassFilter lp;
  Amplifier amp;
  hp.fEnabled = lp.fEnabled = amp.fEnabled = true;
  hp.fSeperate = lp.fSeperate = amp.fSeperate = seperate;
  // Gives 0, 3, 6 or 9.
  hp.fSampleSize = lp.fSampleSize = amp.fSampleSize = static_cast<std::uint32_t>(data[4] % 4) * 3;
  // Sets all twelve channels the channel byte can select.
  for (std::uint8_t c = 0; c < 12; ++c) {
    hp.SetCutoff(c, value);
    lp.SetCutoff(c, value / 3);
    amp.SetVolume(c, value & 0xFFFF);
  }
  hp.Process(block.data(), len, rate, bits, channels, isFloat);
  lp.Process(block.data(), len, rate, bits, channels, isFloat);
  amp.Process(block.data(), len, bits, channels, isFloat);
}

void Encode(const std::uint8_t* data, std::size_t size) {
  const auto count = static_cast<std::int32_t>(size / 2);
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(count));
  if (count > 0) std::memcpy(pcm.data(), data, static_cast<std::size_t>(count) * 2);
  // One spare byte; the check below aborts if the encoder reports more than count bytes.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(count) + 1);
  LinearToULaw(count, pcm.data(), out.data());
  LinearToALaw(count, pcm.data(), out.data());
  static const std::int32_t kRates[] = {64000, 56000, 48000};
  for (std::int32_t options = 0; options < 4; ++options) {
    g722enc enc;
    // The rate cycles with size and option, so each of the three rates meets each option across
    // inputs.
    enc.g722_encode_init(kRates[(size + static_cast<std::size_t>(options)) % 3], options);
    const std::int32_t n = enc.g722_encode(out.data(), pcm.data(), count);
    if (n < 0 || n > count) std::abort();
  }
}

void Fifo(const std::uint8_t* data, std::size_t size) {
  ByteRing fifo(97);
  std::deque<std::uint8_t> model;
  std::uint8_t buf[256];
  std::uint8_t next = 0;
  for (std::size_t i = 0; i < size; ++i) {
    // The low seven bits minus 8 give -8 to 119, which always fits buf. The top bit chooses write
    // (0) or read.
    const std::int32_t n = (data[i] & 0x7F) - 8;  // some zero and negative sizes
    switch (data[i] >> 7) {
      case 0: {
        for (std::int32_t k = 0; k < n; ++k) buf[k] = next++;
        fifo.WriteBuffer(buf, n);
        if (n > 0) {
          // Mirrors the ring's rule: a block that does not fit empties the ring and is itself
          // dropped, so the model clears too.
          if (model.size() + static_cast<std::size_t>(n) > 97)
            model.clear();
          else
            model.insert(model.end(), buf, buf + n);
        }
        break;
      }
      default: {
        const std::int32_t got = fifo.ReadBuffer(buf, n);
        // A read of zero or a negative size returns nothing; otherwise it returns at most what is
        // stored.
        const std::int32_t want = n <= 0 ? 0 : std::min<std::int32_t>(n, static_cast<std::int32_t>(model.size()));
        if (got != want) std::abort();
        for (std::int32_t k = 0; k < got; ++k) {
          if (buf[k] != model.front()) std::abort();
          model.pop_front();
        }
        break;
      }
    }
    // Length must match the model after every step, not only after reads.
    if (fifo.DataLength() != static_cast<std::int32_t>(model.size())) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Scan(data, size);
  Process(data, size);
  Encode(data, size);
  Fifo(data, size);
  return 0;
}
