// A local audio file as a source of stream audio, played in a loop: WAV, FLAC, Ogg and MP3 read
// through libsndfile, converted to the stream's sample rate through libsoxr and to its channel
// count (a mono file fills both channels of a stereo stream; a stereo file becomes mono as the
// average of its channels, more channels likewise), and handed out in chunks of a fixed size
// as 16-bit samples or as 24-bit samples in 32-bit integers, interleaved. The end of the file
// runs on into its start with no gap: the rate converter sees one endless signal.
//
// A file that cannot be played says why through Failure() and FailureLine(); the source then
// delivers silence, so the stream's timing goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct sf_private_tag;  // libsndfile's SNDFILE
struct soxr;

enum class AudioFileFailure {
  kNone,
  kMissing,     // no file at the path
  kUnreadable,  // there, but it cannot be opened for reading (permissions)
  kNotAudio,    // not an audio file, or of a format libsndfile does not know
  kEmpty,       // an audio file without a single frame
  kReadFailed,  // reading or converting failed while playing
};

class AudioFileSource {
 public:
  // The audio the stream wants: frames per second, channels (1 or 2) and frames per chunk.
  struct Format {
    unsigned sampleRate = 8000;
    unsigned channels = 1;
    std::size_t chunkFrames = 160;
  };

  explicit AudioFileSource(Format format);
  ~AudioFileSource();
  AudioFileSource(const AudioFileSource&) = delete;
  AudioFileSource& operator=(const AudioFileSource&) = delete;

  // Opens the file at path (closing one opened before) and prepares its first chunk. False
  // when it cannot be played; Failure() and FailureLine() then say why.
  bool Open(const std::string& path);
  void Close();
  // A file is open and has not failed.
  bool Playing() const { return file_ != nullptr && failure_ == AudioFileFailure::kNone; }

  // The next chunk (chunkFrames frames, interleaved), valid until the next call. Silence when
  // no file plays; a chunk in which reading fails is completed with silence.
  std::span<const std::int16_t> NextChunk();
  // The same as 24-bit samples in 32-bit integers (-8388608 to 8388607).
  std::span<const std::int32_t> NextChunk24();

  AudioFileFailure Failure() const { return failure_; }
  // Why the file cannot be played, e.g. "the file does not exist"; empty without a failure.
  std::string FailureReason() const;
  // One log line naming the file and the reason; empty without a failure.
  std::string FailureLine() const;

  // The open file as it is stored (for a log line): frames per second, channels, frames.
  unsigned FileSampleRate() const { return fileSampleRate_; }
  unsigned FileChannels() const { return fileChannels_; }
  std::int64_t FileFrames() const { return fileFrames_; }
  const std::string& Path() const { return path_; }
  const Format& GetFormat() const { return format_; }

 private:
  static std::size_t ReadForResampler(void* self, const void** data, std::size_t frames);

  void Fail(AudioFileFailure failure, std::string detail);
  void Release();
  AudioFileFailure ClassifyOpenFailure(std::string& detail) const;
  bool ProduceChunk();
  std::size_t ReadLooped(float* out, std::size_t frames);
  void MapChannels(const float* in, std::size_t frames, float* out) const;

  Format format_;
  std::string path_;
  sf_private_tag* file_ = nullptr;
  soxr* resampler_ = nullptr;
  unsigned fileSampleRate_ = 0;
  unsigned fileChannels_ = 0;
  std::int64_t fileFrames_ = 0;
  std::uint64_t framesRead_ = 0;  // frames read from the file since it was opened
  bool chunkReady_ = false;       // chunk_ holds a chunk not yet handed out
  AudioFileFailure failure_ = AudioFileFailure::kNone;
  std::string failureDetail_;
  std::vector<float> fileBlock_;    // frames as stored in the file
  std::vector<float> mappedBlock_;  // the same frames in the stream's channel count
  std::vector<float> chunk_;        // one chunk in the stream's rate and channels
  std::vector<std::int16_t> chunk16_;
  std::vector<std::int32_t> chunk24_;
};
