// MPEG audio frame scanner: finds frames (MPEG 1, 2 and 2.5, Layers I to III) in a byte stream
// and reports each frame's length in bytes and its playing time.
#pragma once

#include <cstddef>
#include <cstdint>

// Seekable read-only view over a block of bytes that the caller keeps alive. The position may
// be moved anywhere, also past either end; reads there return nothing.
class ByteStreamView {
 public:
  ByteStreamView() = default;
  ByteStreamView(const void* data, std::size_t size)
      : fData(static_cast<const std::uint8_t*>(data)), fSize(static_cast<std::int64_t>(size)) {}

  std::int64_t Size() const { return fSize; }
  std::int64_t Position() const { return fPosition; }
  void SetPosition(std::int64_t position) { fPosition = position; }
  // Moves the position by `offset` bytes (negative: backwards).
  void Seek(std::int64_t offset) { fPosition += offset; }
  // Copies up to `count` bytes from the position on, advances by that many, returns the count.
  std::int32_t Read(void* buffer, std::int32_t count);
  // Bytes between the position and the end (0 past the end).
  std::int64_t Remaining() const;

 private:
  const std::uint8_t* fData = nullptr;
  std::int64_t fSize = 0;
  std::int64_t fPosition = 0;
};

class Mp3FrameScanner {
 public:
  // True when a valid frame header starts at the stream's position. Position unchanged.
  static bool IsFrameHeader(ByteStreamView& Stream);
  // Moves the stream onto the first audio frame (a candidate is confirmed by a header at its
  // successor position, or by the data ending before that header can be read in full; a
  // leading Xing/Info tag frame is stepped over). False, at the end of the data, when none.
  static bool GetFirstFrame(ByteStreamView& Stream);
  // Duration in milliseconds and Length in bytes of the frame at the position, which must
  // hold a valid header. Position unchanged.
  static void GetFrameInfo(ByteStreamView& Stream, double& Duration, std::int32_t& Length);
  // As GetFrameInfo plus sample rate (Hz), channel mode and version field; checks the header
  // first and sets only Length, to -1, when there is none. Position unchanged.
  static void GetFrameInfo2(ByteStreamView& Stream, double& Duration, std::int32_t& Length,
                            std::int32_t& SampleRate, std::uint8_t& ModeID,
                            std::uint8_t& VersionID);
};
