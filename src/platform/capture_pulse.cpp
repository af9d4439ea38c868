// PulseAudio capture backend (also serves PipeWire through pipewire-pulse).
//
// A device is a source of the server, named by its description; monitors count as devices.
// The capture thread runs a plain main loop of its own. PulseAudio hands over short fragments
// (the stream asks for a 10 ms fragment size and the server adjusts the source latency to it);
// the chunk assembler gathers them into exact 20 ms chunks. After a wake that handed over a
// chunk the thread stays away from the connection until the next chunk should be complete
// (ChunkWakeSchedule), then reads the fragments that came meanwhile together, about one wake
// per chunk instead of one per fragment.
#include "platform/capture_pulse.h"

#include "platform/chunk_wake_schedule.h"
#include "platform/thread_priority.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

namespace {

constexpr const char* kClientName = "tolvane";
constexpr pa_usec_t kServerTimeoutUs = 3 * PA_USEC_PER_SEC;

struct SourceEntry {
  std::string name;         // the server's source name, used to open it
  std::string description;  // what users see, and what the settings name
};

// Runs a main loop on the calling thread until done() holds; false when the server took
// longer than its timeout or the loop broke.
bool IterateUntil(pa_mainloop* loop, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(kServerTimeoutUs);
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0) return false;
    if (pa_mainloop_poll(loop) < 0) return false;
    if (pa_mainloop_dispatch(loop) < 0) return false;
  }
  return true;
}

void CollectSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* list = static_cast<std::vector<SourceEntry>*>(userdata);
  if (eol != 0 || info == nullptr) return;
  list->push_back({info->name ? info->name : "",
                   info->description ? info->description : (info->name ? info->name : "")});
}

