#include "common/http_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#ifndef _WIN32
#include <fcntl.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/openssl_handles.h"
#include "support/test_support.h"
#include "support/raw_http.h"
#include "support/tls_cert.h"

namespace zelvo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a test client waits for data before it gives up on the server.
constexpr int kClientPatienceMs = 5000;
constexpr auto kShortTimeout = 300ms;

HttpResponse reply(int status, Bytes body = {}) {
  return HttpResponse{status, {{"Content-Length", std::to_string(body.size())}}, std::move(body)};
}

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

std::string body_of(const std::string& response) {
  std::size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

struct Received {
  std::string bytes;
  bool closed_by_server = false;  // false: the client's own patience ran out first
};

// The length of the whole answer that bytes start with, framed by its Content-Length (none
// means an empty body); nothing while it is incomplete.
std::optional<std::size_t> whole_answer_length(const std::string& bytes) {
  std::size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  std::string head = bytes.substr(0, head_end + 2);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  std::size_t field = head.find("\r\ncontent-length:");
  std::size_t body = field == std::string::npos ? 0 : std::stoul(head.substr(field + 17));
  if (bytes.size() < head_end + 4 + body) return std::nullopt;
  return head_end + 4 + body;
}

// The reading side of a test client, on a connection that may carry several answers.
class AnswerReader {
 public:
  virtual ~AnswerReader() = default;

  // The next whole answer; empty when the connection ended or the client's patience ran out
  // before it was complete.
  std::string read_answer() {
    for (;;) {
      if (std::optional<std::size_t> length = whole_answer_length(pending_)) {
        std::string answer = pending_.substr(0, *length);
        pending_.erase(0, *length);
        return answer;
      }
      if (receive_more(pending_) != Arrival::bytes) return {};
    }
  }

  // What arrives until the server closes the connection, or until the client's patience ends.
  Received read_to_end() {
    Received received{std::exchange(pending_, {}), false};
    Arrival arrival;
    while ((arrival = receive_more(received.bytes)) == Arrival::bytes) {
    }
    received.closed_by_server = arrival == Arrival::closed;
    return received;
  }

 protected:
  enum class Arrival { bytes, closed, silent };
  // Appends what arrives next, waiting at most the client's patience.
  virtual Arrival receive_more(std::string& bytes) = 0;

 private:
  std::string pending_;
};

// A plain TCP client on 127.0.0.1, for tests where the exact bytes on the wire matter.
class RawClient : public AnswerReader {
 public:
  // source: the loopback address to connect from; the system picks one when it is empty.
  explicit RawClient(std::uint16_t port, const std::string& source = {}) : fd_(open_stream_socket()) {
    if (fd_ < 0) throw std::system_error(last_socket_error(), std::generic_category(), "socket");
    if (!source.empty()) bind_source(source);
    sockaddr_in address = loopback(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      int error = last_socket_error();
      close_socket(fd_);
      throw std::system_error(error, std::generic_category(), "connect");
    }
  }
  ~RawClient() { close_socket(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  int fd() const { return fd_; }

  void bind_source(const std::string& source) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &address.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      int error = last_socket_error();
      close_socket(fd_);
      throw std::system_error(error, std::generic_category(), "bind " + source);
    }
  }

  void send(std::string_view data) {
    while (!data.empty()) {
      const auto sent = ::send(fd_, data.data(), static_cast<int>(data.size()), NO_SIGPIPE);
      if (sent <= 0) throw std::system_error(last_socket_error(), std::generic_category(), "send");
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  void shutdown_write() { ::shutdown(fd_, STOP_SENDING); }

  // Whether the server has neither sent anything nor closed the connection yet.
  bool untouched() const {
    pollfd entry = readable(fd_);
    return poll(&entry, 1, 0) == 0;
  }

 protected:
  Arrival receive_more(std::string& bytes) override {
    char buffer[65536];
    pollfd entry = readable(fd_);
    if (poll(&entry, 1, kClientPatienceMs) <= 0) return Arrival::silent;
    const auto count = ::recv(fd_, buffer, sizeof buffer, 0);
    if (count <= 0) return Arrival::closed;
    bytes.append(buffer, static_cast<std::size_t>(count));
    return Arrival::bytes;
  }

 private:
  int fd_;
};

std::string exchange(std::uint16_t port, std::string_view request) {
  RawClient client(port);
  client.send(request);
  return client.read_to_end().bytes;
}

bool connection_refused(std::uint16_t port) {
  int fd = open_stream_socket();
  sockaddr_in address = loopback(port);
  bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                 last_socket_error() == CONNECTION_REFUSED;
  close_socket(fd);
  return refused;
}

// A TLS client that trusts exactly one certificate and checks it strictly for 127.0.0.1.
class TlsClient : public AnswerReader {
 public:
  TlsClient(std::uint16_t port, const std::string& trusted_pem) : raw_(port) {
    limit_receive_wait(raw_.fd(), std::chrono::milliseconds(kClientPatienceMs));
    limit_send_wait(raw_.fd(), std::chrono::milliseconds(kClientPatienceMs));
    context_.reset(SSL_CTX_new(TLS_client_method()));
    CertPtr trusted = certificate_from_pem(trusted_pem);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(context_.get()), trusted.get());
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context_.get());
    X509_VERIFY_PARAM_set1_ip_asc(param, "127.0.0.1");
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_X509_STRICT);
    ssl_.reset(SSL_new(context_.get()));
    SSL_set_fd(ssl_.get(), raw_.fd());
    if (SSL_connect(ssl_.get()) != 1) {
      throw std::runtime_error("TLS handshake failed: " +
                               std::string(X509_verify_cert_error_string(SSL_get_verify_result(ssl_.get()))));
    }
  }

  void send(std::string_view data) {
    std::size_t written = 0;
    if (SSL_write_ex(ssl_.get(), data.data(), data.size(), &written) != 1 || written != data.size()) {
      throw std::runtime_error("TLS write failed");
    }
  }

 protected:
  Arrival receive_more(std::string& bytes) override {
    char buffer[65536];
    std::size_t count = 0;
    if (SSL_read_ex(ssl_.get(), buffer, sizeof buffer, &count) == 1) {
      bytes.append(buffer, count);
      return Arrival::bytes;
    }
    return SSL_get_error(ssl_.get(), 0) == SSL_ERROR_WANT_READ ? Arrival::silent : Arrival::closed;
  }

 private:
  RawClient raw_;
  SslContextPtr context_;
  SslPtr ssl_;
};

// A server serving on a thread of its own for the life of the object.
class RunningServer {
 public:
  RunningServer(const HttpServerOptions& options, HttpHandler handler)
      : server_(options, std::move(handler)), serving_([this] { server_.serve(); }) {}
  ~RunningServer() {
    server_.stop();
    serving_.join();
  }
  std::uint16_t port() const { return server_.port(); }
  HttpServer& server() { return server_; }

 private:
  HttpServer server_;
  std::thread serving_;
};

HttpServerOptions short_timeout() {
  HttpServerOptions options;
  options.timeout = kShortTimeout;
  return options;
}

