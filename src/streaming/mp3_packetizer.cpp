#include "streaming/mp3_packetizer.h"

#include "codecs/mp3_frame_scanner.h"

bool Mp3Packetizer::Take(const std::uint8_t* data, std::size_t bytes, const StopCheck& stopping,
                          const FrameHandler& onFrame) {
  work_.assign(carried_.begin(), carried_.end());
  work_.insert(work_.end(), data, data + bytes);

  ByteStreamView stream(work_.data(), work_.size());
  if (!Mp3FrameScanner::GetFirstFrame(stream)) return false;

  while (Mp3FrameScanner::IsFrameHeader(stream) && !(stopping && stopping())) {
    std::int32_t length = 0;
    double duration = 0;
    Mp3FrameScanner::GetFrameInfo(stream, duration, length);
    if (length > stream.Remaining()) {
      carried_.assign(work_.begin() + static_cast<std::ptrdiff_t>(stream.Position()), work_.end());
      return true;
    }
    carried_.clear();
    const std::uint8_t* frame = work_.data() + stream.Position();
    stream.Seek(length);
    onFrame(frame, length, duration);
  }

  // No frame header at the position: what follows is dropped, unless it is too short to hold
  // a header and may be the start of the next frame.
  const std::int64_t rest = stream.Remaining();
  if (rest > 0 && rest < 4)
    carried_.assign(work_.begin() + static_cast<std::ptrdiff_t>(stream.Position()), work_.end());
  return true;
}
