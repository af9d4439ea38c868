// Placeholder until the PulseAudio backend lands.
#include "platform/capture_pulse.h"

bool PulseServerAvailable() { return false; }
std::vector<std::string> ListPulseDevices() { return {}; }
std::unique_ptr<TCaptureDevice> CreatePulseCapture() { return nullptr; }
