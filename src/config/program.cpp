#include "config/program.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>

#include "common/settings.h"
#include "config/control_client.h"
#include "config/message_box.h"
#include "config/main_window.h"
#include "platform/app_folder.h"
#include "platform/single_instance.h"

int RunConfigProgram(unsigned short port) {
  // A running copy holds the name: end without a word.
  try {
    const std::vector<std::string> lockFolders = {RuntimeFolder()};
    if (CheckAppAlreadyRunning(kConfigInstanceName, true, true, lockFolders)) return 0;
    if (!HoldInstanceName(kConfigInstanceName, lockFolders)) return 0;
  } catch (const std::exception&) {
    // No place for the lock: the window is of use all the same.
  }
  // No window exists yet: the start waits for the service, each step within its deadline.
  ControlClient client(kServiceHost, port);
  const LineResult opened = WaitForResult([&](ControlClient::Done done) { client.Open(nullptr, std::move(done)); });
  if (opened.foreign) {
    ShowMessageBox(MessageIcon::Warning, kNotTheServiceText + opened.error);
    return 0;
  }
  if (!opened.reached) {
    ShowMessageBox(MessageIcon::Warning, kUnableToConnectText);
    return 0;
  }
  // A service that does not greet leaves the program unconnected; the window opens all the same.
  if (!opened.ok) ShowMessageBox(MessageIcon::Warning, kErrorReceivingText + opened.error);
  ServiceSettings settings;
  const ConfigReply config = GetConfigSettings(client, settings);
  // The service's own devices when it lists them; this machine's otherwise (older service).
  MainWindow::DeviceLister devices;
  if (std::optional<std::vector<std::string>> list = GetServiceAudioDevices(client))
    devices = [list = std::move(*list)] { return list; };
  // The channel count of the music formats, from the service's settings table (none from an
  // older service, which does not list it).
  const std::optional<std::int32_t> channels = GetServiceChannels(client);

  MainWindow form(client, ExecutableFolder(), settings, ConfiguredAudioInput(config, settings), std::move(devices));
  form.ShowServiceState(config);
  form.ShowServiceChannels(channels);
  form.show();
  QApplication::exec();
  return 0;
}
