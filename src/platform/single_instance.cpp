#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/socket_owner.h"

namespace {

// Times a name found taken is looked at again when its holder has ended meanwhile.
constexpr int kNameAttempts = 5;

[[noreturn]] void Fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Opens the lock file of `name` in `folder`, creating it 0600 when missing; it must be a plain
// file of the calling user. Returns the descriptor, or -1 with the reason in error.
int OpenLockFile(const std::string& path, std::system_error& error) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    error = std::system_error(errno, std::generic_category(), "cannot open " + path);
    return -1;
  }
  struct stat st {};
  int problem = 0;
  std::string what;
  if (fstat(fd, &st) != 0) {
    problem = errno;
    what = "cannot examine " + path;
  } else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    problem = EPERM;
    what = path + " belongs to another user";
  } else if ((st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0) {
    problem = errno;
    what = "cannot restrict " + path;
  }
  if (problem == 0) return fd;
  close(fd);
  error = std::system_error(problem, std::generic_category(), what);
  return -1;
}

// Locks the lock file of `name` in the first folder that can hold it. Returns the descriptor
// holding the lock, or -1 when another process holds it.
int TryLock(const std::string& name, const std::vector<std::string>& folders) {
  std::system_error first(ENOENT, std::generic_category(), "no folder for the lock file");
  bool failed = false;
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    std::system_error error(0, std::generic_category());
    const int fd = OpenLockFile(InstanceLockPath(name, folder), error);
    if (fd < 0) {
      if (!failed) first = error;
      failed = true;
      continue;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    const int e = errno;
    close(fd);
    if (e == EWOULDBLOCK) return -1;
    Fail(e, "cannot lock " + InstanceLockPath(name, folder));
  }
  throw first;
}

}  // namespace

namespace {

// "Quillmark Background Music Service" -> "quillmark-background-music-service"
std::string Slug(const std::string& name) {
  std::string out;
  for (const char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    out += std::isalnum(u) ? static_cast<char>(std::tolower(u)) : '-';
  }
  return out;
}

}  // namespace

std::string InstanceLockPath(const std::string& name, const std::string& folder) {
  return folder + Slug(name) + ".lock";
}

NetworkInstance HoldNetworkInstance(const std::string& name, bool lookOnly) {
  const uid_t self = geteuid();
  const std::string abstract = "tolvane-instance/" + Slug(name) + "/uid-" + std::to_string(self);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, abstract.data(), abstract.size());  // sun_path[0] stays NUL
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size());
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    if (!lookOnly) {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) Fail(errno, "cannot make the instance socket");
      // Deliberately never closed once bound: the kernel releases the name with the process.
      if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return {};
      const int e = errno;
      close(fd);
      if (e != EADDRINUSE) Fail(e, "cannot bind the instance socket");
    }
    const std::vector<uid_t> owners = AbstractSocketOwners(abstract);
    if (owners.empty()) {
      if (lookOnly) return {};
      continue;  // its holder ended meanwhile
    }
    if (std::find(owners.begin(), owners.end(), self) != owners.end())
      return {NetworkInstance::State::runningAlready, std::nullopt};
    return {NetworkInstance::State::takenByOther, owners.front()};
  }
  Fail(EAGAIN, "the instance name is taken and released over and over");
}

bool CheckAppAlreadyRunning(const std::string& name, bool /*activateFirst*/, bool releaseMapping,
                            const std::vector<std::string>& folders) {
  // Without releaseMapping the lock is kept for the life of the process.
  if (!releaseMapping) return TryLock(name, folders) < 0;
  // A look only: a missing lock file is not made, and a holder of any user counts (root
  // asking about a service that runs as its own user).
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    const std::string path = InstanceLockPath(name, folder);
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    struct stat st {};
    const bool plain = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const bool held = plain && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    if (held) return true;
  }
  return false;
}

bool HoldInstanceName(const std::string& name, const std::vector<std::string>& folders) {
  // Deliberately never closed: the kernel drops the lock when the process ends.
  return TryLock(name, folders) >= 0;
}

std::string RuntimeFolder() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  std::string folder;
  std::error_code ec;
  if (xdg && xdg[0] == '/') {
    folder = xdg;
  } else {
    // root's own /run is writable by no one else. Never the shared temporary folder, where
    // any user could plant the file first.
    folder = "/run/user/" + std::to_string(geteuid());
    if (!std::filesystem::is_directory(folder, ec)) folder = geteuid() == 0 ? "/run" : "";
  }
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}
