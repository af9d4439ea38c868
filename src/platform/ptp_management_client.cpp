/*
 * Talks to ptp4l over a Unix datagram socket. Query opens the socket once and keeps it, then asks
 * for three data sets one after another, each with its own GET and its own timeout, and reads
 * their fields into a PtpClockState. Any failure leaves answered false with problem set, and a
 * missing answer stops the query before the later requests are sent. Each request takes the next
 * sequence number, which is how its answer is told apart from stale ones.
 */
#include "platform/ptp_management_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "platform/ptp_management_message.h"

namespace {

// Why an answer is missing, as Query reports it.
constexpr const char* kNoAnswer = "no answer";
constexpr const char* kPathTooLong = "the socket path is too long";
constexpr const char* kShortDataSet = "a data set shorter than its fields";

std::string SystemText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

PtpManagementClient::PtpManagementClient(std::string socketPath, int domain)
    : socketPath_(std::move(socketPath)), domain_(domain) {
  // Our requests carry a random clock identity and the process id as port number, as pmc's do
  // carry their own: ptp4l answers to the sending socket whatever they say.
  std::random_device random;
  // Eight random bytes form the clock identity; the port number is the low 16 bits of the process
  // id, high byte first.
  for (std::size_t i = 0; i < 8; ++i) portIdentity_[i] = static_cast<std::uint8_t>(random());
  const auto pid = static_cast<std::uint16_t>(getpid());
  portIdentity_[8] = static_cast<std::uint8_t>(pid >> 8);
  portIdentity_[9] = static_cast<std::uint8_t>(pid & 0xFF);
  sequence_ = static_cast<std::uint16_t>(random());
}

PtpManagementClient::~PtpManagementClient() {
  if (fd_ >= 0) close(fd_);
}

bool PtpManagementClient::Open(std::string& problem) {
  // The socket is kept open across queries; a failed open leaves fd_ at -1, so the next Query
  // tries again.
  if (fd_ >= 0) return true;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    problem = SystemText("socket");
    return false;
  }
  // An automatic name in the abstract namespace: nothing to create or remove in the file
  // system, and ptp4l can always answer it.
  sockaddr_un self{};
  self.sun_family = AF_UNIX;
  // Binding with an address length of only the family field asks Linux for an autobind name;
  // without a bound name, ptp4l's reply would have no address to go to.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof(sa_family_t)) != 0) {
    problem = SystemText("bind");
    close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool PtpManagementClient::Get(std::uint16_t managementId, std::chrono::milliseconds timeout, std::string& data,
                              std::string& problem) {
  sockaddr_un target{};
  target.sun_family = AF_UNIX;
  // The zeroed target supplies the terminating zero, so the path needs one byte to spare: a path
  // of exactly sizeof(sun_path) bytes is refused.
  if (socketPath_.size() >= sizeof(target.sun_path)) {
    problem = kPathTooLong;
    return false;
  }
  std::memcpy(target.sun_path, socketPath_.data(), socketPath_.size());
  // Taken before sending, so a failed send still uses up the number; it wraps from 65535 to 0.
  const std::uint16_t sequence = sequence_++;
  const std::vector<std::uint8_t> request = BuildPtpManagementGet(managementId, domain_, sequence, portIdentity_);
  if (sendto(fd_, request.data(), request.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target),
             sizeof(target)) < 0) {
    problem = SystemText(socketPath_.c_str());
    return false;
  }
  const auto due = std::chrono::steady_clock::now() + timeout;
  std::uint8_t buffer[1500];
  for (;;) {
    // The remaining time is recomputed on each pass, so skipped datagrams and interrupts never
    // stretch the wait past due; truncating to milliseconds can end it up to 1 ms early.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // With no time left, poll is not called and ready 0 reports no answer.
    const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      problem = kNoAnswer;
      return false;
    }
    const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      problem = SystemText("recv");
      return false;
    }
    PtpManagementAnswer answer;
    // Late answers to earlier requests, and anything else, are passed over.
    if (!ParsePtpManagementAnswer(buffer, static_cast<std::size_t>(n), answer) || answer.sequenceId != sequence)
      continue;
    // An error status with this sequence ends the request even when its management id differs,
    // because the id is checked only afterwards.
    if (answer.error) {
      problem = PtpManagementErrorText(answer.errorId);
      return false;
    }
    // A response with the right sequence but another data set is skipped, and the wait goes on.
    if (answer.managementId != managementId) continue;
    data = std::move(answer.data);
    return true;
  }
}

PtpClockState PtpManagementClient::Query(std::chrono::milliseconds timeout, std::string& problem) {
  PtpClockState state;
  if (!Open(problem)) return state;
  std::string parent, defaults, time;
  // The first Get that fails leaves the later data sets unasked and keeps its own problem text.
  if (!Get(kPtpParentDataSet, timeout, parent, problem) || !Get(kPtpDefaultDataSet, timeout, defaults, problem) ||
      !Get(kPtpTimePropertiesDataSet, timeout, time, problem))
    return state;
  PtpTimeProperties properties;
  // All three answered but one data set was too short: the whole state is discarded, the
  // grandmaster already read included.
  if (!ReadPtpParentDataSet(parent, state.grandmasterIdentity) || !ReadPtpDefaultDataSet(defaults, state.domain) ||
      !ReadPtpTimeProperties(time, properties)) {
    problem = kShortDataSet;
    return PtpClockState{};
  }
  state.ptpTimescale = properties.ptpTimescale;
  state.currentUtcOffsetValid = properties.currentUtcOffsetValid;
  state.currentUtcOffset = properties.currentUtcOffset;
  // answered is set only once every field has been read.
  state.answered = true;
  return state;
}
