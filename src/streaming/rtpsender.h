// RTP packetizing and sending for one stream run.
//
// G.711 and G.722: 160-byte payloads behind a 12-byte header, paced against an absolute
// 20 ms schedule that starts when the first packet has gone. MP3: one MPEG audio frame per
// packet behind the 12-byte header and the 4-byte MPEG audio header, 90 kHz timestamps from
// the frame durations. Runs on the streamer's thread only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/globalvars.h"
#include "streaming/payloadfifo.h"
#include "streaming/rtpdestination.h"
#include "streaming/streamclock.h"

class TRtpSender {
 public:
  using LogHandler = std::function<void(const std::string& line)>;
  using StopCheck = std::function<bool()>;

  // The destinations, socket (may be null: sends to non-multicast hosts then fail), FIFO and
  // clock belong to the caller and must outlive the sender.
  TRtpSender(TPCMAudioFormat format, std::vector<TAISMulticastSendRec>& destinations,
             TUdpSendSocket* socket, TPayloadFifo& fifo, TStreamClock& clock,
             StopCheck stopping, LogHandler log);

  // Prepares the header templates; draws the source identifier and, while sequenceid is -1,
  // the first sequence number and timestamp.
  void InitRtpHeaders();
  // One sender step: at most one G.711/G.722 packet, or the MP3 frames now complete.
  void SendPending();

  // Header byte 1 of the first and of every later packet.
  static std::uint8_t FirstPacketByte1(TPCMAudioFormat format);
  static std::uint8_t LaterPacketByte1(TPCMAudioFormat format);

  static constexpr std::int32_t kPacketWait = 20;   // ms per G.711/G.722 packet
  static constexpr std::int32_t kPacketSize = 160;  // payload bytes per G.711/G.722 packet
  static constexpr std::int32_t kMp3Threshold = 1000;
  // The schedule starts this long after the first packet has gone. A packet leaves only when
  // the chunk after it has arrived too, so without slack every chunk that comes a little
  // later than the one that started the schedule makes its packet late; captured chunks
  // scatter by up to ~13 ms around their 20 ms grid.
  static constexpr std::chrono::milliseconds kScheduleSlack{15};

  // Stream state, readable by tests.
  std::int32_t sequenceid = -1;
  std::uint32_t timestamp = 0;
  bool firstpacket = true;
  std::uint32_t totalpacketcount = 0;
  std::int32_t pbpacketnum = 0;
  std::uint32_t lpacketnum = 0;
  double Duration = 0;
  double CurrentPos = 0;
  std::vector<std::uint8_t> mp3unprocessed;
  std::array<std::uint8_t, 12> rtphead{};
  std::array<std::uint8_t, 16> barixrtphead{};
  TStreamClock::time_point qstarttime{};

 private:
  void SendPendingPcm();
  void SendPendingMp3();
  void ProgressLine();
  void PutSequenceAndTimestamp(std::uint8_t* packet) const;
  // sequenceid + 1; the wire carries its low 16 bits, so it wraps from 65535 to 0.
  void NextSequence() {
    sequenceid = static_cast<std::int32_t>(static_cast<std::uint32_t>(sequenceid) + 1u);
  }

  TPCMAudioFormat laudioformat;
  std::vector<TAISMulticastSendRec>& ldestlist;
  TUdpSendSocket* rtpsendclient;
  TPayloadFifo& multicastbuffer;
  TStreamClock& clock_;
  StopCheck stopping_;
  LogHandler log_;
  std::mt19937 random_;
  std::vector<std::uint8_t> packet_;
  std::vector<std::uint8_t> work_;
};
