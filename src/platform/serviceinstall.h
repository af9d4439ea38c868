// The install, uninstall and silent switches: the systemd unit QuillmarkMusicService.service.
#pragma once

#include <string>
#include <vector>

inline constexpr const char* kServiceName = "QuillmarkMusicService";
inline constexpr const char* kServiceDisplayName = "Quillmark Background Music Service";

struct TServiceSwitches {
  bool install = false;
  bool uninstall = false;
  bool silent = false;
};

// Reads "/install", "-install", "--install" (any letter case) and the same for uninstall and
// silent; other arguments are ignored.
TServiceSwitches ParseServiceSwitches(const std::vector<std::string>& args);

// Writes or removes the unit and, when systemd runs, reloads and enables/disables it.
// Returns the process exit code; prints a confirmation unless silent.
int InstallService(bool silent);
int UninstallService(bool silent);
