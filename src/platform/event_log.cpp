/*
 * Each entry opens syslog under the service ident, writes the text as one daemon message, then
 * closes syslog again.
 */
#include "platform/event_log.h"

#include <syslog.h>

void RegisterServiceEventSource() {}

void WriteEventLogEntry(const std::string& text) {
  openlog(kEventSourceName, LOG_PID, LOG_DAEMON);
  syslog(LOG_DAEMON | LOG_INFO, "%s", text.c_str());
  closelog();
}

void WriteEventLogWarning(const std::string& text) {
  openlog(kEventSourceName, LOG_PID, LOG_DAEMON);
  syslog(LOG_DAEMON | LOG_WARNING, "%s", text.c_str());
  closelog();
}
