// When a sender's next RTCP report is due: the transmission interval of RFC 3550 (section
// 6.3.1, appendix A.7). RTCP takes 5 % of the session bandwidth, a quarter of that for the
// senders while they are at most a quarter of the group; the interval is the time the
// group's reports take at that rate, at least 5 s (2.5 s before the first report), spread
// over 0.5 to 1.5 times that at random and divided by e - 3/2 to make up for the timer
// reconsideration that pulls the mean down. A lone sender with its receivers therefore
// reports every 2.05 to 6.16 s, the first time after 1.03 to 3.08 s.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

// The group as this participant sees it.
struct RtcpGroup {
  std::size_t members = 1;  // participants heard lately, this one included
  std::size_t senders = 1;  // those of them that sent RTP lately, this one included
  bool weSent = true;       // this participant sent RTP since its last report
};

class RtcpInterval {
 public:
  // Uniform random numbers in [0, 1).
  using RandomSource = std::function<double()>;

  struct Config {
    double sessionBandwidth = 0;  // bytes per second of the session's RTP, headers included
    double firstPacketSize = 0;   // bytes of the first compound packet with UDP and IP headers
  };

  static constexpr double kRtcpShare = 0.05;
  static constexpr double kSenderShare = 0.25;
  static constexpr double kMinimumSeconds = 5.0;
  static constexpr double kCompensation = 2.718281828459045 - 1.5;  // e - 3/2
  static constexpr std::size_t kUdpIpHeaderSize = 28;

  // random: draws the spread (kept; whatever it refers to must outlive the interval).
  RtcpInterval(Config config, RandomSource random);

  // The time from now to the next report; the first call gives the first report's time.
  std::chrono::duration<double> Next(const RtcpGroup& group);
  // An RTCP compound packet sent or received (its UDP payload bytes) moves the average size.
  void CountPacket(std::size_t udpPayloadBytes);

  double AverageSize() const { return averageSize_; }
  bool Initial() const { return initial_; }

  // The interval for one draw u of [0, 1), as appendix A.7 computes it, in seconds.
  static double Seconds(const RtcpGroup& group, double rtcpBandwidth, double averageSize, bool initial,
                        double u);

 private:
  Config config_;
  RandomSource random_;
  double averageSize_;
  bool initial_ = true;
};
