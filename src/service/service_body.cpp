#include "service/service_body.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

#include "common/settings.h"
#include "common/protocol.h"
#include "common/log.h"
#include "control/command_handlers.h"
#include "control/control_server.h"
#include "platform/app_folder.h"
#include "platform/event_log.h"
#include "platform/service_install.h"
#include "platform/single_instance.h"
#include "common/stream_sdp.h"
#include "streaming/stream_supervisor.h"
#include "streaming/sap_announcer.h"

namespace {

// Where the instance lock may live, in order: beside the settings file (which may be a link
// into the service user's state folder), beside the program, in the runtime folder.
std::vector<std::string> InstanceLockFolders() {
  const std::string folder = ExecutableFolder();
  std::vector<std::string> folders;
  std::error_code ec;
  const std::filesystem::path settings = folder + kSettingsFileName;
  if (std::filesystem::is_symlink(settings, ec)) {
    const auto target = std::filesystem::weakly_canonical(settings, ec);
    if (!ec) folders.push_back(target.parent_path().string() + "/");
  }
  folders.push_back(folder);
  const std::string runtime = RuntimeFolder();
  if (!runtime.empty()) folders.push_back(runtime);
  return folders;
}

// Not a running copy: a failure, so that the service manager starts the service again.
int InstanceCheckFailed(const std::exception& e) {
  WriteEventLogEntry(std::string("Single-instance check failed: ") + e.what());
  return 1;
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
  return config;
}

}  // namespace

ServiceBody::ServiceBody() = default;
ServiceBody::~ServiceBody() = default;

void ServiceBody::StartStreaming() {
  ServiceSettings stream;
  AnnounceSettings announce;
  {
    std::lock_guard<std::mutex> lock(SettingsLock());
    if (!Settings.StreamActive) return;
    stream = Settings;
    announce = Announce;
  }
  // The supervisor this one replaces has finished; releasing it has nothing left to wait for.
  sendt = std::make_unique<StreamSupervisor>(StreamRunConfigOf(stream), streamStatus_);
  if (announce.SAP && IsIPv4MulticastText(stream.MulticastIP))
    announcer = std::make_unique<SapAnnouncer>(
        DescribeStream(stream, announce.SessionName, AnnounceOriginAddress(stream.InterfaceIP)),
        stream.InterfaceIP);
}

void ServiceBody::StopStreaming() {
  announcer.reset();  // the deletion of the stream's announcement goes out first
  if (sendt) sendt->Stop();
}

bool ServiceBody::ReloadSettings() {
  std::lock_guard<std::mutex> lock(SettingsLock());
  const ServiceSettings before = Settings;
  const AnnounceSettings announceBefore = Announce;
  SettingsLoadNotes notes;
  bool loaded = false;
  try {
    loaded = LoadSettings(&notes);
  } catch (const std::exception& e) {
    notes.fileProblem = e.what();
  }
  if (!loaded || !notes.fileProblem.empty()) {
    Settings = before;
    WriteLog("Reload: " +
             (notes.fileProblem.empty() ? SettingsFilePath() + " could not be read"
                                        : notes.fileProblem) +
             "; the settings stay as they were");
    return false;
  }
  for (const std::string& note : notes.values) WriteLog(note);
  Settings.AudioInput = before.AudioInput;  // never in the file
  LoadAnnounceSettings();
  const ServiceSettings& now = Settings;
  const bool changed =
      now.StreamActive != before.StreamActive || now.MulticastIP != before.MulticastIP ||
      now.MulticastPort != before.MulticastPort || now.InterfaceIP != before.InterfaceIP ||
      now.TTL != before.TTL || now.AudioFormat != before.AudioFormat ||
      now.Amplification != before.Amplification || now.DeviceName != before.DeviceName ||
      Announce.SAP != announceBefore.SAP ||
      Announce.SessionName != announceBefore.SessionName;
  WriteLog("Reload: settings read from " + SettingsFilePath() +
           (changed ? "; the stream restarts" : "; the stream is unchanged"));
  return changed;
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
  const auto ping = host.NextWatchdogPing();
  if (ping == std::chrono::steady_clock::time_point::max())
    requestsPosted_.wait(lock, stop, posted);
  else
    requestsPosted_.wait_until(lock, stop, ping, posted);
  if (stop.stop_requested()) return 0;
  return std::exchange(requests_, 0u);
}

