/*
 * Implements the network-time schedule. WaitForSlot sleeps on the steady clock to the next slot,
 * then reads network-minus-steady time again and either follows a small change, starts a new
 * timeline on a step, or jumps past slots missed in a long stall. PacketSent moves to the next
 * slot. offsetNs_ and slot_ are the state every call reads. The first WaitForSlot fixes both, so
 * NextSlot and Timestamp mean nothing before it.
 */
#include "streaming/network_time_pacer.h"

#include <cstdio>
#include <ctime>

namespace {

// Fixed texts: the pacer's log lines.
constexpr const char* kSteppedLine = "Network time stepped by %+.3f ms: the stream starts a new RTP timeline";
constexpr const char* kSkippedLine = "The sender was %.1f ms behind network time: %lld packet slots left out";

std::int64_t ReadNs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The system clock minus the steady clock: the system clock read between two steady readings,
// the closest pair of a few (a preempted reading is left out).
std::int64_t SystemMinusSteady() {
  std::int64_t best = 0;
  std::int64_t narrowest = -1;
  for (int i = 0; i < 3; ++i) {
    const std::int64_t before = std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
    const std::int64_t system = ReadNs(CLOCK_REALTIME);
    const std::int64_t after = std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
    // Keeps the reading with the shortest gap and pairs the system time with that gap's midpoint:
    // before 100, after 140 gives system - 120.
    if (narrowest < 0 || after - before < narrowest) {
      narrowest = after - before;
      best = system - (before + (after - before) / 2);
    }
  }
  return best;
}

std::string Format(const char* pattern, double a, long long b = 0) {
  char text[160];
  // Output longer than 159 characters is cut off. An argument the pattern does not use is ignored,
  // so the one-number line can share this call.
  std::snprintf(text, sizeof text, pattern, a, b);
  return text;
}

}  // namespace

std::chrono::nanoseconds NetworkTimeSource::NetworkMinusSteady() const {
  const std::chrono::nanoseconds system =
      systemMinusSteady ? systemMinusSteady() : std::chrono::nanoseconds(SystemMinusSteady());
  // With no offset function, network time is the system clock itself.
  return system + (offset ? offset() : std::chrono::nanoseconds(0));
}

NetworkTimePacer::NetworkTimePacer(StreamClock& clock, NetworkTimeSource source,
                                   std::chrono::milliseconds packetPeriod, std::uint32_t ticksPerPacket,
                                   LogHandler log, std::function<void()> timelineChanged)
    : clock_(clock),
      source_(std::move(source)),
      periodNs_(std::chrono::nanoseconds(packetPeriod).count()),
      ticksPerPacket_(ticksPerPacket),
      log_(std::move(log)),
      timelineChanged_(std::move(timelineChanged)) {}

std::int64_t NetworkTimePacer::SlotAtOrAfter(std::int64_t network) const {
  const std::int64_t slot = network / periodNs_;
  // Rounds up to a whole period. With 20 ms (20,000,000 ns) and network 45,000,000, slot 2 gives
  // 40,000,000 < 45,000,000, so slot 3. An exact multiple stays as it is.
  return slot * periodNs_ < network ? slot + 1 : slot;
}

StreamClock::time_point NetworkTimePacer::NextSlot() const {
  return StreamClock::time_point(
      std::chrono::duration_cast<StreamClock::duration>(std::chrono::nanoseconds(slot_ * periodNs_ - offsetNs_)));
}

std::uint32_t NetworkTimePacer::Timestamp() const {
  // The 64-bit product truncated to 32 bits gives the timestamp modulo 2^32.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(slot_) * ticksPerPacket_);
}

bool NetworkTimePacer::WaitForSlot(std::stop_token stop) {
  if (!started_) {
    offsetNs_ = source_.NetworkMinusSteady().count();
    slot_ = SlotAtOrAfter(SteadyNs(clock_.Now()) + offsetNs_);
    started_ = true;
    // The first packet of the stream carries the marker bit.
    marked_ = true;
  }
  while (true) {
    const StreamClock::time_point due = NextSlot();
    // A slot already due is not slept for. A false sleep means stop was requested.
    if (clock_.Now() < due && !clock_.SleepUntil(due, stop)) return false;
    const std::int64_t offset = source_.NetworkMinusSteady().count();
    const std::int64_t network = SteadyNs(clock_.Now()) + offset;
    const std::int64_t step = offset - offsetNs_;
    offsetNs_ = offset;  // a small change is followed as it is
    if (step > std::chrono::nanoseconds(kStepThreshold).count() ||
        -step > std::chrono::nanoseconds(kStepThreshold).count()) {
      slot_ = SlotAtOrAfter(network);
      marked_ = true;
      ++timelineChanges_;
      if (log_) log_(Format(kSteppedLine, static_cast<double>(step) / 1e6));
      if (timelineChanged_) timelineChanged_();
      // Loops back to sleep until the new timeline's slot.
      continue;
    }
    // Network time moved a little later against the steady clock: the slot lies ahead again.
    if (clock_.Now() + kResleepMargin < NextSlot()) continue;
    // Lateness is measured with the offset just read, so a small drift is already included.
    const std::int64_t late = network - slot_ * periodNs_;
    if (late > std::chrono::nanoseconds(kMaxLateness).count()) {
      const std::int64_t slot = SlotAtOrAfter(network);
      // 300 ms late at a 20 ms period skips from slot n to n+15.
      skippedSlots_ += slot - slot_;
      if (log_) log_(Format(kSkippedLine, static_cast<double>(late) / 1e6, static_cast<long long>(slot - slot_)));
      slot_ = slot;
      marked_ = true;
      continue;
    }
    return true;
  }
}

void NetworkTimePacer::PacketSent() {
  ++slot_;
  // Only the first packet of each timeline or jump keeps the marker bit.
  marked_ = false;
}
