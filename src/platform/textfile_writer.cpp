/*
 * Checks and writes the metrics file through one opened folder descriptor. Open does all path
 * checks, resolving the folder's real place through /proc and refusing forbidden folders, links
 * and non-regular files, and hands the descriptor out in Target. Check runs only Open; Write runs
 * it again, then creates a dot-prefixed temporary beside the file, writes and flushes it, and
 * renames it over the file through the same descriptor. TemporaryPath builds the same temporary
 * name as a full path.
 */
#include "platform/textfile_writer.h"

#include "common/file_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

// The name must be longer than this suffix as well as end in it, so a bare ".prom" is refused.
constexpr std::string_view kSuffix = ".prom";
constexpr std::string_view kTemporaryPrefix = ".";
// For "/x/node.prom" the temporary is "/x/.node.prom.tmp", which ends in ".tmp", not ".prom".
constexpr std::string_view kTemporarySuffix = ".tmp";
// Readable by other users, so a collector running under another user can read the file.
constexpr mode_t kFileMode = 0644;

constexpr std::string_view kNotAbsolute = "the metrics file path is not absolute";
constexpr std::string_view kWrongSuffix = "the metrics file name does not end in .prom";
constexpr std::string_view kNoFolder = "the metrics folder cannot be opened: ";
constexpr std::string_view kForbidden = "the metrics file may not lie inside ";
constexpr std::string_view kLink = "the metrics file is a symbolic link";
constexpr std::string_view kNotRegular = "the metrics file is not a regular file";
constexpr std::string_view kNoStat = "the metrics file cannot be examined: ";
constexpr std::string_view kNoCreate = "the temporary metrics file cannot be created: ";
constexpr std::string_view kNoWrite = "the temporary metrics file cannot be written: ";
constexpr std::string_view kNoRename = "the metrics file cannot be replaced: ";

// The detail follows the reason directly, for example kNoFolder followed by strerror's text.
TextfileResult Refused(TextfileProblem problem, std::string_view reason, const std::string& detail = {}) {
  return TextfileResult{std::string(reason) + detail, problem};
}

std::string ErrnoText(int err) { return std::strerror(err); }

// The folder as the system resolves it, every link followed; the path as given when it does
// not exist (nothing can be written below it then anyway).
std::string Resolved(const std::string& folder) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(folder, ec);
  // weakly_canonical resolves the part of the path that exists; when it fails, a lexical
  // normalisation is used instead.
  if (ec) p = std::filesystem::path(folder).lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool Inside(const std::string& folder, const std::string& outer) {
  if (outer == "/") return true;
  // The character after the prefix must be '/', so "/a/bc" is not inside "/a/b", while "/a/b/c"
  // is.
  return folder == outer || (folder.size() > outer.size() && folder.compare(0, outer.size(), outer) == 0 &&
                             folder[outer.size()] == '/');
}

struct Target {
  int folder = -1;   // the opened folder (owned by the caller's FileDescriptor)
  std::string name;  // the file name inside it
};

