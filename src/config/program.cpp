#include "config/program.h"

#include <memory>

#include <QApplication>

#include "common/globalvars.h"
#include "config/globalclient.h"
#include "config/messagebox.h"
#include "config/multicastmusic.h"
#include "platform/appfolder.h"
#include "platform/singleinstance.h"

int RunConfigProgram(unsigned short port) {
  // A running copy holds the name: end without a word.
  if (CheckAppAlreadyRunning(kConfigInstanceName, true, true)) return 0;
  if (!HoldInstanceName(kConfigInstanceName)) return 0;
  AppFolder = ExecutableFolder();

  auto client = std::make_unique<TControlClient>(kServiceHost, port);
  try {
    client->Connect();
  } catch (const std::exception&) {
    ShowMessageBox(TMessageIcon::Warning, kUnableToConnectText);
    return 0;
  }
  ControlClient = client.get();
  ReceiveResponse(WelcomeText);
  const TConfigReply config = GetConfigSettings();

  {
    TForm1 form(ConfiguredAudioInput(config));
    form.show();
    QApplication::exec();
  }
  ControlClient = nullptr;
  return 0;
}
