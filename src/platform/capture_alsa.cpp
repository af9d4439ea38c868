// ALSA capture backend.
//
// The PCM is opened non-blocking with periods of half a chunk (10 ms): a chunk leaves at most
// one period after its last sample was recorded. Periods of a whole chunk let a chunk finish
// up to 20 ms behind the sender's 20 ms grid when the two drift into the same phase (seen
// through ALSA's pulse PCM: 99th percentile of packet lateness 9-16 ms against 3-6 ms with
// 10 ms periods; 5 ms periods were no better and woke the thread twice as often). The ring
// buffer holds several chunks, which rides out short stalls of the chunk handler without an
// overrun. The thread waits in poll() on the PCM's descriptors and on an
// eventfd that Close() signals, so closing never waits for the device.
#include "platform/capture_alsa.h"

#include "platform/thread_priority.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace {

constexpr const char* kDefaultPcm = "default";
// Periods per chunk, and the ring buffer in periods: 160 ms of slack for a late capture thread.
constexpr std::size_t kPeriodsPerChunk = 2;
constexpr std::size_t kBufferPeriods = 16;
// Upper bound of one wait, so a device that falls silent without an error is still looked at.
constexpr int kWaitTimeoutMs = 500;
// How long a busy device is tried again, and how often.
constexpr auto kBusyRetryTime = std::chrono::milliseconds(500);
constexpr auto kBusyRetryPause = std::chrono::milliseconds(20);

std::string AlsaError(long err) { return snd_strerror(static_cast<int>(err)); }

// Frees what snd_device_name_get_hint returns.
struct HintText {
  explicit HintText(char* t) : text(t) {}
  ~HintText() { std::free(text); }
  HintText(const HintText&) = delete;
  HintText& operator=(const HintText&) = delete;
  char* text;
};

class AlsaRealStream final : public AlsaPcmStream {
public:
  ~AlsaRealStream() override {
    if (pcm_ != nullptr) snd_pcm_close(pcm_);
    if (wakefd_ >= 0) ::close(wakefd_);
  }

