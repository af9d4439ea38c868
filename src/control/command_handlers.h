// Request interpretation and command handlers of the control server.
//
// Each handler runs on the calling connection's thread and holds SettingsLock() for its whole
// read-change-save, so commands from two connections at once cannot interleave their changes.
// Handlers never touch the stream: a change raises RestartRequested and the service body
// restarts the stream supervisor. What the stream does they read from its status board.
#pragma once

#include <string>

#include <pugixml.hpp>

#include "common/stream_status.h"

// Carries out one received request line (text, longer than 5 characters) as a connection does:
// returns true with the reply line's text in reply, or false when the line gets no reply.
// Throws std::runtime_error for a request that ends the connection (not a document, or fewer
// than two children); the caller logs it.
bool ProcessRequest(const std::string& line, std::string& reply, const StreamStatusBoard& status);

// Runs the command named by the request's second child. Returns the result element text, or
// empty text when there is nothing to report (the server then answers success). Throws
// std::runtime_error when the request has no second child.
std::string DispatchCommand(const pugi::xml_document& request, const StreamStatusBoard& status);

// The REPLY element with the current settings and the stream's state.
std::string HandleGetConfigSettings(const StreamStatusBoard& status);
// Replaces the settings from the eleven PARAMETERS attributes and saves them.
std::string HandleUpdateSettings(const pugi::xml_document& request);
// Sets whether the service streams and saves the settings.
std::string HandleToggleStreaming(const pugi::xml_document& request);
// Writes the names of the recording devices to the log, one line each.
std::string HandleGetAudioDevices();
// The names of the recording devices as a DEVICES element, in the backend's order.
std::string HandleListAudioDevices();
// The SDP description of the stream as it is set now, as the announcements carry it.
std::string HandleGetStreamSdp();
