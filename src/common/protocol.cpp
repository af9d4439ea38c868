/*
 * Implements the protocol's line framing and its XML messages for both the service and its
 * clients. Outgoing messages are built as strings by EmptyElementTag, BuildReply, BuildRequest and
 * the Build*Reply helpers, which escape values through AppendEscaped, and FrameLine then turns
 * every non-ASCII character into a numeric reference. Incoming bytes go through LineSplitter,
 * FromWireText and ParseMessage into a pugixml document, and RecognizeReply picks out the result
 * element that the Read* functions turn into values. Elements and attributes are mostly found by
 * position through ChildAt and AttributeAt, while later additions are looked up by name.
 * ReadDeviceList, ReadStreamStatus, ReadSettingsReply and UpdateFromConfigReply fill their output
 * only once the whole result has been read.
 */
#include "common/protocol.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

constexpr const char* kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Length of the valid UTF-8 sequence starting at text[i] with its code point in cp, or 0 when
// the byte there does not start one.
std::size_t DecodeUtf8(std::string_view text, std::size_t i, std::uint32_t& cp) {
  // text[i] must exist: callers pass i < text.size().
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  // The lead byte fixes the sequence length and its payload bits. 0xC0 and 0xC1 are left out
  // because they can only start overlong two-byte forms, and 0xF5 and above because they would
  // exceed U+10FFFF. Example: C3 B6 gives len 2 and cp 0x03, then (0x03 << 6) | 0x36 = 0xF6.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as an invalid lead byte, so only that one
  // byte becomes a piece of its own.
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    // Every continuation byte must be 10xxxxxx; its low six bits are shifted in, so cp grows by
    // six bits per byte.
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF are not characters.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

// One step of a walk over UTF-8 text.
struct Utf8Piece {
  std::string_view bytes;  // the sequence, or the one byte that starts none
  std::uint32_t codePoint = 0;
  bool valid = false;
};
// Walks text sequence by sequence and builds what `put(out, piece)` makes of each; a byte that
// starts no valid sequence is a piece of its own, not valid.
template <class Put>
std::string MapUtf8(std::string_view text, Put put) {
  std::string out;
  out.reserve(text.size());
  // Each step advances at least one byte, so the loop ends. Example: bytes FF 41 yield an invalid
  // piece FF, then a valid 'A'.
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    const std::size_t len = DecodeUtf8(text, i, cp);
    // cp may hold a partial value when len is 0, so put must check valid before it uses codePoint.
    put(out, Utf8Piece{text.substr(i, len == 0 ? 1 : len), cp, len != 0});
    i += len == 0 ? 1 : len;
  }
  return out;
}

// What a reference to no character (or a raw NUL) is read as: SUBSTITUTE, a control character.
constexpr const char* kSubstituteReference = "&#26;";
// 0x1A is 26, the character that kSubstituteReference names, so raw NULs and bad references end up
// as the same value.
constexpr char kSubstituteCharacter = '\x1A';
// The highest Unicode code point; reference values above it name no character.
constexpr std::uint32_t kLastCodePoint = 0x10FFFF;

// The line with every numeric character reference that names no character (NUL, a surrogate,
// beyond U+10FFFF) and every raw NUL byte replaced by SUBSTITUTE. The XML reader would cut a
// value at a NUL, and would write the others as bytes that are not UTF-8.
std::string SubstituteNonCharacters(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '\0') {
      out += kSubstituteCharacter;
      ++i;
      continue;
    }
    // Only "&#" followed by at least one more byte can start a numeric reference. The i + 2 bound
    // also makes the read of line[j] below stay inside the line.
    if (c != '&' || i + 2 >= line.size() || line[i + 1] != '#') {
      out += c;
      ++i;
      continue;
    }
    std::size_t j = i + 2;
    const bool hex = line[j] == 'x' || line[j] == 'X';
    if (hex) ++j;
    const std::size_t digitsFrom = j;
    std::uint64_t value = 0;
    // Digits are gathered up to the first byte that is not one; in a hex reference the letters a
    // to f count in either case.
    for (; j < line.size(); ++j) {
      const char d = line[j];
      int digit = -1;
      if (d >= '0' && d <= '9') digit = d - '0';
      else if (hex && d >= 'a' && d <= 'f') digit = d - 'a' + 10;
      else if (hex && d >= 'A' && d <= 'F') digit = d - 'A' + 10;
      if (digit < 0) break;
      value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
      if (value > kLastCodePoint) value = kLastCodePoint + 1;  // saturates: no character
    }
    // A reference needs at least one digit and a ';' right after the digits. "&#;" or "&#12" at
    // the end of the line fails here: only the '&' is copied, and the rest follows as plain bytes.
    if (j == digitsFrom || j >= line.size() || line[j] != ';') {
      // Not a numeric reference: left to the reader as it stands.
      out += c;
      ++i;
      continue;
    }
    // Examples: "&#0;", "&#xD800;" and "&#1114112;" become "&#26;", while "&#246;" is copied byte
    // for byte. i then moves past the ';'.
    if (value == 0 || value > kLastCodePoint || (value >= 0xD800 && value <= 0xDFFF))
      out += kSubstituteReference;
    else
      out.append(line, i, j + 1 - i);
    i = j + 1;
  }
  return out;
}

