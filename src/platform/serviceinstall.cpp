#include "platform/serviceinstall.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "platform/appfolder.h"

namespace {

constexpr const char* kUnitFolder = "/etc/systemd/system/";
constexpr const char* kServiceUser = "tolvane";

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string UnitPath() { return std::string(kUnitFolder) + kServiceName + ".service"; }

bool SystemdRunning() { return std::filesystem::exists("/run/systemd/system"); }

// Runs a program with fixed arguments (no shell); returns its exit status or -1.
int Run(std::vector<std::string> argv) {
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
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool UserExists(const std::string& user) { return Run({"id", "-u", user}) == 0; }

// The service runs as a system user of its own, in the audio group so it may open capture
// devices, and owns its folder so it can write qmmusic.ini and logs/.
void PrepareServiceUser(const std::string& folder) {
  if (!UserExists(kServiceUser)) {
    Run({"useradd", "--system", "--no-create-home", "--home-dir", folder, "--shell",
         "/usr/sbin/nologin", "--groups", "audio", kServiceUser});
  } else {
    Run({"usermod", "-a", "-G", "audio", kServiceUser});
  }
  Run({"chown", "-R", std::string(kServiceUser) + ":", folder});
}

std::string UnitText(const std::string& exe, const std::string& folder) {
  return std::string("[Unit]\n") +
         "Description=" + kServiceDisplayName + "\n"
         "After=network-online.target sound.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" + exe + "\n"
         "WorkingDirectory=" + folder + "\n"
         "User=" + kServiceUser + "\n"
         "SupplementaryGroups=audio\n"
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
  {
    std::ofstream unit(UnitPath(), std::ios::trunc);
    unit << UnitText(exe, folder);
    if (!unit) {
      std::cerr << "Unable to write " << UnitPath() << "\n";
      return 1;
    }
  }
  PrepareServiceUser(folder);
  if (SystemdRunning()) {
    Run({"systemctl", "daemon-reload"});
    Run({"systemctl", "enable", std::string(kServiceName) + ".service"});
  } else if (!silent) {
    std::cout << "systemd is not running; the unit was written but not enabled.\n";
  }
  if (!silent) std::cout << "Service installed successfully: " << UnitPath() << "\n";
  return 0;
}

int UninstallService(bool silent) {
  const bool systemd = SystemdRunning();
  if (systemd) Run({"systemctl", "disable", "--now", std::string(kServiceName) + ".service"});
  std::error_code ec;
  std::filesystem::remove(UnitPath(), ec);
  if (systemd) Run({"systemctl", "daemon-reload"});
  else if (!silent) std::cout << "systemd is not running; only the unit file was removed.\n";
  if (!silent) std::cout << "Service uninstalled successfully\n";
  return 0;
}
