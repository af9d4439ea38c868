/*
 * Builds and parses PTP management messages by fixed byte offsets, with every multi-byte field
 * big-endian through Put16 and Get16. A GET is the 48 bytes of header and management fields plus a
 * TLV carrying only the management id. A received answer is checked for type, version, length and
 * action before its single TLV is read as either a data set or an error status. The data-set
 * readers then pick single fields out of the TLV payload at fixed offsets, each first checking
 * that the payload reaches them.
 */
#include "platform/ptp_management_message.h"

#include <cstdio>

namespace {

// Message layout: a 34-byte common header, 14 bytes of management fields, then one TLV.
constexpr std::uint8_t kMessageTypeManagement = 0x0D;
constexpr std::uint8_t kVersionPtp = 2;
constexpr std::uint8_t kControlManagement = 0x04;
constexpr std::uint8_t kLogIntervalNone = 0x7F;
constexpr std::size_t kHeaderBytes = 34;
constexpr std::size_t kManagementBytes = 48;  // header and management fields
constexpr std::size_t kTlvHeadBytes = 4;
constexpr std::uint8_t kActionGet = 0;
constexpr std::uint8_t kActionResponse = 2;
constexpr std::uint8_t kActionAcknowledge = 4;
constexpr std::uint16_t kTlvManagement = 0x0001;
constexpr std::uint16_t kTlvManagementErrorStatus = 0x0002;

// Field offsets in the data sets.
constexpr std::size_t kParentGrandmasterIdentityAt = 24;  // after port identity, flags, variance,
                                                          // rate, priority1, quality, priority2
constexpr std::size_t kDefaultDomainAt = 18;              // after flags, ports, priorities, quality, identity
constexpr std::uint8_t kTimeUtcOffsetValid = 0x04;
constexpr std::uint8_t kTimePtpTimescale = 0x08;

void Put16(std::vector<std::uint8_t>& p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v & 0xFF);
}

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

std::vector<std::uint8_t> BuildPtpManagementGet(std::uint16_t managementId, int domain, std::uint16_t sequenceId,
                                                const PtpPortIdentity& sourcePort) {
  // 48 + 4 + 2 = 54 bytes, zeroed so that every field not set below is zero.
  std::vector<std::uint8_t> p(kManagementBytes + kTlvHeadBytes + 2, 0);
  p[0] = kMessageTypeManagement;  // transport-specific 0
  p[1] = kVersionPtp;
  // messageLength counts the whole message, here 54.
  Put16(p, 2, static_cast<std::uint16_t>(p.size()));
  p[4] = static_cast<std::uint8_t>(domain);
  // The 10-byte source port identity fills offsets 20 to 29.
  for (std::size_t i = 0; i < sourcePort.size(); ++i) p[20 + i] = sourcePort[i];
  Put16(p, 30, sequenceId);
  p[32] = kControlManagement;
  p[33] = kLogIntervalNone;
  for (std::size_t i = kHeaderBytes; i < kHeaderBytes + 10; ++i) p[i] = 0xFF;  // every port
  p[44] = 0;  // starting boundary hops: the local clock only
  p[45] = 0;  // boundary hops
  p[46] = kActionGet;
  Put16(p, kManagementBytes, kTlvManagement);
  // The TLV length counts only its value: the 2-byte management id.
  Put16(p, kManagementBytes + 2, 2);  // the management id, no data
  Put16(p, kManagementBytes + 4, managementId);
  return p;
}

