#include "common/http_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "common/errors.h"

namespace zelvo {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Bounds what one client can make the server hold: its request line and headers, and what it
// may still send after its answer before the connection is dropped.
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kDrainLimit = 16 * MiB;
// A body buffer starts this large and then at most doubles, so it is never much larger than
// what has arrived.
constexpr std::size_t kFirstBodyBlock = 64 * 1024;
// How long accepting pauses after a failure such as running out of file descriptors.
constexpr std::chrono::milliseconds kAcceptPause{100};
// How many waiting connections are accepted in one go before stop() may end serving.
constexpr std::size_t kAcceptBatch = 64;
// How long a connection thread waits for another connection before it exits, and how many may
// wait at once.
constexpr std::chrono::seconds kIdleThreadLinger{5};
constexpr std::size_t kMaxIdleThreads = 128;

[[noreturn]] void fail_io(const error_code& error) { throw IoError(error.message()); }

// The platform's socket calls, for connection sockets that Asio does not manage: an Asio socket
// would register with an event loop on being accepted and deregister on being closed, and every
// packet it receives would wake that loop's bookkeeping, all for a socket that is only ever
// waited on by its own thread. Accepted sockets are non-blocking and, like the listening socket,
// not inherited by child processes, which would keep a client's connection or the port open.
#ifdef _WIN32
using NativeSocket = SOCKET;
constexpr NativeSocket kNoSocket = INVALID_SOCKET;
using IoSlice = WSABUF;

IoSlice io_slice(const void* data, std::size_t size) {
  return {static_cast<ULONG>(size), static_cast<CHAR*>(const_cast<void*>(data))};
}
error_code last_socket_error() { return {WSAGetLastError(), asio::error::get_system_category()}; }
void close_socket(NativeSocket socket) { ::closesocket(socket); }
void shutdown_sending(NativeSocket socket) { ::shutdown(socket, SD_SEND); }
void shutdown_receiving(NativeSocket socket) { ::shutdown(socket, SD_RECEIVE); }
void shutdown_both(NativeSocket socket) { ::shutdown(socket, SD_BOTH); }
void keep_from_children(NativeSocket socket) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}
bool has_bytes_waiting(NativeSocket socket) {
  u_long waiting = 0;
  return ::ioctlsocket(socket, FIONREAD, &waiting) == 0 && waiting > 0;
}

int poll_socket(NativeSocket socket, short events, int millis, error_code& error) {
  WSAPOLLFD entry{socket, events, 0};
  int ready = ::WSAPoll(&entry, 1, millis);
  if (ready < 0) error = last_socket_error();
  return ready;
}

std::size_t receive(NativeSocket socket, IoSlice* slices, std::size_t count, error_code& error) {
  DWORD received = 0;
  DWORD flags = 0;
  if (::WSARecv(socket, slices, static_cast<DWORD>(count), &received, &flags, nullptr, nullptr) != 0) {
    error = last_socket_error();
    return 0;
  }
  return received;
}

std::size_t transmit(NativeSocket socket, IoSlice* slices, std::size_t count, error_code& error) {
  DWORD sent = 0;
  if (::WSASend(socket, slices, static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) != 0) {
    error = last_socket_error();
    return 0;
  }
  return sent;
}

NativeSocket accept_socket(NativeSocket listener, std::uint32_t& source, error_code& error) {
  sockaddr_in address{};
  int length = sizeof address;
  NativeSocket socket = ::accept(listener, reinterpret_cast<sockaddr*>(&address), &length);
  if (socket == kNoSocket) {
    error = last_socket_error();
    return socket;
  }
  source = ntohl(address.sin_addr.s_addr);
  u_long non_blocking = 1;
  ::ioctlsocket(socket, FIONBIO, &non_blocking);
  keep_from_children(socket);
  return socket;
}
#else
using NativeSocket = int;
constexpr NativeSocket kNoSocket = -1;
using IoSlice = iovec;

IoSlice io_slice(const void* data, std::size_t size) { return {const_cast<void*>(data), size}; }
error_code last_socket_error() { return {errno, asio::error::get_system_category()}; }
void close_socket(NativeSocket socket) { ::close(socket); }
void shutdown_sending(NativeSocket socket) { ::shutdown(socket, SHUT_WR); }
void shutdown_receiving(NativeSocket socket) { ::shutdown(socket, SHUT_RD); }
void shutdown_both(NativeSocket socket) { ::shutdown(socket, SHUT_RDWR); }
void keep_from_children(NativeSocket socket) { ::fcntl(socket, F_SETFD, FD_CLOEXEC); }
bool has_bytes_waiting(NativeSocket socket) {
  int waiting = 0;
  return ::ioctl(socket, FIONREAD, &waiting) == 0 && waiting > 0;
}

int poll_socket(NativeSocket socket, short events, int millis, error_code& error) {
  pollfd entry{socket, events, 0};
  int ready = ::poll(&entry, 1, millis);
  if (ready < 0 && errno == EINTR) return 1;  // the caller's next attempt recomputes the wait
  if (ready < 0) error = last_socket_error();
  return ready;
}

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;  // a closed peer is an error, not a signal
#else
constexpr int kSendFlags = 0;
#endif

