/*
 * Tells which user owns a socket by reading the kernel's tables afresh on each call, with no state
 * kept between calls. TcpRows parses both /proc TCP tables into rows through ParseEndpoint, and
 * TcpListenerOwners and TcpServerEndOwner filter those rows by state, port and loopback address.
 * AbstractSocketOwners sends one sock_diag dump request over netlink and walks the reply messages
 * and their attributes for the wanted name. ForeignServiceProblem turns TcpServerEndOwner's answer
 * into a refusal text, or an empty string when the owner is root, the caller's real or effective
 * user, or the service user.
 */
#include "platform/socket_owner.h"

#include "common/file_descriptor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace {

// The IPv4 table comes first because TcpRows throws only when this one cannot be opened; the IPv6
// one may be absent.
constexpr const char* kTcpTables[] = {"/proc/net/tcp", "/proc/net/tcp6"};
// Compared as text with the state field exactly as the table prints it.
constexpr const char* kListenState = "0A";
// A closed connection's remains: no owner of its own (printed as root).
constexpr const char* kTimeWaitState = "06";
// ::ffff:127.0.0.1 and 127.0.0.1 as the tables' address bytes.
constexpr std::array<unsigned char, 16> kMappedLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
// Compared with 4-byte addresses only after ParseEndpoint has put them back into network byte
// order.
constexpr std::array<unsigned char, 4> kLoopback = {127, 0, 0, 1};

// One row of a TCP table.
struct TcpRow {
  // Only 4 or 16 bytes can reach a kept row, because ParseEndpoint rejects every other length.
  std::vector<unsigned char> localAddress;  // 4 or 16 bytes, network order
  std::uint16_t localPort = 0;
  std::vector<unsigned char> remoteAddress;
  std::uint16_t remotePort = 0;
  std::string state;
  uid_t uid = 0;
};

// "0100007F:4490": the address as the kernel prints it (each 32-bit word in host order) and the
// port in hexadecimal.
bool ParseEndpoint(const std::string& text, std::vector<unsigned char>& address, std::uint16_t& port) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) return false;
  const std::string hex = text.substr(0, colon);
  // Eight hex digits are one IPv4 word and 32 are four IPv6 words; any other length drops the row.
  if (hex.size() != 8 && hex.size() != 32) return false;
  address.clear();
  for (std::size_t i = 0; i < hex.size(); i += 8) {
    std::uint32_t word = 0;
    try {
      // stoul throws on text that is not hex, and the catch turns that into a rejected row instead
      // of an exception.
      word = static_cast<std::uint32_t>(std::stoul(hex.substr(i, 8), nullptr, 16));
    } catch (...) {
      return false;
    }
    unsigned char bytes[4];
    std::memcpy(bytes, &word, 4);
    address.insert(address.end(), bytes, bytes + 4);
  }
  try {
    // The port is the text after the colon, read as hexadecimal.
    port = static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1), nullptr, 16));
  } catch (...) {
    return false;
  }
  return true;
}

