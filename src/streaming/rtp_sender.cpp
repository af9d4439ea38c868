#include "streaming/rtp_sender.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

// The progress line every 100 packets (2 s of 20 ms packets): this text and the packets sent
// so far. Shorter packets keep the 2 s, so a 1 ms stream writes a line every 2000 packets.
const std::string kProgressLine = "Sending multicast stream: ";
constexpr std::uint32_t kProgressPackets = 100;
constexpr std::int64_t kProgressMicroseconds = 2'000'000;

std::uint32_t ProgressEvery(const PacketShape& shape) {
  if (shape.microseconds <= 0) return kProgressPackets;
  return std::max<std::uint32_t>(kProgressPackets,
                                 static_cast<std::uint32_t>(kProgressMicroseconds / shape.microseconds));
}

std::uint32_t Seed() {
  std::random_device device;
  const auto now = static_cast<std::uint32_t>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count());
  return device() ^ now;
}

constexpr auto kMp3FrameGap = std::chrono::milliseconds(5);

}  // namespace

RtpSender::RtpSender(AudioFormatCode format, std::vector<DestinationSender>& destinations,
                       UdpSendSocket* socket, PayloadFifo& fifo, StreamClock& clock,
                       std::stop_token stop, LogHandler log, PacketShape shape)
    : format_(FindStreamFormat(format)),
      shape_(shape),
      progressEvery_(ProgressEvery(shape)),
      // A quarter of the packet time: 5 ms for 20 ms packets, and short packets catch up too.
      catchUpGap_(std::min<StreamClock::duration>(kCatchUpGap, std::chrono::microseconds(shape.microseconds / 4))),
      fifo_(fifo),
      clock_(clock),
      stop_(std::move(stop)),
      log_(std::move(log)),
      random_(Seed()),
      header_(format_, random_),
      fanout_(destinations, socket, log_),
      pacer_(clock, fifo, shape.payloadBytes, std::chrono::microseconds(shape.microseconds)),
      timeline_(format_.RtpClockRate()) {
  packet_.reserve(RtpHeaderWriter::kSize + kMp3HeaderSize + 2048);
}

std::int32_t RtpSender::Threshold() const {
  return format_.FramedPayload() ? kMp3Threshold : shape_.payloadBytes;
}

void RtpSender::FollowNetworkTime(NetworkTimePacer& pacer, BridgeSteering& steering) {
  network_ = &pacer;
  steering_ = &steering;
}

bool RtpSender::WaitUntilReady(std::chrono::steady_clock::time_point until) {
  if (network_ != nullptr) {
    // The schedule starts once the steering's start backlog waits; then the slot first, as below.
    if (!network_->Started()) return fifo_.WaitForMore(steering_->StartBytes() - 1, until, stop_);
    const StreamClock::time_point due = std::max(network_->NextSlot(), lastPcmPacket_ + catchUpGap_);
    if (clock_.Now() < due && !clock_.SleepUntil(due, stop_)) return false;
    return fifo_.WaitForMore(Threshold(), until, stop_);
  }
  // The slot first: the payload of the next packet normally waits already when it comes, so
  // the chunks that arrive meanwhile do not wake the thread.
  if (!format_.FramedPayload() && pacer_.Started()) {
    const StreamClock::time_point due = std::max(pacer_.NextSlot(), lastPcmPacket_ + catchUpGap_);
    if (clock_.Now() < due && !clock_.SleepUntil(due, stop_)) return false;
  }
  return fifo_.WaitForMore(Threshold(), until, stop_);
}

void RtpSender::SendPending() {
  if (fifo_.DataLength() <= Threshold()) return;
  if (format_.FramedPayload())
    SendPendingMp3();
  else
    SendPendingPcm();
}

void RtpSender::ProgressLine() {
  if (lpacketnum_ == 0 || lpacketnum_ >= progressEvery_) {
    if (log_) log_(kProgressLine + std::to_string(counters_.packets.load()));
    lpacketnum_ = 1;
  } else {
    ++lpacketnum_;
  }
}

