// High-pass filter for interleaved PCM blocks, changed in place; state carries across blocks.
#pragma once

#include "codecs/dspStateVariable.h"

class TDCHighpass : public TDCStateVariableFilter {
 public:
  // Cutoff 0 on every channel (the lowest cutoff the sample format allows).
  TDCHighpass() : TDCStateVariableFilter(svHighpass, 0) {}
};
