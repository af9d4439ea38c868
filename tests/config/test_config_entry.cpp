// The configuration program from its start: one function per process, because the program
// holds its single-instance name until the process ends. Run as
//   test_config_entry <function>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QRadioButton>
#include <QTimer>
#include <QtTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/settings.h"
#include "config/control_client.h"
#include "config/message_box.h"
#include "config/main_window.h"
#include "config/program.h"
#include "platform/app_folder.h"
#include "platform/capture.h"
#include "platform/single_instance.h"
#include "loop_clock.h"
#include "scripted_server.h"

namespace {

// A loopback port that nothing listens on.
unsigned short UnusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // addr is value-initialised, so its port is zero and bind lets the kernel pick a free loopback
  // port. getsockname reads that port back, and once the socket is closed nothing listens there,
  // so a connect to it is refused.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Answers GETCONFIGSETTINGS with a fixed configuration. Every other command, LISTAUDIODEVICES and
// GETSETTINGS included, gets the plain success status, so the window receives no device list and
// no settings table from this service.
ScriptedServer::Answer AnswerConfig(const std::string& request) {
  const std::string command = ScriptedServer::CommandOf(request);
  if (command != "GETCONFIGSETTINGS") return {ScriptedServer::Reply(command, ScriptedServer::kSuccess)};
  return {ScriptedServer::Reply(
      command,
      "<REPLY OSTATUS=\"O\" MULTICASTIP=\"239.1.1.1\" MULTICASTPORT=\"5004\" INTERFACEIP=\"10.0.0.255\" "
      "TTL=\"32\" AUDIOFILTER=\"NONE\" PACKETSIZE=\"320\" STREAMACTIVE=\"True\" AUDIOINPUT=\"\" "
      "AMPLIFICATION=\"90\" AUDIOFORMAT=\"0\"/>")};
}

// A service that lists its own devices, captures from one that is not among them, and waits
// for that device to deliver.
ScriptedServer::Answer AnswerHeadlessService(const std::string& request) {
  const std::string command = ScriptedServer::CommandOf(request);
  // Two devices are listed, while AUDIOINPUT and DEVICENAME name a third, so the window must add
  // the service's own device after the listed ones.
  if (command == "LISTAUDIODEVICES")
    return {ScriptedServer::Reply(
        command, "<DEVICES COUNT=\"2\"><DEVICE NAME=\"HDA Intel PCH, ALC892 Analog\"/>"
                 "<DEVICE NAME=\"USB Audio CODEC\"/></DEVICES>")};
  if (command != "GETCONFIGSETTINGS") return {ScriptedServer::Reply(command, ScriptedServer::kSuccess)};
  return {ScriptedServer::Reply(
      command,
      "<REPLY OSTATUS=\"O\" MULTICASTIP=\"239.1.1.1\" MULTICASTPORT=\"5004\" INTERFACEIP=\"10.0.0.255\" "
      "TTL=\"32\" AUDIOFILTER=\"NONE\" PACKETSIZE=\"320\" STREAMACTIVE=\"True\" AUDIOINPUT=\"Line 2\" "
      "AMPLIFICATION=\"90\" AUDIOFORMAT=\"0\" DEVICENAME=\"Line 2\" STREAMSTATE=\"Waiting\"/>")};
}

// A service of today streaming Opus in one channel: its settings table says so.
ScriptedServer::Answer AnswerMonoOpusService(const std::string& request) {
  const std::string command = ScriptedServer::CommandOf(request);
  // The settings table is the default one changed to Opus with one channel, built with
  // BuildSettingsReply. GETCONFIGSETTINGS still answers separately, so the test shows which reply
  // the window takes the channel count from.
  if (command == "GETSETTINGS") {
    ServiceSettings settings = DefaultSettings();
    settings.AudioFormat = opus;
    settings.Channels = 1;
    return {ScriptedServer::Reply(command, BuildSettingsReply(settings))};
  }
  if (command != "GETCONFIGSETTINGS") return {ScriptedServer::Reply(command, ScriptedServer::kSuccess)};
  return {ScriptedServer::Reply(
      command,
      "<REPLY OSTATUS=\"O\" MULTICASTIP=\"239.1.1.1\" MULTICASTPORT=\"5004\" INTERFACEIP=\"10.0.0.255\" "
      "TTL=\"32\" AUDIOFILTER=\"NONE\" PACKETSIZE=\"320\" STREAMACTIVE=\"True\" AUDIOINPUT=\"\" "
      "AMPLIFICATION=\"90\" AUDIOFORMAT=\"8\"/>")};
}

// Item texts in list order, so a whole combo box, order included, compares in one QCOMPARE.
QStringList Entries(const QComboBox* box) {
  QStringList entries;
  for (int i = 0; i < box->count(); ++i) entries << box->itemText(i);
  return entries;
}

// Returns the first visible top-level MainWindow, or null. A window that exists but is not yet
// shown counts as absent, which is what tells RunAndLook that the start has finished.
MainWindow* ShownMainWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* form = qobject_cast<MainWindow*>(w); form != nullptr && form->isVisible()) return form;
  return nullptr;
}

