/*
 * Plays a sound file in an endless loop as fixed-size chunks of stream audio. Open resets all
 * state, opens the file with libsndfile and classifies any failure. When the rates differ, it also
 * creates a soxr converter that pulls its input through ReadForResampler, and it builds the first
 * chunk at once. ProduceChunk fills chunk_ as floats, either directly from ReadLooped or from the
 * converter, which itself calls ReadLooped. ReadLooped seeks back to the start at the end of the
 * file and maps channels. While reading is under way, failures are only recorded; the handles are
 * released afterwards, and from then on every chunk is silence.
 */
#include "platform/audio_file_source.h"

#include <sndfile.h>
#include <soxr.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

namespace {

// Fixed texts of the failure line and its reasons.
constexpr const char* kLineStart = "Fallback file \"";
constexpr const char* kLineMiddle = "\" cannot be played: ";
constexpr const char* kReasonMissing = "the file does not exist";
constexpr const char* kReasonUnreadable = "the file cannot be read";
constexpr const char* kReasonNotAudio = "not an audio file, or of an unknown format";
constexpr const char* kReasonEmpty = "the file holds no audio";
constexpr const char* kReasonReadFailed = "reading the audio failed";

// Frames read from the file at a time.
constexpr std::size_t kBlockFrames = 1024;

std::string SystemMessage(int error) { return std::error_code(error, std::generic_category()).message(); }

// libsndfile's message of the last failed open, without its closing full stop.
std::string LibraryMessage() {
  // Trailing full stops and spaces are stripped so the message can sit inside the parentheses that
  // FailureReason adds.
  std::string message = sf_strerror(nullptr);
  while (!message.empty() && (message.back() == '.' || message.back() == ' ')) message.pop_back();
  return message;
}

}  // namespace

AudioFileSource::AudioFileSource(Format format) : format_(format) {
  // Clamps the requested format: a rate of 0 becomes 1, any channel count other than 2 becomes 1,
  // and 0 chunk frames becomes 1. All buffers are sized once here, so producing a chunk never
  // allocates.
  format_.sampleRate = std::max(1u, format_.sampleRate);
  format_.channels = format_.channels == 2 ? 2u : 1u;
  format_.chunkFrames = std::max<std::size_t>(1, format_.chunkFrames);
  const std::size_t chunkSamples = format_.chunkFrames * format_.channels;
  chunk_.assign(chunkSamples, 0.0f);
  chunk16_.assign(chunkSamples, 0);
  chunk24_.assign(chunkSamples, 0);
  mappedBlock_.assign(kBlockFrames * format_.channels, 0.0f);
}

AudioFileSource::~AudioFileSource() { Close(); }

void AudioFileSource::Close() {
  // Unlike Release, Close also forgets how many frames were read.
  Release();
  framesRead_ = 0;
}

void AudioFileSource::Release() {
  // The converter, whose input function reads file_, is deleted before the file. Clearing
  // chunkReady_ makes the next NextChunk produce a fresh chunk, which is silence.
  if (resampler_ != nullptr) soxr_delete(resampler_);
  resampler_ = nullptr;
  if (file_ != nullptr) sf_close(file_);
  file_ = nullptr;
  chunkReady_ = false;
}

bool AudioFileSource::Open(const std::string& path) {
  Close();
  path_ = path;
  // The failure is reset here because Close and Release keep it.
  failure_ = AudioFileFailure::kNone;
  failureDetail_.clear();
  fileSampleRate_ = 0;
  fileChannels_ = 0;
  fileFrames_ = 0;

  // Records the failure, releases whatever was opened so far and returns false to Open's caller.
  const auto fail = [this](AudioFileFailure failure, std::string detail) {
    Fail(failure, std::move(detail));
    Release();
    return false;
  };

  SF_INFO info{};
  file_ = sf_open(path.c_str(), SFM_READ, &info);
  if (file_ == nullptr) {
    std::string detail;
    const AudioFileFailure failure = ClassifyOpenFailure(detail);
    return fail(failure, std::move(detail));
  }
  if (info.channels <= 0 || info.samplerate <= 0) {
    return fail(AudioFileFailure::kNotAudio, {});
  }
  // The format is recorded before the empty check, so an empty file still reports its rate and
  // channels.
  fileSampleRate_ = static_cast<unsigned>(info.samplerate);
  fileChannels_ = static_cast<unsigned>(info.channels);
  fileFrames_ = info.frames;
  if (info.frames <= 0) {
    return fail(AudioFileFailure::kEmpty, {});
  }
  // Sized for the file's own channels; for example, a six-channel file needs 1024 × 6 floats per
  // block.
  fileBlock_.assign(kBlockFrames * fileChannels_, 0.0f);

  if (fileSampleRate_ != format_.sampleRate) {
    soxr_error_t error = nullptr;
    // The converter works at the stream's channel count because ReadForResampler hands it frames
    // that are already mapped. For example, a 44100 Hz stereo file for an 8000 Hz mono stream is
    // averaged to mono first and then resampled.
    resampler_ = soxr_create(static_cast<double>(fileSampleRate_),
                             static_cast<double>(format_.sampleRate), format_.channels, &error,
                             nullptr, nullptr, nullptr);
    if (resampler_ == nullptr || error != nullptr) {
      return fail(AudioFileFailure::kReadFailed, soxr_strerror(error));
    }
    error = soxr_set_input_fn(resampler_, &ReadForResampler, this, kBlockFrames);
    if (error != nullptr) {
      return fail(AudioFileFailure::kReadFailed, soxr_strerror(error));
    }
  }

  // The first chunk is made here, so a file that decodes to nothing fails now, not later.
  if (!ProduceChunk()) return false;
  chunkReady_ = true;
  return true;
}