std::size_t receive(NativeSocket socket, IoSlice* slices, std::size_t count, error_code& error) {
  msghdr message{};
  message.msg_iov = slices;
  message.msg_iovlen = count;
  for (;;) {
    ssize_t received = ::recvmsg(socket, &message, 0);
    if (received >= 0) return static_cast<std::size_t>(received);
    if (errno == EINTR) continue;
    error = last_socket_error();
    return 0;
  }
}

std::size_t transmit(NativeSocket socket, IoSlice* slices, std::size_t count, error_code& error) {
  msghdr message{};
  message.msg_iov = slices;
  message.msg_iovlen = count;
  for (;;) {
    ssize_t sent = ::sendmsg(socket, &message, kSendFlags);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    error = last_socket_error();
    return 0;
  }
}

NativeSocket accept_socket(NativeSocket listener, std::uint32_t& source, error_code& error) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  auto* peer = reinterpret_cast<sockaddr*>(&address);
#ifdef __linux__
  NativeSocket socket = ::accept4(listener, peer, &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
  NativeSocket socket = ::accept(listener, peer, &length);
  if (socket != kNoSocket) {
    ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
    keep_from_children(socket);
#ifdef SO_NOSIGPIPE
    int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  }
#endif
  if (socket == kNoSocket) error = last_socket_error();
  source = ntohl(address.sin_addr.s_addr);
  return socket;
}
#endif

// Answers go out as soon as they are written, not held back to be merged with later writes.
void send_without_delay(NativeSocket socket) {
  int on = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

// An accepted connection's socket, closed with its owner.
class OwnedSocket {
 public:
  explicit OwnedSocket(NativeSocket handle) : handle_(handle) {}
  OwnedSocket(OwnedSocket&& other) noexcept : handle_(std::exchange(other.handle_, kNoSocket)) {}
  OwnedSocket& operator=(OwnedSocket&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~OwnedSocket() {
    if (handle_ != kNoSocket) close_socket(handle_);
  }
  NativeSocket handle() const { return handle_; }

 private:
  NativeSocket handle_;
};

class ConnectionTable;

// A connection's place in its server's table, given up when the connection ends. It must be
// given up before the connection's socket is closed, since the table may shut that socket down.
class Admission {
 public:
  struct Entry;
  using Place = std::list<Entry>::iterator;

  Admission(ConnectionTable& table, Place place) : table_(&table), place_(place) {}
  Admission(Admission&& other) noexcept : table_(std::exchange(other.table_, nullptr)), place_(other.place_) {}
  Admission& operator=(Admission&& other) noexcept {
    std::swap(table_, other.table_);
    std::swap(place_, other.place_);
    return *this;
  }
  ~Admission();

  // Between these the connection is served and may not be displaced; before, it waits for
  // its request head, and after, it has been answered. False when it was displaced already:
  // a request whose bytes came too late to count is not served, as its answer cannot go out.
  bool begin_serving();
  void end_serving();
  // Answered and kept for the client's next request; started: bytes of it have arrived.
  void await_next_request(bool started);
  std::uint32_t source() const;
  // Set by the connection's thread once its client has sent a byte.
  std::atomic<bool>& heard();

 private:
  ConnectionTable* table_;
  Place place_;
};

struct Admission::Entry {
  Entry(NativeSocket socket, std::uint32_t source) : socket(socket), source(source) {}

  NativeSocket socket;
  std::uint32_t source;
  std::atomic<bool> heard{false};  // the client has sent something, read or still buffered
  bool serving = false;
  bool kept = false;       // answered, and waiting for the next request on this connection
  bool displaced = false;  // shut down for a newer connection; no longer counted
};

// The connections a server has admitted: it enforces the caps, shuts connections down early
// when told to, and lets the server wait for them to end.
class ConnectionTable {
 public:
  ConnectionTable(std::size_t most, std::optional<std::size_t> most_per_source)
      : most_(most), most_per_source_(most_per_source) {}

  // A place for a new connection, or nothing when it must be closed at once. At the total
  // cap the oldest connection that is not being served is shut down to make room: first one
  // kept after an answer with no byte of its next request yet (its client has had what it
  // asked for and opens another connection when it needs one), then one that has sent
  // nothing at all (a well-behaved client sends its request at once, so whoever holds a
  // connection without a byte is the likeliest to be idling on purpose), then one still
  // waiting for the rest of its request head, or one already answered whose client has not
  // closed it yet. A client that has sent its request is never displaced by silent ones,
  // however fast they reconnect.
  std::optional<Admission> admit(NativeSocket socket, std::uint32_t source) {
    std::lock_guard lock(mutex_);
    if (closing_) return std::nullopt;
    if (most_per_source_ && from_source(source) >= *most_per_source_) return std::nullopt;
    if (counted_ >= most_ && !displace_oldest_silent(true) && !displace_oldest_silent(false) &&
        !displace_oldest_idle()) {
      return std::nullopt;
    }
    entries_.emplace_back(socket, source);
    ++counted_;
    ++per_source_[source];
    return Admission(*this, std::prev(entries_.end()));
  }

  // Only a newcomer at the cap displaces anyone: a connection that has not written yet may be
  // a client between its connect and its first send, and closing it for nobody would drop it.
  bool set_serving(Admission::Place place, bool serving) {
    std::lock_guard lock(mutex_);
    place->serving = serving;
    place->kept = false;
    return !place->displaced;
  }

  void set_kept(Admission::Place place, bool started) {
    std::lock_guard lock(mutex_);
    place->heard.store(started);
    place->serving = false;
    place->kept = true;
  }

  void release(Admission::Place place) {
    std::lock_guard lock(mutex_);
    if (!place->displaced) uncount(*place);
    entries_.erase(place);
    if (entries_.empty()) all_ended_.notify_all();
  }

  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return counted_;
  }

  std::size_t kept() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const auto& entry) {
      return entry.kept && !entry.displaced;
    }));
  }

  // Refuses new connections and ends the reading side of every open one: a connection waiting
  // for a request finds it ended, and one being served is closed after its answer.
  void begin_closing() {
    std::lock_guard lock(mutex_);
    closing_ = true;
    for (const auto& entry : entries_) shutdown_receiving(entry.socket);
  }

  bool closing() const {
    std::lock_guard lock(mutex_);
    return closing_;
  }

  // Waits at most limit for every connection to end.
  void wait_for_all_to_end(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    all_ended_.wait_for(lock, limit, [this] { return entries_.empty(); });
  }

 private:
  std::size_t from_source(std::uint32_t source) const {
    auto found = per_source_.find(source);
    return found == per_source_.end() ? 0 : found->second;
  }

  // Whether the client has sent nothing: its thread has read no byte and none is waiting in
  // the system's buffer for the thread to read. What is found waiting is remembered.
  static bool silent(Admission::Entry& entry) {
    if (entry.heard.load()) return false;
    if (!has_bytes_waiting(entry.socket)) return true;
    entry.heard.store(true);
    return false;
  }

  // kept: only among connections kept after an answer.
  bool displace_oldest_silent(bool kept) {
    for (auto& entry : entries_) {
      if (entry.serving || entry.displaced || (kept && !entry.kept) || !silent(entry)) continue;
      displace(entry);
      return true;
    }
    return false;
  }

  bool displace_oldest_idle() {
    for (auto& entry : entries_) {
      if (entry.serving || entry.displaced) continue;
      displace(entry);
      return true;
    }
    return false;
  }

  void displace(Admission::Entry& entry) {
    shutdown_both(entry.socket);  // its thread then finds the connection ended
    entry.displaced = true;
    uncount(entry);
  }

  void uncount(const Admission::Entry& entry) {
    --counted_;
    auto found = per_source_.find(entry.source);
    if (--found->second == 0) per_source_.erase(found);
  }

  const std::size_t most_;
  const std::optional<std::size_t> most_per_source_;
  mutable std::mutex mutex_;
  std::condition_variable all_ended_;
  std::list<Admission::Entry> entries_;  // oldest first
  std::unordered_map<std::uint32_t, std::size_t> per_source_;
  std::size_t counted_ = 0;
  bool closing_ = false;
};