// One blocking conversation with the server on a plain main loop, each wait bounded.
class PulseQuery {
public:
  PulseQuery() {
    loop_ = pa_mainloop_new();
    if (loop_ == nullptr) return;
    ctx_ = pa_context_new(pa_mainloop_get_api(loop_), kClientName);
    if (ctx_ == nullptr) return;
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
    ready_ = Iterate([this] {
      const pa_context_state_t s = pa_context_get_state(ctx_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    }) && pa_context_get_state(ctx_) == PA_CONTEXT_READY;
  }
  ~PulseQuery() {
    if (ctx_ != nullptr) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }
  PulseQuery(const PulseQuery&) = delete;
  PulseQuery& operator=(const PulseQuery&) = delete;

  bool Ready() const { return ready_; }
  std::string Error() const {
    return ctx_ != nullptr ? pa_strerror(pa_context_errno(ctx_)) : "out of memory";
  }

  bool Sources(std::vector<SourceEntry>& out) {
    if (!ready_) return false;
    pa_operation* op = pa_context_get_source_info_list(ctx_, CollectSource, &out);
    if (op == nullptr) return false;
    const bool done = Iterate([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    const bool ok = done && pa_operation_get_state(op) == PA_OPERATION_DONE;
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
  }

  // Waits until the server announces a new source (true), or until `until`, a stop, or the
  // connection breaking (false).
  bool WaitForNewSource(std::chrono::steady_clock::time_point until, std::stop_token stop) {
    if (!ready_) return false;
    bool added = false;
    pa_context_set_subscribe_callback(
        ctx_,
        [](pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* userdata) {
          if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SOURCE &&
              (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_NEW)
            *static_cast<bool*>(userdata) = true;
        },
        &added);
    if (pa_operation* op = pa_context_subscribe(ctx_, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr))
      pa_operation_unref(op);
    // A stop request interrupts the loop's poll at once.
    const std::stop_callback wake(stop, [loop = loop_] { pa_mainloop_wakeup(loop); });
    while (!added && !stop.stop_requested() && PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const auto timeout = std::min<std::int64_t>(left.count(), INT_MAX);
      if (pa_mainloop_prepare(loop_, static_cast<int>(timeout)) < 0 || pa_mainloop_poll(loop_) < 0 ||
          pa_mainloop_dispatch(loop_) < 0)
        break;
    }
    pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) ready_ = false;
    return added;
  }

private:
  bool Iterate(const std::function<bool()>& done) { return IterateUntil(loop_, done); }

  pa_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool ready_ = false;
};

class PulseCapture final : public CaptureDevice {
public:
  ~PulseCapture() override { Close(); }

  bool Open(const std::string& deviceName, unsigned sampleRate, ChunkHandler onChunk,
            LogHandler log) override {
    return OpenLayout(deviceName, CaptureLayout{sampleRate, 1, CaptureSamples::s16}, std::move(onChunk),
                      std::move(log));
  }

  bool OpenLayout(const std::string& deviceName, const CaptureLayout& layout, ChunkHandler onChunk,
                  LogHandler log) override {
    Close();
    ClearEnd();
    assembler_ = std::make_unique<ChunkAssembler>(CaptureChunkBytes(layout), std::move(onChunk),
                                                   std::move(log));
    ChunkWakeSchedule::Config wakes;
    wakes.chunkBytes = assembler_->ChunkBytes();
    schedule_ = std::make_unique<ChunkWakeSchedule>(wakes);
    wakeBegan_.reset();
    streaming_ = false;

    std::string source;
    if (deviceName != kDefaultCaptureDevice) {
      // Resolve the description to a source name; the last source of that name wins and an
      // unknown name leaves the server's default source.
      PulseQuery query;
      std::vector<SourceEntry> sources;
      if (!query.Ready() || !query.Sources(sources)) {
        ReportEnd("no PulseAudio server answers (" + query.Error() + ")");
        return false;
      }
      for (const SourceEntry& s : sources)
        if (s.description == deviceName) source = s.name;
    }

    // The connection and the stream are set up on this thread; the capture thread then takes
    // the loop over.
    loop_ = pa_mainloop_new();
    if (loop_ == nullptr) return Fail("cannot create the PulseAudio main loop");
    ctx_ = pa_context_new(pa_mainloop_get_api(loop_), kClientName);
    if (ctx_ == nullptr) return Fail("cannot create the PulseAudio context");
    pa_context_set_state_callback(ctx_, &PulseCapture::OnContextState, this);
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return Fail("no PulseAudio server answers (" +
                  std::string(pa_strerror(pa_context_errno(ctx_))) + ")");
    const bool ok = IterateUntil(loop_, [this] {
      const pa_context_state_t s = pa_context_get_state(ctx_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!ok || pa_context_get_state(ctx_) != PA_CONTEXT_READY)
      return Fail("no PulseAudio server answers (" +
                  std::string(ok ? pa_strerror(pa_context_errno(ctx_)) : "timeout") + ")");
    if (const std::string failure = ConnectStream(source, layout); !failure.empty()) return Fail(failure);
    try {
      thread_ = std::jthread([this](std::stop_token stop) { Capture(std::move(stop)); });
    } catch (const std::system_error& e) {
      return Fail(std::string("cannot start the capture thread (") + e.what() + ")");
    }
    return true;
  }

  void Close() override {
    // Joins the capture thread: no chunk handler runs after this.
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (loop_ == nullptr) return;
    if (stream_ != nullptr) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    if (ctx_ != nullptr) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
    pa_mainloop_free(loop_);
    loop_ = nullptr;
  }

private:
  // The capture thread. Each wake reads all the audio that has come (one fragment per turn of
  // the loop, the turns after the first without waiting); after a wake that handed over a
  // chunk it stays away from the connection until the schedule's time.
  void Capture(std::stop_token stop) {
    FavourAudioThread();
    std::mutex m;
    std::condition_variable_any paused;
    const std::stop_callback wake(stop, [this] { pa_mainloop_wakeup(loop_); });
    while (!stop.stop_requested()) {
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) {
        ReportEnd("the recording stream ended (the sound server's main loop failed)");
        return;
      }
      if (!wakeBegan_) continue;  // woken by something other than audio
      while (!stop.stop_requested() && pa_mainloop_iterate(loop_, 0, nullptr) > 0) {
      }
      const auto chunks = static_cast<std::size_t>(assembler_->HandedOver() - handedBeforeWake_);
      const auto until = schedule_->AfterRead(*wakeBegan_, chunks, assembler_->Filled());
      wakeBegan_.reset();
      if (!until) continue;
      // Fragments that come meanwhile wait in the connection.
      std::unique_lock<std::mutex> lock(m);
      paused.wait_until(lock, stop, *until, [] { return false; });
    }
  }

  // Creates and connects the record stream; the failure text or "".
  std::string ConnectStream(const std::string& source, const CaptureLayout& layout) {
    pa_sample_spec spec{};
    spec.format = layout.samples == CaptureSamples::s16 ? PA_SAMPLE_S16LE : PA_SAMPLE_S32LE;
    spec.rate = layout.sampleRate;
    spec.channels = static_cast<std::uint8_t>(layout.channels);
    pa_channel_map map;
    if (layout.channels == 2)
      pa_channel_map_init_stereo(&map);
    else
      pa_channel_map_init_mono(&map);
    stream_ = pa_stream_new(ctx_, "Tolvane stream", &spec, &map);
    if (stream_ == nullptr)
      return "cannot create the record stream (" +
             std::string(pa_strerror(pa_context_errno(ctx_))) + ")";
    pa_stream_set_state_callback(stream_, &PulseCapture::OnStreamState, this);
    pa_stream_set_read_callback(stream_, &PulseCapture::OnRead, this);

    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    // Fragments of half a chunk (10 ms). The server posts source data in blocks of the
    // requested latency at times of its own: on a null sink's monitor, chunks were seen up to
    // ~25 ms behind their 20 ms grid with 20 ms fragments, ~13 ms with 10 ms and ~7 ms with
    // 5 ms fragments. The wake schedule reads the two fragments of a chunk together.
    attr.fragsize = static_cast<std::uint32_t>(CaptureChunkBytes(layout) / 2);
    // A stream asked for one source stays on it: when that source goes away the stream ends
    // (and is opened again by name) instead of being moved to another source.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | (source.empty() ? 0 : PA_STREAM_DONT_MOVE));
    if (pa_stream_connect_record(stream_, source.empty() ? nullptr : source.c_str(), &attr,
                                 flags) < 0)
      return "cannot open the recording device (" +
             std::string(pa_strerror(pa_context_errno(ctx_))) + ")";
    const bool ok = IterateUntil(loop_, [this] {
      const pa_stream_state_t s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (!ok) return "the recording device did not open in time";
    if (pa_stream_get_state(stream_) != PA_STREAM_READY)
      return "cannot open the recording device (" +
             std::string(pa_strerror(pa_context_errno(ctx_))) + ")";
    streaming_ = true;
    return "";
  }

  bool Fail(const std::string& reason) {
    ReportEnd(reason);
    Close();
    return false;
  }

  static void OnContextState(pa_context* ctx, void* userdata) {
    auto* self = static_cast<PulseCapture*>(userdata);
    const pa_context_state_t s = pa_context_get_state(ctx);
    if (self->stream_ != nullptr && !PA_CONTEXT_IS_GOOD(s)) self->ReportLost();
  }

  static void OnStreamState(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseCapture*>(userdata);
    if (pa_stream_get_state(stream) == PA_STREAM_FAILED) self->ReportLost();
  }

  // A stream that was running and broke (server gone, device removed).
  void ReportLost() {
    if (stream_ == nullptr || (pa_stream_get_state(stream_) != PA_STREAM_FAILED &&
                               PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))))
      return;
    if (!streaming_) return;  // Open reports its own failures
    ReportEnd("the recording stream ended (" + std::string(pa_strerror(pa_context_errno(ctx_))) +
              ")");
  }

  static void OnRead(pa_stream* stream, std::size_t, void* userdata) {
    auto* self = static_cast<PulseCapture*>(userdata);
    if (!self->wakeBegan_) {
      self->wakeBegan_ = std::chrono::steady_clock::now();
      self->handedBeforeWake_ = self->assembler_->HandedOver();
    }
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0) {
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
      // A hole (data null) becomes silence: it keeps the time line.
      self->assembler_->Append(data, bytes);
      pa_stream_drop(stream);
    }
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::unique_ptr<ChunkAssembler> assembler_;
  std::unique_ptr<ChunkWakeSchedule> schedule_;
  std::optional<std::chrono::steady_clock::time_point> wakeBegan_;  // the first read of this wake
  std::uint64_t handedBeforeWake_ = 0;  // chunks handed over before it
  bool streaming_ = false;
  std::jthread thread_;  // last: started once everything above is in place
};

}  // namespace

bool WaitForPulseChange(std::chrono::steady_clock::time_point until, std::stop_token stop) {
  // A server that is down announces nothing: it is asked again after this pause.
  constexpr auto kReconnectPause = std::chrono::milliseconds(100);
  std::mutex m;
  std::condition_variable_any stopped;
  bool wasDown = false;
  while (std::chrono::steady_clock::now() < until && !stop.stop_requested()) {
    PulseQuery query;
    if (query.Ready()) {
      if (wasDown) return true;  // the server is back
      if (query.WaitForNewSource(until, stop)) return true;
      if (query.Ready()) return false;  // until reached or stopped
    }
    wasDown = true;
    const auto next = std::min(until, std::chrono::steady_clock::now() + kReconnectPause);
    std::unique_lock<std::mutex> lock(m);
    stopped.wait_until(lock, stop, next, [] { return false; });
  }
  return false;
}

bool PulseServerAvailable() {
  PulseQuery query;
  return query.Ready();
}

std::vector<std::string> ListPulseDevices() {
  PulseQuery query;
  std::vector<SourceEntry> sources;
  std::vector<std::string> names;
  if (!query.Sources(sources)) return names;
  names.reserve(sources.size());
  for (SourceEntry& s : sources) names.push_back(std::move(s.description));
  return names;
}

std::unique_ptr<CaptureDevice> CreatePulseCapture() { return std::make_unique<PulseCapture>(); }
