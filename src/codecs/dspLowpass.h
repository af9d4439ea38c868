// Low-pass filter for interleaved PCM blocks, changed in place; state carries across blocks.
#pragma once

#include "codecs/dspStateVariable.h"

class TDCLowpass : public TDCStateVariableFilter {
 public:
  // Cutoff 10000 (half the sample rate) on every channel.
  TDCLowpass() : TDCStateVariableFilter(svLowpass, 10000) {}
};
