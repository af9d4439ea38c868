// The configuration program from start to end, once the application object exists.
#pragma once

#include "config/window_texts.h"

// Single instance, connection, configuration, main window until it is closed. port: the
// service's control port (17551 for the program). Returns the process exit code.
int RunConfigProgram(unsigned short port);
