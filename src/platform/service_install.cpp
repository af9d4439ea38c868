#include "platform/service_install.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "platform/app_folder.h"
#include "platform/socket_owner.h"
#include "platform/unit_template.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnitFolder = "/etc/systemd/system/";
// The service runs as a system user of its own; the audio group lets it open sound cards.
constexpr const char* kServiceUser = kServiceUserName;
constexpr const char* kAudioGroup = "audio";
// What the service writes beside its program, and where it really goes.
constexpr const char* kSettingsFile = "qmmusic.ini";
constexpr const char* kLogFolder = "logs";
constexpr const char* kStateFolder = "/var/lib/tolvane";
constexpr const char* kLogsFolder = "/var/log/tolvane";
// The files of the program folder that hold code: root's, never the service user's.
constexpr const char* kProgramFiles[] = {"tolvane", "tolvanecfg", "tolvanectl", "zenthra.html"};
constexpr const char* kExecStartMark = "@TOLVANE_EXEC_START@";

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string UnitName() { return std::string(kServiceName) + ".service"; }
std::string UnitPath() { return std::string(kUnitFolder) + UnitName(); }

bool SystemdRunning() { return fs::exists("/run/systemd/system"); }

// Runs a program with fixed arguments (no shell); returns its exit status or -1.
int Run(std::vector<std::string> argv) {
  std::cout.flush();
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a program; on failure says which and returns false.
bool RunChecked(std::vector<std::string> argv) {
  const std::string shown = argv[0] + (argv.size() > 1 ? " " + argv[1] : std::string());
  const int status = Run(std::move(argv));
  if (status == 0) return true;
  std::cerr << shown << " failed (" << (status < 0 ? std::string("not run") : "exit status " + std::to_string(status))
            << ")\n";
  return false;
}

bool Fail(const std::string& what, const fs::path& path, int err) {
  std::cerr << what << " " << path.string() << ": " << std::strerror(err) << "\n";
  return false;
}

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not one.
size_t Utf8Length(const std::string& s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return 0;
  return n;
}

// The program of an ExecStart= line as one quoted word, with what systemd would read as
// escapes or specifiers written out. systemd expands no variables in the program's path, so
// a "$" stays as it is.
std::string UnitWord(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

bool GroupExists(const char* group) { return getgrnam(group) != nullptr; }

// Creates the service user if missing: a system user with its own group, in the audio group,
// at home in its state folder, with no login shell.
bool PrepareServiceUser() {
  if (!GroupExists(kAudioGroup) && !RunChecked({"groupadd", "--system", kAudioGroup})) return false;
  if (getpwnam(kServiceUser) == nullptr) {
    if (!RunChecked({"useradd", "--system", "--user-group", "--no-create-home", "--home-dir", kStateFolder,
                     "--shell", "/usr/sbin/nologin", "--groups", kAudioGroup, kServiceUser}))
      return false;
  } else if (!RunChecked({"usermod", "--append", "--groups", kAudioGroup, kServiceUser})) {
    return false;
  }
  return true;
}

// A folder owned by uid:gid with the given mode; an existing folder is taken over, anything
// else in its place is refused.
bool OwnedFolder(const fs::path& dir, uid_t uid, gid_t gid, mode_t mode) {
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Fail("Unable to create", dir, errno);
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return Fail("Unable to read", dir, errno);
  if (!S_ISDIR(st.st_mode)) {
    std::cerr << dir.string() << " is not a folder\n";
    return false;
  }
  if (lchown(dir.c_str(), uid, gid) != 0) return Fail("Unable to give away", dir, errno);
  if (chmod(dir.c_str(), mode) != 0) return Fail("Unable to set the mode of", dir, errno);
  return true;
}

// Root's, and writable by nobody else. Symbolic links are left as they are (their own mode
// does not count) but taken by root.
bool RootOwned(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT || Fail("Unable to read", path, errno);
  if (lchown(path.c_str(), 0, 0) != 0) return Fail("Unable to give root", path, errno);
  if (!S_ISLNK(st.st_mode) && chmod(path.c_str(), st.st_mode & 07755 & ~mode_t(S_ISUID | S_ISGID)) != 0)
    return Fail("Unable to set the mode of", path, errno);
  return true;
}

// Closes a descriptor when it goes out of scope.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// Moves the regular file from into to (across file systems) unless something is at to
// already; the copy belongs to uid:gid. from is removed either way. The folders involved may
// be the service user's: no symbolic link is followed (one in from's place is not copied, one
// in to's place keeps its place), and owner and mode are set on the new file itself, never
// through its name.
bool MoveFileInto(const fs::path& from, const fs::path& to, uid_t uid, gid_t gid) {
  Descriptor source;
  source.fd = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  struct stat st {};
  if (source.fd >= 0 && fstat(source.fd, &st) == 0 && S_ISREG(st.st_mode)) {
    Descriptor folder;
    folder.fd = open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder.fd < 0) return Fail("Unable to open", to.parent_path(), errno);
    Descriptor copy;
    copy.fd = openat(folder.fd, to.filename().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (copy.fd < 0 && errno != EEXIST) return Fail("Unable to create", to, errno);
    if (copy.fd >= 0) {
      // A copy that fails half way goes again.
      auto failed = [&](const char* what, const fs::path& path, int err) {
        unlinkat(folder.fd, to.filename().c_str(), 0);
        return Fail(what, path, err);
      };
      char buffer[65536];
      for (;;) {
        const ssize_t n = read(source.fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed("Unable to read", from, errno);
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
          const ssize_t w = write(copy.fd, buffer + done, static_cast<size_t>(n - done));
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) return failed("Unable to copy to", to, errno);
          done += w;
        }
      }
      if (fchown(copy.fd, uid, gid) != 0 || fchmod(copy.fd, 0640) != 0) return failed("Unable to give away", to, errno);
      if (fsync(copy.fd) != 0) return failed("Unable to copy to", to, errno);
    }
  }
  if (unlink(from.c_str()) != 0) return Fail("Unable to remove", from, errno);
  return true;
}

// Puts a root-owned symbolic link at link pointing to target, in place of what an earlier
// install or run left there: a settings file or log files are moved into the target folder
// first.
bool LinkInto(const fs::path& link, const fs::path& target, uid_t uid, gid_t gid) {
  std::error_code ec;
  const auto st = fs::symlink_status(link, ec);
  if (fs::is_symlink(st)) {
    if (fs::read_symlink(link, ec) == target && !ec) return RootOwned(link);
    if (unlink(link.c_str()) != 0) return Fail("Unable to remove", link, errno);
  } else if (fs::is_regular_file(st)) {
    if (!MoveFileInto(link, target, uid, gid)) return false;
  } else if (fs::is_directory(st)) {
    for (const auto& entry : fs::directory_iterator(link, ec)) {
      const fs::path to = target / entry.path().filename();
      if (entry.is_regular_file(ec) && !entry.is_symlink(ec)) {
        if (!MoveFileInto(entry.path(), to, uid, gid)) return false;
      }
    }
    if (ec) return Fail("Unable to read", link, ec.value());
    fs::remove_all(link, ec);  // does not follow symbolic links inside
    if (ec) return Fail("Unable to remove", link, ec.value());
  } else if (fs::exists(st)) {
    std::cerr << link.string() << " is in the way\n";
    return false;
  }
  if (symlink(target.c_str(), link.c_str()) != 0) return Fail("Unable to create", link, errno);
  return RootOwned(link);
}

// The ownership of the installed layout (see service_install.h).
bool PrepareFolders(const fs::path& folder) {
  const passwd* user = getpwnam(kServiceUser);
  if (user == nullptr) {
    std::cerr << "The user " << kServiceUser << " does not exist\n";
    return false;
  }
  const uid_t uid = user->pw_uid;
  const gid_t gid = user->pw_gid;
  if (!OwnedFolder(kStateFolder, uid, gid, 0750) || !OwnedFolder(kLogsFolder, uid, gid, 0750)) return false;
  if (!RootOwned(folder)) return false;
  for (const char* name : kProgramFiles)
    if (!RootOwned(folder / name)) return false;
  return LinkInto(folder / kSettingsFile, fs::path(kStateFolder) / kSettingsFile, uid, gid) &&
         LinkInto(folder / kLogFolder, kLogsFolder, uid, gid);
}

// Writes the unit through a temporary file, so a failed write leaves no half unit behind.
bool WriteUnit(const std::string& text) {
  const std::string temp = UnitPath() + ".tmp";
  {
    std::ofstream unit(temp, std::ios::trunc);
    unit << text;
    unit.close();
    if (!unit) {
      unlink(temp.c_str());
      std::cerr << "Unable to write " << UnitPath() << "\n";
      return false;
    }
  }
  chmod(temp.c_str(), 0644);
  if (rename(temp.c_str(), UnitPath().c_str()) != 0) {
    unlink(temp.c_str());
    return Fail("Unable to write", UnitPath(), errno);
  }
  return true;
}

}  // namespace

ServiceSwitches ParseServiceSwitches(const std::vector<std::string>& args) {
  ServiceSwitches sw;
  for (const auto& raw : args) {
    std::string a = raw;
    if (a.rfind("--", 0) == 0) a = a.substr(2);
    else if (!a.empty() && (a[0] == '/' || a[0] == '-')) a = a.substr(1);
    else continue;
    a = Lower(a);
    if (a == "install") sw.install = true;
    else if (a == "uninstall") sw.uninstall = true;
    else if (a == "silent") sw.silent = true;
  }
  return sw;
}

std::string UnitPathProblem(const std::string& path) {
  if (path.empty() || path[0] != '/') return "it is not an absolute path";
  for (size_t i = 0; i < path.size();) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7F) return "it contains a control character";
    const size_t n = Utf8Length(path, i);
    if (n == 0) return "it is not valid UTF-8";
    i += n;
  }
  return "";
}

std::string UnitText(const std::string& exe) {
  std::string text = kUnitTemplate;
  const auto at = text.find(kExecStartMark);
  text.replace(at, std::strlen(kExecStartMark), UnitWord(exe));
  return text;
}

int InstallService(bool silent) {
  const std::string exe = ExecutablePath();
  const std::string folder = ExecutableFolder();
  if (exe.empty()) {
    std::cerr << "Unable to find the running program's path\n";
    return 1;
  }
  // Nothing is written for a path the unit cannot carry.
  if (const std::string problem = UnitPathProblem(exe); !problem.empty()) {
    std::cerr << "The service was not installed: the program's path cannot go into a systemd unit ("
              << problem << "). Move the program to a folder with a plain name.\n";
    return 1;
  }
  // The user first: the unit names it, the folders are its.
  if (!PrepareServiceUser() || !PrepareFolders(folder)) {
    std::cerr << "The service was not installed\n";
    return 1;
  }
  if (!WriteUnit(UnitText(exe))) return 1;
  if (SystemdRunning()) {
    if (!RunChecked({"systemctl", "daemon-reload"}) || !RunChecked({"systemctl", "enable", UnitName()})) {
      std::cerr << "The unit was written but could not be enabled: " << UnitPath() << "\n";
      return 1;
    }
  } else if (!silent) {
    std::cout << "systemd is not running; the unit was written but not enabled.\n";
  }
  if (!silent) std::cout << "Service installed successfully: " << UnitPath() << "\n";
  return 0;
}

int UninstallService(bool silent) {
  const bool systemd = SystemdRunning();
  // Stopping a service that is not loaded fails; the unit file decides the outcome.
  if (systemd) Run({"systemctl", "disable", "--now", UnitName()});
  std::error_code ec;
  fs::remove(UnitPath(), ec);
  if (ec) {
    std::cerr << "Unable to remove " << UnitPath() << ": " << ec.message() << "\n";
    return 1;
  }
  if (systemd) Run({"systemctl", "daemon-reload"});
  else if (!silent) std::cout << "systemd is not running; only the unit file was removed.\n";
  if (!silent) std::cout << "Service uninstalled successfully\n";
  return 0;
}
