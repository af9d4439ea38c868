// What an RTP sender has delivered in its run: written on the sender's thread, read by the
// run's reports and figures on theirs.
#pragma once

#include <atomic>
#include <cstdint>

struct RtpSendCounters {
  std::atomic<std::uint32_t> packets{0};        // packets every destination took
  std::atomic<std::uint64_t> payloadOctets{0};  // their payload octets (MPEG audio header included)
};
