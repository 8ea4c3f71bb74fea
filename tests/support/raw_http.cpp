/*
 * Plays both ends of an HTTP conversation over raw loopback sockets. On the client side,
 * RawConnection sends bytes unchanged and parse_reply splits what came back. On the server side,
 * LoopbackListener holds a port chosen by the kernel, and TricklingResponder uses one to answer a
 * single client slowly from its own thread. Each object closes its own socket, except that a
 * connection from accept_within belongs to the caller.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace zelvo::testing {
namespace {

constexpr int RECEIVE_LIMIT_SECONDS = 5;

}  // namespace

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The temporary listener is destroyed as this returns, so the port is already released when the
// caller gets it.
std::uint16_t free_loopback_port() { return LoopbackListener().port(); }

LoopbackListener::LoopbackListener() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // The destructor does not run when the constructor throws, so the socket is closed here.
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() { close(fd_); }

std::string LoopbackListener::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

int LoopbackListener::accept_within(std::chrono::milliseconds limit) {
  pollfd ready{fd_, POLLIN, 0};
  // Poll gives 0 on timeout and -1 on error; both become -1, and accept is called only when a
  // connection is waiting.
  if (poll(&ready, 1, static_cast<int>(limit.count())) != 1) return -1;
  return accept(fd_, nullptr, nullptr);
}

// "HTTP/1.1 " is nine characters long, so "HTTP/1.1 404 Not Found" gives 404.
int RawReply::status() const { return answered() ? std::stoi(status_line.substr(9, 3)) : 0; }

RawReply parse_reply(const std::string& raw) {
  RawReply reply;
  auto end_of_head = raw.find("\r\n\r\n");
  if (end_of_head == std::string::npos) return reply;
  std::string head = raw.substr(0, end_of_head);
  // Kept as received: chunk framing is not decoded and Content-Length is not compared.
  reply.body = raw.substr(end_of_head + 4);
  std::size_t line_start = 0;
  // For the head "A\r\nB: 1", seven characters long, the lines start at 0 and 3; the next start is
  // 9, which ends the loop. Repeated headers stay separate and in order.
  while (line_start <= head.size()) {
    auto line_end = head.find("\r\n", line_start);
    if (line_end == std::string::npos) line_end = head.size();
    std::string line = head.substr(line_start, line_end - line_start);
    if (reply.status_line.empty()) {
      reply.status_line = line;
    } else {
      auto colon = line.find(": ");
      reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    line_start = line_end + 2;
  }
  return reply;
}

RawConnection::RawConnection(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
  timeval limit{RECEIVE_LIMIT_SECONDS, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address = loopback(port);
  // A refused connection is recorded rather than thrown, so that tests can assert on connected().
  connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

RawConnection::~RawConnection() { close(fd_); }

void RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would kill the test process.
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Closes one direction only: the server sees the end of the input, and its reply can still be
// read.
void RawConnection::finish_sending() { shutdown(fd_, SHUT_WR); }

std::string RawConnection::receive_all() {
  std::string received;
  char buffer[65536];
  ssize_t n;
  while ((n = recv(fd_, buffer, sizeof buffer, 0)) > 0)
    received.append(buffer, static_cast<std::size_t>(n));
  return received;
}

RawReply exchange(std::uint16_t port, std::string_view request) {
  RawConnection connection(port);
  connection.send(request);
  return connection.reply();
}

namespace {

// False once the client has gone: the rest of the answer has nobody to read it.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace

// The thread uses listener_ and stopping_ at once, so serving_ must stay declared after them in
// the class.
TricklingResponder::TricklingResponder(Trickle trickle)
    : serving_([this, trickle = std::move(trickle)] { answer_one(trickle); }) {}

TricklingResponder::~TricklingResponder() {
  // Checked between pieces, so the join normally waits out one interval; if nobody has connected,
  // it waits for the accept limit.
  stopping_ = true;
  serving_.join();
}

void TricklingResponder::answer_one(const Trickle& trickle) {
  int fd = listener_.accept_within(std::chrono::seconds(RECEIVE_LIMIT_SECONDS));
  if (fd < 0) return;
  // The request is taken but not looked at. Closing with unread bytes would make Linux reset the
  // connection and could cost the client the end of the answer.
  char request[65536];
  (void)recv(fd, request, sizeof request, 0);
  std::string_view body = trickle.body;
  bool open = send_all(fd, trickle.head);
  auto trickle_until = std::chrono::steady_clock::now() + trickle.trickle_for;
  while (open && !body.empty() && !stopping_ && std::chrono::steady_clock::now() < trickle_until) {
    // Clamped because remove_prefix must not go past the end of the body.
    std::size_t length = std::min(trickle.piece, body.size());
    open = send_all(fd, body.substr(0, length));
    body.remove_prefix(length);
    std::this_thread::sleep_for(trickle.interval);
  }
  // With the default piece, interval and duration, about 30 bytes go out singly before the rest is
  // sent here.
  if (open && !stopping_) send_all(fd, body);
  close(fd);
}

}  // namespace zelvo::testing