  // Opens and starts the PCM; "" or the failure text.
  std::string Open(const std::string& name, const CaptureLayout& layout, std::size_t periodFrames) {
    const unsigned sampleRate = layout.sampleRate;
    wakefd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakefd_ < 0) return std::strerror(errno);
    int err = snd_pcm_open(&pcm_, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (err < 0) {
      pcm_ = nullptr;
      return AlsaError(err);
    }

    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    if ((err = snd_pcm_hw_params_any(pcm_, hw)) < 0) return AlsaError(err);
    if ((err = snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
      return "interleaved access not supported (" + AlsaError(err) + ")";
    const bool wide = layout.samples == CaptureSamples::s32;
    if ((err = snd_pcm_hw_params_set_format(pcm_, hw, wide ? SND_PCM_FORMAT_S32_LE : SND_PCM_FORMAT_S16_LE)) < 0)
      return std::string(wide ? "signed 32-bit" : "signed 16-bit") + " samples not supported (" + AlsaError(err) + ")";
    if ((err = snd_pcm_hw_params_set_channels(pcm_, hw, static_cast<unsigned>(layout.channels))) < 0)
      return std::to_string(layout.channels) + " channels not supported (" + AlsaError(err) + ")";
    snd_pcm_hw_params_set_rate_resample(pcm_, hw, 1);
    if ((err = snd_pcm_hw_params_set_rate(pcm_, hw, sampleRate, 0)) < 0)
      return std::to_string(sampleRate) + " Hz not supported (" + AlsaError(err) + ")";
    snd_pcm_uframes_t period = periodFrames;
    int dir = 0;
    if ((err = snd_pcm_hw_params_set_period_size_near(pcm_, hw, &period, &dir)) < 0)
      return "no period size near " + std::to_string(periodFrames) + " frames (" + AlsaError(err) + ")";
    snd_pcm_uframes_t buffer = period * kBufferPeriods;
    if ((err = snd_pcm_hw_params_set_buffer_size_near(pcm_, hw, &buffer)) < 0)
      return "no buffer size near " + std::to_string(period * kBufferPeriods) + " frames (" +
             AlsaError(err) + ")";
    if ((err = snd_pcm_hw_params(pcm_, hw)) < 0) return AlsaError(err);

    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    if ((err = snd_pcm_sw_params_current(pcm_, sw)) < 0) return AlsaError(err);
    snd_pcm_sw_params_set_avail_min(pcm_, sw, period);
    snd_pcm_sw_params_set_start_threshold(pcm_, sw, 1);
    if ((err = snd_pcm_sw_params(pcm_, sw)) < 0) return AlsaError(err);

    if ((err = snd_pcm_prepare(pcm_)) < 0) return AlsaError(err);
    if ((err = snd_pcm_start(pcm_)) < 0) return AlsaError(err);
    return "";
  }

  long Read(void* into, std::size_t frames) override {
    const snd_pcm_sframes_t n = snd_pcm_readi(pcm_, into, frames);
    return n == -EAGAIN ? 0 : static_cast<long>(n);
  }

  void Wait() override {
    const int count = snd_pcm_poll_descriptors_count(pcm_);
    if (count < 0) return;
    fds_.resize(static_cast<std::size_t>(count) + 1);
    const int filled = snd_pcm_poll_descriptors(pcm_, fds_.data(), static_cast<unsigned>(count));
    if (filled < 0) return;
    fds_[static_cast<std::size_t>(filled)] = pollfd{wakefd_, POLLIN, 0};
    const int ready = ::poll(fds_.data(), static_cast<nfds_t>(filled) + 1, kWaitTimeoutMs);
    if (ready <= 0) return;
    // Lets the plugin turn the raw events into PCM events (some plugins have to see them).
    unsigned short revents = 0;
    snd_pcm_poll_descriptors_revents(pcm_, fds_.data(), static_cast<unsigned>(filled), &revents);
  }

  void Wake() override {
    // The counter is never read back, so the descriptor stays readable from now on.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakefd_, &one, sizeof one);
  }

  int Recover() override {
    int err = 0;
    if (snd_pcm_state(pcm_) == SND_PCM_STATE_SUSPENDED) {
      err = snd_pcm_resume(pcm_);
      if (err == 0) return 0;
    }
    if ((err = snd_pcm_prepare(pcm_)) < 0) return err;
    return snd_pcm_start(pcm_);
  }

private:
  snd_pcm_t* pcm_ = nullptr;
  int wakefd_ = -1;
  std::vector<pollfd> fds_;
};

class AlsaCapture final : public CaptureDevice {
public:
  AlsaCapture(AlsaStreamOpener opener, std::function<std::vector<AlsaPcmEntry>()> lister)
      : opener_(std::move(opener)), lister_(std::move(lister)) {}
  ~AlsaCapture() override { Close(); }

  bool Open(const std::string& deviceName, unsigned sampleRate, ChunkHandler onChunk,
            LogHandler log) override {
    return OpenLayout(deviceName, CaptureLayout{sampleRate, 1, CaptureSamples::s16}, std::move(onChunk),
                      std::move(log));
  }

  bool OpenLayout(const std::string& deviceName, const CaptureLayout& layout, ChunkHandler onChunk,
                  LogHandler log) override {
    Close();
    ClearEnd();
    const std::string pcm =
        deviceName == kDefaultCaptureDevice ? std::string(kDefaultPcm) : SelectAlsaPcm(lister_(), deviceName);
    const std::size_t chunkFrames = layout.sampleRate / 50;
    const std::size_t frameBytes = CaptureChunkBytes(layout) / chunkFrames;
    std::string error;
    stream_ = opener_(pcm, layout, chunkFrames / kPeriodsPerChunk, error);
    // A device that only one opener may hold (a sound card's hw/plughw PCM) may be held by
    // another program for a moment: a busy device is tried again briefly before the open
    // fails (the stream then tries again on its own schedule).
    const auto giveUp = std::chrono::steady_clock::now() + kBusyRetryTime;
    while (!stream_ && error == AlsaBusyText() && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(kBusyRetryPause);
      error.clear();
      stream_ = opener_(pcm, layout, chunkFrames / kPeriodsPerChunk, error);
    }
    if (!stream_) {
      ReportEnd("cannot open the ALSA device " + pcm + " (" + error + ")");
      return false;
    }
    stop_ = false;
    try {
      thread_ = std::thread([this, pcm, chunkFrames, frameBytes, onChunk = std::move(onChunk), log]() {
        FavourAudioThread();
        const std::string reason = RunAlsaCapture(*stream_, pcm, chunkFrames, frameBytes, stop_, onChunk, log);
        if (!reason.empty()) ReportEnd(reason);
      });
    } catch (const std::system_error& e) {
      stream_.reset();
      ReportEnd("cannot start the capture thread (" + std::string(e.what()) + ")");
      return false;
    }
    return true;
  }

  void Close() override {
    if (!stream_) return;
    stop_ = true;
    stream_->Wake();
    if (thread_.joinable()) thread_.join();
    stream_.reset();
  }

private:
  AlsaStreamOpener opener_;
  std::function<std::vector<AlsaPcmEntry>()> lister_;
  std::unique_ptr<AlsaPcmStream> stream_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

std::string AlsaBusyText() { return AlsaError(-EBUSY); }

std::vector<AlsaPcmEntry> ListAlsaCapturePcms() {
  std::vector<AlsaPcmEntry> pcms;
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0 || hints == nullptr) return pcms;
  for (void** hint = hints; *hint != nullptr; ++hint) {
    const HintText name(snd_device_name_get_hint(*hint, "NAME"));
    const HintText desc(snd_device_name_get_hint(*hint, "DESC"));
    const HintText io(snd_device_name_get_hint(*hint, "IOID"));
    // No IOID means the PCM plays and records.
    if (name.text == nullptr || (io.text != nullptr && std::strcmp(io.text, "Input") != 0)) continue;
    std::string first = desc.text != nullptr ? desc.text : "";
    first = first.substr(0, first.find('\n'));
    pcms.push_back({name.text, first.empty() ? std::string(name.text) : first});
  }
  snd_device_name_free_hint(hints);
  return pcms;
}

std::vector<std::string> ListAlsaDevices() {
  std::vector<std::string> names;
  for (AlsaPcmEntry& e : ListAlsaCapturePcms()) names.push_back(std::move(e.description));
  return names;
}

std::string SelectAlsaPcm(const std::vector<AlsaPcmEntry>& pcms, const std::string& deviceName) {
  std::string pcm = kDefaultPcm;
  if (deviceName == kDefaultCaptureDevice) return pcm;
  for (const AlsaPcmEntry& e : pcms)
    if (e.description == deviceName) pcm = e.pcm;
  return pcm;
}

std::unique_ptr<AlsaPcmStream> OpenAlsaPcmStream(const std::string& pcm, const CaptureLayout& layout,
                                                  std::size_t periodFrames, std::string& error) {
  auto stream = std::make_unique<AlsaRealStream>();
  error = stream->Open(pcm, layout, periodFrames);
  if (!error.empty()) return nullptr;
  return stream;
}

std::string RunAlsaCapture(AlsaPcmStream& stream, const std::string& pcm, std::size_t chunkFrames,
                           std::size_t frameBytes, const std::atomic<bool>& stop,
                           const CaptureDevice::ChunkHandler& onChunk,
                           const CaptureDevice::LogHandler& log) {
  ChunkAssembler chunks(chunkFrames * frameBytes, onChunk, log);
  while (!stop.load()) {
    std::size_t room = 0;
    std::uint8_t* into = chunks.Room(room);
    long n = stream.Read(into, room / frameBytes);
    if (n > 0) {
      chunks.Commit(static_cast<std::size_t>(n) * frameBytes);
      continue;
    }
    if (n == 0 || n == -EAGAIN || n == -EINTR) {
      stream.Wait();
      continue;
    }
    if (n == -EPIPE || n == -ESTRPIPE) {
      chunks.DropPartial();
      const int err = stream.Recover();
      if (err == 0) {
        if (log) log("Audio capture: overrun on the ALSA device " + pcm + ", prepared it again");
        continue;
      }
      // A device that has gone away can look like an overrun first: the end is what counts.
      n = err;
    }
    return "the ALSA device " + pcm + " stopped (" + AlsaError(n) + ")";
  }
  return "";
}

std::unique_ptr<CaptureDevice> CreateAlsaCapture() {
  return CreateAlsaCapture(OpenAlsaPcmStream, ListAlsaCapturePcms);
}

std::unique_ptr<CaptureDevice> CreateAlsaCapture(
    AlsaStreamOpener opener, std::function<std::vector<AlsaPcmEntry>()> lister) {
  return std::make_unique<AlsaCapture>(std::move(opener), std::move(lister));
}