Admission::~Admission() {
  if (table_) table_->release(place_);
}

std::uint32_t Admission::source() const { return place_->source; }
bool Admission::begin_serving() { return table_->set_serving(place_, true); }
void Admission::end_serving() { table_->set_serving(place_, false); }
void Admission::await_next_request(bool started) { table_->set_kept(place_, started); }
std::atomic<bool>& Admission::heard() { return place_->heard; }

// Request-body bytes held by all connections, against the server's limit.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}

  bool take(std::size_t bytes) {
    std::size_t held = held_.load();
    do {
      if (bytes > limit_ - std::min(held, limit_)) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes));
    return true;
  }
  void give_back(std::size_t bytes) { held_ -= bytes; }
  std::size_t held() const { return held_.load(); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// What the connection threads share with the server. It outlives the server for as long as
// any connection still runs, so no thread ever touches a destroyed server.
struct Shared {
  Shared(const HttpServerLimits& limits, std::optional<std::size_t> most_per_source)
      : limits(limits), connections(limits.max_connections, most_per_source), bodies(limits.max_body_bytes) {}

  HttpHandler handler;
  RefusalHandler refusal;
  std::chrono::milliseconds timeout;
  const HttpServerLimits limits;
  std::set<std::string> methods;
  std::unique_ptr<ssl::context> tls;
  ConnectionTable connections;
  BodyBudget bodies;
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> answered{0};
  std::atomic<std::uint64_t> handshakes{0};
  // The executor TLS streams ask their transport for; it only hosts their idle timers and is
  // never run.
  asio::io_context tls_timers;
};

// A connected socket whose every read and write waits at most the timeout (and never past
// the deadline, when one is set). The socket is non-blocking and the waiting happens here with
// poll, on the connection's own thread.
class TimedSocket {
 public:
  using lowest_layer_type = TimedSocket;
  using executor_type = asio::io_context::executor_type;

  TimedSocket(OwnedSocket socket, Shared& shared)
      : socket_(std::move(socket)), timeout_(shared.timeout), executor_(shared.tls_timers.get_executor()) {
    send_without_delay(socket_.handle());
  }

  lowest_layer_type& lowest_layer() { return *this; }
  executor_type get_executor() const { return executor_; }
  void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }
  void clear_deadline() { deadline_ = Clock::time_point::max(); }
  void shutdown_send() { shutdown_sending(socket_.handle()); }
  // Sets heard once the client's first bytes have arrived; the flag must outlive the reads.
  void report_first_bytes_to(std::atomic<bool>& heard) { heard_ = &heard; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& error) {
    Slices slices(buffers);
    if (slices.bytes == 0) return 0;
    std::size_t count = transfer(POLLIN, error, [&] {
      // Reported before the bytes leave the system's buffer, so that whoever finds the flag
      // unset still finds them there.
      if (heard_ && has_bytes_waiting(socket_.handle())) report_heard();
      return receive(socket_.handle(), slices.items.data(), slices.count, error);
    });
    if (!error && count == 0) error = asio::error::eof;
    if (count > 0 && heard_) report_heard();
    return count;
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return or_throw([&](error_code& error) { return read_some(buffers, error); });
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& error) {
    Slices slices(buffers);
    if (slices.bytes == 0) return 0;
    return transfer(POLLOUT, error, [&] {
      return transmit(socket_.handle(), slices.items.data(), slices.count, error);
    });
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return or_throw([&](error_code& error) { return write_some(buffers, error); });
  }

 private:
  // The first buffers of a sequence, as the system's scatter and gather calls take them.
  struct Slices {
    template <class Buffers>
    explicit Slices(const Buffers& buffers) {
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        asio::const_buffer buffer(*it);
        if (buffer.size() == 0) continue;
        if (count == items.size()) break;
        items[count++] = io_slice(buffer.data(), buffer.size());
        bytes += buffer.size();
      }
    }
    std::array<IoSlice, 16> items{};
    std::size_t count = 0;
    std::size_t bytes = 0;
  };

  void report_heard() { std::exchange(heard_, nullptr)->store(true); }

  template <class Operation>
  static std::size_t or_throw(Operation operation) {
    error_code error;
    std::size_t count = operation(error);
    if (error) throw boost::system::system_error(error);
    return count;
  }

  template <class Attempt>
  std::size_t transfer(short events, error_code& error, Attempt attempt) {
    for (;;) {
      error = {};
      std::size_t count = attempt();
      if (error != asio::error::would_block && error != asio::error::try_again) return count;
      if ((error = wait_until_ready(events))) return 0;
    }
  }

  error_code wait_until_ready(short events) {
    auto now = Clock::now();
    auto limit = deadline_ > now ? std::min<Clock::duration>(timeout_, deadline_ - now) : Clock::duration{};
    auto millis = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
    if (millis <= 0) return asio::error::timed_out;
    error_code error;
    int ready = poll_socket(socket_.handle(), events, static_cast<int>(millis), error);
    if (error) return error;
    if (ready == 0) return asio::error::timed_out;
    return {};
  }

  OwnedSocket socket_;
  std::chrono::milliseconds timeout_;
  executor_type executor_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::atomic<bool>* heard_ = nullptr;
};

