// The RTP sender on a fake clock and fake sockets.
#include <gtest/gtest.h>

#include <cstring>

#include "fakes.h"
#include "streaming/rtp_sender.h"

using namespace std::chrono_literals;

namespace {

// Builds one RtpSender over a fake clock, an 80000-byte payload FIFO tied to that clock, and a
// fake UDP socket that records onto the shared wire. Each host becomes a destination on port 9876.
// Log lines the sender writes are collected in log, in order.
struct SenderRig {
  // Members are built in declaration order, so wire and clock exist before fifo(80000, &clock) and
  // socket(wire) use them. Every member, stop included, is built before the body asks stop for its
  // token.
  explicit SenderRig(AudioFormatCode format, std::vector<std::string> hosts = {"127.0.0.1"},
                     PacketShape shape = {})
      : fifo(80000, &clock), socket(wire) {
    // The wire reads its times from the fake clock; the tests compare each packet's at against
    // clock.Now() taken before sending.
    wire.clock = &clock;
    for (const std::string& h : hosts) {
      DestinationSender d;
      d.host = h;
      d.port = 9876;
      // No log handler is passed here. The first octet decides the result, as the
      // IsMulticastAddress test below checks.
      d.ismulticast = IsMulticastAddress(h, nullptr);
      // Only multicast destinations get their own fake sender, whose packets are recorded as "mc:"
      // plus the host. Unicast ones go through the shared socket, recorded as host:port.
      if (d.ismulticast) d.lipm = std::make_unique<FakeMulticastSender>(wire, "mc:" + h);
      dests.push_back(std::move(d));
    }
    // The sender gets every destination at once. The stop token is never requested in these tests.
    sender = std::make_unique<RtpSender>(format, dests, &socket, fifo, clock, stop.get_token(),
                                          [this](const std::string& l) { log.push_back(l); }, shape);
  }
  // Counts exact matches, so a line logged twice counts 2; the "reported once" tests rely on this.
  std::size_t Lines(const std::string& line) const {
    std::size_t n = 0;
    for (const auto& l : log) n += l == line;
    return n;
  }
  // Fills the FIFO with bytes of one value so payloads can be checked byte for byte.
  void Feed(std::size_t bytes, std::uint8_t value = 0x55) {
    std::vector<std::uint8_t> b(bytes, value);
    fifo.WriteBuffer(b.data(), static_cast<std::int32_t>(b.size()));
  }
  void Feed(const std::vector<std::uint8_t>& b) {
    fifo.WriteBuffer(b.data(), static_cast<std::int32_t>(b.size()));
  }

  Wire wire;
  FakeClock clock;
  PayloadFifo fifo;
  FakeUdpSocket socket;
  std::vector<DestinationSender> dests;
  std::unique_ptr<RtpSender> sender;
  std::vector<std::string> log;
  std::stop_source stop;
};

// A G.711 u-law packet holds 160 payload bytes. The sender sends only when more than one packet's
// worth waits: 160 bytes wait, and 161 send one packet of 12 + 160 = 172 bytes, leaving 1 byte
// behind.
TEST(RtpSender, SendsOnlyWhenMoreThanOnePacketWaits) {
  SenderRig rig(g711u);
  rig.Feed(160);
  rig.sender->SendPending();
  EXPECT_TRUE(rig.wire.Snapshot().empty());
  EXPECT_EQ(rig.fifo.DataLength(), 160);

  rig.Feed(1, 0x66);
  rig.sender->SendPending();
  const auto sent = rig.wire.Snapshot();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes.size(), 172u);
  EXPECT_EQ(sent[0].to, "127.0.0.1:9876");
  EXPECT_EQ(rig.fifo.DataLength(), 1);
  // The payload is the first 160 bytes fed (0x55); the 0x66 byte stays queued.
  for (std::size_t i = 12; i < 172; ++i) ASSERT_EQ(sent[0].bytes[i], 0x55);
}

// first is byte 1 of the first packet (marker bit 0x80 or'ed with the payload type); later is byte
// 1 of every following packet.
struct HeaderCase {
  AudioFormatCode format;
  std::uint8_t first;
  std::uint8_t later;
};