bool ParsePtpManagementAnswer(const std::uint8_t* b, std::size_t size, PtpManagementAnswer& answer) {
  // Anything shorter than 54 bytes cannot hold the header and an empty management TLV.
  if (size < kManagementBytes + kTlvHeadBytes + 2) return false;
  // Only the low nibbles are compared, so the transport-specific and minor-version bits in the
  // high nibbles are ignored.
  if ((b[0] & 0x0F) != kMessageTypeManagement || (b[1] & 0x0F) != kVersionPtp) return false;
  const std::size_t length = Get16(b + 2);
  // The declared length must fit in what was received and reach the minimum; received bytes beyond
  // it are ignored.
  if (length > size || length < kManagementBytes + kTlvHeadBytes + 2) return false;
  const std::uint8_t action = b[46] & 0x0F;
  if (action != kActionResponse && action != kActionAcknowledge) return false;
  const std::uint16_t tlvType = Get16(b + kManagementBytes);
  const std::size_t tlvLength = Get16(b + kManagementBytes + 2);
  const std::uint8_t* value = b + kManagementBytes + kTlvHeadBytes;
  // Rejects a TLV that runs past the message: with length 60 and a TLV length of 10, 48 + 4 + 10 =
  // 62 > 60.
  if (kManagementBytes + kTlvHeadBytes + tlvLength > length) return false;
  PtpManagementAnswer a;
  a.sequenceId = Get16(b + 30);
  if (tlvType == kTlvManagement) {
    if (tlvLength < 2) return false;
    a.managementId = Get16(value);
    // The data set follows the 2-byte management id, so its size is tlvLength - 2.
    a.data.assign(reinterpret_cast<const char*>(value + 2), tlvLength - 2);
  } else if (tlvType == kTlvManagementErrorStatus) {
    // An error status needs the 2-byte error id and the 2-byte management id it refers to.
    if (tlvLength < 4) return false;
    a.error = true;
    a.errorId = Get16(value);
    a.managementId = Get16(value + 2);
  } else {
    return false;
  }
  // answer is written only on success; a failed parse leaves it untouched.
  answer = std::move(a);
  return true;
}

bool ReadPtpParentDataSet(const std::string& data, std::string& grandmasterIdentity) {
  // The grandmaster identity spans offsets 24 to 31, so at least 32 bytes are needed.
  if (data.size() < kParentGrandmasterIdentityAt + 8) return false;
  grandmasterIdentity = PtpEui64Text(reinterpret_cast<const std::uint8_t*>(data.data()) + kParentGrandmasterIdentityAt);
  return true;
}

bool ReadPtpDefaultDataSet(const std::string& data, int& domain) {
  if (data.size() < kDefaultDomainAt + 1) return false;
  // Read as unsigned, so a domain byte above 127 does not turn negative.
  domain = static_cast<std::uint8_t>(data[kDefaultDomainAt]);
  return true;
}

bool ReadPtpTimeProperties(const std::string& data, PtpTimeProperties& properties) {
  if (data.size() < 3) return false;
  const auto* b = reinterpret_cast<const std::uint8_t*>(data.data());
  // The UTC offset is a signed big-endian 16-bit value, so bytes FF FE give -2; byte 2 holds the
  // flags.
  properties.currentUtcOffset = static_cast<std::int16_t>(Get16(b));
  properties.currentUtcOffsetValid = (b[2] & kTimeUtcOffsetValid) != 0;
  properties.ptpTimescale = (b[2] & kTimePtpTimescale) != 0;
  return true;
}

std::string PtpEui64Text(const std::uint8_t* identity) {
  std::string text;
  char pair[4];
  for (int i = 0; i < 8; ++i) {
    // Three bytes hold the two hex digits and the terminator.
    std::snprintf(pair, sizeof(pair), "%02X", identity[i]);
    if (i > 0) text += '-';
    text += pair;
  }
  return text;
}

std::string PtpManagementErrorText(std::uint16_t errorId) {
  switch (errorId) {
    case 0x0001: return "RESPONSE_TOO_BIG";
    case 0x0002: return "NO_SUCH_ID";
    case 0x0003: return "WRONG_LENGTH";
    case 0x0004: return "WRONG_VALUE";
    case 0x0005: return "NOT_SETABLE";
    case 0x0006: return "NOT_SUPPORTED";
    case 0xFFFE: return "GENERAL_ERROR";
    // Ids not listed come back as their decimal number.
    default: return "error " + std::to_string(errorId);
  }
}
