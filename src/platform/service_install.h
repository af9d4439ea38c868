// The install, uninstall and silent switches: the systemd unit QuillmarkMusicService.service.
//
// Installed layout: the program folder and the programs in it belong to root and are not
// writable by the service user `tolvane`. What the service writes lives in folders of that
// user, reached from the program folder through root-owned symbolic links:
//   <folder>/qmmusic.ini -> /var/lib/tolvane/qmmusic.ini
//   <folder>/logs        -> /var/log/tolvane
#pragma once

#include <string>
#include <vector>

inline constexpr const char* kServiceName = "QuillmarkMusicService";
inline constexpr const char* kServiceDisplayName = "Quillmark Background Music Service";

struct ServiceSwitches {
  bool install = false;
  bool uninstall = false;
  bool silent = false;
};

// Reads "/install", "-install", "--install" (any letter case) and the same for uninstall and
// silent; other arguments are ignored.
ServiceSwitches ParseServiceSwitches(const std::vector<std::string>& args);

// Why a program path cannot go into the unit (a control character, not UTF-8, not absolute),
// or "" when it can.
std::string UnitPathProblem(const std::string& path);

// The unit for the program at exe: the template from packaging/ with ExecStart= filled in.
// exe must pass UnitPathProblem.
std::string UnitText(const std::string& exe);

// Writes or removes the unit and, when systemd runs, reloads and enables/disables it.
// Returns the process exit code; prints a confirmation unless silent.
int InstallService(bool silent);
int UninstallService(bool silent);
