// The BSD socket calls the tests make, from Winsock on Windows, with the few names that
// differ between the two given once here. Descriptors are ints on both (a Winsock handle fits).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <thread>

namespace zelvo::testing {

#ifdef _WIN32
inline constexpr int NO_SIGPIPE = 0;  // Windows raises no signal on a connection the peer closed
inline constexpr int STOP_SENDING = SD_SEND;
inline constexpr int STOP_BOTH = SD_BOTH;
inline constexpr int CONNECTION_REFUSED = WSAECONNREFUSED;
using pollfd = WSAPOLLFD;
inline int poll(pollfd* fds, std::size_t count, int timeout_ms) {
  return WSAPoll(fds, static_cast<ULONG>(count), timeout_ms);
}
#else
inline constexpr int NO_SIGPIPE = MSG_NOSIGNAL;
inline constexpr int STOP_SENDING = SHUT_WR;
inline constexpr int STOP_BOTH = SHUT_RDWR;
inline constexpr int CONNECTION_REFUSED = ECONNREFUSED;
#endif

// The error of the last socket call that failed (errno; WSAGetLastError on Windows).
inline int last_socket_error() {
#ifdef _WIN32
  return WSAGetLastError();
#else
  return errno;
#endif
}

// An entry that poll fills in when fd can be read (or has been closed by the peer).
inline pollfd readable(int fd) {
  pollfd entry{};
  entry.fd = fd;
  entry.events = POLLIN;
  return entry;
}

// A new TCP socket over IPv4 (not inherited by programs the test starts), or -1.
int open_stream_socket();
void close_socket(int fd);
// Reads (sends) on the socket give up after limit.
void limit_receive_wait(int fd, std::chrono::milliseconds limit);
void limit_send_wait(int fd, std::chrono::milliseconds limit);
// Closes a listening socket once the thread that may wait in accept on it has been woken
// (its accept fails) and has ended.
void close_listener(int fd, std::thread& accepting);

}  // namespace zelvo::testing
