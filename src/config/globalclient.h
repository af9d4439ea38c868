// The configuration program's side of the control connection to the service: one blocking
// TCP connection to localhost:17551, one request line and its one reply line at a time, the
// requests it builds and the replies it recognises.
//
// Everything here runs on the window's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "common/protocol.h"

// The service runs on this machine; the name resolves to 127.0.0.1 (IPv4 only).
inline constexpr const char* kServiceHost = "localhost";

// One TCP connection to the service, lines framed as the control protocol frames them.
class TControlClient {
public:
  TControlClient(std::string host, unsigned short port);
  ~TControlClient();
  TControlClient(const TControlClient&) = delete;
  TControlClient& operator=(const TControlClient&) = delete;

  // Connects to Host:Port over IPv4; throws std::runtime_error with the reason on failure.
  void Connect();
  bool Connected() const;
  void Disconnect();
  // True when the connection is closed, or the service has closed or reset its side (seen
  // without waiting and without taking any byte from the connection).
  bool PeerClosed();
  // One line without its terminator; bytes above 0x7F come back as U+FFFD. Throws on a read
  // error, on the end of the connection and on a line longer than kMaxLine characters.
  std::string ReadLn();
  // Writes text followed by CR LF; characters above U+007F go out as "?". Throws on error.
  void WriteLn(const std::string& text);

  const std::string Host;
  const unsigned short Port;

private:
  struct TState;
  std::unique_ptr<TState> state_;
};

// The connection of this program, created and freed by the program entry (tests set their own).
extern TControlClient* ControlClient;
// The service's welcome line, kept and never looked at.
extern std::string WelcomeText;

// Reads one line into reply. On a read error: warning "Error receiving response: " + reason,
// the connection is closed and reply keeps what it held.
void ReceiveResponse(std::string& reply);
// Sends request as one line and reads the reply line. Does nothing when not connected.
void SendRequest(const std::string& request, std::string& reply);
// Re-establishes a lost connection once (reading the welcome line again) without any message.
// True when the program is connected afterwards.
bool EnsureConnection();

// A request document: VXAPPCLIENT holding VXOBJECTCOUNT NAME=objectName and VXCOMMAND
// NAME=commandName. The caller adds PARAMETERS.
std::unique_ptr<pugi::xml_document> NewClientRequest(const std::string& objectName,
                                                     const std::string& commandName);
// Text from the "<" in front of the first "VXAPPCLIENT" to the end (at most 100000 characters);
// empty when there is no "VXAPPCLIENT".
std::string StripToRootElement(const std::string& text);
// Serialises a built request, strips it to its root element, sends it and returns the reply.
std::string SendClientRequest(const pugi::xml_document& request);

// Warning "Error: " + code + " - " + message at screen position x, y when status is "E".
void ShowErrorReply(const std::string& status, const std::string& code, const std::string& message,
                    int x, int y);

// A reply read by position. recognised: the root is VXAPPSERVER, its first child names "MAIN",
// its second the command, and a third child carries at least the attributes the caller reads.
struct TServerReply {
  bool recognised = false;
  std::vector<std::string> values;  // attribute values of the third child, in order
  bool IsError() const { return recognised && !values.empty() && values[0] == kStatusError; }
};
// minAttributes: how many attributes of the third child the caller reads. A STATUS reply is
// read with 1 attribute; an error status ("E") needs its code and message as well.
TServerReply ReadServerReply(const std::string& reply, const std::string& command,
                             std::size_t minAttributes = 1);

struct TConfigReply {
  bool recognised = false;      // the settings copy was filled from the reply
  bool hasDeviceName = false;   // the reply carried the service's DEVICENAME
};
// Asks the service for its configuration and fills the settings copy from the reply.
TConfigReply GetConfigSettings();
// Fills the settings copy from a configuration reply line (what GetConfigSettings does with it).
TConfigReply ApplyConfigReply(const std::string& reply);
// The audio input the window starts at: the service's device name when it sent one, else its
// audio input when not empty, else empty (the first entry of the list).
std::string ConfiguredAudioInput(const TConfigReply& config);

