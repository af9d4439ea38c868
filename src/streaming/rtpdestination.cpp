/*
 * Classifies host texts as IPv4 multicast groups and checks whether an IPv4 address belongs to one
 * of this machine's interfaces.
 */
#include "streaming/rtpdestination.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <charconv>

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

bool IsLocalInterfaceAddress(const std::string& address) {
  in_addr wanted{};
  // Text that is not a dotted IPv4 address counts as not local, and so does a failing interface
  // listing.
  if (inet_pton(AF_INET, address.c_str(), &wanted) != 1) return false;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  // The loop stops at the first match and skips entries with no address or a non-IPv4 family.
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    found = sin->sin_addr.s_addr == wanted.s_addr;
  }
  freeifaddrs(list);
  return found;
}