void ServiceBody::ServiceExecute(ServiceHost& host) {
  // Requests wake the service thread as they come, from the control connections' threads and
  // the host's signal thread.
  RestartRequested.OnRaise([this] { RequestRestart(); });
  host.OnReloadRequest([this] { Post(kReloadEvent); });
  try {
    RegisterServiceEventSource();
    WriteEventLogEntry("Starting Quillmark Music Service");

    appserver = std::make_unique<ControlServer>(
        [this](const std::string& line, std::string& reply) {
          return ProcessRequest(line, reply, streamStatus_);
        },
        kControlPort);
    appserver->Clients = std::make_unique<ClientList>();
    appserver->InitServer();

    StartStreaming();
    host.ReportReady();
  } catch (const std::exception& e) {
    // The body cannot run: the platform's failure entry, and the service stops.
    const std::string text = std::string("Service failed on execute: ") + e.what();
    WriteEventLogEntry(text);
    WriteLog(text);
    appserver.reset();
    RestartRequested.OnRaise(nullptr);
    host.OnReloadRequest(nullptr);
    ShutdownLogging();
    host.ReportFailure();
    return;
  }

  while (!host.Terminated()) {
    host.FeedWatchdog();
    const unsigned requests = WaitForRequests(host);
    bool restart = (requests & kRestartEvent) != 0;
    if ((requests & kReloadEvent) != 0 && ReloadSettings()) restart = true;
    if (restart) {
      RestartRequested.Take();
      // A handler raises the request in the middle of its step: the stream's lines follow
      // the step's own lines, as they always have.
      { const std::lock_guard<std::mutex> handlerDone(SettingsLock()); }
      StopStreaming();
      try {
        StartStreaming();
      } catch (const std::exception& e) {
        WriteLog(e.what());
      }
    }
  }
  RestartRequested.OnRaise(nullptr);
  host.OnReloadRequest(nullptr);
  host.ReportStopping();
  Shutdown();
}

void ServiceBody::Shutdown() {
  WriteLog("Service stopping...");
  announcer.reset();
  if (sendt) {
    WriteLog("Stopping send thread");
    sendt->RequestStop();
    WriteLog("Waiting for send thread to finish");
    sendt.reset();  // waits until the stream has ended and closed its device
  }
  WriteEventLogEntry("Exiting service");
  WriteLog("Stopping application service");
  // Closes the listeners and every connection and waits until their threads have ended.
  if (appserver) appserver->SetActive(false);
  WriteLog("Freeing application service threads");
  if (appserver && appserver->Clients) {
    {
      std::lock_guard<std::mutex> lock(appserver->Clients->lock);
      appserver->Clients->items.clear();
    }
    appserver->Clients.reset();
  }
  WriteLog("Freeing application service");
  appserver.reset();
  ShutdownLogging();
}

void PrepareService() {
  AppFolder = ExecutableFolder();
  SetDefaultSettings();
  const std::string defaultInterface = GetSubnetBroadcast();
  SettingsLoadNotes loadNotes;
  try {
    LoadSettings(&loadNotes);
  } catch (...) {
    Settings.InterfaceIP = defaultInterface.empty() ? "192.168.0.255" : defaultInterface;
  }
  LoadAnnounceSettings();
  std::string saveError;
  try {
    SaveSettings();
  } catch (const std::exception& e) {
    saveError = e.what();  // a read-only folder: run on with the values in memory
  }
  LoggingEnabled = true;
  InitLogging();
  LogSystemInfo();
  LogStartupBanner();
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
  const std::vector<std::string> lockFolders = InstanceLockFolders();
  try {
    if (CheckAppAlreadyRunning(kServiceInstanceName, true, true, lockFolders)) return 0;
  } catch (const std::exception& e) {
    return InstanceCheckFailed(e);
  }

  const ServiceSwitches sw = ParseServiceSwitches(args);
  if (sw.install || sw.uninstall) {
    UnblockServiceSignals();  // not the service: Ctrl+C ends it as any command
    return sw.install ? InstallService(sw.silent) : UninstallService(sw.silent);
  }
  try {
    if (!HoldInstanceName(kServiceInstanceName, lockFolders)) return 0;
  } catch (const std::exception& e) {
    return InstanceCheckFailed(e);
  }

  PrepareService();
  ServiceBody service;
  return RunServiceHost([&service](ServiceHost& host) { service.ServiceExecute(host); });
}
