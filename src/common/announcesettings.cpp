// The [Announce] section of the settings file.
#include <unistd.h>

#include "common/globalvars.h"
#include "common/inifile.h"

TAnnounceSettings AnnounceSettings;

namespace {
constexpr const char* kAnnounceSection = "Announce";
}

std::string DefaultSessionName() {
  char name[256] = {};
  // The zeroed buffer and the size one byte short keep a truncated host name terminated, and a
  // failure gives an empty name after the prefix.
  if (gethostname(name, sizeof(name) - 1) != 0) name[0] = '\0';
  return std::string("Tolvane on ") + name;
}

void LoadAnnounceSettings() {
  TAnnounceSettings a;
  TIniFile ini(SettingsFilePath());
  if (ini.Load()) {
    std::int32_t sap = 0;
    if (const auto s = ini.ReadString(kAnnounceSection, "SAP"); s && ParseIniInteger(*s, sap))
      a.SAP = sap != 0;
    a.SessionName = ini.ReadString(kAnnounceSection, "SessionName").value_or("");
  }
  if (a.SessionName.empty()) a.SessionName = DefaultSessionName();
  // The global is assigned once, after all reading is done, so it never holds a partly loaded
  // section.
  AnnounceSettings = a;
}