class RtpHeaderBytes : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(RtpHeaderBytes, MarkerOnFirstPacketAndCountersStep) {
  const HeaderCase c = GetParam();
  SenderRig rig(c.format);
  rig.Feed(160 * 4);
  // Four packets fed and three passes: each pass sends one, and one always stays behind.
  for (int i = 0; i < 3; ++i) rig.sender->SendPending();
  const auto sent = rig.wire.Snapshot();
  ASSERT_EQ(sent.size(), 3u);
  // 0x80 is RTP version 2 with no padding, no extension and no CSRC entries.
  EXPECT_EQ(sent[0].bytes[0], 0x80);
  EXPECT_EQ(sent[0].bytes[1], c.first);
  EXPECT_EQ(sent[1].bytes[1], c.later);
  EXPECT_EQ(sent[2].bytes[1], c.later);
  // The difference is cast to 16 bits so that a wrap from 65535 to 0 still counts as a step of 1.
  EXPECT_EQ(static_cast<std::uint16_t>(Seq(sent[1].bytes) - Seq(sent[0].bytes)), 1);
  EXPECT_EQ(Ts(sent[1].bytes) - Ts(sent[0].bytes), 160u);
  EXPECT_EQ(Ts(sent[2].bytes) - Ts(sent[1].bytes), 160u);
  // The random starting values are bounded: sequence at most 4999, timestamp at most 999999, and
  // each SSRC byte at most 254.
  EXPECT_LE(Seq(sent[0].bytes), 4999);
  EXPECT_LE(Ts(sent[0].bytes), 999999u);
  EXPECT_EQ(Ssrc(sent[0].bytes), Ssrc(sent[2].bytes));
  for (int i = 8; i < 12; ++i) EXPECT_LE(sent[0].bytes[i], 254);
}

// Payload types here are 0, 8 and 9, with the marker only on the first packet. pcmanetd and
// pcmbarix give 0x00 on every packet: no marker and payload type 0.
INSTANTIATE_TEST_SUITE_P(Formats, RtpHeaderBytes,
                         ::testing::Values(HeaderCase{g711u, 0x80, 0x00},
                                           HeaderCase{g711a, 0x88, 0x08},
                                           HeaderCase{g722, 0x89, 0x09},
                                           HeaderCase{pcmanetd, 0x00, 0x00},
                                           HeaderCase{pcmbarix, 0x00, 0x00}));

TEST(RtpSender, EachSenderDrawsItsOwnIdentifiers) {
  // Two stream runs: with 4 random bytes of SSRC plus sequence and timestamp, equal values
  // in all three would mean the generator is not drawn anew.
  SenderRig a(g711u), b(g711u);
  // 400 bytes are two whole packets plus 80, so one pass sends exactly one packet from each rig.
  a.Feed(400);
  b.Feed(400);
  a.sender->SendPending();
  b.sender->SendPending();
  const auto pa = a.wire.Snapshot()[0].bytes, pb = b.wire.Snapshot()[0].bytes;
  EXPECT_FALSE(Ssrc(pa) == Ssrc(pb) && Seq(pa) == Seq(pb) && Ts(pa) == Ts(pb));
}

TEST(RtpSender, SequenceWrapsFrom65535To0) {
  SenderRig rig(g711u);
  // Set before any packet leaves, so the first packet carries 65534 and the third wraps to 0.
  rig.sender->Header().SetSequence(65534);
  rig.Feed(160 * 4);
  for (int i = 0; i < 3; ++i) rig.sender->SendPending();
  const auto sent = rig.wire.Snapshot();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(Seq(sent[0].bytes), 65534);
  EXPECT_EQ(Seq(sent[1].bytes), 65535);
  EXPECT_EQ(Seq(sent[2].bytes), 0);
}

// Packet k is due at start + 20k ms plus the pacer's slack. Because the sleeps run on the fake
// clock, each send lands exactly on its due time however long the work between passes took.
TEST(RtpSender, PacketsFollowTheAbsoluteScheduleFromTheFirstPacket) {
  SenderRig rig(g711u);
  rig.Feed(160 * 20);
  const auto start = rig.clock.Now();
  rig.sender->SendPending();  // the first packet sets the schedule, no sleep
  EXPECT_EQ(rig.clock.SleepCount(), 0u);
  // Work between passes takes 3 ms; the sender sleeps the rest of each slot.
  for (int k = 1; k < 6; ++k) {
    rig.clock.Advance(3ms);
    rig.sender->SendPending();
  }
  const auto sent = rig.wire.Snapshot();
  ASSERT_EQ(sent.size(), 6u);
  // Packet 0 is checked only for its missing sleep; packets 1 to 5 are checked against the
  // schedule.
  for (int k = 1; k < 6; ++k)
    EXPECT_EQ(sent[k].at - start, std::chrono::milliseconds(20 * k) + rig.sender->Pacer().ScheduleSlack()) << k;
}

