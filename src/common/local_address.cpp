/*
 * Both functions parse a dotted IPv4 address and walk the getifaddrs list, freeing it before they
 * return. IsLocalInterfaceAddress only compares the address of each IPv4 entry. InterfaceMacText
 * first finds the name of the interface that holds the address. It then finds the packet-family
 * entry with that name and formats its link-layer address.
 */
#include "common/local_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

bool IsLocalInterfaceAddress(const std::string& address) {
  in_addr wanted{};
  if (inet_pton(AF_INET, address.c_str(), &wanted) != 1) return false;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    // Both values are in network byte order, so they are compared without conversion.
    found = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == wanted.s_addr;
  }
  freeifaddrs(list);
  return found;
}

std::string InterfaceMacText(const std::string& address) {
  unsigned char mac[6] = {};
  in_addr wanted{};
  ifaddrs* list = nullptr;
  if (inet_pton(AF_INET, address.c_str(), &wanted) == 1 && getifaddrs(&list) == 0) {
    const char* name = nullptr;
    for (ifaddrs* a = list; a != nullptr && name == nullptr; a = a->ifa_next)
      if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET &&
          reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == wanted.s_addr)
        name = a->ifa_name;
    for (ifaddrs* a = list; a != nullptr && name != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET || std::strcmp(a->ifa_name, name) != 0)
        continue;
      const auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      // Only a 6-byte hardware address is copied; any other length, or no match, leaves the zeroed
      // bytes.
      if (link->sll_halen == sizeof(mac)) std::memcpy(mac, link->sll_addr, sizeof(mac));
      break;
    }
  }
  if (list != nullptr) freeifaddrs(list);
  char text[18];
  std::snprintf(text, sizeof(text), "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}
