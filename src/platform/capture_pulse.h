// PulseAudio capture backend.
#pragma once

#include "platform/capture.h"

// True when a PulseAudio (or pipewire-pulse) server answers.
bool PulseServerAvailable();
// Descriptions of the server's sources, monitors included, in server order.
std::vector<std::string> ListPulseDevices();
std::unique_ptr<TCaptureDevice> CreatePulseCapture();
