// Cuts the MP3 encoder's byte stream into whole MPEG audio frames. A frame that is not
// complete yet is carried to the next call; bytes where no frame header stands are dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

class Mp3Packetizer {
 public:
  // One whole frame and its duration in ms.
  using FrameHandler = std::function<void(const std::uint8_t* frame, std::int32_t length, double durationMs)>;
  using StopCheck = std::function<bool()>;

  // Hands every whole frame of (carried bytes + data) to onFrame, in order, until stopping
  // holds. False when no frame header is found at all: the new bytes are dropped and a
  // carried partial frame stays.
  bool Take(const std::uint8_t* data, std::size_t bytes, const StopCheck& stopping,
            const FrameHandler& onFrame);

  // The start of a frame waiting for its rest.
  const std::vector<std::uint8_t>& Carried() const { return carried_; }

 private:
  std::vector<std::uint8_t> carried_;
  std::vector<std::uint8_t> work_;
};