void RtpSender::SendPendingPcm() {
  // The packet is taken from the FIFO when its slot has come, so the payload waiting for its
  // slot counts in the backlog the pacer steers by.
  if (network_ != nullptr ? !WaitForNetworkSlot() : !pacer_.WaitForSlot(stop_)) return;  // the run ends
  const std::int32_t size = shape_.payloadBytes;
  packet_.resize(RtpHeaderWriter::kSize + static_cast<std::size_t>(size));
  const std::int32_t got = fifo_.ReadBuffer(packet_.data() + RtpHeaderWriter::kSize, size);
  // An overflowing write of the chain emptied the FIFO in the meantime: nothing to send.
  if (got < size || fifo_.DataLength() == 0) return;
  if (format_.encoder == EncoderKind::opus) {
    // A slot: the packet's length, the packet, padding.
    std::uint8_t* slot = packet_.data() + RtpHeaderWriter::kSize;
    const std::size_t length =
        std::min<std::size_t>((std::size_t{slot[0]} << 8) | slot[1], static_cast<std::size_t>(size) - 2);
    std::memmove(slot, slot + 2, length);
    packet_.resize(RtpHeaderWriter::kSize + length);
  }

  if (network_ != nullptr) {
    header_.SetTimestamp(network_->Timestamp());
    if (network_->Marked()) {
      header_.MarkNext();
      timeline_.Reset();  // a new timeline (or slots skipped after a stall): the reports follow it
    }
  }
  header_.Write(packet_.data());
  if (fanout_.Send(packet_.data(), packet_.size(), [this](const DestinationSender&) { ProgressLine(); })) {
    ++counters_.packets;
    counters_.payloadOctets += packet_.size() - RtpHeaderWriter::kSize;
  }
  // A packet whose send failed keeps its number, timestamp and slot.
  header_.PacketSent();
  header_.AdvanceTimestamp(shape_.ticks);
  if (network_ != nullptr) {
    network_->PacketSent();
    steering_->PacketSent();
  } else {
    pacer_.PacketSent();
  }
  lastPcmPacket_ = clock_.Now();
  // The next packet's timestamp falls due at its slot; the pacer's rate in payload bytes per
  // second is the timeline's in ticks. On network time the slots are the network clock's own,
  // at the nominal rate.
  if (network_ != nullptr)
    timeline_.Observe(header_.Timestamp(), network_->NextSlot());
  else
    timeline_.Observe(header_.Timestamp(), pacer_.NextSlot(),
                      pacer_.SendRate() * shape_.ticks / static_cast<double>(shape_.payloadBytes));
}

bool RtpSender::WaitForNetworkSlot() {
  if (!network_->Started()) {
    // The first packet: the backlog beyond the start level (a burst the device handed over
    // as it opened) goes before the stream begins, and the steering measures from here on.
    const std::int32_t excess = fifo_.DataLength() - steering_->StartBytes();
    if (excess > 0) {
      read_.resize(static_cast<std::size_t>(excess));
      const std::int32_t frame = shape_.payloadBytes / static_cast<std::int32_t>(shape_.ticks);
      fifo_.ReadBuffer(read_.data(), excess / frame * frame);
    }
    steering_->Start();
  }
  if (!network_->WaitForSlot(stop_)) return false;
  return true;
}

void RtpSender::SendPendingMp3() {
  const bool carried = !mp3_.Carried().empty();
  const std::int32_t available = fifo_.DataLength();
  read_.resize(static_cast<std::size_t>(available));
  const std::int32_t got = fifo_.ReadBuffer(read_.data(), available);
  read_.resize(static_cast<std::size_t>(got > 0 ? got : 0));
  if (!carried && !header_.First() && log_) log_("Test");

  const auto onFrame = [this](const std::uint8_t* frame, std::int32_t length, double durationMs) {
    packet_.assign(RtpHeaderWriter::kSize + kMp3HeaderSize, 0);
    header_.Write(packet_.data());
    packet_.insert(packet_.end(), frame, frame + length);
    if (!header_.First() && !clock_.SleepFor(kMp3FrameGap, stop_)) return;  // the run ends
    if (fanout_.Send(packet_.data(), packet_.size(), [this](const DestinationSender& dest) {
          if (!dest.ismulticast) ProgressLine();
        })) {
      ++counters_.packets;
      counters_.payloadOctets += kMp3HeaderSize + static_cast<std::uint64_t>(length);
    }
    // Each frame carries the run's random first timestamp plus its position in 90 kHz ticks.
    timeline_.Observe(header_.Timestamp(), clock_.Now());
    mp3Position_ += durationMs;
    header_.SetTimestamp(header_.InitialTimestamp() +
                         static_cast<std::uint32_t>(static_cast<std::int64_t>(mp3Position_ * 90)));
    header_.PacketSent();
  };
  const auto stopping = [this] { return stop_.stop_requested(); };
  if (!mp3_.Take(read_.data(), read_.size(), stopping, onFrame) && log_)
    log_("AudioInputStreamer: MP3 frame header not found");
}
