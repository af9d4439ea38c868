#include "config/program.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>

#include "common/globalvars.h"
#include "config/globalclient.h"
#include "config/messagebox.h"
#include "config/multicastmusic.h"
#include "platform/appfolder.h"
#include "platform/singleinstance.h"

int RunConfigProgram(unsigned short port) {
  // A running copy holds the name: end without a word.
  try {
    const std::vector<std::string> lockFolders = {RuntimeFolder()};
    if (CheckAppAlreadyRunning(kConfigInstanceName, true, true, lockFolders)) return 0;
    if (!HoldInstanceName(kConfigInstanceName, lockFolders)) return 0;
  } catch (const std::exception&) {
    // No place for the lock: the window is of use all the same.
  }
  AppFolder = ExecutableFolder();

  // No window exists yet: the start waits for the service, each step within its deadline.
  auto client = std::make_unique<TControlClient>(kServiceHost, port);
  const TLineResult opened =
      WaitForResult([&](TControlClient::TDone done) { client->Open(nullptr, std::move(done)); });
  if (!opened.reached) {
    ShowMessageBox(TMessageIcon::Warning, kUnableToConnectText);
    return 0;
  }
  // A service that does not greet leaves the program unconnected; the window opens all the same.
  if (!opened.ok) ShowMessageBox(TMessageIcon::Warning, "Error receiving response: " + opened.error);
  ControlClient = client.get();
  const TConfigReply config = GetConfigSettings();
  // The service's own devices when it lists them; this machine's otherwise (older service).
  TForm1::TDeviceLister devices;
  if (std::optional<std::vector<std::string>> list = GetServiceAudioDevices())
    devices = [list = std::move(*list)] { return list; };

  {
    TForm1 form(ConfiguredAudioInput(config), std::move(devices));
    form.ShowServiceState(config);
    form.show();
    QApplication::exec();
  }
  ControlClient = nullptr;
  return 0;
}
