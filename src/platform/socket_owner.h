// Who owns a socket of this network namespace, as the kernel's socket tables tell it: TCP
// sockets from /proc/net/tcp and /proc/net/tcp6 (the tables of the reader's own network
// namespace), Unix sockets of abstract names through the sock_diag interface. A socket belongs
// to the user that made it; an accepted connection to the user of its listener.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The service's own system user.
inline constexpr const char* kServiceUserName = "tolvane";

// Owners of the sockets listening on TCP port (IPv4 and IPv6, any address), in table order.
// Throws std::system_error when the tables cannot be read.
std::vector<uid_t> TcpListenerOwners(std::uint16_t port);

// Owner of the server end of the loopback connection from 127.0.0.1:clientPort to
// 127.0.0.1:serverPort (also when the listener is an IPv6 socket taking IPv4 clients); none
// when the tables hold no such socket. Throws std::system_error when they cannot be read.
std::optional<uid_t> TcpServerEndOwner(std::uint16_t clientPort, std::uint16_t serverPort);

// Owners of the Unix sockets bound to the abstract name (given without its leading NUL).
// Throws std::system_error when the kernel cannot be asked.
std::vector<uid_t> AbstractSocketOwners(const std::string& name);

// User id of the service user; none when the system has no such user.
std::optional<uid_t> ServiceUserId();

// "name (uid N)", or "uid N" for a user without a name.
std::string UserText(uid_t uid);

// Why a client must not talk to the program at the other end of its connection from
// 127.0.0.1:clientPort to the control port serverPort: that program belongs to neither root,
// nor the service user, nor the user running the client, or its owner cannot be told. Empty
// when the client may talk to it.
std::string ForeignServiceProblem(std::uint16_t clientPort, std::uint16_t serverPort);
