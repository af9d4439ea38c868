#include "config/globalclient.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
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
  std::string pending;  // bytes read past the last line
};

TControlClient::TControlClient(std::string host, unsigned short port)
    : Host(std::move(host)), Port(port), state_(std::make_unique<TState>()) {}

TControlClient::~TControlClient() { Disconnect(); }

void TControlClient::Connect() {
  Disconnect();
  asio::error_code ec;
  asio::ip::tcp::resolver resolver(state_->io);
  const auto endpoints = resolver.resolve(asio::ip::tcp::v4(), Host, std::to_string(Port), ec);
  if (ec) throw std::runtime_error(ec.message());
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
  state_->pending.clear();
}

bool TControlClient::PeerClosed() {
  if (!Connected()) return true;
  if (!state_->pending.empty()) return false;
  char byte;
  const ssize_t n = ::recv(state_->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return false;
  if (n == 0) return true;
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

std::string TControlClient::ReadLn() {
  if (!Connected()) throw std::runtime_error("Not connected.");
  std::string& pending = state_->pending;
  std::size_t lf;
  while ((lf = pending.find('\n')) == std::string::npos) {
    if (pending.size() > kMaxLine + 1) throw std::runtime_error("Maximum line length exceeded.");
    char chunk[4096];
    asio::error_code ec;
    const std::size_t n = state_->socket.read_some(asio::buffer(chunk), ec);
    if (ec == asio::error::eof) throw std::runtime_error("Connection closed gracefully.");
    if (ec) throw std::runtime_error(ec.message());
    pending.append(chunk, n);
  }
  std::string raw = pending.substr(0, lf);
  pending.erase(0, lf + 1);
  if (!raw.empty() && raw.back() == '\r') raw.pop_back();
  if (raw.size() > kMaxLine) throw std::runtime_error("Maximum line length exceeded.");
  std::string line;
  line.reserve(raw.size());
  for (const char c : raw) {
    if (static_cast<unsigned char>(c) > 0x7F)
      line += "\xEF\xBF\xBD";  // U+FFFD
    else
      line += c;
  }
  return line;
}

void TControlClient::WriteLn(const std::string& text) {
  if (!Connected()) throw std::runtime_error("Not connected.");
  std::string out;
  out.reserve(text.size() + 2);
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80)
      out += c;
    else if (b >= 0xC0)
      out += '?';  // lead byte of one character above U+007F; its continuation bytes vanish
  }
  out += "\r\n";
  asio::error_code ec;
  asio::write(state_->socket, asio::buffer(out), ec);
  if (ec) throw std::runtime_error(ec.message());
}

// ---------------------------------------------------------------------------------------------
// Requests and replies

void ReceiveResponse(std::string& reply) {
  if (ControlClient == nullptr) return;
  try {
    reply = ControlClient->ReadLn();
  } catch (const std::exception& e) {
    ShowMessageBox(TMessageIcon::Warning, std::string("Error receiving response: ") + e.what());
    ControlClient->Disconnect();
  }
}

void SendRequest(const std::string& request, std::string& reply) {
  if (ControlClient == nullptr || !ControlClient->Connected()) return;
  try {
    ControlClient->WriteLn(request);
  } catch (const std::exception& e) {
    // The request could not leave: the connection is gone, like after a failed read.
    ShowMessageBox(TMessageIcon::Warning, std::string("Error sending request: ") + e.what());
    ControlClient->Disconnect();
    return;
  }
  ReceiveResponse(reply);
}

bool EnsureConnection() {
  if (ControlClient == nullptr) return false;
  if (ControlClient->Connected() && !ControlClient->PeerClosed()) return true;
  ControlClient->Disconnect();
  try {
    ControlClient->Connect();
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
  pugi::xml_node root = doc->append_child("VXAPPCLIENT");
  root.append_child("VXOBJECTCOUNT").append_attribute("NAME").set_value(objectName.c_str());
  root.append_child("VXCOMMAND").append_attribute("NAME").set_value(commandName.c_str());
  return doc;
}

std::string StripToRootElement(const std::string& text) {
  const std::size_t at = text.find("VXAPPCLIENT");
  if (at == std::string::npos) return {};
  const std::size_t lt = at == 0 ? std::string::npos : text.rfind('<', at - 1);
  const std::size_t from = lt == std::string::npos ? at : lt;
  return text.substr(from, 100000);
}

std::string SendClientRequest(const pugi::xml_document& request) {
  // The document writer's compact form: declaration, line feed, root element, line feed.
  std::ostringstream out;
  out << "<?xml version=\"1.0\"?>\n";
  request.document_element().print(out, "", pugi::format_raw);
  out << "\n";
  std::string reply;
  SendRequest(StripToRootElement(out.str()), reply);
  return reply;
}

void ShowErrorReply(const std::string& status, const std::string& code, const std::string& message,
                    int x, int y) {
  if (status != "E") return;
  ShowMessageBox(TMessageIcon::Warning, "Error: " + code + " - " + message, QPoint(x, y));
}

namespace {

// The n-th child element (from 0), skipping anything that is not an element.
pugi::xml_node ChildElement(const pugi::xml_node& parent, std::size_t n) {
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    if (n == 0) return child;
    --n;
  }
  return {};
}

}  // namespace

TServerReply ReadServerReply(const std::string& reply, const std::string& command,
                             std::size_t minAttributes) {
  TServerReply result;
  if (reply.empty()) return result;
  pugi::xml_document doc;
  if (!doc.load_buffer(reply.data(), reply.size(), pugi::parse_default)) return result;
  const pugi::xml_node root = doc.document_element();
  if (std::string(root.name()) != "VXAPPSERVER") return result;
  const pugi::xml_node object = ChildElement(root, 0);
  const pugi::xml_node commandNode = ChildElement(root, 1);
  const pugi::xml_node data = ChildElement(root, 2);
  if (!object || !commandNode || !data) return result;
  if (std::string(object.first_attribute().value()) != "MAIN" || !object.first_attribute()) return result;
  if (!commandNode.first_attribute() || std::string(commandNode.first_attribute().value()) != command)
    return result;
  for (pugi::xml_attribute a = data.first_attribute(); a; a = a.next_attribute())
    result.values.emplace_back(a.value());
  const std::size_t needed = !result.values.empty() && result.values[0] == "E" ? std::max<std::size_t>(minAttributes, 3) : minAttributes;
  if (result.values.size() < std::max<std::size_t>(needed, 1)) {
    result.values.clear();
    return result;
  }
  result.recognised = true;
  return result;
}

// ---------------------------------------------------------------------------------------------
// Configuration

TConfigReply ApplyConfigReply(const std::string& reply) {
  // Positions 2 to 11 are read; the service's device name may follow as the 12th.
  const TServerReply r = ReadServerReply(reply, "GETCONFIGSETTINGS", 11);
  TConfigReply result;
  if (!r.recognised || r.values.size() <= 9) return result;
  const auto& v = r.values;
  std::int32_t number = 0;
  bool flag = false;

  Settings.MulticastIP = v[1];
  Settings.MulticastPort = ReadProtocolInteger(v[2], number) ? number : 0;
  Settings.InterfaceIP = v[3];
  Settings.TTL = ReadProtocolInteger(v[4], number) ? number : 128;
  Settings.AudioFilter = v[5] == "NONE" ? afNone : v[5] == "BAND" ? afBand : afNoise;
  // The service sends well-formed values; one that is not keeps what the copy held.
  if (ReadProtocolInteger(v[6], number)) Settings.PacketSize = number;
  if (ReadProtocolBoolean(v[7], flag)) Settings.StreamActive = flag;
  Settings.AudioInput = v[8];
  if (ReadProtocolInteger(v[9], number)) Settings.Amplification = number;
  if (ReadProtocolInteger(v[10], number))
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
  SendRequest(kGetConfigSettingsRequest, reply);
  return ApplyConfigReply(reply);
}

std::string ConfiguredAudioInput(const TConfigReply& config) {
  if (config.hasDeviceName) return Settings.DeviceName;
  return Settings.AudioInput;
}

// ---------------------------------------------------------------------------------------------
// Value spellings

bool ReadProtocolInteger(const std::string& text, std::int32_t& value) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i < text.size() && (text[i] == 'x' || text[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= text.size()) return false;
  std::int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    int digit;
    if (std::isdigit(c))
      digit = c - '0';
    else if (base == 16 && std::isxdigit(c))
      digit = std::tolower(c) - 'a' + 10;
    else
      return false;
    magnitude = magnitude * base + digit;
    if (magnitude > 0x80000000LL) return false;
  }
  const std::int64_t signedValue = negative ? -magnitude : magnitude;
  if (signedValue > INT32_MAX || signedValue < INT32_MIN) return false;
  value = static_cast<std::int32_t>(signedValue);
  return true;
}

bool ReadProtocolBoolean(const std::string& text, bool& value) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "true") {
    value = true;
    return true;
  }
  if (lower == "false") {
    value = false;
    return true;
  }
  std::int32_t number = 0;
  if (!ReadProtocolInteger(text, number)) return false;
  value = number != 0;
  return true;
}
