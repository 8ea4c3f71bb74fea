// The one HTTP server core behind every server of the system. A request in HTTP/1.1 is
// answered in HTTP/1.1 and its connection kept for the next request, as long as that is safe:
// the request did not say "Connection: close" and had no transfer coding, the handler read
// exactly the body the request declared, its answer has a Content-Length that is the body's
// length and does not say close, and the server is not closing. Otherwise, and after every
// request in HTTP/1.0 (answered in HTTP/1.0), the connection is closed after the answer. Each
// connection runs on a thread of its own, kept ones included. Every read and write, a TLS
// handshake included, is bounded by the server's timeout, and the request head, the body and
// the answer each by a deadline as a whole, so a client that trickles bytes is cut off as
// surely as a silent one; on a kept connection that holds for every request, and the next
// head's deadline counts from the end of the answer before, so a kept connection left idle
// is closed after the header timeout. What clients can make the server hold is bounded too
// (HttpServerLimits): connections, kept ones included, in total and per source address, and
// the request-body bytes of all connections together. Closing the server closes kept
// connections that wait for a request at once and waits for the connections still running,
// at most close_timeout (5 s unless set), so that what their handlers write into is no longer
// in use once close() returns. Handlers see the raw request target and the headers before any
// body is read, and the response headers are written exactly in the order the handler lists
// them. The core adds one header, and only to the last answer on a connection whose client
// speaks HTTP/1.1: "Connection: close" after the handler's headers, unless they say so
// already. Requests are never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"