// Only the space character counts, so a TAB before a number makes it unreadable.
bool IsAsciiSpace(char c) { return c == ' '; }

// ASCII-only case folding: bytes outside A to Z, UTF-8 bytes included, come back unchanged.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Sizes are compared first, so "true " with a trailing space does not match "true".
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// The value of one hex digit in either case, or -1 for anything else, which ParseIntegerParts
// takes as a rejection.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = LowerAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Leading spaces, sign, optional hex prefix, digits. Magnitude is returned up to limit+1
// (saturated) so callers can tell "too large" apart.
bool ParseIntegerParts(std::string_view text, bool& negative, std::uint64_t& magnitude) {
  // Traced examples: "  -$1F" gives negative and 31, and "0x10" gives 16. "x" or "0x" alone has no
  // digits and fails at the size check, and "1 2" fails on the inner space.
  std::size_t i = 0;
  while (i < text.size() && IsAsciiSpace(text[i])) ++i;
  negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Empty text, or text holding only spaces, a sign or a prefix, has no digits and is refused.
  if (i >= text.size()) return false;
  // 2^40 lies far above the 32-bit range, so a saturated magnitude is still too large for
  // ParseProtocolInteger. It also keeps magnitude * 16 + 15 well inside 64 bits.
  constexpr std::uint64_t kSaturate = std::uint64_t{1} << 40;
  magnitude = 0;
  for (; i < text.size(); ++i) {
    const int d = base == 16 ? HexDigit(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
    if (d < 0) return false;
    magnitude = magnitude * base + static_cast<std::uint64_t>(d);
    if (magnitude > kSaturate) magnitude = kSaturate;
  }
  return true;
}

// Works byte by byte, so bytes 0x80 and above pass through: UTF-8 stays UTF-8 here and only
// becomes references in EncodeNonAscii.
void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default:
        // Control characters (a value may hold one through a character reference) go out as
        // references too, so that no value can break the line.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "&#";
          // The decimal code: TAB gives "&#9;" and CR LF gives "&#13;&#10;". c is below 0x20 here,
          // so the int is not negative.
          out += std::to_string(static_cast<int>(c));
          out += ';';
        } else {
          out += c;
        }
    }
  }
}

// Recursive writer. Text and CDATA nodes become escaped text (CDATA loses its section markers),
// and elements are written with their attributes. Any other node type, such as a comment, writes
// nothing.
void WriteElementTo(std::string& out, pugi::xml_node node) {
  if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
    AppendEscaped(out, node.value());
    return;
  }
  if (node.type() != pugi::node_element) return;
  out += '<';
  out += node.name();
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    out += ' ';
    out += a.name();
    out += "=\"";
    AppendEscaped(out, a.value());
    out += '"';
  }
  // Any child, even one that writes nothing, gives the element a start tag and an end tag.
  if (!node.first_child()) {
    out += "/>";
    return;
  }
  out += '>';
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
    WriteElementTo(out, child);
  out += "</";
  out += node.name();
  out += '>';
}

}  // namespace

// ---- Line framing ----------------------------------------------------------------------------

std::string EncodeNonAscii(std::string_view text) {
  // Example: "Gö" becomes "G&#246;", and an invalid byte becomes "&#65533;". ASCII bytes, '&' and
  // '<' included, are copied unchanged, so the input has to be escaped XML text already.
  return MapUtf8(text, [](std::string& out, const Utf8Piece& p) {
    if (p.valid && p.codePoint < 0x80) {
      out += p.bytes;
      return;
    }
    out += "&#";
    out += std::to_string(p.valid ? p.codePoint : 0xFFFD);
    out += ';';
  });
}

std::string ToWireText(std::string_view text) {
  // Each non-ASCII sequence counts as one character, so "Gö" becomes "G?" with one '?', not two.
  return MapUtf8(text, [](std::string& out, const Utf8Piece& p) {
    if (p.valid && p.codePoint < 0x80)
      out += p.bytes;
    else
      out += '?';
  });
}

std::string FrameLine(std::string_view text) {
  // Encoding the whole line keeps it 7-bit; references already in the text are ASCII and pass
  // through unchanged.
  std::string out = EncodeNonAscii(text);
  out += "\r\n";
  return out;
}

std::string FromWireText(std::string_view bytes) {
  // Example: bytes 47 FF become "G" followed by the three bytes of U+FFFD, so the output can be
  // longer than the input.
  return MapUtf8(bytes, [](std::string& out, const Utf8Piece& p) {
    if (p.valid)
      out += p.bytes;
    else
      out += kReplacementCharacter;
  });
}

void LineSplitter::Append(const char* data, std::size_t size) {
  // Once the splitter is too long, incoming bytes are dropped and the state never resets.
  if (tooLong_) return;
  // Drop what was already taken before the buffer grows much.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(data, size);
}

