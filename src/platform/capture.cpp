#include "platform/capture.h"

#include "platform/capture_alsa.h"
#include "platform/capture_pulse.h"

std::vector<std::string> GetAudioDevices() {
  if (PulseServerAvailable()) return ListPulseDevices();
  return ListAlsaDevices();
}

std::unique_ptr<TCaptureDevice> CreateCaptureDevice() {
  if (PulseServerAvailable()) return CreatePulseCapture();
  return CreateAlsaCapture();
}