using TlsStream = ssl::stream<TimedSocket&>;
using RequestParser = http::request_parser<http::empty_body>;

// A request whose headers are parsed; body bytes already received wait in the buffer. The
// body buffers it hands out stay charged to the server's budget until the request is done
// with, since its handler holds them until then.
template <class Stream>
class IncomingRequest final : public HttpRequest {
 public:
  IncomingRequest(Stream& stream, TimedSocket& socket, const RequestParser& parser, beast::flat_buffer& buffer,
                  const Shared& shared, BodyBudget& budget, std::uint32_t source)
      : stream_(stream),
        socket_(socket),
        fields_(parser.get()),
        method_(parser.get().method_string()),
        target_(collapse_leading_slashes(parser.get().target())),
        buffer_(buffer),
        budget_(budget),
        body_start_(Clock::now()),
        body_deadline_(body_start_ + shared.limits.body_timeout),
        rate_grace_(shared.timeout),
        min_rate_(shared.limits.min_body_rate),
        source_(source) {}
  ~IncomingRequest() override { budget_.give_back(charged_); }
  IncomingRequest(const IncomingRequest&) = delete;
  IncomingRequest& operator=(const IncomingRequest&) = delete;

  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }

  std::string source_address() const override {
    return std::to_string(source_ >> 24) + "." + std::to_string((source_ >> 16) & 0xFF) + "." +
           std::to_string((source_ >> 8) & 0xFF) + "." + std::to_string(source_ & 0xFF);
  }

  std::optional<std::string> header(std::string_view name) const override {
    auto found = fields_.find(beast::string_view(name.data(), name.size()));
    if (found == fields_.end()) return std::nullopt;
    return std::string(found->value());
  }

  std::optional<Bytes> read_body(std::size_t count) override {
    Bytes body;
    std::size_t charged = 0;
    bool complete = fill(body, count, charged);
    socket_.clear_deadline();
    if (!complete) {
      budget_.give_back(charged);
      body_failed_ = true;
      return std::nullopt;
    }
    charged_ += charged;
    body_taken_ += count;
    return body;
  }

  // Whether the handler read exactly the declared body, so that what follows on the
  // connection is the next request.
  bool body_read_exactly(std::uint64_t declared) const { return !body_failed_ && body_taken_ == declared; }

 private:
  // Reads until body holds count bytes, enlarging it step by step as the bytes arrive.
  bool fill(Bytes& body, std::size_t count, std::size_t& charged) {
    while (body.size() < count) {
      std::size_t start = body.size();
      std::size_t end = std::min(count, std::max(2 * start, kFirstBodyBlock));
      if (!enlarge(body, end, charged)) return false;
      body.resize(end);
      asio::mutable_buffer room(body.data() + start, end - start);
      std::size_t buffered = asio::buffer_copy(room, buffer_.data());
      buffer_.consume(buffered);
      error_code error;
      socket_.set_deadline(deadline_for(body_read_ + end - start));
      asio::read(stream_, room + buffered, error);
      if (error) return false;
      body_read_ += end - start;
    }
    return true;
  }

  // When the first count bytes of the request's body must have arrived.
  Clock::time_point deadline_for(std::size_t count) const {
    if (min_rate_ == 0) return body_deadline_;
    auto at_rate = std::chrono::duration<double>(static_cast<double>(count) / static_cast<double>(min_rate_));
    auto latest = body_start_ + rate_grace_ + std::chrono::ceil<std::chrono::milliseconds>(at_rate);
    return std::min(body_deadline_, latest);
  }

  // Moves body into one allocation of exactly capacity bytes, charged to the budget in place
  // of the one it had.
  bool enlarge(Bytes& body, std::size_t capacity, std::size_t& charged) {
    if (!budget_.take(capacity)) return false;
    Bytes larger;
    larger.reserve(capacity);
    larger.append(body);
    body.swap(larger);
    larger = Bytes();
    budget_.give_back(std::exchange(charged, capacity));
    return true;
  }

  static std::string collapse_leading_slashes(beast::string_view target) {
    std::size_t slashes = target.find_first_not_of('/');
    if (slashes == beast::string_view::npos) slashes = target.size();
    if (slashes > 1) target.remove_prefix(slashes - 1);
    return std::string(target);
  }

  Stream& stream_;
  TimedSocket& socket_;
  const http::fields& fields_;
  std::string method_;
  std::string target_;
  beast::flat_buffer& buffer_;
  BodyBudget& budget_;
  const Clock::time_point body_start_;
  const Clock::time_point body_deadline_;
  const std::chrono::milliseconds rate_grace_;
  const std::size_t min_rate_;
  const std::uint32_t source_;
  std::size_t body_read_ = 0;   // over every read_body call, for the rate
  std::size_t body_taken_ = 0;  // handed to the handler
  bool body_failed_ = false;
  std::size_t charged_ = 0;     // for the bodies handed out
};