LineSplitter::SplitResult LineSplitter::Next(std::string& line) {
  if (tooLong_) return SplitResult::tooLong;
  // The search resumes after the bytes already known to hold no LF, so a line arriving in many
  // small pieces is not rescanned from its start.
  const std::size_t from = start_ + scanned_;
  const std::size_t lf = buffer_.find('\n', from);
  if (lf == std::string::npos) {
    // scanned_ now covers every pending byte. Example with maxLength_ 5: six pending bytes are
    // kept only if the sixth is CR, since an LF may follow and end a five-byte line. Seven bytes,
    // or six not ending in CR, can no longer fit.
    scanned_ = buffer_.size() - start_;
    // Content plus a CR that may still be followed by its LF.
    if (scanned_ > maxLength_ + 1 || (scanned_ == maxLength_ + 1 && buffer_.back() != '\r')) {
      tooLong_ = true;
      return SplitResult::tooLong;
    }
    return SplitResult::needMore;
  }
  std::size_t end = lf;
  // Only one CR directly before the LF is dropped; a CR elsewhere stays in the line. The end >
  // start_ test keeps an empty line "\n" from reading before start_.
  if (end > start_ && buffer_[end - 1] == '\r') --end;
  // Checked here as well because a whole line that arrives in one Append never passes through the
  // needMore check.
  if (end - start_ > maxLength_) {
    tooLong_ = true;
    return SplitResult::tooLong;
  }
  line.assign(buffer_, start_, end - start_);
  // The next line starts after the LF. scanned_ resets because none of its bytes have been
  // searched yet.
  start_ = lf + 1;
  scanned_ = 0;
  // When every byte has been taken the buffer empties at once, so a steady run of whole lines does
  // not make it grow.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return SplitResult::line;
}

// ---- Value spellings -------------------------------------------------------------------------

bool ParseProtocolInteger(std::string_view text, std::int32_t& value) {
  bool negative = false;
  std::uint64_t magnitude = 0;
  if (!ParseIntegerParts(text, negative, magnitude)) return false;
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int32_t>::max();
  if (negative) {
    // A negative magnitude may be one above the positive limit: "-2147483648" or "-$80000000"
    // gives INT32_MIN, while "2147483648" fails. The negation runs in 64 bits.
    if (magnitude > kMaxPositive + 1) return false;
    value = static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude));
  } else {
    if (magnitude > kMaxPositive) return false;
    value = static_cast<std::int32_t>(magnitude);
  }
  return true;
}

bool ParseProtocolBoolean(std::string_view text, bool& value) {
  if (EqualsNoCase(text, "true")) {
    value = true;
    return true;
  }
  if (EqualsNoCase(text, "false")) {
    value = false;
    return true;
  }
  bool negative = false;
  std::uint64_t magnitude = 0;
  // Any spelling ParseIntegerParts reads, with no range limit: "$10" and "99999999999" read as
  // true, "0" and "-0" as false.
  if (ParseIntegerParts(text, negative, magnitude)) {
    value = magnitude != 0;
    return true;
  }
  // A decimal number with a fraction or an exponent.
  std::size_t i = 0;
  while (i < text.size() && IsAsciiSpace(text[i])) ++i;
  // The sign is skipped rather than passed on, because from_chars does not take '+' and the sign
  // cannot change whether the value is zero.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Requiring a digit or '.' first keeps out words such as "inf" or "nan". Examples: "1.5" and
  // "2e3" read as true, " -0.0" as false.
  if (i >= text.size() || !((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) return false;
  double d = 0;
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  const auto r = std::from_chars(first, last, d, std::chars_format::general);
  // The whole rest must be used, so "1.5x" or trailing spaces fail.
  if (r.ec != std::errc() || r.ptr != last) return false;
  value = d != 0;
  return true;
}

const char* ProtocolBooleanText(bool value) { return value ? "True" : "False"; }

// The comparison is exact and case-sensitive, so "none" or an empty text gives afNoise.
AudioFilterKind AudioFilterFromProtocolText(std::string_view text) {
  if (text == "NONE") return afNone;
  if (text == "BAND") return afBand;
  return afNoise;
}

// Any value other than afNoise and afBand writes "NONE".
const char* AudioFilterProtocolText(AudioFilterKind filter) {
  if (filter == afNoise) return "NOISE";
  if (filter == afBand) return "BAND";
  return "NONE";
}

// ---- Reading messages ------------------------------------------------------------------------

bool ParseMessage(std::string_view line, pugi::xml_document& doc, std::string& error) {
  // Substitution runs on the raw line before pugixml sees it, so a reference that names no
  // character reaches the value as U+001A.
  const std::string text = SubstituteNonCharacters(line);
  // Without the reader's turning of TAB, CR and LF in values into spaces: a value holds what
  // was sent.
  constexpr unsigned kOptions = (pugi::parse_default & ~pugi::parse_wconv_attribute) | pugi::parse_fragment;
  // parse_fragment lets the reader take a line with several top-level nodes or none, so the checks
  // below decide what a message is. load_buffer parses a copy of text.
  const pugi::xml_parse_result r =
      doc.load_buffer(text.data(), text.size(), kOptions, pugi::encoding_utf8);
  if (!r) {
    error = r.description();
    return false;
  }
  // One root element and nothing else that carries content.
  std::size_t elements = 0;
  // Only element and text nodes are weighed; other top-level node kinds neither count nor refuse
  // the line. An empty line ends with "No document element found".
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element) {
      ++elements;
    } else if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
      error = "Text outside the root element";
      return false;
    }
  }
  if (elements == 0) {
    error = "No document element found";
    return false;
  }
  if (elements > 1) {
    error = "More than one root element";
    return false;
  }
  return true;
}

