#include "common/http_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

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
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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
void keep_from_children(NativeSocket socket) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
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

NativeSocket accept_socket(NativeSocket listener, error_code& error) {
  NativeSocket socket = ::accept(listener, nullptr, nullptr);
  if (socket == kNoSocket) {
    error = last_socket_error();
    return socket;
  }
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
void keep_from_children(NativeSocket socket) { ::fcntl(socket, F_SETFD, FD_CLOEXEC); }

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

NativeSocket accept_socket(NativeSocket listener, error_code& error) {
#ifdef __linux__
  NativeSocket socket = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
  NativeSocket socket = ::accept(listener, nullptr, nullptr);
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

// What the connection threads share with the server. It outlives the server for as long as
// any connection still runs, so no thread ever touches a destroyed server.
struct Shared {
  HttpHandler handler;
  std::chrono::milliseconds timeout;
  std::set<std::string> methods;
  std::unique_ptr<ssl::context> tls;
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

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& error) {
    Slices slices(buffers);
    if (slices.bytes == 0) return 0;
    std::size_t count = transfer(POLLIN, error, [&] {
      return receive(socket_.handle(), slices.items.data(), slices.count, error);
    });
    if (!error && count == 0) error = asio::error::eof;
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
};

using TlsStream = ssl::stream<TimedSocket&>;
using RequestParser = http::request_parser<http::empty_body>;

// A request whose headers are parsed; body bytes already received wait in the buffer.
template <class Stream>
class IncomingRequest final : public HttpRequest {
 public:
  IncomingRequest(Stream& stream, const RequestParser& parser, beast::flat_buffer& buffer)
      : stream_(stream),
        fields_(parser.get()),
        method_(parser.get().method_string()),
        target_(collapse_leading_slashes(parser.get().target())),
        buffer_(buffer) {}

  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }

  std::optional<std::string> header(std::string_view name) const override {
    auto found = fields_.find(beast::string_view(name.data(), name.size()));
    if (found == fields_.end()) return std::nullopt;
    return std::string(found->value());
  }

  std::optional<Bytes> read_body(std::size_t count) override {
    Bytes body(count, '\0');
    std::size_t buffered = asio::buffer_copy(asio::buffer(body), buffer_.data());
    buffer_.consume(buffered);
    error_code error;
    asio::read(stream_, asio::buffer(body.data() + buffered, count - buffered), error);
    if (error) return std::nullopt;
    return body;
  }

 private:
  static std::string collapse_leading_slashes(beast::string_view target) {
    std::size_t slashes = target.find_first_not_of('/');
    if (slashes == beast::string_view::npos) slashes = target.size();
    if (slashes > 1) target.remove_prefix(slashes - 1);
    return std::string(target);
  }

  Stream& stream_;
  const http::fields& fields_;
  std::string method_;
  std::string target_;
  beast::flat_buffer& buffer_;
};

std::string reason_phrase(int status) {
  auto known = http::int_to_status(static_cast<unsigned>(status));
  if (known == http::status::unknown) return "Unknown";
  return std::string(http::obsolete_reason(known));
}

template <class Stream>
void answer(Stream& stream, const HttpResponse& response) {
  std::string head = "HTTP/1.0 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
  for (const auto& header : response.headers) head += header.name + ": " + header.value + "\r\n";
  head += "\r\n";
  std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(response.body)};
  error_code ignored;
  asio::write(stream, parts, ignored);
}

HttpResponse bare_answer(int status) { return HttpResponse{status, {{"Content-Length", "0"}}, {}}; }

