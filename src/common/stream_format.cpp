#include "common/stream_format.h"

#include <array>
#include <charconv>
#include <cstring>

namespace {

// pcmanetd and pcmbarix are G.711 mu-law streams that never carry a marker. g711a sends
// payload type 8 (PCMA) with A-law payload. The rtpmap texts are the static payload types'
// names and clocks.
constexpr std::array<StreamFormat, 9> kFormats{{
    {g711u, "g711u", 0, "PCMU/8000", true, 8000, 200, 5000, EncoderKind::muLaw},
    {g711a, "g711a", 8, "PCMA/8000", true, 8000, 200, 5000, EncoderKind::aLaw},
    {g722, "g722", 9, "G722/8000", true, 8000, 100, 4000, EncoderKind::g722},
    {pcmanetd, "g711u", 0, "PCMU/8000", false, 8000, 200, 5000, EncoderKind::muLaw},
    {pcmmp3, "MP3", 14, "MPA/90000", true, 44100, 200, 5000, EncoderKind::mp3},
    {pcmbarix, "g711u", 0, "PCMU/8000", false, 8000, 200, 5000, EncoderKind::muLaw},
    // Dynamic payload types; the SDP adds the channel count to the rtpmap.
    {l16, "L16", 96, "L16/48000", true, 48000, 200, 5000, EncoderKind::l16},
    {l24, "L24", 97, "L24/48000", true, 48000, 200, 5000, EncoderKind::l24},
    {opus, "opus", 98, "opus/48000", true, 48000, 200, 5000, EncoderKind::opus},
}};

}  // namespace

const StreamFormat& FindStreamFormat(AudioFormatCode format) {
  for (const StreamFormat& f : kFormats)
    if (f.format == format) return f;
  return kFormats[0];
}

PacketShape PacketShapeOf(const StreamFormat& format, int channels, int packetTimeMs) {
  if (format.encoder == EncoderKind::opus)
    return {kOpusSlotBytes, format.captureRate / 1000 * kOpusPacketTimeMs, kOpusPacketTimeMs * 1000};
  if (format.encoder != EncoderKind::l16 && format.encoder != EncoderKind::l24) return {};
  const int bytes = format.encoder == EncoderKind::l16 ? 2 : 3;
  const std::int32_t frames = static_cast<std::int32_t>(format.captureRate / 1000) * packetTimeMs;
  return {frames * channels * bytes, static_cast<std::uint32_t>(frames), packetTimeMs * 1000};
}

std::uint32_t StreamFormat::RtpClockRate() const {
  const char* slash = std::strchr(rtpmap, '/');
  std::uint32_t rate = 0;
  if (slash != nullptr) std::from_chars(slash + 1, rtpmap + std::strlen(rtpmap), rate);
  return rate;
}
