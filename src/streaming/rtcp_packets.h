// RTCP compound packets of a sender (RFC 3550): the sender report with the source's CNAME,
// the same followed by BYE when a run ends, and the strict reading of the compound packets
// that receivers send back, down to the report blocks about our source.
//
// Reading never throws and never logs: whatever is not a well-formed compound packet gives
// nothing, so input from anywhere on the network can only ever change the figures.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A 64-bit NTP timestamp: seconds since 1 January 1900 and the fraction of a second in 2^-32.
struct NtpTimestamp {
  std::uint32_t seconds = 0;
  std::uint32_t fraction = 0;

  // The middle 32 bits, as report blocks quote a sender report (LSR).
  std::uint32_t Middle32() const { return seconds << 16 | fraction >> 16; }
};

// The wall-clock instant as an NTP timestamp.
NtpTimestamp ToNtp(std::chrono::system_clock::time_point wall);

// What a sender report tells about this sender.
struct RtcpSenderInfo {
  std::uint32_t ssrc = 0;                             // the stream's synchronisation source
  std::chrono::system_clock::time_point wallClock{};  // the instant the report describes
  std::uint32_t rtpTimestamp = 0;                     // the same instant on the stream's timeline
  std::uint32_t packetCount = 0;                      // RTP packets sent in this run
  std::uint32_t octetCount = 0;                       // RTP payload octets sent in this run
};

// The CNAME of this sender on the host: "tolvane@" and the host name, cut to the 255 bytes
// an SDES item can hold.
std::string RtcpCname(std::string_view hostName);

// Sender report (no report blocks: the service receives no RTP) and SDES with the CNAME.
std::vector<std::uint8_t> BuildSenderReport(const RtcpSenderInfo& info, std::string_view cname);
// The same followed by a BYE of the source (no reason text), for the end of a run.
std::vector<std::uint8_t> BuildSenderGoodbye(const RtcpSenderInfo& info, std::string_view cname);

// One report block about our source, from a receiver report or a sender report.
struct RtcpReceptionReport {
  std::uint32_t reporterSsrc = 0;             // the source that sent the report
  std::uint8_t fractionLost = 0;              // since its previous report, in 1/256
  std::int32_t cumulativeLost = 0;            // 24-bit signed on the wire (duplicates: negative)
  std::uint32_t extendedHighestSequence = 0;  // cycles in the upper 16 bits
  std::uint32_t jitter = 0;                   // interarrival jitter, RTP timestamp units
  double jitterMs = 0;                        // the same in milliseconds of the stream's clock
  std::uint32_t lastSenderReport = 0;         // LSR: middle 32 bits of our last SR's NTP time
  std::uint32_t delaySinceLastSenderReport = 0;  // DLSR, in 1/65536 s

  double FractionLostPercent() const { return fractionLost * 100.0 / 256.0; }
};

// What one well-formed compound packet says about our source.
struct RtcpFeedback {
  std::uint32_t senderSsrc = 0;              // the source that sent it (its first report's)
  std::vector<RtcpReceptionReport> reports;  // report blocks about our source, in packet order
  std::size_t otherBlocks = 0;               // report blocks about other sources
  std::vector<std::uint32_t> goodbyes;       // sources that left (BYE)
};

// Reads one compound packet (one UDP datagram). Nothing when it is not well-formed: version 2
// in every packet, a length that is a whole number of 32-bit words, packet lengths that add
// up to the datagram, padding only in the last packet and within it, the first packet a
// sender or receiver report, and every report block and BYE source list within its packet.
// Report blocks about other sources are left out. clockRate: RTP timestamp units per second
// of our stream, for the jitter in milliseconds.
std::optional<RtcpFeedback> ParseRtcpFeedback(std::span<const std::uint8_t> datagram,
                                              std::uint32_t mediaSsrc, std::uint32_t clockRate);
