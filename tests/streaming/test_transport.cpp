// The real sockets (Asio), inside a private network namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/local_address.h"
#include "streaming/rtp_destination.h"

namespace {

// A UDP socket on 127.0.0.1 or a multicast group, reporting the TTL of what it receives.
class Listener {
 public:
  // With a group the socket binds to INADDR_ANY, so datagrams sent to the group (and to other
  // addresses on this port) reach it; without one it binds to loopback only. The zeroed sin_port
  // asks the kernel for a free port, which getsockname then reads back into port.
  explicit Listener(const char* group = nullptr) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(group ? INADDR_ANY : INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (group) {
      ip_mreq m{};
      inet_pton(AF_INET, group, &m.imr_multiaddr);
      setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    }
    // IP_RECVTTL makes recvmsg attach each datagram's TTL as an IP_TTL control message, which
    // Receive picks out.
    setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
    timeval tv{5, 0};
    // After 5 s without data, recvmsg fails and Receive returns an empty vector, so a lost packet
    // fails the comparison with kPacket instead of hanging the test.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Listener() { close(fd_); }

  // The datagram's bytes and its TTL; empty after the timeout.
  std::vector<std::uint8_t> Receive(int* ttl = nullptr) {
    std::vector<std::uint8_t> buf(2048);
    char control[64];
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd_, &msg, 0);
    if (n < 0) return {};
    // If no IP_TTL message arrives, *ttl keeps its old value; the tests preset it to -1 so a
    // missing TTL shows as -1.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL && ttl) std::memcpy(ttl, CMSG_DATA(c), sizeof(int));
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

  std::uint16_t port = 0;

 private:
  int fd_ = -1;
};

// The exact 12 bytes each test sends and then expects back unchanged.
const std::vector<std::uint8_t> kPacket = {0x80, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

TEST(AsioTransport, MulticastSenderAppliesTtlAndInterface) {
  // The listener joins the group before anything is sent, so the looped-back copy of the datagram
  // reaches it. The 9 in the sender's settings is the TTL checked below.
  Listener rx("224.10.1.1");
  auto transport = CreateAsioTransport();
  std::vector<std::string> log;
  auto sender = transport->CreateMulticastSender({"224.10.1.1", rx.port, 9, "127.0.0.1", g711u},
                                                 [&](const std::string& l) { log.push_back(l); });
  sender->Send(kPacket.data(), kPacket.size());
  int ttl = -1;
  EXPECT_EQ(rx.Receive(&ttl), kPacket);
  EXPECT_EQ(ttl, 9);
  EXPECT_TRUE(log.empty());
}

TEST(AsioTransport, ForeignInterfaceAddressFallsBackWithOneLine) {
  Listener rx("224.10.1.1");
  auto transport = CreateAsioTransport();
  std::vector<std::string> log;
  auto sender = transport->CreateMulticastSender({"224.10.1.1", rx.port, 2, "192.168.2.255", g711u},
                                                 [&](const std::string& l) { log.push_back(l); });
  sender->Send(kPacket.data(), kPacket.size());
  int ttl = -1;
  EXPECT_EQ(rx.Receive(&ttl), kPacket);
  EXPECT_EQ(ttl, 2);
  EXPECT_EQ(log, (std::vector<std::string>{"Multicast interface 192.168.2.255 is not an address of "
                                           "this machine; sending through the default interface"}));
}

TEST(AsioTransport, IncompleteGroupAddressFailsEverySend) {
  auto transport = CreateAsioTransport();
  // "224.1" is not a full group address; each Send throws, not just the first.
  auto sender = transport->CreateMulticastSender({"224.1", 5004, 1, "127.0.0.1", g711u}, nullptr);
  EXPECT_THROW(sender->Send(kPacket.data(), kPacket.size()), std::exception);
  EXPECT_THROW(sender->Send(kPacket.data(), kPacket.size()), std::exception);
}

TEST(AsioTransport, UdpSocketSendsToAddressesAndResolvedNames) {
  Listener rx;
  auto transport = CreateAsioTransport();
  auto socket = transport->CreateUdpSocket();
  socket->SendTo("127.0.0.1", rx.port, kPacket.data(), kPacket.size());
  EXPECT_EQ(rx.Receive(), kPacket);
  socket->SendTo("localhost", rx.port, kPacket.data(), kPacket.size());
  EXPECT_EQ(rx.Receive(), kPacket);
  // Names under .invalid never resolve, so SendTo throws rather than dropping the packet silently.
  EXPECT_THROW(socket->SendTo("no-such-host.invalid", rx.port, kPacket.data(), kPacket.size()),
               std::exception);
}

// A named host is resolved once a minute, a failing name once every 5 s, whatever the packet
// rate; another name is resolved at once.
TEST(HostAddressCache, AsksTheResolverOnlyWhenTheAnswerIsOld) {
  // The clock is injected, so the test moves time by hand instead of sleeping.
  auto now = std::chrono::steady_clock::time_point{};
  std::vector<std::string> asked;
  bool failing = false;
  HostAddressCache cache(
      [&](const std::string& host) -> std::string {
        asked.push_back(host);
        if (failing) throw std::runtime_error("Host not found: " + host);
        return host == "speaker" ? "10.0.0.7" : "10.0.0.8";
      },
      [&] { return now; });
  // 3000 packets at 20 ms each cover 60 s; the loop's calls span 0 to 59.98 s and leave now at 60
  // s.
  for (int packet = 0; packet < 3000; ++packet, now += std::chrono::milliseconds(20))
    ASSERT_EQ(cache.Address("speaker"), "10.0.0.7");  // one minute of packets
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(cache.Address("speaker"), "10.0.0.7");  // the minute is over
  EXPECT_EQ(asked.size(), 2u);
  // A name not yet in the cache is asked at once, even while the entry for speaker is still fresh.
  EXPECT_EQ(cache.Address("pager"), "10.0.0.8");  // another name
  EXPECT_EQ(asked.size(), 3u);

  failing = true;
  // Jumping by kGoodFor makes the entry for pager old, so the next call asks the resolver.
  now += HostAddressCache::kGoodFor;
  // 250 packets at 20 ms cover 5 s; the failure is kept and rethrown without asking again, and the
  // loop leaves now 5 s later so the next call retries.
  for (int packet = 0; packet < 250; ++packet, now += std::chrono::milliseconds(20))
    EXPECT_THROW(cache.Address("pager"), std::runtime_error);
  EXPECT_EQ(asked.size(), 4u);  // 5 s of packets, one try
  failing = false;
  EXPECT_EQ(cache.Address("pager"), "10.0.0.8");  // tried again after 5 s and back
  EXPECT_EQ(asked.size(), 5u);
}

TEST(AsioTransport, UdpSocketMaySendToABroadcastAddress) {
  // Without broadcast allowed on the socket the kernel refuses this with EACCES.
  Listener rx("224.10.1.1");  // bound to every address of the port
  auto transport = CreateAsioTransport();
  auto socket = transport->CreateUdpSocket();
  socket->SendTo("127.255.255.255", rx.port, kPacket.data(), kPacket.size());
  EXPECT_EQ(rx.Receive(), kPacket);
}

// Destinations the kernel or the resolver refuses: one line each, naming it, however many
// packets go to it.
TEST(AsioTransport, DestinationsThatCannotBeSentToSaySoOnce) {
  struct Case {
    const char* host;
    std::int32_t port;
  } cases[] = {{"127.0.0.1", 0}, {"224.10.1.1", 0}, {"no-such-host.invalid", 5004}};
  for (const Case& c : cases) {
    auto transport = CreateAsioTransport();
    auto socket = transport->CreateUdpSocket();
    std::vector<std::string> log;
    const auto logger = [&](const std::string& l) { log.push_back(l); };
    std::vector<DestinationSender> dests(1);
    dests[0].host = c.host;
    dests[0].port = c.port;
    // Multicast destinations get their own sender in lipm; the others go through the shared UDP
    // socket.
    dests[0].ismulticast = IsMulticastAddress(c.host, nullptr);
    if (dests[0].ismulticast)
      dests[0].lipm = transport->CreateMulticastSender({c.host, c.port, 1, "127.0.0.1", g711u}, logger);
    RtpFanOut fanout(dests, socket.get(), logger);
    int delivered = 0;
    // Fifty sends must add up to zero deliveries while producing only one log line.
    for (int i = 0; i < 50; ++i) delivered += fanout.Send(kPacket.data(), kPacket.size());
    EXPECT_EQ(delivered, 0) << c.host << ":" << c.port;
    ASSERT_EQ(log.size(), 1u) << c.host << ":" << c.port;
    const std::string prefix = std::string("Error sending audio to: ") + c.host + " Error: ";
    // rfind with position 0 tests whether the line starts with the prefix.
    EXPECT_EQ(log[0].rfind(prefix, 0), 0u) << log[0];
    std::printf("%s:%d -> %s\n", c.host, c.port, log[0].c_str());
  }
}

TEST(AsioTransport, LocalInterfaceAddresses) {
  EXPECT_TRUE(IsLocalInterfaceAddress("127.0.0.1"));
  EXPECT_FALSE(IsLocalInterfaceAddress("192.168.2.255"));
  // Empty and unparseable strings give false rather than an exception.
  EXPECT_FALSE(IsLocalInterfaceAddress(""));
  EXPECT_FALSE(IsLocalInterfaceAddress("not an address"));
}

}  // namespace
