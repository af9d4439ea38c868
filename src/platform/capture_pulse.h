// PulseAudio capture backend.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "platform/capture.h"

// Waits until `until` for a sign that a recording device may be back: a server that did not
// answer answers again, or the server announces a new source. False at `until` or on a stop
// request.
bool WaitForPulseChange(std::chrono::steady_clock::time_point until, std::stop_token stop);
// True when a PulseAudio (or pipewire-pulse) server answers.
bool PulseServerAvailable();
// Descriptions of the server's sources, monitors included, in server order.
std::vector<std::string> ListPulseDevices();
std::unique_ptr<CaptureDevice> CreatePulseCapture();
