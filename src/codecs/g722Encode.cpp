/*
 * Entry points of g722enc that ignore every argument. Init and block4 change nothing, and
 * g722_encode writes no bytes and returns 0.
 */
#include "codecs/g722Encode.h"

void g722enc::g722_encode_init(std::int32_t rate, std::int32_t options) {
  (void)rate;
  (void)options;
}

std::int32_t g722enc::g722_encode(std::uint8_t* g722_data, const std::int16_t* amp,
                                  std::int32_t len) {
  (void)g722_data;
  (void)amp;
  (void)len;
  return 0;
}

void g722enc::block4(int band, std::int32_t d) {
  (void)band;
  (void)d;
}