TEST(RtpSender, LateSenderCatchesUpOnePacketPerPassWithoutSleeping) {
  SenderRig rig(g711u);
  rig.Feed(160 * 30);
  const auto start = rig.clock.Now();
  // Packet 0 fixes the schedule without sleeping; only the second pass sleeps.
  rig.sender->SendPending();
  rig.sender->SendPending();  // packet 1 at +20 ms (+ the slack)
  ASSERT_EQ(rig.clock.SleepCount(), 1u);
  const auto slack = rig.sender->Pacer().ScheduleSlack();

  rig.clock.Advance(100ms);  // blocked: now +130 ms, packets 2..6 are due at +50..+130
  const std::size_t sleepsBefore = rig.clock.SleepCount();
  // While packets are overdue, each pass sends exactly one and skips the sleep, so the backlog
  // drains one per pass rather than in a burst.
  for (int pass = 0; pass < 5; ++pass) {
    const std::size_t before = rig.wire.Snapshot().size();
    rig.sender->SendPending();
    EXPECT_EQ(rig.wire.Snapshot().size(), before + 1) << "one packet per pass";
    rig.clock.Advance(1ms);
  }
  EXPECT_EQ(rig.clock.SleepCount(), sleepsBefore) << "no pacing sleep while late";

  // Back on schedule (now +135 ms): packet 7 waits for +150 ms.
  rig.sender->SendPending();
  const auto sent = rig.wire.Snapshot();
  ASSERT_EQ(sent.size(), 8u);
  // The pass after the backlog sleeps again, and its packet lands on its slot of the schedule
  // fixed by packet 0.
  EXPECT_EQ(sent[7].at - start, 140ms + slack);
}

// L16 and L24: packets of the packet time in 48 kHz frames, timestamps in frames, one packet
// per packet time on the schedule.
TEST(RtpSender, LinearMusicPacketsOfThePacketTime) {
  // payload = 48 frames per ms × packetTime × channels × bytes per sample. For example, L16 stereo
  // at 1 ms is 48×2×2 = 192, and L24 stereo at 5 ms is 240×2×3 = 1440.
  struct Case {
    AudioFormatCode format;
    int channels;
    int packetTime;
    std::size_t payload;
  };
  for (const Case c : {Case{l16, 2, 1, 192}, Case{l16, 1, 2, 192}, Case{l24, 2, 5, 1440},
                       Case{l24, 1, 4, 576}}) {
    const PacketShape shape = PacketShapeOf(FindStreamFormat(c.format), c.channels, c.packetTime);
    ASSERT_EQ(shape.payloadBytes, static_cast<std::int32_t>(c.payload)) << c.format;
    SenderRig rig(c.format, {"127.0.0.1"}, shape);
    // Eight packets fed, so each of the five passes still finds more than one waiting.
    rig.Feed(c.payload * 8);
    const auto start = rig.clock.Now();
    for (int k = 0; k < 5; ++k) rig.sender->SendPending();
    const auto sent = rig.wire.Snapshot();
    ASSERT_EQ(sent.size(), 5u) << c.format;
    EXPECT_EQ(sent[0].bytes[1], 0x80 | FindStreamFormat(c.format).payloadType);
    for (int k = 1; k < 5; ++k) {
      EXPECT_EQ(sent[k].bytes.size(), 12 + c.payload);
      EXPECT_EQ(sent[k].bytes[1], FindStreamFormat(c.format).payloadType);
      // Timestamps count 48 kHz frames, so they step by 48 × packetTime whatever the channel
      // count: 240 for 5 ms.
      EXPECT_EQ(Ts(sent[k].bytes) - Ts(sent[k - 1].bytes), 48u * c.packetTime);
      EXPECT_EQ(sent[k].at - start, std::chrono::milliseconds(c.packetTime * k) + rig.sender->Pacer().ScheduleSlack());
    }
    // Counts payload octets only, without the 12-byte headers: 5 × 192 = 960 for the first case.
    EXPECT_EQ(rig.sender->PayloadOctetsDelivered(), 5 * c.payload) << c.format;
  }
}

