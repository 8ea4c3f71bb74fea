// Plain HTTP over a new loopback connection per exchange, as a load generator needs it: the
// request is written from pieces, so that one large payload serves many requests without a
// copy, and the answer is read until the server closes the connection ("Connection: close" is
// always asked for). No libcurl: its per-transfer set-up would be measured with the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_server.h"

namespace zelvo::bench {

// An origin "http://127.0.0.1:PORT"; the bench talks to loopback only.
struct LoopbackOrigin {
  std::uint16_t port = 0;

  // InvalidInput unless url is http://127.0.0.1:PORT, optionally followed by a path.
  static LoopbackOrigin parse(const std::string& url);
  std::string host() const;  // "127.0.0.1:PORT", the Host header
};

struct LoopbackAnswer {
  int status = 0;
  std::string body;
};

inline constexpr std::chrono::milliseconds EXCHANGE_TIMEOUT{10000};

// The head of a request whose body is body_bytes long.
std::string request_head(const std::string& method, const std::string& target, const LoopbackOrigin& origin,
                         std::size_t body_bytes, const std::vector<HttpHeader>& headers = {});

// Connects, writes the pieces in order and reads the whole answer. IoError when the connection
// fails, a read or write waits longer than timeout, or the answer has no status line.
LoopbackAnswer exchange(const LoopbackOrigin& origin, const std::vector<std::string_view>& request,
                        std::chrono::milliseconds timeout = EXCHANGE_TIMEOUT);

// A POST of JSON text, with the device's credential as a bearer token when one is given.
LoopbackAnswer post_json(const LoopbackOrigin& origin, const std::string& path, std::string_view body,
                         const std::optional<std::string>& credential,
                         std::chrono::milliseconds timeout = EXCHANGE_TIMEOUT);
std::string post_json_head(const LoopbackOrigin& origin, const std::string& path, std::size_t body_bytes,
                           const std::optional<std::string>& credential);

}  // namespace zelvo::bench
