// Single-instance guards.
//
// The service: one copy per user and network namespace (its control port is unique per
// network namespace, and tests run many services side by side, each in a namespace of its
// own, on one file system). HoldNetworkInstance binds a Unix socket to an abstract name made of
// the name and the user id. Abstract names belong to the network namespace and are released
// by the kernel when the process ends, however it ends; nothing is written to any folder. Any
// user can bind any abstract name, so the name counts only when the kernel reports it as the
// calling user's: a name taken by another user is passed over and the start goes on (the
// control port's owner is checked after it).
//
// The configuration program: one copy per user.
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

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// What HoldNetworkInstance found.
struct NetworkInstance {
  enum class State {
    held,           // this process holds the name now, for the rest of its life
    runningAlready, // a process of the same user holds it in this network namespace
    takenByOther,   // a process of another user holds it (squatting): the start goes on unguarded
  };
  State state = State::held;
  std::optional<uid_t> otherUser;  // takenByOther: that user
};

// Takes the name for this user and network namespace (see above). Throws std::system_error
// when the check cannot be made. With lookOnly, nothing is taken: held then means free.
NetworkInstance HoldNetworkInstance(const std::string& name, bool lookOnly = false);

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
