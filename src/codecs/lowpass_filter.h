// Low-pass filter for interleaved PCM blocks, changed in place; state carries across blocks.
#pragma once

#include "codecs/state_variable_filter.h"

class LowpassFilter : public StateVariableFilter {
 public:
  // Cutoff 10000 (half the sample rate) on every channel.
  LowpassFilter() : StateVariableFilter(svLowpass, 10000) {}
};