// Opus: each slot leaves as the packet it holds, 960 ticks apart, one per 20 ms.
TEST(RtpSender, OpusSlotsLeaveAsTheirPackets) {
  // For Opus the packet shape is one fixed-size slot, whatever the channels and packet time
  // passed.
  const PacketShape shape = PacketShapeOf(FindStreamFormat(opus), 2, 1);
  ASSERT_EQ(shape.payloadBytes, kOpusSlotBytes);
  SenderRig rig(opus, {"127.0.0.1"}, shape);
  const std::size_t lengths[] = {1, 320, 1275, 7, 400};
  for (std::size_t length : lengths) {
    std::vector<std::uint8_t> slot(kOpusSlotBytes, 0);
    // Each slot begins with the packet length in two bytes, high byte first: 1275 is stored as
    // 0x04, 0xFB. The packet bytes follow, and the rest of the slot is zero.
    slot[0] = static_cast<std::uint8_t>(length >> 8);
    slot[1] = static_cast<std::uint8_t>(length);
    for (std::size_t i = 0; i < length; ++i) slot[2 + i] = static_cast<std::uint8_t>(i * 7 + length);
    rig.Feed(slot);
  }
  rig.Feed(1);  // more than one slot must wait for the last to leave
  const auto start = rig.clock.Now();
  for (int k = 0; k < 5; ++k) rig.sender->SendPending();
  const auto sent = rig.wire.Snapshot();
  ASSERT_EQ(sent.size(), 5u);
  // Payload type 98 with the marker on the first packet.
  EXPECT_EQ(sent[0].bytes[1], 0x80 | 98);
  for (std::size_t k = 0; k < 5; ++k) {
    // Only the stored length leaves: the slot's zero tail is never sent.
    ASSERT_EQ(sent[k].bytes.size(), 12 + lengths[k]) << k;
    for (std::size_t i = 0; i < lengths[k]; ++i)
      ASSERT_EQ(sent[k].bytes[12 + i], static_cast<std::uint8_t>(i * 7 + lengths[k])) << k;
    if (k > 0) {
      EXPECT_EQ(Ts(sent[k].bytes) - Ts(sent[k - 1].bytes), 960u);
      EXPECT_EQ(sent[k].at - start, std::chrono::milliseconds(20 * k) + rig.sender->Pacer().ScheduleSlack());
    }
  }
  // Delivered octets are the slots' stored lengths, 2003 in all.
  EXPECT_EQ(rig.sender->PayloadOctetsDelivered(), 1u + 320 + 1275 + 7 + 400);
}

TEST(RtpSender, FailedFirstDestinationCostsTheSecondThePacket) {
  SenderRig rig(g711u, {"10.0.0.1", "127.0.0.2"});
  rig.socket.failingHosts = {"10.0.0.1"};
  rig.Feed(160 * 3);
  // The first destination fails and the second gets nothing from this pass, yet the pacer still
  // counts the packet as sent.
  rig.sender->SendPending();
  EXPECT_TRUE(rig.wire.Snapshot().empty());
  EXPECT_EQ(rig.sender->PacketsDelivered(), 0u);
  EXPECT_EQ(rig.sender->Pacer().PacketsSent(), 1);
  EXPECT_EQ(rig.Lines("Error sending audio to: 10.0.0.1 Error: unreachable"), 1u);

  // The next pass reaches both destinations in the configured order, and the recovery is logged
  // once.
  rig.socket.failingHosts.clear();
  rig.sender->SendPending();
  const auto sent = rig.wire.Snapshot();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].to, "10.0.0.1:9876");
  EXPECT_EQ(sent[1].to, "127.0.0.2:9876");
  EXPECT_EQ(rig.sender->PacketsDelivered(), 1u);
  // The lost packet kept its number: the first one delivered is the second of the run.
  EXPECT_EQ(sent[0].bytes[1], 0x00);
  EXPECT_EQ(rig.Lines("Sending audio to: 10.0.0.1 again"), 1u);
}

