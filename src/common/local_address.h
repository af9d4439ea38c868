// Whether an address belongs to this machine.
#pragma once

#include <string>

// True when address is the dotted IPv4 address of one of this machine's interfaces.
bool IsLocalInterfaceAddress(const std::string& address);
