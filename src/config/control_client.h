// The configuration program's side of the control connection to the service: one TCP
// connection to localhost:17551, one request line and its one reply line at a time, the
// requests it builds and the replies it recognises.
//
// The connection never blocks the window's thread: connecting, the welcome line and every
// reply are waited for by the event loop, each with a deadline, and the outcome is handed to
// a callback on the window's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <pugixml.hpp>

#include "common/settings.h"
#include "common/protocol.h"

class QTcpSocket;
class QTimer;

// The service runs on this machine; the name resolves to 127.0.0.1 (IPv4 only).
inline constexpr const char* kServiceHost = "localhost";
// Longest waits: for the connection to be made, and for a line (welcome or reply) to arrive.
inline constexpr std::chrono::milliseconds kConnectTimeout{2000};
inline constexpr std::chrono::milliseconds kReplyTimeout{5000};

// What one step on the connection gave.
struct LineResult {
  bool reached = false;  // the connection was made (Open) or the request was sent (Exchange)
  bool ok = false;       // line holds the line waited for
  std::string line;      // without its terminator, UTF-8 (a byte that is not as U+FFFD)
  std::string error;     // why not ok
  // The program on the port belongs to neither root, nor the service user, nor this user: the
  // connection was closed at once and nothing sent. error names who holds the port.
  bool foreign = false;
};

// One TCP connection to the service, lines framed as the control protocol frames them. Steps
// run one after the other in the order asked; each result goes to its callback through the
// event loop (never from inside Open or Exchange). A step that fails after the connection was
// made closes the connection, so a late reply can never be taken for the next one.
class ControlClient : public QObject {
  Q_OBJECT
public:
  using Done = std::function<void(const LineResult&)>;

  ControlClient(std::string host, unsigned short port, QObject* parent = nullptr);
  ~ControlClient() override;
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  // Connects over IPv4 (closing a connection still open) within kConnectTimeout, makes sure
  // the program at the other end is the service's (LineResult::foreign otherwise), and reads
  // the welcome line within kReplyTimeout; the line is kept in WelcomeText. context: done is
  // called only while context lives (none: while the client lives).
  void Open(QObject* context, Done done);
  // Writes request (characters above U+007F as character references) followed by CR LF and
  // reads the reply line (up to kMaxReplyLineLength) within kReplyTimeout. Not connected when the step starts: fails at once, nothing sent.
  void Exchange(const std::string& request, QObject* context, Done done);

  // Welcomed, and not closed by either side since.
  bool Connected() const;
  // A step is running or waiting.
  bool Busy() const;
  // Closes the connection; a running step fails.
  void Disconnect();

signals:
  // The connection was welcomed (true) or has ended (false).
  void ConnectionChanged(bool connected);

private:
  struct Job {
    bool open = false;
    std::string request;
    bool hasContext = false;
    QPointer<QObject> context;
    Done done;
  };
  enum class Step { idle, connecting, welcome, reply };

  void Enqueue(Job job);
  void StartNext();
  void OnConnected();
  void OnReadyRead();
  void OnDisconnected();
  void OnError();
  void OnDeadline();
  void TakeLine();
  void Fail(bool reached, const std::string& error, bool foreign = false);
  void Finish(LineResult result);
  void CloseSocket();

  const std::string host_;
  const unsigned short port_;
  QTcpSocket* socket_;
  QTimer* deadline_;
  LineSplitter lines_{kMaxReplyLineLength};
  Step step_ = Step::idle;
  bool welcomed_ = false;
  std::optional<Job> current_;
  std::deque<Job> jobs_;
};

// The service's welcome line, kept and never looked at.
extern std::string WelcomeText;

// Runs start and waits for the result it hands to its callback, on a local event loop. The
// client's deadlines bound the wait. Only for the program's start, before the window exists.
LineResult WaitForResult(const std::function<void(ControlClient::Done)>& start);

// Sends request as one line over client and waits for the reply line (WaitForResult). Does
// nothing when not connected. On a read error: warning "Error receiving response: " + reason,
// the connection is closed and reply keeps what it held.
void SendRequest(ControlClient& client, const std::string& request, std::string& reply);

