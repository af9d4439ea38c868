/*
 * Implements the blocking control connection with asio, plus the requests and replies that travel
 * over it. A TControlClient owns one socket and one line splitter. ReadLn keeps reading chunks
 * until the splitter yields a whole line, and WriteLn frames one line and writes it. SendRequest
 * writes a request and then reads its reply through ReceiveResponse; a failure on either side
 * closes the connection. EnsureConnection reconnects and first consumes the welcome line. Replies
 * are read by attribute position, and ApplyConfigReply copies a configuration reply into the
 * global Settings.
 */
#include "config/globalclient.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <asio.hpp>

#include "common/globalvars.h"
#include "config/messagebox.h"

TControlClient* ControlClient = nullptr;
std::string WelcomeText;

// ---------------------------------------------------------------------------------------------
// Connection

struct TControlClient::TState {
  asio::io_context io;
  asio::ip::tcp::socket socket{io};
  // Bytes read past the last returned line wait here for the next ReadLn; Disconnect replaces the
  // splitter, so a new connection never sees leftovers from an old one.
  TLineSplitter lines;
};

TControlClient::TControlClient(std::string host, unsigned short port)
    : Host(std::move(host)), Port(port), state_(std::make_unique<TState>()) {}

TControlClient::~TControlClient() { Disconnect(); }

void TControlClient::Connect() {
  // Any open connection is closed first and its buffered bytes are dropped, so every line read
  // afterwards comes from the new connection.
  Disconnect();
  asio::error_code ec;
  asio::ip::tcp::resolver resolver(state_->io);
  // Only IPv4 addresses are asked for, and the port goes to the resolver as decimal text, e.g.
  // 17551 as "17551".
  const auto endpoints = resolver.resolve(asio::ip::tcp::v4(), Host, std::to_string(Port), ec);
  if (ec) throw std::runtime_error(ec.message());
  // Each resolved endpoint is tried in turn; on failure the socket is closed, so Connected is
  // false when the exception leaves.
  asio::connect(state_->socket, endpoints, ec);
  if (ec) {
    asio::error_code ignored;
    state_->socket.close(ignored);
    throw std::runtime_error(ec.message());
  }
}

bool TControlClient::Connected() const { return state_->socket.is_open(); }

void TControlClient::Disconnect() {
  asio::error_code ignored;
  if (state_->socket.is_open()) {
    state_->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    state_->socket.close(ignored);
  }
  // The splitter is reset even when the socket was already closed, so no partial line survives.
  state_->lines = TLineSplitter();
}

