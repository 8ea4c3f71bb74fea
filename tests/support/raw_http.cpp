/*
 * Speaks TCP on loopback without an HTTP library, both as client and as server. A few functions
 * first level the differences between Winsock and POSIX sockets, and the listener, the connections
 * and the crowd rest on them. A RawConnection sends bytes and reads until the peer closes, and
 * parse_reply splits the result. TricklingResponder and IdleCrowd work on threads of their own,
 * which their destructors stop by setting an atomic flag and joining.
 */
#include "support/raw_http.h"

#include "support/sockets.h"

#include <algorithm>
#include <stdexcept>

namespace zelvo::testing {
namespace {

// Bounds each wait for data in RawConnection and the responder's wait for its client.
constexpr int RECEIVE_LIMIT_SECONDS = 5;

#ifdef _WIN32
// Winsock wants starting once per process before a socket is made.
const bool winsock_started = [] {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();
#endif

}  // namespace

#ifdef _WIN32
// Narrowed to int, INVALID_SOCKET becomes -1, so callers test for a negative value on both
// systems.
int open_stream_socket() { return static_cast<int>(socket(AF_INET, SOCK_STREAM, 0)); }
void close_socket(int fd) { closesocket(fd); }
void limit_receive_wait(int fd, std::chrono::milliseconds limit) {
  // Winsock takes this option as a count of milliseconds, not as a timeval.
  const DWORD limit_ms = static_cast<DWORD>(limit.count());
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit_ms), sizeof limit_ms);
}
void limit_send_wait(int fd, std::chrono::milliseconds limit) {
  const DWORD limit_ms = static_cast<DWORD>(limit.count());
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit_ms), sizeof limit_ms);
}
// Shutting a listening socket down does not wake accept on Windows; closing it does.
void close_listener(int fd, std::thread& accepting) {
  closesocket(fd);
  accepting.join();
}
#else
// Close-on-exec keeps programs started by a test from holding the connection open.
int open_stream_socket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
void close_socket(int fd) { close(fd); }
namespace {
// tv_usec must stay below a million, so whole seconds are split off: 1500 ms becomes 1 s and
// 500000 us. A limit of zero means waiting without end to these socket options.
timeval timeval_of(std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
  return {static_cast<time_t>(seconds.count()),
          static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(limit - seconds).count())};
}
}  // namespace
void limit_receive_wait(int fd, std::chrono::milliseconds limit) {
  const timeval wait = timeval_of(limit);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
}
void limit_send_wait(int fd, std::chrono::milliseconds limit) {
  const timeval wait = timeval_of(limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
}
void close_listener(int fd, std::thread& accepting) {
  // The shutdown wakes a blocked accept. The descriptor is closed only after the join, so its
  // number cannot be reused while the thread still works with it.
  shutdown(fd, SHUT_RDWR);
  accepting.join();
  close(fd);
}
#endif

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The listener is a temporary that closes as the function returns, so the caller can bind the
// port, though another process may take it first.
std::uint16_t free_loopback_port() { return LoopbackListener().port(); }

LoopbackListener::LoopbackListener() : fd_(open_stream_socket()) {
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  // Port 0 lets the system choose, and getsockname then writes the chosen port into address. The
  // steps run in this order and stop at the first failure.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // The destructor does not run for an object whose constructor throws, so the socket is closed
    // here.
    if (fd_ >= 0) close_socket(fd_);
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() { close_socket(fd_); }

std::string LoopbackListener::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

int LoopbackListener::accept_within(std::chrono::milliseconds limit) {
  pollfd ready{};
  ready.fd = fd_;
  ready.events = POLLIN;
  // Both a timeout (0) and a failed poll (-1) end as -1 for the caller.
  if (poll(&ready, 1, static_cast<int>(limit.count())) != 1) return -1;
  return static_cast<int>(accept(fd_, nullptr, nullptr));
}

// "HTTP/1.1 " is nine characters long, so the three digits start at index 9; a reply without a
// status line gives 0.
int RawReply::status() const { return answered() ? std::stoi(status_line.substr(9, 3)) : 0; }

RawReply parse_reply(const std::string& raw) {
  RawReply reply;
  auto end_of_head = raw.find("\r\n\r\n");
  if (end_of_head == std::string::npos) return reply;
  std::string head = raw.substr(0, end_of_head);
  // The body is kept as it came: chunk framing, if there is any, stays in it.
  reply.body = raw.substr(end_of_head + 4);
  std::size_t line_start = 0;
  // The head has lost its final line break, so its last line ends at head.size(). With "HTTP/1.1
  // 200 OK" and "A: b", lines start at 0 and 17, and the next start, 23, lies past the size of 21.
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

RawConnection::RawConnection(std::uint16_t port) : fd_(open_stream_socket()) {
  limit_receive_wait(fd_, std::chrono::seconds(RECEIVE_LIMIT_SECONDS));
  sockaddr_in address = loopback(port);
  // A refused connection does not throw; the test sees it through connected().
  connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

RawConnection::~RawConnection() { close_socket(fd_); }

void RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    auto sent = ::send(fd_, bytes.data(), static_cast<int>(bytes.size()), NO_SIGPIPE);
    // A server may answer and close before it has read everything, so a failed send ends quietly
    // and the reply can still be read.
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void RawConnection::finish_sending() { shutdown(fd_, STOP_SENDING); }

std::string RawConnection::receive_all() {
  std::string received;
  char buffer[65536];
  int n;
  // recv gives 0 when the server closes and a negative value on a timeout or error; each ends the
  // loop and keeps the bytes received so far.
  while ((n = static_cast<int>(recv(fd_, buffer, sizeof buffer, 0))) > 0)
    received.append(buffer, static_cast<std::size_t>(n));
  return received;
}

// The reply is complete only when the server closes. A server that keeps the connection open costs
// the whole receive limit before anything is parsed.
RawReply exchange(std::uint16_t port, std::string_view request) {
  RawConnection connection(port);
  connection.send(request);
  return connection.reply();
}

namespace {

// False once the client has gone: the rest of the answer has nobody to read it.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto sent = ::send(fd, bytes.data(), static_cast<int>(bytes.size()), NO_SIGPIPE);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace

// The thread starts in the last member's initialiser, when listener_ and stopping_ already exist,
// so url() can be used at once. The lambda owns the trickle.
TricklingResponder::TricklingResponder(Trickle trickle)
    : serving_([this, trickle = std::move(trickle)] { answer_one(trickle); }) {}

// The flag is looked at between pieces, so the join can last one interval, or until accept_within
// gives up when no client has come.
TricklingResponder::~TricklingResponder() {
  stopping_ = true;
  serving_.join();
}

void TricklingResponder::answer_one(const Trickle& trickle) {
  int fd = listener_.accept_within(std::chrono::seconds(RECEIVE_LIMIT_SECONDS));
  if (fd < 0) return;
  // The request is received but not looked at; the answer is the same whatever it says.
  char request[65536];
  (void)recv(fd, request, sizeof request, 0);
  std::string_view body = trickle.body;
  bool open = send_all(fd, trickle.head);
  auto trickle_until = std::chrono::steady_clock::now() + trickle.trickle_for;
  while (open && !body.empty() && !stopping_ && std::chrono::steady_clock::now() < trickle_until) {
    // The last piece may be shorter: a 10-byte body with piece 4 goes out as 4, 4 and 2 bytes.
    std::size_t length = std::min(trickle.piece, body.size());
    open = send_all(fd, body.substr(0, length));
    body.remove_prefix(length);
    std::this_thread::sleep_for(trickle.interval);
  }
  // Reached with bytes left when trickle_for has run out; an empty rest sends nothing.
  if (open && !stopping_) send_all(fd, body);
  close_socket(fd);
}

#ifdef _WIN32
OpenFileLimit::OpenFileLimit(std::uint64_t wanted) : current_(wanted) {}

OpenFileLimit::~OpenFileLimit() = default;
#else
OpenFileLimit::OpenFileLimit(std::uint64_t wanted) {
  getrlimit(RLIMIT_NOFILE, &before_);
  current_ = before_.rlim_cur;
  if (current_ >= wanted) return;
  rlimit raised = before_;
  // A process may raise its soft limit up to the hard one: wanting 4096 under a hard limit of 1024
  // gives 1024. If the call fails, current_ keeps the old value, so a test should look at
  // current().
  raised.rlim_cur = std::min<rlim_t>(wanted, before_.rlim_max);
  if (setrlimit(RLIMIT_NOFILE, &raised) == 0) current_ = raised.rlim_cur;
}

OpenFileLimit::~OpenFileLimit() {
  // The two differ only when the constructor raised the limit.
  if (current_ != before_.rlim_cur) setrlimit(RLIMIT_NOFILE, &before_);
}
#endif

IdleCrowd::IdleCrowd(std::uint16_t port, std::size_t size, std::size_t most_reconnections,
                     std::size_t threads)
    : port_(port), most_reconnections_(most_reconnections), shares_(std::max<std::size_t>(threads, 1)) {
  // Clients are dealt out in turn: 10 over 4 threads make shares of 3, 3, 2 and 2. All shares are
  // filled before the first thread starts, as each thread then changes its own without a lock.
  for (std::size_t i = 0; i < size; ++i) shares_[i % shares_.size()].push_back(connect_idle());
  for (auto& share : shares_) reconnecting_.emplace_back([this, &share] { reconnect_until_stopped(share); });
}

IdleCrowd::~IdleCrowd() {
  stopping_ = true;
  // Joined before any socket is closed, because the threads replace descriptors in the shares
  // until they end.
  for (auto& thread : reconnecting_) thread.join();
  for (const auto& share : shares_) {
    for (int fd : share) {
      if (fd >= 0) close_socket(fd);
    }
  }
}

std::size_t IdleCrowd::reconnections() const {
  std::lock_guard lock(mutex_);
  return reconnections_;
}

bool IdleCrowd::wait_for_reconnections(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The condition is checked before waiting too, so a count already reached returns true at once.
  return reconnected_.wait_for(lock, limit, [&] { return reconnections_ >= count; });
}

int IdleCrowd::connect_idle() const {
  int fd = open_stream_socket();
  if (fd < 0) return -1;
  sockaddr_in address = loopback(port_);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close_socket(fd);
    // Marks an empty slot, which reconnect_until_stopped fills on a later round.
    return -1;
  }
  return fd;
}

// False once the crowd has reconnected as often as it may.
bool IdleCrowd::count_reconnection() {
  std::lock_guard lock(mutex_);
  ++reconnections_;
  reconnected_.notify_all();
  return reconnections_ < most_reconnections_;
}

// A connection the server has closed reads as ready; it is replaced by a new one at once.
void IdleCrowd::reconnect_until_stopped(std::vector<int>& fds) {
  constexpr int WAKE_TO_CHECK_STOPPING_MS = 50;
  std::vector<pollfd> watched(fds.size());
  bool may_reconnect = true;
  while (!stopping_ && may_reconnect) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      watched[i] = {};
      watched[i].fd = fds[i];
      watched[i].events = POLLIN;
    }
    // The short timeout lets a thread with quiet connections notice stopping_ within about 50 ms.
    if (poll(watched.data(), watched.size(), WAKE_TO_CHECK_STOPPING_MS) < 0) return;
    for (std::size_t i = 0; i < fds.size() && !stopping_ && may_reconnect; ++i) {
      // poll reports hang-ups and errors even though only POLLIN is asked for, and any event is
      // taken as the server's closing, without reading.
      const bool closed_by_server = fds[i] >= 0 && watched[i].revents != 0;
      if (fds[i] >= 0 && !closed_by_server) continue;
      if (closed_by_server) close_socket(fds[i]);
      fds[i] = connect_idle();  // a failed attempt is tried again on the next round
      // Filling a slot left empty by a failed attempt is not counted; only closings by the server
      // are.
      if (closed_by_server) may_reconnect = count_reconnection();
    }
  }
}

}  // namespace zelvo::testing