std::string reason_phrase(int status) {
  auto known = http::int_to_status(static_cast<unsigned>(status));
  if (known == http::status::unknown) return "Unknown";
  return std::string(http::obsolete_reason(known));
}

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Whether a Connection header among these names the close option.
bool says_close(const std::vector<HttpHeader>& headers) {
  for (const auto& header : headers) {
    if (!same_text_ignoring_case(header.name, "Connection")) continue;
    for (auto option : http::token_list(header.value)) {
      if (same_text_ignoring_case(std::string_view(option.data(), option.size()), "close")) return true;
    }
  }
  return false;
}

// Whether the answer's own headers tell where its body ends: one Content-Length that is the
// body's length, and no transfer coding. Without that only the connection's end tells.
bool frames_itself(const HttpResponse& response) {
  int lengths = 0;
  bool exact = false;
  for (const auto& header : response.headers) {
    if (same_text_ignoring_case(header.name, "Transfer-Encoding")) return false;
    if (!same_text_ignoring_case(header.name, "Content-Length")) continue;
    ++lengths;
    exact = header.value == std::to_string(response.body.size());
  }
  return lengths == 1 && exact;
}

// How an answer goes out: in the request's version, and saying that the connection closes
// after it when a client of HTTP/1.1 would otherwise expect to send another request.
struct Framing {
  bool http11 = false;
  bool last = true;
};

template <class Stream>
bool answer(Stream& stream, const HttpResponse& response, Framing framing) {
  std::string head = std::string(framing.http11 ? "HTTP/1.1 " : "HTTP/1.0 ") + std::to_string(response.status) +
                     " " + reason_phrase(response.status) + "\r\n";
  for (const auto& header : response.headers) head += header.name + ": " + header.value + "\r\n";
  if (framing.http11 && framing.last && !says_close(response.headers)) head += "Connection: close\r\n";
  head += "\r\n";
  std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(response.body)};
  error_code error;
  asio::write(stream, parts, error);
  return !error;
}

HttpResponse bare_answer(int status) { return HttpResponse{status, {{"Content-Length", "0"}}, {}}; }

// The parser refuses the second of the two framing headers and keeps the first among the fields.
bool conflicting_framing(const error_code& error, const http::fields& fields) {
  if (error == http::error::bad_transfer_encoding) return fields.count(http::field::content_length) > 0;
  if (error == http::error::bad_content_length) return fields.count(http::field::transfer_encoding) > 0;
  return false;
}

// Why the parser refused a request; nothing when the client went away or was silent.
std::optional<RefusedHead> refused_head(const error_code& error, const http::fields& fields) {
  if (error.category() != http::make_error_code(http::error::end_of_stream).category()) return std::nullopt;
  if (error == http::error::end_of_stream || error == http::error::partial_message) return std::nullopt;
  if (error == http::error::header_limit) return RefusedHead{431, HeadRefusal::too_large};
  if (conflicting_framing(error, fields)) return RefusedHead{400, HeadRefusal::conflicting_framing};
  return RefusedHead{400, HeadRefusal::unparseable};
}

HttpResponse refusal_answer(const Shared& shared, const RefusedHead& refused) {
  return shared.refusal ? shared.refusal(refused) : bare_answer(refused.status);
}

void send_close_notify(TimedSocket&) {}
void send_close_notify(TlsStream& stream) {
  error_code ignored;
  stream.shutdown(ignored);
}