namespace zelvo {

// The TLS 1.2 suites both ends of our connections allow: ephemeral key exchange, so a key that
// leaks later cannot open recorded traffic, and authenticated encryption only. TLS 1.3 suites
// are all of that kind already and stay as OpenSSL offers them.
inline constexpr const char* TLS12_FORWARD_SECRET_AEAD =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

struct HttpHeader {
  std::string name;
  std::string value;
};

// A request whose headers have been read; the body is read only on demand.
class HttpRequest {
 public:
  virtual ~HttpRequest() = default;
  virtual const std::string& method() const = 0;
  // The target as it arrived (no percent-decoding, query kept), except that a leading run
  // of several "/" is reduced to one.
  virtual const std::string& target() const = 0;
  // The first header of that name, compared case-insensitively.
  virtual std::optional<std::string> header(std::string_view name) const = 0;
  // Reads exactly count body bytes; nullopt when the connection ends or times out first,
  // when the body's deadline passes, or when holding them would pass the server's limit of
  // body bytes. The memory grows with the bytes that arrive, not with count.
  virtual std::optional<Bytes> read_body(std::size_t count) = 0;
  // The IPv4 address the connection came from, in dotted form ("127.0.0.1").
  virtual std::string source_address() const = 0;
};

struct HttpResponse {
  int status = 200;
  std::vector<HttpHeader> headers;  // written in this order; nothing is added
  Bytes body;
};

// Runs on the connection's thread. An exception ends the connection without an answer. A
// handler that answers without reading the body it was sent leaves the connection unfit for
// another request, so the connection is closed after that answer.
using HttpHandler = std::function<HttpResponse(HttpRequest&)>;

// Why the core answers a request itself, before any handler has seen it.
enum class HeadRefusal {
  unparseable,          // 400: the request line or a header field does not parse
  too_large,            // 431: the request line and headers pass the core's limit
  conflicting_framing,  // 400: both Transfer-Encoding and Content-Length frame the body
  method_not_allowed,   // 501: a method the server does not take
};

struct RefusedHead {
  int status;
  HeadRefusal reason;
};

// Shapes the answer to a refused head, so that a server answers with its own headers and
// body; unset, the answer is the bare status with an empty body. Runs on the connection's
// thread, and an exception ends the connection without an answer.
using RefusalHandler = std::function<HttpResponse(const RefusedHead&)>;

// What clients, together, can make a server hold and for how long.
struct HttpServerLimits {
  // For the request line and headers, a TLS handshake included, from the connection's start.
  std::chrono::milliseconds header_timeout{5000};
  // For the request body from the end of the headers, and again for writing the answer.
  std::chrono::milliseconds body_timeout{60000};
  // Within that, a body must arrive at this many bytes a second on average once the server's
  // timeout has passed, so a trickle ends long before the body timeout. 0: no such rate.
  std::size_t min_body_rate = 64 * 1024;
  // Connections served at once, kept ones included. Past it a new connection takes the place
  // of the oldest one kept after an answer with no byte of a next request yet; failing that,
  // of the oldest one that has sent nothing at all; failing that, of the oldest one still
  // waiting for the rest of its request head or already answered and closing; failing that,
  // it is closed at once: an answer would cost a TLS handshake on a TLS listener, which is
  // what the cap is there to spare.
  // A client with a request sends it at once; holding a
  // connection without a byte is what an idle crowd does, and on a loopback listener no
  // per-source cap tells such a crowd of local processes from the panel.
  std::size_t max_connections = 256;
  // Connections from one IPv4 address at once; past it a new one is closed at once. Unset:
  // no such cap on a loopback listener, whose clients are all this computer's, and
  // DEFAULT_CONNECTIONS_PER_SOURCE on any other.
  std::optional<std::size_t> max_connections_per_source;
  static constexpr std::size_t DEFAULT_CONNECTIONS_PER_SOURCE = 32;
  // Request-body bytes held for all handlers together, counted as allocated.
  std::size_t max_body_bytes = 128 * MiB;
  // How long close() waits for the connections still running.
  std::chrono::milliseconds close_timeout{5000};
};

// What a server holds for its clients at one moment.
struct HttpServerLoad {
  std::size_t connections = 0;  // admitted and not yet ended
  std::size_t body_bytes = 0;   // allocated for request bodies of requests not yet answered
  std::size_t kept = 0;         // of those, answered and waiting for their next request
};

// What a server has done since it was built, for tests and benchmarks to count.
struct HttpServerTotals {
  std::uint64_t connections = 0;     // accepted, those closed at once past the caps included
  std::uint64_t answers = 0;         // written or attempted, by a handler or as a refusal
  std::uint64_t tls_handshakes = 0;  // completed
};

struct HttpServerOptions {
  std::string host = "127.0.0.1";  // IPv4 address to bind
  std::uint16_t port = 0;          // 0: any free port
  // PEM certificate chain and private key; both are read before the constructor returns.
  std::optional<std::filesystem::path> certfile;
  std::optional<std::filesystem::path> keyfile;
  // The same as PEM text held in memory, so a private key never has to touch the disk. Each
  // pair is given whole or not at all, and a server takes files or text, not both.
  std::optional<std::string> cert_pem{};
  std::optional<std::string> key_pem{};
  std::chrono::milliseconds timeout{10000};  // for each single read or write
  // Methods passed to the handler; any other (HEAD included) is answered 501.
  std::set<std::string> methods{"GET", "PUT"};
  HttpServerLimits limits{};
  RefusalHandler refusal{};
};

class HttpServer {
 public:
  // Bound and listening on return, not yet serving. Fails with IoError when the address
  // cannot be bound or the certificate or key cannot be loaded (TLS 1.2 is the minimum, and
  // TLS 1.2 offers only forward-secret AEAD suites); a port that another socket holds is
  // PortInUse, "Address already in use: ADDRESS:PORT" with the address and port asked for.
  HttpServer(const HttpServerOptions& options, HttpHandler handler);
  ~HttpServer();  // closes
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // Accepts connections until stop(); run it on a thread of the caller's.
  void serve();
  // Ends serve(); callable from any thread, and harmless when repeated. Connections already
  // admitted go on.
  void stop();
  // Ends serve() and closes the listening socket, so new connections are refused; ends the
  // reading side of every open connection (a kept one waiting for a request is closed at
  // once, a body still arriving is not completed, but answers are still written, saying
  // close) and waits for the connections to end, at most the limits' close_timeout. A
  // handler still running past that is left to finish on its own thread. Harmless when
  // repeated.
  void close();
  HttpServerLoad load() const;
  HttpServerTotals totals() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelvo
