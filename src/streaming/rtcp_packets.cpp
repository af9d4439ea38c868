/*
 * Writes and reads RTCP compound packets in network byte order. BuildSenderReport appends an SR
 * and then one SDES chunk with the CNAME, and BuildSenderGoodbye adds a BYE after them. ToNtp
 * converts the wall clock for the SR. ParseRtcpFeedback walks a received datagram packet by
 * packet, rejecting it whole on any framing error, and turns the matching report blocks into
 * RtcpReceptionReport values.
 */
#include "streaming/rtcp_packets.h"

namespace {

constexpr std::uint8_t kVersion = 2;
constexpr std::uint8_t kSenderReport = 200;
constexpr std::uint8_t kReceiverReport = 201;
constexpr std::uint8_t kSourceDescription = 202;
constexpr std::uint8_t kGoodbye = 203;
constexpr std::uint8_t kCnameItem = 1;
constexpr std::string_view kCnamePrefix = "tolvane@";
constexpr std::size_t kMaxItemLength = 255;

constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kSenderInfoSize = 20;  // NTP time, RTP time, packet and octet counts
constexpr std::size_t kReportBlockSize = 24;
// Seconds from the NTP epoch (1900) to the Unix epoch (1970).
constexpr std::int64_t kNtpUnixOffset = 2208988800;

std::uint32_t Read32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v >> 16));
  Put16(out, static_cast<std::uint16_t>(v));
}

// First word of a packet: version, no padding, count, type, length in words minus one.
void PutHeader(std::vector<std::uint8_t>& out, std::uint8_t count, std::uint8_t type, std::size_t bytes) {
  // The version sits in the top two bits and the count in the low five; padding is never set on
  // what is sent.
  out.push_back(static_cast<std::uint8_t>(kVersion << 6 | count));
  out.push_back(type);
  // The length field counts 32-bit words minus one, so the 28-byte SR gives 6; bytes must be a
  // multiple of 4 here.
  Put16(out, static_cast<std::uint16_t>(bytes / 4 - 1));
}

void AppendSenderReport(std::vector<std::uint8_t>& out, const RtcpSenderInfo& info) {
  // Count 0: this SR carries no report blocks, only the SSRC word and the 20 bytes of sender info.
  PutHeader(out, 0, kSenderReport, kHeaderSize + 4 + kSenderInfoSize);
  Put32(out, info.ssrc);
  const NtpTimestamp ntp = ToNtp(info.wallClock);
  Put32(out, ntp.seconds);
  Put32(out, ntp.fraction);
  Put32(out, info.rtpTimestamp);
  Put32(out, info.packetCount);
  Put32(out, info.octetCount);
}

// One chunk with the CNAME item; the item list ends with one to four null octets, which also
// bring the chunk to a whole number of words.
void AppendSourceDescription(std::vector<std::uint8_t>& out, std::uint32_t ssrc, std::string_view cname) {
  cname = cname.substr(0, kMaxItemLength);
  const std::size_t items = 2 + cname.size();
  // Example: a 10-byte CNAME gives items 12 and 4 null octets, so 24 bytes in all; a 9-byte one
  // gives items 11, 1 null octet and 20 bytes.
  const std::size_t bytes = kHeaderSize + 4 + items + (4 - items % 4);
  const std::size_t start = out.size();
  PutHeader(out, 1, kSourceDescription, bytes);
  Put32(out, ssrc);
  out.push_back(kCnameItem);
  out.push_back(static_cast<std::uint8_t>(cname.size()));
  out.insert(out.end(), cname.begin(), cname.end());
  // Fills the trailing null octets that end the item list and pad the chunk.
  out.resize(start + bytes, 0);
}

void AppendGoodbye(std::vector<std::uint8_t>& out, std::uint32_t ssrc) {
  PutHeader(out, 1, kGoodbye, kHeaderSize + 4);
  Put32(out, ssrc);
}

RtcpReceptionReport ReadReportBlock(const std::uint8_t* p, std::uint32_t reporter, std::uint32_t clockRate) {
  RtcpReceptionReport r;
  r.reporterSsrc = reporter;
  r.fractionLost = p[4];
  // 24-bit two's complement: move it to the top of a 32-bit word and shift back with its sign.
  const std::uint32_t lost = static_cast<std::uint32_t>(p[5]) << 24 | static_cast<std::uint32_t>(p[6]) << 16 |
                             static_cast<std::uint32_t>(p[7]) << 8;
  // Example: the octets FF FF FF become 0xFFFFFF00, then -256 as signed, and -1 after the shift.
  r.cumulativeLost = static_cast<std::int32_t>(lost) >> 8;
  r.extendedHighestSequence = Read32(p + 8);
  r.jitter = Read32(p + 12);
  // Example: a jitter of 80 at a clock rate of 8000 gives 10 ms. A zero rate gives 0 rather than
  // dividing by zero.
  r.jitterMs = clockRate > 0 ? r.jitter * 1000.0 / clockRate : 0;
  r.lastSenderReport = Read32(p + 16);
  r.delaySinceLastSenderReport = Read32(p + 20);
  return r;
}

}  // namespace

