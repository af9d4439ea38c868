// The service: program entry steps and the service body.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/session_descriptions.h"
#include "common/stream_status.h"
#include "control/command_handlers.h"
#include "platform/service_host.h"

class StreamSupervisor;
class ControlServer;
class SettingsStore;
class SapAnnouncer;
class PtpClockWatcher;
struct PtpClockState;

inline constexpr const char* kServiceInstanceName = "Quillmark Background Music Service";

class ServiceBody {
public:
  // settings: the settings in force, which the command handlers change and each stream run
  // starts from.
  explicit ServiceBody(SettingsStore& settings);
  ~ServiceBody();

  // The service body: runs on the service thread until the host asks it to stop. Between
  // requests it sleeps; it wakes for a stop request, a reload request, a restart request and
  // the watchdog's ping.
  void ServiceExecute(ServiceHost& host);

  // Asks the service thread to restart the stream from the current settings; any thread.
  void RequestRestart() { Post(kRestartEvent); }

private:
  // Requests the service thread waits for, as bits.
  static constexpr unsigned kRestartEvent = 1;
  static constexpr unsigned kReloadEvent = 2;
  static constexpr unsigned kDescriptionEvent = 4;  // the stream's description changed: announce it

  void Post(unsigned events);
  // Waits for requests or the watchdog's time; the requests taken (0 after a stop request).
  unsigned WaitForRequests(ServiceHost& host);
  // Creates a stream supervisor from the current settings when StreamActive is set.
  void StartStreaming();
  // Asks the current supervisor to stop and waits until its stream has ended.
  void StopStreaming();
  // Starts reading the network's clock from ptp4l for an AES67 stream of settings.
  void StartClockWatch(const ServiceSettings& settings);
  // What ptp4l says now (first: the run's first answer): the descriptions name the clock, a
  // change of it is logged and announced. Any thread.
  void OnClockState(const PtpClockState& state, const std::string& problem, const std::string& socketPath,
                    bool first);
  // The stream began a new timeline: its description gets a new version and is announced.
  // Any thread.
  void OnNewTimeline();
  void Shutdown();
  // Reads the settings file again (every section; AudioInput, which the file never holds,
  // stays). Logs one line; a change the stream or its announcement uses posts a restart
  // through the settings' change listener.
  void ReloadSettings();

  SettingsStore& settings_;
  std::mutex requestsLock_;
  std::condition_variable_any requestsPosted_;
  unsigned requests_ = 0;  // kRestartEvent | kReloadEvent not yet taken
  // What the stream is doing; the supervisor keeps it, the control side reads it.
  StreamStatusBoard streamStatus_;
  // The stream's description as GETSTREAMSDP and the announcements give it, with its clock.
  SessionDescriptions descriptions_;
  CommandHandlers handlers_;
  // What ptp4l says about the network's clock, while an AES67 stream runs; it outlives the
  // supervisor's run, which reads the network time from it.
  std::unique_ptr<PtpClockWatcher> clockWatcher_;
  // The current stream supervisor; after a restart that starts none it still refers to the
  // finished one, which is released when the next one replaces it or at shutdown.
  std::unique_ptr<StreamSupervisor> supervisor_;
  std::unique_ptr<ControlServer> controlServer_;
  // Announce the current multicast stream: to 224.2.127.254 while SAP is on, to
  // 239.255.255.255 while AES67 is on.
  std::vector<std::unique_ptr<SapAnnouncer>> announcers_;
};

// Settings and logging preparation of the program entry, after the single-instance check:
// the settings file read and written back, the log started with its banner.
void PrepareService(SettingsStore& settings, const std::string& appFolder);

// The whole program: switches, single instance, preparation, service host. Returns the exit code.
int ServiceMain(const std::vector<std::string>& args);
