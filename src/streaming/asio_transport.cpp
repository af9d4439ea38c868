// The real sockets of a stream run, on Asio.
#include <asio.hpp>

#include <chrono>
#include <stdexcept>

#include "common/local_address.h"
#include "streaming/rtp_destination.h"

namespace {

// Sends to one multicast group from its own socket. A host that is not an IPv4 literal leaves the
// sender invalid instead of throwing, so the failure shows up on each Send.
class AsioMulticastSender final : public MulticastSender {
 public:
  AsioMulticastSender(asio::io_context& io, const StreamDestination& dest,
                       const RtpTransport::LogHandler& log)
      : socket_(io), host_(dest.host) {
    asio::error_code ec;
    const asio::ip::address_v4 group = asio::ip::make_address_v4(dest.host, ec);
    if (ec) return;  // not an address: every send fails
    // Only the low 16 bits of the port are kept: 70000 becomes 4464, and 65536 becomes 0, which
    // Send rejects.
    endpoint_ = asio::ip::udp::endpoint(group, static_cast<std::uint16_t>(dest.port & 0xFFFF));
    socket_.open(asio::ip::udp::v4());
    // Loopback on lets receivers on this machine hear the group too.
    socket_.set_option(asio::ip::multicast::enable_loopback(true));
    // Hops are set only within 0..255; any other TTL keeps the system's default.
    if (dest.ttl >= 0 && dest.ttl <= 255) {
      socket_.set_option(asio::ip::multicast::hops(dest.ttl));
    } else if (log) {
      log("Multicast TTL " + std::to_string(dest.ttl) + " is out of range; using the system's default");
    }
    if (IsLocalInterfaceAddress(dest.interfaceip)) {
      socket_.set_option(
          asio::ip::multicast::outbound_interface(asio::ip::make_address_v4(dest.interfaceip)));
    } else if (log) {
      log("Multicast interface " + dest.interfaceip +
          " is not an address of this machine; sending through the default interface");
    }
    // Reached only after every option is set; Asio's throwing calls above leave the constructor by
    // exception instead.
    valid_ = true;
  }

  void Send(const std::uint8_t* data, std::size_t bytes) override {
    if (!valid_) throw std::runtime_error("Invalid multicast group address: " + host_);
    if (endpoint_.port() == 0) throw std::runtime_error("port 0 cannot be sent to");
    socket_.send_to(asio::buffer(data, bytes), endpoint_);
  }

 private:
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint endpoint_;
  std::string host_;
  bool valid_ = false;
};

// One socket serves every unicast and broadcast destination, sending from one OS-chosen local port
// for its lifetime.
class AsioUdpSocket final : public UdpSendSocket {
 public:
  explicit AsioUdpSocket(asio::io_context& io)
      : socket_(io),
        resolver_(io),
        names_([this](const std::string& host) { return Resolve(host); },
               [] { return std::chrono::steady_clock::now(); }) {
    socket_.open(asio::ip::udp::v4());
    socket_.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    // Without the broadcast option, sends to a broadcast address fail.
    socket_.set_option(asio::socket_base::broadcast(true));
  }

  void SendTo(const std::string& host, std::uint16_t port, const std::uint8_t* data,
              std::size_t bytes) override {
    if (port == 0) throw std::runtime_error("port 0 cannot be sent to");
    asio::error_code ec;
    // IPv4 literals are used directly; anything else goes through names_, whose result must itself
    // parse as IPv4 or this throws.
    asio::ip::address_v4 address = asio::ip::make_address_v4(host, ec);
    if (ec) address = asio::ip::make_address_v4(names_.Address(host));
    socket_.send_to(asio::buffer(data, bytes), asio::ip::udp::endpoint(address, port));
  }

 private:
  std::string Resolve(const std::string& host) {
    const auto results = resolver_.resolve(asio::ip::udp::v4(), host, "");
    if (results.empty()) throw std::runtime_error("Host not found: " + host);
    // Resolves IPv4 only and takes the first address the resolver returns.
    return results.begin()->endpoint().address().to_string();
  }

  asio::ip::udp::socket socket_;
  asio::ip::udp::resolver resolver_;
  HostAddressCache names_;
};

// Every socket it creates shares its single io_context; RTCP ports are made by CreateAsioRtcpPort
// instead.
class AsioTransport final : public RtpTransport {
 public:
  std::unique_ptr<MulticastSender> CreateMulticastSender(const StreamDestination& dest,
                                                          const LogHandler& log) override {
    return std::make_unique<AsioMulticastSender>(io_, dest, log);
  }
  std::unique_ptr<UdpSendSocket> CreateUdpSocket() override {
    return std::make_unique<AsioUdpSocket>(io_);
  }
  std::unique_ptr<RtcpPort> CreateRtcpPort(const std::vector<StreamDestination>& destinations,
                                           RtcpPort::Received received, const LogHandler& log) override {
    return CreateAsioRtcpPort(destinations, std::move(received), log);
  }

 private:
  asio::io_context io_;  // the sockets made here must be released before the transport
};

}  // namespace

// Callers see only the RtpTransport interface; the Asio classes stay inside this file's anonymous
// namespace.
std::unique_ptr<RtpTransport> CreateAsioTransport() { return std::make_unique<AsioTransport>(); }
