#include "config/main_window.h"

#include <algorithm>
#include <utility>

#include <QAction>
#include <QComboBox>
#include <QFileInfo>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QStatusBar>
#include <QTimer>

#include "common/settings.h"
#include "config/about_box.h"
#include "config/control_client.h"
#include "config/help_window.h"
#include "config/message_box.h"
#include "platform/capture.h"

namespace {

constexpr int kClientWidth = 265;
constexpr int kLeft = 6;
const QColor kMaroon(128, 0, 0);
const QColor kGreen(0, 128, 0);
const QColor kAmber(160, 96, 0);
// The stream's state is read from the service every this many connection checks.
constexpr int kPollTicks = 5;
constexpr const char* kTtlEntries[] = {"1", "32", "64", "128", "255"};

QString Text(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string Std(const QString& s) { return s.toUtf8().toStdString(); }

// A field takes the value set() gives it, unless keepEdits and the user has changed it since it
// was last filled (it no longer shows loaded). loaded then records what the field shows.
template <class Value, class Shown, class Set>
void Fill(bool keepEdits, Value& loaded, Shown shown, Set set) {
  if (keepEdits && shown() != loaded) return;
  set();
  loaded = shown();
}

// Text that is already there is left alone, so the cursor of a field the user is in stays put.
void SetText(QLineEdit* edit, const QString& text) {
  if (edit->text() != text) edit->setText(text);
}

QFont WindowFont(int pixelHeight, bool bold = false) {
  QFont font;
  font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans")});
  font.setPixelSize(pixelHeight);
  font.setBold(bold);
  return font;
}

}  // namespace

void ClickLabel::mouseReleaseEvent(QMouseEvent* event) {
  QLabel::mouseReleaseEvent(event);
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
}

MainWindow::MainWindow(std::string preferredAudioInput, DeviceLister listDevices, QWidget* parent)
    : QMainWindow(parent),
      preferredAudioInput_(std::move(preferredAudioInput)),
      listDevices_(listDevices ? std::move(listDevices) : DeviceLister(&::GetAudioDevices)) {
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setFont(WindowFont(11));

  auto* client = new QWidget(this);
  setCentralWidget(client);

  // Top to bottom in the designed order; each control at least as high as its style needs.
  int y = 2;
  auto caption = [&](const char* text) {
    auto* label = new QLabel(QString::fromLatin1(text), client);
    label->adjustSize();
    label->move(kLeft, y);
    y += label->height() + 1;
    return label;
  };
  auto field = [&](auto* widget, int width) {
    const int height = std::max(21, widget->minimumSizeHint().height());
    widget->setGeometry(kLeft, y, width, height);
    y += height + 4;
    return widget;
  };
  Label8 = caption("Status:");
  lblStatus = new ClickLabel(Text(kInactiveText), client);
  lblStatus->setFont(WindowFont(11, true));
  lblStatus->setCursor(Qt::PointingHandCursor);
  lblStatus->setGeometry(kLeft, y, kClientWidth - 2 * kLeft, lblStatus->sizeHint().height());
  y += lblStatus->height() + 4;
  Label7 = caption("Audio Input:");
  cbAudioInput = field(new QComboBox(client), 200);
  Label1 = caption("Multicast Address:");
  teMulticastAddress = field(new QLineEdit(QStringLiteral("224.10.1.1"), client), 116);
  Label2 = caption("Multicast Port:");
  teMulticastPort = field(new QLineEdit(QStringLiteral("9876"), client), 52);
  Label3 = caption("Interface IP:");
  teInterfaceIP = field(new QLineEdit(QStringLiteral("192.168.2.255"), client), 116);
  Label4 = caption("TTL: (Default 1)");
  cbttl = field(new QComboBox(client), 60);
  for (const char* entry : kTtlEntries) cbttl->addItem(QString::fromLatin1(entry));
  cbttl->setCurrentIndex(-1);
  Label6 = caption("Packet Size: (160-800; default 320)");
  tePacketSize = field(new QLineEdit(QStringLiteral("1"), client), 40);
  Label9 = caption("Audio Format:");
  rbafg711u = new QRadioButton(QStringLiteral("G.711u"), client);
  rbafg722 = new QRadioButton(QStringLiteral("G.722"), client);
  rbafmp3 = new QRadioButton(QStringLiteral("MP3"), client);
  int x = kLeft;
  for (QRadioButton* button : {rbafg711u, rbafg722, rbafmp3}) {
    button->setGeometry(x, y, button->sizeHint().width(), button->sizeHint().height());
    x += button->width() + 10;
  }
  rbafg711u->setChecked(true);
  y += rbafg711u->height() + 4;
  Label5 = caption("Amplification:");
  tbAmplification = new QSlider(Qt::Horizontal, client);
  tbAmplification->setRange(0, 200);
  tbAmplification->setValue(100);
  tbAmplification->setTickPosition(QSlider::TicksBelow);
  tbAmplification->setTickInterval(20);
  tbAmplification->setPageStep(20);
  tbAmplification->setGeometry(0, y, 140, tbAmplification->sizeHint().height());
  y += tbAmplification->height() + 6;
  btnUpdate = new QPushButton(QStringLiteral("Update"), client);
  btnUpdate->setGeometry(62, y, 116, std::max(24, btnUpdate->sizeHint().height()));
  y += btnUpdate->height() + 6;
  client->setFixedSize(kClientWidth, y);

  // Tab order of the designed window.
  QWidget::setTabOrder(teMulticastAddress, teMulticastPort);
  QWidget::setTabOrder(teMulticastPort, teInterfaceIP);
  QWidget::setTabOrder(teInterfaceIP, tePacketSize);
  QWidget::setTabOrder(tePacketSize, btnUpdate);
  QWidget::setTabOrder(btnUpdate, cbAudioInput);
  QWidget::setTabOrder(cbAudioInput, cbttl);
  QWidget::setTabOrder(cbttl, tbAmplification);
  QWidget::setTabOrder(tbAmplification, rbafg711u);
  QWidget::setTabOrder(rbafg711u, rbafg722);
  QWidget::setTabOrder(rbafg722, rbafmp3);

  StatusBar1 = new QStatusBar(this);
  StatusBar1->setSizeGripEnabled(false);
  StatusPanel0 = new QLabel(StatusBar1);
  StatusPanel0->setFixedWidth(16);
  StatusPanel0->setAlignment(Qt::AlignCenter);
  StatusPanel1 = new QLabel(StatusBar1);
  StatusBar1->addWidget(StatusPanel0);
  StatusBar1->addWidget(StatusPanel1, 1);
  setStatusBar(StatusBar1);

  MainMenu1 = new QMenuBar(this);
  QMenu* file = MainMenu1->addMenu(QStringLiteral("&File"));
  Close1 = file->addAction(QStringLiteral("&Close"));
  QMenu* help = MainMenu1->addMenu(QStringLiteral("&Help"));
  Contents1 = help->addAction(QStringLiteral("&Contents..."));
  help->addSeparator();
  About1 = help->addAction(QStringLiteral("&About..."));
  setMenuBar(MainMenu1);

  tmAppConnection = new QTimer(this);
  tmAppConnection->setInterval(1000);

  connect(btnUpdate, &QPushButton::clicked, this, &MainWindow::btnUpdateClick);
  connect(lblStatus, &ClickLabel::clicked, this, &MainWindow::lblStatusClick);
  connect(Close1, &QAction::triggered, this, &MainWindow::Close1Click);
  connect(Contents1, &QAction::triggered, this, &MainWindow::Contents1Click);
  connect(About1, &QAction::triggered, this, &MainWindow::About1Click);
  connect(tmAppConnection, &QTimer::timeout, this, &MainWindow::tmAppConnectionTimer);
  if (ActiveClient != nullptr)
    connect(ActiveClient, &ControlClient::ConnectionChanged, this, &MainWindow::ShowConnectionState);

  layout()->setSizeConstraint(QLayout::SetFixedSize);
  FormCreate();
  tmAppConnection->start();
}

MainWindow::~MainWindow() = default;

void MainWindow::FormCreate() {
  setWindowTitle(QStringLiteral("Quillmark Background Music Service"));
  cbAudioInput->clear();
  FillControls();
  GetAudioDevices();
  ShowConnectionState();
}

void MainWindow::FillControls(bool keepEdits) {
  auto edit = [keepEdits](QLineEdit* field, QString& loaded, const QString& value) {
    Fill(keepEdits, loaded, [field] { return field->text(); }, [=] { SetText(field, value); });
  };
  edit(teMulticastAddress, loaded_.multicastIP, Text(Settings.MulticastIP));
  edit(teMulticastPort, loaded_.multicastPort, QString::number(Settings.MulticastPort));
  edit(teInterfaceIP, loaded_.interfaceIP, Text(Settings.InterfaceIP));
  Fill(keepEdits, loaded_.ttlIndex, [this] { return cbttl->currentIndex(); },
       [this] { cbttl->setCurrentIndex(cbttl->findText(QString::number(Settings.TTL), Qt::MatchExactly)); });
  edit(tePacketSize, loaded_.packetSize, QString::number(Settings.PacketSize));
  ShowStreamState(Settings.StreamActive, Settings.StreamActive ? ssStreaming : ssOff);
  Fill(keepEdits, loaded_.amplification, [this] { return tbAmplification->value(); },
       [this] { tbAmplification->setValue(Settings.Amplification); });
  Fill(keepEdits, loaded_.audioFormat, [this] { return ShownAudioFormat(); }, [this] {
    if (Settings.AudioFormat == g722)
      rbafg722->setChecked(true);
    else if (Settings.AudioFormat == pcmmp3)
      rbafmp3->setChecked(true);
    else
      rbafg711u->setChecked(true);
  });
}

MainWindow::FieldValues MainWindow::ShownValues() const {
  return {.multicastIP = teMulticastAddress->text(),
          .multicastPort = teMulticastPort->text(),
          .interfaceIP = teInterfaceIP->text(),
          .packetSize = tePacketSize->text(),
          .audioInput = cbAudioInput->currentText(),
          .ttlIndex = cbttl->currentIndex(),
          .amplification = tbAmplification->value(),
          .audioFormat = ShownAudioFormat()};
}

AudioFormatCode MainWindow::ShownAudioFormat() const {
  return rbafg722->isChecked() ? g722 : rbafmp3->isChecked() ? pcmmp3 : g711u;
}

void MainWindow::ShowServiceState(const ConfigReply& config) {
  configured_ = config.recognised;
  ShowStreamState(Settings.StreamActive, config.streamState);
}

void MainWindow::TakeConfiguration(const std::string& reply) {
  const ConfigReply config = ApplyConfigReply(reply);
  if (!config.recognised) return;
  configured_ = true;
  FillControls();
  ShowStreamState(Settings.StreamActive, config.streamState);
  preferredAudioInput_ = ConfiguredAudioInput(config);
  ActiveClient->Exchange(ListAudioDevicesRequest(), this, [this](const LineResult& r) {
    if (auto list = ReadServiceDeviceList(r.ok ? r.line : std::string()))
      listDevices_ = [list = std::move(*list)] { return list; };
    cbAudioInput->clear();
    GetAudioDevices();
  });
}

void MainWindow::GetAudioDevices() {
  cbAudioInput->addItem(QString::fromLatin1(kDefaultRecordingDevice));
  for (const std::string& name : listDevices_()) cbAudioInput->addItem(Text(name));
  cbAudioInput->setCurrentIndex(ServiceDeviceIndex());
  loaded_.audioInput = cbAudioInput->currentText();
}

int MainWindow::ServiceDeviceIndex() {
  if (preferredAudioInput_.empty()) return 0;
  // The service's device stays what it is until the user picks another one, also when this
  // list does not hold it (unplugged, or a name only the service knows).
  int index = cbAudioInput->findText(Text(preferredAudioInput_), Qt::MatchExactly);
  if (index < 0) {
    cbAudioInput->addItem(Text(preferredAudioInput_));
    index = cbAudioInput->count() - 1;
  }
  return index;
}

void MainWindow::ShowStreamState(bool active, StreamState state) {
  const bool waiting = active && state == ssWaiting;
  lblStatus->setText(Text(!active ? kInactiveText : waiting ? kWaitingText : kActiveText));
  QPalette palette = lblStatus->palette();
  palette.setColor(QPalette::WindowText, !active ? kMaroon : waiting ? kAmber : kGreen);
  lblStatus->setPalette(palette);
}

void MainWindow::ShowConnectionState() {
  const bool connected = ActiveClient != nullptr && ActiveClient->Connected();
  StatusPanel1->setText(Text(connected ? kConnectedText : kNotConnectedText));
  // A coloured dot in the first panel repeats the state at a glance.
  StatusPanel0->setText(QStringLiteral("\u25CF"));
  QPalette palette = StatusPanel0->palette();
  palette.setColor(QPalette::WindowText, connected ? kGreen : kMaroon);
  StatusPanel0->setPalette(palette);
}

void MainWindow::tmAppConnectionTimer() {
  // One step at a time: a check waits until the connection is free again.
  if (ActiveClient == nullptr || ActiveClient->Busy() || actionRunning_) return;
  if (!ActiveClient->Connected()) {
    ShowConnectionState();
    ticksSincePoll_ = kPollTicks;  // the state is read as soon as the service is back
    ActiveClient->Open(this, [this](const LineResult&) { ShowConnectionState(); });
    return;
  }
  if (++ticksSincePoll_ >= kPollTicks) PollStreamState();
}

void MainWindow::PollStreamState() {
  ticksSincePoll_ = 0;
  ActiveClient->Exchange(kConfigRequest, this, [this](const LineResult& r) {
    ShowConnectionState();
    // A switch the user started meanwhile shows its own outcome.
    if (!r.ok || actionRunning_) return;
    // A window that opened without the service's configuration takes it now, before an
    // Update could send the placeholders in its place.
    if (!configured_) {
      TakeConfiguration(r.line);
      return;
    }
    const ConfigReply config = ApplyConfigReply(r.line);
    if (!config.recognised) return;
    // The service's settings may have been changed elsewhere meanwhile (tolvanectl, another
    // window): every field the user has not touched shows them, so an Update cannot send an
    // old value back; what the user typed stays.
    FillControls(true);
    preferredAudioInput_ = ConfiguredAudioInput(config);
    const int serviceDevice = ServiceDeviceIndex();
    Fill(true, loaded_.audioInput, [this] { return cbAudioInput->currentText(); },
         [=, this] { cbAudioInput->setCurrentIndex(serviceDevice); });
    ShowStreamState(Settings.StreamActive, config.streamState);
  });
}

QPoint MainWindow::TopLeft() const { return frameGeometry().topLeft(); }

void MainWindow::Warn(const std::string& text) { ShowMessageBox(MessageIcon::Warning, text, TopLeft()); }

void MainWindow::BeginAction() {
  actionRunning_ = true;
  btnUpdate->setEnabled(false);
}

void MainWindow::EndAction() {
  actionRunning_ = false;
  btnUpdate->setEnabled(true);
}

void MainWindow::btnUpdateClick() {
  if (actionRunning_) return;
  std::int32_t port = 0;
  if (!ParseProtocolInteger(Std(teMulticastPort->text()), port)) {
    Warn("Invalid multicast port");
    teMulticastPort->setText(QString::number(Settings.MulticastPort));
    loaded_.multicastPort = teMulticastPort->text();
    return;
  }
  std::int32_t packetSize = 0;
  if (!ParseProtocolInteger(Std(tePacketSize->text()), packetSize)) {
    Warn("Invalid packet size");
    tePacketSize->setText(QString::number(Settings.PacketSize));
    loaded_.packetSize = tePacketSize->text();
    return;
  }
  if (packetSize < 160 || packetSize > 800) {
    Warn("Packet size should be between 160 and 800");
    tePacketSize->setText(QString::number(Settings.PacketSize));
    loaded_.packetSize = tePacketSize->text();
    return;
  }

  const std::string audioInput = cbAudioInput->currentIndex() >= 0 ? Std(cbAudioInput->currentText()) : std::string();
  // A TTL outside the list (as the service may report it) goes back unchanged.
  const std::int32_t ttl = cbttl->currentIndex() >= 0 ? cbttl->currentText().toInt() : Settings.TTL;
  const std::string multicastIP = Std(teMulticastAddress->text());
  const std::string interfaceIP = Std(teInterfaceIP->text());
  const AudioFormatCode format = ShownAudioFormat();
  Settings.AudioFormat = format;
  // Once the service has taken them, the fields as sent count as filled from it.
  const FieldValues sent = ShownValues();

  auto request = NewClientRequest(kObjectMain, kCmdUpdateSettings);
  pugi::xml_node parameters = request->document_element().append_child("PARAMETERS");
  parameters.append_attribute("MULTICASTIP").set_value(multicastIP.c_str());
  parameters.append_attribute("MULTICASTPORT").set_value(std::to_string(port).c_str());
  parameters.append_attribute("INTERFACEIP").set_value(interfaceIP.c_str());
  parameters.append_attribute("TTL").set_value(std::to_string(ttl).c_str());
  parameters.append_attribute("AUDIOFILTER").set_value("NONE");
  parameters.append_attribute("PACKETSIZE").set_value(std::to_string(packetSize).c_str());
  parameters.append_attribute("STREAMACTIVE").set_value(ProtocolBooleanText(Settings.StreamActive));
  parameters.append_attribute("AUDIOINPUT").set_value(audioInput.c_str());
  parameters.append_attribute("AMPLIFICATION").set_value(std::to_string(tbAmplification->value()).c_str());
  parameters.append_attribute("AUDIOFORMAT").set_value(std::to_string(static_cast<int>(format)).c_str());
  parameters.append_attribute("DEVICENAME").set_value(audioInput.c_str());

  BeginAction();
  SendChange(*request, kCmdUpdateSettings, kUpdateNotConnectedText, kUpdateNoReplyText, [=, this] {
    Settings.MulticastPort = port;
    Settings.MulticastIP = multicastIP;
    Settings.InterfaceIP = interfaceIP;
    Settings.TTL = ttl;
    Settings.PacketSize = packetSize;
    loaded_ = sent;
    // Gives the service a moment to restart its stream with the new settings.
    QTimer::singleShot(250, this, [this] {
      ShowMessageBox(MessageIcon::Information, "Updated settings", TopLeft());
      EndAction();
    });
  });
}

void MainWindow::SendChange(const pugi::xml_document& request, const char* command, const char* notConnectedText,
                        const char* noReplyText, std::function<void()> accepted) {
  auto refused = [this](const char* text) {
    ShowConnectionState();
    Warn(text);
    EndAction();
  };
  if (ActiveClient == nullptr) {
    refused(notConnectedText);
    return;
  }
  auto send = [=, this, line = RequestText(request), accepted = std::move(accepted)] {
    ActiveClient->Exchange(line, this, [=, this](const LineResult& r) {
      ShowConnectionState();
      if (!r.reached) {
        refused(notConnectedText);
        return;
      }
      if (!r.ok) ShowMessageBox(MessageIcon::Warning, "Error receiving response: " + r.error);
      const ServerReply reply = ReadServerReply(r.line, command);
      if (!reply.recognised) {
        refused(noReplyText);
        return;
      }
      if (reply.IsError()) {
        const QPoint at = TopLeft();
        ShowErrorReply(reply.values[0], reply.values[1], reply.values[2], at.x(), at.y());
        EndAction();
        return;
      }
      accepted();
    });
  };
  if (ActiveClient->Connected()) {
    send();
    return;
  }
  // A lost connection is made once more, without a word unless that fails too.
  ActiveClient->Open(this, [=, this](const LineResult& r) {
    if (r.foreign) {
      // Not the service: who holds the port is said.
      ShowConnectionState();
      Warn(std::string(notConnectedText) + ": " + r.error);
      EndAction();
      return;
    }
    if (!r.ok) {
      refused(notConnectedText);
      return;
    }
    send();
  });
}

void MainWindow::lblStatusClick() {
  if (actionRunning_) return;
  const bool wanted = !Settings.StreamActive;
  auto request = NewClientRequest(kObjectMain, kCmdToggleStreaming);
  request->document_element().append_child("PARAMETERS").append_attribute("STREAMACTIVE").set_value(
      ProtocolBooleanText(wanted));
  BeginAction();
  SendChange(*request, kCmdToggleStreaming, kToggleNotConnectedText, kToggleNoReplyText, [=, this] {
    Settings.StreamActive = wanted;
    ShowStreamState(wanted, wanted ? ssStreaming : ssOff);
    EndAction();
  });
}

void MainWindow::Close1Click() { close(); }

void MainWindow::Contents1Click() {
  const std::string path = AppFolder + "zenthra.html";
  if (!QFileInfo::exists(Text(path))) {
    Warn("Unable to find help file: " + path);
    return;
  }
  if (helpWindow_ == nullptr) helpWindow_ = new HelpWindow(this);
  helpWindow_->ShowFile(Text(path));
}

void MainWindow::About1Click() {
  auto* box = new AboutBox(this);
  box->exec();
}
