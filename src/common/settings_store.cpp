/*
 * Keeps the settings in force under one mutex and moves them between memory and the settings file,
 * row by row over the settings table. Start resets to the defaults, reads the file over them and
 * writes it back. Reload reads into a copy and applies it only when the file was read. A Change
 * keeps the lock while a handler saves and then applies; Apply, run with the lock held, calls the
 * listener only when a value changed.
 */
#include "common/settings_store.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "common/aes67_profile.h"
#include "common/ini_file.h"
#include "common/settings_values.h"

namespace {

// The value a row takes when the file lacks it, or holds a value that cannot be used.
void ApplyMissing(const SettingRow& row, ServiceSettings& settings) {
  // keepCurrent leaves what settings held: the default at start, the value in force on a reload.
  // The other two go through SetFromFileText like a request and ignore its result; a file without
  // StreamActive gets the fixed "1", not the default "0".
  switch (row.missing) {
    case MissingKey::keepCurrent: break;
    case MissingKey::useDefault: SetFromFileText(row, row.defaultText, settings); break;
    case MissingKey::fixed: SetFromFileText(row, row.missingText, settings); break;
  }
}

std::string NoteValue(const SettingRow& row, const ServiceSettings& settings) {
  const std::string value = FileText(settings, row);
  return row.type == SettingType::text ? "\"" + value + "\"" : value;
}

// Reads one row's file text over settings; a note when it could not be used as it stands.
void LoadRow(const SettingRow& row, const std::string& text, ServiceSettings& settings,
             SettingsLoadNotes& notes) {
  // So a filter row never adds a note; "afband", in other letter case, silently becomes afNoise.
  if (row.type == SettingType::audioFilter) {
    // The file's filter spelling is read leniently: anything but afNone and afBand is afNoise.
    settings.*std::get<AudioFilterKind ServiceSettings::*>(row.field) = AudioFilterFromIniText(text);
    return;
  }
  // These texts are never refused: "  Studio\t1 " is stored as "Studio1" and noted, and an empty
  // result is stored too.
  if (row.rule == TextRule::cleanedFromFile) {
    const std::string cleaned = CutAtCharacterBoundary(TrimBlanks(WithoutControlCharacters(text)), row.maxBytes);
    settings.*std::get<std::string ServiceSettings::*>(row.field) = cleaned;
    if (cleaned != text)
      notes.values.push_back("Settings file: " + row.QualifiedKey() + " value \"" + text + "\" is used as \"" +
                             cleaned + "\"");
    return;
  }
  ServiceSettings candidate = settings;
  // SetFromFileText may leave a refused value behind, so it works on a copy, and the copy replaces
  // settings only when the value is taken.
  if (SetFromFileText(row, text, candidate).empty()) {
    settings = std::move(candidate);
    return;
  }
  // A refused value falls back as a missing key does: MulticastPort=70000 lies outside 1-65535, so
  // with keepCurrent the port already held stays, and the note names it.
  ApplyMissing(row, settings);
  notes.values.push_back("Settings file: " + row.QualifiedKey() + " value \"" + text + "\" is not usable; " +
                         NoteValue(row, settings) + " is used instead");
}

}  // namespace

SettingsStore::SettingsStore(std::string filePath) : filePath_(std::move(filePath)), values_(DefaultSettings()) {}

ServiceSettings SettingsStore::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_;
}

void SettingsStore::SetChangeListener(ChangeListener listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  listener_ = std::move(listener);
}

void SettingsStore::Replace(const ServiceSettings& settings) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_ = settings;
}

bool SettingsStore::Start(SettingsLoadNotes& notes, std::string& saveError) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Start always begins from the defaults, whatever Replace or an earlier Start left.
  values_ = DefaultSettings();
  const std::string defaultInterface = GetSubnetBroadcast();
  bool loaded = false;
  try {
    loaded = LoadFile(filePath_, values_, notes);
  } catch (const std::exception&) {
    // Only when reading throws; values read before the throw stay.
    values_.InterfaceIP = defaultInterface.empty() ? "192.168.0.255" : defaultInterface;
  }
  if (std::string note = KeepAes67OffUnlessFitting(values_); !note.empty()) notes.values.push_back(std::move(note));
  try {
    // Written back even when nothing was loaded, so the file ends up holding every [Main] key; the
    // result still reports only the load.
    SaveFile(filePath_, values_);
  } catch (const std::exception& e) {
    saveError = e.what();  // a read-only folder: run on with the values in memory
  }
  return loaded;
}

bool SettingsStore::Reload(SettingsLoadNotes& notes, bool& restart) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy of the values in force, so keepCurrent rows keep them and a failed read changes
  // nothing.
  ServiceSettings read = values_;
  bool loaded = false;
  try {
    loaded = LoadFile(filePath_, read, notes);
  } catch (const std::exception& e) {
    notes.fileProblem = e.what();
  }
  if (!loaded || !notes.fileProblem.empty()) return false;
  read.AudioInput = values_.AudioInput;
  if (std::string note = KeepAes67OffUnlessFitting(read); !note.empty()) notes.values.push_back(std::move(note));
  restart = StreamSettingsDiffer(values_, read);
  Apply(read, restart);
  return true;
}

void SettingsStore::Apply(const ServiceSettings& wanted, bool restart) {
  const bool changed = !(wanted == values_);
  values_ = wanted;
  if (changed && listener_) listener_(restart);
}

bool SettingsStore::Change::Commit(const ServiceSettings& wanted, bool restart, std::string& error) {
  try {
    // Saved before applied, so the values in force never run ahead of the file; a failed save
    // leaves them and the listener untouched.
    SaveFile(store_.filePath_, wanted);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  store_.Apply(wanted, restart);
  return true;
}

bool SettingsStore::Change::CommitEvenUnsaved(const ServiceSettings& wanted, bool restart, std::string& error) {
  const bool saved = Commit(wanted, restart, error);
  if (!saved) store_.Apply(wanted, restart);
  return saved;
}

bool SettingsStore::LoadFile(const std::string& path, ServiceSettings& settings, SettingsLoadNotes& notes) {
  IniFile ini(path);
  ini.RemoveStaleTemporaries();
  if (!ini.Load()) {
    // A missing file returns false with no fileProblem; only an unreadable one is reported.
    if (ini.State() == IniFile::FileState::unusable)
      notes.fileProblem = "Settings file " + path + " not read (" + ini.Problem() +
                          "); the defaults are in force and the file is not replaced";
    return false;
  }
  for (const SettingRow& row : SettingRows()) {
    if (!row.InFile()) continue;
    if (const auto text = ini.ReadString(std::string(row.section), std::string(row.key)))
      LoadRow(row, *text, settings, notes);
    else
      ApplyMissing(row, settings);
  }
  return true;
}

void SettingsStore::SaveFile(const std::string& path, const ServiceSettings& settings) {
  IniFile ini(path);
  ini.Load();  // a missing file is created; one that cannot be read is not replaced
  const ServiceSettings defaults = DefaultSettings();
  for (const SettingRow& row : SettingRows()) {
    if (!row.InFile()) continue;
    const std::string section(row.section);
    // Other sections stay out of the file while they match the defaults: SilenceThreshold -40
    // writes [Silence] Threshold, and once the file has the section, every key of it is written.
    const bool write = section == "Main" || ini.HasSection(section) || ValuesDiffer(row, settings, defaults);
    if (write) ini.WriteString(section, std::string(row.key), FileText(settings, row));
  }
  if (!ini.Save()) throw std::runtime_error("Unable to write to " + path);
}
