#include <gtest/gtest.h>

#include <string>

#include "common/local_address.h"
#include "common/session_descriptions.h"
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
  return BuildStreamSdp(DescribeStream(s, name, "10.0.0.5"), 1);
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

// The origin line's session version: a number that goes up with every change of the
// description, never back to an earlier one (a returning text is a change too).
TEST(StreamSdp, SameStreamSameTextAndAChangeGivesANewVersion) {
  const ServiceSettings a = Stream("224.10.1.1", 9876, 1, g711u);
  const ServiceSettings b = Stream("224.10.1.1", 9878, 1, g711u);
  const auto origin = [](const std::string& sdp) {
    const auto at = sdp.find("o=- ");
    return sdp.substr(at, sdp.find("\r\n", at) - at);
  };
  const auto version = [&](const std::string& sdp) {
    const std::string o = origin(sdp);
    const auto first = o.find(' ', 4) + 1;
    return std::stoull(o.substr(first, o.find(' ', first) - first));
  };
  SessionDescriptions descriptions(1000);
  const std::string first = descriptions.Describe(a);
  EXPECT_EQ(descriptions.Describe(a), first);
  EXPECT_EQ(version(first), 1000u);
  const std::string changed = descriptions.Describe(b);
  const std::string oa = origin(first), ob = origin(changed);
  EXPECT_NE(oa, ob);
  // Same session id, the next version.
  EXPECT_EQ(oa.substr(0, oa.find(' ', 4)), ob.substr(0, ob.find(' ', 4)));
  EXPECT_EQ(version(changed), 1001u);
  EXPECT_EQ(version(descriptions.Describe(a)), 1002u) << "back to the first text: still a change";
  // A new timeline: the same text under a new version, once.
  descriptions.NewVersion();
  EXPECT_EQ(version(descriptions.Describe(a)), 1003u);
  EXPECT_EQ(version(descriptions.Describe(a)), 1003u);
  // The first version of a service started later lies above it.
  EXPECT_GT(FirstSessionVersion(), 1700000000u);
}

// With AES67 the media section names the clock the timestamps follow (RFC 7273): the PTP
// grandmaster and domain, or the sending interface's MAC on the local clock; the RTP clock is
// that clock's time itself (direct, offset 0).
TEST(StreamSdp, Aes67NamesTheReferenceClock) {
  struct Case {
    bool aes67;
    bool ptp;
    const char* grandmaster;
    int domain;
    const char* tail;  // the description's last lines
  };
  const Case cases[] = {
      {true, true, "39-A7-94-FF-FE-07-CB-D0", 0,
       "a=rtpmap:97 L24/48000/2\r\na=ptime:1\r\na=ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:0\r\n"
       "a=mediaclk:direct=0\r\n"},
      {true, true, "00-1B-21-FF-FE-0A-0B-0C", 127,
       "a=ptime:1\r\na=ts-refclk:ptp=IEEE1588-2008:00-1B-21-FF-FE-0A-0B-0C:127\r\na=mediaclk:direct=0\r\n"},
      {true, false, "", 0, "a=ptime:1\r\na=ts-refclk:localmac=02-11-22-33-44-55\r\na=mediaclk:direct=0\r\n"},
      {false, true, "39-A7-94-FF-FE-07-CB-D0", 0, "a=rtpmap:97 L24/48000/2\r\na=ptime:1\r\n"},
  };
  for (const Case& c : cases) {
    ServiceSettings s = Stream("239.69.1.1", 5004, 16, l24);
    s.Aes67Enabled = c.aes67;
    StreamDescription d = DescribeStream(s, "Hall", "10.0.0.5");
    d.clock.ptp = c.ptp;
    d.clock.grandmaster = c.grandmaster;
    d.clock.domain = c.domain;
    d.localMac = "02-11-22-33-44-55";
    const std::string sdp = BuildStreamSdp(d, 7);
    const std::string tail = c.tail;
    ASSERT_GE(sdp.size(), tail.size()) << sdp;
    EXPECT_EQ(sdp.substr(sdp.size() - tail.size()), tail) << sdp;
    EXPECT_NE(sdp.find("c=IN IP4 239.69.1.1/16\r\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("a=recvonly\r\n"), std::string::npos) << sdp;
    EXPECT_EQ(sdp.find("ts-refclk") != std::string::npos, c.aes67) << sdp;
  }
}

// A new grandmaster is a change of the description: a new version naming it.
TEST(StreamSdp, ANewGrandmasterGivesANewVersion) {
  ServiceSettings s = Stream("239.69.1.1", 5004, 16, l24);
  s.Aes67Enabled = true;
  s.InterfaceIP = "127.0.0.1";
  SessionDescriptions descriptions(50);
  const std::string local = descriptions.Describe(s);
  EXPECT_NE(local.find("a=ts-refclk:localmac=00-00-00-00-00-00\r\n"), std::string::npos) << local;
  descriptions.SetClock({true, "39-A7-94-FF-FE-07-CB-D0", 0});
  const std::string first = descriptions.Describe(s);
  descriptions.SetClock({true, "39-A7-94-FF-FE-07-CB-D1", 0});
  const std::string second = descriptions.Describe(s);
  EXPECT_NE(first.find(" 51 IN IP4 127.0.0.1\r\n"), std::string::npos) << first;
  EXPECT_NE(second.find(" 52 IN IP4 127.0.0.1\r\n"), std::string::npos) << second;
  EXPECT_NE(second.find("ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D1:0\r\n"), std::string::npos) << second;
  EXPECT_EQ(descriptions.Clock().grandmaster, "39-A7-94-FF-FE-07-CB-D1");
}

TEST(StreamSdp, InterfaceMacOfAnAddressNoInterfaceHoldsIsZero) {
  EXPECT_EQ(InterfaceMacText("127.0.0.1"), "00-00-00-00-00-00");
  EXPECT_EQ(InterfaceMacText("192.0.2.77"), "00-00-00-00-00-00");
  EXPECT_EQ(InterfaceMacText("not an address"), "00-00-00-00-00-00");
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