// The answer to a request the parser refused; nothing when the client went away or was silent.
std::optional<int> refusal_status(const error_code& error) {
  if (error.category() != http::make_error_code(http::error::end_of_stream).category()) return std::nullopt;
  if (error == http::error::end_of_stream || error == http::error::partial_message) return std::nullopt;
  if (error == http::error::header_limit) return 431;
  return 400;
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

template <class Stream>
void converse(const Shared& shared, Stream& stream, TimedSocket& socket) {
  beast::flat_buffer buffer;
  RequestParser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // the handler reads the body

  error_code error;
  socket.set_deadline(Clock::now() + shared.timeout);
  http::read_header(stream, buffer, parser, error);
  socket.clear_deadline();
  if (error) {
    std::optional<int> status = refusal_status(error);
    if (!status) return;
    answer(stream, bare_answer(*status));
  } else if (!shared.methods.contains(std::string(parser.get().method_string()))) {
    answer(stream, bare_answer(501));
  } else {
    IncomingRequest<Stream> request(stream, parser, buffer);
    std::optional<HttpResponse> response;
    try {
      response = shared.handler(request);
    } catch (...) {
      // The handler's failure ends the connection without an answer.
    }
    if (response) answer(stream, *response);
  }
  close_gracefully(stream, socket, shared.timeout);
}

// One connection, run on a connection thread.
struct Connection {
  std::shared_ptr<Shared> shared;
  OwnedSocket socket;

  void operator()() {
    // A reused thread may still hold OpenSSL errors of its previous connection.
    ERR_clear_error();
    try {
      TimedSocket timed(std::move(socket), *shared);
      if (!shared->tls) return converse(*shared, timed, timed);
      TlsStream stream(timed, *shared->tls);
      timed.set_deadline(Clock::now() + shared->timeout);
      error_code error;
      stream.handshake(ssl::stream_base::server, error);
      if (!error) converse(*shared, stream, timed);
    } catch (...) {
      // A failing connection concerns its client only.
    }
  }
};

// Detached threads that each serve one connection at a time. A thread that has finished its
// connection waits a while to be given the next one instead of exiting: starting and tearing
// down a thread for every connection costs more than answering it. Every connection still has
// a thread to itself, and a new thread starts whenever none is waiting. The threads share the
// pool, so it lives as long as any of them, and none of them waits for the server.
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

std::unique_ptr<ssl::context> load_tls_context(const std::filesystem::path& certfile,
                                               const std::filesystem::path& keyfile) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
  if (SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1) {
    throw IoError("TLS 1.2 cannot be required");
  }
  error_code error;
  context->use_certificate_chain_file(certfile.string(), error);
  if (error) fail_io(error);
  context->use_private_key_file(keyfile.string(), ssl::context::pem, error);
  if (error) fail_io(error);
  if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
    throw IoError("TLS private key does not match the certificate");
  }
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
  Impl(const HttpServerOptions& options, HttpHandler handler) : shared(std::make_shared<Shared>()) {
    shared->handler = std::move(handler);
    shared->timeout = options.timeout;
    shared->methods = options.methods;
    if (options.certfile.has_value() != options.keyfile.has_value()) {
      throw InvalidInput("Provide both TLS certificate and key");
    }
    if (options.certfile) shared->tls = load_tls_context(*options.certfile, *options.keyfile);
    listen(bind_endpoint(io, options.host, options.port));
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
      NativeSocket socket = accept_socket(acceptor.native_handle(), error);
      if (error == asio::error::would_block || error == asio::error::try_again) return accept_next();
      if (error == asio::error::connection_aborted || error == asio::error::interrupted) continue;
      if (error) return pause_accepting();
      hand_off(OwnedSocket(socket));
    }
    asio::post(io, [this] { accept_waiting(); });
  }

  void pause_accepting() {
    pause.expires_after(kAcceptPause);
    pause.async_wait([this](error_code error) {
      if (!error) accept_next();
    });
  }

  void hand_off(OwnedSocket socket) { threads->start(Connection{shared, std::move(socket)}); }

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

  void close() {
    stop();
    std::unique_lock lock(mutex);
    serve_ended.wait(lock, [this] { return !serving; });
    error_code ignored;
    acceptor.close(ignored);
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

}  // namespace zelvo
