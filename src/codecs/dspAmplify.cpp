/*
 * Holds one volume per channel, each starting at 10000. A channel at or above kMaxChannels is
 * ignored on set and reads back as 0.
 */
#include "codecs/dspAmplify.h"

TDCAmplify::TDCAmplify() {
  for (auto& v : fVolume) v = 10000;
}

void TDCAmplify::SetVolume(std::uint8_t Channel, std::int32_t Volume) {
  if (Channel < kMaxChannels) fVolume[Channel] = Volume;
}

std::int32_t TDCAmplify::GetVolume(std::uint8_t Channel) const {
  return Channel < kMaxChannels ? fVolume[Channel] : 0;
}

void TDCAmplify::Process(void*, std::int32_t, std::uint8_t, std::uint8_t, bool) {}

void TDCAmplify::ProcessStep(std::uint8_t*, std::int32_t, std::uint8_t, std::uint8_t, bool) {}
