// The [Announce] section of the settings file.
#include <unistd.h>

#include "common/settings.h"
#include "common/ini_file.h"

AnnounceSettings Announce;

namespace {
constexpr const char* kAnnounceSection = "Announce";
}

std::string DefaultSessionName() {
  char name[256] = {};
  // Passing one byte less than the zeroed buffer keeps a cut-off host name terminated, and a
  // failed call leaves an empty name.
  if (gethostname(name, sizeof(name) - 1) != 0) name[0] = '\0';
  return std::string("Tolvane on ") + name;
}

void LoadAnnounceSettings() {
  AnnounceSettings a;
  IniFile ini(SettingsFilePath());
  if (ini.Load()) {
    std::int32_t sap = 0;
    if (const auto s = ini.ReadString(kAnnounceSection, "SAP"); s && ParseIniInteger(*s, sap))
      a.SAP = sap != 0;
    a.SessionName = ini.ReadString(kAnnounceSection, "SessionName").value_or("");
  }
  // A missing settings file, a missing key or an empty value all fall back to the host-based
  // default name.
  if (a.SessionName.empty()) a.SessionName = DefaultSessionName();
  Announce = a;
}