bool TControlClient::PeerClosed() {
  if (!Connected()) return true;
  // Bytes already buffered prove the peer sent data, so the connection counts as open without
  // touching the socket.
  if (state_->lines.Pending() > 0) return false;
  char byte;
  // MSG_PEEK leaves any byte for ReadLn, and MSG_DONTWAIT returns at once; a result of 0 is the
  // peer's orderly close.
  const ssize_t n = ::recv(state_->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return false;
  if (n == 0) return true;
  // No data yet, or an interrupted call, counts as open; any other error, such as a reset, counts
  // as closed.
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

std::string TControlClient::ReadLn() {
  if (!Connected()) throw std::runtime_error("Not connected.");
  std::string line;
  for (;;) {
    // Lines already buffered are returned before anything more is read, so one read_some can serve
    // several calls.
    switch (state_->lines.Next(line)) {
      case TLineSplitter::TResult::line:
        return FromWireText(line);
      case TLineSplitter::TResult::tooLong:
        throw std::runtime_error("Maximum line length exceeded.");
      case TLineSplitter::TResult::needMore:
        break;
    }
    char chunk[4096];
    asio::error_code ec;
    // This blocks until at least one byte arrives or the connection fails; the bytes go to the
    // splitter and the loop tries again.
    const std::size_t n = state_->socket.read_some(asio::buffer(chunk), ec);
    if (ec == asio::error::eof) throw std::runtime_error("Connection closed gracefully.");
    if (ec) throw std::runtime_error(ec.message());
    state_->lines.Append(chunk, n);
  }
}

void TControlClient::WriteLn(const std::string& text) {
  if (!Connected()) throw std::runtime_error("Not connected.");
  const std::string out = FrameLine(text);
  asio::error_code ec;
  // asio::write keeps writing until the whole framed line is out or an error occurs.
  asio::write(state_->socket, asio::buffer(out), ec);
  if (ec) throw std::runtime_error(ec.message());
}

// ---------------------------------------------------------------------------------------------
// Requests and replies

void ReceiveResponse(std::string& reply) {
  if (ControlClient == nullptr) return;
  try {
    // reply is assigned only on success, so a failed read leaves the caller's text in place.
    reply = ControlClient->ReadLn();
  } catch (const std::exception& e) {
    // Closed before the box shows: a reconnection made while the box is open stays.
    ControlClient->Disconnect();
    ShowMessageBox(TMessageIcon::Warning, std::string("Error receiving response: ") + e.what());
  }
}

void SendRequest(const std::string& request, std::string& reply) {
  if (ControlClient == nullptr || !ControlClient->Connected()) return;
  try {
    ControlClient->WriteLn(request);
  } catch (const std::exception& e) {
    // The request could not leave: the connection is gone, like after a failed read.
    ControlClient->Disconnect();
    ShowMessageBox(TMessageIcon::Warning, std::string("Error sending request: ") + e.what());
    return;
  }
  // The reply is read only after a successful write.
  ReceiveResponse(reply);
}

bool EnsureConnection() {
  if (ControlClient == nullptr) return false;
  // A socket that is still open but whose peer has closed is replaced rather than reused.
  if (ControlClient->Connected() && !ControlClient->PeerClosed()) return true;
  ControlClient->Disconnect();
  try {
    ControlClient->Connect();
    // The welcome line must be consumed right after connecting, or the first reply read would
    // return it instead.
    WelcomeText = ControlClient->ReadLn();
  } catch (const std::exception&) {
    ControlClient->Disconnect();
    return false;
  }
  return true;
}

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
  // rfind starts one character before the match, so it finds the nearest "<" in front of it, e.g.
  // "x<VXAPPCLIENT/>" gives at 2, lt 1 and text from 1; with no "<" in front, the text starts at
  // the name itself.
  const std::size_t lt = at == 0 ? std::string::npos : text.rfind('<', at - 1);
  const std::size_t from = lt == std::string::npos ? at : lt;
  return text.substr(from, 100000);
}

std::string SendClientRequest(const pugi::xml_document& request) {
  // The document writer's compact form: declaration, line feed, root element, line feed.
  std::ostringstream out;
  out << "<?xml version=\"1.0\"?>\n";
  // format_raw prints no indentation or line breaks, so the element stays on one line; stripping
  // then drops the declaration in front.
  request.document_element().print(out, "", pugi::format_raw);
  out << "\n";
  std::string reply;
  SendRequest(StripToRootElement(out.str()), reply);
  return reply;
}

void ShowErrorReply(const std::string& status, const std::string& code, const std::string& message,
                    int x, int y) {
  if (status != kStatusError) return;
  ShowMessageBox(TMessageIcon::Warning, "Error: " + code + " - " + message, QPoint(x, y));
}

TServerReply ReadServerReply(const std::string& reply, const std::string& command,
                             std::size_t minAttributes) {
  TServerReply result;
  // An empty reply, as left when a read failed, is never recognised.
  if (reply.empty()) return result;
  pugi::xml_document doc;
  std::string error;
  if (!ParseMessage(reply, doc, error)) return result;
  // A null node means the reply's root, object or command did not match.
  const pugi::xml_node data = RecognizeReply(doc, command);
  if (!data) return result;
  // An error status is read up to its message; nothing is read past the element's end.
  std::size_t needed = std::max<std::size_t>(minAttributes, 1);
  // An "E" status is always read with code and message, e.g. minAttributes 1 becomes 3, the values
  // ShowErrorReply takes.
  if (IsErrorStatus(data)) needed = std::max<std::size_t>(needed, 3);
  const std::size_t count = AttributeCount(data);
  if (count < needed) return result;
  // AttributeAt counts from 1, and every attribute is kept, not just the ones needed.
  for (std::size_t i = 1; i <= count; ++i) result.values.push_back(AttributeAt(data, i));
  result.recognised = true;
  return result;
}

// ---------------------------------------------------------------------------------------------
// Configuration

TConfigReply ApplyConfigReply(const std::string& reply) {
  // Positions 2 to 11 are read; the service's device name may follow as the 12th.
  const TServerReply r = ReadServerReply(reply, kCmdGetConfigSettings, 11);
  TConfigReply result;
  if (!r.recognised || r.values.size() <= 9) return result;
  const auto& v = r.values;
  std::int32_t number = 0;
  bool flag = false;

  // v[0] is the status; v[1] to v[10] follow in wire order.
  Settings.MulticastIP = v[1];
  // An unreadable port gives 0 and an unreadable TTL gives 128, whereas the fields below keep
  // their old value.
  Settings.MulticastPort = ParseProtocolInteger(v[2], number) ? number : 0;
  Settings.InterfaceIP = v[3];
  Settings.TTL = ParseProtocolInteger(v[4], number) ? number : 128;
  Settings.AudioFilter = AudioFilterFromProtocolText(v[5]);
  // The service sends well-formed values; one that is not keeps what the copy held.
  if (ParseProtocolInteger(v[6], number)) Settings.PacketSize = number;
  if (ParseProtocolBoolean(v[7], flag)) Settings.StreamActive = flag;
  Settings.AudioInput = v[8];
  if (ParseProtocolInteger(v[9], number)) Settings.Amplification = number;
  if (ParseProtocolInteger(v[10], number))
    Settings.AudioFormat = static_cast<TPCMAudioFormat>(static_cast<std::uint32_t>(number) & 0xFF);
  result.recognised = true;
  if (v.size() >= 12) {
    Settings.DeviceName = v[11];
    result.hasDeviceName = true;
  }
  return result;
}

TConfigReply GetConfigSettings() {
  std::string reply;
  // Without a connection reply stays empty, so nothing in Settings changes.
  SendRequest(kConfigRequest, reply);
  return ApplyConfigReply(reply);
}

std::string ConfiguredAudioInput(const TConfigReply& config) {
  // A reply without a device name falls back to AudioInput as just filled, which may be empty.
  if (config.hasDeviceName) return Settings.DeviceName;
  return Settings.AudioInput;
}