pugi::xml_node ChildAt(pugi::xml_node parent, std::size_t position) {
  // Positions count from 1, so 0 names no child. Text nodes between elements are skipped and use
  // up no position.
  if (position == 0) return {};
  std::size_t n = 0;
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (++n == position) return c;
  }
  return {};
}

std::size_t ChildCount(pugi::xml_node parent) {
  std::size_t n = 0;
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) ++n;
  return n;
}

// Returns a copy, so an attribute holding "" and a missing attribute read the same. An empty node
// has no attributes, so a missing ChildAt result also reads as "".
std::string AttributeAt(pugi::xml_node node, std::size_t position) {
  if (position == 0) return {};
  std::size_t n = 0;
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
    if (++n == position) return a.value();
  return {};
}

std::size_t AttributeCount(pugi::xml_node node) {
  std::size_t n = 0;
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) ++n;
  return n;
}

pugi::xml_node RecognizeReply(const pugi::xml_document& doc, std::string_view command) {
  const pugi::xml_node root = doc.document_element();
  // Checks the first attribute of the first two child elements by position, whatever their names.
  // Example: <VXAPPSERVER><VXOBJECT NAME="MAIN"/><VXCOMMAND NAME="GETMETRICS"/><METRICS
  // TEXT=".."/></VXAPPSERVER> with command GETMETRICS returns the METRICS node.
  if (!root || std::strcmp(root.name(), kRootReply) != 0) return {};
  if (AttributeAt(ChildAt(root, 1), 1) != kObjectMain) return {};
  if (AttributeAt(ChildAt(root, 2), 1) != command) return {};
  // Empty when there is no third element child; IsErrorStatus calls that no error, and each Read*
  // function here refuses it.
  return ChildAt(root, 3);
}

bool IsErrorStatus(pugi::xml_node result) { return AttributeAt(result, 1) == kStatusError; }

bool ReadDeviceList(pugi::xml_node result, std::vector<std::string>& names) {
  if (!result || std::strcmp(result.name(), "DEVICES") != 0) return false;
  std::int32_t count = 0;
  // COUNT is the first attribute and may use any integer spelling, such as "$2". A missing or
  // unreadable count refuses the result.
  if (!ParseProtocolInteger(AttributeAt(result, 1), count)) return false;
  std::vector<std::string> found;
  for (pugi::xml_node device = result.first_child(); device; device = device.next_sibling()) {
    if (device.type() != pugi::node_element) continue;
    // Any other child element refuses the whole list; text nodes are skipped.
    if (std::strcmp(device.name(), "DEVICE") != 0) return false;
    found.push_back(AttributeAt(device, 1));
  }
  // Example: COUNT="2" with three DEVICE children fails, and a negative count never matches.
  if (count < 0 || static_cast<std::size_t>(count) != found.size()) return false;
  names = std::move(found);
  return true;
}

// ---- Writing messages ------------------------------------------------------------------------

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

std::string EmptyElementTag(std::string_view name, const AttributeList& attributes) {
  std::string out = "<";
  out += name;
  // Names are written as given and only values are escaped, in list order.
  for (const auto& [n, v] : attributes) {
    out += ' ';
    out += n;
    out += "=\"";
    AppendEscaped(out, v);
    out += '"';
  }
  out += "/>";
  return out;
}

std::string WriteElement(pugi::xml_node node) {
  std::string out;
  WriteElementTo(out, node);
  return out;
}

std::string BuildReply(std::string_view objectName, std::string_view commandName,
                       std::string_view result) {
  std::string out = "<VXAPPSERVER><VXOBJECT NAME=\"";
  AppendEscaped(out, objectName);
  out += "\"></VXOBJECT>";
  out += "<VXCOMMAND NAME=\"";
  AppendEscaped(out, commandName);
  out += "\"></VXCOMMAND>";
  // result is appended without escaping, so it must already be element text, such as a Build*Reply
  // output or a STATUS constant.
  out += result;
  out += "</VXAPPSERVER>";
  return out;
}

