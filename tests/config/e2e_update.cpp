// Drives the configuration window against the service running on localhost:17551: reads the
// configuration, sets the multicast port given on the command line, presses Update, and
// switches streaming on and off again. The service's device, given on the command line, is
// not in the window's list: it must be selected and stay the service's device after the
// Update. Exit code 0 when every step gave what a user expects.
//   e2e_update <port> <service's device name>
// With "hang" first, the service (process id given) has been stopped with SIGSTOP: the system
// still accepts connections for it and nothing answers. The window must stay usable, say it is
// not connected, and once the driver lets the service go on (SIGCONT), take the service's
// configuration and carry an Update of the port.
//   e2e_update hang <service's process id> <port> <service's device name>
// With "choose", the window picks the named device (UTF-8, one the service lists) and sends
// it with Update; the service must then report it as its device.
//   e2e_update choose <device name>
// With "answers", the program reads the service's configuration and device list, and the
// service's device must be the one given (a long name, whole).
//   e2e_update answers <device name>
// With "refused", port 17551 is held by a program of another user: the program must refuse
// to talk to it and say who holds the port.
//   e2e_update refused <that user's name>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/settings.h"
#include "config/control_client.h"
#include "config/message_box.h"
#include "config/main_window.h"
#include "config/program.h"
#include "loop_clock.h"

namespace {

int failures = 0;

void Expect(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok) ++failures;
}

