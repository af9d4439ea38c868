// libFuzzer target: any datagram through the reading of receivers' RTCP, under AddressSanitizer
// and UndefinedBehaviorSanitizer. What is read must fit the datagram; our own packets must
// read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "streaming/rtcp_packets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> datagram(data, size);
  std::uint32_t ssrc = 0;
  if (size >= 4) ssrc = std::uint32_t(data[size - 4]) << 24 | std::uint32_t(data[size - 3]) << 16 |
                        std::uint32_t(data[size - 2]) << 8 | data[size - 1];
  for (std::uint32_t media : {ssrc, 0u}) {
    const auto feedback = ParseRtcpFeedback(datagram, media, 8000);
    if (feedback && feedback->reports.size() * 24 + feedback->goodbyes.size() * 4 > size) std::abort();
  }
  // Our own packets, with fields and host name taken from the input.
  RtcpSenderInfo info;
  info.ssrc = ssrc;
  info.rtpTimestamp = static_cast<std::uint32_t>(size * 2654435761u);
  const std::string_view host(reinterpret_cast<const char*>(data), size);
  const auto goodbye = BuildSenderGoodbye(info, RtcpCname(host));
  const auto back = ParseRtcpFeedback(goodbye, ssrc, 8000);
  if (!back || !back->reports.empty() || back->goodbyes.size() != 1 || back->goodbyes[0] != ssrc) std::abort();
  return 0;
}