std::string BuildRequest(std::string_view objectName, std::string_view commandName,
                         const AttributeList* parameters) {
  std::string out = "<VXAPPCLIENT>";
  // Each part is an empty-element tag with its NAME escaped. The parameters become attributes of
  // one empty PARAMETERS element in list order, and a null pointer writes no PARAMETERS element.
  out += EmptyElementTag(kElementObjectCount, {{kAttributeName, std::string(objectName)}});
  out += EmptyElementTag(kElementCommand, {{kAttributeName, std::string(commandName)}});
  if (parameters != nullptr) out += EmptyElementTag(kElementParameters, *parameters);
  out += "</VXAPPCLIENT>";
  return out;
}

bool IsPolledReply(std::string_view reply) {
  for (const char* command : {kCmdGetStreamStatus, kCmdGetMetrics}) {
    // Builds the reply's opening with an empty result and cuts off the closing root tag. That
    // leaves <VXAPPSERVER><VXOBJECT NAME="MAIN"></VXOBJECT><VXCOMMAND
    // NAME="GETMETRICS"></VXCOMMAND>, and any reply starting with it counts as polled.
    std::string head = BuildReply(kObjectMain, command, "");
    head.resize(head.size() - std::strlen("</VXAPPSERVER>"));
    if (reply.starts_with(head)) return true;
  }
  return false;
}

// ssOff, and any value outside the listed enumerators, falls through to "Off".
const char* StreamStateProtocolText(StreamState state) {
  switch (state) {
    case ssStreaming: return "Streaming";
    case ssWaiting: return "Waiting";
    case ssSilent: return "Silent";
    case ssFallback: return "Fallback";
    case ssOff: break;
  }
  return "Off";
}

bool StreamStateFromProtocolText(std::string_view text, StreamState& state) {
  // Reuses the writer's spellings, so reading and writing agree. The comparison is exact, so
  // "streaming" fails.
  for (StreamState candidate : {ssOff, ssStreaming, ssWaiting, ssSilent, ssFallback}) {
    if (text == StreamStateProtocolText(candidate)) {
      state = candidate;
      return true;
    }
  }
  return false;
}

std::string ProtocolValueText(const ServiceSettings& settings, const SettingRow& row) {
  // Booleans and filters have their own protocol spellings; every other type is written the way
  // FileText spells it.
  switch (row.type) {
    case SettingType::boolean: return ProtocolBooleanText(settings.*std::get<bool ServiceSettings::*>(row.field));
    case SettingType::audioFilter:
      return AudioFilterProtocolText(settings.*std::get<AudioFilterKind ServiceSettings::*>(row.field));
    default: return FileText(settings, row);
  }
}

bool ReadProtocolValue(const SettingRow& row, std::string_view text, ServiceSettings& settings) {
  switch (row.type) {
    case SettingType::boolean:
      return ParseProtocolBoolean(text, settings.*std::get<bool ServiceSettings::*>(row.field));
    case SettingType::integer:
      return ParseProtocolInteger(text, settings.*std::get<std::int32_t ServiceSettings::*>(row.field));
    case SettingType::audioFormat: {
      std::int32_t v = 0;
      // Audio format codes must fit one byte: "$FF" gives 255, while "256" or "-1" is refused and
      // leaves the field as it was.
      if (!ParseProtocolInteger(text, v) || v < 0 || v > 0xFF) return false;
      settings.*std::get<AudioFormatCode ServiceSettings::*>(row.field) = static_cast<AudioFormatCode>(v);
      return true;
    }
    case SettingType::audioFilter:
      // Apart from text holding a control character, every text is accepted, and unknown spellings
      // become afNoise.
      if (HasControlCharacter(text)) return false;
      settings.*std::get<AudioFilterKind ServiceSettings::*>(row.field) = AudioFilterFromProtocolText(text);
      return true;
    case SettingType::text:
      // Text is stored exactly as received, control characters included.
      settings.*std::get<std::string ServiceSettings::*>(row.field) = std::string(text);
      return true;
  }
  // Reached only for a type the switch does not list.
  return false;
}

std::string BuildConfigReply(const ServiceSettings& s, StreamState state) {
  // Resulting order: OSTATUS="O", the other rows in ConfigAttributeRows order, then DEVICENAME,
  // then STREAMSTATE.
  AttributeList attributes = {{"OSTATUS", kReplyStatus}};
  for (const SettingRow* row : ConfigAttributeRows())
    if (row->position != kDeviceNamePosition) attributes.emplace_back(std::string(row->attribute), ProtocolValueText(s, *row));
  // DEVICENAME and STREAMSTATE came later: after the eleven, so that readers by position
  // are unaffected.
  for (const SettingRow* row : ConfigAttributeRows())
    if (row->position == kDeviceNamePosition) attributes.emplace_back(std::string(row->attribute), ProtocolValueText(s, *row));
  // STREAMSTATE comes last, and readers find it by name.
  attributes.emplace_back("STREAMSTATE", StreamStateProtocolText(state));
  return EmptyElementTag("REPLY", attributes);
}

