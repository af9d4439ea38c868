/*
 * Runs the program entry and the service body that the service host drives. ServiceMain returns
 * early for a running copy or an unheld instance name, and handles the install and uninstall
 * switches. Otherwise PrepareService loads or defaults the global Settings, writes them back and
 * starts logging. RunServiceHost then calls ServiceExecute on the service thread, which polls host
 * requests until the host terminates or isshuttingdown is set.
 */
#include "service/qmmusicmain.h"

#include <chrono>
#include <exception>
#include <thread>

#include "common/globalvars.h"
#include "common/vxlogging.h"
#include "platform/appfolder.h"
#include "platform/eventlog.h"
#include "platform/serviceinstall.h"
#include "platform/singleinstance.h"
#include "streaming/multicastsendthread.h"

namespace {

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

TQuillmarkMusicService::TQuillmarkMusicService() = default;
TQuillmarkMusicService::~TQuillmarkMusicService() = default;

void TQuillmarkMusicService::ServiceExecute(TServiceHost& host) {
  RegisterServiceEventSource();
  WriteEventLogEntry("Starting Quillmark Music Service");
  isshuttingdown = false;

  // Each pass sleeps 50 ms and then handles whatever the host has queued, so a request waits at
  // most about that long. An exception from one pass is logged, and the loop goes on.
  while (!host.Terminated() && !isshuttingdown) {
    Sleep(50);
    try {
      host.ProcessRequests();
    } catch (const std::exception& e) {
      WriteLog(e.what());
    }
  }

  WriteLog("Service stopping...");
  isshuttingdown = true;
  // An event log failure is swallowed here so that ShutdownLogging still runs.
  try {
    WriteEventLogEntry("Exiting service");
  } catch (...) {
  }
  ShutdownLogging();
}

void PrepareService() {
  AppFolder = ExecutableFolder();
  SetDefaultSettings();
  const std::string defaultInterface = GetSubnetBroadcast();
  try {
    LoadSettings();
  } catch (...) {
    Settings.InterfaceIP = defaultInterface.empty() ? "192.168.0.255" : defaultInterface;
  }
  std::string saveError;
  try {
    SaveSettings();
  } catch (const std::exception& e) {
    // Logging starts only after this step, so the message is held here and written after the
    // banner.
    saveError = e.what();  // a read-only folder: run on with the values in memory
  }
  LoggingEnabled = true;
  InitLogging();
  LogSystemInfo();
  LogStartupBanner();
  if (!saveError.empty()) WriteLog(saveError);
}

int ServiceMain(const std::vector<std::string>& args) {
  // Both instance checks end the program with code 0 before the install or uninstall switches are
  // even read.
  if (CheckAppAlreadyRunning(kServiceInstanceName, true, true)) return 0;
  if (!HoldInstanceName(kServiceInstanceName)) return 0;

  const TServiceSwitches sw = ParseServiceSwitches(args);
  if (sw.install) return InstallService(sw.silent);
  if (sw.uninstall) return UninstallService(sw.silent);

  PrepareService();
  TQuillmarkMusicService service;
  return RunServiceHost([&service](TServiceHost& host) { service.ServiceExecute(host); });
}