NtpTimestamp ToNtp(std::chrono::system_clock::time_point wall) {
  using namespace std::chrono;
  const nanoseconds since = duration_cast<nanoseconds>(wall.time_since_epoch());
  const seconds whole = floor<seconds>(since);
  // The remainder after flooring is always below one second, so it stays non-negative even for
  // instants before the epoch.
  const std::uint64_t rest = static_cast<std::uint64_t>((since - whole).count());  // 0 .. 1e9-1
  NtpTimestamp t;
  // The cast keeps the low 32 bits, so the seconds count wraps modulo 2^32.
  t.seconds = static_cast<std::uint32_t>(whole.count() + kNtpUnixOffset);  // era 1 wraps in 2036
  // Scales nanoseconds to units of 2^-32 s. Since rest is below 1e9, rest << 32 stays under 2^62
  // and fits the 64-bit value. Example: 500000000 ns gives 2^31.
  t.fraction = static_cast<std::uint32_t>((rest << 32) / 1000000000u);
  return t;
}

std::string RtcpCname(std::string_view hostName) {
  std::string cname(kCnamePrefix);
  // Cuts the host name so the prefix and the name together stay within the 255 bytes of an SDES
  // item.
  cname.append(hostName.substr(0, kMaxItemLength - cname.size()));
  return cname;
}

std::vector<std::uint8_t> BuildSenderReport(const RtcpSenderInfo& info, std::string_view cname) {
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderSize + 4 + kSenderInfoSize + kHeaderSize + 4 + kMaxItemLength + 4);
  AppendSenderReport(out, info);
  AppendSourceDescription(out, info.ssrc, cname);
  return out;
}

std::vector<std::uint8_t> BuildSenderGoodbye(const RtcpSenderInfo& info, std::string_view cname) {
  std::vector<std::uint8_t> out = BuildSenderReport(info, cname);
  AppendGoodbye(out, info.ssrc);
  return out;
}

std::optional<RtcpFeedback> ParseRtcpFeedback(std::span<const std::uint8_t> datagram,
                                              std::uint32_t mediaSsrc, std::uint32_t clockRate) {
  const std::size_t total = datagram.size();
  // A compound packet is a whole number of words, so a shorter or ragged datagram is rejected
  // before any packet is read.
  if (total < kHeaderSize || total % 4 != 0) return std::nullopt;
  const std::uint8_t first = datagram[1];
  // The first packet of a compound must be an SR or an RR.
  if (first != kSenderReport && first != kReceiverReport) return std::nullopt;

  RtcpFeedback feedback;
  std::size_t at = 0;
  while (at < total) {
    if (total - at < kHeaderSize) return std::nullopt;
    const std::uint8_t* p = datagram.data() + at;
    const std::uint8_t version = p[0] >> 6;
    const bool padded = (p[0] & 0x20) != 0;
    const std::size_t count = p[0] & 0x1F;
    const std::uint8_t type = p[1];
    // The length field in words minus one, turned back into bytes. The result is always at least
    // 4, so the body below never underflows.
    const std::size_t length = (static_cast<std::size_t>(p[2]) << 8 | p[3]) * 4 + 4;
    if (version != kVersion || length > total - at) return std::nullopt;
    // The lengths must add up exactly to the datagram's end; an overrun was rejected just above.
    const bool last = at + length == total;
    // The packet's own content, without its header word and padding.
    std::size_t body = length - kHeaderSize;
    if (padded) {
      const std::size_t padding = p[length - 1];
      // The padding count sits in the packet's last octet. It is allowed only in the last packet,
      // must be nonzero and must not exceed the body.
      if (!last || padding == 0 || padding > body) return std::nullopt;
      body -= padding;
    }
    const std::uint8_t* content = p + kHeaderSize;

    if (type == kSenderReport || type == kReceiverReport) {
      const std::size_t fixed = 4 + (type == kSenderReport ? kSenderInfoSize : 0);
      // The body must hold the SSRC, the SR's sender info when present, and all count blocks of 24
      // bytes, where count is at most 31.
      if (body < fixed + count * kReportBlockSize) return std::nullopt;
      const std::uint32_t reporter = Read32(content);
      // Only the first packet, already checked to be an SR or RR, names the compound's sender.
      if (at == 0) feedback.senderSsrc = reporter;
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* block = content + fixed + i * kReportBlockSize;
        // A block's first word is the SSRC it reports about.
        if (Read32(block) == mediaSsrc)
          feedback.reports.push_back(ReadReportBlock(block, reporter, clockRate));
        else
          ++feedback.otherBlocks;
      }
    } else if (type == kGoodbye) {
      // The BYE lists count SSRCs of 4 bytes each; a reason text after them is skipped.
      if (body < count * 4) return std::nullopt;
      for (std::size_t i = 0; i < count; ++i) feedback.goodbyes.push_back(Read32(content + i * 4));
    }
    // Other packet types (SDES, APP, feedback, extended reports) only need to fit.
    at += length;
  }
  return feedback;
}