// The first packet and then every 100th, 2 s of 20 ms packets; shorter packets keep the 2 s.
TEST(RtpSender, ProgressLineForFirstPacketAndEveryTwoSeconds) {
  // every is the number of packets in 2 s: 100 at 20 ms, 2000 at 1 ms, 400 at 5 ms, and 100 for
  // Opus at 20 ms.
  struct Case {
    AudioFormatCode format;
    int channels;
    int packetTime;
    int every;
  };
  for (const Case c : {Case{g711u, 1, 20, 100}, Case{l16, 2, 1, 2000}, Case{l24, 1, 5, 400},
                       Case{opus, 2, 1, 100}}) {
    // The G.711 u-law case keeps the default shape.
    const PacketShape shape = c.format == g711u ? PacketShape{}
                                                : PacketShapeOf(FindStreamFormat(c.format), c.channels, c.packetTime);
    SenderRig rig(c.format, {"127.0.0.1"}, shape);
    const auto packet = static_cast<std::size_t>(shape.payloadBytes);
    // One extra packet is fed up front, so each pass has two waiting and sends one. 2 × every + 1
    // passes send packets 0 to 2 × every, which log at 0, every and 2 × every.
    rig.Feed(packet);
    for (int i = 0; i < 2 * c.every + 1; ++i) {
      rig.Feed(packet);
      rig.sender->SendPending();
    }
    const std::string every = std::to_string(c.every);
    EXPECT_EQ(rig.log, (std::vector<std::string>{"Sending multicast stream: 0", "Sending multicast stream: " + every,
                                                  "Sending multicast stream: " + std::to_string(2 * c.every)}))
        << c.format;
  }
}

TEST(RtpSender, FailingDestinationIsReportedOnceUntilItRecovers) {
  SenderRig rig(g711u, {"224.1"});
  // The fake is reached through the destination so the test can switch its failure on and off
  // between passes.
  auto* mc = static_cast<FakeMulticastSender*>(rig.dests[0].lipm.get());
  mc->fail = true;
  rig.Feed(160 * 40);
  // Ten failing passes send nothing and log the error once, after the first progress line.
  for (int i = 0; i < 10; ++i) rig.sender->SendPending();
  EXPECT_TRUE(rig.wire.Snapshot().empty());
  EXPECT_EQ(rig.log, (std::vector<std::string>{"Sending multicast stream: 0",
                                                "Error sending audio to: 224.1 Error: multicast send failed"}));
  // Ten good passes deliver ten packets and log the recovery once. A new failure after that is
  // reported again, making two error lines.
  mc->fail = false;
  for (int i = 0; i < 10; ++i) rig.sender->SendPending();
  mc->fail = true;
  for (int i = 0; i < 10; ++i) rig.sender->SendPending();
  EXPECT_EQ(rig.wire.Snapshot().size(), 10u);
  EXPECT_EQ(rig.Lines("Sending audio to: 224.1 again"), 1u);
  EXPECT_EQ(rig.Lines("Error sending audio to: 224.1 Error: multicast send failed"), 2u)
      << "again after it recovered and failed anew";
}

// The rig supplies the FIFO, clock and destinations. A second sender is built without a socket and
// with an empty stop token, so the unicast destination cannot be sent to. Five passes log the
// error only once.
TEST(RtpSender, SocketThatCouldNotBeMadeIsReportedOnce) {
  SenderRig rig(g722, {"127.0.0.1"});
  std::vector<std::string> log;
  RtpSender sender(g722, rig.dests, nullptr, rig.fifo, rig.clock, {},
                    [&](const std::string& l) { log.push_back(l); });
  rig.Feed(160 * 10);
  for (int i = 0; i < 5; ++i) sender.SendPending();
  EXPECT_EQ(log, (std::vector<std::string>{"Sending multicast stream: 0",
                                           "Error sending audio to: 127.0.0.1 Error: no UDP socket"}));
}

TEST(StreamFormat, ValueOutsideTheEnumerationTakesTheG711uRow) {
  // 9 is outside the enumeration; the lookup falls back to the G.711 u-law row.
  const StreamFormat& f = FindStreamFormat(static_cast<AudioFormatCode>(9));
  EXPECT_EQ(f.format, g711u);
  EXPECT_EQ(f.FirstPacketByte1(), 0x80);
  EXPECT_EQ(f.captureRate, 8000u);
  EXPECT_EQ(FindStreamFormat(pcmmp3).captureRate, 44100u);
  EXPECT_STREQ(FindStreamFormat(g722).name, "g722");
}