std::string BuildSettingsReply(const ServiceSettings& settings) {
  std::size_t count = 0;
  std::string rows;
  for (const SettingRow& row : SettingRows()) {
    // Rows not kept in the file are neither written nor counted, so COUNT equals the number of
    // SETTING children.
    if (!row.InFile()) continue;
    ++count;
    rows += EmptyElementTag(kElementSetting, {{kAttributeSection, std::string(row.section)},
                                              {kAttributeKey, std::string(row.key)},
                                              {kAttributeValue, FileText(settings, row)}});
  }
  return "<" + std::string(kElementSettings) + " COUNT=\"" + std::to_string(count) + "\">" + rows + "</" +
         kElementSettings + ">";
}

// The first three attributes match kStatusInvalidSettings, so a reader going by position sees the
// same status, code and message, and KEY comes after them.
std::string BuildRefusedKeyStatus(std::string_view qualifiedKey) {
  return EmptyElementTag("STATUS", {{"OSTATUS", kStatusError},
                                    {"CODE", "-1001"},
                                    {"MESSAGE", "WARNING: Invalid settings"},
                                    {kAttributeKey, std::string(qualifiedKey)}});
}

std::string BuildDeviceListReply(const std::vector<std::string>& names) {
  const std::string count = "<DEVICES COUNT=\"" + std::to_string(names.size()) + "\"";
  // An empty list gives <DEVICES COUNT="0"/>, which ReadDeviceList accepts as zero devices.
  if (names.empty()) return count + "/>";
  std::string out = count + ">";
  for (const std::string& name : names) out += EmptyElementTag("DEVICE", {{kAttributeName, name}});
  out += "</DEVICES>";
  return out;
}

// The description's line breaks are control characters, which AppendEscaped writes as &#13; and
// &#10;, so the reply stays on one line.
std::string BuildStreamSdpReply(const std::string& sdp) {
  return EmptyElementTag("SDP", {{"TEXT", sdp}});
}

// Escaped the same way as the SDP reply: the text's line feeds become &#10;.
std::string BuildMetricsReply(const std::string& text) { return EmptyElementTag("METRICS", {{"TEXT", text}}); }

// none, and any value outside the listed enumerators, gives "none".
const char* StreamSourceProtocolText(StreamSource source) {
  switch (source) {
    case StreamSource::main: return "main";
    case StreamSource::fallback: return "fallback";
    case StreamSource::none: break;
  }
  return "none";
}

namespace {

// A level in dBFS with one decimal; the floor for digital silence, never "-0.0".
std::string LevelText(double dbfs) {
  // Clamped first, so -130.0 or minus infinity is written as "-120.0".
  if (dbfs < -120.0) dbfs = -120.0;
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", dbfs);
  // Rounding can give "-0.0", for example for -0.04; it is written as "0.0".
  if (std::strcmp(text, "-0.0") == 0) return "0.0";
  return text;
}

bool ReadUnsigned(const pugi::xml_node node, const char* name, std::uint64_t& value) {
  const pugi::xml_attribute a = node.attribute(name);
  if (!a) return false;
  const std::string_view text = a.value();
  // from_chars takes plain decimal digits only: leading spaces, '+' and '-' fail, out-of-range
  // text gives an error, and the whole value must be used.
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size() && !text.empty();
}

bool ReadLevel(const pugi::xml_node node, const char* name, double& value) {
  const pugi::xml_attribute a = node.attribute(name);
  if (!a) return false;
  const std::string_view text = a.value();
  // The same whole-text rule for a double: "-20.0" is read, "-20.0 dB" fails.
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size() && !text.empty();
}

}  // namespace

namespace {

// A percentage or a time in ms with one decimal.
std::string OneDecimal(double value) {
  // Like LevelText without the clamp; 12.36 becomes "12.4".
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  if (std::strcmp(text, "-0.0") == 0) return "0.0";
  return text;
}

// Written in a fixed order, but ReadReceiver looks up each attribute by name.
std::string ReceiverElement(const StreamReceiver& r) {
  return EmptyElementTag("RECEIVER", {{"SSRC", std::to_string(r.ssrc)},
                                      {"ADDRESS", r.address},
                                      {"FRACTIONLOST", OneDecimal(r.fractionLostPercent)},
                                      {"CUMULATIVELOST", std::to_string(r.cumulativeLost)},
                                      {"JITTERMS", OneDecimal(r.jitterMs)},
                                      {"LASTSEEN", OneDecimal(r.lastSeenSeconds)}});
}

// Signed counterpart of ReadUnsigned: a leading '-' is accepted, '+' is not.
bool ReadSigned(const pugi::xml_node node, const char* name, std::int64_t& value) {
  const pugi::xml_attribute a = node.attribute(name);
  if (!a) return false;
  const std::string_view text = a.value();
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size() && !text.empty();
}

bool ReadReceiver(const pugi::xml_node node, StreamReceiver& r) {
  std::uint64_t ssrc = 0;
  // SSRC is read as 64 bits so that a larger value is refused rather than cut off: 4294967296
  // fails.
  if (!ReadUnsigned(node, "SSRC", ssrc) || ssrc > 0xFFFFFFFFu) return false;
  r.ssrc = static_cast<std::uint32_t>(ssrc);
  const pugi::xml_attribute address = node.attribute("ADDRESS");
  if (!address) return false;
  r.address = address.value();
  // Evaluation stops at the first failure and leaves r partly filled; the caller then discards it.
  return ReadLevel(node, "FRACTIONLOST", r.fractionLostPercent) && ReadSigned(node, "CUMULATIVELOST", r.cumulativeLost) &&
         ReadLevel(node, "JITTERMS", r.jitterMs) && ReadLevel(node, "LASTSEEN", r.lastSeenSeconds);
}

}  // namespace