// Half-closes and reads what the client still sends until it closes too: closing with
// unread bytes would reset the connection and could destroy the answer before it is read.
template <class Stream>
void close_gracefully(Stream& stream, TimedSocket& socket, std::chrono::milliseconds timeout) {
  socket.set_deadline(Clock::now() + timeout);
  send_close_notify(stream);
  socket.shutdown_send();
  error_code error;
  std::array<char, 16384> discarded;
  std::size_t drained = 0;
  while (!error && drained < kDrainLimit) drained += socket.read_some(asio::buffer(discarded), error);
}

// Closes a connection on which nothing arrived since its last answer, if any: there is nothing
// unread that could reset it, so the client is not waited for. A TLS close notice is sent
// but the client's own is not awaited.
template <class Stream>
void close_at_once(Stream& stream, TimedSocket& socket) {
  socket.set_deadline(Clock::now());
  send_close_notify(stream);
  socket.shutdown_send();
}

// Writes the answer within the limits' body timeout as a whole; false when it could not be.
template <class Stream>
bool answer_in_time(Shared& shared, Stream& stream, TimedSocket& socket, const HttpResponse& response,
                    Framing framing) {
  ++shared.answered;  // before the answer goes out, so a client that has it finds it counted
  socket.set_deadline(Clock::now() + shared.limits.body_timeout);
  bool written = answer(stream, response, framing);
  socket.clear_deadline();
  return written;
}

// What an exchange leaves the connection fit for.
enum class Next {
  request,   // kept for the client's next request
  close,     // closed, after what the client still sends has been drained
  close_now  // closed at once: nothing arrived since the last answer
};

// Whether the request itself allows another one to follow on its connection: HTTP/1.1 without
// the close option, and a body of known length that the handler can read to its end.
bool request_allows_another(const RequestParser& parser) {
  return parser.get().version() >= 11 && parser.keep_alive() && !parser.chunked() &&
         parser.get().count(http::field::transfer_encoding) == 0;
}

// Passes a request to the handler and answers it. The connection is kept only when that is
// safe: the request allows it, the handler read its body exactly, the answer frames itself
// and does not say close, and the server is not closing.
template <class Stream>
Next handle(Shared& shared, Stream& stream, TimedSocket& socket, const RequestParser& parser,
            beast::flat_buffer& buffer, Admission& admission) {
  IncomingRequest<Stream> request(stream, socket, parser, buffer, shared, shared.bodies, admission.source());
  std::optional<HttpResponse> response;
  try {
    response = shared.handler(request);
  } catch (...) {
    return Next::close;  // the handler's failure ends the connection without an answer
  }
  bool keep = request_allows_another(parser) && request.body_read_exactly(parser.content_length().value_or(0)) &&
              frames_itself(*response) && !says_close(response->headers) && !shared.connections.closing();
  Framing framing{parser.get().version() >= 11, !keep};
  bool written = answer_in_time(shared, stream, socket, *response, framing);
  return keep && written ? Next::request : Next::close;
}

// Reads one request, whose head must arrive before the deadline already set on the socket,
// and answers it. What arrives beyond the request stays in buffer for the next one.
template <class Stream>
Next exchange_one(Shared& shared, Stream& stream, TimedSocket& socket, Admission& admission,
                  beast::flat_buffer& buffer) {
  RequestParser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // the handler reads the body

  error_code error;
  http::read_header(stream, buffer, parser, error);
  socket.clear_deadline();
  if (error) {
    std::optional<RefusedHead> refused = refused_head(error, parser.get());
    // A head that does not parse has no version to trust: it is answered in HTTP/1.0.
    if (refused) answer_in_time(shared, stream, socket, refusal_answer(shared, *refused), Framing{});
    if (!refused && !parser.got_some() && buffer.size() == 0) return Next::close_now;
    return Next::close;
  }
  if (!shared.methods.contains(std::string(parser.get().method_string()))) {
    Framing framing{parser.get().version() >= 11, true};
    answer_in_time(shared, stream, socket, refusal_answer(shared, {501, HeadRefusal::method_not_allowed}), framing);
    return Next::close;
  }
  if (!admission.begin_serving()) return Next::close_now;
  Next next = handle(shared, stream, socket, parser, buffer, admission);
  admission.end_serving();
  return next;
}

// Answers the connection's requests one after another for as long as it is kept. Each head
// must arrive within the header timeout: the first counted from the connection's start (the
// deadline is already set on the socket), every later one from the end of the answer before.
template <class Stream>
void converse(Shared& shared, Stream& stream, TimedSocket& socket, Admission& admission) {
  beast::flat_buffer buffer;
  for (;;) {
    Next next = exchange_one(shared, stream, socket, admission, buffer);
    if (next == Next::close) return close_gracefully(stream, socket, shared.timeout);
    if (next == Next::close_now) return close_at_once(stream, socket);
    admission.await_next_request(buffer.size() > 0);
    socket.report_first_bytes_to(admission.heard());
    socket.set_deadline(Clock::now() + shared.limits.header_timeout);
  }
}

// One connection, run on a connection thread.
struct Connection {
  std::shared_ptr<Shared> shared;
  OwnedSocket socket;
  Admission admission;  // given up before the socket is closed

