// Single-instance guard shared by both programs.
//
// A name is held by an exclusive lock (flock) on a lock file of that name: the kernel drops
// the lock when the process ends, however it ends, so a crash leaves nothing stale behind. The
// file is created 0600 and must belong to the calling user: no other local user can open it,
// let alone hold its lock, so none can keep the program from starting.
//
// The lock file lives in the first of the given folders where the calling user can open it as
// its own (each folder ends in "/"); copies of one program pass the same folders, so they
// meet at the same file.
#pragma once

#include <string>
#include <vector>

// True when another process holds `name`. activateFirst has nothing to raise on Linux (the
// service has no window). With releaseMapping, as both programs ask, this only looks: it makes
// no file and takes no lock, and a holder of any user counts. Without it, the lock is taken as
// HoldInstanceName takes it.
bool CheckAppAlreadyRunning(const std::string& name, bool activateFirst, bool releaseMapping,
                            const std::vector<std::string>& folders);

// Takes `name` for the rest of the process's life. False when another process holds it.
// Throws std::system_error when the check cannot be made: no folder holds a lock file the
// caller can open as its own, or locking fails for another reason than a holder.
bool HoldInstanceName(const std::string& name, const std::vector<std::string>& folders);

// Path of the lock file that stands for `name` in `folder` (which ends in "/").
std::string InstanceLockPath(const std::string& name, const std::string& folder);

// The calling user's runtime folder, with a trailing "/": $XDG_RUNTIME_DIR, else
// /run/user/<uid>/ when it exists, else /run/ for root, else empty.
std::string RuntimeFolder();
