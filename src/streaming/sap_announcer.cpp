/*
 * Builds SAP datagrams and runs one announcer thread per SapAnnouncer. The constructor reads the
 * description once, and the thread sends it, then sleeps until the interval ends or Refresh wakes
 * it. After each wake it reads the description again and announces when it has changed or the
 * interval is over. sdp_ and refresh_ are shared with Refresh and Sdp under lock_. On stop, one
 * deletion of the last announced description goes out.
 */
#include "streaming/sap_announcer.h"

#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/local_address.h"
#include "common/log.h"

namespace {

constexpr const char* kSapPayloadType = "application/sdp";

// 16-bit message id hash: the same description always gives the same id, a changed one
// (almost always) another.
std::uint16_t MessageIdHash(const std::string& sdp) {
  const std::uint32_t h = Fnv1a(sdp);
  // Folds the 32-bit hash into 16 bits by XORing its high and low halves.
  const auto id = static_cast<std::uint16_t>((h >> 16) ^ (h & 0xFFFF));
  return id == 0 ? 1 : id;  // 0 would mean "no id"
}

}  // namespace

std::vector<std::uint8_t> BuildSapPacket(const std::string& sdp, const std::string& origin,
                                         bool deletion) {
  std::vector<std::uint8_t> p;
  // 0x20 sets version 1 in the top bits; 0x04 is the message type bit that marks a deletion.
  p.push_back(static_cast<std::uint8_t>(0x20 | (deletion ? 0x04 : 0x00)));  // V=1, IPv4
  p.push_back(0);                                                          // no authentication
  const std::uint16_t id = MessageIdHash(sdp);
  p.push_back(static_cast<std::uint8_t>(id >> 8));
  p.push_back(static_cast<std::uint8_t>(id & 0xFF));
  asio::error_code ec;
  const auto source = asio::ip::make_address_v4(origin, ec).to_bytes();
  p.insert(p.end(), source.begin(), source.end());  // 0.0.0.0 for an unreadable origin
  // The +1 copies the terminating NUL, which separates the payload type from the description.
  p.insert(p.end(), kSapPayloadType, kSapPayloadType + std::char_traits<char>::length(kSapPayloadType) + 1);
  p.insert(p.end(), sdp.begin(), sdp.end());
  return p;
}

SapAnnouncer::SapAnnouncer(Describe describe, const std::string& group, const std::string& origin,
                           const std::string& interfaceip, std::int32_t ttl, LogHandler log)
    : describe_(std::move(describe)),
      group_(group),
      origin_(origin),
      interfaceip_(interfaceip),
      ttl_(ttl),
      log_(std::move(log)) {
  sdp_ = describe_();
  // Started last, so Execute already finds sdp_ filled.
  thread_ = std::jthread([this](std::stop_token stop) { Execute(std::move(stop)); });
}

SapAnnouncer::~SapAnnouncer() {
  // The stop request ends the thread's wait at once, so the deletion goes out before join returns.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void SapAnnouncer::Refresh() {
  std::lock_guard<std::mutex> lock(lock_);
  refresh_ = true;
  wake_.notify_all();
}

std::string SapAnnouncer::Sdp() const {
  std::lock_guard<std::mutex> lock(lock_);
  return sdp_;
}

void SapAnnouncer::Log(const std::string& line) const {
  if (log_)
    log_(line);
  else
    WriteLog(line);
}

void SapAnnouncer::Execute(std::stop_token stop) {
  try {
    asio::io_context io;
    asio::ip::udp::socket socket(io, asio::ip::udp::v4());
    socket.set_option(asio::ip::multicast::enable_loopback(true));
    socket.set_option(asio::ip::multicast::hops(ttl_));
    // For any other address, the system chooses the outbound interface.
    if (IsLocalInterfaceAddress(interfaceip_))
      socket.set_option(
          asio::ip::multicast::outbound_interface(asio::ip::make_address_v4(interfaceip_)));
    const asio::ip::udp::endpoint target(asio::ip::make_address_v4(group_), kSapPort);
    bool reported = false;
    auto send = [&](const std::vector<std::uint8_t>& packet) {
      asio::error_code ec;
      socket.send_to(asio::buffer(packet), target, 0, ec);
      if (ec && !reported) {
        Log("Stream announcement could not be sent: " + ec.message());
        reported = true;  // one line per run, not one every 5 s
      }
    };
    Log("Announcing the stream to " + group_ + ":" + std::to_string(kSapPort));
    // The lock is held only while waiting; it is released around sends and describe_, so Refresh
    // and Sdp do not block on the network or on describe_.
    std::unique_lock<std::mutex> lock(lock_);
    std::string sdp = sdp_;
    while (!stop.stop_requested()) {
      lock.unlock();
      send(BuildSapPacket(sdp, origin_, false));
      lock.lock();
      // Sleeps until the next announcement; a stop request ends the sleep at once, a refresh
      // with a changed description announces it at once.
      const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSapIntervalMs);
      for (;;) {
        // woken is the predicate's value: true for a refresh, false when due passes.
        const bool woken = wake_.wait_until(lock, stop, due, [this] { return refresh_; });
        if (stop.stop_requested()) break;
        refresh_ = false;
        lock.unlock();
        std::string now = describe_();
        lock.lock();
        // A refresh with an unchanged description keeps the same due time: with a refresh at 2 s
        // and nothing changed, the next send is still at 5 s. A timeout always announces, with a
        // freshly read description.
        if (now != sdp || !woken) {
          sdp = std::move(now);
          sdp_ = sdp;
          break;
        }
      }
    }
    lock.unlock();
    // Uses the description last announced, so the deletion carries the same message id.
    send(BuildSapPacket(sdp, origin_, true));
  } catch (const std::exception& e) {
    // Ends the thread, for example on an unreadable group address, and then no deletion is sent.
    Log(std::string("Stream announcement stopped: ") + e.what());
  }
}
