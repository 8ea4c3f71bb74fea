// The one HTTP client core behind every client of the system. Connections are kept and
// reused: each client sends through a pool of kept-alive connections (HttpConnectionPool),
// its own unless its options name one to share, so a client that lives across many requests
// pays one TCP (and TLS) handshake per connection, not per request. A request is never sent
// twice where the server may have acted on it: a pooled connection found dead before any byte
// of the request went out is replaced by a new one, once; after that nothing is retried.
// Redirects are never followed (reported back to the caller), proxies off unless asked for,
// every connect and every wait for data bounded by the timeout, every exchange as a whole
// bounded by a minimum average rate, and at most max_body + 1 body bytes read. A server that
// closes after each answer (HTTP/1.0) is served one connection per request, as before.
// HTTPS trusts either an explicit PEM anchor or the system's roots (OpenSSL's default
// places, which SSL_CERT_FILE and SSL_CERT_DIR move), checks the host name or IP address,
// requires TLS 1.2 and strict X.509 checking. A connection is only ever reused by a client
// with the same trust: one verified under another anchor is never handed over.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/http_server.h"

namespace zelvo {

enum class HttpTrust {
  anchor_only,   // only the certificates in ca_pem; the system store is never consulted
  system_roots,  // the system's trusted roots
};

// Idle connections one pool keeps: the vault sends up to 16 requests at once to each peer,
// and the relay carries those of half a dozen peers through one service.
inline constexpr std::size_t HTTP_POOL_IDLE_CONNECTIONS = 96;
// How long a connection may sit idle in a pool and still be reused: less than the 5 s after
// which a server closes a kept connection that sends nothing, so that a request rarely goes
// out on a connection the server is closing at that moment.
inline constexpr std::chrono::seconds HTTP_POOL_IDLE_TIMEOUT{3};

// What went through a pool since it was made.
struct HttpPoolCounters {
  std::uint64_t requests = 0;     // requests sent, a resend on a new connection counted again
  std::uint64_t connections = 0;  // connections opened for them; the rest reused one
};

// Kept-alive connections shared by any number of clients, from any number of threads at once.
// A connection goes back to the pool when its exchange ended cleanly and the server keeps it;
// it is reused only for the same scheme, host, port and trust, only while the server has sent
// nothing on it since (no stray bytes, no close), and only within the idle timeout; one idle
// longer is closed the next time the pool lends or takes back a connection, or with the pool.
// Past idle_connections the connections idle longest are closed. Name resolutions and TLS
// sessions are shared as well. The pool must outlive the sends that use it (clients hold it
// shared).
class HttpConnectionPool {
 public:
  explicit HttpConnectionPool(std::size_t idle_connections = HTTP_POOL_IDLE_CONNECTIONS,
                              std::chrono::seconds idle_timeout = HTTP_POOL_IDLE_TIMEOUT);
  ~HttpConnectionPool();
  HttpConnectionPool(const HttpConnectionPool&) = delete;
  HttpConnectionPool& operator=(const HttpConnectionPool&) = delete;

  HttpPoolCounters counters() const;

 private:
  friend class HttpClient;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct HttpClientOptions {
  // Bounds connecting, and every wait for data.
  std::chrono::milliseconds timeout{10000};
  // Once connected, an exchange fails when it falls behind this average rate after a grace of
  // two timeouts: it ends within 2 * timeout + (bytes moved) / rate, however often a byte arrives.
  std::size_t min_bytes_per_second = 32768;
  std::size_t max_body = 8388608;
  HttpTrust trust = HttpTrust::anchor_only;
  std::string ca_pem;             // with anchor_only; needed for any https URL
  // Update traffic only: the proxy of update_proxy_settings() (the environment, otherwise the
  // Windows user's Internet settings). Every other client connects directly.
  bool use_system_proxy = false;
  // libcurl connect-to entries "host:port:connect-host:connect-port": the URL, and so the
  // name checked in the certificate, stays as given while the connection goes elsewhere.
  std::vector<std::string> connect_to{};
  // The pool to send through; a client given none makes one of its own. Clients that differ
  // only in timeout or answer limit share one this way.
  std::shared_ptr<HttpConnectionPool> pool{};
};

// What is kept of the body of an answer outside 200-299 to an exchange with a body_sink: the
// caller asked to stream a download that may be huge, and an error page explains itself in
// its first few KiB; holding all of it would cost as much as the download it replaced.
inline constexpr std::size_t KEPT_ERROR_BODY = 4096;

struct HttpExchange {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  // Sent with an exact Content-Length, no Expect header. Not copied: the bytes viewed must
  // stay alive and unchanged until send() returns.
  std::optional<BytesView> body;
  // When set, the body of a 2xx answer is handed over in blocks as it arrives and is not kept
  // in HttpReply::body; at most max_body + 1 bytes are passed on. Other answers' bodies are
  // collected, but only up to KEPT_ERROR_BODY bytes (and one more, which sets body_exceeded).
  // An exception from the sink ends the transfer and leaves send() as is.
  std::function<void(BytesView block)> body_sink = nullptr;
  // A stop requested on it ends the exchange at once, however long the server holds the
  // answer, with Interrupted; the connection is not kept.
  std::stop_token stop{};
};

struct HttpReply {
  long status = 0;
  Bytes body;                 // at most max_body + 1 bytes; empty when a sink took them
  bool body_exceeded = false; // more than max_body bytes arrived
  std::string location;       // the Location header, for redirects

  bool is_success() const { return status >= 200 && status <= 299; }
  bool is_redirect() const;   // 301, 302, 303, 307 or 308 with a location
};

// A URL as libcurl reads it when it connects, so that a caller's check of an address and the
// connection agree. Absent parts are nullopt; the host keeps IPv6 brackets; the path is "/"
// when the URL has none, and libcurl normalises numeric IPv4 hosts and dot segments.
struct UrlParts {
  std::string scheme;  // lower case
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string host;
  std::optional<std::string> port;  // as libcurl reads it: decimal, no leading zeros
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// A URL that libcurl would refuse fails with InvalidInput, libcurl's reason as the message.
UrlParts split_url(const std::string& url);

// A prepared client: options checked once, then any number of sends, from any number of
// threads at once; each exchange has a transfer of its own and borrows a connection from the
// pool for its duration.
class HttpClient {
 public:
  // A ca_pem that holds no readable certificate fails with IoError, a min_bytes_per_second
  // of 0 with InvalidInput.
  explicit HttpClient(HttpClientOptions options);
  // A connection, TLS or timeout failure is an IoError with libcurl's message, a malformed
  // exchange (header, method) an InvalidInput; any answer, whatever its status, is returned.
  // A kept connection that the server closes after the request went out, without an answer,
  // is the IoError "The connection closed without an answer; the request was not sent again".
  HttpReply send(const HttpExchange& exchange) const;
  // Options as given, with the pool that the client sends through.
  const HttpClientOptions& options() const { return options_; }
  const HttpConnectionPool& pool() const { return *options_.pool; }

 private:
  HttpClientOptions options_;
  std::string trust_route_;  // what, besides the origin, a reused connection must share
};

}  // namespace zelvo
