/*
 * Wraps LAME, opened with dlopen, as a mono 44100 Hz constant-bit-rate MP3 encoder fed with raw
 * 16-bit PCM bytes. Calls go in order: Load fills a LameApi table of function pointers, Configure
 * creates and sets up the encoder flags and sizes the buffers from the frame size, Open starts
 * accepting chunks, EncodeChunk queues bytes and encodes each whole block, and Close flushes,
 * frees the flags and unloads the library. Each step checks the state the one before left in api_,
 * flags_ and opened_, and encoded bytes leave only through Emit to OnData.
 */
#include "codecs/mp3_encoder.h"

#include <dlfcn.h>
#include <lame/lame.h>

#include <cstring>
#include <utility>

// Every LAME function the encoder calls, resolved from the library at run time.
struct Mp3Encoder::LameApi {
  lame_global_flags* (*init)();
  int (*set_in_samplerate)(lame_global_flags*, int);
  int (*set_out_samplerate)(lame_global_flags*, int);
  int (*set_num_channels)(lame_global_flags*, int);
  int (*set_mode)(lame_global_flags*, MPEG_mode);
  int (*set_brate)(lame_global_flags*, int);
  int (*set_VBR)(lame_global_flags*, vbr_mode);
  int (*set_bWriteVbrTag)(lame_global_flags*, int);
  int (*set_error_protection)(lame_global_flags*, int);
  int (*set_copyright)(lame_global_flags*, int);
  int (*set_original)(lame_global_flags*, int);
  int (*set_extension)(lame_global_flags*, int);
  int (*set_emphasis)(lame_global_flags*, int);
  int (*set_strict_ISO)(lame_global_flags*, int);
  int (*set_disable_reservoir)(lame_global_flags*, int);
  void (*set_write_id3tag_automatic)(lame_global_flags*, int);
  int (*init_params)(lame_global_flags*);
  int (*get_framesize)(const lame_global_flags*);
  int (*encode_buffer)(lame_global_flags*, const short int*, const short int*, const int,
                       unsigned char*, const int);
  int (*encode_flush)(lame_global_flags*, unsigned char*, int);
  int (*close)(lame_global_flags*);
};

namespace {

template <typename F>
bool Resolve(void* library, const char* name, F& target, std::string& missing) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) {
    // Every lookup is still tried after a failure, since the &= in Load does not short-circuit,
    // but only the first missing name is kept for the error.
    if (missing.empty()) missing = name;
    return false;
  }
  target = reinterpret_cast<F>(symbol);
  return true;
}

lame_global_flags* Flags(void* p) { return static_cast<lame_global_flags*>(p); }

}  // namespace

Mp3Encoder::Mp3Encoder(std::string libraryName) : libraryName_(std::move(libraryName)) {}

Mp3Encoder::~Mp3Encoder() { Close(); }

bool Mp3Encoder::Load() {
  // Once the table exists, a second Load changes nothing.
  if (api_ != nullptr) return true;
  // RTLD_NOW binds every symbol at open time; RTLD_LOCAL keeps the library's symbols out of the
  // global namespace.
  library_ = dlopen(libraryName_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    const char* e = dlerror();
    // dlerror can return null; the fallback still names the library.
    error_ = e != nullptr ? e : ("cannot open " + libraryName_);
    return false;
  }
  auto* api = new LameApi{};
  std::string missing;
  bool ok = true;
  ok &= Resolve(library_, "lame_init", api->init, missing);
  ok &= Resolve(library_, "lame_set_in_samplerate", api->set_in_samplerate, missing);
  ok &= Resolve(library_, "lame_set_out_samplerate", api->set_out_samplerate, missing);
  ok &= Resolve(library_, "lame_set_num_channels", api->set_num_channels, missing);
  ok &= Resolve(library_, "lame_set_mode", api->set_mode, missing);
  ok &= Resolve(library_, "lame_set_brate", api->set_brate, missing);
  ok &= Resolve(library_, "lame_set_VBR", api->set_VBR, missing);
  ok &= Resolve(library_, "lame_set_bWriteVbrTag", api->set_bWriteVbrTag, missing);
  ok &= Resolve(library_, "lame_set_error_protection", api->set_error_protection, missing);
  ok &= Resolve(library_, "lame_set_copyright", api->set_copyright, missing);
  ok &= Resolve(library_, "lame_set_original", api->set_original, missing);
  ok &= Resolve(library_, "lame_set_extension", api->set_extension, missing);
  ok &= Resolve(library_, "lame_set_emphasis", api->set_emphasis, missing);
  ok &= Resolve(library_, "lame_set_strict_ISO", api->set_strict_ISO, missing);
  ok &= Resolve(library_, "lame_set_disable_reservoir", api->set_disable_reservoir, missing);
  ok &= Resolve(library_, "lame_set_write_id3tag_automatic", api->set_write_id3tag_automatic,
                missing);
  ok &= Resolve(library_, "lame_init_params", api->init_params, missing);
  ok &= Resolve(library_, "lame_get_framesize", api->get_framesize, missing);
  ok &= Resolve(library_, "lame_encode_buffer", api->encode_buffer, missing);
  ok &= Resolve(library_, "lame_encode_flush", api->encode_flush, missing);
  ok &= Resolve(library_, "lame_close", api->close, missing);
  if (!ok) {
    // Undoing the open leaves library_ and api_ null, so a later Load starts afresh.
    delete api;
    dlclose(library_);
    library_ = nullptr;
    error_ = libraryName_ + " lacks " + missing;
    return false;
  }
  api_ = api;
  return true;
}

