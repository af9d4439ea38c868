// Drives the configuration window against the service running on localhost:17551: reads the
// configuration, sets the multicast port given on the command line, presses Update, and
// switches streaming on and off again. The service's device, given on the command line, is
// not in the window's list: it must be selected and stay the service's device after the
// Update. Exit code 0 when every step gave what a user expects.
//   e2e_update <port> <service's device name>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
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

// Lets the window finish what a click started (every wait in it has a deadline).
bool Settle(const TForm1& form) {
  QElapsedTimer clock;
  clock.start();
  while (form.Busy() && clock.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  return !form.Busy();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 3) return 2;
  const QString newPort = QString::fromLocal8Bit(argv[1]);
  const std::string serviceDevice = argv[2];
  std::vector<TMessageBoxCall> boxes;
  SetMessageBoxHook([&](const TMessageBoxCall& call) {
    std::printf("box: %s\n", call.text.c_str());
    boxes.push_back(call);
  });

  TControlClient client(kServiceHost, kControlPort);
  const TLineResult opened =
      WaitForResult([&](TControlClient::TDone done) { client.Open(nullptr, std::move(done)); });
  Expect(opened.ok, "connected");
  ControlClient = &client;
  Expect(WelcomeText.rfind("<VXSERVER>", 0) == 0, "welcome line");
  const TConfigReply config = GetConfigSettings();
  Expect(config.recognised, "configuration reply recognised");
  Expect(Settings.MulticastPort == 9876 && Settings.MulticastIP == "224.10.1.1", "default multicast settings");
  Expect(Settings.DeviceName == serviceDevice, "the service reports its device " + Settings.DeviceName);
  // The service's own list when it gives one; this machine's list stands empty here.
  const auto serviceDevices = GetServiceAudioDevices();
  std::printf("service lists its devices: %s\n", serviceDevices ? "yes" : "no");
  const std::vector<std::string> devices = serviceDevices.value_or(std::vector<std::string>{});

  TForm1 form(ConfiguredAudioInput(config), [devices] { return devices; });
  form.tmAppConnection->stop();
  form.show();
  Expect(form.teMulticastPort->text() == QStringLiteral("9876"), "window shows the service's port");
  Expect(form.StatusPanel1->text() == QStringLiteral("Connected"), "status bar says Connected");
  Expect(form.cbAudioInput->currentText().toStdString() == serviceDevice, "the service's device is selected");

  form.teMulticastPort->setText(newPort);
  form.btnUpdateClick();
  Expect(Settle(form), "Update came to an end");
  Expect(boxes.size() == 1 && boxes[0].text == "Updated settings", "Update answered with Updated settings");
  Expect(Settings.MulticastPort == newPort.toInt(), "the window keeps the accepted port");

  boxes.clear();
  form.lblStatusClick();
  Expect(Settle(form), "switching on came to an end");
  Expect(boxes.empty() && Settings.StreamActive && form.lblStatus->text() == QStringLiteral("Active"),
         "streaming switched on");
  form.lblStatusClick();
  Expect(Settle(form), "switching off came to an end");
  Expect(boxes.empty() && !Settings.StreamActive &&
             form.lblStatus->text() == QStringLiteral("Inactive. Click here to Enable Streaming"),
         "streaming switched off");

  // A second configuration read reports the new port and the device the user did not touch.
  Settings = TServiceSettings{};
  Expect(GetConfigSettings().recognised && Settings.MulticastPort == newPort.toInt(),
         "the service reports the new port");
  Expect(Settings.DeviceName == serviceDevice, "the service keeps its device " + Settings.DeviceName);

  ControlClient = nullptr;
  return failures == 0 ? 0 : 1;
}
