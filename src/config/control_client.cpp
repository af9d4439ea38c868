/*
 * Talks to the service over its line-based TCP control protocol and turns its XML replies into
 * settings, device lists and channel counts. ControlClient runs queued jobs one at a time: an open
 * job reconnects and waits for the welcome line, and an exchange job writes one framed request and
 * waits for one reply line. Each step arms a single-shot deadline, and every outcome passes
 * through Finish. Finish resets the step, posts the result to the job's context and then posts
 * StartNext for the next job. SendRequest blocks its caller by pumping the event loop until the
 * result comes, and the readers below build on it.
 */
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
#include "config/window_texts.h"
#include "platform/socket_owner.h"

// Holds the last welcome line received; each successful open overwrites it.
std::string WelcomeText;

namespace {

// The settings table's row of the stream's channel count, as GETSETTINGS and SETSETTINGS name it.
constexpr const char* kChannelsSection = "Main";
constexpr const char* kChannelsKey = "Channels";

// What the window's copy takes for a value of the service's configuration reply that cannot be
// read as its row's type. The service sends well-formed values; these keep one garbled value
// from costing the whole reply. A row not named here keeps what the copy held.
enum class Unreadable { fixedValue, lowByte };
struct UnreadableValue {
  std::string_view key;   // [Main] key of the row
  Unreadable gives;
  std::string_view value;  // fixedValue: that value, spelled as the protocol spells it
};
constexpr UnreadableValue kUnreadableValues[] = {
    {"MulticastPort", Unreadable::fixedValue, "0"},
    {"TTL", Unreadable::fixedValue, "128"},
    // A number beyond 0 to 255: its low eight bits; no number: keep.
    {"AudioFormat", Unreadable::lowByte, ""},
};

// Only a fixedValue row reports the read's own result. A lowByte row, whether its text is a number
// or not, and any unlisted row report true.
bool TakeUnreadableValue(const SettingRow& row, std::string_view text, ServiceSettings& settings) {
  for (const UnreadableValue& u : kUnreadableValues) {
    if (u.key != row.key || row.section != "Main") continue;
    std::int32_t number = 0;
    switch (u.gives) {
      case Unreadable::fixedValue: return ReadProtocolValue(row, u.value, settings);
      case Unreadable::lowByte:
        if (ParseProtocolInteger(text, number))
          ReadProtocolValue(row, std::to_string(static_cast<std::uint32_t>(number) & 0xFF), settings);
        return true;
    }
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection

ControlClient::ControlClient(std::string host, unsigned short port, QObject* parent)
    : QObject(parent),
      host_(std::move(host)),
      port_(port),
      socket_(new QTcpSocket(this)),
      deadline_(new QTimer(this)) {
  // One timer serves every step: each step restarts it with its own limit, and Finish stops it.
  deadline_->setSingleShot(true);
  deadline_->setTimerType(Qt::PreciseTimer);
  connect(deadline_, &QTimer::timeout, this, &ControlClient::OnDeadline);
  connect(socket_, &QTcpSocket::connected, this, &ControlClient::OnConnected);
  connect(socket_, &QTcpSocket::readyRead, this, &ControlClient::OnReadyRead);
  connect(socket_, &QTcpSocket::disconnected, this, &ControlClient::OnDisconnected);
  connect(socket_, &QTcpSocket::errorOccurred, this, &ControlClient::OnError);
}

// Jobs still queued get no answer, since with the socket's signals cut, abort ends no step.
ControlClient::~ControlClient() {
  // No step finishes and no signal is sent while the client goes.
  socket_->disconnect(this);
  socket_->abort();
}

// hasContext lets Finish tell a job given no context, which it answers on the client itself, from
// one whose context is gone.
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
  // The peek reads as follows: more than 0 means a byte waits; 0 means the service closed its
  // side; -1 means still open only when the error just says nothing is there yet.
  const ssize_t n = ::recv(static_cast<int>(socket_->socketDescriptor()), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return true;
  if (n == 0) return false;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

bool ControlClient::Busy() const { return current_.has_value() || !jobs_.empty(); }

// During a step the current job fails, counted as reached unless it was still connecting. When
// idle, the socket closes quietly and ConnectionChanged reports the loss.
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

// Starts at most one job. Finish posts a call back here when that job ends, so the next job starts
// from the event loop after the current result is posted.
void ControlClient::StartNext() {
  if (current_ || jobs_.empty()) return;
  current_ = std::move(jobs_.front());
  jobs_.pop_front();
  if (current_->open) {
    const bool wasWelcomed = welcomed_;
    // An open always starts on a fresh socket, and a fresh splitter drops any half line left from
    // the old connection.
    CloseSocket();
    if (wasWelcomed) emit ConnectionChanged(false);
    lines_ = LineSplitter(kMaxReplyLineLength);
    step_ = Step::connecting;
    deadline_->start(kConnectTimeout);
    socket_->connectToHost(QString::fromStdString(host_), port_, QIODevice::ReadWrite,
                           QAbstractSocket::IPv4Protocol);
    return;
  }
  // An exchange without a live connection fails at once with reached false, so SendRequest shows
  // no warning for it.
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
  // A problem found from the local and service ports ends the open with the foreign flag set and
  // reached false.
  if (const std::string problem = ForeignServiceProblem(socket_->localPort(), port_); !problem.empty()) {
    Fail(false, problem, true);
    return;
  }
  step_ = Step::welcome;
  deadline_->start(kReplyTimeout);
  // Bytes can arrive while the step is still connecting. They wait in the splitter, and this call
  // takes the welcome from them.
  OnReadyRead();
}

void ControlClient::OnReadyRead() {
  // Everything read goes into the splitter, but one step takes only one line.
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
      // A line beyond kMaxReplyLineLength ends the step as reached and closes the connection.
      Fail(true, "Maximum line length exceeded.");
      return;
    case LineSplitter::SplitResult::line:
      break;
  }
  line = FromWireText(line);
  if (step_ == Step::welcome) {
    // welcomed_ is set before Finish, and ConnectionChanged(true) is emitted after it. The job's
    // callback itself runs later, as a queued call.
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
    // If the final bytes complete the line, Finish has already made the step idle and nothing
    // fails.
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
  // Only an unfinished connect counts as not reached.
  Fail(step_ != Step::connecting, step_ == Step::connecting ? "Connect timed out." : "Read timed out.");
}

void ControlClient::Fail(bool reached, const std::string& error, bool foreign) {
  // The step ends before the socket closes: the signals closing sends find it idle.
  const bool wasWelcomed = welcomed_;
  Finish(LineResult{reached, false, {}, error, foreign});
  CloseSocket();
  if (wasWelcomed) emit ConnectionChanged(false);
}

// The callback and the next StartNext are both queued, so neither runs inside the code that ended
// the step.
void ControlClient::Finish(LineResult result) {
  deadline_->stop();
  step_ = Step::idle;
  if (!current_) return;
  Job job = std::move(*current_);
  current_.reset();
  // A context that was given but has been destroyed yields null here, and the result is dropped.
  QObject* context = job.hasContext ? job.context.data() : this;
  if (context != nullptr && job.done)
    QMetaObject::invokeMethod(
        context, [done = std::move(job.done), result = std::move(result)] { done(result); },
        Qt::QueuedConnection);
  QMetaObject::invokeMethod(this, &ControlClient::StartNext, Qt::QueuedConnection);
}

void ControlClient::CloseSocket() {
  welcomed_ = false;
  // The blocker keeps abort's signals from reaching OnDisconnected and OnError, so callers emit
  // ConnectionChanged themselves.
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

void SendRequest(ControlClient& client, const std::string& request, std::string& reply) {
  // On any failure reply is left as it was, so a caller that passed in an empty string sees an
  // empty reply.
  if (!client.Connected()) return;
  const LineResult r =
      WaitForResult([&](ControlClient::Done done) { client.Exchange(request, nullptr, std::move(done)); });
  if (r.ok) {
    reply = r.line;
    return;
  }
  // A warning appears only when the service was reached; a failed connect stays silent.
  if (r.reached) ShowMessageBox(MessageIcon::Warning, kErrorReceivingText + r.error);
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
  // Example: for the declaration followed by "<VXAPPCLIENT ...>", the search backs up to the '<'
  // before the name, so the text starts at the root element. Without the name the result is empty,
  // and at most 100000 characters are kept.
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
  // The declaration written above is cut off here, so the text starts at the root element and ends
  // with the line feed.
  return StripToRootElement(out.str());
}

std::string ClientRequestText(const char* command, const AttributeList& parameters) {
  const auto request = NewClientRequest(kObjectMain, command);
  pugi::xml_node element = request->document_element().append_child(kElementParameters);
  for (const auto& [name, value] : parameters) element.append_attribute(name.c_str()).set_value(value.c_str());
  return RequestText(*request);
}

void ShowErrorReply(const std::string& status, const std::string& code, const std::string& message,
                    int x, int y) {
  // Replies with any other status show nothing.
  if (status != kStatusError) return;
  ShowMessageBox(MessageIcon::Warning, kErrorReplyText + code + kErrorReplySeparator + message, QPoint(x, y));
}

std::optional<std::string> ServerReply::Named(const std::string& name) const {
  // names and values run in parallel, and the first attribute with that name wins.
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
  // Too few attributes leave recognised false and both lists empty.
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
  ConfigReply result;
  if (reply.empty()) return result;
  pugi::xml_document doc;
  std::string error;
  if (!ParseMessage(reply, doc, error)) return result;
  ConfigValues values;
  // The reply is applied to a copy, so settings changes only when the whole reply is accepted.
  values.settings = settings;
  // TakeUnreadableValue decides what happens to each value that cannot be read as its row's type.
  if (!UpdateFromConfigReply(RecognizeReply(doc, kCmdGetConfigSettings), values, TakeUnreadableValue)) return result;
  settings = values.settings;
  result.recognised = true;
  result.hasDeviceName = values.hasDeviceName;
  // A state word this program does not know is taken as an older service's silence.
  if (!StreamStateFromProtocolText(ReportedStreamState(values), result.streamState))
    result.streamState = settings.StreamActive ? ssStreaming : ssOff;
  return result;
}

ConfigReply GetConfigSettings(ControlClient& client, ServiceSettings& settings) {
  std::string reply;
  SendRequest(client, kConfigRequest, reply);
  return ReadConfigReply(reply, settings);
}

std::string ConfiguredAudioInput(const ConfigReply& config, const ServiceSettings& settings) {
  // A reply that names a device gives DeviceName; otherwise the input comes from AudioInput.
  if (config.hasDeviceName) return settings.DeviceName;
  return settings.AudioInput;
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
  // std::nullopt covers every failure, so a caller can tell no answer from whatever list the reply
  // gives.
  if (!data || !ReadDeviceList(data, names)) return std::nullopt;
  return names;
}

std::string ListAudioDevicesRequest() { return BuildRequest(kObjectMain, kCmdListAudioDevices); }

std::optional<std::vector<std::string>> GetServiceAudioDevices(ControlClient& client) {
  std::string reply;
  SendRequest(client, ListAudioDevicesRequest(), reply);
  return ReadServiceDeviceList(reply);
}

// ---------------------------------------------------------------------------------------------
// The settings table

std::optional<std::int32_t> ReadServiceChannels(const std::string& reply, const char* command) {
  if (reply.empty()) return std::nullopt;
  pugi::xml_document doc;
  std::string error;
  if (!ParseMessage(reply, doc, error)) return std::nullopt;
  std::vector<SettingValue> values;
  if (!ReadSettingsReply(RecognizeReply(doc, command), values)) return std::nullopt;
  const SettingRow* row = FindSettingRow(kChannelsSection, kChannelsKey);
  if (row == nullptr) return std::nullopt;
  for (const SettingValue& v : values) {
    // Rows are compared by the table entry they resolve to, so any section and key that resolve to
    // the Channels row match.
    if (FindSettingRow(v.section, v.key) != row) continue;
    // Read as a request's value is read: a count the table does not accept is no count.
    ServiceSettings read;
    // A scratch settings object takes the value, and any error text means the count is refused.
    // The first matching value decides the result.
    if (!SetFromFileText(*row, v.value, read).empty()) return std::nullopt;
    return read.Channels;
  }
  return std::nullopt;
}

std::optional<std::int32_t> GetServiceChannels(ControlClient& client) {
  std::string reply;
  SendRequest(client, BuildGetSettingsRequest(), reply);
  return ReadServiceChannels(reply, kCmdGetSettings);
}

std::string SetChannelsRequest(std::int32_t channels) {
  return BuildSetSettingsRequest({{kChannelsSection, kChannelsKey, std::to_string(channels)}});
}
