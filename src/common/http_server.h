// The one HTTP server core behind every server of the system. It answers one request per
// connection with an HTTP/1.0 status line and then closes the connection. Each connection
// runs on a detached thread of its own (closing the server does not wait for it), and every
// read and write, a TLS handshake included, is bounded by the server's timeout.
// Handlers see the raw request target and the headers before any body is read, and the
// response headers are written exactly in the order the handler lists them. Requests are
// never logged.
#pragma once

#include <chrono>
#include <cstdint>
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
  // Reads exactly count body bytes; nullopt when the connection ends or times out first.
  virtual std::optional<Bytes> read_body(std::size_t count) = 0;
};

struct HttpResponse {
  int status = 200;
  std::vector<HttpHeader> headers;  // written in this order; nothing is added
  Bytes body;
};

// Runs on the connection's thread. An exception ends the connection without an answer.
using HttpHandler = std::function<HttpResponse(HttpRequest&)>;

struct HttpServerOptions {
  std::string host = "127.0.0.1";  // IPv4 address to bind
  std::uint16_t port = 0;          // 0: any free port
  // PEM certificate chain and private key; both are read before the constructor returns.
  std::optional<std::filesystem::path> certfile;
  std::optional<std::filesystem::path> keyfile;
  std::chrono::milliseconds timeout{10000};
  // Methods passed to the handler; any other (HEAD included) is answered 501.
  std::set<std::string> methods{"GET", "PUT"};
};

class HttpServer {
 public:
  // Bound and listening on return, not yet serving. Fails with IoError when the address
  // cannot be bound or the certificate or key cannot be loaded (TLS 1.2 is the minimum).
  HttpServer(const HttpServerOptions& options, HttpHandler handler);
  ~HttpServer();  // closes
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // Accepts connections until stop(); run it on a thread of the caller's.
  void serve();
  // Ends serve(); callable from any thread, and harmless when repeated.
  void stop();
  // Closes the listening socket; new connections are then refused.
  void close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelvo
