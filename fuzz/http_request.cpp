// Any bytes as one request to the HTTP server core over a real loopback connection. Whatever
// arrives, the server answers with an HTTP/1.0 or HTTP/1.1 status line or closes without an answer, and
// the handler sees a target without a leading run of slashes and exactly the body announced.
#include <openssl/ssl.h>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <thread>

#include "common/http_server.h"
#include "support/connection_threads.h"
#include "support/fuzz_check.h"
#include "support/raw_http.h"

namespace {

using namespace zelvo;

constexpr std::size_t kLargestBody = 65536;

std::optional<std::size_t> announced_length(const HttpRequest& request) {
  std::optional<std::string> text = request.header("Content-Length");
  if (!text) return std::size_t{0};
  std::size_t length = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), length);
  if (error != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return length;
}

HttpResponse echo(HttpRequest& request) {
  fuzz::require(!request.target().starts_with("//"), "a leading run of slashes is reduced to one");
  std::optional<std::size_t> length = announced_length(request);
  if (!length || *length > kLargestBody) return HttpResponse{413, {{"Content-Length", "0"}}, {}};
  std::optional<Bytes> body = request.read_body(*length);
  if (!body) return HttpResponse{400, {{"Content-Length", "0"}}, {}};
  fuzz::require(body->size() == *length, "the body read is the body announced");
  Bytes reply = request.method() + " " + request.target() + " " + request.header("Host").value_or("") + "\n" + *body;
  return HttpResponse{200, {{"Content-Length", std::to_string(reply.size())}}, reply};
}

class EchoServer {
 public:
  EchoServer() : threads_before_(fuzz::running_threads()), server_(make_server()) {
    serving_ = std::thread([this] { server_->serve(); });
  }
  ~EchoServer() {
    server_->stop();
    serving_.join();
    server_.reset();
    fuzz::wait_for_threads(threads_before_);
  }
  std::uint16_t port() const { return server_->port(); }

 private:
  // The system's programs set OpenSSL up on their main thread before serving; when that
  // happens first on a connection thread instead, OpenSSL keeps that thread's error queue.
  static std::unique_ptr<HttpServer> make_server() {
    OPENSSL_init_ssl(0, nullptr);
    return std::make_unique<HttpServer>(options(), echo);
  }

  // A short timeout keeps an input that leaves the request unfinished from slowing the run.
  static HttpServerOptions options() {
    HttpServerOptions options;
    options.timeout = std::chrono::milliseconds(250);
    options.methods = {"GET", "PUT", "POST"};
    return options;
  }

  std::size_t threads_before_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
};

EchoServer& server() {
  static EchoServer instance;
  return instance;
}

// The fuzzing engine's timer signal may interrupt connect(); a new connection is then tried.
std::unique_ptr<testing::RawConnection> connect_to(std::uint16_t port) {
  auto connection = std::make_unique<testing::RawConnection>(port);
  for (int attempt = 0; attempt < 3 && !connection->connected() && errno == EINTR; ++attempt) {
    connection = std::make_unique<testing::RawConnection>(port);
  }
  if (!connection->connected()) std::perror("connect");
  return connection;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<testing::RawConnection> connection = connect_to(server().port());
  fuzz::require(connection->connected(), "the server accepts connections");
  connection->send(fuzz::as_text(data, size));
  connection->finish_sending();
  testing::RawReply reply = connection->reply();
  if (reply.answered()) {
    const bool known_version = reply.status_line.starts_with("HTTP/1.0 ") || reply.status_line.starts_with("HTTP/1.1 ");
    fuzz::require(known_version, "answers are HTTP/1.0 or HTTP/1.1");
  }
  return 0;
}
