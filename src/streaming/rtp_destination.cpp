/*
 * Delivers one RTP packet to each destination in turn, classifies a host text as an IPv4 multicast
 * group, and caches one host's resolved address. RtpFanOut sends multicast destinations through
 * their own sender and the rest through the shared UDP socket, and keeps a failing flag per index
 * so that each outage and each recovery is logged once.
 */
#include "streaming/rtp_destination.h"

#include <charconv>
#include <exception>
#include <stdexcept>
#include <utility>

RtpFanOut::RtpFanOut(std::vector<DestinationSender>& destinations, UdpSendSocket* socket,
                       LogHandler log)
    : destinations_(destinations),
      socket_(socket),
      log_(std::move(log)),
      failing_(destinations.size(), false) {}

void RtpFanOut::SendTo(DestinationSender& dest, const std::uint8_t* packet, std::size_t bytes) {
  if (dest.ismulticast) {
    if (!dest.lipm) throw std::runtime_error("no multicast sender");
    dest.lipm->Send(packet, bytes);
  } else {
    if (socket_ == nullptr) throw std::runtime_error("no UDP socket");
    // Only the low 16 bits of the port are kept, so 70000 becomes 4464.
    socket_->SendTo(dest.host, static_cast<std::uint16_t>(dest.port & 0xFFFF), packet, bytes);
  }
}

bool RtpFanOut::Send(const std::uint8_t* packet, std::size_t bytes, const BeforeSend& before) {
  // The caller owns the vector and may add destinations after construction; destinations added
  // later start as not failing.
  failing_.resize(destinations_.size(), false);
  for (std::size_t i = 0; i < destinations_.size(); ++i) {
    DestinationSender& dest = destinations_[i];
    if (before) before(dest);
    try {
      SendTo(dest, packet, bytes);
    } catch (const std::exception& e) {
      if (!failing_[i] && log_) log_("Error sending audio to: " + dest.host + " Error: " + e.what());
      failing_[i] = true;
      return false;
    }
    if (failing_[i]) {
      failing_[i] = false;
      if (log_) log_("Sending audio to: " + dest.host + " again");
    }
  }
  return true;
}

bool IsMulticastAddress(const std::string& host,
                        const std::function<void(const std::string&)>& log) {
  const std::size_t dot = host.find('.');
  const std::string first = dot == std::string::npos ? std::string() : host.substr(0, dot);
  int value = 0;
  const char* begin = first.data();
  const char* end = first.data() + first.size();
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  if (first.empty() || ec != std::errc() || ptr != end) {
    if (log) log("TRTPSend: Error retrieving first octet: " + host);
    return false;
  }
  return value >= 224 && value <= 239;
}

HostAddressCache::HostAddressCache(Resolver resolve, Clock clock)
    : resolve_(std::move(resolve)), clock_(std::move(clock)) {}

std::string HostAddressCache::Address(const std::string& host) {
  const auto now = clock_();
  // The cache holds one entry only: a first call, a different host or an expired entry resolves
  // again, and a failure at t=0 is retried only from t=5 s.
  if (!known_ || host != host_ || now >= until_) {
    host_ = host;
    known_ = true;
    try {
      address_ = resolve_(host);
      error_.clear();
      until_ = now + kGoodFor;
    } catch (const std::exception& e) {
      address_.clear();
      error_ = e.what();
      until_ = now + kFailureFor;
    }
  }
  if (!error_.empty()) throw std::runtime_error(error_);
  return address_;
}