// Every row of both tables. A table that is missing only means no IPv6; the IPv4 one must be
// there.
std::vector<TcpRow> TcpRows() {
  std::vector<TcpRow> rows;
  for (const char* table : kTcpTables) {
    std::ifstream in(table);
    if (!in) {
      // A failed open may leave errno at 0, and ENOENT is reported then.
      if (table == kTcpTables[0]) throw std::system_error(errno ? errno : ENOENT, std::generic_category(),
                                                          std::string("cannot read ") + table);
      continue;
    }
    std::string line;
    // The first line is the column heading and holds no socket.
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits;
      long long uid = -1;
      TcpRow row;
      // Fields are read in table order, and the three after the state are not used here; a line
      // with fewer fields is skipped.
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
      // Starting uid at -1 and testing it here drops any row whose uid field reads as negative.
      if (uid < 0 || !ParseEndpoint(local, row.localAddress, row.localPort) ||
          !ParseEndpoint(remote, row.remoteAddress, row.remotePort))
        continue;
      row.state = state;
      row.uid = static_cast<uid_t>(uid);
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

bool IsLoopback(const std::vector<unsigned char>& address) {
  if (address.size() == 4) return std::equal(address.begin(), address.end(), kLoopback.begin());
  return address.size() == 16 && std::equal(address.begin(), address.end(), kMappedLoopback.begin());
}

}  // namespace

std::vector<uid_t> TcpListenerOwners(std::uint16_t port) {
  std::vector<uid_t> owners;
  for (const TcpRow& row : TcpRows())
    if (row.state == kListenState && row.localPort == port) owners.push_back(row.uid);
  return owners;
}

std::optional<uid_t> TcpServerEndOwner(std::uint16_t clientPort, std::uint16_t serverPort) {
  for (const TcpRow& row : TcpRows()) {
    // Listening rows are not a connection's end, and time-wait rows carry no real owner, so both
    // are skipped. The client's own row has the two ports swapped, so with different ports only
    // the server end, whose uid is its listener's user, matches.
    if (row.state != kListenState && row.state != kTimeWaitState && row.localPort == serverPort &&
        row.remotePort == clientPort &&
        IsLoopback(row.localAddress) && IsLoopback(row.remoteAddress))
      return row.uid;
  }
  return std::nullopt;
}

std::vector<uid_t> AbstractSocketOwners(const std::string& name) {
  FileDescriptor nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.Get() < 0) throw std::system_error(errno, std::generic_category(), "cannot ask for Unix sockets");
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof(ask);
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_UNIX;
  // All states are asked for, so bound sockets are reported whether they listen, are connected or
  // neither.
  ask.request.udiag_states = ~0U;
  ask.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
  // A zeroed netlink address with nl_pid 0 sends the request to the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.Get(), &ask, sizeof(ask), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0)
    throw std::system_error(errno, std::generic_category(), "cannot ask for Unix sockets");

  // The kernel reports abstract names with their leading NUL, so the wanted name gets one too
  // before the byte-for-byte comparison.
  const std::string wanted = std::string(1, '\0') + name;
  std::vector<uid_t> owners;
  alignas(nlmsghdr) char buffer[32768];
  // A dump may span several datagrams, so reading goes on until NLMSG_DONE or an empty read.
  for (;;) {
    const ssize_t n = ::recv(nl.Get(), buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read the Unix sockets");
    if (n == 0) return owners;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return owners;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // nlmsgerr carries a negated errno; it is turned positive, and a zero error is reported as
        // EIO.
        throw std::system_error(e->error ? -e->error : EIO, std::generic_category(), "cannot read the Unix sockets");
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      const auto* msg = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
      // The attributes follow the fixed unix_diag_msg, so their length is the message length minus
      // header and message.
      int attributesLeft = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(*msg)));
      std::optional<std::string> boundName;
      std::optional<uid_t> uid;
      for (auto* a = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(msg) + 1); RTA_OK(a, attributesLeft);
           a = RTA_NEXT(a, attributesLeft)) {
        if (a->rta_type == UNIX_DIAG_NAME)
          boundName = std::string(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a));
        else if (a->rta_type == UNIX_DIAG_UID && RTA_PAYLOAD(a) >= sizeof(std::uint32_t))
          uid = *static_cast<const std::uint32_t*>(RTA_DATA(a));
      }
      // Sockets without a name attribute or without a uid are passed over.
      if (boundName == wanted && uid) owners.push_back(*uid);
    }
  }
}

std::optional<uid_t> ServiceUserId() {
  const passwd* user = ::getpwnam(kServiceUserName);
  if (user == nullptr) return std::nullopt;
  return user->pw_uid;
}

std::string UserText(uid_t uid) {
  const passwd* user = ::getpwuid(uid);
  const std::string id = "uid " + std::to_string(uid);
  // For example uid 0 with a user entry gives "root (uid 0)", and an id with no entry gives just
  // "uid N".
  return user == nullptr ? id : std::string(user->pw_name) + " (" + id + ")";
}

std::string ForeignServiceProblem(std::uint16_t clientPort, std::uint16_t serverPort) {
  const std::string port = "port " + std::to_string(serverPort);
  std::optional<uid_t> owner;
  try {
    owner = TcpServerEndOwner(clientPort, serverPort);
  } catch (const std::system_error& e) {
    // A table that cannot be read becomes the refusal text instead of an exception, so the caller
    // always gets a string.
    return "cannot tell who holds " + port + ": " + e.what();
  }
  if (!owner) return "cannot tell who holds " + port + ": the connection is not in the socket table";
  // owner == ServiceUserId() compares an optional with a value, so it is false when the system has
  // no service user; any other owner falls through to the refusal.
  if (*owner == 0 || *owner == ::getuid() || *owner == ::geteuid() || owner == ServiceUserId()) return {};
  return port + " is held by a program of user " + UserText(*owner) +
         ", not by the service (root's, " + kServiceUserName + "'s or yours)";
}
