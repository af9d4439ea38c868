// Opens a recording device through the capture layer and prints, for each chunk, its size and
// the time since the first chunk in microseconds: the raw material for chunk-interval figures.
//   capture_probe DEVICE RATE SECONDS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: capture_probe DEVICE RATE SECONDS\n");
    return 2;
  }
  const std::string device = argv[1];
  const unsigned rate = static_cast<unsigned>(std::atoi(argv[2]));
  const double seconds = std::atof(argv[3]);
  std::mutex m;
  std::vector<std::pair<std::size_t, long long>> chunks;
  chunks.reserve(static_cast<std::size_t>(seconds * 60) + 16);
  const auto start = std::chrono::steady_clock::now();
  auto dev = CreateCaptureDevice();
  if (!dev) {
    std::fprintf(stderr, "no capture backend\n");
    return 1;
  }
  const bool ok = dev->Open(
      device, rate,
      [&](std::uint8_t*, std::size_t bytes) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - start).count();
        std::lock_guard<std::mutex> lock(m);
        chunks.emplace_back(bytes, us);
      },
      [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  if (!ok) return 1;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  dev->Close();
  for (const auto& [bytes, us] : chunks) std::printf("%zu %lld\n", bytes, us);
  return 0;
}
