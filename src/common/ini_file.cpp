#include "common/ini_file.h"

#include "common/file_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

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
  if (t.empty() || t.front() == ';') return std::nullopt;
  const auto eq = line.find('=');
  if (eq == std::string::npos) return std::nullopt;
  return Trim(line.substr(0, eq));
}

std::string ErrorText(int error) { return std::strerror(error); }

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A link may be followed only when it is the running user's or root's, in a folder that
// nobody else can write: the reason when not, empty when it may.
std::string LinkProblem(const std::string& link, const std::string& folder) {
  const uid_t self = ::geteuid();
  struct stat st{};
  if (::lstat(link.c_str(), &st) != 0) return link + ": " + ErrorText(errno);
  if (st.st_uid != 0 && st.st_uid != self)
    return link + " is a link of another user (uid " + std::to_string(st.st_uid) + "); not followed";
  struct stat dir{};
  if (::stat(folder.c_str(), &dir) != 0) return folder + ": " + ErrorText(errno);
  if ((dir.st_uid != 0 && dir.st_uid != self) || (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return link + " is a link in a folder that others can write; not followed";
  return {};
}

// The file a path finally names, with every symbolic link on the way (of the file and of its
// folders) followed only when LinkProblem allows it; also a dangling link, to the file it would
// create. Empty, with the reason in problem, when a link may not be followed or the path
// cannot be resolved.
std::string SafeTarget(const std::string& path, std::string& problem) {
  std::vector<std::string> pending;  // components still to walk, the next one last
  auto push = [&pending](const std::string& p) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (from <= p.size()) {
      std::size_t slash = p.find('/', from);
      if (slash == std::string::npos) slash = p.size();
      if (slash > from) parts.push_back(p.substr(from, slash - from));
      from = slash + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  std::string resolved;
  if (path.empty() || path.front() != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof(cwd)) == nullptr) {
      problem = ErrorText(errno);
      return {};
    }
    push(cwd);
  }
  push(path);
  int links = 0;
  while (!pending.empty()) {
    const std::string part = pending.back();
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      const auto slash = resolved.rfind('/');
      resolved = slash == std::string::npos ? std::string() : resolved.substr(0, slash);
      continue;
    }
    const std::string next = resolved + "/" + part;
    struct stat st{};
    if (::lstat(next.c_str(), &st) != 0) {
      // The file itself may be missing: it is created. A missing folder is an error.
      if (errno == ENOENT && pending.empty()) return next;
      problem = next + ": " + ErrorText(errno);
      return {};
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = next;
      continue;
    }
    if (std::string why = LinkProblem(next, resolved.empty() ? "/" : resolved); !why.empty()) {
      problem = std::move(why);
      return {};
    }
    if (++links > 40) {
      problem = next + ": " + ErrorText(ELOOP);
      return {};
    }
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n <= 0) {
      problem = next + ": " + ErrorText(n < 0 ? errno : EINVAL);
      return {};
    }
    target.resize(static_cast<size_t>(n));
    if (target.front() == '/') resolved.clear();
    push(target);
  }
  return resolved.empty() ? "/" : resolved;
}

// Prefix of the temporary files a save writes beside the file named name.
std::string TemporaryPrefix(const std::string& name) { return "." + name + ".tmp-"; }

// Writes all of text to fd; false with errno set when that fails.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string TooLargeText() {
  return "larger than " + std::to_string(IniFile::kMaxFileSize) + " bytes";
}

// Checks that st describes a file the store may read or replace; the reason otherwise.
std::string UnusableReason(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (static_cast<std::uint64_t>(st.st_size) > IniFile::kMaxFileSize)
    return TooLargeText();
  return {};
}

}  // namespace

IniFile::IniFile(std::string path) : path_(std::move(path)) {}

