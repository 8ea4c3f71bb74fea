// The one HTTP client core behind every client of the system. One connection per request,
// no retries, redirects never followed (reported back to the caller), proxies off unless
// asked for, every connect and every wait for data bounded by the timeout, and at most
// max_body + 1 body bytes read. HTTPS trusts either an explicit PEM anchor or the system's
// roots, checks the host name or IP address, requires TLS 1.2 and strict X.509 checking.
#pragma once

#include <chrono>
#include <cstdint>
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
  std::chrono::milliseconds timeout{10000};
  std::size_t max_body = 8388608;
  HttpTrust trust = HttpTrust::anchor_only;
  std::string ca_pem;             // with anchor_only; needed for any https URL
  bool use_system_proxy = false;  // update traffic only
};

struct HttpExchange {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  // Sent with an exact Content-Length, no Expect header. Not copied: the bytes viewed must
  // stay alive and unchanged until send() returns.
  std::optional<BytesView> body;
};

struct HttpReply {
  long status = 0;
  Bytes body;                 // at most max_body + 1 bytes
  bool body_exceeded = false; // more than max_body bytes arrived
  std::string location;       // the Location header, for redirects

  bool is_success() const { return status >= 200 && status <= 299; }
  bool is_redirect() const;   // 301, 302, 303, 307 or 308 with a location
};

// A prepared client: options checked once, then any number of sends from one thread at a time.
class HttpClient {
 public:
  // A ca_pem that holds no readable certificate fails with IoError.
  explicit HttpClient(HttpClientOptions options);
  // A connection, TLS or timeout failure is an IoError with libcurl's message; any answer,
  // whatever its status, is returned.
  HttpReply send(const HttpExchange& exchange) const;
  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
};

}  // namespace zelvo
