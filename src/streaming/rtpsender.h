// RTP sending for one stream run, on the streamer's thread only: takes payload from the FIFO,
// puts the header in front (TRtpHeaderWriter) and hands each packet to the destinations
// (TRtpFanOut).
//
// G.711 and G.722: 160-byte payloads behind the 12-byte header, one per step, paced by
// TPcmPacer. MP3: every whole MPEG audio frame as it becomes ready (TMp3Packetizer), behind the
// 12-byte header and the 4-byte MPEG audio header (zero), 90 kHz timestamps from the frame
// durations, at least 5 ms apart.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/globalvars.h"
#include "common/streamformat.h"
#include "streaming/mp3packetizer.h"
#include "streaming/payloadfifo.h"
#include "streaming/pcmpacer.h"
#include "streaming/rtpdestination.h"
#include "streaming/rtpheaderwriter.h"
#include "streaming/streamclock.h"

class TRtpSender {
 public:
  using LogHandler = std::function<void(const std::string& line)>;
  using StopCheck = std::function<bool()>;

  // The destinations, socket (may be null: sends to non-multicast hosts then fail), FIFO and
  // clock belong to the caller and must outlive the sender. Draws the run's source
  // identifier, first sequence number and first timestamp.
  TRtpSender(TPCMAudioFormat format, std::vector<TAISMulticastSendRec>& destinations,
             TUdpSendSocket* socket, TPayloadFifo& fifo, TStreamClock& clock,
             StopCheck stopping, LogHandler log);

  // One sender step: at most one G.711/G.722 packet, or the MP3 frames now complete.
  void SendPending();

  static constexpr std::int32_t kPacketSize = TPcmPacer::kPacketBytes;
  static constexpr std::int32_t kMp3Threshold = 1000;  // a little more than two frames
  static constexpr std::size_t kMp3HeaderSize = 4;     // MPEG audio header: always zero

  const TRtpHeaderWriter& Header() const { return header_; }
  TRtpHeaderWriter& Header() { return header_; }
  const TPcmPacer& Pacer() const { return pacer_; }
  const TMp3Packetizer& Mp3() const { return mp3_; }
  std::uint32_t PacketsDelivered() const { return totalpacketcount_; }

 private:
  void SendPendingPcm();
  void SendPendingMp3();
  void ProgressLine();

  const TStreamFormat& format_;
  TPayloadFifo& fifo_;
  TStreamClock& clock_;
  StopCheck stopping_;
  LogHandler log_;
  std::mt19937 random_;
  TRtpHeaderWriter header_;
  TRtpFanOut fanout_;
  TPcmPacer pacer_;
  TMp3Packetizer mp3_;
  double mp3Position_ = 0;  // ms of the frames sent so far
  std::uint32_t totalpacketcount_ = 0;
  std::uint32_t lpacketnum_ = 0;
  std::vector<std::uint8_t> packet_;
  std::vector<std::uint8_t> read_;
};