// Lets the window finish what a click started (every wait in it has a deadline).
bool Settle(const MainWindow& form) {
  QElapsedTimer clock;
  clock.start();
  while (form.Busy() && clock.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  return !form.Busy();
}

// The service is stopped; see the head of this file.
int RunAgainstStoppedService(pid_t service, const QString& newPort, const std::string& serviceDevice,
                             std::vector<MessageBoxCall>& boxes) {
  LoopClock clock;

  ControlClient client(kServiceHost, kControlPort);
  const LineResult opened =
      WaitForResult([&](ControlClient::Done done) { client.Open(nullptr, std::move(done)); });
  Expect(opened.reached && !opened.ok, "connection accepted, no welcome line (" + opened.error + ")");
  MainWindow form(client, {}, ServiceSettings{}, {}, [] { return std::vector<std::string>{}; });
  form.StopConnectionChecks();
  form.ShowServiceState(ConfigReply{});
  form.show();
  Expect(form.Controls().connectionText->text() == QString::fromLatin1(kNotConnectedText), "status bar says not connected");

  form.Controls().multicastPortEdit->setText(newPort);
  form.Controls().packetSizeEdit->setText("320");
  form.SendUpdate();
  Expect(Settle(form), "Update came to an end");
  Expect(boxes.size() == 1 && boxes[0].text == kUpdateNotConnectedText, "Update says not connected");
  const qint64 waited = clock.Stop();
  const qint64 longestGap = clock.LongestGap();
  std::printf("stopped service: start and Update gave up after %lld ms in all, %zu event-loop ticks meanwhile, "
              "longest gap %lld ms\n",
              static_cast<long long>(waited), clock.Ticks(), static_cast<long long>(longestGap));
  // Judged against the wait itself: the loop never stood still for a fifth of it.
  Expect(longestGap * 5 < waited, "the event loop kept running while the service did not answer");

  kill(service, SIGCONT);
  clock.Restart();
  while (clock.Elapsed() < 30000 && form.Controls().audioInputList->currentText().toStdString() != serviceDevice) {
    form.CheckConnection();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  std::printf("service went on: the window had its configuration after %lld ms\n",
              static_cast<long long>(clock.Elapsed()));
  Expect(form.Controls().connectionText->text() == QString::fromLatin1(kConnectedText), "status bar says Connected");
  Expect(form.Controls().multicastPortEdit->text() == QStringLiteral("9876"), "the window took the service's port");
  Expect(form.Controls().audioInputList->currentText().toStdString() == serviceDevice, "the service's device is selected");

  boxes.clear();
  form.Controls().multicastPortEdit->setText(newPort);
  form.SendUpdate();
  Expect(Settle(form), "Update came to an end");
  Expect(boxes.size() == 1 && boxes[0].text == "Updated settings", "Update answered with Updated settings");
  return failures == 0 ? 0 : 1;
}

// The window picks a device of the service's list by its name and sends it.
int ChooseDevice(const std::string& device, std::vector<MessageBoxCall>& boxes) {
  ControlClient client(kServiceHost, kControlPort);
  const LineResult opened =
      WaitForResult([&](ControlClient::Done done) { client.Open(nullptr, std::move(done)); });
  Expect(opened.ok, "connected");
  ServiceSettings settings;
  const ConfigReply config = GetConfigSettings(client, settings);
  Expect(config.recognised, "configuration reply recognised");
  const auto serviceDevices = GetServiceAudioDevices(client);
  Expect(serviceDevices.has_value(), "the service lists its devices");
  const std::vector<std::string> devices = serviceDevices.value_or(std::vector<std::string>{});
  Expect(std::find(devices.begin(), devices.end(), device) != devices.end(),
         "the service lists " + device + " whole");

  MainWindow form(client, {}, settings, ConfiguredAudioInput(config, settings), [devices] { return devices; });
  form.StopConnectionChecks();
  form.show();
  QComboBox* list = form.Controls().audioInputList;
  const int index = list->findText(QString::fromUtf8(device.c_str()), Qt::MatchExactly);
  Expect(index > 0, "the window lists " + device);
  list->setCurrentIndex(index);
  form.SendUpdate();
  Expect(Settle(form), "Update came to an end");
  Expect(boxes.size() == 1 && boxes[0].text == "Updated settings", "Update answered with Updated settings");

  settings = ServiceSettings{};
  const bool recognised = GetConfigSettings(client, settings).recognised;
  Expect(recognised && settings.DeviceName == device, "the service reports the chosen device: " + settings.DeviceName);
  return failures == 0 ? 0 : 1;
}

// The program reads what the service reports, however long.
int Answers(const std::string& device) {
  ControlClient client(kServiceHost, kControlPort);
  const LineResult opened =
      WaitForResult([&](ControlClient::Done done) { client.Open(nullptr, std::move(done)); });
  Expect(opened.ok, "connected");
  ServiceSettings settings;
  Expect(GetConfigSettings(client, settings).recognised, "configuration reply recognised");
  Expect(settings.DeviceName == device,
         "the service's device comes whole (" + std::to_string(settings.DeviceName.size()) + " bytes)");
  Expect(GetServiceAudioDevices(client).has_value(), "the device list is read");
  return failures == 0 ? 0 : 1;
}

// The program's start against a port held by a program of another user.
int RefusedListener(const std::string& holder, std::vector<MessageBoxCall>& boxes) {
  ControlClient client(kServiceHost, kControlPort);
  const LineResult opened =
      WaitForResult([&](ControlClient::Done done) { client.Open(nullptr, std::move(done)); });
  Expect(opened.foreign && !opened.ok && !client.Connected(), "the connection is refused: " + opened.error);
  Expect(opened.error.find("user " + holder + " (uid ") != std::string::npos, "the reason names " + holder);

  Expect(RunConfigProgram(kControlPort) == 0, "the program ends");
  Expect(boxes.size() == 1 && boxes[0].icon == MessageIcon::Warning &&
             boxes[0].text.rfind(kNotTheServiceText, 0) == 0 &&
             boxes[0].text.find("user " + holder + " (uid ") != std::string::npos,
         "one warning names who holds the port");
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc == 3 && std::string(argv[1]) == "answers") return Answers(argv[2]);
  if (argc == 3 && (std::string(argv[1]) == "choose" || std::string(argv[1]) == "refused")) {
    std::vector<MessageBoxCall> boxes;
    SetMessageBoxHook([&](const MessageBoxCall& call) {
      std::printf("box: %s\n", call.text.c_str());
      boxes.push_back(call);
    });
    return std::string(argv[1]) == "choose" ? ChooseDevice(argv[2], boxes) : RefusedListener(argv[2], boxes);
  }
  if (argc == 5 && std::string(argv[1]) == "hang") {
    std::vector<MessageBoxCall> boxes;
    SetMessageBoxHook([&](const MessageBoxCall& call) {
      std::printf("box: %s\n", call.text.c_str());
      boxes.push_back(call);
    });
    return RunAgainstStoppedService(static_cast<pid_t>(std::stol(argv[2])), QString::fromLocal8Bit(argv[3]),
                                    argv[4], boxes);
  }
  if (argc < 3) return 2;
  const QString newPort = QString::fromLocal8Bit(argv[1]);
  const std::string serviceDevice = argv[2];
  std::vector<MessageBoxCall> boxes;
  SetMessageBoxHook([&](const MessageBoxCall& call) {
    std::printf("box: %s\n", call.text.c_str());
    boxes.push_back(call);
  });

  ControlClient client(kServiceHost, kControlPort);
  const LineResult opened =
      WaitForResult([&](ControlClient::Done done) { client.Open(nullptr, std::move(done)); });
  Expect(opened.ok, "connected");
  Expect(WelcomeText.rfind("<VXSERVER>", 0) == 0, "welcome line");
  ServiceSettings settings;
  const ConfigReply config = GetConfigSettings(client, settings);
  Expect(config.recognised, "configuration reply recognised");
  Expect(settings.MulticastPort == 9876 && settings.MulticastIP == "224.10.1.1", "default multicast settings");
  Expect(settings.DeviceName == serviceDevice, "the service reports its device " + settings.DeviceName);
  // The service's own list when it gives one; this machine's list stands empty here.
  const auto serviceDevices = GetServiceAudioDevices(client);
  std::printf("service lists its devices: %s\n", serviceDevices ? "yes" : "no");
  const std::vector<std::string> devices = serviceDevices.value_or(std::vector<std::string>{});

  MainWindow form(client, {}, settings, ConfiguredAudioInput(config, settings), [devices] { return devices; });
  form.StopConnectionChecks();
  form.show();
  Expect(form.Controls().multicastPortEdit->text() == QStringLiteral("9876"), "window shows the service's port");
  Expect(form.Controls().connectionText->text() == QStringLiteral("Connected"), "status bar says Connected");
  Expect(form.Controls().audioInputList->currentText().toStdString() == serviceDevice, "the service's device is selected");

  form.Controls().multicastPortEdit->setText(newPort);
  form.SendUpdate();
  Expect(Settle(form), "Update came to an end");
  Expect(boxes.size() == 1 && boxes[0].text == "Updated settings", "Update answered with Updated settings");
  Expect(form.SettingsCopy().MulticastPort == newPort.toInt(), "the window keeps the accepted port");

  boxes.clear();
  form.ToggleStreaming();
  Expect(Settle(form), "switching on came to an end");
  Expect(boxes.empty() && form.SettingsCopy().StreamActive && form.Controls().streamStatusLabel->text() == QStringLiteral("Active"),
         "streaming switched on");
  form.ToggleStreaming();
  Expect(Settle(form), "switching off came to an end");
  Expect(boxes.empty() && !form.SettingsCopy().StreamActive &&
             form.Controls().streamStatusLabel->text() == QStringLiteral("Inactive. Click here to Enable Streaming"),
         "streaming switched off");

  // A second configuration read reports the new port and the device the user did not touch.
  settings = ServiceSettings{};
  Expect(GetConfigSettings(client, settings).recognised && settings.MulticastPort == newPort.toInt(),
         "the service reports the new port");
  Expect(settings.DeviceName == serviceDevice, "the service keeps its device " + settings.DeviceName);

  return failures == 0 ? 0 : 1;
}