bool IniFile::Load() {
  lines_.clear();
  crlf_ = false;
  state_ = FileState::empty;
  problem_.clear();
  // Look before opening, so that nothing but a regular file is ever opened (opening a device
  // can have effects of its own); O_NONBLOCK keeps a FIFO swapped in meanwhile from blocking,
  // and the descriptor is checked again.
  auto unusable = [this](std::string why) {
    state_ = FileState::unusable;
    problem_ = std::move(why);
    return false;
  };
  struct stat st{};
  if (::stat(path_.c_str(), &st) != 0) return errno == ENOENT ? false : unusable(ErrorText(errno));
  if (std::string why = UnusableReason(st); !why.empty()) return unusable(std::move(why));
  FileDescriptor f(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (f.Get() < 0 || ::fstat(f.Get(), &st) != 0) return unusable(ErrorText(errno));
  if (std::string why = UnusableReason(st); !why.empty()) return unusable(std::move(why));
  // Read at most one byte more than allowed, so a file that grew meanwhile is noticed.
  std::string text;
  char buffer[16384];
  while (text.size() <= kMaxFileSize) {
    const ssize_t n = ::read(f.Get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unusable(ErrorText(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  if (text.size() > kMaxFileSize) return unusable(TooLargeText());
  size_t from = 0;
  while (from < text.size()) {
    size_t lf = text.find('\n', from);
    if (lf == std::string::npos) lf = text.size();
    std::string line = text.substr(from, lf - from);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
      crlf_ = true;
    }
    lines_.push_back(std::move(line));
    from = lf + 1;
  }
  state_ = FileState::read;
  return true;
}

long IniFile::FindSection(const std::string& section) const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    const auto s = SectionOf(lines_[i]);
    if (s && SameText(*s, section)) return static_cast<long>(i);
  }
  return -1;
}

std::optional<std::string> IniFile::ReadString(const std::string& section,
                                                const std::string& key) const {
  const long start = FindSection(section);
  if (start < 0) return std::nullopt;
  for (size_t i = start + 1; i < lines_.size() && !SectionOf(lines_[i]); ++i) {
    const auto k = KeyOf(lines_[i]);
    if (k && SameText(*k, key)) return Trim(lines_[i].substr(lines_[i].find('=') + 1));
  }
  return std::nullopt;
}

void IniFile::WriteString(const std::string& section, const std::string& key,
                           const std::string& value) {
  long start = FindSection(section);
  if (start < 0) {
    lines_.push_back("[" + section + "]");
    lines_.push_back(key + "=" + value);
    return;
  }
  size_t end = start + 1;  // one past the last key line of the section
  size_t i = start + 1;
  for (; i < lines_.size() && !SectionOf(lines_[i]); ++i) {
    const auto k = KeyOf(lines_[i]);
    if (k && SameText(*k, key)) {
      lines_[i] = *k + "=" + value;
      return;
    }
    if (!Trim(lines_[i]).empty()) end = i + 1;
  }
  lines_.insert(lines_.begin() + static_cast<long>(end), key + "=" + value);
}

bool IniFile::Save() {
  if (state_ == FileState::unusable) {
    if (problem_.empty()) problem_ = "not read";
    return false;
  }
  problem_.clear();
  std::string text;
  const char* eol = crlf_ ? "\r\n" : "\n";
  for (const auto& l : lines_) (text += l) += eol;
  if (text.size() > kMaxFileSize) {
    // It could not be read back at the next start.
    problem_ = "the text would be " + TooLargeText();
    return false;
  }

  const std::string target = SafeTarget(path_, problem_);
  if (target.empty()) return false;
  const std::string folder = FolderOf(target);
  struct stat old{};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (exists) {
    problem_ = UnusableReason(old);
    if (!problem_.empty()) return false;
  }

  // A new name each time, created exclusively; the mode 0666 is narrowed by the umask like
  // any new file's, and an existing file's mode and owner are carried over.
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  std::string temporary;
  FileDescriptor f;
  for (int attempt = 0; attempt < 100 && f.Get() < 0; ++attempt) {
    temporary = folder + "/" + TemporaryPrefix(NameOf(target)) + std::to_string(::getpid()) + "-" +
                std::to_string(counter++) + "-" + std::to_string(rd() % 1000000);
    f.Reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (f.Get() < 0 && errno != EEXIST) break;
  }
  if (f.Get() < 0) {
    problem_ = ErrorText(errno);
    return false;
  }
  // The temporary file goes; its descriptor, when still open, is closed by f.
  auto fail = [&](int error) {
    problem_ = ErrorText(error);
    ::unlink(temporary.c_str());
    return false;
  };
  if (exists) {
    if (::geteuid() == 0) (void)::fchown(f.Get(), old.st_uid, old.st_gid);
    if (::fchmod(f.Get(), old.st_mode & 07777) != 0) return fail(errno);
  }
  if (!WriteAll(f.Get(), text)) return fail(errno);
  if (::fsync(f.Get()) != 0) return fail(errno);
  if (f.Close() != 0) return fail(errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno);
  // The rename itself reaches the disk with the folder.
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0 || (::fsync(dir.Get()) != 0 && errno != EINVAL)) {
    problem_ = ErrorText(errno);
    return false;
  }
  state_ = FileState::read;
  return true;
}

void IniFile::RemoveStaleTemporaries() const {
  std::string problem;
  const std::string target = SafeTarget(path_, problem);
  if (target.empty()) return;  // nothing is removed through a link that is not followed
  const std::string prefix = TemporaryPrefix(NameOf(target));
  // This process's own saves (their names carry its id) may be under way on other threads.
  const std::string own = prefix + std::to_string(::getpid()) + "-";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(FolderOf(target), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && name.rfind(own, 0) != 0 && entry.is_symlink(ec) == false &&
        entry.is_regular_file(ec))
      ::unlink(entry.path().c_str());
  }
}
