// Writes the metrics file that node_exporter's textfile collector reads, so that the collector
// never sees half a file and the service never writes through a path it should not.
//
// The path must be absolute, its file name must end in ".prom", and its folder, with every
// link in it resolved, must lie outside the folders the service keeps to itself (settings,
// logs). A link or anything but a regular file in the file's place is refused. The content
// goes into a temporary file beside it whose name does not end in ".prom" (so the collector
// skips it), created anew (O_CREAT|O_EXCL|O_NOFOLLOW), written, flushed to disk and renamed
// over the file. Every step works on the folder opened once, so the folder cannot be swapped
// between the check and the write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What kind of refusal or failure a check or a write met.
enum class TextfileProblem : std::uint8_t {
  none,
  notAbsolute,  // the path is not absolute
  wrongSuffix,  // the file name does not end in ".prom"
  noFolder,     // the folder cannot be opened (missing, no access)
  forbidden,    // the folder lies inside a folder the file may not lie in
  link,         // a symbolic link in the file's place
  notRegular,   // something else but a regular file in its place
  noStat,       // its place cannot be examined
  noCreate,     // the temporary file cannot be created
  noWrite,      // it cannot be written or flushed (a full disk)
  noRename,     // it cannot be renamed over the file
};

// How a check or a write went: an empty reason means it went well.
struct TextfileResult {
  std::string reason;  // one line: why the path was refused or the write failed
  TextfileProblem problem = TextfileProblem::none;

  bool Ok() const { return reason.empty(); }
};

class TextfileWriter {
 public:
  struct Config {
    std::string path;                          // the metrics file
    std::vector<std::string> forbiddenFolders;  // the file may not lie in these or below them
  };

  explicit TextfileWriter(Config config);

  // Whether the path may be written now (the folder must exist).
  TextfileResult Check() const;
  // Checks again and replaces the file with content in one step (mode 0644, for the collector).
  TextfileResult Write(std::string_view content) const;

  // The temporary name beside the file.
  std::string TemporaryPath() const;

 private:
  Config config_;
};
