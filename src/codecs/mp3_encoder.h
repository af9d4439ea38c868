// MP3 encoder for the live stream: LAME opened at run time, 44100 Hz mono 16-bit PCM in,
// constant 128 kbit/s mono MPEG 1 Layer III out (no CRC, no tag frame, strict ISO).
//
// Captured chunks of any size are queued; every time a whole encoder block (the library's
// frame size, 1152 samples) is queued, exactly that block is encoded and the bytes it produced
// go at once to the output handler, on the caller's thread.
//
// A library that is absent, or lacks one of the functions used, counts as missing: Load
// fails, the encoder never opens and every chunk is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

inline constexpr const char* kLameLibraryName = "libmp3lame.so.0";

class Mp3Encoder {
 public:
  using OutputHandler = std::function<void(const std::uint8_t* data, std::size_t bytes)>;

  static constexpr int kSampleRate = 44100;
  static constexpr int kBitRate = 128;

  explicit Mp3Encoder(std::string libraryName = kLameLibraryName);
  ~Mp3Encoder();  // closes and unloads
  Mp3Encoder(const Mp3Encoder&) = delete;
  Mp3Encoder& operator=(const Mp3Encoder&) = delete;

  // Opens the library and resolves its functions; false (the reason in LastError) when the
  // library is missing or incomplete.
  bool Load();
  // Sets up the stream (the values above); false when not loaded or the library refuses.
  bool Configure();
  // Empties the input queue and starts accepting chunks; false when not configured.
  bool Open();
  bool IsOpen() const { return opened_; }

  // Queues a chunk of 16-bit samples and encodes every whole block now queued. Returns false,
  // dropping the chunk, when the encoder is not open; false also when an encoding call
  // failed (its block is lost, the rest stays queued).
  bool EncodeChunk(const std::uint8_t* data, std::size_t bytes);

  // Flushes the last encoded bytes to the handler, ends the stream and unloads the library.
  void Close();

  // Samples per encoding call (the library's frame size); 0 before Configure.
  int SamplesPerBlock() const { return samplesPerBlock_; }
  std::size_t QueuedBytes() const { return queue_.size(); }
  const std::string& LastError() const { return error_; }

  OutputHandler OnData;

 private:
  struct LameApi;
  void Unload();
  void Emit(int bytes);

  std::string libraryName_;
  void* library_ = nullptr;
  LameApi* api_ = nullptr;
  void* flags_ = nullptr;  // lame_global_flags*
  bool opened_ = false;
  int samplesPerBlock_ = 0;
  std::vector<std::uint8_t> queue_;
  std::vector<std::uint8_t> output_;
  std::vector<std::int16_t> block_;
  std::string error_;
};
