// A plain RTP pacer to set beside the service in a measuring run: it sends packets of a fixed
// payload (zeros) at start + n * period, sleeping to each absolute deadline
// (clock_nanosleep, TIMER_ABSTIME) and sending at once when it wakes late. Whatever lateness
// its packets show on the same machine in the same seconds is the machine's, not a pacer's.
//   reference_pacer HOST PORT PAYLOAD_BYTES PERIOD_US TICKS_PER_PACKET PAYLOAD_TYPE SECONDS
// Measuring scripts run it inside their private network namespace only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;

timespec Add(timespec t, std::int64_t nanos) {
  const std::int64_t total = t.tv_nsec + nanos;
  t.tv_sec += static_cast<time_t>(total / kNanosPerSecond);
  t.tv_nsec = static_cast<long>(total % kNanosPerSecond);
  return t;
}

void Put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr,
                 "usage: reference_pacer HOST PORT PAYLOAD_BYTES PERIOD_US TICKS_PER_PACKET "
                 "PAYLOAD_TYPE SECONDS\n");
    return 2;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) {
    std::fprintf(stderr, "reference_pacer: not an IPv4 address: %s\n", argv[1]);
    return 2;
  }
  const auto payload = static_cast<std::size_t>(std::atoi(argv[3]));
  const std::int64_t periodNs = std::atoll(argv[4]) * 1000;
  const auto ticks = static_cast<std::uint32_t>(std::atoi(argv[5]));
  const auto payloadType = static_cast<std::uint8_t>(std::atoi(argv[6]) & 0x7f);
  const auto packets = static_cast<std::int64_t>(std::atof(argv[7]) * 1e9 / static_cast<double>(periodNs));
  if (periodNs <= 0 || payload == 0) return 2;

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    std::perror("reference_pacer: socket");
    return 1;
  }
  std::vector<std::uint8_t> packet(12 + payload, 0);
  packet[0] = 0x80;
  Put32(&packet[8], 0x5245460a);  // source identifier
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (std::int64_t n = 0; n < packets; ++n) {
    const timespec due = Add(start, n * periodNs);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
    packet[1] = static_cast<std::uint8_t>(payloadType | (n == 0 ? 0x80 : 0));
    packet[2] = static_cast<std::uint8_t>(n >> 8);
    packet[3] = static_cast<std::uint8_t>(n);
    Put32(&packet[4], static_cast<std::uint32_t>(n) * ticks);
    sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  close(fd);
  return 0;
}