// Runs the configuration program against port; once its main window is up, look() reads it
// and the window is closed, which ends the program. The program's exit code; 1 when no window
// came within limitMs.
int RunAndLook(unsigned short port, const std::function<void(MainWindow&)>& look, qint64 limitMs = 10000) {
  QElapsedTimer clock;
  clock.start();
  QTimer poll;
  // Fires every 20 ms inside the event loop that RunConfigProgram runs. The timer is stopped
  // before look(), so look runs once only even while the window is closing.
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (clock.elapsed() > limitMs) QApplication::exit(1);
    MainWindow* form = ShownMainWindow();
    if (form == nullptr) return;
    poll.stop();
    look(*form);
    form->CloseWindow();
  });
  poll.start(20);
  // Blocks until the program's event loop ends. clock and poll live in this frame for the whole
  // run, which is why the lambda may capture them by reference.
  return RunConfigProgram(port);
}

}  // namespace

// boxes_ keeps every message box call in the order it was made, so each slot can check after the
// run how many boxes came and with what text, icon and position.
class TestConfigEntry : public QObject {
  Q_OBJECT
  std::vector<MessageBoxCall> boxes_;

private slots:
  // QtTest runs init before each slot, so the hook is in place before any start. boxes_ is not
  // cleared here, which relies on each slot running in its own process.
  void init() {
    SetMessageBoxHook([this](const MessageBoxCall& call) { boxes_.push_back(call); });
  }

  void unableToConnect() {
    // An unreachable service is no error exit: the program returns 0 after one warning box shown
    // without a position, and no main window appears.
    QCOMPARE(RunConfigProgram(UnusedPort()), 0);
    QCOMPARE(boxes_.size(), std::size_t(1));
    QCOMPARE(boxes_[0].text, std::string("Unable to connect to Quillmark Background Music Service.\r"
                                         "Make sure that the service is running and any firewalls are open "
                                         "for TCP communication on port 17551"));
    QCOMPARE(boxes_[0].icon, MessageIcon::Warning);
    QVERIFY(!boxes_[0].position);
    QVERIFY(ShownMainWindow() == nullptr);
  }

