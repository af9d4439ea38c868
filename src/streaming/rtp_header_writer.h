// The 12-byte RTP header of one stream run: version byte, marker and payload type from the
// format's row, a random source identifier (four bytes of 0 to 254), and the sequence number
// and timestamp, which start at random values and step as the packetizer tells.
#pragma once

#include <array>
#include <cstdint>
#include <random>

#include "common/stream_format.h"

class RtpHeaderWriter {
 public:
  static constexpr std::size_t kSize = 12;

  // Draws the source identifier, the first sequence number (0 to 4999) and the first
  // timestamp (0 to 999999) from random.
  RtpHeaderWriter(const StreamFormat& format, std::mt19937& random);

  // Writes the header of the next packet at packet[0..11]: the marker while no packet has
  // been marked sent yet, and on a packet MarkNext asked for.
  void Write(std::uint8_t* packet) const;
  // After a packet went out (or was attempted): the next one carries no marker and the next
  // sequence number, which wraps from 65535 to 0 on the wire.
  void PacketSent() {
    ++sequence_;
    first_ = false;
    marked_ = false;
  }
  // The next packet carries the marker too (a new timeline begins with it).
  void MarkNext() { marked_ = true; }
  void AdvanceTimestamp(std::uint32_t ticks) { timestamp_ += ticks; }
  void SetTimestamp(std::uint32_t timestamp) { timestamp_ = timestamp; }

  std::uint16_t Sequence() const { return sequence_; }
  std::uint32_t Timestamp() const { return timestamp_; }
  std::uint32_t InitialTimestamp() const { return initialTimestamp_; }
  bool First() const { return first_; }
  // The run's synchronisation source, as the header carries it.
  std::uint32_t Ssrc() const {
    return static_cast<std::uint32_t>(template_[8]) << 24 | static_cast<std::uint32_t>(template_[9]) << 16 |
           static_cast<std::uint32_t>(template_[10]) << 8 | template_[11];
  }
  // For tests: the next sequence number.
  void SetSequence(std::uint16_t sequence) { sequence_ = sequence; }

 private:
  std::array<std::uint8_t, kSize> template_{};
  std::uint8_t firstByte1_;
  std::uint8_t laterByte1_;
  std::uint16_t sequence_ = 0;
  std::uint32_t timestamp_ = 0;
  std::uint32_t initialTimestamp_ = 0;
  bool first_ = true;
  bool marked_ = false;
};
