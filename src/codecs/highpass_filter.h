// High-pass filter for interleaved PCM blocks, changed in place; state carries across blocks.
#pragma once

#include "codecs/state_variable_filter.h"

class HighpassFilter : public StateVariableFilter {
 public:
  // Cutoff 0 on every channel (the lowest cutoff the sample format allows).
  HighpassFilter() : StateVariableFilter(svHighpass, 0) {}
};
