#include "platform/serviceinstall.h"

#include <grp.h>
#include <pwd.h>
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

#include "platform/appfolder.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnitFolder = "/etc/systemd/system/";
// The service runs as a system user of its own; the audio group lets it open sound cards.
constexpr const char* kServiceUser = "tolvane";
constexpr const char* kAudioGroup = "audio";
// What the service writes in its folder.
constexpr const char* kSettingsFile = "qmmusic.ini";
constexpr const char* kLogFolder = "logs";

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

bool GroupExists(const char* group) { return getgrnam(group) != nullptr; }

// Hands a path to the service user without following symbolic links.
bool GiveTo(const fs::path& path, uid_t uid, gid_t gid) {
  if (lchown(path.c_str(), uid, gid) == 0) return true;
  std::cerr << "Unable to give " << path.string() << " to " << kServiceUser << ": "
            << std::strerror(errno) << "\n";
  return false;
}

// Creates the service user if missing (a system user in the audio group, with the
// application folder as its home) and gives it what the service writes: the folder itself,
// the settings file and the log folder. The program files stay with their owner.
bool PrepareServiceUser(const std::string& folder) {
  if (!GroupExists(kAudioGroup) && !RunChecked({"groupadd", "--system", kAudioGroup})) return false;
  if (getpwnam(kServiceUser) == nullptr) {
    if (!RunChecked({"useradd", "--system", "--no-create-home", "--home-dir", folder, "--shell",
                     "/usr/sbin/nologin", "--groups", kAudioGroup, kServiceUser}))
      return false;
  } else if (!RunChecked({"usermod", "--append", "--groups", kAudioGroup, kServiceUser})) {
    return false;
  }
  const passwd* user = getpwnam(kServiceUser);
  if (user == nullptr) {
    std::cerr << "The user " << kServiceUser << " does not exist\n";
    return false;
  }
  const uid_t uid = user->pw_uid;
  const gid_t gid = user->pw_gid;

  const fs::path dir(folder);
  if (!GiveTo(dir, uid, gid)) return false;
  std::error_code ec;
  const fs::path settings = dir / kSettingsFile;
  if (fs::is_regular_file(fs::symlink_status(settings, ec)) && !GiveTo(settings, uid, gid)) return false;
  const fs::path logs = dir / kLogFolder;
  fs::create_directory(logs, ec);
  if (!fs::is_directory(fs::symlink_status(logs, ec))) {
    std::cerr << "Unable to create " << logs.string() << "\n";
    return false;
  }
  if (!GiveTo(logs, uid, gid)) return false;
  for (auto it = fs::recursive_directory_iterator(logs, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!GiveTo(it->path(), uid, gid)) return false;
  }
  return true;
}

// An ExecStart= word: quoted, with what systemd would read as escapes, specifiers or
// variables written out.
std::string UnitWord(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

// A path as a whole-line setting (WorkingDirectory=): only specifiers need escaping.
std::string UnitPathValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::string UnitText(const std::string& exe, const std::string& folder) {
  return std::string("[Unit]\n") +
         "Description=" + kServiceDisplayName + "\n"
         "After=network-online.target sound.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" + UnitWord(exe) + "\n"
         "WorkingDirectory=" + UnitPathValue(folder) + "\n"
         "User=" + kServiceUser + "\n"
         "SupplementaryGroups=" + kAudioGroup + "\n"
         "Restart=on-failure\n"
         "RestartSec=2\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

}  // namespace

TServiceSwitches ParseServiceSwitches(const std::vector<std::string>& args) {
  TServiceSwitches sw;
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

int InstallService(bool silent) {
  const std::string exe = ExecutablePath();
  const std::string folder = ExecutableFolder();
  if (exe.empty()) {
    std::cerr << "Unable to find the running program's path\n";
    return 1;
  }
  // The user first: the unit names it.
  if (!PrepareServiceUser(folder)) {
    std::cerr << "The service was not installed\n";
    return 1;
  }
  {
    std::ofstream unit(UnitPath(), std::ios::trunc);
    unit << UnitText(exe, folder);
    unit.close();
    if (!unit) {
      std::cerr << "Unable to write " << UnitPath() << "\n";
      return 1;
    }
  }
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