  void startsWindowFromConfiguration() {
    ScriptedServer server(AnswerConfig);
    QString shownPort;
    QString shownStatus;
    QString shownConnection;
    std::string helpFile;
    bool stereoTicked = false;
    bool stereoEnabled = true;
    // look only copies what the window shows into locals. The checks come after the run because a
    // QCOMPARE inside look would return from the lambda, not from the slot.
    QCOMPARE(RunAndLook(server.Port(),
                        [&](MainWindow& form) {
                          helpFile = form.HelpFilePath();
                          shownPort = form.Controls().multicastPortEdit->text();
                          shownStatus = form.Controls().streamStatusLabel->text();
                          shownConnection = form.Controls().connectionText->text();
                          stereoTicked = form.Controls().stereoBox->isChecked();
                          stereoEnabled = form.Controls().stereoBox->isEnabled();
                        }),
             0);
    QCOMPARE(shownPort, QStringLiteral("5004"));
    QCOMPARE(shownStatus, QStringLiteral("Active"));
    QCOMPARE(shownConnection, QStringLiteral("Connected"));
    // The service does not list its settings: the channel count stays stereo, disabled.
    QVERIFY(stereoTicked);
    QVERIFY(!stereoEnabled);
    // The start sends exactly three requests, in this order: configuration, device list, settings
    // table. A different order or an extra request fails here.
    QCOMPARE(server.Requests(),
             (std::vector<std::string>{kConfigRequest,
                                       "<VXAPPCLIENT><VXOBJECTCOUNT NAME=\"MAIN\"/>"
                                       "<VXCOMMAND NAME=\"LISTAUDIODEVICES\"/></VXAPPCLIENT>",
                                       "<VXAPPCLIENT><VXOBJECTCOUNT NAME=\"MAIN\"/>"
                                       "<VXCOMMAND NAME=\"GETSETTINGS\"/></VXAPPCLIENT>"}));
    QVERIFY(boxes_.empty());
    // The help file is looked for beside the program.
    QCOMPARE(helpFile, ExecutableFolder() + "zenthra.html");
  }

  void listsServiceDevicesAndKeepsItsDevice() {
    ScriptedServer server(AnswerHeadlessService);
    QStringList entries;
    QString selected;
    QString shownStatus;
    QCOMPARE(RunAndLook(server.Port(),
                        [&](MainWindow& form) {
                          entries = Entries(form.Controls().audioInputList);
                          selected = form.Controls().audioInputList->currentText();
                          shownStatus = form.Controls().streamStatusLabel->text();
                        }),
             0);
    // The default entry comes first, then the service's devices in the service's order, then the
    // configured device the service did not list.
    QCOMPARE(entries, (QStringList{"Default Recording Device", "HDA Intel PCH, ALC892 Analog", "USB Audio CODEC",
                                   "Line 2"}));
    QCOMPARE(selected, QStringLiteral("Line 2"));
    QCOMPARE(shownStatus, QStringLiteral("Waiting"));
    QVERIFY(boxes_.empty());
  }

  void olderServiceGivesOwnDeviceList() {
    // LISTAUDIODEVICES is answered with the plain success: this machine's devices are listed.
    ScriptedServer server(AnswerConfig);
    QStringList entries;
    QCOMPARE(RunAndLook(server.Port(), [&](MainWindow& form) { entries = Entries(form.Controls().audioInputList); }), 0);
    QStringList own{"Default Recording Device"};
    // With only a success status to LISTAUDIODEVICES, the window falls back to GetAudioDevices of
    // this same process after the default entry, so the expected list is built from that call.
    for (const std::string& name : GetAudioDevices()) own << QString::fromStdString(name);
    QCOMPARE(entries, own);
    // The device request is still sent, as the second of the three.
    QCOMPARE(server.Requests().size(), std::size_t(3));
    QCOMPARE(ScriptedServer::CommandOf(server.Requests().at(1)), std::string("LISTAUDIODEVICES"));
  }

  void readsServiceChannelCount() {
    ScriptedServer server(AnswerMonoOpusService);
    bool opusShown = false;
    bool stereoTicked = true;
    bool stereoEnabled = false;
    QCOMPARE(RunAndLook(server.Port(),
                        [&](MainWindow& form) {
                          opusShown = form.Controls().opusButton->isChecked();
                          stereoTicked = form.Controls().stereoBox->isChecked();
                          stereoEnabled = form.Controls().stereoBox->isEnabled();
                        }),
             0);
    // Opus is ticked and stereo is unticked but enabled: the one-channel GETSETTINGS table
    // decides. In startsWindowFromConfiguration no table came, and the box stayed ticked and
    // disabled.
    QVERIFY(opusShown);
    QVERIFY(!stereoTicked);
    QVERIFY(stereoEnabled);
    QVERIFY(boxes_.empty());
  }

