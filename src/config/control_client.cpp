#include "config/control_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <utility>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTcpSocket>
#include <QTimer>

#include "config/message_box.h"
#include "platform/socket_owner.h"

ControlClient* ActiveClient = nullptr;
ServiceSettings Settings;
std::string AppFolder;
std::string WelcomeText;

// ---------------------------------------------------------------------------------------------
// Connection

ControlClient::ControlClient(std::string host, unsigned short port, QObject* parent)
    : QObject(parent),
      Host(std::move(host)),
      Port(port),
      socket_(new QTcpSocket(this)),
      deadline_(new QTimer(this)) {
  deadline_->setSingleShot(true);
  deadline_->setTimerType(Qt::PreciseTimer);
  connect(deadline_, &QTimer::timeout, this, &ControlClient::OnDeadline);
  connect(socket_, &QTcpSocket::connected, this, &ControlClient::OnConnected);
  connect(socket_, &QTcpSocket::readyRead, this, &ControlClient::OnReadyRead);
  connect(socket_, &QTcpSocket::disconnected, this, &ControlClient::OnDisconnected);
  connect(socket_, &QTcpSocket::errorOccurred, this, &ControlClient::OnError);
}

ControlClient::~ControlClient() {
  // No step finishes and no signal is sent while the client goes.
  socket_->disconnect(this);
  socket_->abort();
}

void ControlClient::Open(QObject* context, Done done) {
  Enqueue(Job{true, {}, context != nullptr, context, std::move(done)});
}

void ControlClient::Exchange(const std::string& request, QObject* context, Done done) {
  Enqueue(Job{false, request, context != nullptr, context, std::move(done)});
}

