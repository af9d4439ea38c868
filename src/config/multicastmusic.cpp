/*
 * Builds the configuration program's settings window with fixed pixel positions, fills it from the
 * shared Settings record and re-checks the control connection every second through a timer. Update
 * validates the port and packet size, then builds an UPDATESETTINGS request that carries every
 * field. Clicking the status label sends TOGGLESTREAMING with the opposite of the stored streaming
 * state. Both senders follow the same order: build the request, EnsureConnection, send, read the
 * reply, refresh the status bar, then warn, show the service's error, or copy the accepted values
 * into Settings. The constructor must create every control before FormCreate writes into them.
 */
#include "config/multicastmusic.h"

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
#include <QThread>
#include <QTimer>

#include "common/globalvars.h"
#include "config/aboutbox.h"
#include "config/globalclient.h"
#include "config/helpwindow.h"
#include "config/messagebox.h"
#include "platform/capture.h"

namespace {

constexpr int kClientWidth = 265;
// With the status bar taking 15 of the window's 392 pixels, the central widget is 265 by 377.
constexpr int kClientHeight = 392;
constexpr int kStatusBarHeight = 15;
// Maroon marks an inactive stream and green an active one in ShowStreamState.
const QColor kMaroon(128, 0, 0);
const QColor kGreen(0, 128, 0);
// The only TTL values offered; a stored TTL outside this list leaves the box with no selection.
constexpr const char* kTtlEntries[] = {"1", "32", "64", "128", "255"};

// Passing the byte count converts the whole UTF-8 string, embedded null bytes included, without a
// length scan.
QString Text(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string Std(const QString& s) { return s.toUtf8().toStdString(); }

// Sizes are in pixels so the text fits the fixed pixel geometry below; the first installed family
// in the list is used.
QFont WindowFont(int pixelHeight, bool bold = false) {
  QFont font;
  font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans")});
  font.setPixelSize(pixelHeight);
  font.setBold(bold);
  return font;
}

// A negative width means "size to content": adjustSize picks the size and only the position is
// set; otherwise width and height must both be given.
template <typename T>
T* Place(T* widget, int left, int top, int width = -1, int height = -1) {
  if (width < 0) {
    widget->adjustSize();
    widget->move(left, top);
  } else {
    widget->setGeometry(left, top, width, height);
  }
  return widget;
}

}  // namespace

// Clicked fires only for a left-button release inside the label, so pressing and dragging off the
// label cancels the click.
void TClickLabel::mouseReleaseEvent(QMouseEvent* event) {
  QLabel::mouseReleaseEvent(event);
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
}

// An empty lister falls back to the global ::GetAudioDevices, not the member of the same name.
TForm1::TForm1(std::string preferredAudioInput, TDeviceLister listDevices, QWidget* parent)
    : QMainWindow(parent),
      preferredAudioInput_(std::move(preferredAudioInput)),
      listDevices_(listDevices ? std::move(listDevices) : TDeviceLister(&::GetAudioDevices)) {
  // The hint list leaves out the maximize button, matching the fixed size set below.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setFont(WindowFont(11));

  auto* client = new QWidget(this);
  client->setFixedSize(kClientWidth, kClientHeight - kStatusBarHeight);
  setCentralWidget(client);

  Label8 = Place(new QLabel(QStringLiteral("Status:"), client), 6, 2);
  lblStatus = new TClickLabel(Text(kInactiveText), client);
  lblStatus->setFont(WindowFont(11, true));
  lblStatus->setCursor(Qt::PointingHandCursor);
  // Width 253 is the 265-pixel client less a 6-pixel margin on each side.
  Place(lblStatus, 6, 15, 253, 14);
  Label7 = Place(new QLabel(QStringLiteral("Audio Input:"), client), 6, 32);
  cbAudioInput = Place(new QComboBox(client), 6, 46, 174, 21);
  Label1 = Place(new QLabel(QStringLiteral("Multicast Address:"), client), 6, 69);
  teMulticastAddress = Place(new QLineEdit(QStringLiteral("224.10.1.1"), client), 6, 83, 97, 21);
  Label2 = Place(new QLabel(QStringLiteral("Multicast Port:"), client), 6, 106);
  teMulticastPort = Place(new QLineEdit(QStringLiteral("9876"), client), 6, 120, 48, 21);
  Label3 = Place(new QLabel(QStringLiteral("Interface IP:"), client), 6, 143);
  teInterfaceIP = Place(new QLineEdit(QStringLiteral("192.168.2.255"), client), 6, 157, 97, 21);
  Label4 = Place(new QLabel(QStringLiteral("TTL: (Default 1)"), client), 6, 180);
  cbttl = Place(new QComboBox(client), 6, 194, 56, 21);
  for (const char* entry : kTtlEntries) cbttl->addItem(QString::fromLatin1(entry));
  // No TTL is selected until FormCreate looks up the stored value.
  cbttl->setCurrentIndex(-1);
  Label6 = Place(new QLabel(QStringLiteral("Packet Size: (160-800; default 320)"), client), 6, 217);
  // This placeholder is always replaced by FormCreate from Settings.PacketSize.
  tePacketSize = Place(new QLineEdit(QStringLiteral("1"), client), 6, 231, 40, 21);
  Label9 = Place(new QLabel(QStringLiteral("Audio Format:"), client), 6, 254);
  rbafg711u = Place(new QRadioButton(QStringLiteral("G.711u"), client), 6, 268, 64, 16);
  rbafg722 = Place(new QRadioButton(QStringLiteral("G.722"), client), 74, 268, 60, 16);
  rbafmp3 = Place(new QRadioButton(QStringLiteral("MP3"), client), 138, 268, 56, 16);
  // The three buttons share a parent, so they are mutually exclusive; G.711u is the default.
  rbafg711u->setChecked(true);
  Label5 = Place(new QLabel(QStringLiteral("Amplification:"), client), 6, 290);
  tbAmplification = new QSlider(Qt::Horizontal, client);
  // Range 0 to 200 starting at 100, with ticks and page steps of 20, gives 11 tick marks.
  tbAmplification->setRange(0, 200);
  tbAmplification->setValue(100);
  tbAmplification->setTickPosition(QSlider::TicksBelow);
  tbAmplification->setTickInterval(20);
  tbAmplification->setPageStep(20);
  Place(tbAmplification, 0, 304, 120, 30);
  btnUpdate = Place(new QPushButton(QStringLiteral("Update"), client), 62, 342, 116, 24);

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
  // Panel widths are 16 and 40 pixels, and StatusPanel2 stretches over the rest;
  // ShowConnectionState writes only to StatusPanel2.
  StatusPanel0 = new QLabel(StatusBar1);
  StatusPanel0->setFixedWidth(16);
  StatusPanel1 = new QLabel(StatusBar1);
  StatusPanel1->setFixedWidth(40);
  StatusPanel2 = new QLabel(StatusBar1);
  StatusBar1->addWidget(StatusPanel0);
  StatusBar1->addWidget(StatusPanel1);
  StatusBar1->addWidget(StatusPanel2, 1);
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

  connect(btnUpdate, &QPushButton::clicked, this, &TForm1::btnUpdateClick);
  connect(lblStatus, &TClickLabel::clicked, this, &TForm1::lblStatusClick);
  connect(Close1, &QAction::triggered, this, &TForm1::Close1Click);
  connect(Contents1, &QAction::triggered, this, &TForm1::Contents1Click);
  connect(About1, &QAction::triggered, this, &TForm1::About1Click);
  connect(tmAppConnection, &QTimer::timeout, this, &TForm1::tmAppConnectionTimer);

  // The window takes its size from the fixed central widget plus the menu and status bar, and the
  // user cannot resize it.
  layout()->setSizeConstraint(QLayout::SetFixedSize);
  FormCreate();
  // Starting the timer last means the first tick comes only after the controls hold the settings.
  tmAppConnection->start();
}

TForm1::~TForm1() = default;

void TForm1::FormCreate() {
  setWindowTitle(QStringLiteral("Quillmark Background Music Service"));
  // Clearing first keeps repeated calls from duplicating the devices that GetAudioDevices appends.
  cbAudioInput->clear();
  teMulticastAddress->setText(Text(Settings.MulticastIP));
  teMulticastPort->setText(QString::number(Settings.MulticastPort));
  teInterfaceIP->setText(Text(Settings.InterfaceIP));
  // findText returns -1 for a TTL outside the list, which clears the selection; btnUpdateClick
  // then sends Settings.TTL unchanged.
  cbttl->setCurrentIndex(cbttl->findText(QString::number(Settings.TTL), Qt::MatchExactly));
  tePacketSize->setText(QString::number(Settings.PacketSize));
  ShowStreamState(Settings.StreamActive);
  tbAmplification->setValue(Settings.Amplification);
  // Any format other than g722 or pcmmp3 is shown as G.711u.
  if (Settings.AudioFormat == g722)
    rbafg722->setChecked(true);
  else if (Settings.AudioFormat == pcmmp3)
    rbafmp3->setChecked(true);
  else
    rbafg711u->setChecked(true);
  GetAudioDevices();
  ShowConnectionState();
}

// Index 0 is always the default device. For example, with "USB Mic" listed after it and preferred,
// index 1 is selected; an absent or empty preference keeps index 0.
void TForm1::GetAudioDevices() {
  cbAudioInput->addItem(QString::fromLatin1(kDefaultRecordingDevice));
  for (const std::string& name : listDevices_()) cbAudioInput->addItem(Text(name));
  int index = 0;
  if (!preferredAudioInput_.empty()) {
    const int found = cbAudioInput->findText(Text(preferredAudioInput_), Qt::MatchExactly);
    if (found >= 0) index = found;
  }
  cbAudioInput->setCurrentIndex(index);
}

void TForm1::ShowStreamState(bool active) {
  // The palette is copied, changed and set back, so that only the text colour changes.
  lblStatus->setText(Text(active ? kActiveText : kInactiveText));
  QPalette palette = lblStatus->palette();
  palette.setColor(QPalette::WindowText, active ? kGreen : kMaroon);
  lblStatus->setPalette(palette);
}

void TForm1::ShowConnectionState() {
  // All three conditions must hold; a null client reads as not connected.
  const bool connected = ControlClient != nullptr && ControlClient->Connected() && !ControlClient->PeerClosed();
  StatusPanel2->setText(Text(connected ? kConnectedText : kNotConnectedText));
}

void TForm1::tmAppConnectionTimer() {
  EnsureConnection();
  ShowConnectionState();
}

// Message boxes are placed at the window frame's top-left corner.
QPoint TForm1::TopLeft() const { return frameGeometry().topLeft(); }

void TForm1::Warn(const std::string& text) { ShowMessageBox(TMessageIcon::Warning, text, TopLeft()); }

void TForm1::btnUpdateClick() {
  std::int32_t port = 0;
  // The port is checked first, then the packet size is parsed, then its range. Each failure
  // restores the stored value and returns before anything is sent. For example, 100 fails the 160
  // to 800 check.
  if (!ReadProtocolInteger(Std(teMulticastPort->text()), port)) {
    Warn("Invalid multicast port");
    teMulticastPort->setText(QString::number(Settings.MulticastPort));
    return;
  }
  std::int32_t packetSize = 0;
  if (!ReadProtocolInteger(Std(tePacketSize->text()), packetSize)) {
    Warn("Invalid packet size");
    tePacketSize->setText(QString::number(Settings.PacketSize));
    return;
  }
  if (packetSize < 160 || packetSize > 800) {
    Warn("Packet size should be between 160 and 800");
    tePacketSize->setText(QString::number(Settings.PacketSize));
    return;
  }

  // With no entry selected an empty name is sent; the same text fills both AUDIOINPUT and
  // DEVICENAME.
  const std::string audioInput = cbAudioInput->currentIndex() >= 0 ? Std(cbAudioInput->currentText()) : std::string();
  // A TTL outside the list (as the service may report it) goes back unchanged.
  const std::int32_t ttl = cbttl->currentIndex() >= 0 ? cbttl->currentText().toInt() : Settings.TTL;
  const std::string multicastIP = Std(teMulticastAddress->text());
  const std::string interfaceIP = Std(teInterfaceIP->text());
  // If neither G.722 nor MP3 is checked, the format is g711u.
  const TPCMAudioFormat format = rbafg722->isChecked() ? g722 : rbafmp3->isChecked() ? pcmmp3 : g711u;
  Settings.AudioFormat = format;

  auto request = NewClientRequest("MAIN", "UPDATESETTINGS");
  pugi::xml_node parameters = request->document_element().append_child("PARAMETERS");
  parameters.append_attribute("MULTICASTIP").set_value(multicastIP.c_str());
  parameters.append_attribute("MULTICASTPORT").set_value(std::to_string(port).c_str());
  parameters.append_attribute("INTERFACEIP").set_value(interfaceIP.c_str());
  parameters.append_attribute("TTL").set_value(std::to_string(ttl).c_str());
  // The filter is always sent as NONE, and STREAMACTIVE repeats the stored state, so Update never
  // switches streaming.
  parameters.append_attribute("AUDIOFILTER").set_value("NONE");
  parameters.append_attribute("PACKETSIZE").set_value(std::to_string(packetSize).c_str());
  parameters.append_attribute("STREAMACTIVE").set_value(ProtocolBooleanText(Settings.StreamActive));
  parameters.append_attribute("AUDIOINPUT").set_value(audioInput.c_str());
  parameters.append_attribute("AMPLIFICATION").set_value(std::to_string(tbAmplification->value()).c_str());
  parameters.append_attribute("AUDIOFORMAT").set_value(std::to_string(static_cast<int>(format)).c_str());
  parameters.append_attribute("DEVICENAME").set_value(audioInput.c_str());

  // The request is built before the connection check, and on failure it is dropped unsent.
  if (!EnsureConnection()) {
    ShowConnectionState();
    Warn(kUpdateNotConnectedText);
    return;
  }
  const TServerReply reply = ReadServerReply(SendClientRequest(*request), "UPDATESETTINGS");
  ShowConnectionState();
  // An unrecognised reply is any reply that ReadServerReply could not match to UPDATESETTINGS.
  if (!reply.recognised) {
    Warn(kUpdateNoReplyText);
    return;
  }
  if (reply.IsError()) {
    const QPoint at = TopLeft();
    ShowErrorReply(reply.values[0], reply.values[1], reply.values[2], at.x(), at.y());
    return;
  }
  // Settings takes the new values only after the service accepts them.
  Settings.MulticastPort = port;
  Settings.MulticastIP = multicastIP;
  Settings.InterfaceIP = interfaceIP;
  Settings.TTL = ttl;
  Settings.PacketSize = packetSize;
  // Gives the service a moment to restart its stream with the new settings.
  QThread::msleep(250);
  ShowMessageBox(TMessageIcon::Information, "Updated settings", TopLeft());
}

void TForm1::lblStatusClick() {
  // Settings and the label change only after an accepted reply, so a failed toggle leaves both as
  // they were.
  const bool wanted = !Settings.StreamActive;
  auto request = NewClientRequest("MAIN", "TOGGLESTREAMING");
  request->document_element().append_child("PARAMETERS").append_attribute("STREAMACTIVE").set_value(
      ProtocolBooleanText(wanted));
  if (!EnsureConnection()) {
    ShowConnectionState();
    Warn(kToggleNotConnectedText);
    return;
  }
  const TServerReply reply = ReadServerReply(SendClientRequest(*request), "TOGGLESTREAMING");
  ShowConnectionState();
  if (!reply.recognised) {
    Warn(kToggleNoReplyText);
    return;
  }
  if (reply.IsError()) {
    const QPoint at = TopLeft();
    ShowErrorReply(reply.values[0], reply.values[1], reply.values[2], at.x(), at.y());
    return;
  }
  Settings.StreamActive = wanted;
  ShowStreamState(wanted);
}

void TForm1::Close1Click() { close(); }

void TForm1::Contents1Click() {
  // AppFolder is joined with no separator added, so it has to end with one.
  const std::string path = AppFolder + "zenthra.html";
  if (!QFileInfo::exists(Text(path))) {
    Warn("Unable to find help file: " + path);
    return;
  }
  // The help window is created once, owned by this form, and reused on later calls.
  if (helpWindow_ == nullptr) helpWindow_ = new THelpWindow(this);
  helpWindow_->ShowFile(Text(path));
}

void TForm1::About1Click() {
  // The about box runs modally, with this form as its Qt parent.
  auto* box = new TForm2(this);
  box->exec();
}
