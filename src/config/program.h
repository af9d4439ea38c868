// The configuration program from start to end, once the application object exists.
#pragma once

inline constexpr const char* kConfigInstanceName = "Quillmark Background Music Config";
inline constexpr const char* kUnableToConnectText =
    "Unable to connect to Quillmark Background Music Service.\r"
    "Make sure that the service is running and any firewalls are open for TCP communication on port 17551";
// The start of the warning when the control port is held by a program of another user; the
// reason (who holds the port) follows.
inline constexpr const char* kNotTheServiceText =
    "Not connected to Quillmark Background Music Service: ";

// Single instance, connection, configuration, main window until it is closed. port: the
// service's control port (17551 for the program). Returns the process exit code.
int RunConfigProgram(unsigned short port);
