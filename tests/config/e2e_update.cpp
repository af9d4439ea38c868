// Drives the configuration window against the service running on localhost:17551: reads the
// configuration, sets the multicast port given on the command line, presses Update, and
// switches streaming on and off again. Exit code 0 when every step gave what a user expects.
//   e2e_update <port>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include <cstdio>
#include <string>
#include <vector>

#include "common/globalvars.h"
#include "config/globalclient.h"
#include "config/messagebox.h"
#include "config/multicastmusic.h"

namespace {

int failures = 0;

void Expect(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok) ++failures;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) return 2;
  const QString newPort = QString::fromLocal8Bit(argv[1]);
  std::vector<TMessageBoxCall> boxes;
  SetMessageBoxHook([&](const TMessageBoxCall& call) {
    std::printf("box: %s\n", call.text.c_str());
    boxes.push_back(call);
  });

  TControlClient client(kServiceHost, kControlPort);
  client.Connect();
  ControlClient = &client;
  ReceiveResponse(WelcomeText);
  Expect(WelcomeText.rfind("<VXSERVER>", 0) == 0, "welcome line");
  const TConfigReply config = GetConfigSettings();
  Expect(config.recognised, "configuration reply recognised");
  Expect(Settings.MulticastPort == 9876 && Settings.MulticastIP == "224.10.1.1", "default multicast settings");

  TForm1 form(ConfiguredAudioInput(config), [] { return std::vector<std::string>{}; });
  form.tmAppConnection->stop();
  form.show();
  Expect(form.teMulticastPort->text() == QStringLiteral("9876"), "window shows the service's port");
  Expect(form.StatusPanel1->text() == QStringLiteral("Connected"), "status bar says Connected");

  form.teMulticastPort->setText(newPort);
  form.btnUpdateClick();
  Expect(boxes.size() == 1 && boxes[0].text == "Updated settings", "Update answered with Updated settings");
  Expect(Settings.MulticastPort == newPort.toInt(), "the window keeps the accepted port");

  boxes.clear();
  form.lblStatusClick();
  Expect(boxes.empty() && Settings.StreamActive && form.lblStatus->text() == QStringLiteral("Active"),
         "streaming switched on");
  form.lblStatusClick();
  Expect(boxes.empty() && !Settings.StreamActive &&
             form.lblStatus->text() == QStringLiteral("Inactive. Click here to Enable Streaming"),
         "streaming switched off");

  // A second configuration read reports the new port.
  Settings = TServiceSettings{};
  Expect(GetConfigSettings().recognised && Settings.MulticastPort == newPort.toInt(),
         "the service reports the new port");

  ControlClient = nullptr;
  return failures == 0 ? 0 : 1;
}
