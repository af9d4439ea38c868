/*
 * Keeps an INI document as its list of lines, so lines that are not changed are written back as
 * they were. Load splits the file at line feeds and strips a trailing carriage return, remembering
 * that one was seen so that Save ends every line with CR LF. ReadString and WriteString find a
 * header by its name without regard to case, then scan the lines up to the next header. Save
 * truncates the file and writes the whole text in place.
 */
#include "common/inifile.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace {

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Section name of a header line "[name]", or nullopt for other lines.
std::optional<std::string> SectionOf(const std::string& line) {
  const std::string t = Trim(line);
  if (t.size() >= 2 && t.front() == '[') {
    const auto close = t.find(']');
    if (close != std::string::npos) return Trim(t.substr(1, close - 1));
  }
  return std::nullopt;
}

// Key of a "key=value" line, or nullopt.
std::optional<std::string> KeyOf(const std::string& line) {
  const std::string t = Trim(line);
  // Lines starting with ';' are comments. The '=' is found in the untrimmed line, and the key
  // before it is trimmed afterwards.
  if (t.empty() || t.front() == ';') return std::nullopt;
  const auto eq = line.find('=');
  if (eq == std::string::npos) return std::nullopt;
  return Trim(line.substr(0, eq));
}

}  // namespace

TIniFile::TIniFile(std::string path) : path_(std::move(path)) {}

bool TIniFile::Load() {
  lines_.clear();
  std::ifstream in(path_, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
      crlf_ = true;
    }
    lines_.push_back(line);
  }
  // Reaching end of file sets only eofbit and failbit, so a fully read file gives true and only a
  // read error gives false.
  return !in.bad();
}

long TIniFile::FindSection(const std::string& section) const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    const auto s = SectionOf(lines_[i]);
    if (s && SameText(*s, section)) return static_cast<long>(i);
  }
  return -1;
}

std::optional<std::string> TIniFile::ReadString(const std::string& section,
                                                const std::string& key) const {
  const long start = FindSection(section);
  if (start < 0) return std::nullopt;
  for (size_t i = start + 1; i < lines_.size() && !SectionOf(lines_[i]); ++i) {
    const auto k = KeyOf(lines_[i]);
    if (k && SameText(*k, key)) return Trim(lines_[i].substr(lines_[i].find('=') + 1));
  }
  return std::nullopt;
}

void TIniFile::WriteString(const std::string& section, const std::string& key,
                           const std::string& value) {
  long start = FindSection(section);
  if (start < 0) {
    lines_.push_back("[" + section + "]");
    lines_.push_back(key + "=" + value);
    return;
  }
  // Blank lines after the last key are passed over, so a new key lands right after the last
  // non-blank line. With [A], x=1, a blank line and [B], end stays 2 and the key goes before the
  // blank line.
  size_t end = start + 1;  // one past the last key line of the section
  size_t i = start + 1;
  for (; i < lines_.size() && !SectionOf(lines_[i]); ++i) {
    const auto k = KeyOf(lines_[i]);
    if (k && SameText(*k, key)) {
      // The key keeps its stored spelling but loses any spaces around it, while the value is
      // replaced.
      lines_[i] = *k + "=" + value;
      return;
    }
    if (!Trim(lines_[i]).empty()) end = i + 1;
  }
  lines_.insert(lines_.begin() + static_cast<long>(end), key + "=" + value);
}

bool TIniFile::Save() const {
  std::ostringstream text;
  const char* eol = crlf_ ? "\r\n" : "\n";
  for (const auto& l : lines_) text << l << eol;
  std::ofstream out(path_, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << text.str();
  out.flush();
  return static_cast<bool>(out);
}
