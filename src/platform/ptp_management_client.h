// A small client of ptp4l's management protocol (PTP management messages over ptp4l's Unix
// datagram socket, as its pmc tool speaks it): it asks for the data sets that say which clock
// the network follows and reads them into PtpClockState.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

// What ptp4l says about the network's clock, as last read.
struct PtpClockState {
  bool answered = false;                 // ptp4l answered the latest request
  std::string grandmasterIdentity;       // EUI-64 as RFC 7273 writes it: 39-A7-94-FF-FE-07-CB-D0
  int domain = 0;
  bool ptpTimescale = false;
  bool currentUtcOffsetValid = false;
  int currentUtcOffset = 0;              // seconds
  // What to add to the system clock (CLOCK_REALTIME) to get the network's time.
  std::chrono::nanoseconds NetworkTimeOffset() const {
    return std::chrono::seconds(ptpTimescale && currentUtcOffsetValid ? currentUtcOffset : 0);
  }

  bool operator==(const PtpClockState&) const = default;
};

class PtpManagementClient {
public:
  // socketPath: ptp4l's management socket (its uds_address); domain: the PTP domain ptp4l
  // serves, which its answers are asked in.
  PtpManagementClient(std::string socketPath, int domain);
  ~PtpManagementClient();
  PtpManagementClient(const PtpManagementClient&) = delete;
  PtpManagementClient& operator=(const PtpManagementClient&) = delete;

  // Asks for the parent, default and time-properties data sets, waiting at most timeout for
  // each answer. answered is false when ptp4l did not answer them all; problem then says why.
  PtpClockState Query(std::chrono::milliseconds timeout, std::string& problem);

private:
  // Sends one GET of managementId and waits for its answer; the answer's data in data.
  bool Get(std::uint16_t managementId, std::chrono::milliseconds timeout, std::string& data, std::string& problem);
  bool Open(std::string& problem);

  const std::string socketPath_;
  const int domain_;
  int fd_ = -1;                    // our own socket, bound to an automatic abstract name
  std::uint16_t sequence_ = 0;     // of the next request
  std::array<std::uint8_t, 10> portIdentity_{};  // the source port identity our requests carry
};
