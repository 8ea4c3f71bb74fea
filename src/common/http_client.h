// The one HTTP client core behind every client of the system. One connection per request,
// no retries, redirects never followed (reported back to the caller), proxies off unless
// asked for, every connect and every wait for data bounded by the timeout, every exchange
// as a whole bounded by a minimum average rate, and at most max_body + 1 body bytes read.
// HTTPS trusts either an explicit PEM anchor or the system's roots (OpenSSL's default
// places, which SSL_CERT_FILE and SSL_CERT_DIR move), checks the host name or IP address,
// requires TLS 1.2 and strict X.509 checking.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/http_server.h"

namespace zelvo {

enum class HttpTrust {
  anchor_only,   // only the certificates in ca_pem; the system store is never consulted
  system_roots,  // the system's trusted roots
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

// A prepared client: options checked once, then any number of sends from one thread at a time.
class HttpClient {
 public:
  // A ca_pem that holds no readable certificate fails with IoError, a min_bytes_per_second
  // of 0 with InvalidInput.
  explicit HttpClient(HttpClientOptions options);
  // A connection, TLS or timeout failure is an IoError with libcurl's message, a malformed
  // exchange (header, method) an InvalidInput; any answer, whatever its status, is returned.
  HttpReply send(const HttpExchange& exchange) const;
  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
};

}  // namespace zelvo
