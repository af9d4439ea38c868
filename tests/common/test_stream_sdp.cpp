#include <gtest/gtest.h>

#include <string>

#include "common/stream_sdp.h"

namespace {

ServiceSettings Stream(const std::string& ip, std::int32_t port, std::int32_t ttl,
                        AudioFormatCode format) {
  ServiceSettings s;
  s.MulticastIP = ip;
  s.MulticastPort = port;
  s.TTL = ttl;
  s.AudioFormat = format;
  return s;
}

std::string Sdp(const ServiceSettings& s, const std::string& name = "Lobby") {
  return BuildStreamSdp(DescribeStream(s, name, "10.0.0.5"));
}

TEST(StreamSdp, WholeTextOfAMulticastStream) {
  const std::string sdp = Sdp(Stream("224.10.1.1", 9876, 128, g711u));
  const std::string tail =
      " IN IP4 10.0.0.5\r\ns=Lobby\r\nc=IN IP4 224.10.1.1/128\r\nt=0 0\r\na=recvonly\r\n"
      "m=audio 9876 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=ptime:20\r\n";
  ASSERT_EQ(sdp.rfind("v=0\r\no=- ", 0), 0u) << sdp;
  ASSERT_GE(sdp.size(), tail.size());
  EXPECT_EQ(sdp.substr(sdp.size() - tail.size()), tail);
}

// The payload type and clock of each format are those its packets carry.
TEST(StreamSdp, EachFormatsPayload) {
  struct Case {
    int format;
    const char* media;
    const char* rtpmap;
    bool ptime;
  };
  const Case cases[] = {
      {g711u, "RTP/AVP 0\r\n", "a=rtpmap:0 PCMU/8000\r\n", true},
      {g711a, "RTP/AVP 8\r\n", "a=rtpmap:8 PCMA/8000\r\n", true},
      {g722, "RTP/AVP 9\r\n", "a=rtpmap:9 G722/8000\r\n", true},
      {pcmanetd, "RTP/AVP 0\r\n", "a=rtpmap:0 PCMU/8000\r\n", true},
      {pcmmp3, "RTP/AVP 14\r\n", "a=rtpmap:14 MPA/90000\r\n", false},
      {pcmbarix, "RTP/AVP 0\r\n", "a=rtpmap:0 PCMU/8000\r\n", true},
      {200, "RTP/AVP 0\r\n", "a=rtpmap:0 PCMU/8000\r\n", true},
  };
  for (const Case& c : cases) {
    const std::string sdp = Sdp(Stream("239.1.1.1", 5004, 1, static_cast<AudioFormatCode>(c.format)));
    EXPECT_NE(sdp.find(c.media), std::string::npos) << c.format << sdp;
    EXPECT_NE(sdp.find(c.rtpmap), std::string::npos) << c.format << sdp;
    EXPECT_EQ(sdp.find("a=ptime:20") != std::string::npos, c.ptime) << c.format;
  }
}

// The music formats name their channels and packet time; Opus says 2 channels and tells the
// real count in sprop-stereo (RFC 7587).
TEST(StreamSdp, MusicFormatsNameChannelsAndPacketTime) {
  struct Case {
    AudioFormatCode format;
    std::int32_t channels;
    std::int32_t packetTime;
    const char* media;
  };
  const Case cases[] = {
      {l16, 2, 1, "RTP/AVP 96\r\na=rtpmap:96 L16/48000/2\r\na=ptime:1\r\n"},
      {l16, 1, 5, "RTP/AVP 96\r\na=rtpmap:96 L16/48000/1\r\na=ptime:5\r\n"},
      {l24, 2, 4, "RTP/AVP 97\r\na=rtpmap:97 L24/48000/2\r\na=ptime:4\r\n"},
      {opus, 2, 1, "RTP/AVP 98\r\na=rtpmap:98 opus/48000/2\r\n"
                   "a=fmtp:98 sprop-stereo=1; useinbandfec=1\r\na=ptime:20\r\n"},
      {opus, 1, 1, "RTP/AVP 98\r\na=rtpmap:98 opus/48000/2\r\n"
                   "a=fmtp:98 sprop-stereo=0; useinbandfec=1\r\na=ptime:20\r\n"},
  };
  for (const Case& c : cases) {
    ServiceSettings s = Stream("239.1.1.1", 5004, 1, c.format);
    s.Channels = c.channels;
    s.PacketTime = c.packetTime;
    const std::string sdp = Sdp(s);
    const std::string media = c.media;
    ASSERT_GE(sdp.size(), media.size()) << sdp;
    EXPECT_EQ(sdp.substr(sdp.size() - media.size()), media) << sdp;
  }
  // The telephone formats ignore both settings.
  ServiceSettings g = Stream("239.1.1.1", 5004, 1, g711u);
  const std::string plain = Sdp(g);
  g.Channels = 1;
  g.PacketTime = 5;
  EXPECT_EQ(Sdp(g), plain);
}

// The address line as the sender uses the settings: TTL only for a multicast group, the
// system's 1 for a TTL the sender cannot set, the port's low 16 bits.
TEST(StreamSdp, ConnectionAndPortAsSent) {
  struct Case {
    const char* ip;
    std::int32_t port, ttl;
    const char* connection;
    const char* media;
  };
  const Case cases[] = {
      {"239.255.0.1", 5004, 0, "c=IN IP4 239.255.0.1/0\r\n", "m=audio 5004 "},
      {"224.10.1.1", 9876, 999, "c=IN IP4 224.10.1.1/1\r\n", "m=audio 9876 "},
      {"224.10.1.1", 9876, -1, "c=IN IP4 224.10.1.1/1\r\n", "m=audio 9876 "},
      {"192.168.1.20", 70000, 5, "c=IN IP4 192.168.1.20\r\n", "m=audio 4464 "},
      {"192.168.2.255", 9876, 5, "c=IN IP4 192.168.2.255\r\n", "m=audio 9876 "},
      {"240.0.0.1", 9876, 5, "c=IN IP4 240.0.0.1\r\n", "m=audio 9876 "},
  };
  for (const Case& c : cases) {
    const std::string sdp = Sdp(Stream(c.ip, c.port, c.ttl, g711u));
    EXPECT_NE(sdp.find(c.connection), std::string::npos) << c.ip << "\n" << sdp;
    EXPECT_NE(sdp.find(c.media), std::string::npos) << c.port << "\n" << sdp;
  }
}

TEST(StreamSdp, SameStreamSameTextAndAChangeGivesANewVersion) {
  const ServiceSettings a = Stream("224.10.1.1", 9876, 1, g711u);
  const ServiceSettings b = Stream("224.10.1.1", 9878, 1, g711u);
  const auto origin = [](const std::string& sdp) {
    const auto at = sdp.find("o=- ");
    return sdp.substr(at, sdp.find("\r\n", at) - at);
  };
  EXPECT_EQ(Sdp(a), Sdp(a));
  const std::string oa = origin(Sdp(a)), ob = origin(Sdp(b));
  EXPECT_NE(oa, ob);
  // Same session id, new version.
  EXPECT_EQ(oa.substr(0, oa.find(' ', 4)), ob.substr(0, ob.find(' ', 4)));
}

TEST(StreamSdp, SessionNameStaysOnOneLine) {
  const std::string sdp = Sdp(Stream("224.10.1.1", 9876, 1, g711u), "Hall\r\nm=audio 1 RTP/AVP 0");
  EXPECT_NE(sdp.find("s=Hall  m=audio 1 RTP/AVP 0\r\n"), std::string::npos) << sdp;
  EXPECT_NE(Sdp(Stream("224.10.1.1", 9876, 1, g711u), "").find("s=Tolvane\r\n"), std::string::npos);
}

TEST(StreamSdp, OriginIsTheInterfaceWhenItIsOneOfThisMachine) {
  EXPECT_EQ(OutgoingAddressFor(kSapGroup, "127.0.0.1"), "127.0.0.1");
  // An address of no interface here: the routing table's choice, an address of this machine.
  const std::string chosen = OutgoingAddressFor(kSapGroup, "192.0.2.77");
  EXPECT_NE(chosen, "192.0.2.77");
  EXPECT_FALSE(chosen.empty());
}

}  // namespace
