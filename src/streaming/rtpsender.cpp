/*
 * Builds RTP packets for one stream from a payload FIFO and sends each one to every destination.
 * SendPending picks the path by format: linear payloads go out one fixed-size packet per call on a
 * schedule anchored at the first packet, while MP3 data is cut into whole frames. InitRtpHeaders
 * fills the header templates that both paths copy. The sequence number, timestamp, firstpacket and
 * carried MP3 bytes persist across calls.
 */
#include "streaming/rtpsender.h"

#include <cstring>
#include <exception>
#include <stdexcept>

#include "codecs/mp3len.h"

namespace {

std::uint32_t Seed() {
  std::random_device device;
  const auto now = static_cast<std::uint32_t>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count());
  return device() ^ now;
}

}  // namespace

TRtpSender::TRtpSender(TPCMAudioFormat format, std::vector<TAISMulticastSendRec>& destinations,
                       TUdpSendSocket* socket, TPayloadFifo& fifo, TStreamClock& clock,
                       StopCheck stopping, LogHandler log)
    : laudioformat(format),
      ldestlist(destinations),
      rtpsendclient(socket),
      multicastbuffer(fifo),
      clock_(clock),
      stopping_(std::move(stopping)),
      log_(std::move(log)),
      random_(Seed()) {
  packet_.reserve(16 + 2048);
}

std::uint8_t TRtpSender::FirstPacketByte1(TPCMAudioFormat format) {
  switch (format) {
    case g711a: return 0x88;  // PCMA
    case g722: return 0x89;
    case pcmanetd:
    case pcmbarix: return 0x00;  // never a marker
    case pcmmp3: return 0x8E;
    default: return 0x80;  // PCMU
  }
}

std::uint8_t TRtpSender::LaterPacketByte1(TPCMAudioFormat format) {
  // Clearing bit 7 drops the marker, so 0x88 becomes 0x08 and 0x8E becomes 0x0E.
  return FirstPacketByte1(format) & 0x7F;
}

void TRtpSender::InitRtpHeaders() {
  rtphead.fill(0);
  rtphead[0] = 0x80;
  rtphead[1] = FirstPacketByte1(laudioformat);
  std::uniform_int_distribution<int> ssrcByte(0, 254);
  for (int i = 8; i < 12; ++i) rtphead[i] = static_cast<std::uint8_t>(ssrcByte(random_));
  // New numbers are drawn only while sequenceid is still -1, so a second call renews the source
  // identifier and byte 1 and resets totalpacketcount, but keeps the numbering going.
  if (sequenceid == -1) {
    sequenceid = std::uniform_int_distribution<std::int32_t>(0, 4999)(random_);
    timestamp = static_cast<std::uint32_t>(std::uniform_int_distribution<std::int32_t>(0, 999999)(random_));
  }
  totalpacketcount = 0;
  barixrtphead.fill(0);
  std::memcpy(barixrtphead.data(), rtphead.data(), rtphead.size());
  // The MP3 template is the plain header with byte 1 forced to 0x8E, whatever the format.
  barixrtphead[1] = 0x8E;
}

void TRtpSender::SendPending() {
  const std::int32_t threshold = laudioformat == pcmmp3 ? kMp3Threshold : kPacketSize;
  // More than one packet's worth must wait, because the linear path discards a read that leaves
  // the FIFO empty.
  if (multicastbuffer.DataLength() <= threshold) return;
  if (laudioformat == pcmmp3)
    SendPendingMp3();
  else
    SendPendingPcm();
}

void TRtpSender::PutSequenceAndTimestamp(std::uint8_t* packet) const {
  packet[2] = static_cast<std::uint8_t>(sequenceid >> 8);
  packet[3] = static_cast<std::uint8_t>(sequenceid);
  packet[4] = static_cast<std::uint8_t>(timestamp >> 24);
  packet[5] = static_cast<std::uint8_t>(timestamp >> 16);
  packet[6] = static_cast<std::uint8_t>(timestamp >> 8);
  packet[7] = static_cast<std::uint8_t>(timestamp);
}

void TRtpSender::ProgressLine() {
  // The first call logs, and so does every hundredth call after it; because ProgressLine runs once
  // per destination, two destinations give a line every 50 packets.
  if (lpacketnum == 0 || lpacketnum >= 100) {
    if (log_) log_("Sending multicast stream: " + std::to_string(totalpacketcount));
    lpacketnum = 1;
  } else {
    ++lpacketnum;
  }
}