// The checks, on the folder opened once: fills target.name and returns the folder's
// descriptor in target.folder, or the reason for refusing.
TextfileResult Open(const TextfileWriter::Config& config, Target& target) {
  const std::string& path = config.path;
  if (path.empty() || path.front() != '/') return Refused(TextfileProblem::notAbsolute, kNotAbsolute);
  const std::size_t slash = path.rfind('/');
  // The path begins with '/', so rfind finds at least index 0, and a file directly under the root
  // gets the folder "/".
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  target.name = path.substr(slash + 1);
  if (target.name.size() <= kSuffix.size() || !target.name.ends_with(kSuffix))
    return Refused(TextfileProblem::wrongSuffix, kWrongSuffix);

  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Refused(TextfileProblem::noFolder, kNoFolder, ErrnoText(errno));
  // Set before any further check, so the caller receives the descriptor to close even when Open
  // refuses afterwards.
  target.folder = fd;
  // Where the opened folder really is, whatever links the path went through.
  std::error_code ec;
  // The /proc/self/fd link names the folder actually opened, so links in the given path cannot
  // lead the check astray.
  const std::string actual =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
  if (ec) return Refused(TextfileProblem::noFolder, kNoFolder, ec.message());
  for (const std::string& f : config.forbiddenFolders) {
    if (f.empty()) continue;
    const std::string outer = Resolved(f);
    if (Inside(actual, outer)) return Refused(TextfileProblem::forbidden, kForbidden, outer);
  }

  struct stat st {};
  // AT_SYMLINK_NOFOLLOW makes a link in the file's place show as a link and not as its target. A
  // missing file is accepted, since the rename will create it.
  if (::fstatat(fd, target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return Refused(TextfileProblem::link, kLink);
    if (!S_ISREG(st.st_mode)) return Refused(TextfileProblem::notRegular, kNotRegular);
  } else if (errno != ENOENT) {
    return Refused(TextfileProblem::noStat, kNoStat, ErrnoText(errno));
  }
  return {};
}

bool WriteAll(int fd, std::string_view content) {
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

TextfileWriter::TextfileWriter(Config config) : config_(std::move(config)) {}

std::string TextfileWriter::TemporaryPath() const {
  const std::size_t slash = config_.path.rfind('/');
  // An absolute path always has a slash; only a relative name without one gives an empty result.
  if (slash == std::string::npos) return {};
  return config_.path.substr(0, slash + 1) + std::string(kTemporaryPrefix) + config_.path.substr(slash + 1) +
         std::string(kTemporarySuffix);
}

TextfileResult TextfileWriter::Check() const {
  Target target;
  TextfileResult result = Open(config_, target);
  // Taken over even when Open refused, because Open may already have opened the folder.
  FileDescriptor folder(target.folder);
  return result;
}

TextfileResult TextfileWriter::Write(std::string_view content) const {
  Target target;
  TextfileResult result = Open(config_, target);
  FileDescriptor folder(target.folder);
  if (!result.Ok()) return result;

  const std::string temporary = std::string(kTemporaryPrefix) + target.name + std::string(kTemporarySuffix);
  // O_EXCL with O_NOFOLLOW makes creation fail on any existing entry, a link included, instead of
  // opening it.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(folder.Get(), temporary.c_str(), kFlags, kFileMode);
  if (fd < 0 && errno == EEXIST) {
    // Left over from a write that did not finish: the name is ours, the entry goes (a link
    // itself, never what it points to).
    ::unlinkat(folder.Get(), temporary.c_str(), 0);
    fd = ::openat(folder.Get(), temporary.c_str(), kFlags, kFileMode);
  }
  if (fd < 0) return Refused(TextfileProblem::noCreate, kNoCreate, ErrnoText(errno));
  FileDescriptor file(fd);

  int err = 0;
  // fchmod sets the mode again because the umask may have cleared bits at creation. The first
  // failing step sets errno and the later ones are skipped.
  if (::fchmod(file.Get(), kFileMode) != 0 || !WriteAll(file.Get(), content) || ::fsync(file.Get()) != 0) err = errno;
  // A close failure counts too, but only when no earlier step failed, so the first error is the
  // one reported.
  if (file.Close() != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlinkat(folder.Get(), temporary.c_str(), 0);
    return Refused(TextfileProblem::noWrite, kNoWrite, ErrnoText(err));
  }
  // Renaming within the one folder replaces the file in one step, so a reader sees the old file or
  // the new one, never part of either.
  if (::renameat(folder.Get(), temporary.c_str(), folder.Get(), target.name.c_str()) != 0) {
    err = errno;
    ::unlinkat(folder.Get(), temporary.c_str(), 0);
    return Refused(TextfileProblem::noRename, kNoRename, ErrnoText(err));
  }
  ::fsync(folder.Get());  // the new name on disk too; the file is in place either way
  return {};
}
