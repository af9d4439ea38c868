// Opens a recording device through the capture layer in one layout and prints, per chunk, its
// size and the microseconds since the first chunk: the raw material of the chunk-timing
// figures of bench/wakeups.py. WORK_US: busy work per chunk on the capture thread, as a chain
// with an encoder does it (default none).
//   capture_timing DEVICE RATE CHANNELS s16|s32 SECONDS [WORK_US]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/capture.h"

int main(int argc, char** argv) {
  if ((argc != 6 && argc != 7) || (std::strcmp(argv[4], "s16") != 0 && std::strcmp(argv[4], "s32") != 0)) {
    std::fprintf(stderr, "usage: capture_timing DEVICE RATE CHANNELS s16|s32 SECONDS [WORK_US]\n");
    return 2;
  }
  const CaptureLayout layout{static_cast<unsigned>(std::atoi(argv[2])), std::atoi(argv[3]),
                             std::strcmp(argv[4], "s16") == 0 ? CaptureSamples::s16 : CaptureSamples::s32};
  const double seconds = std::atof(argv[5]);
  const auto work = std::chrono::microseconds(argc == 7 ? std::atoll(argv[6]) : 0);
  std::mutex m;
  std::vector<std::pair<std::size_t, long long>> chunks;
  chunks.reserve(static_cast<std::size_t>(seconds * 60) + 16);
  std::chrono::steady_clock::time_point first{};
  auto device = CreateCaptureDevice();
  if (!device) {
    std::fprintf(stderr, "no capture backend\n");
    return 1;
  }
  const bool ok = device->OpenLayout(
      argv[1], layout,
      [&](std::uint8_t*, std::size_t bytes) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(m);
        if (chunks.empty()) first = now;
        chunks.emplace_back(bytes, std::chrono::duration_cast<std::chrono::microseconds>(now - first).count());
        while (std::chrono::steady_clock::now() - now < work) {
        }
      },
      [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  if (!ok) {
    std::fprintf(stderr, "%s\n", device->EndReason().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  device->Close();
  for (const auto& [bytes, us] : chunks) std::printf("%zu %lld\n", bytes, us);
  return 0;
}
