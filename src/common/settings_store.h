// The service's settings in force and their file.
//
// One object, owned by the program entry and handed by reference to whoever reads or changes
// the settings: the command handlers, the service body (which starts each stream run from a
// copy) and the reload. One lock guards the values; a change is saved first and takes effect
// only once the file holds it, then the change listener hears of it.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/settings.h"

// What loading the file could not use, as lines for the log.
struct SettingsLoadNotes {
  std::string fileProblem;          // the file is there but was not read (and is not replaced)
  std::vector<std::string> values;  // one line per value that was replaced or cleaned
};

class SettingsStore {
public:
  // Called after a change took effect; restart tells whether the stream must start again.
  // Runs while the store is locked: it must only take note (never call the store).
  using ChangeListener = std::function<void(bool restart)>;

  // filePath: the settings file (qmmusic.ini in the application folder).
  explicit SettingsStore(std::string filePath);

  const std::string& FilePath() const { return filePath_; }

  // The settings in force.
  ServiceSettings Snapshot() const;

  // Start: the defaults, then the file over them (false when there is no file or it cannot
  // be read; notes tell why and which values were not usable), then the whole file written
  // back. A save that fails leaves saveError set; the values in memory stay in force.
  bool Start(SettingsLoadNotes& notes, std::string& saveError);

  // Reads the file again over the settings in force (AudioInput, which the file never holds,
  // stays). False, with nothing changed, when the file cannot be read. On success the change
  // listener hears whether a row that restarts the stream changed; restart says the same.
  bool Reload(SettingsLoadNotes& notes, bool& restart);

  void SetChangeListener(ChangeListener listener);

  // Makes settings the values in force without saving them and without telling the listener
  // (a test's starting point).
  void Replace(const ServiceSettings& settings);

  // A handler's read-check-save as one step for other connections: holds the lock for its
  // whole life.
  class Change {
  public:
    const ServiceSettings& Current() const { return store_.values_; }
    // Saves wanted and makes it the settings in force; restart goes to the listener when
    // anything changed. False (nothing changed, error telling why) when the save fails.
    bool Commit(const ServiceSettings& wanted, bool restart, std::string& error);
    // As Commit, but wanted takes effect also when the save fails (the result tells).
    bool CommitEvenUnsaved(const ServiceSettings& wanted, bool restart, std::string& error);

  private:
    friend class SettingsStore;
    explicit Change(SettingsStore& store) : store_(store), lock_(store.mutex_) {}
    SettingsStore& store_;
    std::unique_lock<std::mutex> lock_;
  };
  Change BeginChange() { return Change(*this); }

  // Reads the file at path over settings, row by row, as a start or reload does. False when
  // the file is missing or cannot be read (notes.fileProblem tells why when it is there).
  static bool LoadFile(const std::string& path, ServiceSettings& settings, SettingsLoadNotes& notes);
  // Writes every row of settings to the file at path, keeping every other line of it.
  // Sections other than [Main] are written when the file has them or a value differs from
  // its default. Throws std::runtime_error("Unable to write to <path>") when that fails.
  static void SaveFile(const std::string& path, const ServiceSettings& settings);

private:
  void Apply(const ServiceSettings& wanted, bool restart);

  const std::string filePath_;
  mutable std::mutex mutex_;
  ServiceSettings values_;
  ChangeListener listener_;
};
