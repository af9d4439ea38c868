#include "config/main_window.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QStatusBar>
#include <QTimer>

#include "common/protocol.h"
#include "common/settings.h"
#include "config/about_box.h"
#include "config/control_client.h"
#include "config/help_window.h"
#include "config/message_box.h"
#include "config/window_texts.h"
#include "platform/capture.h"

namespace {

constexpr int kClientWidth = 265;
constexpr int kLeft = 6;
const QColor kMaroon(128, 0, 0);
const QColor kGreen(0, 128, 0);
const QColor kAmber(160, 96, 0);
// The stream's state is read from the service every this many connection checks.
constexpr int kPollTicks = 5;
// The level is read this often while the window is open.
constexpr int kLevelPollMs = 400;
// The meter's scale: dBFS RMS from the floor to full scale.
constexpr int kMeterFloorDbfs = -60;

// The formats that send as many channels as the service's channel count; the others send one.
bool IsMusicFormat(AudioFormatCode format) { return format == l16 || format == l24 || format == opus; }

QString Text(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
QString Text(const char* s) { return QString::fromUtf8(s); }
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
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit Clicked();
}

MainWindow::MainWindow(ControlClient& client, std::string programFolder, ServiceSettings settings,
                       std::string preferredAudioInput, DeviceLister listDevices, QWidget* parent)
    : QMainWindow(parent),
      client_(client),
      programFolder_(std::move(programFolder)),
      settings_(std::move(settings)),
      preferredAudioInput_(std::move(preferredAudioInput)),
      listDevices_(listDevices ? std::move(listDevices) : DeviceLister(&::GetAudioDevices)) {
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setFont(WindowFont(11));
  BuildControls();

  connectionTimer_ = new QTimer(this);
  connectionTimer_->setInterval(1000);
  levelTimer_ = new QTimer(this);
  levelTimer_->setInterval(kLevelPollMs);

  MainWindowControls& c = controls_;
  connect(c.updateButton, &QPushButton::clicked, this, &MainWindow::SendUpdate);
  connect(c.streamStatusLabel, &ClickLabel::Clicked, this, &MainWindow::ToggleStreaming);
  connect(c.closeAction, &QAction::triggered, this, &MainWindow::CloseWindow);
  connect(c.helpContentsAction, &QAction::triggered, this, &MainWindow::ShowHelp);
  connect(c.aboutAction, &QAction::triggered, this, &MainWindow::ShowAbout);
  connect(connectionTimer_, &QTimer::timeout, this, &MainWindow::CheckConnection);
  connect(levelTimer_, &QTimer::timeout, this, &MainWindow::PollLevel);
  connect(&client_, &ControlClient::ConnectionChanged, this, &MainWindow::ShowConnectionState);
  for (QRadioButton* button : {c.g711uButton, c.g722Button, c.mp3Button, c.l16Button, c.l24Button, c.opusButton})
    connect(button, &QRadioButton::toggled, this, &MainWindow::EnableChannels);

  layout()->setSizeConstraint(QLayout::SetFixedSize);
  ShowInitialState();
  connectionTimer_->start();
  levelTimer_->start();
}

MainWindow::~MainWindow() = default;

void MainWindow::BuildControls() {
  MainWindowControls& c = controls_;
  auto* area = new QWidget(this);
  setCentralWidget(area);

  // Top to bottom in the designed order; each control at least as high as its style needs.
  int y = 2;
  auto caption = [&](const char* text) {
    auto* label = new QLabel(Text(text), area);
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
  c.statusCaption = caption(kStatusCaption);
  c.streamStatusLabel = new ClickLabel(Text(kInactiveText), area);
  c.streamStatusLabel->setFont(WindowFont(11, true));
  c.streamStatusLabel->setCursor(Qt::PointingHandCursor);
  c.streamStatusLabel->setGeometry(kLeft, y, kClientWidth - 2 * kLeft, c.streamStatusLabel->sizeHint().height());
  y += c.streamStatusLabel->height() + 2;
  c.levelMeter = new QProgressBar(area);
  c.levelMeter->setRange(kMeterFloorDbfs, 0);
  c.levelMeter->setValue(kMeterFloorDbfs);
  c.levelMeter->setTextVisible(false);
  c.levelMeter->setGeometry(kLeft, y, 120, 10);
  c.levelText = new QLabel(area);
  c.levelText->setGeometry(kLeft + 126, y - 3, kClientWidth - 2 * kLeft - 126, 16);
  y += 10 + 4;
  c.audioInputCaption = caption(kAudioInputCaption);
  c.audioInputList = field(new QComboBox(area), 200);
  c.multicastAddressCaption = caption(kMulticastAddressCaption);
  c.multicastAddressEdit = field(new QLineEdit(area), 116);
  c.multicastPortCaption = caption(kMulticastPortCaption);
  c.multicastPortEdit = field(new QLineEdit(area), 52);
  c.interfaceAddressCaption = caption(kInterfaceAddressCaption);
  c.interfaceAddressEdit = field(new QLineEdit(area), 116);
  c.ttlCaption = caption(kTtlCaption);
  c.ttlList = field(new QComboBox(area), 60);
  for (const char* entry : kTtlEntries) c.ttlList->addItem(Text(entry));
  c.ttlList->setCurrentIndex(-1);
  c.packetSizeCaption = caption(kPacketSizeCaption);
  c.packetSizeEdit = field(new QLineEdit(area), 40);
  c.audioFormatCaption = caption(kAudioFormatCaption);
  c.g711uButton = new QRadioButton(Text(kG711uButtonText), area);
  c.g722Button = new QRadioButton(Text(kG722ButtonText), area);
  c.mp3Button = new QRadioButton(Text(kMp3ButtonText), area);
  int x = kLeft;
  for (QRadioButton* button : {c.g711uButton, c.g722Button, c.mp3Button}) {
    button->setGeometry(x, y, button->sizeHint().width(), button->sizeHint().height());
    x += button->width() + 10;
  }
  y += c.g711uButton->height() + 2;
  c.l16Button = new QRadioButton(Text(kL16ButtonText), area);
  c.l24Button = new QRadioButton(Text(kL24ButtonText), area);
  c.opusButton = new QRadioButton(Text(kOpusButtonText), area);
  x = kLeft;
  for (QRadioButton* button : {c.l16Button, c.l24Button, c.opusButton}) {
    button->setGeometry(x, y, button->sizeHint().width(), button->sizeHint().height());
    x += button->width() + 10;
  }
  c.g711uButton->setChecked(true);
  y += c.l16Button->height() + 2;
  c.stereoBox = new QCheckBox(Text(kStereoBoxText), area);
  c.stereoBox->setGeometry(kLeft, y, c.stereoBox->sizeHint().width(), c.stereoBox->sizeHint().height());
  c.stereoBox->setChecked(true);
  c.stereoBox->setEnabled(false);
  y += c.stereoBox->height() + 4;
  c.amplificationCaption = caption(kAmplificationCaption);
  c.amplificationSlider = new QSlider(Qt::Horizontal, area);
  c.amplificationSlider->setRange(0, 200);
  c.amplificationSlider->setValue(100);
  c.amplificationSlider->setTickPosition(QSlider::TicksBelow);
  c.amplificationSlider->setTickInterval(20);
  c.amplificationSlider->setPageStep(20);
  c.amplificationSlider->setGeometry(0, y, 140, c.amplificationSlider->sizeHint().height());
  y += c.amplificationSlider->height() + 6;
  c.updateButton = new QPushButton(Text(kUpdateButtonText), area);
  c.updateButton->setGeometry(62, y, 116, std::max(24, c.updateButton->sizeHint().height()));
  y += c.updateButton->height() + 6;
  area->setFixedSize(kClientWidth, y);

  // Tab order of the designed window.
  QWidget::setTabOrder(c.multicastAddressEdit, c.multicastPortEdit);
  QWidget::setTabOrder(c.multicastPortEdit, c.interfaceAddressEdit);
  QWidget::setTabOrder(c.interfaceAddressEdit, c.packetSizeEdit);
  QWidget::setTabOrder(c.packetSizeEdit, c.updateButton);
  QWidget::setTabOrder(c.updateButton, c.audioInputList);
  QWidget::setTabOrder(c.audioInputList, c.ttlList);
  QWidget::setTabOrder(c.ttlList, c.amplificationSlider);
  QWidget::setTabOrder(c.amplificationSlider, c.g711uButton);
  QWidget::setTabOrder(c.g711uButton, c.g722Button);
  QWidget::setTabOrder(c.g722Button, c.mp3Button);
  QWidget::setTabOrder(c.mp3Button, c.l16Button);
  QWidget::setTabOrder(c.l16Button, c.l24Button);
  QWidget::setTabOrder(c.l24Button, c.opusButton);
  QWidget::setTabOrder(c.opusButton, c.stereoBox);

  c.connectionBar = new QStatusBar(this);
  c.connectionBar->setSizeGripEnabled(false);
  c.connectionDot = new QLabel(c.connectionBar);
  c.connectionDot->setFixedWidth(16);
  c.connectionDot->setAlignment(Qt::AlignCenter);
  c.connectionText = new QLabel(c.connectionBar);
  c.connectionBar->addWidget(c.connectionDot);
  c.connectionBar->addWidget(c.connectionText, 1);
  setStatusBar(c.connectionBar);

  c.mainMenu = new QMenuBar(this);
  QMenu* file = c.mainMenu->addMenu(Text(kFileMenuText));
  c.closeAction = file->addAction(Text(kCloseMenuText));
  QMenu* help = c.mainMenu->addMenu(Text(kHelpMenuText));
  c.helpContentsAction = help->addAction(Text(kContentsMenuText));
  help->addSeparator();
  c.aboutAction = help->addAction(Text(kAboutMenuText));
  setMenuBar(c.mainMenu);
}

void MainWindow::ShowInitialState() {
  setWindowTitle(Text(kMainWindowTitle));
  controls_.audioInputList->clear();
  FillControls();
  FillAudioInputList();
  ShowConnectionState();
}

void MainWindow::StopConnectionChecks() {
  connectionTimer_->stop();
  levelTimer_->stop();
}

void MainWindow::PollLevel() {
  // The level waits its turn: it never holds up a check, an Update or a switch.
  if (!client_.Connected() || client_.Busy() || actionRunning_) return;
  client_.Exchange(ClientRequestText(kCmdGetStreamStatus, {}), this, [this](const LineResult& r) {
    if (r.ok) ShowStreamStatus(r.line);
  });
}

void MainWindow::ShowStreamStatus(const std::string& reply) {
  const ServerReply status = ReadServerReply(reply, kCmdGetStreamStatus);
  if (!status.recognised || status.IsError()) return;
  const std::optional<std::string> rms = status.Named("LEVELRMS");
  if (!rms) return;
  double level = kMeterFloorDbfs;
  try {
    level = std::stod(*rms);
  } catch (const std::exception&) {
    return;
  }
  controls_.levelMeter->setValue(std::clamp(static_cast<int>(std::lround(level)), kMeterFloorDbfs, 0));
  char figure[32];
  std::snprintf(figure, sizeof figure, "%.1f", level);
  std::string text = figure + std::string(kLevelUnit);
  // Services that count their receivers say so; others show the level only.
  if (const std::optional<std::string> receivers = status.Named("RECEIVERS"))
    text += kReceiversText + *receivers;
  controls_.levelText->setText(Text(text));
}

std::string MainWindow::HelpFilePath() const { return programFolder_ + kHelpFileName; }

void MainWindow::FillControls(bool keepEdits) {
  const MainWindowControls& c = controls_;
  auto edit = [keepEdits](QLineEdit* field, QString& loaded, const QString& value) {
    Fill(keepEdits, loaded, [field] { return field->text(); }, [=] { SetText(field, value); });
  };
  edit(c.multicastAddressEdit, loaded_.multicastIP, Text(settings_.MulticastIP));
  edit(c.multicastPortEdit, loaded_.multicastPort, QString::number(settings_.MulticastPort));
  edit(c.interfaceAddressEdit, loaded_.interfaceIP, Text(settings_.InterfaceIP));
  Fill(keepEdits, loaded_.ttlIndex, [&c] { return c.ttlList->currentIndex(); },
       [&c, this] { c.ttlList->setCurrentIndex(c.ttlList->findText(QString::number(settings_.TTL), Qt::MatchExactly)); });
  edit(c.packetSizeEdit, loaded_.packetSize, QString::number(settings_.PacketSize));
  ShowStreamState(settings_.StreamActive, settings_.StreamActive ? ssStreaming : ssOff);
  Fill(keepEdits, loaded_.amplification, [&c] { return c.amplificationSlider->value(); },
       [&c, this] { c.amplificationSlider->setValue(settings_.Amplification); });
  Fill(keepEdits, loaded_.audioFormat, [this] { return ShownAudioFormat(); }, [&c, this] {
    if (settings_.AudioFormat == g722)
      c.g722Button->setChecked(true);
    else if (settings_.AudioFormat == pcmmp3)
      c.mp3Button->setChecked(true);
    else if (settings_.AudioFormat == l16)
      c.l16Button->setChecked(true);
    else if (settings_.AudioFormat == l24)
      c.l24Button->setChecked(true);
    else if (settings_.AudioFormat == opus)
      c.opusButton->setChecked(true);
    else
      c.g711uButton->setChecked(true);
  });
}

MainWindow::FieldValues MainWindow::ShownValues() const {
  const MainWindowControls& c = controls_;
  return {.multicastIP = c.multicastAddressEdit->text(),
          .multicastPort = c.multicastPortEdit->text(),
          .interfaceIP = c.interfaceAddressEdit->text(),
          .packetSize = c.packetSizeEdit->text(),
          .audioInput = c.audioInputList->currentText(),
          .ttlIndex = c.ttlList->currentIndex(),
          .amplification = c.amplificationSlider->value(),
          .audioFormat = ShownAudioFormat(),
          .channels = ShownChannels()};
}

std::int32_t MainWindow::ShownChannels() const { return controls_.stereoBox->isChecked() ? 2 : 1; }

void MainWindow::ShowServiceChannels(std::optional<std::int32_t> channels, bool keepEdits) {
  serviceChannels_ = channels;
  QCheckBox* box = controls_.stereoBox;
  // A service that has no count to give gets none from the window either: the box shows the
  // count of a service that knows no other.
  Fill(keepEdits && channels.has_value(), loaded_.channels, [this] { return ShownChannels(); },
       [box, stereo = channels.value_or(2) == 2] { box->setChecked(stereo); });
  EnableChannels();
}

void MainWindow::EnableChannels() {
  controls_.stereoBox->setEnabled(serviceChannels_.has_value() && IsMusicFormat(ShownAudioFormat()));
}

std::optional<std::int32_t> MainWindow::ChannelsToSet() const {
  if (!controls_.stereoBox->isEnabled() || ShownChannels() == serviceChannels_) return std::nullopt;
  return ShownChannels();
}

void MainWindow::PollChannels() {
  client_.Exchange(BuildGetSettingsRequest(), this, [this](const LineResult& r) {
    // An Update the user started meanwhile sets the count itself.
    if (!r.ok || actionRunning_) return;
    ShowServiceChannels(ReadServiceChannels(r.line, kCmdGetSettings), true);
  });
}

AudioFormatCode MainWindow::ShownAudioFormat() const {
  const MainWindowControls& c = controls_;
  if (c.g722Button->isChecked()) return g722;
  if (c.mp3Button->isChecked()) return pcmmp3;
  if (c.l16Button->isChecked()) return l16;
  if (c.l24Button->isChecked()) return l24;
  if (c.opusButton->isChecked()) return opus;
  return g711u;
}

void MainWindow::ShowServiceState(const ConfigReply& config) {
  configured_ = config.recognised;
  ShowStreamState(settings_.StreamActive, config.streamState);
}

void MainWindow::TakeConfiguration(const std::string& reply) {
  const ConfigReply config = ReadConfigReply(reply, settings_);
  if (!config.recognised) return;
  configured_ = true;
  FillControls();
  ShowStreamState(settings_.StreamActive, config.streamState);
  preferredAudioInput_ = ConfiguredAudioInput(config, settings_);
  client_.Exchange(ListAudioDevicesRequest(), this, [this](const LineResult& r) {
    if (auto list = ReadServiceDeviceList(r.ok ? r.line : std::string()))
      listDevices_ = [list = std::move(*list)] { return list; };
    controls_.audioInputList->clear();
    FillAudioInputList();
  });
  PollChannels();
}

void MainWindow::FillAudioInputList() {
  QComboBox* list = controls_.audioInputList;
  list->addItem(Text(kDefaultRecordingDevice));
  for (const std::string& name : listDevices_()) list->addItem(Text(name));
  list->setCurrentIndex(ServiceDeviceIndex());
  loaded_.audioInput = list->currentText();
}

int MainWindow::ServiceDeviceIndex() {
  if (preferredAudioInput_.empty()) return 0;
  // The service's device stays what it is until the user picks another one, also when this
  // list does not hold it (unplugged, or a name only the service knows).
  QComboBox* list = controls_.audioInputList;
  int index = list->findText(Text(preferredAudioInput_), Qt::MatchExactly);
  if (index < 0) {
    list->addItem(Text(preferredAudioInput_));
    index = list->count() - 1;
  }
  return index;
}

void MainWindow::ShowStreamState(bool active, StreamState state) {
  ClickLabel* label = controls_.streamStatusLabel;
  // Silent and Fallback need attention as Waiting does: the same colour, their own word.
  const bool waiting = active && (state == ssWaiting || state == ssSilent || state == ssFallback);
  const char* text = !active                ? kInactiveText
                     : state == ssSilent    ? kSilentText
                     : state == ssFallback  ? kFallbackText
                     : state == ssWaiting   ? kWaitingText
                                            : kActiveText;
  label->setText(Text(text));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, !active ? kMaroon : waiting ? kAmber : kGreen);
  label->setPalette(palette);
}

void MainWindow::ShowConnectionState() {
  const bool connected = client_.Connected();
  controls_.connectionText->setText(Text(connected ? kConnectedText : kNotConnectedText));
  // A coloured dot in the first panel repeats the state at a glance.
  controls_.connectionDot->setText(Text(kConnectionDot));
  QPalette palette = controls_.connectionDot->palette();
  palette.setColor(QPalette::WindowText, connected ? kGreen : kMaroon);
  controls_.connectionDot->setPalette(palette);
}

void MainWindow::CheckConnection() {
  // One step at a time: a check waits until the connection is free again.
  if (client_.Busy() || actionRunning_) return;
  if (!client_.Connected()) {
    ShowConnectionState();
    ticksSincePoll_ = kPollTicks;  // the state is read as soon as the service is back
    client_.Open(this, [this](const LineResult&) { ShowConnectionState(); });
    return;
  }
  if (++ticksSincePoll_ >= kPollTicks) PollStreamState();
}

void MainWindow::PollStreamState() {
  ticksSincePoll_ = 0;
  client_.Exchange(kConfigRequest, this, [this](const LineResult& r) {
    ShowConnectionState();
    // A switch the user started meanwhile shows its own outcome.
    if (!r.ok || actionRunning_) return;
    // A window that opened without the service's configuration takes it now, before an
    // Update could send the placeholders in its place.
    if (!configured_) {
      TakeConfiguration(r.line);
      return;
    }
    const ConfigReply config = ReadConfigReply(r.line, settings_);
    if (!config.recognised) return;
    // The service's settings may have been changed elsewhere meanwhile (tolvanectl, another
    // window): every field the user has not touched shows them, so an Update cannot send an
    // old value back; what the user typed stays.
    FillControls(true);
    preferredAudioInput_ = ConfiguredAudioInput(config, settings_);
    const int serviceDevice = ServiceDeviceIndex();
    QComboBox* list = controls_.audioInputList;
    Fill(true, loaded_.audioInput, [list] { return list->currentText(); },
         [=] { list->setCurrentIndex(serviceDevice); });
    ShowStreamState(settings_.StreamActive, config.streamState);
    PollChannels();
  });
}

QPoint MainWindow::TopLeft() const { return frameGeometry().topLeft(); }

void MainWindow::Warn(const std::string& text) { ShowMessageBox(MessageIcon::Warning, text, TopLeft()); }

void MainWindow::BeginAction() {
  actionRunning_ = true;
  controls_.updateButton->setEnabled(false);
}

void MainWindow::EndAction() {
  actionRunning_ = false;
  controls_.updateButton->setEnabled(true);
}

void MainWindow::SendUpdate() {
  if (actionRunning_) return;
  const MainWindowControls& c = controls_;
  std::int32_t port = 0;
  if (!ParseProtocolInteger(Std(c.multicastPortEdit->text()), port)) {
    Warn(kInvalidPortText);
    c.multicastPortEdit->setText(QString::number(settings_.MulticastPort));
    loaded_.multicastPort = c.multicastPortEdit->text();
    return;
  }
  std::int32_t packetSize = 0;
  if (!ParseProtocolInteger(Std(c.packetSizeEdit->text()), packetSize)) {
    Warn(kInvalidPacketSizeText);
    c.packetSizeEdit->setText(QString::number(settings_.PacketSize));
    loaded_.packetSize = c.packetSizeEdit->text();
    return;
  }
  if (packetSize < 160 || packetSize > 800) {
    Warn(kPacketSizeRangeText);
    c.packetSizeEdit->setText(QString::number(settings_.PacketSize));
    loaded_.packetSize = c.packetSizeEdit->text();
    return;
  }

  const std::string audioInput =
      c.audioInputList->currentIndex() >= 0 ? Std(c.audioInputList->currentText()) : std::string();
  // A TTL outside the list (as the service may report it) goes back unchanged.
  const std::int32_t ttl = c.ttlList->currentIndex() >= 0 ? c.ttlList->currentText().toInt() : settings_.TTL;
  const std::string multicastIP = Std(c.multicastAddressEdit->text());
  const std::string interfaceIP = Std(c.interfaceAddressEdit->text());
  settings_.AudioFormat = ShownAudioFormat();
  // Once the service has taken them, the fields as sent count as filled from it.
  const FieldValues shown = ShownValues();

  // The eleven values as the window sends them: the fields exactly as typed, no filter (the
  // window has no control for it), the selected device as both audio input and device name,
  // and the streaming state of the copy.
  ServiceSettings sent = settings_;
  sent.MulticastIP = multicastIP;
  sent.MulticastPort = port;
  sent.InterfaceIP = interfaceIP;
  sent.TTL = ttl;
  sent.AudioFilter = afNone;
  sent.PacketSize = packetSize;
  sent.AudioInput = audioInput;
  sent.Amplification = c.amplificationSlider->value();
  sent.DeviceName = audioInput;
  // The channel count is no value of the eleven: it goes with SETSETTINGS, and only when the
  // user changed it, so that an Update that leaves it alone restarts the stream once, as it
  // always has. It follows the eleven: a refused Update (a typed address the service does not
  // take) then changes nothing at all.
  const std::optional<std::int32_t> channels = ChannelsToSet();

  BeginAction();
  SendChange(ClientRequestText(kCmdUpdateSettings, UpdateParameters(sent)), kCmdUpdateSettings,
             kUpdateNotConnectedText, kUpdateNoReplyText, [=, this](const std::string&) {
               settings_.MulticastPort = port;
               settings_.MulticastIP = multicastIP;
               settings_.InterfaceIP = interfaceIP;
               settings_.TTL = ttl;
               settings_.PacketSize = packetSize;
               // The box counts as the service's once the service has taken its count.
               const std::int32_t loadedChannels = loaded_.channels;
               loaded_ = shown;
               if (!channels) {
                 FinishUpdate();
                 return;
               }
               loaded_.channels = loadedChannels;
               SendChange(SetChannelsRequest(*channels), kCmdSetSettings, kUpdateNotConnectedText,
                          kUpdateNoReplyText, [=, this](const std::string& reply) {
                            // The count in force, as the service reports it.
                            const std::optional<std::int32_t> inForce = ReadServiceChannels(reply, kCmdSetSettings);
                            if (!inForce) {
                              ShowConnectionState();
                              Warn(kUpdateNoReplyText);
                              EndAction();
                              return;
                            }
                            serviceChannels_ = inForce;
                            loaded_.channels = shown.channels;
                            FinishUpdate();
                          });
             });
}

void MainWindow::FinishUpdate() {
  // Gives the service a moment to restart its stream with the new settings.
  QTimer::singleShot(250, this, [this] {
    ShowMessageBox(MessageIcon::Information, kUpdatedText, TopLeft());
    EndAction();
  });
}

void MainWindow::SendChange(const std::string& request, const char* command, const char* notConnectedText,
                            const char* noReplyText, std::function<void(const std::string& reply)> accepted) {
  auto refused = [this](const char* text) {
    ShowConnectionState();
    Warn(text);
    EndAction();
  };
  auto send = [=, this, accepted = std::move(accepted)] {
    client_.Exchange(request, this, [=, this](const LineResult& r) {
      ShowConnectionState();
      if (!r.reached) {
        refused(notConnectedText);
        return;
      }
      if (!r.ok) ShowMessageBox(MessageIcon::Warning, kErrorReceivingText + r.error);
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
      accepted(r.line);
    });
  };
  if (client_.Connected()) {
    send();
    return;
  }
  // A lost connection is made once more, without a word unless that fails too.
  client_.Open(this, [=, this](const LineResult& r) {
    if (r.foreign) {
      // Not the service: who holds the port is said.
      ShowConnectionState();
      Warn(notConnectedText + std::string(kReasonSeparator) + r.error);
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

void MainWindow::ToggleStreaming() {
  if (actionRunning_) return;
  const bool wanted = !settings_.StreamActive;
  BeginAction();
  SendChange(ClientRequestText(kCmdToggleStreaming, ToggleParameters(wanted)), kCmdToggleStreaming,
             kToggleNotConnectedText, kToggleNoReplyText, [=, this](const std::string&) {
               settings_.StreamActive = wanted;
               ShowStreamState(wanted, wanted ? ssStreaming : ssOff);
               EndAction();
             });
}

void MainWindow::CloseWindow() { close(); }

void MainWindow::ShowHelp() {
  const std::string path = HelpFilePath();
  if (!QFileInfo::exists(Text(path))) {
    Warn(kNoHelpFileText + path);
    return;
  }
  if (helpWindow_ == nullptr) helpWindow_ = new HelpWindow(this);
  helpWindow_->ShowFile(Text(path));
}

void MainWindow::ShowAbout() {
  auto* box = new AboutBox(this);
  box->exec();
}