// --- MP3 ------------------------------------------------------------------------------------

// An MPEG 1 Layer III frame, 128 kbit/s, 44100 Hz, mono: 417 bytes, 418 with padding.
std::vector<std::uint8_t> Frame(bool padded, std::uint8_t fill) {
  // At 128 kbit/s and 44100 Hz a frame is 144 × 128000 / 44100 = 417.96 bytes, so 417 bytes, or
  // 418 with the padding byte. 0x92 differs from 0x90 only in the padding bit.
  std::vector<std::uint8_t> f(padded ? 418 : 417, fill);
  f[0] = 0xFF;
  f[1] = 0xFB;
  f[2] = padded ? 0x92 : 0x90;
  f[3] = 0xC4;
  return f;
}

// Concatenates the parts in order.
std::vector<std::uint8_t> Join(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(RtpSenderMp3, OneFramePerPacketWith90kHzTimestamps) {
  SenderRig rig(pcmmp3);
  const std::uint32_t initial = rig.sender->Header().InitialTimestamp();
  // 417 + 418 + 417 = 1252 bytes, over the 1000 the MP3 sender waits for, so one pass sends all
  // three frames.
  rig.Feed(Join({Frame(false, 1), Frame(true, 2), Frame(false, 3)}));
  rig.sender->SendPending();
  const auto sent = rig.wire.Snapshot();
  ASSERT_EQ(sent.size(), 3u);
  // 433 = 12-byte RTP header + 4-byte MPEG audio header + 417-byte frame.
  EXPECT_EQ(sent[0].bytes.size(), 433u);
  EXPECT_EQ(sent[1].bytes.size(), 434u);
  // Payload type 14 with the marker on the first packet only.
  EXPECT_EQ(sent[0].bytes[1], 0x8E);
  EXPECT_EQ(sent[1].bytes[1], 0x0E);
  // From the run's random first timestamp on, every frame's position (a timestamp that stepped
  // back to the position alone after the first packet made receivers overlap the first frames).
  EXPECT_EQ(Ts(sent[0].bytes), initial);
  EXPECT_EQ(Ts(sent[1].bytes), initial + 2351u);  // 26.12 ms x 90
  EXPECT_EQ(Ts(sent[2].bytes), initial + 4702u);  // 2 x 26.122 ms x 90: padding adds no playing time
  EXPECT_EQ(static_cast<std::uint16_t>(Seq(sent[2].bytes) - Seq(sent[0].bytes)), 2);
  // The MPEG audio header: four zero bytes, then the frame.
  for (int i = 12; i < 16; ++i) EXPECT_EQ(sent[0].bytes[i], 0);
  EXPECT_EQ(std::vector<std::uint8_t>(sent[1].bytes.begin() + 16, sent[1].bytes.end()), Frame(true, 2));
  // Frames after the first leave at least 5 ms apart.
  EXPECT_EQ(sent[2].at - sent[1].at, 5ms);
}

// An encoder pads about 24 frames of 25 at 128 kbit/s and 44100 Hz. The timestamps follow the
// samples (1152 per frame) whatever the padding, so a receiver's clock stays with the sender's:
// a padded frame counted 0.24 % long ran the stream's RTP time 150 ms a minute ahead.
TEST(RtpSenderMp3, TimestampsFollowTheSamplesOverALongRun) {
  SenderRig rig(pcmmp3);
  constexpr int kFrames = 150;
  std::vector<std::uint8_t> frames;
  for (int i = 0; i < kFrames; ++i) {
    // Every frame but each 25th is padded, like the encoder pattern described above.
    const auto f = Frame(i % 25 != 0, static_cast<std::uint8_t>(i));
    frames.insert(frames.end(), f.begin(), f.end());
  }
  rig.Feed(frames);
  rig.sender->SendPending();
  const auto sent = rig.wire.Snapshot();
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kFrames));
  // Within the one tick the millisecond sum may lose when it is cut to whole ticks.
  for (int n = 1; n < kFrames; ++n)
    EXPECT_NEAR(static_cast<std::uint32_t>(Ts(sent[n].bytes) - Ts(sent[0].bytes)), n * 1152.0 * 90000 / 44100, 1.0)
        << n;
}

