// ALSA capture backend, for machines without a sound server.
#pragma once

#include "platform/capture.h"

// First description lines of the capture PCMs, in the order `arecord -L` lists them.
std::vector<std::string> ListAlsaDevices();
std::unique_ptr<TCaptureDevice> CreateAlsaCapture();
