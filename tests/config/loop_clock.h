// A clock on the Qt event loop: it ticks every 10 ms while the loop runs, so the longest gap
// between ticks tells how long the loop was held up.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <cstddef>
#include <vector>

class LoopClock {
 public:
  LoopClock() {
    clock_.start();
    QObject::connect(&tick_, &QTimer::timeout, [this] { ticks_.push_back(clock_.elapsed()); });
    tick_.start(10);
  }

  qint64 Elapsed() const { return clock_.elapsed(); }
  void Restart() { clock_.restart(); }

  // Ends the watch: elapsed milliseconds since the start.
  qint64 Stop() {
    tick_.stop();
    ticks_.push_back(clock_.elapsed());
    return ticks_.back();
  }
  // Ticks seen between the start and Stop().
  std::size_t Ticks() const { return ticks_.size() - 2; }
  qint64 LongestGap() const {
    qint64 gap = 0;
    for (std::size_t i = 1; i < ticks_.size(); ++i) gap = std::max(gap, ticks_[i] - ticks_[i - 1]);
    return gap;
  }

 private:
  QElapsedTimer clock_;
  std::vector<qint64> ticks_{0};
  QTimer tick_;
};
