// Stream destinations and the transports that carry RTP datagrams to them.
//
// The sender sees its sockets only through MulticastSender and UdpSendSocket, so tests can
// put fakes in their place; the real ones (Asio) come from CreateAsioTransport().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/settings.h"

// One destination as the stream controller gives it.
struct StreamDestination {
  std::string host;
  std::int32_t port = 0;
  std::int32_t ttl = 1;
  std::string interfaceip;
  AudioFormatCode audioformat = g711u;
};

// Sends every datagram to one multicast group and port. Send throws std::exception on failure.
class MulticastSender {
 public:
  virtual ~MulticastSender() = default;
  virtual void Send(const std::uint8_t* data, std::size_t bytes) = 0;
};

// Sends datagrams to unicast and broadcast hosts; a host name is resolved through a
// HostAddressCache, not for every packet.
// SendTo throws std::exception on failure.
class UdpSendSocket {
 public:
  virtual ~UdpSendSocket() = default;
  virtual void SendTo(const std::string& host, std::uint16_t port, const std::uint8_t* data,
                      std::size_t bytes) = 0;
};

// Remembers what a host name resolved to, so that a stream to a named host asks the resolver
// once a minute instead of 50 times a second, and a name that does not resolve (or a resolver
// that takes its time to say so) costs one try every 5 s instead of holding every packet.
class HostAddressCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Returns the host's IPv4 address as text; throws std::exception when it does not resolve.
  using Resolver = std::function<std::string(const std::string& host)>;

  static constexpr std::chrono::seconds kGoodFor{60};
  static constexpr std::chrono::seconds kFailureFor{5};

  HostAddressCache(Resolver resolve, Clock clock);

  // The host's address; throws the resolver's failure again (as std::runtime_error with its
  // message) while that failure is remembered.
  std::string Address(const std::string& host);

 private:
  Resolver resolve_;
  Clock clock_;
  std::string host_;
  std::string address_;
  std::string error_;
  std::chrono::steady_clock::time_point until_{};
  bool known_ = false;
};

// The RTCP sockets of one stream run. Each destination gets a socket that sends to it (a
// multicast group with the RTP's TTL and interface) and reads what is sent back to the port it
// sends from; a multicast destination also gets one that reads the group's own port, joined on
// the interface. Reading runs on a thread of the port's own.
class RtcpPort {
 public:
  // One datagram read, with the address and port it came from ("192.0.2.7:5005").
  using Received = std::function<void(std::span<const std::uint8_t> datagram, const std::string& from)>;
  // Closes the sockets once the packets handed to Send have gone; no Received call after it.
  virtual ~RtcpPort() = default;
  // Sends packet to every destination; returns at once, any thread. A failing destination is
  // logged once until it takes packets again.
  virtual void Send(std::vector<std::uint8_t> packet) = 0;
};

// Makes the sockets of one stream run.
class RtpTransport {
 public:
  using LogHandler = std::function<void(const std::string& line)>;
  virtual ~RtpTransport() = default;
  // A sender for dest.host:dest.port with dest.ttl and dest.interfaceip applied. Never null;
  // a group that is no IPv4 address gives a sender whose every send fails.
  virtual std::unique_ptr<MulticastSender> CreateMulticastSender(const StreamDestination& dest,
                                                                  const LogHandler& log) = 0;
  // The socket for destinations that are not multicast, broadcast allowed. Throws on failure.
  virtual std::unique_ptr<UdpSendSocket> CreateUdpSocket() = 0;
  // The RTCP sockets for destinations (their RTCP addresses and ports); received runs on the
  // port's thread. Null: this transport carries no RTCP (the default). A socket that cannot be
  // opened is left out with a log line.
  virtual std::unique_ptr<RtcpPort> CreateRtcpPort(const std::vector<StreamDestination>& destinations,
                                                   RtcpPort::Received received, const LogHandler& log) {
    (void)destinations, (void)received, (void)log;
    return nullptr;
  }
};

std::unique_ptr<RtpTransport> CreateAsioTransport();
// The real RTCP sockets, on Asio (see RtcpPort).
std::unique_ptr<RtcpPort> CreateAsioRtcpPort(const std::vector<StreamDestination>& destinations,
                                             RtcpPort::Received received, const RtpTransport::LogHandler& log);

// One destination as the streamer keeps it.
struct DestinationSender {
  std::string host;
  std::int32_t port = 0;
  std::int32_t ttl = 1;
  bool ismulticast = false;
  std::unique_ptr<MulticastSender> lipm;  // only for multicast destinations
};

// Sends each packet of a stream run to every destination in order, with one error policy: a
// send that fails ends the packet (the destinations after it get nothing for it) and is
// reported once, as "Error sending audio to: <host> Error: <reason>", with no further line
// while the same destination keeps failing; when it takes packets again, "Sending audio to:
// <host> again" is written, and a new failure is reported anew.
class RtpFanOut {
 public:
  using LogHandler = std::function<void(const std::string& line)>;
  // Called before each destination is served.
  using BeforeSend = std::function<void(const DestinationSender& dest)>;

  // The destinations and socket (may be null: sends to hosts that are not multicast groups
  // then fail) belong to the caller and must outlive the fan-out.
  RtpFanOut(std::vector<DestinationSender>& destinations, UdpSendSocket* socket, LogHandler log);

  // True when every destination took the packet.
  bool Send(const std::uint8_t* packet, std::size_t bytes, const BeforeSend& before = nullptr);

 private:
  void SendTo(DestinationSender& dest, const std::uint8_t* packet, std::size_t bytes);

  std::vector<DestinationSender>& destinations_;
  UdpSendSocket* socket_;
  LogHandler log_;
  std::vector<bool> failing_;  // per destination: its last send failed
};

// True when host is a dotted text whose first part is a number from 224 to 239. A first part
// that is not a number writes "TRTPSend: Error retrieving first octet: <host>" through log.
bool IsMulticastAddress(const std::string& host, const std::function<void(const std::string&)>& log);