bool Mp3Encoder::Configure() {
  if (api_ == nullptr) {
    // A reason already recorded by Load is kept.
    if (error_.empty()) error_ = "encoder library not loaded";
    return false;
  }
  if (flags_ != nullptr) return true;
  lame_global_flags* gf = api_->init();
  if (gf == nullptr) {
    error_ = "lame_init failed";
    return false;
  }
  // Input and output share one rate, so no resampling is asked for; the setters' results are not
  // checked, and init_params below is where bad settings are refused.
  api_->set_in_samplerate(gf, kSampleRate);
  api_->set_out_samplerate(gf, kSampleRate);
  api_->set_num_channels(gf, 1);
  api_->set_mode(gf, MONO);
  api_->set_VBR(gf, vbr_off);
  api_->set_brate(gf, kBitRate);
  api_->set_bWriteVbrTag(gf, 0);
  api_->set_error_protection(gf, 0);
  api_->set_copyright(gf, 0);
  api_->set_original(gf, 0);
  api_->set_extension(gf, 0);
  api_->set_emphasis(gf, 0);
  api_->set_strict_ISO(gf, 1);
  api_->set_disable_reservoir(gf, 0);
  api_->set_write_id3tag_automatic(gf, 0);
  // The flags are closed here because flags_ is not yet set, so Close would not reach them.
  if (api_->init_params(gf) < 0) {
    api_->close(gf);
    error_ = "the encoder refused the stream settings";
    return false;
  }
  const int frame = api_->get_framesize(gf);
  if (frame <= 0) {
    api_->close(gf);
    error_ = "the encoder reports no frame size";
    return false;
  }
  flags_ = gf;
  samplesPerBlock_ = frame;
  // LAME's worst case for one call: 1.25 x samples + 7200 bytes.
  output_.assign(static_cast<std::size_t>(frame) * 5 / 4 + 7200, 0);
  block_.assign(static_cast<std::size_t>(frame), 0);
  return true;
}

bool Mp3Encoder::Open() {
  if (flags_ == nullptr) return false;
  queue_.clear();
  // samplesPerBlock_ * 4 bytes is two blocks of 16-bit samples before the queue has to grow.
  queue_.reserve(static_cast<std::size_t>(samplesPerBlock_) * 4);
  opened_ = true;
  return true;
}

bool Mp3Encoder::EncodeChunk(const std::uint8_t* data, std::size_t bytes) {
  if (!opened_) return false;
  queue_.insert(queue_.end(), data, data + bytes);
  // Two bytes per sample: 1152 samples make 2304-byte blocks. Example: 2000 bytes queued plus a
  // 1000-byte chunk encode one block and leave 696 bytes queued.
  const std::size_t blockBytes = static_cast<std::size_t>(samplesPerBlock_) * 2;
  std::size_t used = 0;
  bool ok = true;
  while (queue_.size() - used >= blockBytes) {
    // Copying into block_ gives the encoder an aligned int16 buffer; the bytes are read in host
    // byte order.
    std::memcpy(block_.data(), queue_.data() + used, blockBytes);
    used += blockBytes;
    // The mono block is passed as both the left and the right input.
    const int n = api_->encode_buffer(Flags(flags_), block_.data(), block_.data(),
                                      samplesPerBlock_, output_.data(),
                                      static_cast<int>(output_.size()));
    if (n < 0) {
      // used already counts the failed block, so it is erased with the encoded ones while later
      // bytes stay queued.
      ok = false;
      break;
    }
    Emit(n);
  }
  // Erasing once after the loop shifts the remainder down a single time per chunk.
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(used));
  return ok;
}

void Mp3Encoder::Emit(int bytes) {
  // Zero and negative counts, such as no output yet or an error from the flush, send nothing.
  if (bytes > 0 && OnData) OnData(output_.data(), static_cast<std::size_t>(bytes));
}

void Mp3Encoder::Close() {
  if (flags_ != nullptr) {
    // Flushing only when opened pushes out what the encoder still holds from blocks already
    // encoded.
    if (opened_) Emit(api_->encode_flush(Flags(flags_), output_.data(),
                                         static_cast<int>(output_.size())));
    api_->close(Flags(flags_));
    flags_ = nullptr;
  }
  opened_ = false;
  queue_.clear();
  // Close always unloads, so using the encoder again starts over from Load.
  Unload();
}

void Mp3Encoder::Unload() {
  // The table is freed before dlclose, as its pointers refer into the library.
  delete api_;
  api_ = nullptr;
  if (library_ != nullptr) dlclose(library_);
  library_ = nullptr;
}
