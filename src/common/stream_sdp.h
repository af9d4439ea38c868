// The session description (SDP, RFC 4566) of the stream the service sends: what a receiver
// needs to play it (address, port, TTL, payload type and clock). The stream announcements and
// `tolvanectl sdp` both take their text from here, so a player sees the same description.
#pragma once

#include <cstdint>
#include <string>

#include "common/reference_clock.h"
#include "common/settings.h"

// Where session announcements go (the announcer sends to it; its source address is the
// origin of the description).
inline constexpr const char* kSapGroup = "224.2.127.254";
inline constexpr std::uint16_t kSapPort = 9875;

// FNV-1a, 32 bits: a stable number from text.
std::uint32_t Fnv1a(const std::string& text);

// True for a dotted IPv4 address in 224.0.0.0/4.
bool IsIPv4MulticastText(const std::string& address);

struct StreamDescription {
  std::string sessionName;
  std::string originAddress;  // the announcing host's IPv4 address
  std::string address;        // MulticastIP
  std::int32_t port = 0;      // MulticastPort
  std::int32_t ttl = 1;       // TTL
  AudioFormatCode format = g711u;
  std::int32_t channels = 2;    // music formats: Channels
  std::int32_t packetTime = 1;  // L16/L24: PacketTime in ms
  bool aes67 = false;           // names the clock its timestamps follow (RFC 7273)
  StreamReferenceClock clock;   // with aes67: the PTP grandmaster and domain, or the local clock
  std::string localMac;         // with aes67 on the local clock: the sending interface's MAC
};

// The description of settings' stream under sessionName, announced from originAddress (on
// the local clock; the caller names the clock).
StreamDescription DescribeStream(const ServiceSettings& settings, const std::string& sessionName,
                                  const std::string& originAddress);

// The SDP text, lines ended by CR LF, with version as the origin line's session version. The
// session id is derived from the session name and origin, so it stays while the stream changes.
std::string BuildStreamSdp(const StreamDescription& stream, std::uint64_t version);

// The origin of the description: the address announcements leave from through interfaceIP.
std::string AnnounceOriginAddress(const std::string& interfaceIP);

// The local IPv4 address that datagrams to group leave from when sent through interfaceIP
// (when that is an address of this machine) or the routing table's choice; "127.0.0.1" when
// none is found.
std::string OutgoingAddressFor(const std::string& group, const std::string& interfaceIP);
