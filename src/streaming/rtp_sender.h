// RTP sending for one stream run, on the streamer's thread only: takes payload from the FIFO,
// puts the header in front (RtpHeaderWriter) and hands each packet to the destinations
// (RtpFanOut).
//
// G.711 and G.722: 160-byte payloads behind the 12-byte header, one per step, paced by
// PcmPacer. MP3: every whole MPEG audio frame as it becomes ready (Mp3Packetizer), behind the
// 12-byte header and the 4-byte MPEG audio header (zero), 90 kHz timestamps from the frame
// durations, at least 5 ms apart.
//
// A stream on network time (FollowNetworkTime): the linear packets take their slots and
// timestamps from a NetworkTimePacer instead, and each packet sent tells the bridge's steering.
//
// The stream run's thread waits in WaitUntilReady until a step has something to send, then
// runs the step: it wakes when a packet is due, not to look.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include "common/settings.h"
#include "common/stream_format.h"
#include "streaming/bridge_steering.h"
#include "streaming/mp3_packetizer.h"
#include "streaming/network_time_pacer.h"
#include "streaming/payload_fifo.h"
#include "streaming/pcm_pacer.h"
#include "streaming/rtp_destination.h"
#include "streaming/rtp_clock_map.h"
#include "streaming/rtp_header_writer.h"
#include "streaming/rtp_send_counters.h"
#include "streaming/stream_clock.h"

class RtpSender {
 public:
  using LogHandler = std::function<void(const std::string& line)>;

  // The destinations, socket (may be null: sends to non-multicast hosts then fail), FIFO and
  // clock belong to the caller and must outlive the sender; stop ends its sleeps and the
  // frames of an MP3 step. Draws the run's source identifier, first sequence number and first
  // timestamp.
  // shape: the linear packets (L16/L24 take theirs from PacketShapeOf); G.7xx the default.
  RtpSender(AudioFormatCode format, std::vector<DestinationSender>& destinations,
             UdpSendSocket* socket, PayloadFifo& fifo, StreamClock& clock,
             std::stop_token stop, LogHandler log, PacketShape shape = {});

  // The linear packets follow network time from now on: pacer gives their slots, timestamps
  // and marker bits, steering hears of every packet. Both outlive the sender.
  void FollowNetworkTime(NetworkTimePacer& pacer, BridgeSteering& steering);

  // Waits until a step has something to send: for G.711/G.722 until the next packet's slot
  // has come and more than one packet's payload waits, for MP3 until more than the MP3
  // threshold waits. False at `until` or on a stop request.
  bool WaitUntilReady(std::chrono::steady_clock::time_point until);
  // One sender step: at most one G.711/G.722 packet, or the MP3 frames now complete.
  void SendPending();

  static constexpr std::int32_t kPacketSize = PcmPacer::kPacketBytes;
  // A sender that has fallen behind its schedule catches up one packet per this gap, not in
  // a burst.
  static constexpr std::chrono::milliseconds kCatchUpGap{5};
  static constexpr std::int32_t kMp3Threshold = 1000;  // a little more than two frames
  static constexpr std::size_t kMp3HeaderSize = 4;     // MPEG audio header: always zero

  const RtpHeaderWriter& Header() const { return header_; }
  RtpHeaderWriter& Header() { return header_; }
  const PcmPacer& Pacer() const { return pacer_; }
  const Mp3Packetizer& Mp3() const { return mp3_; }
  std::uint32_t PacketsDelivered() const { return counters_.packets.load(); }
  // Payload octets of the packets delivered (the MPEG audio header counts as payload).
  std::uint64_t PayloadOctetsDelivered() const { return counters_.payloadOctets.load(); }
  // The same for readers on other threads (the run's RTCP).
  const RtpSendCounters& Counters() const { return counters_; }
  // Where the stream's timeline stands at any instant, as the sender learns it packet by
  // packet: the next slot of the schedule at the pacer's rate (G.711, G.722 and the music
  // formats), the send times of the MPEG audio frames after the first. Any thread may read it.
  const RtpClockMap& Timeline() const { return timeline_; }

 private:
  void SendPendingPcm();
  void SendPendingMp3();
  bool WaitForNetworkSlot();  // network time: the next packet's slot has come
  void ProgressLine();
  std::int32_t Threshold() const;

  const StreamFormat& format_;
  const PacketShape shape_;
  const std::uint32_t progressEvery_;  // packets between progress lines
  StreamClock::duration catchUpGap_;
  PayloadFifo& fifo_;
  StreamClock& clock_;
  std::stop_token stop_;
  LogHandler log_;
  std::mt19937 random_;
  RtpHeaderWriter header_;
  RtpFanOut fanout_;
  PcmPacer pacer_;
  Mp3Packetizer mp3_;
  NetworkTimePacer* network_ = nullptr;   // network time only
  BridgeSteering* steering_ = nullptr;
  double mp3Position_ = 0;  // ms of the frames sent so far
  StreamClock::time_point lastPcmPacket_{};
  RtpSendCounters counters_;
  RtpClockMap timeline_;
  std::uint32_t lpacketnum_ = 0;
  std::vector<std::uint8_t> packet_;
  std::vector<std::uint8_t> read_;
};