std::string BuildStreamStatusReply(const StreamStatus& s) {
  std::string out = EmptyElementTag("STREAMSTATUS", {{"STATE", StreamStateProtocolText(s.state)},
                                          {"SOURCE", StreamSourceProtocolText(s.source)},
                                          {"LEVELRMS", LevelText(s.levelRmsDbfs)},
                                          {"LEVELPEAK", LevelText(s.levelPeakDbfs)},
                                          {"SILENTSECONDS", std::to_string(s.silentSeconds)},
                                          {"PACKETS", std::to_string(s.packets)},
                                          {"OCTETS", std::to_string(s.octets)},
                                          {"RUNSECONDS", std::to_string(s.runSeconds)},
                                          {"LOSSES", std::to_string(s.losses)},
                                          {"LASTLOSS", s.lastLoss},
                                          {"RECEIVERS", std::to_string(s.receivers.size())},
                                          {"WORSTLOSS", OneDecimal(WorstLossPercent(s.receivers))},
                                          {"WORSTJITTER", OneDecimal(WorstJitterMs(s.receivers))},
                                          {"CLOCK", ReferenceClockProtocolText(s.clock)},
                                          {"GRANDMASTER", s.clock.grandmaster}});
  // Without receivers the empty-element tag is the whole result.
  if (s.receivers.empty()) return out;
  out.resize(out.size() - 2);  // "/>": the element gets its receivers as children
  out += ">";
  for (const StreamReceiver& r : s.receivers) out += ReceiverElement(r);
  out += "</STREAMSTATUS>";
  return out;
}

// ---- Client side -----------------------------------------------------------------------------

bool ReadStreamStatus(pugi::xml_node result, StreamStatus& status) {
  if (!result || std::strcmp(result.name(), "STREAMSTATUS") != 0) return false;
  // Filled into a local copy, so status stays untouched unless the whole result reads.
  StreamStatus s;
  if (!StreamStateFromProtocolText(result.attribute("STATE").value(), s.state)) return false;
  const std::string_view source = result.attribute("SOURCE").value();
  bool known = false;
  // SOURCE must match one of the three spellings exactly; a missing attribute reads as empty and
  // fails.
  for (StreamSource candidate : {StreamSource::none, StreamSource::main, StreamSource::fallback})
    if (source == StreamSourceProtocolText(candidate)) {
      s.source = candidate;
      known = true;
    }
  if (!known) return false;
  if (!ReadLevel(result, "LEVELRMS", s.levelRmsDbfs) || !ReadLevel(result, "LEVELPEAK", s.levelPeakDbfs) ||
      !ReadUnsigned(result, "SILENTSECONDS", s.silentSeconds) || !ReadUnsigned(result, "PACKETS", s.packets) ||
      !ReadUnsigned(result, "OCTETS", s.octets) || !ReadUnsigned(result, "RUNSECONDS", s.runSeconds) ||
      !ReadUnsigned(result, "LOSSES", s.losses))
    return false;
  const pugi::xml_attribute lastLoss = result.attribute("LASTLOSS");
  // LASTLOSS is free text but must be present; an empty value is allowed.
  if (!lastLoss) return false;
  s.lastLoss = lastLoss.value();
  // The clock came later: a service that does not say it streams on the local clock.
  s.clock.ptp = std::string_view(result.attribute("CLOCK").value()) == "ptp";
  // A missing GRANDMASTER reads as empty.
  s.clock.grandmaster = result.attribute("GRANDMASTER").value();
  // Receivers: a service without RTCP reports none.
  for (const pugi::xml_node child : result.children("RECEIVER"))
    if (!ReadReceiver(child, s.receivers.emplace_back())) return false;
  status = s;
  return true;
}

bool ReadStreamSdp(pugi::xml_node result, std::string& sdp) {
  if (!result || std::strcmp(result.name(), "SDP") != 0) return false;
  const pugi::xml_attribute text = result.attribute("TEXT");
  // TEXT must be present. The parser has already resolved its references, so sdp holds the real
  // line breaks.
  if (!text) return false;
  sdp = text.value();
  return true;
}

bool ReadMetrics(pugi::xml_node result, std::string& text) {
  if (!result || std::strcmp(result.name(), "METRICS") != 0) return false;
  const pugi::xml_attribute a = result.attribute("TEXT");
  if (!a) return false;
  text = a.value();
  return true;
}

