// Plain TCP sockets on 127.0.0.1 for the benchmarks' own stand-ins (delay proxies, counting
// forwarders) that sit between the system's clients and servers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "common/errors.h"

namespace zelvo::bench {

// A listening socket on a free loopback port, which `port` receives.
inline int listen_on_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 512) != 0) {
    throw IoError(std::string("Cannot listen on loopback: ") + std::strerror(errno));
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// A connection to the loopback port with Nagle's delay off, or -1 when it is refused.
inline int connect_to_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  return fd;
}

// A stand-in's next connection: a client accepted on `listener` and a new connection for it to
// the loopback port `target`, both with Nagle's delay off. A client whose target refuses is
// closed and the next one awaited; nullopt once `stopping` is set (shutting the listener down
// wakes the wait).
inline std::optional<std::pair<int, int>> accept_with_partner(int listener, std::uint16_t target,
                                                              const std::atomic<bool>& stopping) {
  while (!stopping) {
    int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    int yes = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    int partner = connect_to_loopback(target);
    if (partner >= 0) return std::pair{client, partner};
    ::close(client);
  }
  return std::nullopt;
}

}  // namespace zelvo::bench
