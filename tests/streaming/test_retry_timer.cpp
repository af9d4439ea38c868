// The retry schedule of a lost stream, with the device wait replaced by a recorder.
#include <gtest/gtest.h>

#include <vector>

#include "streaming/retry_timer.h"

using namespace std::chrono_literals;

namespace {

using Clock = RetryTimer::Clock;

// Stands in for the device wait: it records each deadline it is asked to wait until and answers
// with deviceBack. The stop token is ignored.
struct Recorder {
  std::vector<Clock::time_point> waitedUntil;
  bool deviceBack = false;
  RetryTimer::DeviceWait Wait() {
    // The lambda captures this, so the Recorder must outlive any timer holding the wait; in each
    // test it is declared first.
    return [this](Clock::time_point until, std::stop_token) {
      waitedUntil.push_back(until);
      return deviceBack;
    };
  }
};

// The next attempt is due a pause after the failed attempt began: 1 s while the outage, measured
// at the attempt's end, is under a minute, and 5 s from a minute on. For example, 600 s in, an
// attempt that took 1 s began at 599 s and is due at 604 s. The slow early one began at 28 s, so
// its due time of 29 s has already passed at 30 s.
TEST(RetryTimer, DueOnePauseAfterEachAttemptBeganAndLongerAfterAMinute) {
  struct Case {
    const char* what;
    std::chrono::seconds outageAge;    // when the failed attempt ended
    std::chrono::seconds attemptTook;  // how long it ran
    std::chrono::seconds dueAfterAttempt;
  };
  const std::vector<Case> cases = {
      {"early, quick attempt", 3s, 0s, 1s},
      {"early, slow attempt: due at once", 30s, 2s, 1s},
      {"just under a minute", 59s, 0s, 1s},
      {"a minute old", 60s, 0s, 5s},
      {"long outage", 600s, 1s, 5s},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    RetryTimer timer(recorder.Wait());
    const Clock::time_point start = Clock::time_point(1000s);
    timer.OutageBegins(start);
    // Wait returns true here although the recorder says the device is not back; in this file only
    // a stop request gives false.
    ASSERT_TRUE(timer.Wait({}));
    EXPECT_EQ(recorder.waitedUntil.back(), start + 1s) << c.what << ": first attempt";
    const Clock::time_point now = start + c.outageAge;
    timer.AttemptFailed(now - c.attemptTook, now);
    ASSERT_TRUE(timer.Wait({}));
    EXPECT_EQ(recorder.waitedUntil.back(), now - c.attemptTook + c.dueAfterAttempt) << c.what;
    // Failed attempts leave the outage's start where OutageBegins put it.
    EXPECT_EQ(timer.OutageStart(), start) << c.what;
  }
}

TEST(RetryTimer, EndsOnAStopRequestAndForgetsTheOutageWhenItEnds) {
  Recorder recorder;
  recorder.deviceBack = true;
  RetryTimer timer(recorder.Wait());
  timer.OutageBegins(Clock::now());
  EXPECT_TRUE(timer.Wait({})) << "a device that may be back ends the pause";
  std::stop_source stop;
  stop.request_stop();
  // The stop is requested before the call, so Wait must report false at once.
  EXPECT_FALSE(timer.Wait(stop.get_token()));
  timer.OutageEnds();
  EXPECT_FALSE(timer.OutageStart().has_value());
}

}  // namespace
