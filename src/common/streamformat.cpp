#include "common/streamformat.h"

#include <array>

namespace {

// pcmanetd and pcmbarix are G.711 mu-law streams that never carry a marker. g711a sends
// payload type 8 (PCMA) with A-law payload. The rtpmap texts are the static payload types'
// names and clocks.
constexpr std::array<TStreamFormat, 6> kFormats{{
    {g711u, "g711u", 0, "PCMU/8000", true, 8000, 200, 5000, TEncoderKind::muLaw},
    {g711a, "g711u", 8, "PCMA/8000", true, 8000, 200, 5000, TEncoderKind::aLaw},
    {g722, "g722", 9, "G722/8000", true, 8000, 100, 4000, TEncoderKind::g722},
    {pcmanetd, "g711u", 0, "PCMU/8000", false, 8000, 200, 5000, TEncoderKind::muLaw},
    {pcmmp3, "MP3", 14, "MPA/90000", true, 44100, 200, 5000, TEncoderKind::mp3},
    {pcmbarix, "g711u", 0, "PCMU/8000", false, 8000, 200, 5000, TEncoderKind::muLaw},
}};

}  // namespace

const TStreamFormat& StreamFormat(TPCMAudioFormat format) {
  for (const TStreamFormat& f : kFormats)
    if (f.format == format) return f;
  return kFormats[0];
}
