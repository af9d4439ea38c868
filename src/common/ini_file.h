// A small INI file reader and writer that keeps every line it does not change.
//
// Reading opens only a regular file of at most kMaxFileSize bytes (a FIFO, a device or a
// folder in the file's place is never read, and opening one never blocks). Saving replaces
// the file as a whole: the new text goes to a temporary file in the folder of the real file,
// is flushed to the disk and renamed over the old one, so the file on disk is always either
// the old or the new complete text. A symbolic link on the way to the real file (the file's
// own or a folder's) is followed only when it belongs to root or to the running user and lies
// in a folder that nobody else can write; any other link ends the save: nobody can make the
// program write somewhere else by placing a link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class IniFile {
public:
  // Largest file that is read (and replaced).
  static constexpr std::uint64_t kMaxFileSize = 1024 * 1024;

  enum class FileState {
    empty,     // not loaded yet, or no file there
    read,      // the file was read
    unusable,  // something is there that is not read and must not be replaced
  };

  // Reads `path`; a missing file gives an empty document. Check Load's result to tell.
  explicit IniFile(std::string path);

  // False when the file does not exist or cannot be read; State() and Problem() tell why.
  bool Load();
  FileState State() const { return state_; }
  // Why the file was not read (empty when it was read or is simply missing).
  const std::string& Problem() const { return problem_; }

  // Value of key in section (section and key compared without regard to letter case, as the
  // platform's profile functions do); nullopt when missing.
  std::optional<std::string> ReadString(const std::string& section, const std::string& key) const;
  // True when the document has section (compared without regard to letter case).
  bool HasSection(const std::string& section) const { return FindSection(section) >= 0; }
  // Replaces the value of an existing key in place, or adds the key at the end of the section
  // (adding the section at the end of the file when it is missing).
  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  // Replaces the file with the document; false (the old file untouched, no temporary file
  // left, Problem() telling why) when it cannot be written or when the file could not be
  // read as an INI file at Load.
  bool Save();

  // Removes temporary files that a save ended by a crash left in the folder of the real file.
  void RemoveStaleTemporaries() const;

  const std::vector<std::string>& Lines() const { return lines_; }

private:
  // Index of the section header line, or -1.
  long FindSection(const std::string& section) const;
  std::string path_;
  std::vector<std::string> lines_;
  bool crlf_ = false;
  FileState state_ = FileState::empty;
  std::string problem_;
};
