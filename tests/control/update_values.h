// The eleven values of an UPDATESETTINGS request in tests: the service's defaults, and one of
// them changed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

using UpdateValues = std::vector<std::string>;

inline const UpdateValues kDefaultUpdateValues = {"224.10.1.1", "9876", "192.168.2.255", "128",
                                                  "NONE",       "160",  "False",         "",
                                                  "100",        "0",    "Default Recording Device"};

// values with the one at `position` (counted from 1, as the protocol's order) set to value.
inline UpdateValues With(UpdateValues values, std::size_t position, const std::string& value) {
  values[position - 1] = value;
  return values;
}