  void operator()() {
    // A reused thread may still hold OpenSSL errors of its previous connection.
    ERR_clear_error();
    try {
      TimedSocket timed(std::move(socket), *shared);
      Admission admitted(std::move(admission));  // declared after the socket: given up first
      timed.report_first_bytes_to(admitted.heard());  // nothing is read once it is given up
      timed.set_deadline(Clock::now() + shared->limits.header_timeout);
      if (!shared->tls) return converse(*shared, timed, timed, admitted);
      TlsStream stream(timed, *shared->tls);
      error_code error;
      stream.handshake(ssl::stream_base::server, error);
      if (error) return;
      ++shared->handshakes;
      converse(*shared, stream, timed, admitted);
    } catch (...) {
      // A failing connection concerns its client only.
    }
  }
};

// Detached threads that each serve one connection at a time. A thread that has finished its
// connection waits a while to be given the next one instead of exiting: starting and tearing
// down a thread for every connection costs more than answering it. Every connection still has
// a thread to itself, and a new thread starts whenever none is waiting. A connection kept
// between requests holds its thread while it waits for the next one; that is bounded as the
// connections are, by the caps and by the header timeout, and it spares the hand-over
// between threads for every request. The threads share the pool, so it lives as long as any
// of them, and none of them waits for the server.
class ConnectionThreads : public std::enable_shared_from_this<ConnectionThreads> {
 public:
  // Runs the connection on a waiting thread, else on a new one. Without a thread to spare the
  // connection closes unanswered.
  void start(Connection connection) {
    if (hand_to_idle(connection)) return;
    try {
      std::thread([pool = shared_from_this(), first = std::move(connection)]() mutable {
        pool->work(std::move(first));
      }).detach();
    } catch (const std::system_error&) {
    }
  }

  // Lets waiting threads exit now, and every other one once its connection ends.
  void retire() {
    std::lock_guard lock(mutex_);
    retired_ = true;
    for (const auto& idle : idle_) idle->wake.notify_one();
    idle_.clear();
  }

 private:
  // How a waiting thread is given its next connection. Shared with whoever wakes it, so the
  // thread may move on before the waking call returns.
  struct Idle {
    std::condition_variable wake;
    std::optional<Connection> next;  // guarded by the pool's mutex
  };

  bool hand_to_idle(Connection& connection) {
    std::shared_ptr<Idle> idle;
    {
      std::lock_guard lock(mutex_);
      if (idle_.empty()) return false;
      // The latest waiter first, so surplus threads are the ones that time out.
      idle = std::move(idle_.back());
      idle_.pop_back();
      idle->next.emplace(std::move(connection));
    }
    idle->wake.notify_one();  // after unlocking, so the woken thread need not wait for the lock
    return true;
  }

  void work(Connection first) {
    auto self = std::make_shared<Idle>();
    std::optional<Connection> connection(std::move(first));
    while (connection) {
      (*connection)();
      connection.reset();  // closes the socket and releases the server's shared state
      connection = wait_for_next(self);
    }
  }

  std::optional<Connection> wait_for_next(const std::shared_ptr<Idle>& self) {
    std::unique_lock lock(mutex_);
    if (retired_ || idle_.size() >= kMaxIdleThreads) return std::nullopt;
    idle_.push_back(self);
    self->wake.wait_for(lock, kIdleThreadLinger, [&] { return self->next || retired_; });
    if (!self->next) std::erase(idle_, self);
    return std::exchange(self->next, std::nullopt);
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<Idle>> idle_;
  bool retired_ = false;
};

std::unique_ptr<ssl::context> new_tls_context() {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
  if (SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1) {
    throw IoError("TLS 1.2 cannot be required");
  }
  if (SSL_CTX_set_cipher_list(context->native_handle(), TLS12_FORWARD_SECRET_AEAD) != 1) {
    throw IoError("The TLS 1.2 cipher suites cannot be chosen");
  }
  return context;
}

void check_key_matches(ssl::context& context) {
  if (SSL_CTX_check_private_key(context.native_handle()) != 1) {
    throw IoError("TLS private key does not match the certificate");
  }
}

std::unique_ptr<ssl::context> load_tls_context(const std::filesystem::path& certfile,
                                               const std::filesystem::path& keyfile) {
  auto context = new_tls_context();
  error_code error;
  context->use_certificate_chain_file(certfile.string(), error);
  if (error) fail_io(error);
  context->use_private_key_file(keyfile.string(), ssl::context::pem, error);
  if (error) fail_io(error);
  check_key_matches(*context);
  return context;
}

std::unique_ptr<ssl::context> tls_context_from_memory(const std::string& cert_pem,
                                                      const std::string& key_pem) {
  auto context = new_tls_context();
  error_code error;
  context->use_certificate_chain(asio::buffer(cert_pem), error);
  if (error) fail_io(error);
  context->use_private_key(asio::buffer(key_pem), ssl::context::pem, error);
  if (error) fail_io(error);
  check_key_matches(*context);
  return context;
}

tcp::endpoint bind_endpoint(asio::io_context& io, const std::string& host, std::uint16_t port) {
  error_code error;
  asio::ip::address_v4 address = asio::ip::make_address_v4(host, error);
  if (!error) return {address, port};
  tcp::resolver resolver(io);
  auto results = resolver.resolve(tcp::v4(), host, std::to_string(port), error);
  if (error) fail_io(error);
  return results.begin()->endpoint();
}

}  // namespace

