// The receivers that report on the stream: one entry per reporting source and address, with
// the figures of its latest report. Entries are forgotten 30 s after their latest report, and
// at most 64 are kept at once: reports from further receivers are turned away and counted, so
// forged reports cannot make the table, the status or the metrics grow. Safe to use from
// several threads (the reading socket's and the status readers').
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "streaming/rtcp_packets.h"

// One receiver as the status shows it.
struct ReceiverFigures {
  std::uint32_t ssrc = 0;
  std::string address;              // where its reports come from, as the reader names it
  double fractionLostPercent = 0;   // of the packets expected since its previous report
  std::int32_t cumulativeLost = 0;
  double jitterMs = 0;
  std::chrono::steady_clock::time_point lastReport{};
};

struct ReceiverSummary {
  std::size_t count = 0;           // receivers heard within the forget time
  double worstLossPercent = 0;     // 0 without receivers
  double worstJitterMs = 0;        // 0 without receivers
  std::uint64_t turnedAway = 0;    // reports not kept because the table was full, since creation
};

class ReceiverTable {
 public:
  using Clock = std::chrono::steady_clock;

  struct Config {
    std::size_t capacity = 64;               // receivers kept at once
    std::chrono::seconds forgetAfter{30};    // since a receiver's latest report
  };

  ReceiverTable() : ReceiverTable(Config{}) {}
  explicit ReceiverTable(Config config) : config_(config) {}

  // A report block about our stream from source ssrc at address, read at now. False when the
  // table is full of other receivers heard within the forget time (the report is counted).
  bool Update(const RtcpReceptionReport& report, const std::string& address, Clock::time_point now);
  // The source said goodbye from address: its entry goes.
  void Remove(std::uint32_t ssrc, const std::string& address);
  // Drops every entry; the count of turned-away reports stays.
  void Clear();

  // Receivers heard within the forget time, by source and address.
  std::vector<ReceiverFigures> Receivers(Clock::time_point now) const;
  ReceiverSummary Summary(Clock::time_point now) const;

 private:
  using Key = std::pair<std::uint32_t, std::string>;

  void ForgetOld(Clock::time_point now);
  bool Fresh(const ReceiverFigures& r, Clock::time_point now) const { return now - r.lastReport < config_.forgetAfter; }

  Config config_;
  mutable std::mutex mutex_;
  std::map<Key, ReceiverFigures> receivers_;  // stale entries go at the next new receiver
  std::uint64_t turnedAway_ = 0;
};