// A single STREAMACTIVE attribute spelled "True" or "False".
AttributeList ToggleParameters(bool active) { return {{kToggleParameterName, ProtocolBooleanText(active)}}; }

std::string BuildToggleRequest(bool active) {
  const AttributeList p = ToggleParameters(active);
  return BuildRequest(kObjectMain, kCmdToggleStreaming, &p);
}

AttributeList UpdateParameters(const ServiceSettings& s) {
  AttributeList p;
  // Includes DEVICENAME at its place in ConfigAttributeRows and has no OSTATUS, unlike
  // BuildConfigReply.
  for (const SettingRow* row : ConfigAttributeRows()) p.emplace_back(std::string(row->attribute), ProtocolValueText(s, *row));
  return p;
}

std::string BuildUpdateRequest(const ServiceSettings& s) {
  const AttributeList p = UpdateParameters(s);
  return BuildRequest(kObjectMain, kCmdUpdateSettings, &p);
}

// No parameters, so the PARAMETERS element is left out.
std::string BuildGetSettingsRequest() { return BuildRequest(kObjectMain, kCmdGetSettings); }

std::string BuildSetSettingsRequest(const std::vector<SettingValue>& values) {
  std::string out = "<VXAPPCLIENT>";
  out += EmptyElementTag(kElementObjectCount, {{kAttributeName, kObjectMain}});
  out += EmptyElementTag(kElementCommand, {{kAttributeName, kCmdSetSettings}});
  // Unlike BuildRequest, PARAMETERS holds child elements here, not attributes, and is written even
  // for an empty list.
  out += "<" + std::string(kElementParameters) + ">";
  for (const SettingValue& v : values)
    out += EmptyElementTag(kElementSetting, {{kAttributeSection, v.section}, {kAttributeKey, v.key}, {kAttributeValue, v.value}});
  out += "</" + std::string(kElementParameters) + "></VXAPPCLIENT>";
  return out;
}

bool ReadSettingsReply(pugi::xml_node result, std::vector<SettingValue>& values) {
  if (!result || std::strcmp(result.name(), kElementSettings) != 0) return false;
  std::vector<SettingValue> read;
  for (pugi::xml_node n = result.first_child(); n; n = n.next_sibling()) {
    // Elements with other names and text nodes are skipped; a SETTING without an attribute
    // contributes an empty string for it.
    if (std::strcmp(n.name(), kElementSetting) != 0) continue;
    read.push_back({n.attribute(kAttributeSection).value(), n.attribute(kAttributeKey).value(),
                    n.attribute(kAttributeValue).value()});
  }
  // COUNT is compared as text with the decimal count, so "03" or " 3" does not match three
  // settings, and a missing COUNT never matches.
  if (std::to_string(read.size()) != result.attribute("COUNT").value()) return false;
  values = std::move(read);
  return true;
}

bool ReadConfigReply(pugi::xml_node result, ConfigValues& values) {
  ConfigValues fresh;
  // Starts from defaults with no rule for unreadable values; an empty std::function tests false,
  // so any unreadable value refuses the reply.
  if (!UpdateFromConfigReply(result, fresh, {})) return false;
  values = std::move(fresh);
  return true;
}

bool UpdateFromConfigReply(pugi::xml_node result, ConfigValues& values, const UnreadableValueRule& unreadable) {
  // A reply with fewer than eleven attributes is refused before any value is read.
  if (!result || AttributeCount(result) < 11) return false;
  ConfigValues v;
  // Starting from the caller's settings means a reply without DEVICENAME keeps the existing device
  // name.
  v.settings = values.settings;
  auto read = [&](const SettingRow& row, const std::string& text) {
    // The rule is asked only after normal reading fails, and only when one was given.
    return ReadProtocolValue(row, text, v.settings) || (unreadable && unreadable(row, text, v.settings));
  };
  // The eleven values by position (the first attribute, OSTATUS, is not looked at); the later
  // addition DEVICENAME by name.
  for (const SettingRow* row : ConfigAttributeRows()) {
    if (row->position == kDeviceNamePosition) {
      if (const pugi::xml_attribute device = result.attribute(std::string(row->attribute).c_str())) {
        if (!read(*row, device.value())) return false;
        v.hasDeviceName = true;
      }
    } else if (!read(*row, AttributeAt(result, row->position + 1))) {
      return false;
    }
  }
  // STREAMSTATE is kept as sent, without checking its spelling; when it is absent it is an empty
  // string.
  v.streamState = result.attribute("STREAMSTATE").value();
  // values changes only here, after every row has been read.
  values = std::move(v);
  return true;
}

std::string ReportedStreamState(const ConfigValues& values) {
  // Falls back on the StreamActive setting for services that send no STREAMSTATE.
  if (!values.streamState.empty()) return values.streamState;
  return StreamStateProtocolText(values.settings.StreamActive ? ssStreaming : ssOff);
}
