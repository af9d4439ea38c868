#include "service/service_body.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

#include "common/aes67_profile.h"
#include "common/reference_clock.h"
#include "common/settings.h"
#include "common/settings_store.h"
#include "platform/capture.h"
#include "common/protocol.h"
#include "common/log.h"
#include "control/command_handlers.h"
#include "control/control_server.h"
#include "platform/app_folder.h"
#include "platform/event_log.h"
#include "platform/ptp_clock_watcher.h"
#include "platform/service_install.h"
#include "platform/single_instance.h"
#include "platform/socket_owner.h"
#include "common/stream_sdp.h"
#include "streaming/stream_supervisor.h"
#include "streaming/sap_announcer.h"

namespace {


// Not a running copy: a failure, so that the service manager starts the service again.
int InstanceCheckFailed(const std::exception& e) {
  WriteEventLogEntry(std::string("Single-instance check failed: ") + e.what());
  return 1;
}

// The folders a path leads through as its links are followed: the path's own folder, then
// the folder of each link's target.
std::vector<std::filesystem::path> FoldersOnTheWay(std::filesystem::path path) {
  std::vector<std::filesystem::path> folders;
  std::error_code ec;
  for (int hops = 0; hops < 40; ++hops) {
    folders.push_back(path.parent_path());
    if (!std::filesystem::is_symlink(path, ec)) break;
    const std::filesystem::path target = std::filesystem::read_symlink(path, ec);
    if (ec) break;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return folders;
}

// Root started the program by hand on a layout whose settings or log folder belongs to the
// service user: what the program writes would lie where that user can place links and files.
// The text the start is refused with; empty when it may go on.
std::string RootOnServiceLayoutProblem() {
  if (geteuid() != 0) return {};
  const std::optional<uid_t> serviceUser = ServiceUserId();
  if (!serviceUser) return {};
  const std::string folder = ExecutableFolder();
  std::vector<std::filesystem::path> folders = FoldersOnTheWay(folder + kSettingsFileName);
  for (const auto& f : FoldersOnTheWay(folder + "logs/x")) folders.push_back(f);
  for (const std::filesystem::path& f : folders) {
    struct stat st {};
    if (stat(f.c_str(), &st) != 0 || st.st_uid != *serviceUser) continue;
    return "The folder " + f.string() + " belongs to the service user " + kServiceUserName +
           ": the service does not run as root on its layout. Run it as that user: sudo -u " + kServiceUserName +
           " " + ExecutablePath() + " (or start the installed service: systemctl start " + kServiceName + ")";
  }
  return {};
}

// Who holds the control port already. A program of another user ends the start: 1, with one
// syslog line naming the user (the service manager tries again later). A program of this user
// is a copy of the service when the instance name could not tell (nameHeld false: another
// user took it): 0. With the name held it cannot be a copy (a copy holds the name), and it is
// left to the listener's own failure. None: the start goes on. Throws std::system_error when
// the port's owners cannot be read.
std::optional<int> ControlPortHeld(bool nameHeld) {
  const uid_t self = geteuid();
  bool own = false;
  for (const uid_t owner : TcpListenerOwners(kControlPort)) {
    if (owner == self) {
      own = true;
      continue;
    }
    WriteEventLogEntry("The control port " + std::to_string(kControlPort) + " is held by a program of user " +
                       UserText(owner) + "; the service does not start");
    return 1;
  }
  if (own && !nameHeld) return 0;
  return std::nullopt;
}

// The install switches while the service runs (its instance name held, or the control port
// held by root, the service user or this user): nothing is done.
bool ServiceRuns() {
  if (HoldNetworkInstance(kServiceInstanceName, true).state == NetworkInstance::State::runningAlready)
    return true;
  const std::optional<uid_t> serviceUser = ServiceUserId();
  for (const uid_t owner : TcpListenerOwners(kControlPort))
    if (owner == 0 || owner == geteuid() || owner == serviceUser) return true;
  return false;
}

// What a stream run uses of the settings: one destination, the format, the amplification and
// the recording device; filtering stays off.
StreamRunConfig StreamRunConfigOf(const ServiceSettings& settings) {
  StreamRunConfig config;
  StreamDestination dest;
  dest.host = settings.MulticastIP;
  dest.port = settings.MulticastPort;
  dest.interfaceip = settings.InterfaceIP;
  dest.audioformat = settings.AudioFormat;
  dest.ttl = settings.TTL;
  config.destinations.push_back(dest);
  config.format = settings.AudioFormat;
  config.filter = false;
  config.amplification = settings.Amplification;
  config.deviceName = settings.DeviceName;
  config.silenceThresholdDbfs = settings.SilenceThreshold;
  config.silenceAfterSeconds = static_cast<unsigned>(settings.SilenceAfter);
  config.fallbackFile = settings.FallbackFile;
  config.fallbackDevice = settings.FallbackDevice;
  config.returnAfterSeconds = static_cast<unsigned>(settings.FallbackReturnAfter);
  config.channels = settings.Channels;
  config.packetTime = settings.PacketTime;
  config.opusBitrate = settings.OpusBitrate;
  config.rtcp = settings.RtcpEnabled;
  // With AES67 on, the packets follow network time (StartStreaming adds the watcher's offset
  // and the callback of a new timeline).
  config.networkTime = settings.Aes67Enabled;
  return config;
}

// The folders the metrics file may not lie in: the program's, the settings file's and the
// logs', each as its links lead (the package links the settings file and logs/ elsewhere).
std::vector<std::string> ServiceFolders(const std::string& settingsFile) {
  const std::string appFolder = ExecutableFolder();
  std::error_code ec;
  std::filesystem::path settingsFolder = std::filesystem::weakly_canonical(settingsFile, ec).parent_path();
  if (ec) settingsFolder = std::filesystem::path(settingsFile).parent_path();
  return {appFolder, settingsFolder.string(), appFolder + "logs"};
}

double UnixTimeNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

ServiceBody::ServiceBody(SettingsStore& settings)
    : settings_(settings),
      descriptions_(FirstSessionVersion()),
      handlers_(CommandContext{settings, [this] { return streamStatus_.State(); }, [] { return GetAudioDevices(); },
                               [this] { return streamStatus_.Snapshot(); }, descriptions_, UnixTimeNow()}),
      metrics_(MetricsPublisher::Config{ServiceFolders(settings.FilePath())}, [this] { return handlers_.MetricsText(); },
               [](const std::string& line) { WriteLog(line); }) {
  settings_.SetChangeListener([this](bool restart) {
    if (restart) RequestRestart();
  });
}

ServiceBody::~ServiceBody() { settings_.SetChangeListener(nullptr); }

void ServiceBody::StartStreaming() {
  const ServiceSettings stream = settings_.Snapshot();
  if (!stream.StreamActive) return;
  if (stream.Aes67Enabled) StartClockWatch(stream);
  // The supervisor this one replaces has finished; releasing it has nothing left to wait for.
  StreamRunConfig config = StreamRunConfigOf(stream);
  if (clockWatcher_) {
    // Network time is the system clock plus what ptp4l says; a step of it starts a new timeline,
    // whose description goes out with a new version. (The watcher outlives the supervisor.)
    config.networkTimeOffset = [watcher = clockWatcher_.get()] { return watcher->NetworkTimeOffset(); };
    config.timelineChanged = [this] { OnNewTimeline(); };
  }
  supervisor_ = std::make_unique<StreamSupervisor>(std::move(config), streamStatus_);
  if (!IsIPv4MulticastText(stream.MulticastIP)) return;
  const std::string origin = AnnounceOriginAddress(stream.InterfaceIP);
  const std::int32_t ttl = DescribeStream(stream, {}, origin).ttl;
  const auto describe = [this, stream] { return descriptions_.Describe(stream); };
  if (stream.AnnounceSAP)
    announcers_.push_back(std::make_unique<SapAnnouncer>(describe, kSapGroup, origin, stream.InterfaceIP, ttl));
  if (stream.Aes67Enabled)
    announcers_.push_back(std::make_unique<SapAnnouncer>(describe, kAes67SapGroup, origin, stream.InterfaceIP, ttl));
}

void ServiceBody::StopStreaming() {
  announcers_.clear();  // the deletions of the stream's announcements go out first
  if (supervisor_) supervisor_->Stop();
  clockWatcher_.reset();
  descriptions_.SetClock({});
}

void ServiceBody::StartClockWatch(const ServiceSettings& settings) {
  const std::string socketPath = settings.PtpSocket;
  clockWatcher_ = std::make_unique<PtpClockWatcher>(
      PtpClockWatcher::Config{socketPath, settings.PtpDomain},
      [this, socketPath](const PtpClockState& state, const std::string& problem) {
        OnClockState(state, problem, socketPath, false);
      });
  OnClockState(clockWatcher_->State(), clockWatcher_->Problem(), socketPath, true);
}

void ServiceBody::OnClockState(const PtpClockState& state, const std::string& problem, const std::string& socketPath,
                               bool first) {
  const StreamReferenceClock clock = ReferenceClockOf(state);
  const bool changed = !(descriptions_.Clock() == clock);
  descriptions_.SetClock(clock);
  // One line for the run's first clock and one per change; the time properties alone change
  // neither the description nor the line.
  if (first || changed) WriteLog(ReferenceClockLogLine(clock, socketPath, problem));
  if (changed && !first) Post(kDescriptionEvent);
}

void ServiceBody::OnNewTimeline() {
  descriptions_.NewVersion();
  Post(kDescriptionEvent);
}

void ServiceBody::ReloadSettings() {
  SettingsLoadNotes notes;
  bool restart = false;
  if (!settings_.Reload(notes, restart)) {
    WriteLog("Reload: " +
             (notes.fileProblem.empty() ? settings_.FilePath() + " could not be read" : notes.fileProblem) +
             "; the settings stay as they were");
    return;
  }
  for (const std::string& note : notes.values) WriteLog(note);
  WriteLog("Reload: settings read from " + settings_.FilePath() +
           (restart ? "; the stream restarts" : "; the stream is unchanged"));
}

void ServiceBody::ConfigureMetrics() {
  metrics_.Configure(settings_.Snapshot().MetricsTextfilePath, std::chrono::steady_clock::now());
}

void ServiceBody::Post(unsigned events) {
  std::lock_guard<std::mutex> lock(requestsLock_);
  requests_ |= events;
  requestsPosted_.notify_one();
}

unsigned ServiceBody::WaitForRequests(ServiceHost& host) {
  const std::stop_token stop = host.StopToken();
  std::unique_lock<std::mutex> lock(requestsLock_);
  const auto posted = [this] { return requests_ != 0; };
  // Awake for the watchdog's ping and the metrics file's next write.
  const auto until = std::min(host.NextWatchdogPing(), metrics_.NextDue());
  if (until == std::chrono::steady_clock::time_point::max())
    requestsPosted_.wait(lock, stop, posted);
  else
    requestsPosted_.wait_until(lock, stop, until, posted);
  if (stop.stop_requested()) return 0;
  return std::exchange(requests_, 0u);
}

void ServiceBody::ServiceExecute(ServiceHost& host) {
  // Requests wake the service thread as they come, from the control connections' threads and
  // the host's signal thread.
  host.OnReloadRequest([this] { Post(kReloadEvent); });
  try {
    RegisterServiceEventSource();
    WriteEventLogEntry("Starting Quillmark Music Service");

    controlServer_ = std::make_unique<ControlServer>(
        [this](const std::string& line, std::string& reply) { return handlers_.ProcessRequest(line, reply); },
        kControlPort);
    controlServer_->Clients = std::make_unique<ClientList>();
    controlServer_->InitServer();

    StartStreaming();
    ConfigureMetrics();
    host.ReportReady();
  } catch (const std::exception& e) {
    // The body cannot run: the platform's failure entry, and the service stops.
    const std::string text = std::string("Service failed on execute: ") + e.what();
    WriteEventLogEntry(text);
    WriteLog(text);
    controlServer_.reset();
    host.OnReloadRequest(nullptr);
    ShutdownLogging();
    host.ReportFailure();
    return;
  }

  while (!host.Terminated()) {
    host.FeedWatchdog();
    const unsigned requests = WaitForRequests(host);
    // A reload that changes what the stream uses posts its restart through the settings'
    // change listener, like any other change: the next wait returns it at once.
    if ((requests & kReloadEvent) != 0) {
      ReloadSettings();
      ConfigureMetrics();
    }
    metrics_.PublishIfDue(std::chrono::steady_clock::now());
    if ((requests & kRestartEvent) != 0) {
      StopStreaming();
      try {
        StartStreaming();
      } catch (const std::exception& e) {
        WriteLog(e.what());
      }
    } else if ((requests & kDescriptionEvent) != 0) {
      for (const auto& announcer : announcers_) announcer->Refresh();
    }
  }
  host.OnReloadRequest(nullptr);
  host.ReportStopping();
  Shutdown();
}

void ServiceBody::Shutdown() {
  WriteLog("Service stopping...");
  announcers_.clear();
  if (supervisor_) {
    WriteLog("Stopping send thread");
    supervisor_->RequestStop();
    WriteLog("Waiting for send thread to finish");
    supervisor_.reset();  // waits until the stream has ended and closed its device
  }
  clockWatcher_.reset();
  WriteEventLogEntry("Exiting service");
  WriteLog("Stopping application service");
  // Closes the listeners and every connection and waits until their threads have ended.
  if (controlServer_) controlServer_->SetActive(false);
  WriteLog("Freeing application service threads");
  if (controlServer_ && controlServer_->Clients) {
    {
      std::lock_guard<std::mutex> lock(controlServer_->Clients->lock);
      controlServer_->Clients->items.clear();
    }
    controlServer_->Clients.reset();
  }
  WriteLog("Freeing application service");
  controlServer_.reset();
  ShutdownLogging();
}

void PrepareService(SettingsStore& settings, const std::string& appFolder) {
  SettingsLoadNotes loadNotes;
  std::string saveError;
  settings.Start(loadNotes, saveError);
  InitLogging(appFolder);
  LogSystemInfo(appFolder);
  LogStartupBanner(settings.Snapshot());
  if (!loadNotes.fileProblem.empty()) {
    WriteLog(loadNotes.fileProblem);
    WriteEventLogEntry(loadNotes.fileProblem);
  }
  for (const std::string& note : loadNotes.values) WriteLog(note);
  if (!saveError.empty()) WriteLog(saveError);
}

int ServiceMain(const std::vector<std::string>& args) {
  // First of all, before any thread exists: no signal may end the service during start-up;
  // the service host takes them once it runs (a stop request waits for it there).
  BlockServiceSignals();
  const ServiceSwitches sw = ParseServiceSwitches(args);
  if (sw.install || sw.uninstall) {
    try {
      if (ServiceRuns()) return 0;
    } catch (const std::exception& e) {
      return InstanceCheckFailed(e);
    }
    UnblockServiceSignals();  // not the service: Ctrl+C ends it as any command
    return sw.install ? InstallService(sw.silent) : UninstallService(sw.silent);
  }

  if (const std::string problem = RootOnServiceLayoutProblem(); !problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    WriteEventLogEntry(problem);
    return 1;
  }
  // One copy per user and network namespace, whatever folder it starts from; nothing is
  // written before this is settled.
  try {
    const NetworkInstance instance = HoldNetworkInstance(kServiceInstanceName);
    if (instance.state == NetworkInstance::State::runningAlready) return 0;
    if (instance.state == NetworkInstance::State::takenByOther)
      WriteEventLogEntry("The instance name of the service is held by a program of user " +
                         UserText(*instance.otherUser) + "; the service starts without it");
    const bool nameHeld = instance.state == NetworkInstance::State::held;
    if (const std::optional<int> held = ControlPortHeld(nameHeld)) return *held;
  } catch (const std::exception& e) {
    return InstanceCheckFailed(e);
  }

  const std::string appFolder = ExecutableFolder();
  SettingsStore settings(appFolder + kSettingsFileName);
  PrepareService(settings, appFolder);
  ServiceBody service(settings);
  return RunServiceHost([&service](ServiceHost& host) { service.ServiceExecute(host); });
}
