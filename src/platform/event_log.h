// System log entries of the service (syslog, facility daemon, priority info or warning).
#pragma once

#include <string>

inline constexpr const char* kEventSourceName = "Quillmark Music Service";

// Nothing has to be registered for syslog; kept so the service body reads as designed.
void RegisterServiceEventSource();
// One information entry under the ident "Quillmark Music Service".
void WriteEventLogEntry(const std::string& text);
// The same at warning priority: something an operator should act on.
void WriteEventLogWarning(const std::string& text);
