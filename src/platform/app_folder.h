#pragma once

#include <string>

// Folder of the running executable (/proc/self/exe) with a trailing "/".
std::string ExecutableFolder();
// Full path of the running executable.
std::string ExecutablePath();