// The bodies of handlers that echo what they see, for tests of the request side.
HttpHandler echo_target() {
  return [](HttpRequest& request) { return reply(200, request.target()); };
}

HttpHandler echo_body() {
  return [](HttpRequest& request) {
    std::size_t declared = std::stoul(request.header("Content-Length").value_or("0"));
    std::size_t first = std::stoul(request.header("X-First-Read").value_or(std::to_string(declared)));
    std::optional<Bytes> head = request.read_body(first);
    std::optional<Bytes> rest = request.read_body(declared - first);
    if (!head || !rest) return reply(400);
    return reply(200, *head + *rest);
  };
}

TEST(HttpServer, AnswersWithExactStatusLineAndHeadersInHandlerOrder) {
  const std::pair<int, std::string> statuses[] = {
      {200, "OK"},           {201, "Created"},           {400, "Bad Request"},
      {401, "Unauthorized"}, {404, "Not Found"},         {409, "Conflict"},
      {413, "Payload Too Large"}, {507, "Insufficient Storage"},
  };
  RunningServer running({}, [](HttpRequest& request) {
    HttpResponse response;
    response.status = std::stoi(request.target().substr(1));
    response.headers = {{"X-Zeta", "last letter first"},
                        {"Content-Type", "application/json"},
                        {"content-length", "2"},
                        {"A-Empty", ""}};
    response.body = "{}";
    return response;
  });
  // In HTTP/1.0 each on a connection of its own, in HTTP/1.1 all on one kept connection.
  RawClient kept(running.port());
  for (const auto& [status, reason] : statuses) {
    std::string rest = std::to_string(status) + " " + reason +
                       "\r\nX-Zeta: last letter first\r\nContent-Type: application/json\r\n"
                       "content-length: 2\r\nA-Empty: \r\n\r\n{}";
    std::string request = "GET /" + std::to_string(status);
    EXPECT_EQ(exchange(running.port(), request + " HTTP/1.0\r\nHost: x\r\n\r\n"), "HTTP/1.0 " + rest);
    kept.send(request + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(kept.read_answer(), "HTTP/1.1 " + rest);
  }
}

TEST(HttpServer, HandlerSeesTheRawTargetWithOnlyLeadingSlashesCollapsed) {
  const std::pair<std::string, std::string> cases[] = {
      {"/v1/status", "/v1/status"},
      {"/v1/a%2Fb%20c?x=%41&y", "/v1/a%2Fb%20c?x=%41&y"},
      {"//v1/status", "/v1/status"},
      {"////v1//objects//", "/v1//objects//"},
      {"//", "/"},
      {"/", "/"},
  };
  RunningServer running({}, echo_target());
  for (const auto& [sent, seen] : cases) {
    EXPECT_EQ(body_of(exchange(running.port(), "GET " + sent + " HTTP/1.0\r\n\r\n")), seen) << sent;
  }
}

TEST(HttpServer, HeadersAreFoundCaseInsensitivelyAndTheFirstOfSeveralWins) {
  RunningServer running({}, [](HttpRequest& request) {
    return reply(200, request.method() + "|" + request.header("x-token").value_or("none") + "|" +
                          request.header("X-MISSING").value_or("none"));
  });
  std::string response = exchange(running.port(), "PUT /x HTTP/1.0\r\nX-Token:  first \r\nx-token: second\r\n\r\n");
  EXPECT_EQ(body_of(response), "PUT|first|none");
}

TEST(HttpServer, ReadsTheBodyExactlyAsAskedIncludingLargeBodies) {
  struct Case {
    std::string name;
    std::size_t size;
    std::size_t first_read;
  };
  const Case cases[] = {
      {"small body in one read", 28, 28},
      {"split over two reads", 1000, 10},
      {"largest object", static_cast<std::size_t>(MAX_OBJECT), static_cast<std::size_t>(MAX_OBJECT)},
      {"empty", 0, 0},
  };
  RunningServer running({}, echo_body());
  for (const auto& test : cases) {
    Bytes body(test.size, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
    std::string response = exchange(
        running.port(), "PUT /o HTTP/1.0\r\nContent-Length: " + std::to_string(test.size) +
                            "\r\nX-First-Read: " + std::to_string(test.first_read) + "\r\n\r\n" + body);
    EXPECT_EQ(status_line(response), "HTTP/1.0 200 OK") << test.name;
    EXPECT_TRUE(body_of(response) == body) << test.name;
  }
}

TEST(HttpServer, AnswersBeforeTheBodyWhenTheHandlerDoesNotReadIt) {
  struct Case {
    std::string name;
    std::size_t declared;
    std::size_t sent;
  };
  const Case cases[] = {
      {"declared body never sent", 100, 0},
      {"largest body sent but left unread", static_cast<std::size_t>(MAX_OBJECT), static_cast<std::size_t>(MAX_OBJECT)},
  };
  RunningServer running({}, [](HttpRequest&) { return reply(413); });
  for (const auto& test : cases) {
    RawClient client(running.port());
    client.send("PUT /o HTTP/1.0\r\nContent-Length: " + std::to_string(test.declared) + "\r\n\r\n");
    client.send(Bytes(test.sent, 'b'));
    Received received = client.read_to_end();
    EXPECT_EQ(received.bytes, "HTTP/1.0 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n") << test.name;
    EXPECT_TRUE(received.closed_by_server) << test.name;
  }
}

TEST(HttpServer, ShortBodyGivesNoBodyAndTheHandlerCanStillAnswer) {
  struct Case {
    std::string name;
    bool client_closes;  // otherwise it falls silent until the server's timeout
  };
  const Case cases[] = {{"client closes early", true}, {"client falls silent", false}};
  RunningServer running(short_timeout(), [](HttpRequest& request) {
    return reply(request.read_body(28) ? 201 : 400);
  });
  for (const auto& test : cases) {
    RawClient client(running.port());
    client.send("PUT /o HTTP/1.0\r\nContent-Length: 28\r\n\r\n" + Bytes(20, 'x'));
    if (test.client_closes) client.shutdown_write();
    EXPECT_EQ(status_line(client.read_to_end().bytes), "HTTP/1.0 400 Bad Request") << test.name;
  }
}

TEST(HttpServer, UnsupportedMethodsAreAnswered501WithoutTheHandler) {
  std::atomic<int> handled{0};
  HttpServerOptions options;
  options.methods = {"GET", "PUT", "POST"};
  RunningServer running(options, [&](HttpRequest&) {
    ++handled;
    return reply(200, "handled");
  });
  for (const std::string method : {"HEAD", "DELETE", "PATCH", "get"}) {
    EXPECT_EQ(exchange(running.port(), method + " /v1/status HTTP/1.0\r\n\r\n"),
              "HTTP/1.0 501 Not Implemented\r\nContent-Length: 0\r\n\r\n")
        << method;
  }
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(body_of(exchange(running.port(), "POST /x HTTP/1.0\r\n\r\n")), "handled");
  EXPECT_EQ(handled, 1);
}

TEST(HttpServer, UnparseableRequestsAreRefusedWithoutTheHandler) {
  const std::pair<std::string, std::string> cases[] = {
      {"not http at all\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"GET /x FTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"GET /x HTTP/1.0\r\nno colon here\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"GET /x HTTP/1.0\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.0 431 Request Header Fields Too Large"},
  };
  std::atomic<int> handled{0};
  RunningServer running({}, [&](HttpRequest&) {
    ++handled;
    return reply(200);
  });
  for (const auto& [request, expected] : cases) {
    EXPECT_EQ(status_line(exchange(running.port(), request)), expected) << request.substr(0, 40);
  }
  EXPECT_EQ(handled, 0);
}

const char* refusal_name(HeadRefusal reason) {
  switch (reason) {
    case HeadRefusal::unparseable: return "unparseable";
    case HeadRefusal::too_large: return "too large";
    case HeadRefusal::conflicting_framing: return "conflicting framing";
    case HeadRefusal::method_not_allowed: return "method not allowed";
  }
  return "unknown";
}

// A server shapes what the core answers itself; each refusal says why, and the handler never
// sees the request.
TEST(HttpServer, RefusedHeadsAreAnsweredAsTheServersRefusalHandlerShapesThem) {
  struct Case {
    std::string name;
    std::string request;
    std::string status;
    std::string reason;
  };
  const Case cases[] = {
      {"unparseable", "not http at all\r\n\r\n", "400 Bad Request", "unparseable"},
      {"head too large", "GET /x HTTP/1.0\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       "431 Request Header Fields Too Large", "too large"},
      {"length, then chunked", "PUT /x HTTP/1.0\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}",
       "400 Bad Request", "conflicting framing"},
      {"chunked, then length", "PUT /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n{}",
       "400 Bad Request", "conflicting framing"},
      {"two lengths that differ", "PUT /x HTTP/1.0\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       "400 Bad Request", "unparseable"},
      {"method not taken", "DELETE /x HTTP/1.0\r\n\r\n", "501 Not Implemented", "method not allowed"},
  };
  std::atomic<int> handled{0};
  HttpServerOptions options;
  options.refusal = [](const RefusedHead& refused) {
    Bytes body = refusal_name(refused.reason);
    return HttpResponse{refused.status, {{"X-Shaped", "yes"}, {"Content-Length", std::to_string(body.size())}}, body};
  };
  RunningServer running(options, [&](HttpRequest&) {
    ++handled;
    return reply(200);
  });
  for (const auto& test : cases) {
    EXPECT_EQ(exchange(running.port(), test.request),
              "HTTP/1.0 " + test.status + "\r\nX-Shaped: yes\r\nContent-Length: " +
                  std::to_string(test.reason.size()) + "\r\n\r\n" + test.reason)
        << test.name;
  }
  EXPECT_EQ(handled, 0);
}

TEST(HttpServer, HandlerExceptionClosesTheConnectionWithoutAnAnswer) {
  RunningServer running({}, [](HttpRequest& request) -> HttpResponse {
    if (request.target() == "/fail") throw std::runtime_error("handler failed");
    return reply(200, "still serving");
  });
  RawClient client(running.port());
  client.send("GET /fail HTTP/1.0\r\n\r\n");
  Received received = client.read_to_end();
  EXPECT_EQ(received.bytes, "");
  EXPECT_TRUE(received.closed_by_server);
  EXPECT_EQ(body_of(exchange(running.port(), "GET /ok HTTP/1.0\r\n\r\n")), "still serving");
}

TEST(HttpServer, ServesManyConnectionsAtOnce) {
  constexpr int kClients = 200;
  std::mutex mutex;
  std::condition_variable all_arrived;
  int arrived = 0;
  RunningServer running({}, [&](HttpRequest&) {
    std::unique_lock lock(mutex);
    ++arrived;
    all_arrived.notify_all();
    bool together = all_arrived.wait_for(lock, 10s, [&] { return arrived >= kClients; });
    return reply(200, together ? "together" : "alone");
  });
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(running.port()));
    clients.back()->send("GET /" + std::to_string(i) + " HTTP/1.0\r\n\r\n");
  }
  int together = 0;
  for (auto& client : clients) together += body_of(client->read_to_end().bytes) == "together";
  EXPECT_EQ(together, kClients);
}

TEST(HttpServer, StopEndsServeFromAnotherThreadAndIsHarmlessWhenRepeated) {
  HttpServer server({}, echo_target());
  auto serving = std::async(std::launch::async, [&] { server.serve(); });
  EXPECT_EQ(body_of(exchange(server.port(), "GET /up HTTP/1.0\r\n\r\n")), "/up");
  server.stop();
  ASSERT_EQ(serving.wait_for(5s), std::future_status::ready);
  server.stop();
  auto again = std::async(std::launch::async, [&] { server.serve(); });
  EXPECT_EQ(again.wait_for(5s), std::future_status::ready) << "serve after stop returns at once";
}

TEST(HttpServer, CloseRefusesNewConnections) {
  HttpServer server({}, echo_target());
  std::uint16_t port = server.port();
  auto serving = std::async(std::launch::async, [&] { server.serve(); });
  EXPECT_EQ(body_of(exchange(port, "GET /up HTTP/1.0\r\n\r\n")), "/up");
  server.close();
  EXPECT_TRUE(connection_refused(port));
  ASSERT_EQ(serving.wait_for(5s), std::future_status::ready);
  server.close();
}

// Whoever owns what a handler writes into may release it once close() returns, so close()
// waits for running handlers, though never longer than its bound.
TEST(HttpServer, CloseWaitsForRunningHandlersWithinItsBound) {
  struct Case {
    std::string name;
    std::chrono::milliseconds handler_takes;
    std::chrono::milliseconds close_timeout;
    bool finished_by_close;
  };
  const Case cases[] = {
      {"handler ends within the bound", 400ms, 5000ms, true},
      {"handler outlasts the bound", 1200ms, 200ms, false},
  };
  for (const auto& test : cases) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> entered;
    HttpServerOptions options;
    options.limits.close_timeout = test.close_timeout;
    auto server = std::make_unique<HttpServer>(options, [&, finished](HttpRequest&) {
      entered.set_value();
      std::this_thread::sleep_for(test.handler_takes);
      *finished = true;
      return reply(200, "finished");
    });
    std::thread serving([&] { server->serve(); });
    RawClient client(server->port());
    client.send("GET /slow HTTP/1.0\r\n\r\n");
    entered.get_future().wait();
    auto closing = Clock::now();
    server->close();
    auto waited = Clock::now() - closing;
    EXPECT_EQ(*finished, test.finished_by_close) << test.name;
    EXPECT_LT(waited, test.close_timeout + 1s) << test.name;
    if (test.finished_by_close) {
      EXPECT_EQ(body_of(client.read_to_end().bytes), "finished") << test.name << ": the answer still goes out";
    }
    serving.join();
    server.reset();
    for (int i = 0; i < 300 && !*finished; ++i) std::this_thread::sleep_for(10ms);  // no thread outlives the test
  }
}

// A connection still reading when the server closes is cut short, so close() need not wait for
// a slow client; the handler still answers.
TEST(HttpServer, CloseCutsRequestsStillArriving) {
  struct Case {
    std::string name;
    std::string sent;
  };
  const Case cases[] = {
      {"head unfinished", "PUT /o HTTP/1.0\r\nContent-Le"},
      {"body unfinished", "PUT /o HTTP/1.0\r\nContent-Length: 100\r\n\r\nhalf"},
  };
  for (const auto& test : cases) {
    std::promise<void> reading;
    HttpServerOptions options;
    options.timeout = 10s;
    options.limits.close_timeout = 5s;
    HttpServer server(options, [&](HttpRequest& request) {
      reading.set_value();
      return reply(request.read_body(100) ? 201 : 400);
    });
    std::thread serving([&] { server.serve(); });
    RawClient client(server.port());
    client.send(test.sent);
    bool in_handler = test.sent.find("\r\n\r\n") != std::string::npos;
    if (in_handler) reading.get_future().wait();
    std::this_thread::sleep_for(50ms);  // the connection is waiting for more
    auto closing = Clock::now();
    server.close();
    EXPECT_LT(Clock::now() - closing, 2s) << test.name;
    EXPECT_EQ(server.load().connections, 0u) << test.name;
    std::string answer = client.read_to_end().bytes;
    EXPECT_EQ(status_line(answer), in_handler ? "HTTP/1.0 400 Bad Request" : "") << test.name;
    serving.join();
  }
}

// Kernel thread ids, unlike std::thread ids, are not handed to a new thread as soon as one exits,
// so a repeated id means a thread served a second connection.
TEST(HttpServer, ConnectionThreadsAreReusedAndStartWithoutAnotherConnectionsOpenSslErrors) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows gives an ended thread's id to new threads soon, so ids cannot show reuse";
#else
  constexpr int kMostConnections = 50;
  struct Visit {
    pid_t thread;
    bool stale_errors;
  };
  std::mutex mutex;
  std::vector<Visit> visits;
  RunningServer running({}, [&](HttpRequest&) {
    std::lock_guard lock(mutex);
    visits.push_back({gettid(), ERR_peek_error() != 0});
    ERR_raise(ERR_LIB_USER, ERR_R_INTERNAL_ERROR);  // left behind for whoever runs on this thread next
    return reply(200);
  });
  std::set<pid_t> threads;
  bool reused = false;
  for (int i = 0; i < kMostConnections && !reused; ++i) {
    ASSERT_EQ(status_line(exchange(running.port(), "GET /next HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
    std::lock_guard lock(mutex);
    reused = !threads.insert(visits.back().thread).second;
  }
  EXPECT_TRUE(reused) << kMostConnections << " connections in a row each had a new thread";
  std::lock_guard lock(mutex);
  for (const Visit& visit : visits) EXPECT_FALSE(visit.stale_errors) << "thread " << visit.thread;
#endif
}

TEST(HttpServer, WaitingConnectionThreadsDoNotKeepTheHandlerAlive) {
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watched = sentinel;
  auto running = std::make_unique<RunningServer>(HttpServerOptions{}, [sentinel](HttpRequest&) { return reply(200); });
  sentinel.reset();
  for (int i = 0; i < 5; ++i) exchange(running->port(), "GET / HTTP/1.0\r\n\r\n");
  running.reset();
  // The last connection ends as soon as its client has closed; waiting threads linger for
  // seconds longer than this.
  for (int i = 0; i < 300 && !watched.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(watched.expired());
}

// Sockets bound to the port are the listener and accepted connections; a child process that
// inherited one would keep the port or a client's connection open.
TEST(HttpServer, ListenerAndConnectionSocketsAreClosedOnExec) {
  std::atomic<std::uint16_t> port{0};
  RunningServer running({}, [&](HttpRequest&) {
    int found = 0;
    int inherited = 0;
#ifdef _WIN32
    // Sockets are handles there, numbered in steps of four; children inherit those marked so.
    for (int fd = 4; fd < 65536; fd += 4) {
#else
    for (int fd = 0; fd < 1024; ++fd) {
#endif
      sockaddr_in address{};
      socklen_t length = sizeof address;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
      if (address.sin_family != AF_INET || ntohs(address.sin_port) != port) continue;
      ++found;
#ifdef _WIN32
      DWORD flags = 0;
      inherited += GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)), &flags) &&
                   (flags & HANDLE_FLAG_INHERIT) != 0;
#else
      inherited += (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0;
#endif
    }
    return reply(200, std::to_string(found) + " found, " + std::to_string(inherited) + " inherited");
  });
  port = running.port();
  EXPECT_EQ(body_of(exchange(running.port(), "GET / HTTP/1.0\r\n\r\n")), "2 found, 0 inherited");
}

TEST(HttpServer, SilentClientIsCutOffWithoutHoldingUpOthers) {
  struct Case {
    std::string name;
    bool tls;
    std::string sent;  // what the silent client sends before falling silent
  };
  const Case cases[] = {
      {"plain, nothing sent", false, ""},
      {"plain, half a request line", false, "GET /v1/sta"},
      {"plain, headers unfinished", false, "GET /v1/status HTTP/1.0\r\nHost: x\r\n"},
      {"TLS handshake never started", true, ""},
      {"TLS handshake cut short", true, std::string("\x16\x03\x01\x02\x00", 5)},
  };
  TempDir dir;
  TlsIdentity identity = make_tls_identity();
  TlsFiles files = write_tls_identity(identity, dir.path());
  for (const auto& test : cases) {
    HttpServerOptions options = short_timeout();
    if (test.tls) {
      options.certfile = files.cert;
      options.keyfile = files.key;
    }
    RunningServer running(options, echo_target());
    RawClient silent(running.port());
    silent.send(test.sent);
    std::string other;
    if (test.tls) {
      TlsClient client(running.port(), identity.cert_pem);
      client.send("GET /other HTTP/1.0\r\n\r\n");
      other = client.read_to_end().bytes;
    } else {
      other = exchange(running.port(), "GET /other HTTP/1.0\r\n\r\n");
    }
    EXPECT_EQ(body_of(other), "/other") << test.name;
    EXPECT_TRUE(silent.untouched()) << test.name << ": the other client waited for the silent one";
    Received cut = silent.read_to_end();
    EXPECT_TRUE(cut.closed_by_server) << test.name;
    EXPECT_EQ(cut.bytes, "") << test.name;
  }
}

// Whether the server closed the connection within the client's patience without a word.
bool closed_unanswered(RawClient& client) {
  Received received = client.read_to_end();
  return received.closed_by_server && received.bytes.empty();
}

// Whether the server has already closed the connection, without waiting for it to.
bool closed_already(const RawClient& client) {
  pollfd entry = readable(client.fd());
  char byte;
  // Readable, so the peek returns at once.
  return poll(&entry, 1, 0) == 1 && ::recv(client.fd(), &byte, 1, MSG_PEEK) <= 0;
}

// Sends the head a byte at a time, `pause` apart; true once the server has cut the connection
// (reset it, or sent or closed anything) before the head was whole.
bool trickled_until_cut(RawClient& trickling, const std::string& head, std::chrono::milliseconds pause) {
  for (std::size_t i = 0; i < head.size(); ++i) {
    try {
      trickling.send(head.substr(i, 1));
    } catch (const std::system_error&) {
      return true;  // reset by the server
    }
    std::this_thread::sleep_for(pause);
    if (!trickling.untouched()) return true;
  }
  return false;
}

TEST(HttpServer, TrickledHeadIsCutAtItsDeadlineThoughEachByteComesInTime) {
  HttpServerOptions options;
  options.timeout = 2s;
  options.limits.header_timeout = 300ms;
  RunningServer running(options, echo_target());
  RawClient trickling(running.port());
  std::string head = "GET /" + std::string(40, 'a') + " HTTP/1.0\r\n\r\n";
  auto started = Clock::now();
  EXPECT_TRUE(trickled_until_cut(trickling, head, 50ms)) << "the head was read to its end";
  EXPECT_LT(Clock::now() - started, 1500ms);
  EXPECT_EQ(body_of(exchange(running.port(), "GET /other HTTP/1.0\r\n\r\n")), "/other");
}

// Connections waiting for their request head give way to new ones at the cap; busy ones
// never do, and a connection that finds every place busy is closed at once.
TEST(HttpServer, ConnectionsPastTheCapDisplaceIdleOnesOrAreClosedAtOnce) {
  constexpr std::size_t CAP = 4;
  constexpr int IDLE = 12;
  HttpServerOptions options;
  options.limits.max_connections = CAP;
  options.limits.header_timeout = 10s;  // longer than the test, so only displacement ends them
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::atomic<int> busy{0};
  RunningServer running(options, [&](HttpRequest& request) {
    if (request.target() != "/busy") return reply(200, request.target());
    ++busy;
    std::unique_lock lock(mutex);
    released.wait_for(lock, 5s, [&] { return release; });
    return reply(200, "was busy");
  });

  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < IDLE; ++i) {
    idle.push_back(std::make_unique<RawClient>(running.port()));
    idle.back()->send("GET /idl");
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(body_of(exchange(running.port(), "GET /asked HTTP/1.0\r\n\r\n")), "/asked") << i;
  }
  EXPECT_LE(running.server().load().connections, CAP);
  std::this_thread::sleep_for(100ms);
  int displaced = 0;
  for (const auto& client : idle) displaced += closed_already(*client);
  EXPECT_GE(displaced, IDLE - static_cast<int>(CAP)) << "idle connections past the cap were dropped";
  idle.clear();

  // Each is busy before the next arrives: under load a request's bytes may reach the server
  // after the next connection, which would then find it silent and take its place.
  std::vector<std::unique_ptr<RawClient>> busy_clients;
  for (std::size_t i = 0; i < CAP; ++i) {
    busy_clients.push_back(std::make_unique<RawClient>(running.port()));
    busy_clients.back()->send("GET /busy HTTP/1.0\r\n\r\n");
    for (int wait = 0; wait < 500 && busy <= static_cast<int>(i); ++wait) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(busy, static_cast<int>(CAP));
  RawClient refused(running.port());
  refused.send("GET /refused HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(closed_unanswered(refused));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  // Answered, but their clients keep the connections open: they no longer hold places.
  for (auto& client : busy_clients) EXPECT_EQ(body_of(client->read_to_end().bytes), "was busy");
  EXPECT_EQ(body_of(exchange(running.port(), "GET /after HTTP/1.0\r\n\r\n")), "/after");
}

// Waits until the server counts at least count connections; bounded.
void wait_for_connections(RunningServer& running, std::size_t count) {
  for (int i = 0; i < 1000 && running.server().load().connections < count; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GE(running.server().load().connections, count);
}

// At the cap, a connection that has sent nothing goes before one that has sent part of its
// head, both when a new connection arrives and when a request completes its head.
TEST(HttpServer, SilentConnectionsGiveWayFirstAtTheCap) {
  struct Case {
    std::string name;
    std::size_t cap;
    bool silent_first;  // otherwise the connection with part of a head is the older one
    bool silent_closed;
  };
  const Case cases[] = {
      {"a new connection at the cap", 2, false, true},
      // A connection that has not written yet may be a client about to send its request.
      {"a head completed at the cap, with room for it", 3, true, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    HttpServerOptions options;
    options.limits.max_connections = test.cap;
    options.limits.header_timeout = 10s;  // longer than the test, so only displacement ends them
    RunningServer running(options, echo_target());
    std::unique_ptr<RawClient> silent;
    std::unique_ptr<RawClient> partial;
    auto open_silent = [&] { silent = std::make_unique<RawClient>(running.port()); };
    auto open_partial = [&] {
      partial = std::make_unique<RawClient>(running.port());
      partial->send("GET /par");
    };
    if (test.silent_first) {
      open_silent();
      wait_for_connections(running, 1);
      open_partial();
    } else {
      open_partial();
      wait_for_connections(running, 1);
      open_silent();
    }
    wait_for_connections(running, 2);
    EXPECT_EQ(body_of(exchange(running.port(), "GET /asked HTTP/1.0\r\n\r\n")), "/asked");
    if (test.silent_closed) {
      EXPECT_TRUE(closed_unanswered(*silent)) << "the silent connection made room";
    } else {
      EXPECT_TRUE(silent->untouched()) << "no newcomer needed the silent connection's place";
    }
    EXPECT_TRUE(partial->untouched()) << "the connection with part of a head was kept";
  }
}

// Silent clients that reconnect as soon as they are closed keep the server at its cap, and
// still every client that sends a request is answered.
TEST(HttpServer, SilentCrowdThatReconnectsNeverPushesOutARequest) {
  constexpr std::size_t CAP = 16;
  constexpr std::size_t CROWD = 1000;
  constexpr int REQUESTS = 100;
  OpenFileLimit files(CROWD + 2 * CAP + 512);
  if (files.current() < CROWD + 2 * CAP + 256) GTEST_SKIP() << "the open-file limit is too low for the crowd";
  HttpServerOptions options;
  options.limits.max_connections = CAP;
  options.limits.header_timeout = 10s;
  RunningServer running(options, echo_target());
  IdleCrowd crowd(running.port(), CROWD, 1000000);
  ASSERT_TRUE(crowd.wait_for_reconnections(CROWD - CAP, 30s)) << "the crowd is past the cap";
  int answered = 0;
  for (int i = 0; i < REQUESTS; ++i) {
    answered += body_of(exchange(running.port(), "GET /asked HTTP/1.0\r\n\r\n")) == "/asked";
  }
  EXPECT_EQ(answered, REQUESTS);
}

// The per-address limits of the servers above the core count by this address, so each
// connection must get its own, in the dotted form, byte order and all.
TEST(HttpServer, HandlersSeeTheAddressEachConnectionCameFrom) {
  RunningServer running({}, [](HttpRequest& request) { return reply(200, request.source_address()); });
  for (const std::string source : {"127.0.0.1", "127.0.0.3", "127.1.2.254"}) {
    RawClient client(running.port(), source);
    client.send("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(body_of(client.read_to_end().bytes), source);
  }
}

TEST(HttpServer, OneSourcePastItsCapIsClosedAtOnce) {
  constexpr std::size_t PER_SOURCE = 3;
  HttpServerOptions options;
  options.limits.max_connections_per_source = PER_SOURCE;
  options.limits.header_timeout = 10s;
  RunningServer running(options, echo_target());
  std::vector<std::unique_ptr<RawClient>> idle;
  for (std::size_t i = 0; i < PER_SOURCE; ++i) {
    idle.push_back(std::make_unique<RawClient>(running.port()));
    idle.back()->send("GET /idl");
  }
  for (int i = 0; i < 200 && running.server().load().connections < PER_SOURCE; ++i) std::this_thread::sleep_for(5ms);
  RawClient refused(running.port());
  refused.send("GET /refused HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(closed_unanswered(refused)) << "its own idle connections are not displaced for it";
  for (const auto& client : idle) EXPECT_TRUE(client->untouched());
  idle.pop_back();
  std::string answer;
  for (int i = 0; i < 100 && answer.empty(); ++i) {
    answer = body_of(exchange(running.port(), "GET /freed HTTP/1.0\r\n\r\n"));
    if (answer.empty()) std::this_thread::sleep_for(10ms);  // until the closed one has ended
  }
  EXPECT_EQ(answer, "/freed");
}

// Sends body one byte at a time, every gap, until the server answers or the body is sent.
std::string trickle_body(RawClient& client, std::size_t size, std::chrono::milliseconds gap) {
  for (std::size_t sent = 0; sent < size && client.untouched(); ++sent) {
    client.send("b");
    std::this_thread::sleep_for(gap);
  }
  client.shutdown_write();
  return status_line(client.read_to_end().bytes);
}

// A body must arrive as a whole within its deadline, and at the least rate within that, even
// when every single byte comes well within the timeout.
TEST(HttpServer, BodiesThatArriveTooSlowlyAreCutOff) {
  struct Case {
    std::string name;
    std::chrono::milliseconds body_timeout;
    std::size_t min_body_rate;
    std::chrono::milliseconds gap;
    std::string status_line;
  };
  const Case cases[] = {
      {"past the body timeout", 600ms, 0, 30ms, "HTTP/1.0 400 Bad Request"},
      {"below the least rate", 10s, 100, 30ms, "HTTP/1.0 400 Bad Request"},
      {"fast enough for both", 10s, 100, 0ms, "HTTP/1.0 201 Created"},
  };
  constexpr std::size_t BODY = 100;
  for (const auto& test : cases) {
    HttpServerOptions options;
    options.timeout = 300ms;
    options.limits.body_timeout = test.body_timeout;
    options.limits.min_body_rate = test.min_body_rate;
    RunningServer running(options, [](HttpRequest& request) { return reply(request.read_body(BODY) ? 201 : 400); });
    RawClient client(running.port());
    client.send("PUT /o HTTP/1.0\r\nContent-Length: " + std::to_string(BODY) + "\r\n\r\n");
    auto started = Clock::now();
    EXPECT_EQ(trickle_body(client, BODY, test.gap), test.status_line) << test.name;
    EXPECT_LT(Clock::now() - started, 2500ms) << test.name;
  }
}

// Sends a request head announcing a body and then part of it.
std::unique_ptr<RawClient> start_upload(std::uint16_t port, std::size_t declared, std::size_t sent) {
  auto client = std::make_unique<RawClient>(port);
  client->send("PUT /o HTTP/1.0\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n");
  client->send(Bytes(sent, 'b'));
  return client;
}

// Bodies are held in memory until their handler is done; together they stay within the limit.
TEST(HttpServer, BodiesTogetherStayWithinTheServersLimit) {
  constexpr std::size_t BODY = MiB;
  HttpServerOptions options;
  options.limits.max_body_bytes = BODY * 7 / 4;
  std::atomic<std::size_t> most_held{0};
  RunningServer* server = nullptr;
  RunningServer running(options, [&](HttpRequest& request) {
    std::optional<Bytes> body = request.read_body(std::stoul(request.header("Content-Length").value_or("0")));
    std::size_t held = server->server().load().body_bytes;
    if (held > most_held) most_held = held;
    return reply(body ? 201 : 400);
  });
  server = &running;
  auto first = start_upload(running.port(), BODY, BODY - 1000);
  for (int i = 0; i < 500 && running.server().load().body_bytes < BODY; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GE(running.server().load().body_bytes, BODY) << "the first body has its buffer";
  auto second = start_upload(running.port(), BODY, BODY);
  EXPECT_EQ(status_line(second->read_to_end().bytes), "HTTP/1.0 400 Bad Request") << "refused, not waiting";
  EXPECT_LE(running.server().load().body_bytes, options.limits.max_body_bytes);
  first->send(Bytes(1000, 'b'));
  EXPECT_EQ(status_line(first->read_to_end().bytes), "HTTP/1.0 201 Created");
  auto third = start_upload(running.port(), BODY, BODY);
  EXPECT_EQ(status_line(third->read_to_end().bytes), "HTTP/1.0 201 Created") << "the first one's bytes were given back";
  EXPECT_LE(most_held, options.limits.max_body_bytes);
  EXPECT_EQ(running.server().load().body_bytes, 0u);
}

// Echoes the request with its whole body; a few targets answer in ways that leave the
// connection unfit for another request.
HttpHandler echo_request() {
  return [](HttpRequest& request) {
    std::size_t declared = std::stoul(request.header("Content-Length").value_or("0"));
    if (request.target() == "/unread") return reply(413);
    if (request.target() == "/half") return reply(request.read_body(declared / 2) ? 400 : 500);
    if (request.target() == "/bye") return HttpResponse{200, {{"Content-Length", "3"}, {"Connection", "close"}}, "bye"};
    if (request.target() == "/unframed") return HttpResponse{200, {}, "abc"};
    std::optional<Bytes> body = request.read_body(declared);
    return reply(200, request.method() + " " + request.target() + " " + body.value_or("<cut short>"));
  };
}

// Waits until the server keeps at least count answered connections for another request; bounded.
void wait_for_kept(RunningServer& running, std::size_t count) {
  for (int i = 0; i < 1000 && running.server().load().kept < count; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GE(running.server().load().kept, count);
}

// One connection carries request after request, and several sent at once, plain and over TLS;
// the counts show one connection, every answer and one handshake.
TEST(HttpServer, KeptConnectionAnswersRequestsInOrderWithBodiesIntact) {
  Bytes large(3 * MiB + 17, '\0');  // more than a read of the head takes in with it
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 13 + i / 509);
  const std::pair<std::string, Bytes> exchanges[] = {
      {"GET /first HTTP/1.1\r\nHost: x\r\n\r\n", "GET /first "},
      {"PUT /small HTTP/1.1\r\nContent-Length: 28\r\n\r\n" + Bytes(28, 's'), "PUT /small " + Bytes(28, 's')},
      {"PUT /large HTTP/1.1\r\nContent-Length: " + std::to_string(large.size()) + "\r\n\r\n" + large,
       "PUT /large " + large},
      {"PUT /empty HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "PUT /empty "},
      {"GET /last HTTP/1.1\r\n\r\n", "GET /last "},
  };
  auto converse = [&](auto& client) {
    for (const auto& [request, echoed] : exchanges) {
      client.send(request);
      std::string answer = client.read_answer();
      EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK") << request.substr(0, 12);
      EXPECT_TRUE(body_of(answer) == echoed) << request.substr(0, 12);
    }
    client.send(exchanges[1].first + exchanges[0].first + exchanges[4].first);  // all at once
    for (std::size_t at : {1, 0, 4}) EXPECT_TRUE(body_of(client.read_answer()) == exchanges[at].second) << at;
  };
  TempDir dir;
  TlsIdentity identity = make_tls_identity();
  TlsFiles files = write_tls_identity(identity, dir.path());
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    HttpServerOptions options;
    if (tls) {
      options.certfile = files.cert;
      options.keyfile = files.key;
    }
    RunningServer running(options, echo_request());
    if (tls) {
      TlsClient client(running.port(), identity.cert_pem);
      converse(client);
    } else {
      RawClient client(running.port());
      converse(client);
    }
    HttpServerTotals totals = running.server().totals();
    EXPECT_EQ(totals.connections, 1u);
    EXPECT_EQ(totals.answers, std::size(exchanges) + 3);
    EXPECT_EQ(totals.tls_handshakes, tls ? 1u : 0u);
  }
}

TEST(HttpServer, ConnectionIsClosedAfterTheAnswerWhenKeepingItIsNotSafe) {
  struct Case {
    std::string name;
    std::string request;
    std::string answer;
  };
  const std::string kept_1_0 = "HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\nGET /x ";
  const std::string closing_1_1 = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nGET /x ";
  const Case cases[] = {
      {"HTTP/1.0", "GET /x HTTP/1.0\r\n\r\n", kept_1_0},
      {"HTTP/1.0 asking to keep it", "GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", kept_1_0},
      {"HTTP/1.1 saying close", "GET /x HTTP/1.1\r\nConnection: close\r\n\r\n", closing_1_1},
      {"close among other options", "GET /x HTTP/1.1\r\nConnection: keep-alive, Close\r\n\r\n", closing_1_1},
      {"body left unread", "PUT /unread HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + Bytes(100, 'u'),
       "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"body read in part", "PUT /half HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + Bytes(100, 'h'),
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"chunked body", "PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nPUT /x "},
      {"handler says close", "GET /bye HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nbye"},
      {"answer without a length", "GET /unframed HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc"},
      {"method not taken", "DELETE /x HTTP/1.1\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"head that does not parse", "GET /x HTTP/1.1\r\nno colon\r\n\r\n",
       "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n"},
  };
  RunningServer running({}, echo_request());
  for (const auto& test : cases) {
    RawClient client(running.port());
    client.send(test.request);
    Received received = client.read_to_end();
    EXPECT_EQ(received.bytes, test.answer) << test.name;
    EXPECT_TRUE(received.closed_by_server) << test.name;
  }
}

// Each head on a kept connection has the header timeout from the end of the answer before: a
// connection busy for longer than that is kept, and cut once it idles or trickles.
TEST(HttpServer, KeptConnectionHasTheHeaderTimeoutAgainForEachRequest) {
  HttpServerOptions options;
  options.timeout = 10s;  // longer than the test: only the header deadline ends connections
  options.limits.header_timeout = 500ms;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  RunningServer running(options, [&](HttpRequest& request) {
    if (request.target() == "/slow") released.wait();
    return reply(200, request.target());
  });

  RawClient kept(running.port());
  kept.send("GET /slow HTTP/1.1\r\n\r\n");
  RawClient silent(running.port());  // its head's deadline passes after the first one's
  EXPECT_TRUE(closed_unanswered(silent));
  release.set_value();
  EXPECT_EQ(body_of(kept.read_answer()), "/slow");
  auto asked = Clock::now();
  kept.send("GET /next HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(kept.read_answer()), "/next") << "counted from the connection's start, not the answer";
  Received idle = kept.read_to_end();
  EXPECT_TRUE(idle.closed_by_server) << "an idle kept connection outlasted the header timeout";
  EXPECT_EQ(idle.bytes, "");
  EXPECT_GE(Clock::now() - asked, options.limits.header_timeout);
  for (int i = 0; i < 1000 && running.server().load().connections > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(running.server().load().connections, 0u) << "the closed idle connection still holds a place";

  RawClient trickling(running.port());
  trickling.send("GET /first HTTP/1.1\r\n\r\n");
  ASSERT_EQ(body_of(trickling.read_answer()), "/first");
  std::string head = "GET /" + std::string(200, 'a') + " HTTP/1.1\r\n\r\n";
  // The trickle, well inside the per-read timeout.
  EXPECT_TRUE(trickled_until_cut(trickling, head, 20ms)) << "the second head was read to its end";
  EXPECT_EQ(trickling.read_to_end().bytes, "");
}

// At the cap a connection kept idle after its answer goes before one that has sent nothing,
// though that one is older.
TEST(HttpServer, IdleKeptConnectionIsPushedOutBeforeASilentNewOne) {
  HttpServerOptions options;
  options.limits.max_connections = 2;
  options.limits.header_timeout = 10s;  // longer than the test, so only displacement ends them
  RunningServer running(options, echo_target());
  RawClient silent(running.port());
  wait_for_connections(running, 1);
  RawClient kept(running.port());
  kept.send("GET /kept HTTP/1.1\r\n\r\n");
  ASSERT_EQ(body_of(kept.read_answer()), "/kept");
  wait_for_kept(running, 1);
  EXPECT_EQ(body_of(exchange(running.port(), "GET /asked HTTP/1.0\r\n\r\n")), "/asked");
  EXPECT_TRUE(closed_unanswered(kept)) << "the idle kept connection made room";
  EXPECT_TRUE(silent.untouched()) << "the silent connection was kept";
}

// close() ends kept connections that wait for a request at once, and still answers one in
// progress, saying that its connection closes.
TEST(HttpServer, CloseEndsIdleKeptConnectionsAtOnceAndAnswersThoseInProgress) {
  HttpServerOptions options;
  options.limits.close_timeout = 20s;
  options.limits.header_timeout = 20s;
  std::promise<void> entered;
  std::promise<void> release;
  RunningServer running(options, [&](HttpRequest& request) {
    if (request.target() == "/hold") {
      entered.set_value();
      release.get_future().wait();
    }
    return reply(200, request.target());
  });
  RawClient idle(running.port());
  idle.send("GET /idle HTTP/1.1\r\n\r\n");
  ASSERT_EQ(body_of(idle.read_answer()), "/idle");
  wait_for_kept(running, 1);
  RawClient busy(running.port());
  busy.send("GET /hold HTTP/1.1\r\n\r\n");
  entered.get_future().wait();

  auto closing = Clock::now();
  std::thread closer([&] { running.server().close(); });
  Received ended = idle.read_to_end();
  EXPECT_TRUE(ended.closed_by_server) << "the idle kept connection stayed open";
  EXPECT_EQ(ended.bytes, "");
  release.set_value();
  Received answered = busy.read_to_end();
  EXPECT_EQ(answered.bytes, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n/hold");
  EXPECT_TRUE(answered.closed_by_server);
  closer.join();
  EXPECT_LT(Clock::now() - closing, options.limits.close_timeout / 2);
  EXPECT_EQ(running.server().load().connections, 0u);
}

class HttpServerTls : public ::testing::Test {
 protected:
  // OpenSSL's client writes would raise SIGPIPE on a connection the server has closed.
  static void SetUpTestSuite() {
#ifndef _WIN32
    std::signal(SIGPIPE, SIG_IGN);
#endif
  }

  HttpServerOptions tls_options(const TlsFiles& files) {
    HttpServerOptions options;
    options.certfile = files.cert;
    options.keyfile = files.key;
    return options;
  }

  TempDir dir_;
};

TEST_F(HttpServerTls, ServesOverTlsWithFilesReadAtConstruction) {
  TlsIdentity identity = make_tls_identity();
  TlsFiles files = write_tls_identity(identity, dir_.path());
  RunningServer running(tls_options(files), [](HttpRequest& request) {
    if (request.method() == "PUT") return reply(413);
    return reply(200, request.target());
  });
  fs::remove(files.cert);
  fs::remove(files.key);
  const std::pair<std::string, std::string> cases[] = {
      {"GET //v1/status?x HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\nContent-Length: 12\r\n\r\n/v1/status?x"},
      {"PUT /o HTTP/1.0\r\nContent-Length: 65536\r\n\r\n" + Bytes(65536, 'u'),
       "HTTP/1.0 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& [request, expected] : cases) {
    TlsClient client(running.port(), identity.cert_pem);
    client.send(request);
    Received received = client.read_to_end();
    EXPECT_EQ(received.bytes, expected);
    EXPECT_TRUE(received.closed_by_server);
  }
}

TEST_F(HttpServerTls, ClientThatTrustsAnotherCertificateIsRefused) {
  TlsFiles files = write_tls_identity(make_tls_identity(), dir_.path());
  RunningServer running(tls_options(files), echo_target());
  EXPECT_THROW(TlsClient(running.port(), make_tls_identity().cert_pem), std::runtime_error);
}

TEST_F(HttpServerTls, UnusableSettingsFailConstruction) {
  TlsFiles good = write_tls_identity(make_tls_identity(), dir_.path(), "good");
  TlsFiles other = write_tls_identity(make_tls_identity(), dir_.path(), "other");
  write_text(dir_ / "garbage.pem", "not a certificate\n");
  HttpServer occupying({}, echo_target());

  enum class Kind { io, port_in_use, invalid };
  struct Case {
    std::string name;
    std::function<void(HttpServerOptions&)> adjust;
    Kind kind;
  };
  const Case cases[] = {
      {"certificate missing", [&](auto& o) { o.certfile = dir_ / "absent.crt"; }, Kind::io},
      {"certificate unreadable", [&](auto& o) { o.certfile = dir_ / "garbage.pem"; }, Kind::io},
      {"key missing", [&](auto& o) { o.keyfile = dir_ / "absent.key"; }, Kind::io},
      {"key unreadable", [&](auto& o) { o.keyfile = dir_ / "garbage.pem"; }, Kind::io},
      {"key of another certificate", [&](auto& o) { o.keyfile = other.key; }, Kind::io},
      {"certificate given as key", [&](auto& o) { o.keyfile = good.cert; }, Kind::io},
      {"certificate without key", [&](auto& o) { o.keyfile.reset(); }, Kind::invalid},
      {"key without certificate", [&](auto& o) { o.certfile.reset(); }, Kind::invalid},
      {"port in use", [&](auto& o) { o.port = occupying.port(); }, Kind::port_in_use},
      {"address not of this computer", [&](auto& o) { o.host = "203.0.113.7"; }, Kind::io},
  };
  for (const auto& test : cases) {
    HttpServerOptions options = tls_options(good);
    test.adjust(options);
    try {
      HttpServer server(options, echo_target());
      ADD_FAILURE() << test.name << ": constructed";
    } catch (const InvalidInput& error) {
      EXPECT_EQ(test.kind, Kind::invalid) << test.name;
      EXPECT_STREQ(error.what(), "Provide both TLS certificate and key") << test.name;
    } catch (const PortInUse& error) {
      EXPECT_EQ(test.kind, Kind::port_in_use) << test.name;
      EXPECT_EQ(std::string(error.what()), "Address already in use: 127.0.0.1:" + std::to_string(occupying.port()));
    } catch (const IoError& error) {
      EXPECT_EQ(test.kind, Kind::io) << test.name;
      EXPECT_STRNE(error.what(), "") << test.name;
    }
  }
}

TEST(HttpServer, BindsAHostNameToItsAddress) {
  HttpServerOptions options;
  options.host = "localhost";
  RunningServer running(options, echo_target());
  EXPECT_EQ(body_of(exchange(running.port(), "GET /named HTTP/1.0\r\n\r\n")), "/named");
}

bool has_extension(X509* cert, int nid, bool critical) {
  int index = X509_get_ext_by_NID(cert, nid, -1);
  return index >= 0 && (X509_EXTENSION_get_critical(X509_get_ext(cert, index)) == 1) == critical;
}

TEST(TlsCert, MakesASelfSignedP256CertificateForTheAddress) {
  TlsIdentity identity = make_tls_identity();
  CertPtr cert = certificate_from_pem(identity.cert_pem);
  KeyPtr key = key_from_pem(identity.key_pem);
  ASSERT_TRUE(cert && key);
  EXPECT_EQ(identity.key_pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);
  char curve[32] = {};
  EVP_PKEY_get_group_name(key.get(), curve, sizeof curve, nullptr);
  EXPECT_STREQ(curve, "prime256v1");
  EXPECT_TRUE(has_extension(cert.get(), NID_basic_constraints, true));
  EXPECT_EQ(X509_check_ca(cert.get()), 1);
  EXPECT_TRUE(has_extension(cert.get(), NID_key_usage, true));
  EXPECT_TRUE(X509_get_key_usage(cert.get()) & KU_KEY_CERT_SIGN);
  EXPECT_TRUE(has_extension(cert.get(), NID_subject_key_identifier, false));
  EXPECT_TRUE(has_extension(cert.get(), NID_authority_key_identifier, false));
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
}

TEST(TlsCert, OptionsChangeTheAddressOrDropTheExtensions) {
  CertPtr other_ip = certificate_from_pem(make_tls_identity({.ip = "127.0.0.2"}).cert_pem);
  EXPECT_EQ(X509_check_ip_asc(other_ip.get(), "127.0.0.2", 0), 1);
  EXPECT_NE(X509_check_ip_asc(other_ip.get(), "127.0.0.1", 0), 1);
  CertPtr bare = certificate_from_pem(make_tls_identity({.extensions = false}).cert_pem);
  EXPECT_EQ(X509_get_version(bare.get()), X509_VERSION_3);
  EXPECT_EQ(X509_get_ext_count(bare.get()), 0);
}

}  // namespace
}  // namespace zelvo::testing
