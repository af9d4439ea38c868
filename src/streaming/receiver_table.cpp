/*
 * Keeps each receiver's figures in a map keyed by reporter SSRC and address, behind one mutex that
 * every public method takes. Stale entries are removed only when a new key arrives, so readers
 * skip them with Fresh instead.
 */
#include "streaming/receiver_table.h"

#include <algorithm>

void ReceiverTable::ForgetOld(Clock::time_point now) {
  // Called only from Update, with the lock already held.
  std::erase_if(receivers_, [&](const auto& entry) { return !Fresh(entry.second, now); });
}

bool ReceiverTable::Update(const RtcpReceptionReport& report, const std::string& address, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  Key key{report.reporterSsrc, address};
  auto it = receivers_.find(key);
  if (it == receivers_.end()) {
    // Stale entries are removed first, so a table full of silent receivers still admits a new one.
    ForgetOld(now);
    if (receivers_.size() >= config_.capacity) {
      ++turnedAway_;
      return false;
    }
    it = receivers_.emplace(std::move(key), ReceiverFigures{}).first;
    it->second.ssrc = report.reporterSsrc;
    it->second.address = address;
  }
  ReceiverFigures& r = it->second;
  // Every report overwrites the figures and restarts the forget time.
  r.fractionLostPercent = report.FractionLostPercent();
  r.cumulativeLost = report.cumulativeLost;
  r.jitterMs = report.jitterMs;
  r.lastReport = now;
  return true;
}

void ReceiverTable::Remove(std::uint32_t ssrc, const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Removing a key that is not there does nothing.
  receivers_.erase(Key{ssrc, address});
}

void ReceiverTable::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  receivers_.clear();
}

std::vector<ReceiverFigures> ReceiverTable::Receivers(Clock::time_point now) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ReceiverFigures> out;
  for (const auto& [key, r] : receivers_)
    if (Fresh(r, now)) out.push_back(r);
  return out;
}

ReceiverSummary ReceiverTable::Summary(Clock::time_point now) const {
  std::lock_guard<std::mutex> lock(mutex_);
  ReceiverSummary s;
  // The turned-away count is copied whole, not limited to the forget time.
  s.turnedAway = turnedAway_;
  for (const auto& [key, r] : receivers_) {
    if (!Fresh(r, now)) continue;
    ++s.count;
    s.worstLossPercent = std::max(s.worstLossPercent, r.fractionLostPercent);
    s.worstJitterMs = std::max(s.worstJitterMs, r.jitterMs);
  }
  return s;
}
