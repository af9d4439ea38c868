/*
 * Runs one stream's RTCP. The constructor drops destinations on odd ports, opens the port and
 * starts the report thread. Execute sleeps until each report is due, sends it under lock_ and
 * draws the next interval. OnDatagram, on the port's thread, counts every datagram into the
 * interval, parses it outside the lock and updates the receiver table. Goodbye stops the thread
 * before sending the BYE once.
 */
#include "streaming/rtcp_session.h"

#include <random>
#include <utility>

namespace {

// Fixed texts of the session: its log lines.
constexpr const char* kOddPortLine = "RTCP: the port of ";
constexpr const char* kOddPortEnd = " is odd; no RTCP is sent there";
constexpr const char* kIgnoredLine = "RTCP: ignoring malformed or foreign packets; ";
constexpr const char* kIgnoredCount = " since the last such line, the latest from ";

RtcpInterval::RandomSource OwnRandom() {
  // The generator is seeded once and kept inside the mutable lambda, so each call draws on from
  // the same sequence.
  return [generator = std::mt19937(std::random_device{}())]() mutable {
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
  };
}

// The destinations' RTCP addresses: the RTP port + 1 of those on an even port.
std::vector<StreamDestination> RtcpDestinations(const std::vector<StreamDestination>& rtp,
                                                const RtcpSession::LogHandler& log) {
  std::vector<StreamDestination> out;
  for (StreamDestination d : rtp) {
    if (d.port % 2 != 0) {
      if (log) log(kOddPortLine + d.host + ":" + std::to_string(d.port) + kOddPortEnd);
      continue;
    }
    // d is a copy, so the configured RTP destinations keep their ports.
    d.port += 1;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

RtcpSession::RtcpSession(Config config, const RtpSendCounters& counters, const RtpClockMap& timeline,
                         ReceiverTable& receivers, RtpTransport& transport, StreamClock& clock, LogHandler log,
                         RtcpInterval::RandomSource random)
    : config_(std::move(config)),
      counters_(counters),
      timeline_(timeline),
      receivers_(receivers),
      clock_(clock),
      log_(std::move(log)),
      interval_(RtcpInterval::Config{config_.sessionBandwidth,
                                     static_cast<double>(BuildSenderReport({}, config_.cname).size() +
                                                         RtcpInterval::kUdpIpHeaderSize)},
                random ? std::move(random) : OwnRandom()) {
  const std::vector<StreamDestination> destinations = RtcpDestinations(config_.destinations, log_);
  // Without any RTCP destination no port or thread is made, and Active() stays false.
  if (destinations.empty()) return;
  port_ = transport.CreateRtcpPort(
      destinations, [this](std::span<const std::uint8_t> datagram, const std::string& from) { OnDatagram(datagram, from); },
      log_);
  if (!port_) return;
  // The thread starts only after port_ exists, since Execute sends through it without checking it.
  thread_ = std::jthread([this](std::stop_token stop) { Execute(std::move(stop)); });
}

RtcpSession::~RtcpSession() {
  // Goodbye joins the report thread before the BYE goes and the port closes.
  Goodbye();
  port_.reset();  // the BYE goes; no datagram is read after this
}

std::optional<RtcpSenderInfo> RtcpSession::SenderInfoNow() const {
  // One paired reading gives both the steady instant for the timeline and the wall instant for the
  // NTP time, so the report describes a single moment.
  const ClockPair now = ClockPair::Now();
  const std::optional<std::uint32_t> rtp = timeline_.RtpAt(now.steady);
  if (!rtp) return std::nullopt;
  RtcpSenderInfo info;
  info.ssrc = config_.ssrc;
  info.wallClock = now.wall;
  info.rtpTimestamp = *rtp;
  info.packetCount = counters_.packets.load();
  info.octetCount = static_cast<std::uint32_t>(counters_.payloadOctets.load());  // wraps, as the field does
  return info;
}

void RtcpSession::Execute(std::stop_token stop) {
  std::uint32_t packetsAtLastReport = 0;
  RtcpGroup group;
  StreamClock::time_point due;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // The first interval uses the default group of one member that sent and is drawn while the
    // interval still counts as initial.
    due = clock_.Now() + std::chrono::duration_cast<StreamClock::duration>(interval_.Next(group));
  }
  // SleepUntil returns false on a stop request, which ends the loop.
  while (clock_.SleepUntil(due, stop)) {
    std::lock_guard<std::mutex> lock(lock_);
    if (goodbye_) return;
    // Until the first packet has gone there is nothing to report; the next turn may have.
    if (const std::optional<RtcpSenderInfo> info = SenderInfoNow()) {
      std::vector<std::uint8_t> packet = BuildSenderReport(*info, config_.cname);
      interval_.CountPacket(packet.size());
      port_->Send(std::move(packet));
      reported_ = true;
      // Whether packets went since the previous report decides if this participant counts in the
      // senders' quarter at the next draw.
      group.weSent = info->packetCount != packetsAtLastReport;
      packetsAtLastReport = info->packetCount;
    }
    // Each receiver the table counts plus this sender. Example: 3 receivers give 4 members.
    group.members = 1 + receivers_.Summary(std::chrono::steady_clock::now()).count;
    due = clock_.Now() + std::chrono::duration_cast<StreamClock::duration>(interval_.Next(group));
  }
}

void RtcpSession::Goodbye() {
  if (thread_.joinable()) {
    // Stopping and joining come before taking lock_, so no report from the thread can follow the
    // BYE.
    thread_.request_stop();
    thread_.join();
  }
  std::lock_guard<std::mutex> lock(lock_);
  if (goodbye_ || !port_) return;
  goodbye_ = true;
  // With nothing sent there is nobody to leave; goodbye_ is already set, so later calls do
  // nothing.
  if (!reported_ && counters_.packets.load() == 0) return;  // nothing was sent: nobody to leave
  if (const std::optional<RtcpSenderInfo> info = SenderInfoNow()) port_->Send(BuildSenderGoodbye(*info, config_.cname));
}

void RtcpSession::OnDatagram(std::span<const std::uint8_t> datagram, const std::string& from) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Every datagram counts toward the average size, even a malformed one, under lock_ since the
    // report thread counts too. The scope releases the lock before Ignored takes it again.
    interval_.CountPacket(datagram.size());
  }
  const std::optional<RtcpFeedback> feedback = ParseRtcpFeedback(datagram, config_.ssrc, config_.clockRate);
  if (!feedback) {
    Ignored(from);
    return;
  }
  if (feedback->senderSsrc == config_.ssrc) return;  // our own report, looped back by the group
  const auto now = std::chrono::steady_clock::now();
  for (const RtcpReceptionReport& report : feedback->reports) receivers_.Update(report, from, now);
  for (const std::uint32_t source : feedback->goodbyes) receivers_.Remove(source, from);
  // A well-formed packet whose blocks are all about other sources counts as ignored.
  if (feedback->reports.empty() && feedback->otherBlocks > 0) Ignored(from);
}

void RtcpSession::Ignored(const std::string& from) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(lock_);
  // Every ignored packet is counted; a line goes out only once kIgnoredLineGap has passed since
  // the last one, and it reports the count, which then starts again.
  ++ignored_;
  if (now < nextIgnoredLine_) return;
  nextIgnoredLine_ = now + kIgnoredLineGap;
  if (log_) log_(kIgnoredLine + std::to_string(ignored_) + kIgnoredCount + from);
  ignored_ = 0;
}
