#include "common/http_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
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
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <cerrno>
#include <poll.h>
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
// How long a connection thread waits for another connection before it exits, and how many may
// wait at once.
constexpr std::chrono::seconds kIdleThreadLinger{5};
constexpr std::size_t kMaxIdleThreads = 128;

[[noreturn]] void fail_io(const error_code& error) { throw IoError(error.message()); }

// What the connection threads share with the server. It outlives the server for as long as
// any connection still runs, so no thread ever touches a destroyed server.
struct Shared {
  HttpHandler handler;
  std::chrono::milliseconds timeout;
  std::set<std::string> methods;
  std::unique_ptr<ssl::context> tls;
  // Connection sockets belong to this context, which is never run: their readiness must not
  // wake the accepting thread, and each connection waits for its socket on its own thread.
  asio::io_context sockets;
};

// A connected socket whose every read and write waits at most the timeout (and never past
// the deadline, when one is set). Asio's blocking calls would wait without limit, so the
// socket is non-blocking and the waiting happens here with poll.
class TimedSocket {
 public:
  using lowest_layer_type = tcp::socket;

  TimedSocket(tcp::socket socket, std::chrono::milliseconds timeout)
      : socket_(std::move(socket)), timeout_(timeout) {
    socket_.non_blocking(true);
    socket_.set_option(tcp::no_delay(true));
  }

  lowest_layer_type& lowest_layer() { return socket_; }
  void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }
  void clear_deadline() { deadline_ = Clock::time_point::max(); }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& error) {
    return transfer(POLLIN, error, [&] { return socket_.read_some(buffers, error); });
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code error;
    std::size_t count = read_some(buffers, error);
    if (error) throw boost::system::system_error(error);
    return count;
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& error) {
    return transfer(POLLOUT, error, [&] { return socket_.write_some(buffers, error); });
  }

 private:
  template <class Attempt>
  std::size_t transfer(short events, error_code& error, Attempt attempt) {
    for (;;) {
      std::size_t count = attempt();
      if (error != asio::error::would_block) return count;
      if ((error = wait_until_ready(events))) return 0;
    }
  }

  error_code wait_until_ready(short events) {
    for (;;) {
      auto now = Clock::now();
      auto limit = deadline_ > now ? std::min<Clock::duration>(timeout_, deadline_ - now) : Clock::duration{};
      auto millis = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
      if (millis <= 0) return asio::error::timed_out;
#ifdef _WIN32
      WSAPOLLFD entry{socket_.native_handle(), events, 0};
      int ready = WSAPoll(&entry, 1, static_cast<int>(millis));
      if (ready < 0) return error_code(WSAGetLastError(), asio::error::get_system_category());
#else
      pollfd entry{socket_.native_handle(), events, 0};
      int ready = ::poll(&entry, 1, static_cast<int>(millis));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return error_code(errno, asio::error::get_system_category());
#endif
      if (ready == 0) return asio::error::timed_out;
      return {};
    }
  }

  tcp::socket socket_;
  std::chrono::milliseconds timeout_;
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
  error_code error;
  socket.lowest_layer().shutdown(tcp::socket::shutdown_send, error);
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

// One connection, run on a connection thread. Member order matters: the socket belongs to the
// shared context and must be destroyed before it.
struct Connection {
  std::shared_ptr<Shared> shared;
  tcp::socket socket;

  void operator()() {
    // A reused thread may still hold OpenSSL errors of its previous connection.
    ERR_clear_error();
    try {
      TimedSocket timed(std::move(socket), shared->timeout);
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
    for (Idle* idle : idle_) idle->wake.notify_one();
    idle_.clear();
  }

 private:
  // A thread waiting for its next connection; it lives on that thread's stack.
  struct Idle {
    std::condition_variable wake;
    std::optional<Connection> next;
  };

  bool hand_to_idle(Connection& connection) {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return false;
    // The most recent waiter is woken first, so surplus threads are the ones that time out.
    Idle* idle = idle_.back();
    idle_.pop_back();
    idle->next.emplace(std::move(connection));
    idle->wake.notify_one();  // under the lock: the waiter cannot leave before this
    return true;
  }

  void work(Connection first) {
    std::optional<Connection> connection(std::move(first));
    while (connection) {
      (*connection)();
      connection.reset();  // closes the socket and releases the server's shared state
      connection = wait_for_next();
    }
  }

  std::optional<Connection> wait_for_next() {
    Idle self;
    std::unique_lock lock(mutex_);
    if (retired_ || idle_.size() >= kMaxIdleThreads) return std::nullopt;
    idle_.push_back(&self);
    self.wake.wait_for(lock, kIdleThreadLinger, [&] { return self.next || retired_; });
    if (self.next) return std::move(self.next);
    std::erase(idle_, &self);
    return std::nullopt;
  }

  std::mutex mutex_;
  std::vector<Idle*> idle_;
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
    if (error) fail_io(error);
    port = acceptor.local_endpoint().port();
  }

  void accept_next() {
    acceptor.async_accept(shared->sockets, [this](error_code error, tcp::socket socket) {
      if (error == asio::error::operation_aborted) return;
      if (error) return pause_accepting();
      hand_off(std::move(socket));
      accept_next();
    });
  }

  void pause_accepting() {
    pause.expires_after(kAcceptPause);
    pause.async_wait([this](error_code error) {
      if (!error) accept_next();
    });
  }

  void hand_off(tcp::socket socket) { threads->start(Connection{shared, std::move(socket)}); }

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
