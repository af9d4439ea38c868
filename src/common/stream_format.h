// The stream formats in one table: what each format puts on the wire (payload type, marker),
// how the session description names it (rtpmap), what it captures (rate), how the chain filters
// it (cutoffs), which encoder makes its payload and the name the start lines show.
#pragma once

#include <cstdint>

#include "common/settings.h"

enum class EncoderKind : std::uint8_t { muLaw, aLaw, g722, mp3, l16, l24, opus };

struct StreamFormat {
  AudioFormatCode format;
  const char* name;           // in the start lines and the "Audio Format" log line
  std::uint8_t payloadType;   // RTP payload type
  const char* rtpmap;         // SDP rtpmap text: encoding name/clock rate
  bool markFirstPacket;       // marker bit on the first packet of a run
  unsigned captureRate;       // Hz; 16-bit mono, or the music formats' channels
  std::int32_t highpassHz;    // chain cutoffs
  std::int32_t lowpassHz;
  EncoderKind encoder;

  // Header byte 1 of the first and of every later packet.
  std::uint8_t FirstPacketByte1() const {
    return static_cast<std::uint8_t>((markFirstPacket ? 0x80 : 0x00) | payloadType);
  }
  std::uint8_t LaterPacketByte1() const { return payloadType; }
  // Payload leaves as MPEG audio frames (else as 20 ms packets of 160 bytes).
  bool FramedPayload() const { return encoder == EncoderKind::mp3; }
  // A 48 kHz music format: 1 or 2 channels, its own chain and packet times.
  bool Music() const {
    return encoder == EncoderKind::l16 || encoder == EncoderKind::l24 || encoder == EncoderKind::opus;
  }
  // RTP timestamp units per second, as the rtpmap names them (8000 for G.722 too, 90000 for MP3).
  std::uint32_t RtpClockRate() const;
};

// The fixed-size packets of a linear or G.7xx stream: payload bytes, RTP clock ticks and
// audio time per packet.
struct PacketShape {
  std::int32_t payloadBytes = 160;
  std::uint32_t ticks = 160;
  std::int32_t microseconds = 20000;
};

// Opus: one 20 ms frame per packet. Between the chain and the sender each packet travels in
// a slot of fixed size (two bytes of length, big-endian, then the packet, then zeros up to the
// largest packet of 1275 bytes), so the pacer schedules them like linear packets.
inline constexpr std::int32_t kOpusPacketTimeMs = 20;
inline constexpr std::int32_t kOpusSlotBytes = 2 + 1275;

// The packets of format with channels and packetTimeMs (these two count for L16 and L24 only;
// the G.7xx formats send 160 bytes per 20 ms; Opus one slot per 20 ms).
PacketShape PacketShapeOf(const StreamFormat& format, int channels, int packetTimeMs);

// The row of a format; a value outside the enumeration takes the g711u row.
const StreamFormat& FindStreamFormat(AudioFormatCode format);
