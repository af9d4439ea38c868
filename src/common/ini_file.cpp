#include "common/ini_file.h"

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

// Closes a descriptor when it goes out of scope.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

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

// The file a path finally names: symlinks followed (also a dangling one, to the file it would
// create); the path itself when it is no symlink.
std::string RealTarget(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string link(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n <= 0) return path;
    link.resize(static_cast<size_t>(n));
    path = link.front() == '/' ? link : FolderOf(path) + "/" + link;
  }
  return path;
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
  FileDescriptor f;
  f.fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0) return unusable(ErrorText(errno));
  if (std::string why = UnusableReason(st); !why.empty()) return unusable(std::move(why));
  // Read at most one byte more than allowed, so a file that grew meanwhile is noticed.
  std::string text;
  char buffer[16384];
  while (text.size() <= kMaxFileSize) {
    const ssize_t n = ::read(f.fd, buffer, sizeof(buffer));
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

  const std::string target = RealTarget(path_);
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
  for (int attempt = 0; attempt < 100 && f.fd < 0; ++attempt) {
    temporary = folder + "/" + TemporaryPrefix(NameOf(target)) + std::to_string(::getpid()) + "-" +
                std::to_string(counter++) + "-" + std::to_string(rd() % 1000000);
    f.fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (f.fd < 0 && errno != EEXIST) break;
  }
  if (f.fd < 0) {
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
    if (::geteuid() == 0) (void)::fchown(f.fd, old.st_uid, old.st_gid);
    if (::fchmod(f.fd, old.st_mode & 07777) != 0) return fail(errno);
  }
  if (!WriteAll(f.fd, text)) return fail(errno);
  if (::fsync(f.fd) != 0) return fail(errno);
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return fail(errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno);
  // The rename itself reaches the disk with the folder.
  FileDescriptor dir;
  dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd < 0 || (::fsync(dir.fd) != 0 && errno != EINVAL)) {
    problem_ = ErrorText(errno);
    return false;
  }
  state_ = FileState::read;
  return true;
}

void IniFile::RemoveStaleTemporaries() const {
  const std::string target = RealTarget(path_);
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
