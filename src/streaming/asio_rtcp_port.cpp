// The real RTCP sockets of a stream run, on Asio: one thread runs the reads and the sends.
#include <asio.hpp>

#include <array>
#include <list>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/local_address.h"
#include "streaming/rtp_destination.h"

namespace {

// Fixed texts of the RTCP sockets: their log lines.
constexpr const char* kOpenFailed = "RTCP: cannot open the socket for ";
constexpr const char* kListenFailed = "RTCP: cannot listen on the group port ";
constexpr const char* kSendFailed = "RTCP: error sending to ";
constexpr const char* kSendingAgain = "RTCP: sending to ";
constexpr const char* kSendingAgainEnd = " again";
constexpr const char* kErrorPart = " Error: ";

constexpr std::size_t kLargestDatagram = 65536;

std::string EndpointText(const asio::ip::udp::endpoint& e) {
  return e.address().to_string() + ":" + std::to_string(e.port());
}

class AsioRtcpPort final : public RtcpPort {
 public:
  // Destinations open in order, and each one that throws logs one line without stopping the
  // others.
  AsioRtcpPort(const std::vector<StreamDestination>& destinations, Received received,
               const RtpTransport::LogHandler& log)
      : received_(std::move(received)), log_(log), work_(asio::make_work_guard(io_)) {
    for (const StreamDestination& d : destinations) {
      try {
        OpenLink(d);
      } catch (const std::exception& e) {
        Log(kOpenFailed + d.host + ":" + std::to_string(d.port) + kErrorPart + e.what());
      }
    }
    // The reads are queued before the thread starts, and io_.run performs them. work_ keeps run
    // from returning while nothing is pending, for example when no destination opened.
    for (Reader& r : readers_) Read(r);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~AsioRtcpPort() override {
    // After the sends posted so far: the reads end, and with them the thread's work.
    asio::post(io_, [this] {
      asio::error_code ec;
      for (Reader& r : readers_) r.socket->close(ec);
    });
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

  void Send(std::vector<std::uint8_t> packet) override {
    // The packet moves into the handler, and all socket use stays on the one io thread, so the
    // lists need no lock.
    asio::post(io_, [this, packet = std::move(packet)] {
      for (Link& link : links_) SendTo(link, packet);
    });
  }

 private:
  struct Link {
    StreamDestination dest;
    asio::ip::udp::socket socket;
    std::optional<HostAddressCache> names;  // unicast hosts given by name
    std::optional<asio::ip::udp::endpoint> group;  // multicast: the group's RTCP port
    // Lets a run of failed sends give one log line, and a later good send one more.
    bool failing = false;
    explicit Link(asio::io_context& io) : socket(io) {}
  };
  struct Reader {
    explicit Reader(asio::ip::udp::socket* s) : socket(s) {}
    asio::ip::udp::socket* socket;
    std::array<std::uint8_t, kLargestDatagram> buffer{};
    asio::ip::udp::endpoint from;
  };

  void Log(const std::string& line) const {
    if (log_) log_(line);
  }

  void OpenLink(const StreamDestination& d) {
    Link& link = links_.emplace_back(io_);
    link.dest = d;
    asio::error_code ec;
    const asio::ip::address_v4 address = asio::ip::make_address_v4(d.host, ec);
    const bool multicast = !ec && address.is_multicast();
    link.socket.open(asio::ip::udp::v4());
    // Port 0 takes a free local port. Replies sent back to it arrive on this same socket through
    // its reader.
    link.socket.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    if (multicast) {
      link.group = asio::ip::udp::endpoint(address, static_cast<std::uint16_t>(d.port));
      link.socket.set_option(asio::ip::multicast::enable_loopback(true));
      // A TTL outside 0..255, for example -1, leaves the system's default hop count.
      if (d.ttl >= 0 && d.ttl <= 255) link.socket.set_option(asio::ip::multicast::hops(d.ttl));
      if (IsLocalInterfaceAddress(d.interfaceip))
        link.socket.set_option(asio::ip::multicast::outbound_interface(asio::ip::make_address_v4(d.interfaceip)));
    } else {
      link.socket.set_option(asio::socket_base::broadcast(true));
      // Named hosts are resolved through Resolve, with the cache timed by the steady clock.
      link.names.emplace([this](const std::string& host) { return Resolve(host); },
                         [] { return std::chrono::steady_clock::now(); });
    }
    readers_.emplace_back(&link.socket);
    if (multicast) {
      try {
        OpenGroupListener(address, d);
      } catch (const std::exception& e) {
        Log(kListenFailed + d.host + ":" + std::to_string(d.port) + kErrorPart + e.what());
      }
    }
  }

  // Receivers of a group report to the group's RTCP port.
  void OpenGroupListener(const asio::ip::address_v4& group, const StreamDestination& d) {
    asio::ip::udp::socket& socket = listeners_.emplace_back(io_);
    socket.open(asio::ip::udp::v4());
    // Binding to the group address and the destination port receives only that group's datagrams.
    // reuse_address lets other programs bind the same group port as well.
    socket.set_option(asio::socket_base::reuse_address(true));
    socket.bind(asio::ip::udp::endpoint(group, static_cast<std::uint16_t>(d.port)));
    if (IsLocalInterfaceAddress(d.interfaceip))
      socket.set_option(asio::ip::multicast::join_group(group, asio::ip::make_address_v4(d.interfaceip)));
    else
      socket.set_option(asio::ip::multicast::join_group(group));
    readers_.emplace_back(&socket);
  }

  std::string Resolve(const std::string& host) {
    asio::ip::udp::resolver resolver(io_);
    // This uses the throwing overload, so a failed lookup throws, and so does an empty result. The
    // first IPv4 answer wins.
    const auto results = resolver.resolve(asio::ip::udp::v4(), host, "");
    if (results.empty()) throw std::runtime_error("Host not found: " + host);
    return results.begin()->endpoint().address().to_string();
  }

  void SendTo(Link& link, const std::vector<std::uint8_t>& packet) {
    try {
      asio::ip::udp::endpoint to;
      if (link.group) {
        to = *link.group;
      } else {
        asio::error_code ec;
        asio::ip::address_v4 address = asio::ip::make_address_v4(link.dest.host, ec);
        // Exceptions from the cache or the conversion land in the catch below, like a failed send.
        if (ec) address = asio::ip::make_address_v4(link.names->Address(link.dest.host));
        to = asio::ip::udp::endpoint(address, static_cast<std::uint16_t>(link.dest.port));
      }
      link.socket.send_to(asio::buffer(packet), to);
    } catch (const std::exception& e) {
      // For example, three failed sends log one line, and the next good send logs "RTCP: sending
      // to host:port again".
      if (!link.failing) Log(kSendFailed + link.dest.host + ":" + std::to_string(link.dest.port) + kErrorPart + e.what());
      link.failing = true;
      return;
    }
    if (link.failing) {
      link.failing = false;
      Log(kSendingAgain + link.dest.host + ":" + std::to_string(link.dest.port) + kSendingAgainEnd);
    }
  }

  void Read(Reader& r) {
    // Capturing r by reference holds because std::list never moves its elements.
    r.socket->async_receive_from(asio::buffer(r.buffer), r.from, [this, &r](const asio::error_code& ec, std::size_t n) {
      // A closed socket or an aborted read ends the chain, which lets the destructor finish.
      if (ec == asio::error::operation_aborted || !r.socket->is_open()) return;
      // Other errors (an ICMP answer to an earlier send, say) end only this read.
      if (!ec && received_) {
        try {
          received_(std::span<const std::uint8_t>(r.buffer.data(), n), EndpointText(r.from));
        } catch (const std::exception&) {
          // Reading a report never ends the stream.
        }
      }
      // Any other completion arms the next read on the same reader.
      Read(r);
    });
  }

  Received received_;
  RtpTransport::LogHandler log_;
  // io_ is declared before the sockets, so they are destroyed before it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::list<Link> links_;                       // stable addresses: readers point into them
  std::list<asio::ip::udp::socket> listeners_;
  std::list<Reader> readers_;
  std::thread thread_;  // last: started once everything above is in place
};

}  // namespace

std::unique_ptr<RtcpPort> CreateAsioRtcpPort(const std::vector<StreamDestination>& destinations,
                                             RtcpPort::Received received, const RtpTransport::LogHandler& log) {
  return std::make_unique<AsioRtcpPort>(destinations, std::move(received), log);
}
