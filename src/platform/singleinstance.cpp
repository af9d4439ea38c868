#include "platform/singleinstance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

// Binds an abstract Unix socket named after `name`; returns the descriptor or -1 when the
// name is taken.
int BindName(const std::string& name) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Abstract namespace: a leading NUL, then the name (cut to what fits).
  const std::string full = "tolvane-instance:" + name;
  const size_t n = std::min(full.size(), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path + 1, full.data(), n);
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool CheckAppAlreadyRunning(const std::string& name, bool /*activateFirst*/, bool releaseMapping) {
  const int fd = BindName(name);
  if (fd < 0) return true;
  if (releaseMapping) close(fd);
  // Without releaseMapping the probe is kept for the life of the process.
  return false;
}

bool HoldInstanceName(const std::string& name) {
  // Deliberately never closed: the kernel releases the name when the process ends.
  return BindName(name) >= 0;
}