AudioFileFailure AudioFileSource::ClassifyOpenFailure(std::string& detail) const {
  struct stat st {};
  // The checks run in order. A missing path or a missing directory component counts as missing,
  // and any other stat error as unreadable.
  if (::stat(path_.c_str(), &st) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return AudioFileFailure::kMissing;
    detail = SystemMessage(error);
    return AudioFileFailure::kUnreadable;
  }
  // A zero-byte regular file is reported as empty rather than as not audio.
  if (S_ISREG(st.st_mode) && st.st_size == 0) return AudioFileFailure::kEmpty;
  // This test open shows permission problems. O_NONBLOCK keeps a FIFO from blocking the open.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    detail = SystemMessage(errno);
    return AudioFileFailure::kUnreadable;
  }
  ::close(fd);
  // A directory opens for reading without error, so it is only caught here and reported as not
  // audio.
  if (S_ISDIR(st.st_mode)) {
    detail = SystemMessage(EISDIR);
    return AudioFileFailure::kNotAudio;
  }
  detail = LibraryMessage();
  return AudioFileFailure::kNotAudio;
}

// Only records the failure: it may be called from inside the rate converter, which must not
// be released under itself. Whoever called into the reading releases afterwards.
void AudioFileSource::Fail(AudioFileFailure failure, std::string detail) {
  // The first failure wins. If ReadLooped has recorded kEmpty, the kReadFailed that ProduceChunk
  // then reports when the converter returns nothing is ignored.
  if (failure_ != AudioFileFailure::kNone) return;
  failure_ = failure;
  failureDetail_ = std::move(detail);
}

std::string AudioFileSource::FailureReason() const {
  std::string reason;
  switch (failure_) {
    case AudioFileFailure::kNone: return {};
    case AudioFileFailure::kMissing: reason = kReasonMissing; break;
    case AudioFileFailure::kUnreadable: reason = kReasonUnreadable; break;
    case AudioFileFailure::kNotAudio: reason = kReasonNotAudio; break;
    case AudioFileFailure::kEmpty: reason = kReasonEmpty; break;
    case AudioFileFailure::kReadFailed: reason = kReasonReadFailed; break;
  }
  // For example: "the file cannot be read (Permission denied)".
  if (!failureDetail_.empty()) reason += " (" + failureDetail_ + ")";
  return reason;
}

std::string AudioFileSource::FailureLine() const {
  if (failure_ == AudioFileFailure::kNone) return {};
  return kLineStart + path_ + kLineMiddle + FailureReason();
}

void AudioFileSource::MapChannels(const float* in, std::size_t frames, float* out) const {
  const unsigned fileChannels = fileChannels_;
  // A mono stream takes the average of all file channels, so stereo samples 0.5 and 0.3 give 0.4.
  if (format_.channels == 1) {
    if (fileChannels == 1) {
      std::copy(in, in + frames, out);
      return;
    }
    const float scale = 1.0f / static_cast<float>(fileChannels);
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      for (unsigned c = 0; c < fileChannels; ++c) sum += in[f * fileChannels + c];
      out[f] = sum * scale;
    }
    return;
  }
  // A stereo stream copies a mono file into both channels; from files with two or more channels it
  // keeps the first two and drops the rest.
  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = in + f * fileChannels;
    out[2 * f] = frame[0];
    out[2 * f + 1] = fileChannels == 1 ? frame[0] : frame[1];
  }
}