// A request document: VXAPPCLIENT holding VXOBJECTCOUNT NAME=objectName and VXCOMMAND
// NAME=commandName. The caller adds PARAMETERS.
std::unique_ptr<pugi::xml_document> NewClientRequest(const std::string& objectName,
                                                     const std::string& commandName);
// Text from the "<" in front of the first "VXAPPCLIENT" to the end (at most 100000 characters);
// empty when there is no "VXAPPCLIENT".
std::string StripToRootElement(const std::string& text);
// A built request as it goes on the wire: serialised, stripped to its root element.
std::string RequestText(const pugi::xml_document& request);
// A request of this program as it goes on the wire: NewClientRequest for MAIN and command, a
// PARAMETERS element with parameters in their order, RequestText.
std::string ClientRequestText(const char* command, const AttributeList& parameters);

// Warning "Error: " + code + " - " + message at screen position x, y when status is "E".
void ShowErrorReply(const std::string& status, const std::string& code, const std::string& message,
                    int x, int y);

// A reply read by position. recognised: the root is VXAPPSERVER, its first child names "MAIN",
// its second the command, and a third child carries at least the attributes the caller reads.
struct ServerReply {
  bool recognised = false;
  std::vector<std::string> values;  // attribute values of the third child, in order
  std::vector<std::string> names;   // their names, in the same order
  bool IsError() const { return recognised && !values.empty() && values[0] == kStatusError; }
  // The value of the attribute called name, when the reply has one.
  std::optional<std::string> Named(const std::string& name) const;
};
// minAttributes: how many attributes of the third child the caller reads. A STATUS reply is
// read with 1 attribute; an error status ("E") needs its code and message as well.
ServerReply ReadServerReply(const std::string& reply, const std::string& command,
                             std::size_t minAttributes = 1);

struct ConfigReply {
  bool recognised = false;      // the settings were filled from the reply
  bool hasDeviceName = false;   // the reply carried the service's DEVICENAME
  // The stream's state; a reply without it (older service) gives Streaming when streaming
  // is switched on, Off otherwise.
  StreamState streamState = ssOff;
};
// Fills settings (the window's copy) from a configuration reply line. A value the reply holds
// but that cannot be read keeps what the copy held, with the exceptions of the table in
// control_client.cpp (a port that is no number gives 0, a TTL 128).
ConfigReply ReadConfigReply(const std::string& reply, ServiceSettings& settings);
// Asks the service over client for its configuration and fills settings (waits: program start).
ConfigReply GetConfigSettings(ControlClient& client, ServiceSettings& settings);
// The audio input the window starts at: the service's device name when it sent one, else its
// audio input when not empty, else empty (the first entry of the list). settings: as filled
// from the reply config tells about.
std::string ConfiguredAudioInput(const ConfigReply& config, const ServiceSettings& settings);

// The service's recording devices from a LISTAUDIODEVICES reply line. None when the line is
// not such a reply (an older service answers the plain success status).
std::optional<std::vector<std::string>> ReadServiceDeviceList(const std::string& reply);
// The LISTAUDIODEVICES request line.
std::string ListAudioDevicesRequest();
// Asks the service over client for its recording devices (waits: program start). None when it
// does not list them or does not answer.
std::optional<std::vector<std::string>> GetServiceAudioDevices(ControlClient& client);

// ---- The settings table -------------------------------------------------------------------

// The service's stream channel count ([Main] Channels) from a GETSETTINGS or SETSETTINGS
// result line. None when the line is no such result (an older service answers the plain
// success status) or holds no readable Channels.
std::optional<std::int32_t> ReadServiceChannels(const std::string& reply, const char* command);
// Asks the service over client for its settings and reads its channel count (waits: program
// start). None when it does not list its settings or does not answer.
std::optional<std::int32_t> GetServiceChannels(ControlClient& client);
// The SETSETTINGS request line that sets [Main] Channels to channels.
std::string SetChannelsRequest(std::int32_t channels);