bool ControlClient::Connected() const {
  if (!welcomed_ || socket_->state() != QAbstractSocket::ConnectedState) return false;
  if (socket_->bytesAvailable() > 0) return true;
  // The service may have closed its side before the event loop has seen it: look without
  // waiting and without taking any byte.
  char byte;
  const ssize_t n = ::recv(static_cast<int>(socket_->socketDescriptor()), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return true;
  if (n == 0) return false;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

bool ControlClient::Busy() const { return current_.has_value() || !jobs_.empty(); }

void ControlClient::Disconnect() {
  if (step_ != Step::idle) {
    Fail(step_ != Step::connecting, "Connection closed.");
    return;
  }
  const bool wasWelcomed = welcomed_;
  CloseSocket();
  if (wasWelcomed) emit ConnectionChanged(false);
}

void ControlClient::Enqueue(Job job) {
  jobs_.push_back(std::move(job));
  StartNext();
}

void ControlClient::StartNext() {
  if (current_ || jobs_.empty()) return;
  current_ = std::move(jobs_.front());
  jobs_.pop_front();
  if (current_->open) {
    const bool wasWelcomed = welcomed_;
    CloseSocket();
    if (wasWelcomed) emit ConnectionChanged(false);
    lines_ = LineSplitter(kMaxReplyLineLength);
    step_ = Step::connecting;
    deadline_->start(kConnectTimeout);
    socket_->connectToHost(QString::fromStdString(Host), Port, QIODevice::ReadWrite,
                           QAbstractSocket::IPv4Protocol);
    return;
  }
  if (!Connected()) {
    Finish(LineResult{false, false, {}, "Not connected."});
    return;
  }
  // Nothing is sent unasked: bytes left over from before belong to no request.
  lines_ = LineSplitter(kMaxReplyLineLength);
  step_ = Step::reply;
  deadline_->start(kReplyTimeout);
  const std::string out = FrameLine(current_->request);
  socket_->write(out.data(), static_cast<qint64>(out.size()));
}

void ControlClient::OnConnected() {
  if (step_ != Step::connecting) return;
  if (const std::string problem = ForeignServiceProblem(socket_->localPort(), Port); !problem.empty()) {
    Fail(false, problem, true);
    return;
  }
  step_ = Step::welcome;
  deadline_->start(kReplyTimeout);
  OnReadyRead();
}

void ControlClient::OnReadyRead() {
  const QByteArray data = socket_->readAll();
  lines_.Append(data.constData(), static_cast<std::size_t>(data.size()));
  TakeLine();
}

void ControlClient::TakeLine() {
  if (step_ != Step::welcome && step_ != Step::reply) return;
  std::string line;
  switch (lines_.Next(line)) {
    case LineSplitter::SplitResult::needMore:
      return;
    case LineSplitter::SplitResult::tooLong:
      Fail(true, "Maximum line length exceeded.");
      return;
    case LineSplitter::SplitResult::line:
      break;
  }
  line = FromWireText(line);
  if (step_ == Step::welcome) {
    WelcomeText = line;
    welcomed_ = true;
    Finish(LineResult{true, true, std::move(line), {}});
    emit ConnectionChanged(true);
    return;
  }
  Finish(LineResult{true, true, std::move(line), {}});
}

void ControlClient::OnDisconnected() {
  const bool wasWelcomed = welcomed_;
  welcomed_ = false;
  if (step_ == Step::welcome || step_ == Step::reply) {
    // A line that came before the end still counts.
    OnReadyRead();
    if (step_ != Step::idle) Fail(true, "Connection closed gracefully.");
  }
  if (wasWelcomed) emit ConnectionChanged(false);
}

void ControlClient::OnError() {
  if (step_ == Step::idle) return;  // an idle connection's end is OnDisconnected's
  if (step_ == Step::connecting) {
    Fail(false, socket_->errorString().toStdString());
    return;
  }
  if (socket_->error() == QAbstractSocket::RemoteHostClosedError) return;  // OnDisconnected reads what came
  Fail(true, socket_->errorString().toStdString());
}

void ControlClient::OnDeadline() {
  if (step_ == Step::idle) return;
  Fail(step_ != Step::connecting, step_ == Step::connecting ? "Connect timed out." : "Read timed out.");
}

void ControlClient::Fail(bool reached, const std::string& error, bool foreign) {
  // The step ends before the socket closes: the signals closing sends find it idle.
  const bool wasWelcomed = welcomed_;
  Finish(LineResult{reached, false, {}, error, foreign});
  CloseSocket();
  if (wasWelcomed) emit ConnectionChanged(false);
}

void ControlClient::Finish(LineResult result) {
  deadline_->stop();
  step_ = Step::idle;
  if (!current_) return;
  Job job = std::move(*current_);
  current_.reset();
  QObject* context = job.hasContext ? job.context.data() : this;
  if (context != nullptr && job.done)
    QMetaObject::invokeMethod(
        context, [done = std::move(job.done), result = std::move(result)] { done(result); },
        Qt::QueuedConnection);
  QMetaObject::invokeMethod(this, &ControlClient::StartNext, Qt::QueuedConnection);
}

void ControlClient::CloseSocket() {
  welcomed_ = false;
  const QSignalBlocker quiet(socket_);
  socket_->abort();
}

// ---------------------------------------------------------------------------------------------
// Waiting at the program's start

LineResult WaitForResult(const std::function<void(ControlClient::Done)>& start) {
  std::optional<LineResult> result;
  start([&](const LineResult& r) { result = r; });
  // The result arrives as an event; each step's deadline is a timer event of its own.
  while (!result) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  return *result;
}

void SendRequest(const std::string& request, std::string& reply) {
  if (ActiveClient == nullptr || !ActiveClient->Connected()) return;
  const LineResult r = WaitForResult([&](ControlClient::Done done) {
    ActiveClient->Exchange(request, nullptr, std::move(done));
  });
  if (r.ok) {
    reply = r.line;
    return;
  }
  if (r.reached) ShowMessageBox(MessageIcon::Warning, "Error receiving response: " + r.error);
}

// ---------------------------------------------------------------------------------------------
// Requests and replies

std::unique_ptr<pugi::xml_document> NewClientRequest(const std::string& objectName,
                                                     const std::string& commandName) {
  auto doc = std::make_unique<pugi::xml_document>();
  pugi::xml_node root = doc->append_child(kRootRequest);
  root.append_child(kElementObjectCount).append_attribute(kAttributeName).set_value(objectName.c_str());
  root.append_child(kElementCommand).append_attribute(kAttributeName).set_value(commandName.c_str());
  return doc;
}

std::string StripToRootElement(const std::string& text) {
  const std::size_t at = text.find("VXAPPCLIENT");
  if (at == std::string::npos) return {};
  const std::size_t lt = at == 0 ? std::string::npos : text.rfind('<', at - 1);
  const std::size_t from = lt == std::string::npos ? at : lt;
  return text.substr(from, 100000);
}

std::string RequestText(const pugi::xml_document& request) {
  // The document writer's compact form: declaration, line feed, root element, line feed.
  std::ostringstream out;
  out << "<?xml version=\"1.0\"?>\n";
  request.document_element().print(out, "", pugi::format_raw);
  out << "\n";
  return StripToRootElement(out.str());
}

void ShowErrorReply(const std::string& status, const std::string& code, const std::string& message,
                    int x, int y) {
  if (status != kStatusError) return;
  ShowMessageBox(MessageIcon::Warning, "Error: " + code + " - " + message, QPoint(x, y));
}

std::optional<std::string> ServerReply::Named(const std::string& name) const {
  const auto at = std::find(names.begin(), names.end(), name);
  if (at == names.end()) return std::nullopt;
  return values[static_cast<std::size_t>(at - names.begin())];
}

ServerReply ReadServerReply(const std::string& reply, const std::string& command,
                             std::size_t minAttributes) {
  ServerReply result;
  if (reply.empty()) return result;
  pugi::xml_document doc;
  std::string error;
  if (!ParseMessage(reply, doc, error)) return result;
  const pugi::xml_node data = RecognizeReply(doc, command);
  if (!data) return result;
  // An error status is read up to its message; nothing is read past the element's end.
  std::size_t needed = std::max<std::size_t>(minAttributes, 1);
  if (IsErrorStatus(data)) needed = std::max<std::size_t>(needed, 3);
  if (AttributeCount(data) < needed) return result;
  for (pugi::xml_attribute a : data.attributes()) {
    result.names.emplace_back(a.name());
    result.values.emplace_back(a.value());
  }
  result.recognised = true;
  return result;
}

// ---------------------------------------------------------------------------------------------
// Configuration

ConfigReply ReadConfigReply(const std::string& reply, ServiceSettings& settings) {
  // Positions 2 to 11 are read; the service's device name and stream state may follow.
  const ServerReply r = ReadServerReply(reply, kCmdGetConfigSettings, 11);
  ConfigReply result;
  if (!r.recognised || r.values.size() <= 9) return result;
  const auto& v = r.values;
  std::int32_t number = 0;
  bool flag = false;

  settings.MulticastIP = v[1];
  settings.MulticastPort = ParseProtocolInteger(v[2], number) ? number : 0;
  settings.InterfaceIP = v[3];
  settings.TTL = ParseProtocolInteger(v[4], number) ? number : 128;
  settings.AudioFilter = AudioFilterFromProtocolText(v[5]);
  // The service sends well-formed values; one that is not keeps what the copy held.
  if (ParseProtocolInteger(v[6], number)) settings.PacketSize = number;
  if (ParseProtocolBoolean(v[7], flag)) settings.StreamActive = flag;
  settings.AudioInput = v[8];
  if (ParseProtocolInteger(v[9], number)) settings.Amplification = number;
  if (ParseProtocolInteger(v[10], number))
    settings.AudioFormat = static_cast<AudioFormatCode>(static_cast<std::uint32_t>(number) & 0xFF);
  result.recognised = true;
  if (v.size() >= 12) {
    settings.DeviceName = v[11];
    result.hasDeviceName = true;
  }
  // Read by name: a reply without it (or with a word this program does not know) is taken
  // as an older service's.
  const std::optional<std::string> stateText = r.Named("STREAMSTATE");
  if (!stateText || !StreamStateFromProtocolText(*stateText, result.streamState))
    result.streamState = settings.StreamActive ? ssStreaming : ssOff;
  return result;
}

ConfigReply ApplyConfigReply(const std::string& reply) { return ReadConfigReply(reply, Settings); }

ConfigReply GetConfigSettings() {
  std::string reply;
  SendRequest(kConfigRequest, reply);
  return ApplyConfigReply(reply);
}

std::string ConfiguredAudioInput(const ConfigReply& config) {
  if (config.hasDeviceName) return Settings.DeviceName;
  return Settings.AudioInput;
}

// ---------------------------------------------------------------------------------------------
// The service's recording devices

std::optional<std::vector<std::string>> ReadServiceDeviceList(const std::string& reply) {
  if (reply.empty()) return std::nullopt;
  pugi::xml_document doc;
  std::string error;
  if (!ParseMessage(reply, doc, error)) return std::nullopt;
  const pugi::xml_node data = RecognizeReply(doc, kCmdListAudioDevices);
  std::vector<std::string> names;
  if (!data || !ReadDeviceList(data, names)) return std::nullopt;
  return names;
}

std::string ListAudioDevicesRequest() { return BuildRequest(kObjectMain, kCmdListAudioDevices); }

std::optional<std::vector<std::string>> GetServiceAudioDevices() {
  std::string reply;
  SendRequest(ListAudioDevicesRequest(), reply);
  return ReadServiceDeviceList(reply);
}
