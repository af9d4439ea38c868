// State-variable filter shared by HighpassFilter and LowpassFilter.
//
// Blocks hold interleaved frames of 1 to 10 channels in one of the sample formats
// 8-bit unsigned, 16-bit, 24-bit packed, 32-bit integer (little-endian) or 32-bit float.
// Cutoffs are given per channel in ten-thousandths of half the sample rate.
#pragma once

#include <cstdint>

// Filter state per channel: row 0 low-pass, row 1 band-pass, row 2 high-pass value.
using Pass = float[3][10];

enum StateVariableOutput : std::uint8_t { svHighpass, svLowpass };

class StateVariableFilter {
 public:
  static constexpr int kMaxChannels = 10;

  virtual ~StateVariableFilter() = default;

  // Stores the cutoff of a channel; a channel above 9 is ignored.
  void SetCutoff(std::uint8_t Channel, std::int32_t Cutoff);
  // The stored cutoff; 0 for a channel above 9.
  std::int32_t GetCutoff(std::uint8_t Channel) const;
  // Clears the filter state of every channel.
  void Flush();
  // Filters `Size` bytes at `Buffer` in place: `Channels` (1 to 10) interleaved channels of
  // `Bits` 8, 16, 24 or 32 (`Float` picks float for 32). Does nothing while fEnabled is false,
  // for other Bits or Channels values, or without a positive SampleRate; a trailing partial
  // frame is left unchanged.
  void Process(void* Buffer, std::int32_t Size, std::int32_t SampleRate, std::uint8_t Bits,
               std::uint8_t Channels, bool Float);

  bool fSeperate = false;       // true: each channel its own cutoff; false: channel 0's for all
  bool fEnabled = false;
  Pass fPreviousOutput{};
  std::uint32_t fSampleSize = 8192;  // frames per processing step; 0 = whole block at once
  std::int32_t fCutoff[kMaxChannels]{};

 protected:
  StateVariableFilter(StateVariableOutput output, std::int32_t cutoff);

 private:
  void ProcessStep(std::uint8_t* data, std::int32_t size, std::int32_t sampleRate,
                   std::uint8_t bits, std::uint8_t channels, bool isFloat);

  StateVariableOutput fOutput;
};
