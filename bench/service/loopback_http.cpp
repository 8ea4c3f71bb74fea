#include "loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <charconv>
#include <cstring>

#include "common/errors.h"

namespace zelvo::bench {

namespace {

constexpr std::string_view LOOPBACK_PREFIX = "http://127.0.0.1:";
constexpr std::size_t READ_BLOCK = 16384;

// Owns the descriptor, so it is closed when any later step throws. Not copyable, since two owners
// would close it twice.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw IoError(std::string("socket: ") + std::strerror(errno));
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// 1500 ms becomes 1 s and 500000 us. The limit applies to each blocking call, not to the whole
// exchange, and zero means no limit. It is set before connecting so that it is in place for every
// later call.
void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

void connect_to(int fd, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw IoError("connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
  }
}

// Writes every piece, resuming after partial writes.
void write_all(int fd, const std::vector<std::string_view>& pieces) {
  std::vector<iovec> vectors;
  for (std::string_view piece : pieces) {
    // Empty pieces are dropped, so a request without a body needs no special case. The cast is
    // only for iovec's non-const pointer; sendmsg doesn't write to the data.
    if (!piece.empty()) vectors.push_back({const_cast<char*>(piece.data()), piece.size()});
  }
  std::size_t first = 0;
  while (first < vectors.size()) {
    msghdr message{};
    message.msg_iov = vectors.data() + first;
    // sendmsg rejects more than IOV_MAX pieces at once; the rest go in later rounds.
    message.msg_iovlen = std::min<std::size_t>(vectors.size() - first, IOV_MAX);
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
    // could end the process instead of returning an error.
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      throw IoError(std::string("write: ") + std::strerror(errno));
    }
    // Skips the pieces sent in full, then trims the one cut short. With pieces of 100 and 50 bytes
    // and 120 sent, the first is passed over and the second resumes at byte 20 with 30 left.
    std::size_t left = static_cast<std::size_t>(sent);
    while (first < vectors.size() && left >= vectors[first].iov_len) left -= vectors[first++].iov_len;
    if (left > 0) {
      vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + left;
      vectors[first].iov_len -= left;
    }
  }
}

// Returns once the peer closes its side. A receive timeout makes recv fail, so it ends as IoError
// and what had arrived is discarded.
std::string read_to_end(int fd) {
  std::string received;
  char block[READ_BLOCK];
  for (;;) {
    const ssize_t count = ::recv(fd, block, sizeof block, 0);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      throw IoError(std::string("read: ") + std::strerror(errno));
    }
    received.append(block, static_cast<std::size_t>(count));
  }
  return received;
}

LoopbackAnswer parsed_answer(std::string raw) {
  const std::size_t line_end = raw.find("\r\n");
  const std::size_t head_end = raw.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters, with the status at offsets 9 to 11, so a shorter first line
  // has no room for one.
  if (!raw.starts_with("HTTP/1.") || line_end == std::string::npos || head_end == std::string::npos ||
      line_end < 12) {
    throw IoError("answer without a status line (" + std::to_string(raw.size()) + " bytes)");
  }
  LoopbackAnswer answer;
  std::from_chars(raw.data() + 9, raw.data() + 12, answer.status);
  answer.body = raw.substr(head_end + 4);
  return answer;
}

}  // namespace

LoopbackOrigin LoopbackOrigin::parse(const std::string& url) {
  if (!url.starts_with(LOOPBACK_PREFIX)) throw InvalidInput("not a loopback origin: " + url);
  const char* digits = url.data() + LOOPBACK_PREFIX.size();
  const char* end = url.data() + url.size();
  LoopbackOrigin origin;
  const auto [stop, error] = std::from_chars(digits, end, origin.port);
  if (error != std::errc{} || stop == digits || (stop != end && *stop != '/') || origin.port == 0) {
    throw InvalidInput("not a loopback origin: " + url);
  }
  return origin;
}

std::string LoopbackOrigin::host() const { return "127.0.0.1:" + std::to_string(port); }

std::string request_head(const std::string& method, const std::string& target, const LoopbackOrigin& origin,
                         std::size_t body_bytes, const std::vector<HttpHeader>& headers) {
  std::string head = method + " " + target + " HTTP/1.1\r\nHost: " + origin.host() + "\r\nConnection: close\r\n";
  for (const HttpHeader& header : headers) head += header.name + ": " + header.value + "\r\n";
  // A POST or PUT states its length even when it is 0, while a GET without a body has no such
  // header.
  if (body_bytes > 0 || method == "POST" || method == "PUT") {
    head += "Content-Length: " + std::to_string(body_bytes) + "\r\n";
  }
  return head + "\r\n";
}

LoopbackAnswer exchange(const LoopbackOrigin& origin, const std::vector<std::string_view>& request,
                        std::chrono::milliseconds timeout) {
  Socket socket;
  set_timeouts(socket.fd(), timeout);
  connect_to(socket.fd(), origin.port);
  write_all(socket.fd(), request);
  return parsed_answer(read_to_end(socket.fd()));
}

std::string post_json_head(const LoopbackOrigin& origin, const std::string& path, std::size_t body_bytes,
                           const std::optional<std::string>& credential) {
  std::vector<HttpHeader> headers{{"Content-Type", "application/json"}};
  if (credential) headers.push_back({"Authorization", "Bearer " + *credential});
  return request_head("POST", path, origin, body_bytes, headers);
}

LoopbackAnswer post_json(const LoopbackOrigin& origin, const std::string& path, std::string_view body,
                         const std::optional<std::string>& credential, std::chrono::milliseconds timeout) {
  // Kept in a named string because exchange receives only views, which must stay valid until it
  // returns.
  const std::string head = post_json_head(origin, path, body.size(), credential);
  return exchange(origin, {head, body}, timeout);
}

}  // namespace zelvo::bench
