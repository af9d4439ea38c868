#include "common/stream_sdp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "common/local_address.h"
#include "common/stream_format.h"

std::uint32_t Fnv1a(const std::string& text) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

bool IsIPv4MulticastText(const std::string& address) {
  in_addr a{};
  if (inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 28) == 0xE;
}

StreamDescription DescribeStream(const ServiceSettings& settings, const std::string& sessionName,
                                  const std::string& originAddress) {
  StreamDescription d;
  d.sessionName = sessionName;
  d.originAddress = originAddress;
  d.address = settings.MulticastIP;
  // The sender uses the low 16 bits of the port, and the system's TTL of 1 for one it cannot set.
  d.port = settings.MulticastPort & 0xFFFF;
  d.ttl = settings.TTL >= 0 && settings.TTL <= 255 ? settings.TTL : 1;
  d.format = settings.AudioFormat;
  d.channels = settings.Channels;
  d.packetTime = settings.PacketTime;
  d.aes67 = settings.Aes67Enabled;
  return d;
}

std::string BuildStreamSdp(const StreamDescription& s, std::uint64_t version) {
  const StreamFormat& row = FindStreamFormat(s.format);
  const std::string pt = std::to_string(row.payloadType);
  // Line breaks in a name would break the description: they become spaces.
  std::string name = s.sessionName.empty() ? std::string("Tolvane") : s.sessionName;
  for (char& c : name)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';

  std::string connection = "c=IN IP4 " + s.address;
  if (IsIPv4MulticastText(s.address)) connection += "/" + std::to_string(s.ttl);
  // Music formats name their channels; Opus always says 2 (RFC 7587) and tells the real count
  // in sprop-stereo.
  const bool isOpus = row.encoder == EncoderKind::opus;
  std::string rtpmap = row.rtpmap;
  if (row.Music()) rtpmap += "/" + std::to_string(isOpus ? 2 : s.channels);
  std::string media = connection + "\r\n" + "t=0 0\r\n" + "a=recvonly\r\n" + "m=audio " +
                      std::to_string(s.port) + " RTP/AVP " + pt + "\r\n" + "a=rtpmap:" + pt + " " +
                      rtpmap + "\r\n";
  if (isOpus)
    media += "a=fmtp:" + pt + " sprop-stereo=" + (s.channels == 2 ? "1" : "0") + "; useinbandfec=1\r\n";
  if (isOpus)
    media += "a=ptime:" + std::to_string(kOpusPacketTimeMs) + "\r\n";
  else if (row.Music())
    media += "a=ptime:" + std::to_string(s.packetTime) + "\r\n";
  else if (!row.FramedPayload())
    media += "a=ptime:20\r\n";
  // The clock the timestamps follow (RFC 7273): the RTP clock is that clock's time itself.
  if (s.aes67) {
    if (s.clock.ptp)
      media += "a=ts-refclk:ptp=IEEE1588-2008:" + s.clock.grandmaster + ":" + std::to_string(s.clock.domain) + "\r\n";
    else
      media += "a=ts-refclk:localmac=" + s.localMac + "\r\n";
    media += "a=mediaclk:direct=0\r\n";
  }

  const std::uint32_t id = Fnv1a(name + "\n" + s.originAddress);
  return "v=0\r\no=- " + std::to_string(id) + " " + std::to_string(version) + " IN IP4 " +
         s.originAddress + "\r\ns=" + name + "\r\n" + media;
}

std::string OutgoingAddressFor(const std::string& group, const std::string& interfaceIP) {
  // inet_pton takes only the plain dotted form, so an address of this machine is sent as it stands.
  if (IsLocalInterfaceAddress(interfaceIP)) return interfaceIP;
  std::string result = "127.0.0.1";
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(9);
  if (inet_pton(AF_INET, group.c_str(), &target.sin_addr) != 1) return result;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return result;
  // Connecting a datagram socket sends nothing; it only picks the route and source address.
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
      local.sin_addr.s_addr != htonl(INADDR_ANY)) {
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text))) result = text;
  }
  close(fd);
  return result;
}

std::string AnnounceOriginAddress(const std::string& interfaceIP) {
  return OutgoingAddressFor(kSapGroup, interfaceIP);
}