  void silentServiceGivesUnconnectedWindow() {
    // The service accepts and never sends its welcome line.
    ScriptedServer server([](const std::string&) { return ScriptedServer::Answer{}; }, 0, false);
    // The LoopClock figures are reported as the time to the window, the event-loop ticks before it
    // and the longest gap between ticks, as the qInfo line below names them.
    LoopClock clock;
    qint64 windowAt = -1;
    QString shownConnection;
    QString shownPort;
    // The limit is raised to 30000 ms because the window only comes after the wait for the welcome
    // line times out.
    QCOMPARE(RunAndLook(
                 server.Port(),
                 [&](MainWindow& form) {
                   windowAt = clock.Stop();
                   shownConnection = form.Controls().connectionText->text();
                   shownPort = form.Controls().multicastPortEdit->text();
                 },
                 30000),
             0);
    const qint64 longestGap = clock.LongestGap();
    qInfo("silent service at start: window after %lld ms, %zu event-loop ticks before it, longest gap %lld ms",
          windowAt, clock.Ticks(), longestGap);
    QVERIFY(windowAt > 0);
    // The start waited for the welcome line without holding the event loop up.
    QVERIFY2(longestGap * 5 < windowAt, qPrintable(QString("gap %1 ms of %2 ms").arg(longestGap).arg(windowAt)));
    QCOMPARE(shownConnection, QStringLiteral("WARNING: Not Connected To Server"));
    QCOMPARE(shownPort, QStringLiteral("0"));  // no configuration was read
    // One box carries the read time-out text, and no request at all is sent, since nothing is sent
    // before the welcome line.
    QCOMPARE(boxes_.size(), std::size_t(1));
    QCOMPARE(boxes_[0].text, std::string("Error receiving response: Read timed out."));
    QVERIFY(server.Requests().empty());
  }

  // Run under the tests' private sound server: the list holds its sources in its order.
  void listsSoundServerSources() {
    // The variable holds ';'-separated sink entries. The test is skipped when it is empty, as it
    // is outside the tests' sound server.
    const QByteArray sinks = qgetenv("TOLVANE_TEST_SINKS");
    if (sinks.isEmpty()) QSKIP("needs the tests' sound server (tests/pulse-server.py)");
    // Never connected: the window only lists this machine's devices.
    ControlClient client(kServiceHost, kControlPort);
    MainWindow form(client, ExecutableFolder(), ServiceSettings{});
    form.StopConnectionChecks();
    const QStringList shown = Entries(form.Controls().audioInputList);
    QCOMPARE(shown.value(0), QStringLiteral("Default Recording Device"));
    QCOMPARE(form.Controls().audioInputList->currentIndex(), 0);
    // Every sink's monitor is there, in the order the sinks were made.
    int last = 0;
    // The fourth '|'-field of each entry is its monitor's name. Since last starts at 0, the
    // default entry's index, each monitor must come after the default entry and after the previous
    // sink's monitor.
    for (const QByteArray& sink : sinks.split(';')) {
      const QString monitor = QString::fromUtf8(sink.split('|').value(3));
      const int at = shown.indexOf(monitor);
      QVERIFY2(at > last, qPrintable(monitor + " missing or out of order in " + shown.join(", ")));
      last = at;
    }
  }

  void secondStartEndsSilently() {
    ScriptedServer server(AnswerConfig);
    // With the name already held, the start must end with 0 before any box, connection or window.
    QVERIFY(HoldInstanceName(kConfigInstanceName, {RuntimeFolder()}));  // the copy that runs already
    QCOMPARE(RunConfigProgram(server.Port()), 0);
    QVERIFY(boxes_.empty());
    QCOMPARE(server.Connections(), 0);
    QVERIFY(ShownMainWindow() == nullptr);
  }
};

QTEST_MAIN(TestConfigEntry)
#include "test_config_entry.moc"
