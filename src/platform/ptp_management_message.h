// PTP management messages (IEEE 1588-2008 management, as ptp4l and its pmc tool exchange them
// over ptp4l's Unix socket): a GET request, the answer's header and TLV, and the fields of the
// three data sets that say which clock the network follows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Management ids of the data sets read.
inline constexpr std::uint16_t kPtpDefaultDataSet = 0x2000;
inline constexpr std::uint16_t kPtpParentDataSet = 0x2002;
inline constexpr std::uint16_t kPtpTimePropertiesDataSet = 0x2003;

using PtpPortIdentity = std::array<std::uint8_t, 10>;  // clock identity (8 bytes), port number

// A GET of managementId in domain, addressed to every port of the local clock only (no
// boundary hops), numbered sequenceId, from sourcePort.
std::vector<std::uint8_t> BuildPtpManagementGet(std::uint16_t managementId, int domain, std::uint16_t sequenceId,
                                                const PtpPortIdentity& sourcePort);

// What a management message answered.
struct PtpManagementAnswer {
  std::uint16_t sequenceId = 0;
  std::uint16_t managementId = 0;
  bool error = false;           // an error status instead of the data set
  std::uint16_t errorId = 0;    // with error: the management error id
  std::string data;             // without error: the data set's bytes
};

// Reads a received management response (action RESPONSE or ACKNOWLEDGE); false for anything
// else, or one cut short.
bool ParsePtpManagementAnswer(const std::uint8_t* bytes, std::size_t size, PtpManagementAnswer& answer);

// Fields of the data sets; false when data is too short.
bool ReadPtpParentDataSet(const std::string& data, std::string& grandmasterIdentity);
bool ReadPtpDefaultDataSet(const std::string& data, int& domain);
struct PtpTimeProperties {
  int currentUtcOffset = 0;
  bool currentUtcOffsetValid = false;
  bool ptpTimescale = false;
};
bool ReadPtpTimeProperties(const std::string& data, PtpTimeProperties& properties);

// A clock identity (EUI-64) as RFC 7273 writes it: upper-case hex pairs joined by "-".
std::string PtpEui64Text(const std::uint8_t* identity);

// Name of a management error id ("NO_SUCH_ID", ...), or its number.
std::string PtpManagementErrorText(std::uint16_t errorId);