// Fills out with frames in the stream's channel count, starting over at the end of the file.
// Returns fewer only when the file gives nothing even from its start; the failure is set then.
std::size_t AudioFileSource::ReadLooped(float* out, std::size_t frames) {
  std::size_t done = 0;
  // fromStart stops an endless loop: if a read right after seeking to the start gives nothing, the
  // file yields nothing at all. framesRead_ then separates a file that never gave a frame (empty)
  // from one that stopped giving frames (read failure). With a 300-frame file and 1024 frames
  // wanted, the reads give 300, 300, 300 and then 124.
  bool fromStart = false;  // the last read began at the start of the file
  while (done < frames) {
    const std::size_t want = std::min(frames - done, kBlockFrames);
    const sf_count_t got = sf_readf_float(file_, fileBlock_.data(), static_cast<sf_count_t>(want));
    if (got <= 0) {
      if (fromStart) {
        if (framesRead_ == 0)
          Fail(AudioFileFailure::kEmpty, {});
        else
          Fail(AudioFileFailure::kReadFailed, sf_strerror(file_));
        return done;
      }
      if (sf_seek(file_, 0, SEEK_SET) < 0) {
        Fail(AudioFileFailure::kReadFailed, sf_strerror(file_));
        return done;
      }
      fromStart = true;
      continue;
    }
    fromStart = false;
    MapChannels(fileBlock_.data(), static_cast<std::size_t>(got), out + done * format_.channels);
    done += static_cast<std::size_t>(got);
    framesRead_ += static_cast<std::uint64_t>(got);
  }
  return done;
}

// The input function of the rate converter: the next frames of the endless file signal.
std::size_t AudioFileSource::ReadForResampler(void* self, const void** data, std::size_t frames) {
  auto* source = static_cast<AudioFileSource*>(self);
  if (!source->Playing()) {
    *data = nullptr;
    return 0;
  }
  // Capped because mappedBlock_ holds kBlockFrames frames. A return of 0 with null data tells the
  // converter that no more input follows once the file has failed or closed.
  frames = std::min(frames, kBlockFrames);
  const std::size_t got = source->ReadLooped(source->mappedBlock_.data(), frames);
  *data = got > 0 ? source->mappedBlock_.data() : nullptr;
  return got;
}

// Makes the next chunk in chunk_; on a failure the chunk is completed with silence and false
// is returned.
bool AudioFileSource::ProduceChunk() {
  const std::size_t frames = format_.chunkFrames;
  const unsigned channels = format_.channels;
  std::size_t done = 0;
  if (Playing()) {
    if (resampler_ == nullptr) {
      done = ReadLooped(chunk_.data(), frames);
    } else {
      // The loop is needed because soxr_output can return fewer frames than asked. A return of 0
      // means the input has ended or the converter failed, and Fail keeps whichever cause came
      // first.
      while (done < frames && Playing()) {
        const std::size_t got =
            soxr_output(resampler_, chunk_.data() + done * channels, frames - done);
        if (got == 0) {
          const soxr_error_t error = soxr_error(resampler_);
          Fail(AudioFileFailure::kReadFailed, error != nullptr ? error : "");
          break;
        }
        done += got;
      }
    }
  }
  // Released here, outside the converter's callback, as Fail requires.
  if (failure_ != AudioFileFailure::kNone) Release();
  // Silence fills whatever was not produced. For a 160-frame stereo chunk with 100 frames done,
  // samples 200 to 319 become zero.
  std::fill(chunk_.begin() + static_cast<std::ptrdiff_t>(done * channels), chunk_.end(), 0.0f);
  return done == frames;
}

std::span<const std::int16_t> AudioFileSource::NextChunk() {
  // The first call after Open hands out the chunk Open prepared, and later calls produce a new
  // one.
  if (!chunkReady_) ProduceChunk();
  chunkReady_ = false;
  for (std::size_t i = 0; i < chunk_.size(); ++i) {
    // Samples are scaled by 32768, rounded and clamped: 0.5 gives 16384, 1.0 gives 32767 and -1.0
    // gives -32768.
    const long v = std::lrint(chunk_[i] * 32768.0f);
    chunk16_[i] = static_cast<std::int16_t>(std::clamp<long>(v, -32768, 32767));
  }
  return chunk16_;
}

std::span<const std::int32_t> AudioFileSource::NextChunk24() {
  if (!chunkReady_) ProduceChunk();
  chunkReady_ = false;
  for (std::size_t i = 0; i < chunk_.size(); ++i) {
    // Samples are scaled by 2^23 and clamped, so 1.0 gives 8388607.
    const long v = std::lrint(chunk_[i] * 8388608.0f);
    chunk24_[i] = static_cast<std::int32_t>(std::clamp<long>(v, -8388608, 8388607));
  }
  return chunk24_;
}
