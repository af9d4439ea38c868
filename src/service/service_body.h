// The service: program entry steps and the service body.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "control/command_handlers.h"
#include "platform/service_host.h"

class StreamSupervisor;
class ControlServer;
class SettingsStore;
class SapAnnouncer;

inline constexpr const char* kServiceInstanceName = "Quillmark Background Music Service";

class ServiceBody {
public:
  // settings: the settings in force, which the command handlers change and each stream run
  // starts from.
  explicit ServiceBody(SettingsStore& settings);
  ~ServiceBody();

  // The service body: runs on the service thread until the host asks it to stop.
  void ServiceExecute(ServiceHost& host);

private:
  // Creates a stream controller from the current settings when StreamActive is set.
  void StartStreaming();
  // Asks the current controller to stop and waits until it has finished sending.
  void StopStreaming();
  void Shutdown();
  // Reads the settings file again (every section; AudioInput, which the file never holds,
  // stays). Logs one line. True when something the stream or its announcement uses changed.
  bool ReloadSettings();

  SettingsStore& settings_;
  CommandHandlers handlers_;
  // Raised by the settings' change listener when the stream must start again.
  std::atomic<bool> restartRequested_{false};
  bool isshuttingdown = false;
  // The current stream controller; after a restart that starts none it still refers to the
  // finished one, which is released when the next one replaces it or at shutdown.
  std::unique_ptr<StreamSupervisor> sendt;
  std::unique_ptr<ControlServer> appserver;
  // Announces the current stream while SAP is on and the stream goes to a multicast group.
  std::unique_ptr<SapAnnouncer> announcer;
};

// Settings and logging preparation of the program entry, after the single-instance check:
// the settings file read and written back, the log started with its banner.
void PrepareService(SettingsStore& settings, const std::string& appFolder);

// The whole program: switches, single instance, preparation, service host. Returns the exit code.
int ServiceMain(const std::vector<std::string>& args);
