#include "service/service_body.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "common/settings.h"
#include "common/settings_store.h"
#include "platform/capture.h"
#include "common/protocol.h"
#include "common/log.h"
#include "control/control_server.h"
#include "platform/app_folder.h"
#include "platform/event_log.h"
#include "platform/service_install.h"
#include "platform/single_instance.h"
#include "common/stream_sdp.h"
#include "streaming/stream_supervisor.h"
#include "streaming/sap_announcer.h"

namespace {

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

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

}  // namespace

ServiceBody::ServiceBody(SettingsStore& settings)
    : settings_(settings),
      handlers_(CommandContext{settings, [] { return CurrentStreamState.load(); }, [] { return GetAudioDevices(); }}) {
  settings_.SetChangeListener([this](bool restart) {
    if (restart) restartRequested_ = true;
  });
}

ServiceBody::~ServiceBody() { settings_.SetChangeListener(nullptr); }

void ServiceBody::StartStreaming() {
  const ServiceSettings stream = settings_.Snapshot();
  if (!stream.StreamActive) return;
  // The controller this one replaces has finished; releasing it joins its thread.
  StreamEnvironment environment;
  environment.deviceName = stream.DeviceName;
  sendt = StreamSupervisor::CreateIt(stream.MulticastIP, stream.MulticastPort, stream.InterfaceIP,
                                     stream.TTL, stream.AudioFormat, "", false,
                                     stream.Amplification, true, environment);
  if (stream.AnnounceSAP && IsIPv4MulticastText(stream.MulticastIP))
    announcer = std::make_unique<SapAnnouncer>(
        DescribeStream(stream, EffectiveSessionName(stream), AnnounceOriginAddress(stream.InterfaceIP)),
        stream.InterfaceIP);
}

void ServiceBody::StopStreaming() {
  announcer.reset();  // the deletion of the stream's announcement goes out first
  if (!sendt) return;
  sendt->lstopped = true;
  // A restart waits here for the old stream to close its device; a short poll keeps the gap
  // before the new stream small.
  while (!sendt->lsendfinished) Sleep(5);
  try {
    sendt->Terminate();
  } catch (...) {
  }
}

bool ServiceBody::ReloadSettings() {
  SettingsLoadNotes notes;
  bool restart = false;
  if (!settings_.Reload(notes, restart)) {
    WriteLog("Reload: " +
             (notes.fileProblem.empty() ? settings_.FilePath() + " could not be read" : notes.fileProblem) +
             "; the settings stay as they were");
    return false;
  }
  for (const std::string& note : notes.values) WriteLog(note);
  WriteLog("Reload: settings read from " + settings_.FilePath() +
           (restart ? "; the stream restarts" : "; the stream is unchanged"));
  return restart;
}

void ServiceBody::ServiceExecute(ServiceHost& host) {
  try {
    RegisterServiceEventSource();
    WriteEventLogEntry("Starting Quillmark Music Service");
    isshuttingdown = false;

    appserver = std::make_unique<ControlServer>(
        [this](const std::string& line, std::string& reply) { return handlers_.ProcessRequest(line, reply); },
        kControlPort);
    appserver->Clients = std::make_unique<ClientList>();
    appserver->InitServer();

    StartStreaming();
    host.ReportReady();
  } catch (const std::exception& e) {
    // The body cannot run: the platform's failure entry, and the service stops.
    const std::string text = std::string("Service failed on execute: ") + e.what();
    try {
      WriteEventLogEntry(text);
    } catch (...) {
    }
    WriteLog(text);
    appserver.reset();
    ShutdownLogging();
    host.ReportFailure();
    return;
  }

  while (!host.Terminated() && !isshuttingdown) {
    Sleep(50);
    if (host.TakeReloadRequest() && ReloadSettings()) restartRequested_ = true;
    if (restartRequested_.exchange(false)) {
      StopStreaming();
      try {
        StartStreaming();
      } catch (const std::exception& e) {
        WriteLog(e.what());
      }
    }
    try {
      host.ProcessRequests();
    } catch (const std::exception& e) {
      WriteLog(e.what());
    }
  }
  host.ReportStopping();
  Shutdown();
}

void ServiceBody::Shutdown() {
  try {
    WriteLog("Service stopping...");
  } catch (...) {
  }
  isshuttingdown = true;
  announcer.reset();
  try {
    if (sendt) {
      WriteLog("Stopping send thread");
      sendt->lstopped = true;
    }
  } catch (...) {
  }
  try {
    if (sendt) {
      WriteLog("Waiting for send thread to finish");
      while (!sendt->lsendfinished) Sleep(50);
      sendt.reset();
    }
  } catch (...) {
  }
  try {
    WriteEventLogEntry("Exiting service");
  } catch (...) {
  }
  try {
    WriteLog("Stopping application service");
    if (appserver) appserver->SetActive(false);
  } catch (...) {
  }
  try {
    WriteLog("Freeing application service threads");
    if (appserver && appserver->Clients) {
      {
        std::lock_guard<std::mutex> lock(appserver->Clients->lock);
        appserver->Clients->items.clear();
      }
      appserver->Clients.reset();
    }
  } catch (...) {
  }
  Sleep(100);
  try {
    WriteLog("Freeing application service");
    appserver.reset();
  } catch (...) {
  }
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

  const std::string appFolder = ExecutableFolder();
  SettingsStore settings(appFolder + kSettingsFileName);
  PrepareService(settings, appFolder);
  ServiceBody service(settings);
  return RunServiceHost([&service](ServiceHost& host) { service.ServiceExecute(host); });
}
