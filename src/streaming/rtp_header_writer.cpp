/*
 * Prepares the fixed header bytes of a stream run once, then stamps each packet with the current
 * byte 1, sequence number and timestamp.
 */
#include "streaming/rtp_header_writer.h"

RtpHeaderWriter::RtpHeaderWriter(const StreamFormat& format, std::mt19937& random)
    : firstByte1_(format.FirstPacketByte1()), laterByte1_(format.LaterPacketByte1()) {
  template_[0] = 0x80;  // version 2, no padding, extension or contributing sources
  std::uniform_int_distribution<int> ssrcByte(0, 254);
  // Bytes 8 to 11, the source identifier, are drawn once per run and copied into every packet.
  for (std::size_t i = 8; i < kSize; ++i) template_[i] = static_cast<std::uint8_t>(ssrcByte(random));
  sequence_ = static_cast<std::uint16_t>(std::uniform_int_distribution<std::int32_t>(0, 4999)(random));
  timestamp_ = static_cast<std::uint32_t>(std::uniform_int_distribution<std::int32_t>(0, 999999)(random));
  initialTimestamp_ = timestamp_;
}

void RtpHeaderWriter::Write(std::uint8_t* packet) const {
  for (std::size_t i = 0; i < kSize; ++i) packet[i] = template_[i];
  // The first packet takes the format's first byte as is; later packets take the later byte, with
  // bit 7 (the marker) set only after MarkNext.
  packet[1] = first_ ? firstByte1_ : marked_ ? static_cast<std::uint8_t>(laterByte1_ | 0x80) : laterByte1_;
  packet[2] = static_cast<std::uint8_t>(sequence_ >> 8);
  packet[3] = static_cast<std::uint8_t>(sequence_);
  packet[4] = static_cast<std::uint8_t>(timestamp_ >> 24);
  packet[5] = static_cast<std::uint8_t>(timestamp_ >> 16);
  packet[6] = static_cast<std::uint8_t>(timestamp_ >> 8);
  packet[7] = static_cast<std::uint8_t>(timestamp_);
}