TEST(RtpSenderMp3, PartialFrameWaitsAndLeavesWhole) {
  SenderRig rig(pcmmp3);
  const auto third = Frame(false, 3);
  // 417 + 417 + 200 = 1034 bytes: both whole frames leave, and the 200-byte head of the third is
  // carried over.
  rig.Feed(Join({Frame(false, 1), Frame(false, 2),
                 std::vector<std::uint8_t>(third.begin(), third.begin() + 200)}));
  rig.sender->SendPending();
  ASSERT_EQ(rig.wire.Snapshot().size(), 2u);
  EXPECT_EQ(rig.sender->Mp3().Carried().size(), 200u);

  // The remaining 217 bytes complete the carried frame, which then leaves whole, ahead of frames 4
  // and 5.
  rig.Feed(Join({std::vector<std::uint8_t>(third.begin() + 200, third.end()), Frame(false, 4),
                 Frame(false, 5)}));
  rig.sender->SendPending();
  const auto sent = rig.wire.Snapshot();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(std::vector<std::uint8_t>(sent[2].bytes.begin() + 16, sent[2].bytes.end()), third);
  EXPECT_TRUE(rig.sender->Mp3().Carried().empty());
  // Sequence numbers run on without a gap across the carried frame.
  for (std::size_t i = 1; i < sent.size(); ++i)
    EXPECT_EQ(static_cast<std::uint16_t>(Seq(sent[i].bytes) - Seq(sent[i - 1].bytes)), 1);
}

TEST(RtpSenderMp3, WaitsForMoreThan1000Bytes) {
  SenderRig rig(pcmmp3);
  // 834 bytes is not more than 1000, so nothing is parsed or sent yet.
  rig.Feed(Join({Frame(false, 1), Frame(false, 2)}));  // 834 bytes
  rig.sender->SendPending();
  EXPECT_TRUE(rig.wire.Snapshot().empty());
}

TEST(RtpSenderMp3, DataWithoutFrameIsDroppedWithALine) {
  SenderRig rig(pcmmp3);
  // 1200 zero bytes hold no frame sync, so the sender drops them all and logs one line.
  rig.Feed(1200, 0x00);
  rig.sender->SendPending();
  EXPECT_TRUE(rig.wire.Snapshot().empty());
  EXPECT_EQ(rig.fifo.DataLength(), 0);
  EXPECT_EQ(rig.log, (std::vector<std::string>{"AudioInputStreamer: MP3 frame header not found"}));
}

TEST(RtpSenderMp3, SendErrorIsLoggedOnceAndNotCounted) {
  SenderRig rig(pcmmp3, {"10.0.0.1", "127.0.0.2"});
  rig.socket.failingHosts = {"10.0.0.1"};
  // As in the G.711 case, a failure at the first destination leaves the second without the packet.
  // No packet is counted as delivered.
  rig.Feed(Join({Frame(false, 1), Frame(false, 2), Frame(false, 3)}));
  rig.sender->SendPending();
  EXPECT_TRUE(rig.wire.Snapshot().empty());
  EXPECT_EQ(rig.sender->PacketsDelivered(), 0u);
  EXPECT_EQ(rig.Lines("Error sending audio to: 10.0.0.1 Error: unreachable"), 1u);
}

TEST(IsMulticastAddress, FirstOctetDecides) {
  struct Case {
    const char* host;
    bool multicast;
    bool logs;
  } cases[] = {{"239.255.255.255", true, false}, {"224.0.0.1", true, false},
               {"224.1", true, false},           {"240.0.0.1", false, false},
               {"223.1.1.1", false, false},      {"192.168.2.255", false, false},
               {"localhost", false, true},       {"media.example.org", false, true}};
  for (const Case& c : cases) {
    std::vector<std::string> log;
    EXPECT_EQ(IsMulticastAddress(c.host, [&](const std::string& l) { log.push_back(l); }), c.multicast)
        << c.host;
    if (c.logs)
      EXPECT_EQ(log, (std::vector<std::string>{std::string("TRTPSend: Error retrieving first octet: ") + c.host}));
    else
      EXPECT_TRUE(log.empty()) << c.host;
  }
}

}  // namespace
