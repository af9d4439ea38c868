/*
 * Text helpers for the settings checks, working on single bytes: a control character is below 0x20
 * or 0x7F, so UTF-8 bytes above 0x7F pass, and only spaces count as blanks.
 */
#include "common/settings_values.h"

#include <algorithm>

namespace {

bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

bool HasControlCharacter(std::string_view text) { return std::any_of(text.begin(), text.end(), IsControl); }

std::string TrimBlanks(std::string_view text) {
  const auto b = text.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  const auto e = text.find_last_not_of(' ');
  return std::string(text.substr(b, e - b + 1));
}

std::string WithoutControlCharacters(std::string_view text) {
  std::string out;
  std::copy_if(text.begin(), text.end(), std::back_inserter(out), [](char c) { return !IsControl(c); });
  return out;
}

std::string CutAtCharacterBoundary(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  // Walks back from maxBytes past continuation bytes: "abcé" (é is C3 A9, 5 bytes in all) with
  // maxBytes 4 finds A9 at index 4 and returns "abc".
  std::size_t end = maxBytes;
  while (end > 0 && IsContinuationByte(text[end])) --end;
  return std::string(text.substr(0, end));
}
