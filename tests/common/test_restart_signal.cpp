// The restart request between the command handlers and the service body.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/restart_signal.h"

namespace {

// With no callback, Raise only marks a request pending. Once a callback is set, it has already run
// by the time Raise returns. Take reports and clears the mark, and passing nullptr detaches the
// callback.
TEST(RestartSignal, RaiseWakesTheWaiterAndIsTakenOnce) {
  RestartSignal signal;
  int woken = 0;
  signal.Raise();  // no waiter yet: only marked
  EXPECT_TRUE(signal.Pending());
  signal.OnRaise([&] { ++woken; });
  EXPECT_EQ(woken, 0);
  signal.Raise();
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(signal.Take());
  EXPECT_FALSE(signal.Take()) << "two raises before a take are one request";
  EXPECT_FALSE(signal.Pending());
  signal.OnRaise(nullptr);
  signal.Raise();
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(signal.Take());
}

TEST(RestartSignal, RaisesFromOtherThreadsAllReachTheWaiter) {
  RestartSignal signal;
  std::atomic<int> woken{0};
  signal.OnRaise([&] { ++woken; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int n = 0; n < 1000; ++n) signal.Raise();
    });
  for (auto& t : threads) t.join();
  // 4 threads times 1000 raises give 4000 callback runs, none lost, yet all of them leave a single
  // pending request for Take.
  EXPECT_EQ(woken, 4000);
  EXPECT_TRUE(signal.Take());
}

}  // namespace
