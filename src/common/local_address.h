// Whether an address belongs to this machine, and the interface that holds it.
#pragma once

#include <string>

// True when address is the dotted IPv4 address of one of this machine's interfaces.
bool IsLocalInterfaceAddress(const std::string& address);

// The hardware address of the interface that holds the dotted IPv4 address, as RFC 7273
// writes a MAC (upper-case hex pairs joined by "-"); "00-00-00-00-00-00" when none is found.
std::string InterfaceMacText(const std::string& address);
