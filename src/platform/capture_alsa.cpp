// Placeholder until the ALSA backend lands.
#include "platform/capture_alsa.h"

std::vector<std::string> ListAlsaDevices() { return {}; }
std::unique_ptr<TCaptureDevice> CreateAlsaCapture() { return nullptr; }
