// Request interpretation and the command handlers of the control server.
//
// Each handler runs on the calling connection's thread. Handlers that change settings hold the
// settings store's lock for their whole read-check-save, so commands from two connections at
// once cannot interleave their changes. Handlers never touch the stream: an accepted change
// reaches the service body through the store's change listener.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "common/settings.h"
#include "common/stream_status.h"

class SessionDescriptions;
class SettingsStore;

// What the handlers act on and read.
struct CommandContext {
  SettingsStore& settings;                                // the settings in force and their file
  std::function<StreamState()> streamState;               // what the stream is doing now
  std::function<std::vector<std::string>()> listDevices;  // recording devices, the backend's order
  std::function<StreamStatus()> streamStatus;             // the stream's figures; null: none
  SessionDescriptions& descriptions;                      // the stream's description and its clock
};

class CommandHandlers {
public:
  explicit CommandHandlers(CommandContext context) : context_(std::move(context)) {}

  // Carries out one received request line (text, longer than 5 characters) as a connection
  // does: returns true with the reply line's text in reply, or false when the line gets no
  // reply. Throws std::runtime_error for a request that ends the connection (not a document,
  // or fewer than two children); the caller logs it.
  bool ProcessRequest(const std::string& line, std::string& reply);

  // Runs the command named by the request's second child. Returns the result element text, or
  // empty text when there is nothing to report (the server then answers success). Throws
  // std::runtime_error when the request has no second child.
  std::string Dispatch(const pugi::xml_document& request);

private:
  std::string GetConfigSettings(const pugi::xml_document& request);
  std::string UpdateSettings(const pugi::xml_document& request);
  std::string ToggleStreaming(const pugi::xml_document& request);
  std::string GetAudioDevices(const pugi::xml_document& request);
  std::string ListAudioDevices(const pugi::xml_document& request);
  std::string GetStreamSdp(const pugi::xml_document& request);
  std::string GetSettings(const pugi::xml_document& request);
  std::string SetSettings(const pugi::xml_document& request);
  std::string GetStreamStatus(const pugi::xml_document& request);

  // The state a reply reports: a switch counts at once, before the service body acts on it.
  StreamState ReportedState(const ServiceSettings& settings) const;

  struct Command {
    const char* name;
    std::string (CommandHandlers::*handle)(const pugi::xml_document&);
  };
  static const Command kCommands[];

  CommandContext context_;
};