void TRtpSender::SendPendingPcm() {
  packet_.resize(rtphead.size() + kPacketSize);
  std::uint8_t* payload = packet_.data() + rtphead.size();
  const std::int32_t got = multicastbuffer.ReadBuffer(payload, kPacketSize);
  // An overflowing write of the chain emptied the FIFO in the meantime: nothing to send.
  if (got < kPacketSize || multicastbuffer.DataLength() == 0) return;

  std::memcpy(packet_.data(), rtphead.data(), rtphead.size());
  PutSequenceAndTimestamp(packet_.data());
  NextSequence();
  // The timestamp steps by the payload's byte count, one tick per byte.
  timestamp += kPacketSize;

  if (!firstpacket) {
    // Packet k leaves no earlier than k x 20 ms after the first one; a late sender does not
    // sleep and catches up one packet per loop pass.
    const TStreamClock::time_point due =
        qstarttime + std::chrono::milliseconds(static_cast<std::int64_t>(pbpacketnum) * kPacketWait);
    // pbpacketnum is already 1 for the second packet, so that packet is due one kPacketWait after
    // qstarttime.
    if (clock_.Now() < due) clock_.SleepUntil(due);
  }

  try {
    for (TAISMulticastSendRec& dest : ldestlist) {
      ProgressLine();
      if (dest.ismulticast) {
        if (!dest.lipm) throw std::runtime_error("no multicast sender");
        dest.lipm->Send(packet_.data(), packet_.size());
      } else {
        if (rtpsendclient == nullptr) throw std::runtime_error("no UDP socket");
        rtpsendclient->SendTo(dest.host, static_cast<std::uint16_t>(dest.port & 0xFFFF),
                              packet_.data(), packet_.size());
      }
    }
    // Only packets that reached every destination are counted.
    ++totalpacketcount;
  } catch (const std::exception&) {
    // The packet is lost for the remaining destinations; it keeps its number and slot.
  }
  ++pbpacketnum;

  if (firstpacket) {
    firstpacket = false;
    // The schedule is anchored after the first send plus kScheduleSlack, and byte 1 loses its
    // marker for every later packet.
    qstarttime = clock_.Now() + kScheduleSlack;
    rtphead[1] = LaterPacketByte1(laudioformat);
  }
}

void TRtpSender::SendPendingMp3() {
  const bool carried = !mp3unprocessed.empty();
  const std::int32_t available = multicastbuffer.DataLength();
  // Bytes carried over from the last call go in front of the new ones, so that a frame split
  // across reads is rebuilt whole.
  work_.assign(mp3unprocessed.begin(), mp3unprocessed.end());
  const std::size_t head = work_.size();
  work_.resize(head + static_cast<std::size_t>(available));
  const std::int32_t got = multicastbuffer.ReadBuffer(work_.data() + head, available);
  // A negative read count is treated as zero, so the resize never wraps.
  work_.resize(head + static_cast<std::size_t>(got > 0 ? got : 0));
  if (!carried && !firstpacket && log_) log_("Test");

  TByteStreamView stream(work_.data(), work_.size());
  if (!TMp3Len::GetFirstFrame(stream)) {
    if (log_) log_("AudioInputStreamer: MP3 frame header not found");
    return;  // the new bytes are dropped; a carried partial frame stays
  }

  while (TMp3Len::IsFrameHeader(stream) && !(stopping_ && stopping_())) {
    std::int32_t length = 0;
    TMp3Len::GetFrameInfo(stream, Duration, length);
    const std::int64_t left = stream.Remaining();
    // A frame longer than what remains is kept from its header onward and is sent once the next
    // call brings the rest.
    if (length > left) {
      const auto from = work_.begin() + static_cast<std::ptrdiff_t>(stream.Position());
      mp3unprocessed.assign(from, work_.end());
      return;
    }
    mp3unprocessed.clear();
    packet_.resize(barixrtphead.size() + static_cast<std::size_t>(length));
    std::memcpy(packet_.data(), barixrtphead.data(), barixrtphead.size());
    stream.Read(packet_.data() + barixrtphead.size(), length);
    PutSequenceAndTimestamp(packet_.data());

    if (!firstpacket) clock_.SleepFor(std::chrono::milliseconds(5));

    bool failed = false;
    for (TAISMulticastSendRec& dest : ldestlist) {
      try {
        if (dest.ismulticast) {
          if (!dest.lipm) throw std::runtime_error("no multicast sender");
          dest.lipm->Send(packet_.data(), packet_.size());
        } else {
          ProgressLine();
          if (rtpsendclient == nullptr) throw std::runtime_error("no UDP socket");
          rtpsendclient->SendTo(dest.host, static_cast<std::uint16_t>(dest.port & 0xFFFF),
                                packet_.data(), packet_.size());
        }
      } catch (const std::exception& e) {
        // Unlike the linear path, every MP3 failure is logged, and the loop stops at the failing
        // destination; progress is counted only for unicast destinations.
        if (log_) log_("Error sending audio to: " + dest.host + " Error: " + e.what());
        failed = true;
        break;
      }
    }
    if (!failed) ++totalpacketcount;

    CurrentPos += Duration;
    // The timestamp is CurrentPos times 90, truncated: after three frames of 26.12 each,
    // CurrentPos is 78.36 and the timestamp is 7052.
    timestamp = static_cast<std::uint32_t>(static_cast<std::int64_t>(CurrentPos * 90));
    if (firstpacket) {
      firstpacket = false;
      qstarttime = clock_.Now();
      // Later MP3 packets carry byte 1 as 0x0E, the same type without the marker.
      barixrtphead[1] = 0x0E;
    }
    NextSequence();
  }

  // No frame header at the position: what follows is dropped, unless it is too short to hold
  // a header and may be the start of the next frame.
  const std::int64_t rest = stream.Remaining();
  // Three trailing bytes are carried into the next call, while ten are dropped.
  if (rest > 0 && rest < 4) {
    const auto from = work_.begin() + static_cast<std::ptrdiff_t>(stream.Position());
    mp3unprocessed.assign(from, work_.end());
  }
}
