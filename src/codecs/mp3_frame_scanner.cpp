#include "codecs/mp3_frame_scanner.h"

#include <cstring>

std::int32_t ByteStreamView::Read(void* buffer, std::int32_t count) {
  if (count <= 0 || fPosition < 0 || fPosition >= fSize) return 0;
  const std::int64_t left = fSize - fPosition;
  const std::int32_t n = left < count ? static_cast<std::int32_t>(left) : count;
  std::memcpy(buffer, fData + fPosition, static_cast<std::size_t>(n));
  fPosition += n;
  return n;
}

std::int64_t ByteStreamView::Remaining() const {
  if (fPosition < 0) return fSize;
  return fPosition >= fSize ? 0 : fSize - fPosition;
}

namespace {

// Bit rates in kbit/s by [MPEG 1 ? 0 : 1][layer 1..3 as 0..2][bitrate index].
constexpr std::int32_t kBitRates[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}},
};

// Sample rates in Hz by [version field][sample-rate index].
constexpr std::int32_t kSampleRates[4][4] = {
    {11025, 12000, 8000, 0},   // MPEG 2.5
    {0, 0, 0, 0},              // reserved
    {22050, 24000, 16000, 0},  // MPEG 2
    {44100, 48000, 32000, 0},  // MPEG 1
};

constexpr int kVersionMpeg1 = 3;
constexpr int kLayer1 = 3, kLayer2 = 2;  // Layer III is 1

// Checks the header rules on the first `count` bytes of a header (count 0 to 4).
bool HeaderPrefixValid(const std::uint8_t* h, std::int32_t count) {
  if (count > 0 && h[0] != 0xFF) return false;
  if (count > 1) {
    if (h[1] < 0xE0) return false;
    if (((h[1] >> 3) & 3) == 1) return false;  // reserved version
    if (((h[1] >> 1) & 3) == 0) return false;  // reserved layer
  }
  if (count > 2) {
    if (h[2] <= 0x0F || h[2] >= 0xF0) return false;  // free format or bad bit rate
    if (((h[2] >> 2) & 3) == 3) return false;        // reserved sample rate
  }
  if (count > 3 && (h[3] & 3) == 2) return false;  // reserved emphasis
  return true;
}

struct FrameInfo {
  double duration;
  std::int32_t length;
  std::int32_t sampleRate;
  std::uint8_t mode;
  std::uint8_t version;
};

// Frame length and playing time of a valid header.
FrameInfo Decode(const std::uint8_t* h) {
  const int version = (h[1] >> 3) & 3;
  const int layer = (h[1] >> 1) & 3;
  const int padding = (h[2] >> 1) & 1;
  const bool mpeg1 = version == kVersionMpeg1;
  const std::int32_t rate = kBitRates[mpeg1 ? 0 : 1][3 - layer][h[2] >> 4];
  const std::int32_t freq = kSampleRates[version][(h[2] >> 2) & 3];
  const std::int32_t bps = rate * 1000;
  FrameInfo info{};
  info.sampleRate = freq;
  info.mode = static_cast<std::uint8_t>(h[3] >> 6);
  info.version = static_cast<std::uint8_t>(version);
  // k: samples per frame / 8.
  std::int32_t k;
  if (layer == kLayer1) {
    info.length = 4 * (12 * bps / freq + padding);
    k = 48;
  } else if (layer == kLayer2) {
    info.length = 144 * bps / freq + padding;
    k = 144;
  } else {
    k = mpeg1 ? 144 : 72;
    info.length = k * bps / freq + padding;
  }
  // The playing time is the frame's samples at its sample rate: the padding byte (or slot)
  // evens out the bit rate and carries no sound, so it adds no time.
  info.duration = static_cast<double>(k) * 8.0 * 1000.0 / freq;
  return info;
}

// Reads up to 4 header bytes at the position and seeks back; returns how many were read.
std::int32_t PeekHeader(ByteStreamView& stream, std::uint8_t* h) {
  const std::int32_t n = stream.Read(h, 4);
  stream.Seek(-n);
  return n;
}

}  // namespace

bool Mp3FrameScanner::IsFrameHeader(ByteStreamView& Stream) {
  std::uint8_t h[4];
  return PeekHeader(Stream, h) == 4 && HeaderPrefixValid(h, 4);
}

void Mp3FrameScanner::GetFrameInfo(ByteStreamView& Stream, double& Duration, std::int32_t& Length) {
  std::uint8_t h[4] = {0xFF, 0xFB, 0x90, 0x64};
  if (PeekHeader(Stream, h) != 4 || !HeaderPrefixValid(h, 4)) {
    // Called only on a valid header; anything else gets a harmless one-byte step.
    Duration = 0.0;
    Length = 1;
    return;
  }
  const FrameInfo info = Decode(h);
  Duration = info.duration;
  Length = info.length;
}

void Mp3FrameScanner::GetFrameInfo2(ByteStreamView& Stream, double& Duration, std::int32_t& Length,
                            std::int32_t& SampleRate, std::uint8_t& ModeID,
                            std::uint8_t& VersionID) {
  std::uint8_t h[4];
  if (PeekHeader(Stream, h) != 4 || !HeaderPrefixValid(h, 4)) {
    Length = -1;
    return;
  }
  const FrameInfo info = Decode(h);
  Duration = info.duration;
  Length = info.length;
  SampleRate = info.sampleRate;
  ModeID = info.mode;
  VersionID = info.version;
}

bool Mp3FrameScanner::GetFirstFrame(ByteStreamView& Stream) {
  std::int32_t length = 0;
  for (;;) {
    // Sync search: one byte at a time up to the next valid header.
    while (!IsFrameHeader(Stream)) {
      if (Stream.Remaining() < 4) {
        Stream.SetPosition(Stream.Size() > Stream.Position() ? Stream.Size() : Stream.Position());
        return false;
      }
      Stream.Seek(1);
    }
    double duration;
    GetFrameInfo(Stream, duration, length);
    Stream.Seek(length);
    // Confirmed by a header where the next frame starts; a frame that reaches the end of the
    // data is confirmed when the bytes after it (if any) could still begin a header.
    std::uint8_t next[4];
    const std::int32_t got = PeekHeader(Stream, next);
    if (HeaderPrefixValid(next, got)) break;
    Stream.Seek(-(length - 1));
  }
  Stream.Seek(-length);

  // A leading Xing or Info tag frame carries no audio: step over it.
  std::uint8_t h[4] = {};
  PeekHeader(Stream, h);
  const bool mpeg1 = ((h[1] >> 3) & 3) == kVersionMpeg1;
  const bool mono = (h[3] >> 6) == 3;
  const std::int32_t offset = mpeg1 ? (mono ? 21 : 36) : (mono ? 13 : 21);
  const std::int64_t start = Stream.Position();
  char tag[4] = {};
  Stream.Seek(offset);
  const std::int32_t got = Stream.Read(tag, 4);
  Stream.SetPosition(start);
  if (got == 4 && (std::memcmp(tag, "Xing", 4) == 0 || std::memcmp(tag, "Info", 4) == 0)) {
    Stream.Seek(length);
  }
  return true;
}
