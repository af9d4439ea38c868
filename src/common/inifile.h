// A small INI file reader and writer that keeps every line it does not change.
#pragma once

#include <optional>
#include <string>
#include <vector>

class TIniFile {
public:
  // Reads `path`; a missing file gives an empty document. Check Load's result to tell.
  explicit TIniFile(std::string path);

  // False when the file does not exist or cannot be read.
  bool Load();
  // Value of key in section (section and key compared without regard to letter case, as the
  // platform's profile functions do); nullopt when missing.
  std::optional<std::string> ReadString(const std::string& section, const std::string& key) const;
  // Replaces the value of an existing key in place, or adds the key at the end of the section
  // (adding the section at the end of the file when it is missing).
  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  // Writes the document back; false when the file cannot be written.
  bool Save() const;

  const std::vector<std::string>& Lines() const { return lines_; }

private:
  // Index of the section header line, or -1.
  long FindSection(const std::string& section) const;
  std::string path_;
  std::vector<std::string> lines_;
  bool crlf_ = false;
};
