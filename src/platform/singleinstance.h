// Single-instance guard shared by both programs.
//
// A name is held by binding an abstract Unix socket of that name: the kernel releases it when
// the process dies, it leaves no files behind, and each network namespace has its own.
#pragma once

#include <string>

// True when another process holds `name`. activateFirst has nothing to raise on Linux (the
// service has no window); releaseMapping frees the probe again, as both programs ask.
bool CheckAppAlreadyRunning(const std::string& name, bool activateFirst, bool releaseMapping);

// Takes `name` for the rest of the process's life. False when another process holds it.
bool HoldInstanceName(const std::string& name);
