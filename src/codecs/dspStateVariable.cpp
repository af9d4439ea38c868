/*
 * Stores the output kind and one cutoff per channel, all starting at the constructor's cutoff. A
 * channel at or above kMaxChannels is ignored by SetCutoff and reads back as 0. Flush zeroes every
 * stored previous output, so state from earlier blocks no longer carries over.
 */
#include "codecs/dspStateVariable.h"

TDCStateVariableFilter::TDCStateVariableFilter(TStateVariableOutput output, std::int32_t cutoff)
    : fOutput(output) {
  for (auto& c : fCutoff) c = cutoff;
}

void TDCStateVariableFilter::SetCutoff(std::uint8_t Channel, std::int32_t Cutoff) {
  if (Channel < kMaxChannels) fCutoff[Channel] = Cutoff;
}

std::int32_t TDCStateVariableFilter::GetCutoff(std::uint8_t Channel) const {
  return Channel < kMaxChannels ? fCutoff[Channel] : 0;
}

void TDCStateVariableFilter::Flush() {
  for (auto& row : fPreviousOutput)
    for (auto& v : row) v = 0.0f;
}

void TDCStateVariableFilter::Process(void*, std::int32_t, std::int32_t, std::uint8_t, std::uint8_t,
                                     bool) {}

void TDCStateVariableFilter::ProcessStep(std::uint8_t*, std::int32_t, std::int32_t, std::uint8_t,
                                         std::uint8_t, bool) {}
