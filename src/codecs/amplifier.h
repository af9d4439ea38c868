// Amplifier for interleaved PCM blocks, changed in place: a multiply with limiting, in integer
// arithmetic for integer samples. Volumes are per channel in ten-thousandths (10000 = unity).
#pragma once

#include <cstdint>

class Amplifier {
 public:
  static constexpr int kMaxChannels = 10;

  Amplifier();
  virtual ~Amplifier() = default;

  // Stores the volume of a channel; a channel above 9 is ignored.
  void SetVolume(std::uint8_t Channel, std::int32_t Volume);
  // The stored volume; 0 for a channel above 9.
  std::int32_t GetVolume(std::uint8_t Channel) const;
  // Scales `Size` bytes at `Buffer` in place: interleaved channels of `Bits` 8, 16, 24 or 32
  // (`Float` picks float for 32). Does nothing while fEnabled is false, for other Bits values
  // or without a channel. Without fSeperate the block is one flat run of samples.
  void Process(void* Buffer, std::int32_t Size, std::uint8_t Bits, std::uint8_t Channels,
               bool Float);

  bool fSeperate = false;  // true: each channel its own volume; false: channel 0's for all
  bool fEnabled = false;
  std::uint32_t fSampleSize = 8192;  // frames per processing step; 0 = whole block at once
  std::int32_t fVolume[kMaxChannels];

 private:
  void ProcessStep(std::uint8_t* data, std::int32_t size, std::uint8_t bits,
                   std::uint8_t channels, bool isFloat);
};
