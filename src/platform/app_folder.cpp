/*
 * Reads the /proc/self/exe link to get the executable's path, which is empty on error, and cuts it
 * after the last slash; a path with no slash gives "./".
 */
#include "platform/app_folder.h"

#include <filesystem>

std::string ExecutablePath() {
  std::error_code ec;
  const auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string ExecutableFolder() {
  const std::string exe = ExecutablePath();
  const auto slash = exe.rfind('/');
  return slash == std::string::npos ? std::string("./") : exe.substr(0, slash + 1);
}
