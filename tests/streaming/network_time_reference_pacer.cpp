// The reference pacer the network-time tests and benchmark set beside the service: the plainest
// sender of 1 ms L24 packets on network time (the system clock), to judge the service's pacing
// against what the machine allows in the same run.
//
//     network_time_reference_pacer GROUP PORT SECONDS [PACKET_MS]
//
// Sleeps with clock_nanosleep until each whole packet period of CLOCK_REALTIME and sends there a
// packet of silence (stereo L24) whose RTP timestamp is that time x 48000 modulo 2^32; a slot
// it wakes late for is sent at once. Multicast with TTL 1 on the default route (the private
// network namespace's loopback).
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

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: network_time_reference_pacer GROUP PORT SECONDS [PACKET_MS]\n");
    return 2;
  }
  const long packetMs = argc > 4 ? std::atol(argv[4]) : 1;
  const long long periodNs = packetMs * 1000000LL;
  const double seconds = std::atof(argv[3]);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) return 2;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const unsigned char ttl = 1;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);

  std::vector<std::uint8_t> packet(12 + 48 * static_cast<std::size_t>(packetMs) * 6, 0);
  packet[0] = 0x80;
  packet[1] = 97;
  packet[8] = 0x52;  // source identifier "REFP"
  packet[9] = 0x45;
  packet[10] = 0x46;
  packet[11] = 0x50;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  long long slot = (now.tv_sec * 1000000000LL + now.tv_nsec) / periodNs + 1;
  const long long end = slot + static_cast<long long>(seconds * 1e9) / periodNs;
  std::uint16_t sequence = 0;
  for (; slot < end; ++slot) {
    const long long due = slot * periodNs;
    const timespec at{static_cast<time_t>(due / 1000000000LL), static_cast<long>(due % 1000000000LL)};
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    const std::uint32_t timestamp = static_cast<std::uint32_t>(static_cast<unsigned long long>(due / 1000000) * 48);
    packet[2] = static_cast<std::uint8_t>(sequence >> 8);
    packet[3] = static_cast<std::uint8_t>(sequence);
    for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
    sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ++sequence;
  }
  close(fd);
  return 0;
}