struct HttpServer::Impl {
  Impl(const HttpServerOptions& options, HttpHandler handler) {
    if (options.certfile.has_value() != options.keyfile.has_value() ||
        options.cert_pem.has_value() != options.key_pem.has_value()) {
      throw InvalidInput("Provide both TLS certificate and key");
    }
    if (options.certfile && options.cert_pem) {
      throw InvalidInput("Provide the TLS identity as files or as text, not both");
    }
    tcp::endpoint endpoint = bind_endpoint(io, options.host, options.port);
    shared = std::make_shared<Shared>(options.limits, connections_per_source(options.limits, endpoint));
    shared->handler = std::move(handler);
    shared->refusal = options.refusal;
    shared->timeout = options.timeout;
    shared->methods = options.methods;
    if (options.certfile) shared->tls = load_tls_context(*options.certfile, *options.keyfile);
    if (options.cert_pem) shared->tls = tls_context_from_memory(*options.cert_pem, *options.key_pem);
    listen(endpoint);
  }

  static std::optional<std::size_t> connections_per_source(const HttpServerLimits& limits,
                                                           const tcp::endpoint& endpoint) {
    if (limits.max_connections_per_source || endpoint.address().is_loopback()) {
      return limits.max_connections_per_source;
    }
    return HttpServerLimits::DEFAULT_CONNECTIONS_PER_SOURCE;
  }

  void listen(const tcp::endpoint& endpoint) {
    error_code error;
    acceptor.open(endpoint.protocol(), error);
#ifndef _WIN32
    // Elsewhere than on Windows this only allows rebinding past old TIME_WAIT connections; on
    // Windows it would let a second server steal the port.
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
#endif
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error) acceptor.non_blocking(true, error);  // accepting stops when none is waiting
    if (!error) keep_from_children(acceptor.native_handle());
    // A port held by another program is its own kind, so an owner can choose another port.
    if (error == asio::error::address_in_use) {
      throw PortInUse("Address already in use: " + endpoint.address().to_string() + ":" +
                      std::to_string(endpoint.port()));
    }
    if (error) fail_io(error);
    port = acceptor.local_endpoint().port();
  }

  void accept_next() {
    acceptor.async_wait(tcp::acceptor::wait_read, [this](error_code error) {
      if (error == asio::error::operation_aborted) return;
      if (error) return pause_accepting();
      accept_waiting();
    });
  }

  // Takes the connections that are waiting and then waits for more; none may be left waiting
  // before the wait starts, since the wait ends only when another connection arrives.
  void accept_waiting() {
    for (std::size_t accepted = 0; accepted < kAcceptBatch; ++accepted) {
      error_code error;
      std::uint32_t source = 0;
      NativeSocket socket = accept_socket(acceptor.native_handle(), source, error);
      if (error == asio::error::would_block || error == asio::error::try_again) return accept_next();
      if (error == asio::error::connection_aborted || error == asio::error::interrupted) continue;
      if (error) return pause_accepting();
      hand_off(OwnedSocket(socket), source);
    }
    asio::post(io, [this] { accept_waiting(); });
  }

  void pause_accepting() {
    pause.expires_after(kAcceptPause);
    pause.async_wait([this](error_code error) {
      if (!error) accept_next();
    });
  }

  // A connection past the caps is closed at once, with the socket going out of scope.
  void hand_off(OwnedSocket socket, std::uint32_t source) {
    ++shared->accepted;
    std::optional<Admission> admission = shared->connections.admit(socket.handle(), source);
    if (admission) threads->start(Connection{shared, std::move(socket), std::move(*admission)});
  }

  void serve() {
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      serving = true;
    }
    try {
      accept_next();
      io.run();
    } catch (...) {
      end_serving();
      throw;
    }
    end_serving();
  }

  // Notifies under the lock, so close() cannot return and free this object before the
  // serving thread is done with it.
  void end_serving() {
    std::lock_guard lock(mutex);
    serving = false;
    serve_ended.notify_all();
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopped = true;
    }
    io.stop();
    threads->retire();  // a stopped server never accepts again
  }

  // Connections are told first, so that one whose answer is still being prepared already
  // finds the server closing and says so in that answer.
  void close() {
    shared->connections.begin_closing();
    stop();
    std::unique_lock lock(mutex);
    serve_ended.wait(lock, [this] { return !serving; });
    error_code ignored;
    acceptor.close(ignored);
    shared->connections.wait_for_all_to_end(shared->limits.close_timeout);
  }

  std::shared_ptr<Shared> shared;
  std::shared_ptr<ConnectionThreads> threads = std::make_shared<ConnectionThreads>();
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer pause{io};
  std::mutex mutex;
  std::condition_variable serve_ended;
  bool stopped = false;
  bool serving = false;
  std::uint16_t port = 0;
};

HttpServer::HttpServer(const HttpServerOptions& options, HttpHandler handler)
    : impl_(std::make_shared<Impl>(options, std::move(handler))) {}

HttpServer::~HttpServer() { impl_->close(); }

std::uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::serve() {
  std::shared_ptr<Impl> impl = impl_;  // stays valid should the server be destroyed meanwhile
  impl->serve();
}

void HttpServer::stop() { impl_->stop(); }

void HttpServer::close() { impl_->close(); }

HttpServerLoad HttpServer::load() const {
  const Shared& shared = *impl_->shared;
  return {shared.connections.count(), shared.bodies.held(), shared.connections.kept()};
}

HttpServerTotals HttpServer::totals() const {
  const Shared& shared = *impl_->shared;
  return {shared.accepted.load(), shared.answered.load(), shared.handshakes.load()};
}

}  // namespace zelvo
